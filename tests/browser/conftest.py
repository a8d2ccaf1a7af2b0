"""Fixtures of the browser tests: the black-box tests' real rigd with its machine stand-ins (tests/api), and the web
console opened in headless Chromium on it (browser.py).

    def test_something(training_service, console):
        service = training_service("train")          # two stand-in GPUs, the launcher stand-in
        page = console(service)                      # checked at the end: no script error, nothing fetched elsewhere
        page.goto("/console/#/machine")
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
API = HERE.parent / "api"
sys.path[:0] = [str(HERE), str(API)]

from browser import CONSOLE_BUILD, Browser, Page  # noqa: E402

# The black-box tests' fixtures, as they are: sandboxes, started services, the training stand-ins, the GGUF models.
_spec = importlib.util.spec_from_file_location("rigd_api_conftest", API / "conftest.py")
assert _spec and _spec.loader
_api = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_api)
pytest_sessionstart = _api.pytest_sessionstart
sandbox_factory = _api.sandbox_factory
rigd_factory = _api.rigd_factory
rigd = _api.rigd

from test_dashboard_training import training_service  # noqa: E402, F401
from test_inference import models  # noqa: E402, F401


@pytest.fixture(scope="session")
def browser():
    if not (CONSOLE_BUILD / "index.html").is_file():
        pytest.fail(f"{CONSOLE_BUILD} holds no built console: run scripts/setup")
    launched = Browser.launch()
    yield launched
    launched.close()


@pytest.fixture
def console(browser):
    """open(service) -> Page on that service. At the end the page must have thrown no error and fetched nothing
    from anywhere but the service (the console works offline)."""
    opened: list[Page] = []

    def open_page(service) -> Page:
        assert not opened, "one page a test"
        opened.append(browser.open(service.base_url))
        return opened[0]

    yield open_page
    for page in opened:
        assert page.problems() == {"errors": [], "foreign": []}
