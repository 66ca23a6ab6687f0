#!/usr/bin/env python3
"""kyt view: time from navigation to the first drawing of a 2048 x 2048
image in headless chromium, and to its first full drawing, best of `repeats`.

    BIN=<build>/src python3 bench/view_bench.py [size] [repeats]   (default 2048 3)

The image is one of `kyt sample` (float values). Images of more than 2^20
pixels show first from a preview (every second value of every second row:
4 MiB of float32 for 2048²) while all values travel; the first drawing is
the page's "kyt-first-draw" performance mark, the full one
"kyt-first-full-draw", once all values (16 MiB for 2048²) are in, their
range found from the percentiles of all valid pixels, every pixel coloured
and the canvas drawn. A fresh browser session loads each run, so nothing
comes from the browser's cache; the server has read the image ahead, as it
does while a browser starts. The phases of the best run follow: the end of
the transfer of the preview and of all values, and the first drawing's
values in the page, range found and pixels coloured.

    BIN=<build>/src python3 bench/view_bench.py --tile [size] [repeats]   (default 8192 5)

times instead the answer to one pixel (/api/data/0/1?x=0&y=0&w=1&h=1) of a
size x size float image, with no browser: the first request after the
server started and the best of `repeats` more. A tile reads only its own
rows of an uncompressed image.
"""
import http.client
import time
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


def tile_main(args):
    size = int(args[0]) if args else 8192
    repeats = int(args[1]) if len(args) > 1 else 5
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "big.kyt")
        subprocess.run([KYT, "sample", data, "--dim", str(size), str(size), "--images", "1"],
                       check=True, capture_output=True)
        server = subprocess.Popen([KYT, "view", "--no-browser", "--port", "0", data],
                                  stdout=subprocess.PIPE, text=True)
        url = server.stdout.readline().strip()
        port = int(url.rstrip("/").rsplit(":", 1)[1])
        times = []
        try:
            for _ in range(repeats + 1):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
                start = time.perf_counter()
                c.request("GET", "/api/data/0/1?x=0&y=0&w=1&h=1")
                r = c.getresponse()
                body = r.read()
                times.append((time.perf_counter() - start) * 1000)
                c.close()
                assert r.status == 200 and len(body) == 4, r.status
        finally:
            server.send_signal(signal.SIGINT)
            server.wait()
    print(f"kyt view, one pixel of a {size} x {size} float image: first {times[0]:.1f} ms, "
          f"best of {repeats} more {min(times[1:]):.1f} ms")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--tile":
        return tile_main(sys.argv[2:])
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
                        "const m = performance.getEntriesByName('kyt-first-full-draw');"
                        "return m.length ? m[0].startTime : null;"))
                    phases = d.execute_script(
                        "const at = (n) => performance.getEntriesByName(n)[0]?.startTime;"
                        "const end = (preview) => performance.getEntriesByType('resource')"
                        "  .find((e) => e.name.includes('/api/data/')"
                        "    && e.name.includes('step=') === preview)?.responseEnd;"
                        "return [at('kyt-first-draw'), end(true), end(false),"
                        "  at('kyt-first-data'), at('kyt-first-range'), at('kyt-first-colours')];")
                    times.append((ms, phases))
                finally:
                    d.quit()
        finally:
            server.send_signal(signal.SIGINT)
            server.wait()
    best, phases = min(times)
    first = min(p[0] for _, p in times)
    ms = lambda v: "-" if v is None else f"{v:.0f}"
    print(f"kyt view, {size} x {size} float image: first drawing {first:.0f} ms, first full "
          f"drawing {best:.0f} ms after navigation (best of {repeats}; all: "
          f"{', '.join(f'{ms(p[0])}/{ms(t)}' for t, p in times)})")
    print("best run: first drawing at {} ms; preview transferred at {} ms, all values at {} ms; "
          "first drawing's values in the page at {} ms, range at {} ms, coloured at {} ms"
          .format(*map(ms, phases)))

if __name__ == "__main__":
    main()
