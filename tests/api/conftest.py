"""Fixtures that run the real rigd binary; see rigd_process.py for what a sandbox holds.

    def test_something(rigd):                        # a service with the shipped settings
        requests.get(rigd.url("/logs"))

    def test_other(rigd_factory):                    # a service with changed settings, env or mode
        service = rigd_factory(settings={"api": {"allow_origins": "http://app.local"}})

    def test_failure(sandbox_factory):               # a start-up that must end in an exit
        sandbox = sandbox_factory(settings={"api": {"title": None}})
        result = sandbox.run()

Every process started through these fixtures is killed at teardown.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from rigd_process import BINARY, Completed, RigdProcess, Sandbox  # noqa: E402


def pytest_sessionstart(session: pytest.Session) -> None:
    if not BINARY.is_file():
        raise pytest.UsageError(f"{BINARY} does not exist: build it first (cmake --build build)")


@pytest.fixture
def sandbox_factory(tmp_path: Path):
    """make(settings=None, training_settings=None, env=None, packaged=False, environment="local") -> Sandbox.

    The sandbox is not started: call .start(args=None) or .run(args=None) on it.
    """
    sandboxes: list[Sandbox] = []

    def make(**options) -> Sandbox:
        sandbox = Sandbox(tmp_path / f"rigd-{len(sandboxes)}", **options)
        sandboxes.append(sandbox)
        return sandbox

    yield make
    for sandbox in sandboxes:
        sandbox.stop_all()


@pytest.fixture
def rigd_factory(sandbox_factory):
    """start(args=None, timeout=30, **sandbox options) -> RigdProcess, listening."""

    def start(*, args=None, timeout: float = 30, **options) -> RigdProcess:
        return sandbox_factory(**options).start(args=args, timeout=timeout)

    return start


@pytest.fixture
def rigd(rigd_factory) -> RigdProcess:
    """A service started with the shipped settings in a fresh development tree."""
    return rigd_factory()


@pytest.fixture
def rigd_run(sandbox_factory):
    """run(args=None, timeout=30, **sandbox options) -> Completed (exit code, stdout, stderr)."""

    def run(*, args=None, timeout: float = 30, **options) -> Completed:
        return sandbox_factory(**options).run(args=args, timeout=timeout)

    return run


@pytest.fixture(scope="session")
def runtime_checkpoints(tmp_path_factory) -> dict[str, Path]:
    """The tiny checkpoints of the runtime helpers, made once per session: kind -> folder (see runtime_env.py)."""
    from runtime_env import make_checkpoints

    return make_checkpoints(tmp_path_factory.mktemp("checkpoints"))
