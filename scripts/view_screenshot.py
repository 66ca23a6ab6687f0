#!/usr/bin/env python3
"""The README's picture of kyt view: the page on `kyt sample` data in
headless chromium, saved as docs/view.png.

    BIN=<build>/src python3 scripts/view_screenshot.py [OUT.png]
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
KYT = os.path.abspath(os.path.join(BIN, "kyt"))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "docs/view.png"
    with tempfile.TemporaryDirectory() as folder:
        rings = os.path.join(folder, "rings.kyt")
        subprocess.run([KYT, "sample", rings, "--dim", "256", "256", "--images", "5",
                        "--variance"], check=True, capture_output=True)
        server = subprocess.Popen([KYT, "view", "--no-browser", "--port", "0", "rings.kyt"],
                                  stdout=subprocess.PIPE, text=True, cwd=folder)
        url = server.stdout.readline().strip()
        options = webdriver.ChromeOptions()
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1100,640",
                  "--hide-scrollbars"):
            options.add_argument(a)
        options.binary_location = "/usr/bin/chromium"
        d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            d.get(url)
            wait = WebDriverWait(d, 30)
            wait.until(lambda d: d.execute_script(
                "return window.kytView && kytView.state.drawn > 0 && !kytView.state.loading"))
            # Magma on the log scale, the radial average, the cursor on a ring.
            d.execute_script("""
                const set = (id, v) => { const e = document.getElementById(id); e.value = v;
                                         e.dispatchEvent(new Event('change')); };
                set('colormap', 'magma');
                document.getElementById('colormap').dispatchEvent(new Event('input'));
                set('scale', 'log');
                set('reference', 'center');
                set('plot-kind', 'radial');
                const c = document.getElementById('view');
                const p = kytView.canvasPoint(180.5, 150.5);
                const r = c.getBoundingClientRect();
                c.dispatchEvent(new MouseEvent('mousemove',
                    {clientX: r.left + p.x, clientY: r.top + p.y, bubbles: true}));""")
            d.save_screenshot(out)
        finally:
            d.quit()
            server.send_signal(signal.SIGINT)
            server.wait()
    print(f"{out}: {os.path.getsize(out)} bytes")


if __name__ == "__main__":
    main()
