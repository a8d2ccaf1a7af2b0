#!/usr/bin/env python3
"""Soak: hundreds of kept-alive HTTP connections and tens of WebSocket clients for minutes, rigd against
FastAPI + uvicorn in one run.

For each server: requests, errors, latency, WebSocket messages owed and received, and the server's resident
memory and open descriptors before, during (highest) and after the load, once every client has closed. Aims for
rigd: no error, no message lost, descriptors back to their level before the soak and memory within a small
tolerance of it.

Run by hand from the repo root:  python3 bench/soak.py   (--duration, --only, --rigd; see bench/README.md)
Needs only the standard library to start; it sets up .bench/venv (FastAPI, uvicorn, websockets, uvloop).
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
from benchlib import (HOST, REPO, VENV_PY, BenchError, bench_copy, busy_processes, catch_signals,  # noqa: E402
                      ensure_venv, fd_targets, free_port, kib_to_mb, load_average, rigd_tree, run_main, say,
                      spawn, stop, tail, tree_rss_kib, venv_versions, wait_answering)

VENV_PACKAGES = ["fastapi", "uvicorn[standard]", "websockets", "uvloop"]
VENV_IMPORTS = "import fastapi, uvicorn, uvloop, httptools, websockets"
FILE_NAME = "soak.txt"
FILE_BYTES = 4096
SAMPLE_INTERVAL_S = 0.25
# Aims: descriptors back exactly; resident memory within this much of its level before the soak (the
# allocator keeps some freed pages, and the level before is taken after a warm-up under the same load).
AIM_FD_SLACK = 0
AIM_RSS_SLACK_MB = 2.0


@dataclass
class Server:
    name: str
    cmd: list[str]
    port: int
    env: dict[str, str]
    cwd: Path
    log: Path


@dataclass
class Level:
    rss_mb: float | None = None
    fds: int | None = None


@dataclass
class Result:
    name: str
    fresh: Level = field(default_factory=Level)
    before: Level = field(default_factory=Level)
    peak: Level = field(default_factory=Level)
    after: Level = field(default_factory=Level)
    load: dict[str, Any] = field(default_factory=dict)
    loads: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)


def level(pid: int) -> Level:
    return Level(kib_to_mb(tree_rss_kib(pid)), len(fd_targets(pid)))


class Sampler:
    """Highest resident memory and descriptor count of a server while the load runs."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.peak = Level(0.0, 0)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.wait(SAMPLE_INTERVAL_S):
            now = level(self.pid)
            self.peak = Level(max(self.peak.rss_mb or 0.0, now.rss_mb or 0.0), max(self.peak.fds or 0, now.fds or 0))

    def __enter__(self) -> Sampler:
        self._thread.start()
        return self

    def __exit__(self, *_exc: object) -> None:
        self._stop.set()
        self._thread.join()


def rigd_server(binary: Path, work: Path, files: Path) -> Server:
    home = files.parent
    tmp_root = work / "tmp"
    tmp_root.mkdir()
    port, dirs, env = rigd_tree(work, home, ini={"machine": {"tmp_root": str(tmp_root)}})
    return Server("rigd", [str(binary), *dirs], port, env, work, work / "rigd.out")


def fastapi_server(work: Path, files: Path) -> Server:
    port = free_port()
    cmd = [str(VENV_PY), "-m", "uvicorn", "fastapi_logs_app:app", "--app-dir", str(BENCH_DIR), "--host", HOST,
           "--port", str(port), "--workers", "1", "--loop", "auto", "--no-access-log", "--log-level", "warning"]
    env = dict(os.environ, BENCH_FILES_DIR=str(files))
    env.pop("WEB_CONCURRENCY", None)  # would override --workers
    return Server("FastAPI", cmd, port, env, work, work / "uvicorn.out")


def run_load(server: Server, proc: subprocess.Popen, seconds: float, args: argparse.Namespace) -> dict[str, Any]:
    load = spawn([str(VENV_PY), str(BENCH_DIR / "soak_load.py"), str(server.port), str(seconds),
                  "--connections", str(args.connections), "--clients", str(args.clients),
                  "--period", str(args.period), "--ws-period", str(args.ws_period),
                  "--file", FILE_NAME, str(FILE_BYTES)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = load.communicate(timeout=seconds + 120)
    finally:
        stop(load)
    if load.returncode != 0 or not out.strip():
        raise BenchError(f"the load generator failed ({load.returncode}):\n{err[-2000:]}")
    if proc.poll() is not None:
        raise BenchError(f"{server.name} died under load; output:\n{tail(server.log)}")
    return json.loads(out.strip().splitlines()[-1])


def settled_level(pid: int, seconds: float) -> Level:
    time.sleep(seconds)
    return level(pid)


def measure(server: Server, args: argparse.Namespace) -> Result:
    result = Result(server.name)
    say(f"{server.name}: starting on port {server.port}")
    with open(server.log, "wb") as out:
        proc = spawn(server.cmd, cwd=server.cwd, env=server.env, stdout=out)
    try:
        wait_answering(proc, server.port, "/logs", server.name, server.log)
        result.fresh = settled_level(proc.pid, 1.0)
        result.loads.append(load_average())
        say(f"{server.name}: fresh {result.fresh.rss_mb:.1f} MB, {result.fresh.fds} descriptors; "
            f"warm-up {args.warmup:.0f} s under the same load")
        warm = run_load(server, proc, args.warmup, args)
        if warm["http"]["errors"] or warm["ws"]["lost"]:
            result.notes.append(f"warm-up: {warm['http']['errors'] or ''} {warm['ws']['lost']} messages lost")
        result.before = settled_level(proc.pid, args.settle)
        say(f"{server.name}: before {result.before.rss_mb:.1f} MB, {result.before.fds} descriptors; "
            f"soak {args.duration:.0f} s: {args.connections} connections, {args.clients} WebSocket clients")
        with Sampler(proc.pid) as sampler:
            result.load = run_load(server, proc, args.duration, args)
        result.peak = sampler.peak
        result.loads.append(load_average())
        result.after = settled_level(proc.pid, args.settle)
        say(f"{server.name}: after {result.after.rss_mb:.1f} MB, {result.after.fds} descriptors "
            f"({args.settle:.0f} s after the last client closed)")
        if proc.poll() is not None:
            raise BenchError(f"{server.name} died after the soak; output:\n{tail(server.log)}")
    finally:
        stop(proc)
    return result


# -------------------------------------------------------------------- report

def back_to_start(res: Result) -> tuple[bool | None, bool | None]:
    fds = None if res.after.fds is None or res.before.fds is None else res.after.fds <= res.before.fds + AIM_FD_SLACK
    rss = (None if res.after.rss_mb is None or res.before.rss_mb is None
           else res.after.rss_mb <= res.before.rss_mb + AIM_RSS_SLACK_MB)
    return rss, fds


def http_errors(res: Result) -> int:
    return sum(res.load.get("http", {}).get("errors", {}).values())


def ws_faults(res: Result) -> int:
    ws = res.load.get("ws", {})
    return ws.get("lost", 0) + ws.get("duplicates", 0) + ws.get("unexpected", 0) + sum(ws.get("errors", {}).values())


def report(results: list[Result], args: argparse.Namespace, versions: dict[str, str]) -> bool:
    def num(value: float | None, digits: int = 0) -> str:
        return "n/a" if value is None else f"{value:,.{digits}f}"

    def row(label: str, pick) -> tuple[str, ...]:
        return (label, *(pick(r) for r in results))

    def lat(kind: str, key: str):
        return lambda r: num(r.load.get("http", {}).get("latency_ms", {}).get(kind, {}).get(key), 2)

    def p99_max(r: Result, key: str) -> str:
        lag = r.load.get("generator", {}).get(key, {})
        return f"{num(lag.get('p99'), 1)} / {num(lag.get('max'), 1)}"

    def yes(ok: bool | None) -> str:
        return "n/a" if ok is None else ("yes" if ok else "NO")

    table = [
        row("server", lambda r: r.name),
        row("HTTP requests", lambda r: num(r.load.get("http", {}).get("requests"))),
        row("  answered", lambda r: num(r.load.get("http", {}).get("answered"))),
        row("  errors (any kind)", lambda r: num(http_errors(r))),
        row("  reconnects / closed by server", lambda r: f"{r.load.get('http', {}).get('reconnects', 0)} / "
                                                         f"{r.load.get('http', {}).get('closed_by_server', 0)}"),
        row("  latency p50 ms (all)", lat("all", "p50")),
        row("  latency p99 ms (all)", lat("all", "p99")),
        row("  latency max ms (all)", lat("all", "max")),
        *[row(f"  p99 ms {kind}", lat(kind, "p99")) for kind in ("logs", "status", "file", "invalid")],
        row("WebSocket clients connected", lambda r: num(r.load.get("ws", {}).get("connected"))),
        row("  messages sent", lambda r: num(r.load.get("ws", {}).get("sent"))),
        row("  owed to clients", lambda r: num(r.load.get("ws", {}).get("owed"))),
        row("  received", lambda r: num(r.load.get("ws", {}).get("received"))),
        row("  lost", lambda r: num(r.load.get("ws", {}).get("lost"))),
        row("  other faults", lambda r: num(ws_faults(r) - r.load.get("ws", {}).get("lost", 0))),
        row("  last ones in after (s)", lambda r: num(r.load.get("ws", {}).get("drain_s"), 2)),
        row("RSS MB fresh", lambda r: num(r.fresh.rss_mb, 1)),
        row("RSS MB before (after warm-up)", lambda r: num(r.before.rss_mb, 1)),
        row("RSS MB during (max)", lambda r: num(r.peak.rss_mb, 1)),
        row("RSS MB after", lambda r: num(r.after.rss_mb, 1)),
        row(f"  back (<= before + {AIM_RSS_SLACK_MB:g} MB)", lambda r: yes(back_to_start(r)[0])),
        row("descriptors fresh", lambda r: num(r.fresh.fds)),
        row("descriptors before", lambda r: num(r.before.fds)),
        row("descriptors during (max)", lambda r: num(r.peak.fds)),
        row("descriptors after", lambda r: num(r.after.fds)),
        row("  back (<= before)", lambda r: yes(back_to_start(r)[1])),
        row("requests behind schedule p99 / max ms", lambda r: p99_max(r, "schedule_lag_ms")),
        row("generator CPU % of a core", lambda r: num(r.load.get("generator", {}).get("cpu_percent"))),
        row("generator loop late p99 / max ms", lambda r: p99_max(r, "loop_lag_ms")),
        row("load average at start / end", lambda r: " / ".join(a.split(",")[0] for a in r.loads)),
    ]
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    print()
    offered = args.connections / args.period
    print(f"soak {args.duration:.0f} s on {HOST}: {args.connections} kept-alive connections at "
          f"{offered:,.0f} requests/s in all, {args.clients} WebSocket clients at one message per "
          f"{args.ws_period:g} s each; FastAPI {versions.get('fastapi', '?')} on uvicorn "
          f"{versions.get('uvicorn', '?')} (1 worker, uvloop {versions.get('uvloop', '?')}, "
          f"websockets {versions.get('websockets', '?')})")
    for n, r in enumerate(table):
        print("  ".join([r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:], strict=True)]))
        if n == 0:
            print("  ".join("-" * w for w in widths))
    for res in results:
        errors = res.load.get("http", {}).get("errors", {})
        if errors:
            print(f"  {res.name} HTTP errors: " + ", ".join(f"{k} x{v}" for k, v in sorted(errors.items())))
        ws_errors = res.load.get("ws", {}).get("errors", {})
        if ws_errors:
            print(f"  {res.name} WebSocket errors: " + ", ".join(f"{k} x{v}" for k, v in sorted(ws_errors.items())))
        for note in res.notes:
            print(f"  note, {res.name}: {note}")

    rigd = next((r for r in results if r.name == "rigd"), None)
    aims: list[tuple[str, bool | None]] = []
    if rigd:
        rss_ok, fds_ok = back_to_start(rigd)
        aims = [("no HTTP error", http_errors(rigd) == 0 and rigd.load.get("http", {}).get("answered") ==
                 rigd.load.get("http", {}).get("requests")),
                ("no WebSocket message lost, no WebSocket fault", ws_faults(rigd) == 0),
                (f"descriptors back to their level before (+{AIM_FD_SLACK})", fds_ok),
                (f"RSS back to within {AIM_RSS_SLACK_MB:g} MB of its level before", rss_ok)]
        print("\naims (rigd):")
        for text, ok in aims:
            print(f"  [{'n/a ' if ok is None else ('PASS' if ok else 'FAIL')}] {text}")
    return bool(aims) and all(ok for _, ok in aims)


# ---------------------------------------------------------------------- main

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rigd", type=Path, default=Path(os.environ.get("RIGD_BIN", REPO / "build" / "rigd")),
                        help="rigd binary (default build/rigd, or $RIGD_BIN); the bench runs a copy")
    parser.add_argument("--duration", type=float, default=180, help="seconds of soak per server (default 180)")
    parser.add_argument("--warmup", type=float, default=10, help="seconds of the same load first (default 10)")
    parser.add_argument("--settle", type=float, default=5,
                        help="seconds after the last client closed before the levels are read (default 5)")
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--clients", type=int, default=30)
    parser.add_argument("--period", type=float, default=1.0,
                        help="seconds between two requests of one connection (default 1)")
    parser.add_argument("--ws-period", type=float, default=1.0,
                        help="seconds between two messages of one WebSocket client (default 1)")
    parser.add_argument("--only", choices=("rigd", "fastapi"), help="measure one server only")
    args = parser.parse_args()
    if args.duration < 1 or args.warmup < 1 or args.connections < 1 or args.clients < 1:
        parser.error("--duration, --warmup, --connections and --clients must be at least 1")

    catch_signals(signal.SIGTERM, signal.SIGHUP)
    ensure_venv(VENV_PACKAGES, VENV_IMPORTS)
    versions = venv_versions("fastapi", "uvicorn", "uvloop", "websockets")
    busy = busy_processes()
    say(f"load average {load_average()}" + (f"; busy besides the bench: {', '.join(busy)}" if busy else ""))
    results = []
    with tempfile.TemporaryDirectory(prefix="rigd-bench-soak-") as tmp:
        work = Path(tmp)
        files = work / "home" / "output"
        files.mkdir(parents=True)
        (files / FILE_NAME).write_bytes(os.urandom(FILE_BYTES))
        if args.only != "fastapi":
            binary = bench_copy(args.rigd.resolve(), work / "bin")
            (work / "rigd").mkdir()
            results.append(measure(rigd_server(binary, work / "rigd", files), args))
        if args.only != "rigd":
            (work / "fastapi").mkdir()
            results.append(measure(fastapi_server(work / "fastapi", files), args))
    busy = busy_processes()
    say(f"load average {load_average()}" + (f"; busy besides the bench: {', '.join(busy)}" if busy else ""))
    return 0 if report(results, args, versions) else 1


if __name__ == "__main__":
    sys.exit(run_main(main))
