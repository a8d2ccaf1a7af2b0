#!/usr/bin/env python3
"""GET /logs: rigd against FastAPI + uvicorn, side by side.

Measures, per server: time from spawn to the first answered GET /logs, idle
resident memory, and wrk throughput/latency on loopback. Prints one table and
whether rigd meets its aims (>= 10x FastAPI's throughput, first answer within
50 ms, idle RSS under 30 MB).

Run by hand from the repo root:  python3 bench/http_logs.py
Needs only the standard library to start; it makes its own virtual environment
for FastAPI under .bench/venv and installs wrk with apt-get if it is missing.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
from benchlib import (HOST, REPO, VENV_PY, BenchError, api_version_problem, catch_signals,  # noqa: E402
                      ensure_tool, fmt, free_port, kib_to_mb, parse_wrk, rigd_tree, run_main, say, spawn,
                      stop, tail, tree_rss_kib, venv_versions)
from benchlib import ensure_venv as ensure_venv_with  # noqa: E402

# uvicorn[standard] brings uvloop and httptools: what "loop auto" picks in a
# normal install, so the peer is measured at its best rather than its slowest.
VENV_PACKAGES = ["fastapi", "uvicorn[standard]"]
VENV_IMPORTS = "import fastapi, uvicorn, uvloop, httptools"

STARTUP_LIMIT_S = 30.0
POLL_INTERVAL_S = 0.001
WRK_THREADS = 2
WRK_CONNECTIONS = 64
WARMUP_S = 2

AIM_THROUGHPUT_RATIO = 10.0
AIM_FIRST_ANSWER_MS = 50.0
AIM_IDLE_RSS_MB = 30.0

# ---------------------------------------------------------------- environment

def ensure_venv() -> dict[str, str]:
    ensure_venv_with(VENV_PACKAGES, VENV_IMPORTS)
    return venv_versions("fastapi", "starlette", "uvicorn", "uvloop", "httptools")


# ------------------------------------------------------------------- servers

@dataclass
class Launch:
    name: str
    cmd: list[str]
    port: int
    env: dict[str, str]
    cwd: Path
    log: Path


@dataclass
class Result:
    name: str
    first_answer_ms: float | None = None
    idle_rss_mb: float | None = None
    loaded_rss_mb: float | None = None
    rps: float | None = None
    p50_ms: float | None = None
    p99_ms: float | None = None
    errors: int | None = None
    notes: list[str] = field(default_factory=list)


def rigd_launch(binary: Path, work: Path) -> Launch:
    home = work / "home"
    home.mkdir()
    port, dirs, env = rigd_tree(work, home)
    return Launch("rigd", [str(binary), *dirs], port, env, work, work / "rigd.out")


def fastapi_launch(work: Path) -> Launch:
    port = free_port()
    cmd = [str(VENV_PY), "-m", "uvicorn", "fastapi_logs_app:app",
           "--app-dir", str(BENCH_DIR), "--host", HOST, "--port", str(port),
           "--workers", "1", "--loop", "auto", "--no-access-log",
           "--log-level", "warning"]
    env = dict(os.environ)
    env.pop("WEB_CONCURRENCY", None)  # would override --workers
    return Launch("FastAPI", cmd, port, env, work, work / "uvicorn.out")


def status_of_first_answer(port: int) -> int | None:
    """One GET /logs; the status code, or None if nothing listens yet."""
    req = (f"GET /logs HTTP/1.1\r\nHost: {HOST}:{port}\r\n"
           "Connection: close\r\n\r\n").encode()
    try:
        with socket.create_connection((HOST, port), timeout=5) as s:
            s.sendall(req)
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
    except (ConnectionRefusedError, ConnectionResetError):
        return None
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) >= 2 and parts[1].isdigit() else 0


def wait_first_answer(proc: subprocess.Popen, launch: Launch, t0: float) -> float:
    deadline = t0 + STARTUP_LIMIT_S
    while True:
        code = status_of_first_answer(launch.port)
        if code == 200:
            return (time.perf_counter() - t0) * 1000.0
        if proc.poll() is not None:
            raise BenchError(f"{launch.name} exited with {proc.returncode} before "
                             f"answering; output:\n{tail(launch.log)}")
        if time.perf_counter() > deadline:
            raise BenchError(f"{launch.name} gave no 200 on GET /logs within "
                             f"{STARTUP_LIMIT_S:.0f} s (last status {code})")
        time.sleep(POLL_INTERVAL_S)


def exercise_and_check(port: int) -> list[str]:
    """A few requests so the log is full when memory is read; checks both
    servers do the same work on GET /logs. Returns what looked wrong."""
    problems: list[str] = []
    base = f"http://{HOST}:{port}"
    for i in range(12):
        if i % 3 == 0:
            req = urllib.request.Request(
                f"{base}/logs?n={i}", method="POST",
                data=json.dumps({"note": f"bench {i}"}).encode(),
                headers={"Content-Type": "application/json"})
        else:
            req = urllib.request.Request(f"{base}/logs?n={i}")
        try:
            urllib.request.urlopen(req, timeout=5).read()
        except urllib.error.HTTPError:
            pass  # a 405 for POST is fine: the request is logged all the same
    with urllib.request.urlopen(f"{base}/logs", timeout=5) as r:
        entries = json.loads(r.read())
    if not isinstance(entries, list) or not entries:
        return [f"GET /logs answered {type(entries).__name__}, not a non-empty array"]
    if len(entries) != 10:
        problems.append(f"log holds {len(entries)} entries after 13 requests, not 10")
    last = entries[-1]
    if not isinstance(last, dict):
        return problems + ["log entries are not objects"]
    if last.get("method") != "GET" or not str(last.get("url", "")).endswith("/logs"):
        problems.append(f"last entry is not the GET /logs being answered: "
                        f"{last.get('method')} {last.get('url')}")
    if not isinstance(last.get("headers"), dict) or "host" not in last["headers"]:
        problems.append("last entry lacks a headers object with 'host'")
    return problems


def run_wrk(wrk: str, port: int, seconds: int, latency: bool) -> str:
    cmd = [wrk, f"-t{WRK_THREADS}", f"-c{WRK_CONNECTIONS}", f"-d{seconds}s"]
    if latency:
        cmd.append("--latency")
    cmd.append(f"http://{HOST}:{port}/logs")
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 30)
    if done.returncode != 0:
        raise BenchError(f"wrk failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def measure(launch: Launch, wrk: str, duration: int) -> Result:
    result = Result(launch.name)
    say(f"{launch.name}: starting on port {launch.port}")
    with open(launch.log, "wb") as out:
        t0 = time.perf_counter()
        proc = spawn(launch.cmd, cwd=launch.cwd, env=launch.env, stdout=out)
    try:
        result.first_answer_ms = wait_first_answer(proc, launch, t0)
        say(f"{launch.name}: first answer after {result.first_answer_ms:.1f} ms")
        for problem in exercise_and_check(launch.port):
            result.notes.append(problem)
            say(f"{launch.name}: WARNING {problem}")
        time.sleep(1.0)  # let start-up work settle before calling it idle
        result.idle_rss_mb = kib_to_mb(tree_rss_kib(proc.pid))
        say(f"{launch.name}: idle RSS {result.idle_rss_mb:.1f} MB; "
            f"warming up {WARMUP_S} s, then wrk for {duration} s")
        run_wrk(wrk, launch.port, WARMUP_S, latency=False)
        text = run_wrk(wrk, launch.port, duration, latency=True)
        result.loaded_rss_mb = kib_to_mb(tree_rss_kib(proc.pid))
        parsed = parse_wrk(text)
        if "rps" not in parsed or "p50" not in parsed or "p99" not in parsed:
            raise BenchError(f"could not read wrk's output:\n{text}")
        result.rps, result.p50_ms, result.p99_ms = parsed["rps"], parsed["p50"], parsed["p99"]
        result.errors = int(parsed["errors"])
        if result.errors:
            result.notes.append(f"wrk saw {result.errors} errors or non-2xx answers")
        if proc.poll() is not None:
            raise BenchError(f"{launch.name} died during the run; output:\n{tail(launch.log)}")
        if launch.name == "rigd":
            problem = api_version_problem(launch.log)
            if problem:
                result.notes.append(problem)
    finally:
        stop(proc)
    return result


# -------------------------------------------------------------------- report

def report(rigd: Result | None, peer: Result | None, versions: dict[str, str]) -> bool:
    rows = [
        ("first answer after start (ms)", "first_answer_ms", "ms"),
        ("idle RSS (MB)", "idle_rss_mb", "mb"),
        ("RSS after load (MB)", "loaded_rss_mb", "mb"),
        ("throughput (req/s)", "rps", "rps"),
        ("latency p50 (ms)", "p50_ms", "ms"),
        ("latency p99 (ms)", "p99_ms", "ms"),
        ("wrk errors / non-2xx", "errors", "count"),
    ]
    def cell(value: float | None, kind: str) -> str:
        return fmt(value, whole=kind in ("rps", "count"), grouped=kind == "rps")

    table = [("metric", "rigd", "FastAPI", "rigd/FastAPI")]
    for label, attr, kind in rows:
        a = getattr(rigd, attr) if rigd else None
        b = getattr(peer, attr) if peer else None
        ratio = f"{a / b:.2f}x" if a is not None and b and kind != "count" else ""
        table.append((label, cell(a, kind), cell(b, kind), ratio))
    widths = [max(len(r[i]) for r in table) for i in range(4)]
    print()
    print(f"GET /logs on {HOST}, wrk -t{WRK_THREADS} -c{WRK_CONNECTIONS} keep-alive; "
          f"FastAPI {versions.get('fastapi', '?')} on uvicorn {versions.get('uvicorn', '?')} "
          f"(1 worker, uvloop {versions.get('uvloop', '?')}, "
          f"httptools {versions.get('httptools', '?')})")
    for n, r in enumerate(table):
        print("  ".join([r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]))
        if n == 0:
            print("  ".join("-" * w for w in widths))

    def mark(ok: bool | None) -> str:
        return "n/a " if ok is None else ("PASS" if ok else "FAIL")

    ratio = (rigd.rps / peer.rps) if rigd and peer and rigd.rps and peer.rps else None
    aims = [
        (f"throughput >= {AIM_THROUGHPUT_RATIO:.0f}x FastAPI's",
         None if ratio is None else ratio >= AIM_THROUGHPUT_RATIO,
         "" if ratio is None else f"{ratio:.1f}x"),
        (f"first answer within {AIM_FIRST_ANSWER_MS:.0f} ms of start",
         None if not rigd or rigd.first_answer_ms is None
         else rigd.first_answer_ms <= AIM_FIRST_ANSWER_MS,
         "" if not rigd or rigd.first_answer_ms is None else f"{rigd.first_answer_ms:.1f} ms"),
        (f"idle RSS < {AIM_IDLE_RSS_MB:.0f} MB",
         None if not rigd or rigd.idle_rss_mb is None else rigd.idle_rss_mb < AIM_IDLE_RSS_MB,
         "" if not rigd or rigd.idle_rss_mb is None else f"{rigd.idle_rss_mb:.1f} MB"),
    ]
    print("\naims (rigd):")
    for text, ok, got in aims:
        print(f"  [{mark(ok)}] {text}" + (f"  ({got})" if got else ""))
    for res in (rigd, peer):
        for note in (res.notes if res else []):
            print(f"  note, {res.name}: {note}")
    return all(ok for _, ok, _ in aims)


# ---------------------------------------------------------------------- main

def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rigd", type=Path,
                    default=Path(os.environ.get("RIGD_BIN", REPO / "build" / "rigd")),
                    help="rigd binary (default: build/rigd, or $RIGD_BIN)")
    ap.add_argument("--duration", type=int, default=10,
                    help="seconds of measured load per server (1-60, default 10)")
    ap.add_argument("--only", choices=("rigd", "fastapi"),
                    help="measure one server only")
    args = ap.parse_args()
    if not 1 <= args.duration <= 60:
        ap.error("--duration must be between 1 and 60")

    catch_signals(signal.SIGTERM, signal.SIGHUP)

    rigd_res = peer_res = None
    wrk = ensure_tool("wrk", "wrk")
    versions = ensure_venv() if args.only != "rigd" else {}
    with tempfile.TemporaryDirectory(prefix="rigd-bench-") as tmp:
        tmp_path = Path(tmp)
        if args.only != "fastapi":
            if args.rigd.is_file() and os.access(args.rigd, os.X_OK):
                work = tmp_path / "rigd"
                work.mkdir()
                rigd_res = measure(rigd_launch(args.rigd.resolve(), work), wrk, args.duration)
            else:
                say(f"no rigd binary at {args.rigd}: build it with "
                    "`cmake -S . -B build -G Ninja && cmake --build build -j2 --target rigd`")
        if args.only != "rigd":
            work = tmp_path / "fastapi"
            work.mkdir()
            peer_res = measure(fastapi_launch(work), wrk, args.duration)
    ok = report(rigd_res, peer_res, versions)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(run_main(main))
