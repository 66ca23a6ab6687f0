#!/usr/bin/env python3
"""kyt view: time from navigation to the first full drawing of a 2048 x 2048
image in headless chromium, best of `repeats`.

    BIN=<build>/src python3 bench/view_bench.py [size] [repeats]   (default 2048 3)

The image is one of `kyt sample` (float values). The time runs from the
start of the navigation to the page's "kyt-first-draw" performance mark,
which it sets once the image is fetched (16 MiB of float32 for 2048²), its
range found from the percentiles of all valid pixels, every pixel coloured
and the canvas drawn. A fresh browser session loads each run, so nothing
comes from the browser's cache; the server has read the image ahead, as it
does while a browser starts. The phases of the best run follow: the end of
the transfer of the values, the page holding them, the range found, the
pixels coloured.
"""
import os
import signal
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

BIN = os.environ.get("BIN", "build/src")
KYT = os.path.join(BIN, "kyt")


def browser():
    options = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1400,900"):
        options.add_argument(a)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 2048
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "big.kyt")
        subprocess.run([KYT, "sample", data, "--dim", str(size), str(size), "--images", "1"],
                       check=True, capture_output=True)
        server = subprocess.Popen([KYT, "view", "--no-browser", "--port", "0", data],
                                  stdout=subprocess.PIPE, text=True)
        url = server.stdout.readline().strip()
        times = []
        try:
            for _ in range(repeats):
                d = browser()
                try:
                    d.get(url)
                    ms = WebDriverWait(d, 120).until(lambda d: d.execute_script(
                        "const m = performance.getEntriesByName('kyt-first-draw');"
                        "return m.length ? m[0].startTime : null;"))
                    phases = d.execute_script(
                        "const at = (n) => performance.getEntriesByName(n)[0];"
                        "const data = performance.getEntriesByType('resource')"
                        "  .find((e) => e.name.includes('/api/data/'));"
                        "return [data.responseEnd, at('kyt-first-data').startTime,"
                        "  at('kyt-first-range').startTime, at('kyt-first-colours').startTime];")
                    times.append((ms, phases))
                finally:
                    d.quit()
        finally:
            server.send_signal(signal.SIGINT)
            server.wait()
    best, phases = min(times)
    print(f"kyt view, {size} x {size} float image: first drawing {best:.0f} ms after "
          f"navigation (best of {repeats}; all: {', '.join(f'{t:.0f}' for t, _ in times)})")
    print("best run: values transferred at {:.0f} ms, in the page at {:.0f} ms, range at {:.0f} ms, "
          "coloured at {:.0f} ms".format(*phases))


if __name__ == "__main__":
    main()
