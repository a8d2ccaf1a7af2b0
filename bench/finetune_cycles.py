#!/usr/bin/env python3
"""Fine-tuning start/stop cycles: rigd against a minimal asyncio peer, with the launcher stand-in.

Each cycle starts a run (POST /finetune_start), waits until the stand-in has printed some lines, stops it (GET
/finetune_end) and waits until the run is over: /finetune_status false, the server no longer holding
training.log or the run's pipe, and none of the run's processes alive. Counted: processes left behind, lines
the stand-in printed against the lines in training.log, start and stop latency, and the server's resident
memory and descriptors before and after. Aims for rigd: no process left behind, no line lost.

Run by hand from the repo root:  python3 bench/finetune_cycles.py   (--cycles, --lines, --no-peer, --rigd)
Needs only the standard library to start; the peer runs on FastAPI from .bench/venv.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import signal
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from collections.abc import Callable
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
from benchlib import (HOST, REPO, VENV_PY, BenchError, bench_copy, busy_processes, catch_signals,  # noqa: E402
                      descendants, ensure_venv, fd_targets, finetune_start_body, free_port, kib_to_mb,
                      load_average, percentile, process_state, processes_with_env, rigd_tree, run_main, say, spawn,
                      stop, tail, tree_rss_kib, wait_answering)

FAKES = REPO / "tests" / "fakes"
VENV_PACKAGES = ["fastapi", "uvicorn[standard]"]
VENV_IMPORTS = "import fastapi, uvicorn"
MARKER = "BENCH_RUN_MARKER"  # in the servers' environment, so in every process a run starts
STARTED = {"message": "Finetune process has been started"}
STOPPED = {"message": "Finetune process has been stopped"}
POLL_S = 0.005
PROCESS_POLL_EVERY = 4  # a /proc scan of every process's environment costs more than the other checks
RUN_LIMIT_S = 30.0
# The stand-in trains "forever" (a step every 20 ms, two lines a step); the bench stops it.
STAND_IN_ENV = {"RIGD_FAKE_DEEPSPEED": "train", "RIGD_FAKE_STEPS": "1000000", "RIGD_FAKE_STEP_SECONDS": "0.02"}


@dataclass
class Side:
    name: str
    cmd: list[str]
    port: int
    env: dict[str, str]
    cwd: Path
    log: Path
    training_log: Path
    printed: Path
    script: Path  # the launch script a start runs


@dataclass
class Cycle:
    start_answer_ms: float = 0.0
    first_line_ms: float = 0.0
    status_false_ms: float | None = None
    over_ms: float | None = None
    gone_ms: float | None = None
    printed: int = 0
    logged: int = 0
    lost: int = 0
    extra: int = 0
    extra_text: list[str] = field(default_factory=list)
    left: int = 0
    zombies: int = 0
    status_false_while_running: bool = False


@dataclass
class Result:
    name: str
    cycles: list[Cycle] = field(default_factory=list)
    levels: dict[str, tuple[float | None, int]] = field(default_factory=dict)
    left_at_end: int = 0
    loads: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)


class Client:
    """One kept-alive connection for every request of a side, so the server's descriptors stay put."""

    def __init__(self, port: int) -> None:
        self.connection = http.client.HTTPConnection(HOST, port, timeout=30)

    def call(self, method: str, path: str, body: dict | None = None) -> tuple[int, Any]:
        data = None if body is None else json.dumps(body)
        headers = {} if body is None else {"Content-Type": "application/json"}
        self.connection.request(method, path, data, headers)
        answer = self.connection.getresponse()
        text = answer.read()
        return answer.status, json.loads(text) if text else None

    def running(self) -> bool:
        status, answer = self.call("GET", "/finetune_status")
        if status != 200:
            raise BenchError(f"GET /finetune_status answered {status}: {answer}")
        return bool(answer["is_training_running"])

    def close(self) -> None:
        self.connection.close()


# ---------------------------------------------------------------------- sides

def side_env(work: Path, marker: str) -> dict[str, str]:
    return {"PATH": f"{FAKES}:{os.environ['PATH']}", "RIGD_FAKE_PRINTED": str(work / "printed.txt"),
            "RIGD_FAKE_WORKER_PID": str(work / "workers.pid"), MARKER: marker, **STAND_IN_ENV}


def rigd_side(binary: Path, work: Path, marker: str) -> Side:
    home = work / "home"
    home.mkdir()
    port, dirs, env = rigd_tree(work, home, ini={"machine": {"conda_root": str(FAKES / "conda-root"),
                                                            "rocm_smi": str(FAKES / "rocm-smi"),
                                                            "tmp_root": str(work)}})
    env.update(side_env(work, marker))
    tree = work / "tree"
    return Side("rigd", [str(binary), *dirs], port, env, work, work / "rigd.out",
                tree / "src" / "lib" / "log" / "training.log", work / "printed.txt", tree / "run_training.sh")


def peer_side(work: Path, marker: str, rigd_work: Path, rigd_script: Path) -> Side:
    """The peer runs the very script rigd wrote, with rigd's folders swapped for its own."""
    for sub in ("home", "tree", "dir1", "dir2", "dir3", "runs"):
        (work / sub).mkdir(exist_ok=True)
    script = work / "run_training.sh"
    script.write_text(rigd_script.read_text().replace(str(rigd_work), str(work)))
    script.chmod(0o755)
    port = free_port()
    env = dict(os.environ, **side_env(work, marker), BENCH_RUN_SCRIPT=str(script),
               BENCH_TRAINING_LOG=str(work / "training.log"))
    env.pop("WEB_CONCURRENCY", None)
    cmd = [str(VENV_PY), "-m", "uvicorn", "finetune_peer_app:app", "--app-dir", str(BENCH_DIR), "--host", HOST,
           "--port", str(port), "--workers", "1", "--loop", "auto", "--no-access-log", "--log-level", "warning"]
    return Side("asyncio peer", cmd, port, env, work, work / "uvicorn.out", work / "training.log",
                work / "printed.txt", script)


# ---------------------------------------------------------------------- cycles

def wait_for(condition: Callable[[], bool], what: str, side: Side, limit_s: float = RUN_LIMIT_S) -> None:
    deadline = time.monotonic() + limit_s
    while not condition():
        if time.monotonic() > deadline:
            raise BenchError(f"{side.name}: {what} not within {limit_s:.0f} s; server output:\n{tail(side.log)}")
        time.sleep(POLL_S)


def line_count(path: Path) -> int:
    try:
        return path.read_bytes().count(b"\n")
    except FileNotFoundError:
        return 0


def run_descriptors(pid: int, training_log: Path) -> tuple[bool, int]:
    """Whether the server holds training.log open, and how many pipes and process descriptors it holds."""
    targets = fd_targets(pid)
    holds_log = any(t == str(training_log) or t.startswith(f"{training_log} ") for t in targets)
    return holds_log, sum(t.startswith("pipe:") or t == "anon_inode:[pidfd]" for t in targets)


def run_processes(server_pid: int, marker: str) -> list[int]:
    return [pid for pid in processes_with_env(MARKER, marker) if pid != server_pid]


def compare_lines(printed: bytes, logged: bytes, cycle: Cycle) -> None:
    """Walks training.log in order for each printed line: a printed line it lacks is lost, a line it has
    beyond them extra (one per cycle is expected when the kill lands between the stand-in's two writes)."""
    wanted = printed.splitlines(keepends=True)
    have = logged.splitlines(keepends=True)
    cycle.printed, cycle.logged = len(wanted), len(have)
    i = 0
    for line in have:
        if i < len(wanted) and line == wanted[i]:
            i += 1
        else:
            cycle.extra += 1
            cycle.extra_text.append(line.decode(errors="replace").rstrip("\n"))
    cycle.lost = len(wanted) - i


def one_cycle(side: Side, client: Client, *, server_pid: int, marker: str, pipes_idle: int,
              lines: int) -> Cycle:
    cycle = Cycle()
    side.training_log.unlink(missing_ok=True)
    side.printed.unlink(missing_ok=True)
    began = time.monotonic()
    status, answer = client.call("POST", "/finetune_start", finetune_start_body(side.cwd))
    cycle.start_answer_ms = (time.monotonic() - began) * 1000
    if status != 200 or answer != STARTED:
        raise BenchError(f"{side.name}: POST /finetune_start answered {status} {answer}")
    wait_for(lambda: side.training_log.exists() and side.training_log.stat().st_size > 0,
             "a first line in training.log", side)
    cycle.first_line_ms = (time.monotonic() - began) * 1000
    wait_for(lambda: line_count(side.printed) >= lines, f"{lines} lines from the stand-in", side)
    cycle.status_false_while_running = not client.running()

    stopping = time.monotonic()
    status, answer = client.call("GET", "/finetune_end")
    if status != 200 or answer != STOPPED:
        raise BenchError(f"{side.name}: GET /finetune_end answered {status} {answer}")
    deadline = stopping + RUN_LIMIT_S
    polls = 0
    left = [-1]
    while time.monotonic() < deadline:
        now_ms = (time.monotonic() - stopping) * 1000
        if cycle.status_false_ms is None and not client.running():
            cycle.status_false_ms = now_ms
        if cycle.over_ms is None:
            holds_log, pipes = run_descriptors(server_pid, side.training_log)
            if not holds_log and pipes <= pipes_idle:
                cycle.over_ms = now_ms
        if cycle.gone_ms is None and polls % PROCESS_POLL_EVERY == 0:
            left = run_processes(server_pid, marker)
            if not left:
                cycle.gone_ms = now_ms
        if None not in (cycle.status_false_ms, cycle.over_ms, cycle.gone_ms):
            break
        polls += 1
        time.sleep(POLL_S)
    left = run_processes(server_pid, marker)
    cycle.left = len(left)
    for pid in left:  # so that one cycle's leftovers do not muddle the next one's counts
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    cycle.zombies = sum(process_state(pid) == "Z" for pid in descendants(server_pid))
    if cycle.over_ms is None:
        time.sleep(1.0)  # a run that never ended: compare what is there
    compare_lines(side.printed.read_bytes() if side.printed.exists() else b"",
                  side.training_log.read_bytes() if side.training_log.exists() else b"", cycle)
    return cycle


def level(pid: int) -> tuple[float | None, int]:
    return kib_to_mb(tree_rss_kib(pid)), len(fd_targets(pid))


def measure(side: Side, cycles: int, lines: int, marker: str) -> Result:
    result = Result(side.name)
    say(f"{side.name}: starting on port {side.port}")
    with open(side.log, "wb") as out:
        proc = spawn(side.cmd, cwd=side.cwd, env=side.env, stdout=out)
    client = Client(side.port)
    try:
        wait_answering(proc, side.port, "/finetune_status", side.name, side.log)
        client.running()  # the kept-alive connection is open before the descriptors are counted
        time.sleep(1.0)
        result.levels["fresh"] = level(proc.pid)
        _, pipes_idle = run_descriptors(proc.pid, side.training_log)
        result.loads.append(load_average())
        for n in range(1, cycles + 1):
            result.cycles.append(one_cycle(side, client, server_pid=proc.pid, marker=marker,
                                              pipes_idle=pipes_idle, lines=lines))
            if n == 1:
                result.levels["after 1"] = level(proc.pid)
            if n % 25 == 0 or n == cycles:
                done = result.cycles
                rss, fds = level(proc.pid)
                say(f"{side.name}: {n}/{cycles} cycles; left behind {sum(c.left for c in done)}, lines lost "
                    f"{sum(c.lost for c in done)} of {sum(c.printed for c in done)}; RSS {rss or 0:.2f} MB, "
                    f"{fds} descriptors; load {load_average().split(',')[0]}")
            if proc.poll() is not None:
                raise BenchError(f"{side.name} died in cycle {n}; output:\n{tail(side.log)}")
        time.sleep(2.0)
        result.levels[f"after {cycles}"] = level(proc.pid)
        result.left_at_end = len(run_processes(proc.pid, marker))
        result.loads.append(load_average())
    finally:
        client.close()
        stop(proc)
    return result


# ---------------------------------------------------------------------- report

def report(results: list[Result], cycles: int, lines: int) -> bool:
    def ms(values: list[float | None], p: float) -> str:
        known = [v for v in values if v is not None]
        value = percentile(known, p)
        return "n/a" if value is None else f"{value:,.1f}"

    def pair(pick: Callable[[Cycle], float | None]) -> Callable[[Result], str]:
        return lambda r: f"{ms([pick(c) for c in r.cycles], 50)} / {ms([pick(c) for c in r.cycles], 99)}"

    def total(pick: Callable[[Cycle], int]) -> Callable[[Result], str]:
        return lambda r: f"{sum(pick(c) for c in r.cycles):,}"

    def levels(index: int, digits: int) -> Callable[[Result], str]:
        def cell(r: Result) -> str:
            values = [r.levels.get(k, (None, 0))[index] for k in ("fresh", "after 1", f"after {cycles}")]
            return " / ".join("n/a" if v is None else f"{v:.{digits}f}" for v in values)
        return cell

    def growth(r: Result) -> str:
        first, last = r.levels.get("after 1"), r.levels.get(f"after {cycles}")
        if not first or not last or first[0] is None or last[0] is None or cycles < 2:
            return "n/a"
        return f"{(last[0] - first[0]) * 1000 / (cycles - 1):+.1f} kB, {(last[1] - first[1]) / (cycles - 1):+.2f}"

    rows: list[tuple[str, Callable[[Result], str]]] = [
        ("cycles", lambda r: f"{len(r.cycles)}"),
        ("start answered p50 / p99 ms", pair(lambda c: c.start_answer_ms)),
        ("first line in training.log p50 / p99 ms", pair(lambda c: c.first_line_ms)),
        ("stop: status false p50 / p99 ms", pair(lambda c: c.status_false_ms)),
        ("stop: run over p50 / p99 ms", pair(lambda c: c.over_ms)),
        ("stop: processes gone p50 / p99 ms", pair(lambda c: c.gone_ms)),
        ("runs never over", lambda r: f"{sum(c.over_ms is None for c in r.cycles)}"),
        ("status false while running (cycles)", total(lambda c: int(c.status_false_while_running))),
        ("lines printed by the stand-in", total(lambda c: c.printed)),
        ("lines in training.log", total(lambda c: c.logged)),
        ("lines lost", total(lambda c: c.lost)),
        ("lines extra (max per cycle)", lambda r: f"{sum(c.extra for c in r.cycles)} "
                                                  f"({max((c.extra for c in r.cycles), default=0)})"),
        ("processes left after a cycle", total(lambda c: c.left)),
        ("processes left at the end", lambda r: f"{r.left_at_end}"),
        ("zombies after a cycle", total(lambda c: c.zombies)),
        (f"RSS MB fresh / after 1 / after {cycles}", levels(0, 1)),
        (f"descriptors fresh / after 1 / after {cycles}", levels(1, 0)),
        ("growth per cycle (RSS, descriptors)", growth),
        ("load average at start / end", lambda r: " / ".join(a.split(",")[0] for a in r.loads)),
    ]
    table = [("", *(r.name for r in results))] + [(label, *(pick(r) for r in results)) for label, pick in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    print()
    print(f"{cycles} start/stop cycles, the stand-in stopped once it printed {lines} lines "
          f"(a step every {STAND_IN_ENV['RIGD_FAKE_STEP_SECONDS']} s, two workers)")
    for n, row in enumerate(table):
        print("  ".join([row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:], strict=True)]))
        if n == 0:
            print("  ".join("-" * w for w in widths))
    for r in results:
        extras = sorted({text for c in r.cycles for text in c.extra_text})
        if extras:
            print(f"  {r.name}: extra lines in training.log (kinds): " + "; ".join(extras[:5]))
        for note in r.notes:
            print(f"  note, {r.name}: {note}")

    rigd = next((r for r in results if r.name == "rigd"), None)
    if not rigd:
        return False
    aims = [("no process left behind, after any cycle or at the end",
             sum(c.left for c in rigd.cycles) == 0 and rigd.left_at_end == 0),
            ("no line lost from training.log", sum(c.lost for c in rigd.cycles) == 0)]
    print("\naims (rigd):")
    for text, ok in aims:
        print(f"  [{'PASS' if ok else 'FAIL'}] {text}")
    return all(ok for _, ok in aims)


# ---------------------------------------------------------------------- main

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rigd", type=Path, default=Path(os.environ.get("RIGD_BIN", REPO / "build" / "rigd")),
                        help="rigd binary (default build/rigd, or $RIGD_BIN); the bench runs a copy")
    parser.add_argument("--cycles", type=int, default=200, help="start/stop cycles per server (default 200)")
    parser.add_argument("--lines", type=int, default=10,
                        help="lines the stand-in prints before the stop (default 10)")
    parser.add_argument("--no-peer", action="store_true", help="rigd only")
    args = parser.parse_args()
    if args.cycles < 2 or args.lines < 1:
        parser.error("--cycles must be at least 2 and --lines at least 1")

    catch_signals(signal.SIGTERM, signal.SIGHUP)
    if not args.no_peer:
        ensure_venv(VENV_PACKAGES, VENV_IMPORTS)
    busy = busy_processes()
    say(f"load average {load_average()}" + (f"; busy besides the bench: {', '.join(busy)}" if busy else ""))
    results = []
    with tempfile.TemporaryDirectory(prefix="rigd-bench-cycles-") as tmp:
        work = Path(tmp)
        binary = bench_copy(args.rigd.resolve(), work / "bin")
        rigd_work = work / "rigd"
        rigd_work.mkdir()
        rigd = rigd_side(binary, rigd_work, uuid.uuid4().hex)
        results.append(measure(rigd, args.cycles, args.lines, rigd.env[MARKER]))
        if not args.no_peer:
            peer_work = work / "peer"
            peer_work.mkdir()
            peer = peer_side(peer_work, uuid.uuid4().hex, rigd_work, rigd.script)
            results.append(measure(peer, args.cycles, args.lines, peer.env[MARKER]))
    busy = busy_processes()
    say(f"load average {load_average()}" + (f"; busy besides the bench: {', '.join(busy)}" if busy else ""))
    return 0 if report(results, args.cycles, args.lines) else 1


if __name__ == "__main__":
    sys.exit(run_main(main))
