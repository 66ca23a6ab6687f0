"""kyt view against hostile requests: malformed rectangles and numbers,
slow and idle clients, pages of another origin, and addresses that would
listen on every interface."""

import http.client
import http.server
import socket
import subprocess
import threading
import time

import numpy as np
import pytest

from kyt_view_test import IMAGES, KYT, Server, browser, data_file, open_page, wait_for  # noqa: F401

W, H = 12, 8  # of IMAGES


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    s = Server(data_file(tmp_path_factory.mktemp("hostile"), IMAGES, "ramp"))
    yield s
    s.stop()


def get(server, path, timeout=3, headers=None):
    """Status, headers and body of one request on a connection of its own."""
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, r.headers, body


def connect(server, timeout=3):
    return socket.create_connection(("127.0.0.1", server.port), timeout=timeout)


def read_all(sock):
    """Everything the server sends until it closes the connection; a socket
    time-out fails the test."""
    out = b""
    while chunk := sock.recv(65536):
        out += chunk
    return out


@pytest.mark.parametrize("path, status, values", [
    ("/api/data/0/1?w=0", 400, None),
    ("/api/data/0/1?h=0", 400, None),
    ("/api/data/0/1?x=12&w=0", 400, None),
    ("/api/data/0/1?x=12", 400, None),
    ("/api/data/0/1?y=8&w=2&h=0", 400, None),
    ("/api/data/0/1?step=9223372036854775807", 200, [0.0]),
    ("/api/data/0/1?step=99999999999999999999", 400, None),
    ("/api/data/0/1?step=7", 200, [0.0, 14.0, 70.0, 84.0]),
    ("/api/data/0/1?w=-2", 400, None),
    ("/api/header/0/999999999999999999999", 404, None),
    ("/api/header/0/-999999999999999999999", 404, None),
    ("/api/data/0/999999999999999999999", 404, None),
    ("/api/header/99999999999999999999/1", 404, None),
])
def test_malformed_requests_are_refused_and_leave_the_server_answering(served, path, status,
                                                                       values):
    # More requests than the server has workers: none may keep one.
    for _ in range(12):
        got, _, body = get(served, path)
        assert got == status
        if values is not None:
            assert np.frombuffer(body, "<f4").tolist() == values
    assert get(served, "/api/files")[0] == 200


def test_an_image_number_out_of_range_is_no_other_image(served):
    assert get(served, "/api/header/0/-1")[0] == 404
    assert get(served, "/api/header/0/18446744073709551615")[0] == 404


@pytest.mark.parametrize("request_bytes", [
    b"GET /api/data/0/1?w=0 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n",
    b"GET /api/files HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n",
    b"BROKEN\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n",
    b"GET /api/files HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
    b"GET /api/data/0/1?w=0 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
    b"GET /" + b"x" * 20000 + b" HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
])
def test_connection_ends_after_refusals_and_connection_close(served, request_bytes):
    with connect(served, timeout=2) as s:
        s.sendall(request_bytes.replace(b"{port}", str(served.port).encode()))
        answer = read_all(s)
    assert answer.startswith(b"HTTP/1.1 ")


def test_every_answer_forbids_sniffing_framing_and_other_origins(served):
    for path, host in [("/", None), ("/api/files", None), ("/api/data/0/1", None),
                       ("/api/data/0/1?w=0", None), ("/nothing", None), ("/", "evil.example")]:
        headers = {"Host": host} if host else {}
        status, h, _ = get(served, path, headers=headers)
        assert h["X-Content-Type-Options"] == "nosniff", (path, status)
        assert "frame-ancestors 'none'" in h["Content-Security-Policy"], (path, status)
        assert h["Cross-Origin-Resource-Policy"] == "same-origin", (path, status)
    assert get(served, "/api/files")[1]["Content-Type"] == "application/json"


def test_a_broken_file_is_404_for_its_blocks_and_its_data(tmp_path):
    f = data_file(tmp_path, IMAGES, "broken")
    s = Server(f)
    try:
        for damage in (lambda: f.write_bytes(b"no data file"), f.unlink):
            damage()
            statuses = {path: get(s, path)[0]
                        for path in ("/api/blocks/0", "/api/data/0/1", "/api/header/0/1")}
            assert set(statuses.values()) == {404}, statuses
    finally:
        s.stop()


# ---- slow and idle clients -----------------------------------------------------

def test_slow_request_heads_neither_hold_the_server_nor_stay_open(served):
    slow = [connect(served, timeout=10) for _ in range(16)]
    for s in slow:
        s.sendall(b"GET /api/files HTTP/1.1\r\n")
    for k in range(2):
        time.sleep(1)
        for s in slow:
            s.sendall(b"X-Slow-%d: 1\r\n" % k)
        assert get(served, "/api/files", timeout=2)[0] == 200
    # The head never completes: the server ends each connection.
    for s in slow:
        try:
            assert read_all(s) == b""
        except ConnectionResetError:
            pass
        s.close()


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """A server of a 512 x 512 image: 1 MiB answers, more than a socket buffers."""
    big = (np.arange(512 * 512, dtype=np.float32) % 991).reshape(1, 512, 512)
    s = Server(data_file(tmp_path_factory.mktemp("large"), big, "large"))
    yield s
    s.stop()


@pytest.mark.parametrize("request_bytes", [
    b"",  # connects and sends nothing
    b"GET /api/data/0/1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",  # never reads the answer
])
def test_clients_that_never_read_do_not_hold_the_server(large, request_bytes):
    idle = []
    try:
        for _ in range(200):
            s = connect(large)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(request_bytes.replace(b"{port}", str(large.port).encode()))
            idle.append(s)
        status, _, body = get(large, "/api/data/0/1?x=5&y=7&w=3&h=2", timeout=3)
        assert status == 200
        expected = (np.arange(512 * 512, dtype=np.float32) % 991).reshape(512, 512)[7:9, 5:8]
        np.testing.assert_array_equal(np.frombuffer(body, "<f4").reshape(2, 3), expected)
    finally:
        for s in idle:
            s.close()


# ---- pages of another origin ----------------------------------------------------

FOREIGN_PAGE = """<!DOCTYPE html><html><body>
<iframe id="viewer" src="{url}"></iframe>
<script>
window.results = {{}};
const s = document.createElement("script");
s.src = "{url}api/files";
s.onload = () => {{ results.script = "ran"; }};
s.onerror = () => {{ results.script = "refused"; }};
document.body.appendChild(s);
Promise.all(Array.from({{length: 12}}, () =>
    fetch("{url}api/data/0/1?w=0", {{mode: "no-cors"}}).then(() => "sent", () => "sent")))
  .then((r) => {{ results.fetches = r.length; }});
</script></body></html>"""


@pytest.fixture
def foreign_site(served):
    """A page of another origin (another port) that frames the viewer, loads
    its JSON as a script and sends it empty rectangles."""
    page = FOREIGN_PAGE.format(url=served.url).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=site.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{site.server_address[1]}/"
    site.shutdown()
    site.server_close()


def test_a_page_of_another_origin_can_neither_frame_nor_run_the_viewers_answers(
        browser, served, foreign_site):
    browser.get(foreign_site)
    wait_for(browser, "return window.results && results.script && results.fetches")
    assert browser.execute_script("return results.script") == "refused"
    browser.switch_to.frame(browser.find_element("id", "viewer"))
    try:
        assert browser.execute_script("return typeof window.kytView") == "undefined"
    finally:
        browser.switch_to.default_content()
    browser.get("about:blank")  # the page is closed
    assert get(served, "/api/files", timeout=2)[0] == 200


@pytest.mark.parametrize("title",
                         ["</script>", "<!--<script>", "a & b <b>bold</b>", "KYT-NONCE"])
def test_header_texts_that_would_end_the_pages_script_are_shown(browser, tmp_path, title):
    s = Server(data_file(tmp_path, IMAGES, "titled", "--title", title))
    try:
        browser.get_log("browser")
        open_page(browser, s)
        rows = dict(browser.execute_script("""
            return [...document.querySelectorAll('#header tr')]
                .map((r) => [r.cells[0].textContent, r.cells[1].textContent]);"""))
        assert rows["Title"] == title
        errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        assert errors == []
    finally:
        s.stop()


# ---- values read straight from the file -----------------------------------------

# Stored types and byte orders, each read by rows from the file and, from a
# compressed file, by the library; -7 (200 unsigned) is the dummy.
@pytest.mark.parametrize("dtype", ["<f4", ">f4", "<i2", ">u2", ">i4", "u1", "<f8"])
def test_tiles_of_every_stored_type_are_the_files_values(tmp_path, dtype):
    image = (np.arange(37 * 23) % 113).reshape(23, 37).astype(dtype)
    image[4, 5] = 200 if "u" in dtype else -7
    npy = tmp_path / "in.npy"
    np.save(npy, image)
    dummy = float(image[4, 5])
    files = []
    for name in ("plain.kyt", "packed.kyt.gz"):
        out = tmp_path / name
        r = subprocess.run([KYT, "import", npy, out, "--dummy", str(dummy)], capture_output=True,
                           text=True)
        assert r.returncode == 0, r.stderr
        files.append(out)
    s = Server(*files)
    try:
        expected = image.astype(np.float32)
        expected[4, 5] = np.nan
        for x, y, w, h in [(0, 0, 37, 23), (5, 4, 1, 1), (36, 22, 1, 1), (3, 2, 30, 19)]:
            tiles = []
            for f in (0, 1):
                status, _, body = get(s, f"/api/data/{f}/1?x={x}&y={y}&w={w}&h={h}")
                assert status == 200
                tiles.append(np.frombuffer(body, "<f4").reshape(h, w))
            np.testing.assert_array_equal(tiles[0], expected[y:y + h, x:x + w])
            np.testing.assert_array_equal(tiles[0], tiles[1])
    finally:
        s.stop()


# ---- addresses ------------------------------------------------------------------

@pytest.mark.parametrize("host, words", [
    ("0.0.0.0", "listens on every address"),
    ("::", "listens on every address"),
    ("[::]", "listens on every address"),
    ("0", "listens on every address"),
    ("::0", "listens on every address"),
    ("0:0:0:0:0:0:0:0", "listens on every address"),
    ("::ffff:0.0.0.0", "listens on every address"),
    ("", "names no address"),
])
def test_hosts_that_listen_everywhere_are_usage_errors(host, words):
    r = subprocess.run([KYT, "view", "--no-browser", "--port", "0", "--host", host, "x.kyt"],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 2
    assert words in r.stderr and "127.0.0.1" in r.stderr
    assert r.stdout == ""
