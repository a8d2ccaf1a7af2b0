"""Helpers shared by the benchmark drivers in this folder (run by hand only).

Each driver puts this folder on sys.path and imports what it needs, so
`python3 bench/<script>.py` works from anywhere.
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterator

REPO = Path(__file__).resolve().parent.parent
HOST = "127.0.0.1"
# One throwaway virtual environment for every Python peer (gitignored).
VENV = REPO / ".bench" / "venv"
VENV_PY = VENV / "bin" / "python"

# Every child started through spawn(), so stop_all() can end them on any exit.
_live: list[subprocess.Popen] = []


class BenchError(Exception):
    pass


def say(msg: str) -> None:
    print(f"· {msg}", flush=True)


# ---------------------------------------------------------------- environment

def ensure_tool(command: str, package: str) -> str:
    """Path of `command`, installing its Debian package first if need be (as root)."""
    def found() -> str | None:
        # nginx lives in /usr/sbin, which a non-login PATH may lack.
        return shutil.which(command) or shutil.which(command, path="/usr/sbin:/sbin")

    path = found()
    if path:
        return path
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        raise BenchError(f"{command} is missing: install the Debian package '{package}'")
    say(f"installing {package} with apt-get")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = ["apt-get", "install", "-y", "-q", package]
    if subprocess.run(install, env=env).returncode != 0:
        # A fresh image has no package lists yet.
        subprocess.run(["apt-get", "update", "-q"], env=env, check=True)
        subprocess.run(install, env=env, check=True)
    path = found()
    if not path:
        raise BenchError(f"apt-get installed {package} but {command} is not on PATH")
    return path


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def set_ini_values(path: Path, section: str, values: dict[str, str]) -> None:
    """Set keys in one INI section by editing lines, keeping the rest as is.

    Read the way rigd reads it (configparser's rules): section names match
    exactly, keys ignore case, '=' or ':' delimit, and more-indented lines
    continue the value above, so they go with a replaced key.
    """
    lines = path.read_text().splitlines() if path.exists() else []
    wanted = {k.lower(): v for k, v in values.items()}
    pending = dict(wanted)
    out: list[str] = []
    in_section = seen = False
    dropping_indent: int | None = None  # indent of a replaced key's line

    def flush() -> None:
        out.extend(f"{k} = {v}" for k, v in pending.items())
        pending.clear()

    for line in lines:
        s = line.strip()
        indent = len(line) - len(line.lstrip())
        if dropping_indent is not None:
            if s and indent > dropping_indent and not s.startswith(("#", ";")):
                continue  # continuation of the replaced value
            dropping_indent = None
        header = re.fullmatch(r"\[([^\]]+)\]", s)
        if header:
            if in_section:
                flush()
            in_section = header.group(1) == section
            seen = seen or in_section
        elif in_section and s and not s.startswith(("#", ";")):
            key = re.split(r"[=:]", s, maxsplit=1)[0].strip().lower()
            if key in wanted:
                if key in pending:
                    out.append(f"{key} = {pending.pop(key)}")
                dropping_indent = indent
                continue
        out.append(line)
    if in_section:
        flush()
    if pending:
        if not seen:
            out += ["", f"[{section}]"] if out else [f"[{section}]"]
        flush()
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(out) + "\n")


def rigd_tree(work: Path, home: Path,
              ini: dict[str, dict[str, str]] | None = None) -> tuple[int, list[str], dict[str, str]]:
    """A throwaway rigd development tree under `work`: src/config and src/lib
    copied, [api] on HOST and a free port plus any `ini` sections set in its
    local.ini, three empty folders for its arguments. Returns the port, the
    arguments and the environment to start rigd with."""
    tree = work / "tree"
    for part in ("config", "lib"):
        src = REPO / "src" / part
        if src.is_dir():
            shutil.copytree(src, tree / "src" / part)
    port = free_port()
    local_ini = tree / "src" / "config" / "local.ini"
    set_ini_values(local_ini, "api", {"host": HOST, "port": str(port)})
    for section, values in (ini or {}).items():
        set_ini_values(local_ini, section, values)
    dirs = []
    for i in range(1, 4):
        d = work / f"dir{i}"
        d.mkdir()
        dirs.append(str(d))
    env = dict(os.environ, RIGD_ROOT=str(tree), HOME=str(home))
    # Either would point rigd away from the tree and home made here.
    env.pop("PYTHON_ENVIRONMENT", None)
    env.pop("SUDO_USER", None)
    return port, dirs, env


def api_version_problem(log: Path) -> str | None:
    """What is wrong with rigd's first stdout line, or None if it announces the API version."""
    first = tail(log, 10**6).splitlines()[:1]
    if not first or not first[0].startswith("API-Version:"):
        return (f"first stdout line is {first[0] if first else '(none)'!r}, "
                "not 'API-Version: ...'")
    return None


# ------------------------------------------------------------------ processes

def spawn(cmd: list[str], *, cwd: Path | None = None, env: dict[str, str] | None = None,
          stdout=subprocess.DEVNULL, stderr=None, text: bool = False) -> subprocess.Popen:
    """Start cmd in its own process group; stderr defaults to stdout's file,
    or is dropped when stdout is a pipe."""
    if stderr is None:
        stderr = subprocess.STDOUT if stdout is not subprocess.PIPE else subprocess.DEVNULL
    proc = subprocess.Popen(
        cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
        text=text,
        # Own group: Ctrl-C is ours to relay, and stop() reaches its children.
        start_new_session=True,
    )
    _live.append(proc)
    return proc


def stop(proc: subprocess.Popen) -> None:
    """SIGTERM to the process group, SIGKILL if it lingers; reaps the leader."""
    if proc.poll() is None:
        for sig, grace in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                proc.wait(timeout=grace)
                break
            except subprocess.TimeoutExpired:
                continue
    # The leader may be gone while something it started lingers.
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, signal.SIGKILL)
    if proc in _live:
        _live.remove(proc)


def stop_all() -> None:
    for proc in list(_live):
        stop(proc)


def run_main(main: Callable[[], int]) -> int:
    """A driver's exit status: main's, 2 when it failed with BenchError, 130 when interrupted. Every process
    started through spawn() is stopped, whatever happened."""
    try:
        return main()
    except BenchError as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130
    finally:
        stop_all()


def raise_interrupt(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


def catch_signals(*signums: int) -> None:
    """Turn these signals into KeyboardInterrupt, so the drivers' cleanup runs."""
    for sig in signums:
        signal.signal(sig, raise_interrupt)


def tail(path: Path, lines: int = 20) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return "(no output)"


# ------------------------------------------------------------------ /proc

def proc_stats() -> Iterator[tuple[int, str, list[str]]]:
    """(pid, name, fields after the name) of every process in /proc/<pid>/stat;
    fields[1] is the parent, fields[2] the group, fields[11:13] user and system ticks."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        yield (int(entry), stat[stat.find("(") + 1:stat.rfind(")")],
               stat.rsplit(")", 1)[1].split())


def proc_status_kib(pid: int, *keys: str) -> dict[str, int]:
    """The named /proc/<pid>/status values in KiB ("VmRSS", "VmHWM"...); {} for a process that is gone."""
    found: dict[str, int] = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in keys:
                    found[key] = int(value.split()[0])
                    if len(found) == len(keys):
                        break
    except OSError:
        pass
    return found


def kib_to_mb(kib: int | None) -> float | None:
    return None if kib is None else kib * 1024 / 1e6


def busy_ticks() -> dict[int, tuple[str, int]]:
    """CPU ticks (user + system) used so far, with the name, by pid."""
    return {pid: (name, int(fields[11]) + int(fields[12]))
            for pid, name, fields in proc_stats()}


def busy_processes() -> list[str]:
    """Other processes eating CPU right now (a compiler, a test run): their
    names, so the figures can be read with that in mind."""
    before = busy_ticks()
    time.sleep(1.0)
    after = busy_ticks()
    hz = os.sysconf("SC_CLK_TCK")
    me = os.getpid()
    return sorted({name for pid, (name, t) in after.items()
                   if pid != me and pid in before and (t - before[pid][1]) / hz > 0.3})


# ------------------------------------------------------------------ wrk, report

_UNITS_MS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}
_UNITS_BYTES = {"": 1, "K": 1024, "M": 1024 ** 2, "G": 1024 ** 3, "T": 1024 ** 4}


def parse_wrk(text: str) -> dict[str, float]:
    """rps, requests, transfer_bps, p50/p99 in ms (with --latency) and errors
    (non-2xx plus socket errors); a key is missing when wrk printed no such line."""
    out: dict[str, float] = {}
    m = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
    if m:
        out["rps"] = float(m.group(1))
    m = re.search(r"^\s*(\d+) requests in", text, re.M)
    if m:
        out["requests"] = float(m.group(1))
    m = re.search(r"^Transfer/sec:\s+([\d.]+)([KMGT]?)B", text, re.M)
    if m:
        out["transfer_bps"] = float(m.group(1)) * _UNITS_BYTES[m.group(2)]
    for pct in ("50", "99"):
        m = re.search(rf"^\s*{pct}(?:\.0+)?%\s+([\d.]+)(us|ms|s|m|h)\s*$", text, re.M)
        if m:
            out[f"p{pct}"] = float(m.group(1)) * _UNITS_MS[m.group(2)]
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        errors += sum(int(g) for g in m.groups())
    out["errors"] = errors
    return out


def fmt(value: float | None, whole: bool, grouped: bool = True) -> str:
    """A table cell: 'n/a', a whole number, or 2 decimals below 10 and 1 above;
    `grouped` adds thousands separators."""
    if value is None:
        return "n/a"
    sep = "," if grouped else ""
    if whole:
        return f"{value:{sep}.0f}"
    return f"{value:.2f}" if value < 10 else f"{value:{sep}.1f}"
