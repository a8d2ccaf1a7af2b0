"""The web console in headless Chromium, through driver.mjs (Playwright's core library on Debian's Chromium).

    browser = Browser.launch()                      # one Chromium for the session
    page = browser.open(service.base_url)           # a fresh page on that service
    page.goto("/console/#/machine")
    page.wait_for("() => Number(document.querySelector('#machine').dataset.ticks) >= 2")
    page.screenshot("machine")                      # build/console-screenshots/machine.png

Every command fails the test with the driver's message when the browser cannot do it in time.
"""

from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path
from typing import Any

REPO_ROOT = Path(__file__).resolve().parents[2]
DRIVER = Path(__file__).resolve().parent / "driver.mjs"
SCREENSHOTS = REPO_ROOT / "build" / "console-screenshots"
CONSOLE_BUILD = REPO_ROOT / "web" / "console" / "dist"  # what scripts/setup builds and rigd serves
CHROMIUM = Path("/usr/bin/chromium")


class BrowserError(AssertionError):
    pass


class Browser:
    def __init__(self, process: subprocess.Popen) -> None:
        self.process = process
        self.next_id = 0

    @classmethod
    def launch(cls) -> Browser:
        node = shutil.which("node")
        if node is None or not CHROMIUM.is_file():
            raise BrowserError("node and Debian's chromium are needed: run scripts/setup")
        process = subprocess.Popen(
            [node, str(DRIVER)], cwd=REPO_ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
        )
        return cls(process)

    def call(self, op: str, **args: Any) -> Any:
        self.next_id += 1
        assert self.process.stdin and self.process.stdout
        self.process.stdin.write(json.dumps({"id": self.next_id, "op": op, "args": args}) + "\n")
        line = self.process.stdout.readline()
        if not line:
            raise BrowserError(f"the browser driver ended (exit code {self.process.poll()})")
        answer = json.loads(line)
        assert answer["id"] == self.next_id
        if "error" in answer:
            raise BrowserError(f"{op} {args}: {answer['error']}")
        return answer["value"]

    def open(self, base_url: str) -> Page:
        self.call("open", base=base_url)
        return Page(self)

    def close(self) -> None:
        if self.process.poll() is None:
            assert self.process.stdin
            self.process.stdin.write(json.dumps({"id": 0, "op": "quit"}) + "\n")
            self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Page:
    """The page the browser shows; selectors are Playwright's (CSS, with :has-text() and the like)."""

    def __init__(self, browser: Browser) -> None:
        self.browser = browser

    def goto(self, path: str) -> None:
        self.browser.call("goto", path=path)

    def click(self, selector: str) -> None:
        self.browser.call("click", selector=selector)

    def fill(self, selector: str, value: str) -> None:
        self.browser.call("fill", selector=selector, value=value)

    def select(self, selector: str, value: str) -> None:
        self.browser.call("select", selector=selector, value=value)

    def check(self, selector: str, checked: bool = True) -> None:
        self.browser.call("check", selector=selector, checked=checked)

    def text(self, selector: str) -> str:
        return self.browser.call("text", selector=selector)

    def count(self, selector: str) -> int:
        return self.browser.call("count", selector=selector)

    def wait(self, selector: str, state: str = "visible", timeout: float = 20) -> None:
        self.browser.call("wait", selector=selector, state=state, timeout=timeout * 1000)

    def wait_for(self, expression: str, arg: Any = None, timeout: float = 20) -> Any:
        """Waits until the function `expression` answers something truthy in the page, and answers that."""
        return self.browser.call("wait_for", expression=expression, arg=arg, timeout=timeout * 1000)

    def evaluate(self, expression: str, arg: Any = None) -> Any:
        return self.browser.call("evaluate", expression=expression, arg=arg)

    def screenshot(self, name: str) -> Path:
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        file = SCREENSHOTS / f"{name}.png"
        self.browser.call("screenshot", file=str(file))
        return file

    def problems(self) -> dict[str, list[str]]:
        """Uncaught errors of the page's scripts, and requests that went anywhere but the service."""
        return self.browser.call("problems")
