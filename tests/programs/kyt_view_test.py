"""kyt view: the page in headless chromium, and the server's refusals."""

import http.client
import json
import os
import signal
import subprocess

import h5py
import numpy as np
import pytest

KYT = os.environ["KYT_TOOL"]
CHROMEDRIVER = os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver")


def kyt(*args):
    r = subprocess.run([KYT, *map(str, args)], capture_output=True, text=True)
    assert r.returncode == 0, f"kyt {args} failed: {r.stderr}"
    return r


def data_file(folder, array, name, *options):
    """A data file of the images of a float32 array (one image per first index)."""
    h5 = folder / f"{name}.h5"
    with h5py.File(h5, "w") as f:
        f.create_dataset("frames", data=np.asarray(array, dtype=np.float32))
    out = folder / f"{name}.kyt"
    kyt("import", h5, out, *options)
    return out


class Server:
    """kyt view on a free port; the address is the first line it prints."""

    def __init__(self, *files, extra=()):
        self.proc = subprocess.Popen(
            [KYT, "view", "--no-browser", "--port", "0", *extra, *map(str, files)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        assert self.url.startswith("http://127.0.0.1:"), self.proc.stderr.read()
        self.port = int(self.url.rstrip("/").rsplit(":", 1)[1])

    def request(self, path, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", f"127.0.0.1:{self.port}" if host is None else host)
        c.endheaders()
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, body

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=10)


# Image 1 is a ramp of known values, image 2 its negative with one dummy-free
# change everywhere; the range 0 ... 255 makes gray levels equal the values.
W, H = 12, 8
RAMP = np.add.outer(np.arange(H) * 10.0, np.arange(W) * 2.0)  # [i2, i1]
IMAGES = np.stack([RAMP, 255.0 - RAMP])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("view")
    return data_file(folder, IMAGES, "ramp"), data_file(folder, IMAGES[::-1] * 0.8, "other")


@pytest.fixture(scope="module")
def server(files):
    s = Server(*files)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1400,900"):
        options.add_argument(a)
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    d = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    yield d
    d.quit()


def wait_for(browser, script, timeout=20):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(browser, timeout).until(lambda d: d.execute_script(script))


def open_page(browser, server):
    browser.get(server.url)
    wait_for(browser, "return window.kytView && kytView.state.drawn > 0 && !kytView.state.loading")


def fixed_gray(browser):
    browser.execute_script("""
        document.getElementById('colormap').value = 'gray';
        document.getElementById('scale').value = 'lin';
        document.getElementById('lo').value = 0;
        document.getElementById('hi').value = 255;
        document.getElementById('auto').checked = false;
        kytView.refresh(false);""")


def pixel(browser, i1, i2, view=0):
    """The canvas colour in the middle of pixel (i1, i2)."""
    return browser.execute_script("""
        const p = kytView.canvasPoint(arguments[0] + 0.5, arguments[1] + 0.5, arguments[2]);
        const d = document.getElementById('view').getContext('2d')
                  .getImageData(Math.floor(p.x), Math.floor(p.y), 1, 1).data;
        return [d[0], d[1], d[2]];""", i1, i2, view)


def set_control(browser, id, value):
    browser.execute_script("""
        const e = document.getElementById(arguments[0]);
        e.value = arguments[1];
        e.dispatchEvent(new Event('change'));""", id, value)


def hover(browser, i1, i2):
    """Moves the mouse over pixel (i1, i2) and returns the texts shown."""
    return browser.execute_script("""
        const c = document.getElementById('view');
        const p = kytView.canvasPoint(arguments[0] + 0.5, arguments[1] + 0.5);
        const r = c.getBoundingClientRect();
        c.dispatchEvent(new MouseEvent('mousemove',
            {clientX: r.left + p.x, clientY: r.top + p.y, bubbles: true}));
        const t = (id) => document.getElementById(id).textContent;
        return [t('cursor-index'), t('cursor-value'), t('cursor-world')];""", i1, i2)


SPOTS = [(0, 0), (W - 1, 0), (0, H - 1), (W - 1, H - 1), (5, 3)]


def test_page_draws_the_image_without_console_errors(browser, server):
    open_page(browser, server)
    fixed_gray(browser)
    for i1, i2 in SPOTS:
        v = int(RAMP[i2, i1])
        assert pixel(browser, i1, i2) == [v, v, v], (i1, i2)
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []


def test_right_arrow_steps_to_the_second_image(browser, server):
    from selenium.webdriver.common.keys import Keys

    open_page(browser, server)
    fixed_gray(browser)
    before = pixel(browser, 0, 0)
    browser.find_element("tag name", "body").send_keys(Keys.ARROW_RIGHT)
    wait_for(browser, "return kytView.state.number === 2 && !kytView.state.loading")
    fixed_gray(browser)
    assert "image 2" in browser.find_element("id", "image-label").text
    for i1, i2 in SPOTS:
        v = int(255 - RAMP[i2, i1])
        assert pixel(browser, i1, i2) == [v, v, v], (i1, i2)
    assert pixel(browser, 0, 0) != before


def test_cursor_line_follows_a_step_to_the_next_image(browser, server):
    from selenium.webdriver.common.keys import Keys

    open_page(browser, server)
    assert hover(browser, 5, 3)[:2] == ["i = (5, 3)", f"{RAMP[3, 5]:g}"]
    browser.find_element("tag name", "body").send_keys(Keys.ARROW_RIGHT)
    wait_for(browser, "return kytView.state.number === 2 && !kytView.state.loading")
    shown = browser.execute_script("""
        const t = (id) => document.getElementById(id).textContent;
        return [t('cursor-index'), t('cursor-value')];""")
    assert shown == ["i = (5, 3)", f"{255 - RAMP[3, 5]:g}"]


@pytest.mark.parametrize("i1, i2", SPOTS)
def test_value_under_the_cursor_is_the_files_value(browser, server, i1, i2):
    open_page(browser, server)
    index, value, world = hover(browser, i1, i2)
    assert index == f"i = ({i1}, {i2})"
    assert np.float32(float(value)) == np.float32(RAMP[i2, i1])
    # Image coordinates of a file without Offset: the middle of the pixel.
    assert world == f"image: ({i1 + 0.5:g}, {i2 + 0.5:g})"


def test_value_and_variance_under_the_cursor_of_sample_images(browser, tmp_path):
    sample = tmp_path / "sample.kyt"
    kyt("sample", sample, "--dim", 32, 24, "--images", 2, "--variance")
    values, variances = [], []
    for chain, out in (("image", values), ("variance", variances)):
        npy = tmp_path / f"{chain}.npy"
        kyt("export", sample, "-n", 1, "--chain", chain, npy)
        out.append(np.load(npy))
    s = Server(sample)
    try:
        open_page(browser, s)
        # The sample's dummies are -1 (DDummy 0.1): the page shows them as such.
        dummy = np.abs(values[0] + 1) <= 0.1
        spots = [(0, 0), (31, 23), (16, 12), (3, 20)]
        spots += [(int(i1), int(i2)) for i2, i1 in np.argwhere(dummy)[:2]]
        for i1, i2 in spots:
            _, value, _ = hover(browser, i1, i2)
            variance = browser.find_element("id", "cursor-variance").text
            if dummy[i2, i1]:
                assert value == "dummy"
                assert pixel(browser, i1, i2) == [255, 0, 255]  # the mask colour
                continue
            assert np.float32(float(value)) == values[0][i2, i1]
            assert variance.startswith("var ")
            assert np.float32(float(variance[4:])) == variances[0][i2, i1]
    finally:
        s.stop()


def range_rule(values, log):
    """The automatic range: the 1st and 99.5th percentile of the valid values
    (positive ones, after log10, for the log scale), interpolated linearly."""
    v = np.sort(values[values > 0] if log else values[~np.isnan(values)]).astype(np.float64)
    if log:
        v = np.log10(v)
    out = []
    for p in (1, 99.5):
        x = p / 100 * (len(v) - 1)
        k = int(np.floor(x))
        q = v[k] if k + 1 >= len(v) else v[k] + (v[k + 1] - v[k]) * (x - k)
        out.append(np.float32(10 ** q if log else q))
    return out


@pytest.mark.parametrize("scale", ["lin", "log"])
def test_automatic_range_is_the_percentiles_of_the_valid_values(browser, tmp_path, scale):
    rng = np.random.default_rng(7)
    # Negative, positive, repeated and masked values, and sizes whose
    # percentile positions fall between pixels.
    image = np.round(rng.normal(0, 50, (37, 53)), 1).astype(np.float32)
    image[rng.random(image.shape) < 0.1] = -1e30
    f = data_file(tmp_path, image[np.newaxis], "random", "--invalid-below", -1e29)
    s = Server(f)
    try:
        open_page(browser, s)
        set_control(browser, "scale", scale)
        lo, hi = browser.execute_script(
            "return [document.getElementById('lo').value, document.getElementById('hi').value]")
    finally:
        s.stop()
    image[image == np.float32(-1e30)] = np.nan
    assert [np.float32(lo), np.float32(hi)] == range_rule(image, scale == "log")


def test_header_table_shows_the_dimensions(browser, server):
    open_page(browser, server)
    rows = browser.execute_script("""
        return [...document.querySelectorAll('#header tr')]
            .map((r) => [r.cells[0].textContent, r.cells[1].textContent]);""")
    assert ["Dim_1", str(W)] in rows
    assert ["Dim_2", str(H)] in rows


def test_header_table_shows_the_history(browser, tmp_path):
    sample, out = tmp_path / "in.kyt", tmp_path / "out.kyt"
    kyt("sample", sample, "--dim", 16, 16, "--images", 1)
    r = subprocess.run([os.environ["VESK_CIRCLE"], "-rsys", "center", sample, out],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    s = Server(out)
    try:
        open_page(browser, s)
        rows = dict(browser.execute_script("""
            return [...document.querySelectorAll('#header tr')]
                .map((r) => [r.cells[0].textContent, r.cells[1].textContent]);"""))
        assert rows["History-1"].startswith(f"vesk_circle -rsys center {sample} {out}")
    finally:
        s.stop()


def test_difference_of_a_file_with_itself_is_uniform(browser, server):
    open_page(browser, server)
    browser.execute_script("""
        document.getElementById('file-b').value = 0;
        document.getElementById('file-b').dispatchEvent(new Event('change'));
        document.getElementById('mode').value = 'diff';
        document.getElementById('mode').dispatchEvent(new Event('change'));""")
    wait_for(browser, "return kytView.state.views.length === 1 && kytView.state.images.b "
                      "&& !kytView.state.loading")
    colours = {tuple(pixel(browser, i1, i2)) for i1 in range(W) for i2 in range(H)}
    assert len(colours) == 1
    assert hover(browser, 5, 3)[1] == "0"


def test_side_by_side_shows_both_files(browser, server):
    open_page(browser, server)
    browser.execute_script("""
        document.getElementById('mode').value = 'side';
        document.getElementById('mode').dispatchEvent(new Event('change'));""")
    wait_for(browser, "return kytView.state.views.length === 2 && !kytView.state.loading")
    fixed_gray(browser)
    # File B's image 1 is the negative ramp at 0.8 times its values.
    v = int(round((255 - RAMP[3, 5]) * 0.8))
    assert pixel(browser, 5, 3, 1) == [v, v, v]
    assert pixel(browser, 5, 3, 0) == [int(RAMP[3, 5])] * 3


# Zero, negative and positive values and a dummy (-1, DDummy 0.1; -0.5 is
# none), [i2, i1].
SIGNS = np.array([[0, -5, -1], [-0.5, 100, 1]])
VIRIDIS_LOW, VIRIDIS_HIGH = [68, 1, 84], [253, 231, 37]


@pytest.fixture(scope="module")
def signs_server(tmp_path_factory):
    s = Server(data_file(tmp_path_factory.mktemp("signs"), SIGNS[None], "signs", "--dummy", -1))
    yield s
    s.stop()


def test_log_scale_paints_values_not_above_zero_in_the_lowest_colour(browser, signs_server):
    open_page(browser, signs_server)
    browser.execute_script("""
        document.getElementById('scale').value = 'log';
        document.getElementById('lo').value = 1;
        document.getElementById('hi').value = 100;
        document.getElementById('auto').checked = false;
        document.getElementById('colormap').value = 'viridis';
        kytView.refresh(false);""")
    for i1, i2 in [(0, 0), (1, 0), (0, 1), (2, 1)]:
        assert pixel(browser, i1, i2) == VIRIDIS_LOW, (i1, i2)
    assert pixel(browser, 1, 1) == VIRIDIS_HIGH
    assert pixel(browser, 2, 0) == [255, 0, 255]  # the dummy in the mask colour


@pytest.mark.parametrize("control, value, spot, colour", [
    ("colormap", "viridis", (0, 0), VIRIDIS_LOW),  # 0 at the low end of the range
    ("mask", "#00ff00", (2, 0), [0, 255, 0]),      # the dummy
])
def test_colours_follow_a_change_event_alone(browser, signs_server, control, value, spot,
                                             colour):
    open_page(browser, signs_server)
    fixed_gray(browser)
    assert pixel(browser, *spot) != colour
    set_control(browser, control, value)
    assert pixel(browser, *spot) == colour


def test_plot_placeholder_shows_whole_inside_the_plot(browser, server):
    open_page(browser, server)
    text, fits, inside = browser.execute_script("""
        const n = document.getElementById('plot-note'), c = document.getElementById('plot');
        const a = n.getBoundingClientRect(), b = c.getBoundingClientRect();
        return [n.textContent,
                n.scrollWidth <= n.clientWidth && n.scrollHeight <= n.clientHeight,
                a.left >= b.left && a.right <= b.right && a.top >= b.top && a.bottom <= b.bottom];""")
    assert text.startswith("Set the drag to draw a line")
    assert fits and inside


# Rings around a centre between pixels: each pixel holds the whole number of
# pixel widths between its middle and the centre, so the radial average of
# ring r is r itself.
C1, C2, PS1, PS2 = 7.25, 5.5, 2e-4, 1e-4
RINGS = np.floor(np.hypot(*np.meshgrid(np.arange(16) + 0.5 - C1, np.arange(12) + 0.5 - C2)))


@pytest.fixture(scope="module")
def rings_server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rings")
    s = Server(data_file(folder, RINGS[None], "rings", "--center", C1, C2, "--psize", PS1, PS2))
    yield s
    s.stop()


def test_radial_average_around_the_headers_centre(browser, rings_server):
    open_page(browser, rings_server)
    xs, ys = browser.execute_script("const p = kytView.radial(); return [p.xs, p.ys];")
    rings = sorted(set(RINGS.ravel()))
    assert len(ys) == len(rings)
    np.testing.assert_allclose(ys, rings)
    np.testing.assert_allclose(xs, np.array(rings) + 0.5)


def test_line_profile_follows_the_drawn_line(browser, server):
    open_page(browser, server)
    # Along the middle of row i_2 = 3, from the first pixel to the last.
    xs, ys = browser.execute_script("""
        kytView.state.line = {from: [0.5, 3.5], to: [arguments[0] - 0.5, 3.5]};
        const p = kytView.profile(); return [p.xs, p.ys];""", W)
    np.testing.assert_array_equal(ys, RAMP[3])
    np.testing.assert_allclose(xs, np.arange(W))


@pytest.mark.parametrize("reference, i1, i2, expected", [
    ("image", 0, 0, (0.5, 0.5)),
    ("image", 15, 11, (15.5, 11.5)),
    ("center", 0, 0, (0.5 - C1, 0.5 - C2)),
    ("center", 7, 5, (7.5 - C1, 5.5 - C2)),
    ("normal", 0, 0, ((0.5 - C1) * PS1, (0.5 - C2) * PS2)),
    ("normal", 15, 11, ((15.5 - C1) * PS1, (11.5 - C2) * PS2)),
])
def test_coordinates_under_the_cursor(browser, rings_server, reference, i1, i2, expected):
    open_page(browser, rings_server)
    set_control(browser, "reference", reference)
    world = hover(browser, i1, i2)[2]
    name, numbers = world.split(": ")
    assert name == reference
    got = [float(x) for x in numbers.strip("()").split(", ")]
    np.testing.assert_allclose(got, expected, rtol=1e-6)


def test_images_wider_than_a_tile_arrive_whole(browser, tmp_path):
    # 4100 pixels on axis 1: the page fetches two tiles and joins them.
    wide = (np.arange(2 * 4100, dtype=np.float32) % 1000).reshape(1, 2, 4100)
    s = Server(data_file(tmp_path, wide, "wide"))
    try:
        open_page(browser, s)
        for i1, i2 in [(0, 0), (4095, 0), (4096, 0), (4099, 1), (4097, 1)]:
            got = browser.execute_script("""
                const v = kytView.state.views[0];
                return v.data[arguments[1] * v.img.w + arguments[0]];""", i1, i2)
            assert got == wide[0, i2, i1], (i1, i2)
        assert s.request("/api/data/0/1")[0] == 400
        assert s.request("/api/data/0/1?x=4096&w=4&h=2")[0] == 200
    finally:
        s.stop()


# ---- the server's refusals, without a browser -------------------------------------

@pytest.mark.parametrize("path", [
    "/../../etc/passwd",
    "/%2e%2e/%2e%2e/etc/passwd",
    "/api/data/2/1",
    "/api/header/99/1",
    "/api/blocks/-1",
    "/api/data/0/1/../../../etc/passwd",
])
def test_paths_outside_the_served_files_are_refused(server, path):
    status, body = server.request(path)
    assert status in (400, 404)
    assert b"root:" not in body


@pytest.mark.parametrize("host", ["evil.example:{port}", "127.0.0.1:1", "localhost", ""])
def test_foreign_host_headers_are_refused(server, host):
    status, _ = server.request("/", host=host.format(port=server.port))
    assert status in (400, 403)


@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:{port}"])
def test_own_host_names_are_served(server, host):
    status, body = server.request("/api/files", host=host.format(port=server.port))
    assert status == 200 and b"ramp.kyt" in body


def test_data_are_little_endian_float32_values(server):
    status, body = server.request("/api/data/0/2")
    assert status == 200
    np.testing.assert_array_equal(np.frombuffer(body, "<f4").reshape(H, W), 255 - RAMP)
    status, body = server.request("/api/data/0/1?x=2&y=3&w=4&h=2")
    assert status == 200
    np.testing.assert_array_equal(np.frombuffer(body, "<f4").reshape(2, 4), RAMP[3:5, 2:6])
    assert server.request("/api/data/0/1?x=10&w=4")[0] == 400


@pytest.mark.parametrize("query, expected", [
    ("step=1", RAMP),
    ("step=2", RAMP[::2, ::2]),
    ("step=5", RAMP[::5, ::5]),
    ("step=0", 400),
    ("step=-2", 400),
    ("step=two", 400),
    ("step=2&x=2", 400),
    ("step=2&w=4&h=4", 400),
])
def test_previews_take_every_nth_value_of_whole_images(server, query, expected):
    status, body = server.request(f"/api/data/0/1?{query}")
    if isinstance(expected, int):
        assert status == expected
    else:
        assert status == 200
        np.testing.assert_array_equal(np.frombuffer(body, "<f4").reshape(expected.shape), expected)


def boot_of(page):
    """The first answers the server put into the page."""
    mark = b'<script id="boot" type="application/json">'
    start = page.index(mark) + len(mark)
    return json.loads(page[start:page.index(b"</script>", start)])


def test_the_page_works_by_the_limits_the_server_keeps(tmp_path):
    # The first image has more pixels than the preview limit, the second
    # is wider than a tile.
    big = np.zeros((1, 1000, 1100), np.float32)
    wide = np.zeros((1, 2, 4100), np.float32)
    s = Server(data_file(tmp_path, big, "big"), data_file(tmp_path, wide, "wide"))
    try:
        status, page = s.request("/")
        assert status == 200
        limits = boot_of(page)["limits"]
        assert limits == {"tile": 4096, "preview_pixels": 1 << 20, "preview_step": 2}
        step, tile = limits["preview_step"], limits["tile"]
        assert f'href="/api/data/0/1?chain=image&step={step}"'.encode() in page
        status, body = s.request(f"/api/data/0/1?step={step}")
        assert status == 200 and len(body) == 4 * 550 * 500
        assert s.request(f"/api/data/1/1?x=1&w={tile}&h=2")[0] == 200
        assert s.request(f"/api/data/1/1?w={tile + 1}&h=2")[0] == 400
    finally:
        s.stop()


def test_large_images_show_a_preview_then_every_value(browser, tmp_path):
    big = (np.arange(1100 * 1000, dtype=np.float32) % 997).reshape(1, 1000, 1100)
    s = Server(data_file(tmp_path, big, "big"))
    try:
        open_page(browser, s)
        marks = browser.execute_script("""
            const at = (n) => performance.getEntriesByName(n)[0]?.startTime;
            return [at('kyt-first-draw'), at('kyt-first-full-draw'), kytView.state.drawn];""")
        assert marks[0] is not None and marks[1] is not None and marks[0] <= marks[1]
        assert marks[2] >= 2
        for i1, i2 in [(0, 0), (1, 1), (1099, 999), (517, 3)]:
            got = browser.execute_script("""
                const v = kytView.state.views[0];
                return v.grid.preview ? null : v.data[arguments[1] * v.img.w + arguments[0]];""",
                                         i1, i2)
            assert got == big[0, i2, i1], (i1, i2)
    finally:
        s.stop()


def test_file_names_that_would_end_a_script_are_served(browser, tmp_path):
    # The page carries the answers to its first requests in a script
    # element: a "</script>" in a name must not end it.
    folder = tmp_path / "a<" / "script>"
    folder.mkdir(parents=True)
    f = data_file(folder, IMAGES, "x")
    s = Server(f)
    try:
        open_page(browser, s)
        assert browser.execute_script("return kytView.state.files[0].name") == str(f)
        errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        assert errors == []
    finally:
        s.stop()


def test_a_file_rewritten_while_served_is_read_again(tmp_path):
    f = data_file(tmp_path, IMAGES, "changing")
    s = Server(f)
    try:
        assert s.request("/api/data/0/1")[1] == RAMP.astype("<f4").tobytes()
        data_file(tmp_path, IMAGES + 1, "changing", "--force")
        assert s.request("/api/data/0/1")[1] == (RAMP + 1).astype("<f4").tobytes()
    finally:
        s.stop()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_stop_signals_end_the_server_with_status_0(files, sig):
    s = Server(files[0])
    assert s.request("/")[0] == 200
    s.proc.send_signal(sig)
    assert s.proc.wait(timeout=10) == 0
