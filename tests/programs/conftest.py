"""Tests that drive the page in headless Chromium (those that take the
`browser` fixture) are marked `browser`, so that the server's own checks
run apart from them: `-m browser` or `-m "not browser"`."""


def pytest_configure(config):
    config.addinivalue_line("markers", "browser: drives the page in headless Chromium")


def pytest_collection_modifyitems(items):
    for item in items:
        if "browser" in getattr(item, "fixturenames", ()):
            item.add_marker("browser")
