"""Helpers shared by the benchmark drivers in this folder (run by hand only).

Each driver puts this folder on sys.path and imports what it needs, so
`python3 bench/<script>.py` works from anywhere.
"""

from __future__ import annotations

import contextlib
import http.client
import json
import math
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


def ensure_venv(packages: list[str], imports: str) -> None:
    """Makes VENV if need be and pip-installs `packages` into it unless `imports` (a Python statement) already
    runs there."""
    def ready() -> bool:
        return VENV_PY.exists() and subprocess.run([str(VENV_PY), "-c", imports],
                                                   capture_output=True).returncode == 0

    if ready():
        return
    if not VENV_PY.exists():
        say(f"creating virtual environment {VENV.relative_to(REPO)}")
        VENV.parent.mkdir(parents=True, exist_ok=True)
        if subprocess.run([sys.executable, "-m", "venv", str(VENV)]).returncode != 0:
            raise BenchError(f"cannot create {VENV} (is python3-venv installed?)")
    say(f"installing {' '.join(packages)} into {VENV.relative_to(REPO)} with pip")
    install = [str(VENV_PY), "-m", "pip", "install", "--disable-pip-version-check", "-q", *packages]
    if subprocess.run(install).returncode != 0:
        raise BenchError("pip install failed")
    if not ready():
        raise BenchError(f"`{imports}` still fails in {VENV}")


def venv_versions(*distributions: str) -> dict[str, str]:
    """Installed versions in VENV, by distribution name."""
    out = subprocess.run(
        [str(VENV_PY), "-c", "import importlib.metadata as m, json, sys;"
         "print(json.dumps({p: m.version(p) for p in sys.argv[1:]}))", *distributions],
        check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def load_average() -> str:
    """The 1, 5 and 15 minute load averages, as uptime shows them."""
    try:
        return ", ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "?"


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


def bench_copy(binary: Path, folder: Path) -> Path:
    """A copy of binary in folder, so a rebuild of the tree during a run changes nothing under the bench."""
    if not (binary.is_file() and os.access(binary, os.X_OK)):
        raise BenchError(f"no rigd binary at {binary}: build it with "
                         "`flock /tmp/rigd-build.lock cmake --build build -j2 --target rigd`, or pass --rigd")
    folder.mkdir(parents=True, exist_ok=True)
    copy = folder / binary.name
    shutil.copy2(binary, copy)
    return copy


def http_status(port: int, path: str, timeout: float = 5.0) -> int | None:
    """Status of one GET on a fresh connection; None if nothing answers."""
    connection = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        answer.read()
        return answer.status
    except (OSError, http.client.HTTPException):
        return None
    finally:
        connection.close()


def wait_answering(proc: subprocess.Popen, port: int, path: str, name: str, log: Path,
                   limit_s: float = 30.0) -> None:
    """Returns once GET path answers 200; BenchError if the server exits or stays silent past limit_s."""
    deadline = time.monotonic() + limit_s
    while (status := http_status(port, path)) != 200:
        if proc.poll() is not None:
            raise BenchError(f"{name} exited with {proc.returncode} before answering; output:\n{tail(log)}")
        if time.monotonic() > deadline:
            raise BenchError(f"{name} gave no 200 on GET {path} within {limit_s:.0f} s (last status {status})")
        time.sleep(0.01)


def finetune_start_body(root: Path) -> dict:
    """A POST /finetune_start body that rigd accepts: LoRA on two GPUs, model and output folders under root."""
    return {
        "experiment_name": "bench", "visible_devices": "0,1", "dataset": "/data/alpaca_demo.json",
        "max_length": "1024", "finetuning_type": "lora", "num_layer_trainable": 2, "name_module_trainable": "all",
        "per_device_train_batch_size": 2, "lr_scheduler_type": "cosine", "save_strategy": "steps", "save_steps": 100,
        "learning_rate": "5e-5", "num_train_epochs": 1, "precision": "bf16", "lora_targets": "q_proj,v_proj",
        "lora_r": 8, "lora_alpha": 16, "quantization_bit": "None", "flash_attn": False, "deepspeed_config": "VRAM",
        "model_path": str(root / "model"), "expand_config": "", "output_dir": str(root / "runs"),
        "resume_from_checkpoint": "", "is_resume": False, "is_multinode": False, "multinode_info": [],
        "is_tp": False,
    }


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


def children_by_parent() -> dict[int, list[int]]:
    children: dict[int, list[int]] = {}
    for pid, _name, fields in proc_stats():
        children.setdefault(int(fields[1]), []).append(pid)
    return children


def descendants(pid: int) -> list[int]:
    """Every process below pid (children, their children, ...), zombies included."""
    children = children_by_parent()
    found, todo = [], list(children.get(pid, []))
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def tree_rss_kib(pid: int) -> int:
    """VmRSS of pid plus its descendants, in KiB."""
    return sum(proc_status_kib(p, "VmRSS").get("VmRSS", 0) for p in [pid, *descendants(pid)])


def process_state(pid: int) -> str | None:
    """The one-letter state of /proc/<pid>/stat ("R", "S", "Z"...), None for a process that is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def processes_with_env(name: str, value: str) -> list[int]:
    """Live processes (zombies aside) whose environment holds name=value: whatever a program started,
    orphans included, since they inherit it whoever became their parent."""
    marker = f"\0{name}={value}\0".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = b"\0" + f.read()
        except OSError:
            continue
        if marker in environ and process_state(int(entry)) not in (None, "Z"):
            found.append(int(entry))
    return found


def fd_targets(pid: int) -> list[str]:
    """What each open descriptor of pid points at ("socket:[...]", "pipe:[...]", a path...); [] once gone."""
    base = f"/proc/{pid}/fd"
    targets = []
    try:
        entries = os.listdir(base)
    except OSError:
        return []
    for entry in entries:
        with contextlib.suppress(OSError):
            targets.append(os.readlink(f"{base}/{entry}"))
    return targets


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


def percentile(samples: list[float], p: float) -> float | None:
    """The p-th percentile by nearest rank; None without samples."""
    if not samples:
        return None
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(p / 100 * len(ordered)) - 1))]
