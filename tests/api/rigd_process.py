"""Runs a real rigd in a throw-away world of its own.

A Sandbox is one such world: a development tree (or a package folder), a home, a tmp_root for the
hand-off folders, a working directory and three checkout folders, all under one temporary directory.
`Sandbox.start()` launches the service and waits until it listens; `Sandbox.run()` runs it to
completion for the start-up paths that end in an exit.
"""

from __future__ import annotations

import configparser
import os
import shutil
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Mapping, Sequence

from netns import entered

REPO_ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("RIGD_BINARY", REPO_ROOT / "build" / "rigd"))
FAKES = REPO_ROOT / "tests" / "fakes"

# Settings of the service as a test sees them: section -> key -> value; a value of None removes the key.
SettingsOverrides = Mapping[str, Mapping[str, "str | int | None"]]

# The inherited variables that would point the service away from its sandbox, or unlock the sudo stand-in.
_SCRUBBED_ENV = ("RIGD_ROOT", "PYTHON_ENVIRONMENT", "SUDO_USER", "HOME", "RIGD_FAKE_SUDO_PASSWORD")


def free_port() -> int:
    """A port nobody listens on right now (the kernel's choice for port 0)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_is_free(port: int, host: str = "127.0.0.1") -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind((host, port))
        except OSError:
            return False
        return True


@dataclass
class Completed:
    """The outcome of a run to completion."""

    returncode: int
    stdout: str
    stderr: str


class StartupError(AssertionError):
    """The service exited, or did not listen in time; the message carries what it printed."""


class Sandbox:
    """The files and folders of one rigd run; settings are written when the run starts.

    `settings` and `training_settings` override the shipped service and training settings:
    {section: {key: value}}, where a value of None removes the key. Values are literal text.
    """

    def __init__(
        self,
        root: Path,
        *,
        settings: SettingsOverrides | None = None,
        training_settings: SettingsOverrides | None = None,
        env: Mapping[str, str] | None = None,
        packaged: bool = False,
        environment: str = "local",
        netns: str | None = None,
    ) -> None:
        self.root = Path(root)
        self.netns = netns  # the network namespace the service runs in (see netns.py); None: this one
        self.packaged = packaged
        self.environment = environment
        self.home = self.root / "home"
        self.tmp_root = self.root / "tmp_root"
        self.cwd = self.root / "cwd"
        self.checkouts = [self.root / "checkouts" / name for name in ("LLaMA-Factory", "Video-LLaVA", "Megatron-DeepSpeed")]
        self.web_ui_dir = self.root / "web"
        for folder in (self.home, self.tmp_root, self.cwd, *self.checkouts):
            folder.mkdir(parents=True, exist_ok=True)

        source = REPO_ROOT / "src"
        if packaged:
            # A package is recognised by lib/source/config beside the executable.
            self.base = self.root / "package"
            self.tree = None
            shutil.copytree(source / "config", self.base / "config")
            shutil.copytree(source / "lib", self.base / "lib")
            self.binary = self.base / BINARY.name
            shutil.copy2(BINARY, self.binary)
            self.web_ui_dir.mkdir()
            self.service_settings_file = self.base / "config" / f"{environment}.ini"
            self.training_settings_file = self.base / "lib" / "source" / "config" / f"{environment}.ini"
        else:
            self.base = self.tree = self.root / "tree"
            shutil.copytree(source / "config", self.tree / "src" / "config")
            shutil.copytree(source / "lib", self.tree / "src" / "lib")
            self.binary = BINARY
            self.service_settings_file = self.tree / "src" / "config" / f"{environment}.ini"
            self.training_settings_file = self.tree / "src" / "lib" / "source" / "config" / f"{environment}.ini"

        # Start from the shipped settings so new required keys are picked up, then aim the machine
        # paths and the port at the sandbox.
        self.settings = _read_ini(source / "config" / "local.ini")
        self.settings.setdefault("api", {}).update({"host": "127.0.0.1", "port": str(free_port())})
        machine = self.settings.setdefault("machine", {})
        machine["tmp_root"] = _literal(str(self.tmp_root))
        if packaged:
            machine["web_ui_dir"] = _literal(str(self.web_ui_dir))
        self.training_settings = _read_ini(source / "lib" / "source" / "config" / "local.ini")
        self._training_changed = environment != "local"
        self._explicit_port = False
        self.update_settings(settings or {})
        self.update_training_settings(training_settings or {})
        self.processes: list[RigdProcess] = []

        self.env = {key: value for key, value in os.environ.items() if key not in _SCRUBBED_ENV}
        self.env["HOME"] = str(self.home)
        self.env["PYTHON_ENVIRONMENT"] = environment
        if not packaged:
            self.env["RIGD_ROOT"] = str(self.tree)
        self.env.update(env or {})
        # No test may ever reach the machine's own sudo (the storage routes format drives through it): the
        # stand-in comes first on every sandbox's PATH, whatever PATH the test chose, and refuses every password
        # unless the test sets RIGD_FAKE_SUDO_PASSWORD.
        guard = self.root / "sudo-guard"
        guard.mkdir(exist_ok=True)
        (guard / "sudo").write_text(f'#!/bin/bash\nexec "{FAKES / "sudo"}" "$@"\n')
        (guard / "sudo").chmod(0o755)
        self.env["PATH"] = f"{guard}{os.pathsep}{self.env.get('PATH', os.defpath)}"

    # -- settings -----------------------------------------------------------------------------------

    def update_settings(self, overrides: SettingsOverrides) -> None:
        if "port" in overrides.get("api", {}):
            self._explicit_port = True
        _apply(self.settings, overrides)

    def update_training_settings(self, overrides: SettingsOverrides) -> None:
        if overrides:
            self._training_changed = True
        _apply(self.training_settings, overrides)

    def write_settings(self) -> None:
        _write_ini(self.service_settings_file, self.settings)
        # Left as shipped (comments and all) unless a test changed it.
        if self._training_changed:
            _write_ini(self.training_settings_file, self.training_settings)

    def setting(self, section: str, key: str, default: str | None = None) -> str | None:
        """A service setting's literal value as the service will read it."""
        value = self.settings.get(section, {}).get(key)
        return default if value is None else value.replace("%%", "%")

    @property
    def host(self) -> str:
        return self.setting("api", "host", "127.0.0.1")

    @property
    def port(self) -> int:
        return int(self.setting("api", "port", "8080"))

    # -- well-known files ---------------------------------------------------------------------------

    def handoff_files(self) -> list[Path]:
        """The files that publish the three checkout folders, in argument order."""
        return [
            self.tmp_root / "_LLaMA_temp" / "llama_factory_path.txt",
            self.tmp_root / "_Video_LLaVA_temp" / "video_llava_path.txt",
            self.tmp_root / "_Megatron_temp" / "megatron_path.txt",
        ]

    @property
    def app_log(self) -> Path:
        return self.cwd / "app.log"

    # -- running ------------------------------------------------------------------------------------

    def stop_all(self) -> None:
        for process in self.processes:
            process.stop()
        # Training runs lead sessions of their own and outlive the service on purpose: whatever still runs with
        # this sandbox's home goes too.
        for pid in self.leftover_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def leftover_processes(self) -> list[int]:
        """Live processes started with this sandbox's home (the service's children and theirs), the test aside."""
        marker = f"\0HOME={self.home}\0".encode()
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == os.getpid():
                continue
            try:
                if marker in b"\0" + (entry / "environ").read_bytes():
                    state = (entry / "stat").read_text().rsplit(")", 1)[-1].split()[0]
                    if state != "Z":
                        found.append(int(entry.name))
            except (FileNotFoundError, PermissionError, ProcessLookupError):
                pass
        return found

    def command(self, args: Sequence[str] | None = None) -> list[str]:
        arguments = [str(path) for path in self.checkouts] if args is None else [str(a) for a in args]
        # `ip netns exec` enters the namespace and then execs the service, so the pid stays the service's.
        # The real ip by its full path: the service's own PATH may put a stand-in first.
        prefix = [shutil.which("ip") or "ip", "netns", "exec", self.netns] if self.netns else []
        return [*prefix, str(self.binary), *arguments]

    def run(self, args: Sequence[str] | None = None, timeout: float = 30) -> Completed:
        """Runs the service to its exit (for start-ups that must fail); kills it past `timeout`."""
        self.write_settings()
        process = subprocess.Popen(
            self.command(args), cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
        )
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(process)
            stdout, stderr = process.communicate()
            raise AssertionError(
                f"rigd still running after {timeout}s\nstdout:\n{stdout.decode(errors='replace')}"
                f"\nstderr:\n{stderr.decode(errors='replace')}"
            ) from None
        return Completed(process.returncode, stdout.decode(errors="replace"), stderr.decode(errors="replace"))

    def start(self, args: Sequence[str] | None = None, timeout: float = 30) -> "RigdProcess":
        """Launches the service and returns once its port accepts connections."""
        attempts = 1 if self._explicit_port else 3
        for attempt in range(attempts):
            self.write_settings()
            process = RigdProcess(self, args)
            try:
                process.wait_until_listening(timeout)
                return process
            except StartupError:
                process.stop()
                # Another program may have taken the chosen port between the probe and the bind.
                if attempt + 1 < attempts and not port_is_free(self.port, self.host):
                    self.settings["api"]["port"] = str(free_port())
                    continue
                raise
        raise AssertionError("unreachable")


class RigdProcess:
    """A running rigd; `stop()` (or the fixture's teardown) ends it and anything it started."""

    def __init__(self, sandbox: Sandbox, args: Sequence[str] | None) -> None:
        self.sandbox = sandbox
        run_id = len(sandbox.processes)
        self.host = sandbox.host
        self.port = sandbox.port
        self.home, self.tmp_root, self.cwd = sandbox.home, sandbox.tmp_root, sandbox.cwd
        self.stdout_file = sandbox.root / f"stdout-{run_id}.txt"
        self.stderr_file = sandbox.root / f"stderr-{run_id}.txt"
        # Files, not pipes: a chatty service must never block on a full pipe nobody reads.
        with self.stdout_file.open("wb") as out, self.stderr_file.open("wb") as err:
            self.process = subprocess.Popen(
                sandbox.command(args), cwd=sandbox.cwd, env=sandbox.env, stdin=subprocess.DEVNULL,
                stdout=out, stderr=err, start_new_session=True,
            )
        sandbox.processes.append(self)

    @property
    def base_url(self) -> str:
        return f"http://{self.host}:{self.port}"

    @property
    def ws_url(self) -> str:
        return f"ws://{self.host}:{self.port}/ws"

    def url(self, path: str) -> str:
        return self.base_url + path

    @property
    def stdout(self) -> str:
        return self.stdout_file.read_text(errors="replace")

    @property
    def stderr(self) -> str:
        return self.stderr_file.read_text(errors="replace")

    def output(self) -> str:
        return f"exit code: {self.process.poll()}\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}"

    def is_running(self) -> bool:
        return self.process.poll() is None

    def wait_until_listening(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise StartupError(f"rigd exited during start-up\n{self.output()}")
            # The line comes after the bind, so whatever answers the port then is this process.
            if "Serving on http://" not in self.stdout:
                time.sleep(0.05)
                continue
            try:
                with entered(self.sandbox.netns), socket.create_connection((self.host, self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise StartupError(f"rigd did not listen on {self.host}:{self.port} within {timeout}s\n{self.output()}")

    def wait_for_log(self, text: str, timeout: float = 10) -> str:
        """Waits until `text` appears on stderr (the process log) and returns the whole stderr."""
        deadline = time.monotonic() + timeout
        while True:
            stderr = self.stderr
            if text in stderr:
                return stderr
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} never appeared in the log\n{self.output()}")
            time.sleep(0.05)

    def stop(self) -> None:
        if self.process.returncode is None:
            _kill_group(self.process)


def _kill_group(process: subprocess.Popen) -> None:
    # The service leads its own session, so this ends it and any child it spawned, and nothing else.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(timeout=10)


def _literal(value: str) -> str:
    # The service interpolates %(key)s like configparser, so a literal % is written doubled.
    return value.replace("%", "%%")


def _apply(settings: dict[str, dict[str, str]], overrides: SettingsOverrides) -> None:
    for section, values in overrides.items():
        target = settings.setdefault(section, {})
        for key, value in values.items():
            if value is None:
                target.pop(key, None)
            else:
                target[key] = _literal(str(value))


def _parser() -> configparser.ConfigParser:
    # Raw text in, raw text out: no interpolation, keys as spelled, and [DEFAULT] handled as an
    # ordinary section so that it is written back where it was rather than folded into the others.
    parser = configparser.ConfigParser(interpolation=None, default_section="\0")
    parser.optionxform = str
    return parser


def _read_ini(path: Path) -> dict[str, dict[str, str]]:
    parser = _parser()
    parser.read(path, encoding="utf-8")
    return {section: dict(parser[section]) for section in parser.sections()}


def _write_ini(path: Path, settings: dict[str, dict[str, str]]) -> None:
    parser = _parser()
    for section, values in settings.items():
        parser[section] = values
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w", encoding="utf-8") as out:
        parser.write(out)


# -- raw HTTP, for what a well-behaved client library will not send ------------------------------------


def read_http_response(sock: socket.socket, timeout: float = 10) -> tuple[int, dict[str, str], bytes]:
    """Reads one response with a Content-Length body from `sock`: (status, lower-cased headers, body)."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed before a full response head: {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in header_lines:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(status_line.split()[1]), headers, body


def wait_for_close(sock: socket.socket, timeout: float = 15) -> bytes:
    """Reads until the peer closes; returns what arrived. Fails if it stays open past `timeout`."""
    sock.settimeout(timeout)
    received = b""
    try:
        while chunk := sock.recv(65536):
            received += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        raise AssertionError(f"connection still open after {timeout}s; received {received[:200]!r}") from None
    return received
