#!/usr/bin/env python3
"""GET /finetune_status latency with the live dashboard busy, against the same with nothing running.

One rigd, two phases, side by side:
  idle    nothing but the probe;
  loaded  the dashboard flow at frequency 1 and a stand-in training that writes 2000 console lines a second,
          streamed to three WebSocket clients;
the probe (a fourth client, a process of its own) asks GET /finetune_status at a steady pace on one kept-alive
connection in both. Aim: loaded p99 within 5 ms of idle p99.

Run by hand from the repo root:  .venv/bin/python bench/dashboard_latency.py   (--duration, --rate, --rigd)
"""

from __future__ import annotations

import argparse
import http.client
import json
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
from benchlib import (HOST, REPO, BenchError, busy_processes, catch_signals, finetune_start_body,  # noqa: E402
                      rigd_tree, run_main, say, spawn, stop, tail)

FAKES = REPO / "tests" / "fakes"
LINES_PER_SECOND = 2000
CLIENTS = 3
AIM_P99_DELTA_MS = 5.0

# Stands in for DeepSpeed's launcher: numbered console lines at a steady rate (10 per 5 ms), then exits.
FLOOD_LAUNCHER = r'''#!/usr/bin/env python3
import os, sys, time
rate, seconds = int(os.environ["BENCH_LINES_PER_SECOND"]), float(os.environ["BENCH_FLOOD_SECONDS"])
batch = max(1, rate // 200)
padding = "x" * 60
start, n = time.monotonic(), 0
while time.monotonic() - start < seconds:
    sys.stdout.write("".join(f"line {n + i} {padding}\n" for i in range(batch)))
    sys.stdout.flush()
    n += batch
    delay = start + n / rate - time.monotonic()
    if delay > 0:
        time.sleep(delay)
'''


# ------------------------------------------------------------------ the two client processes

def run_probe(port: int, seconds: float, rate: float) -> None:
    """Prints one JSON list: the latency of each GET /finetune_status in ms."""
    connection = http.client.HTTPConnection(HOST, port, timeout=10)
    samples = []
    period = 1.0 / rate
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        began = time.perf_counter()
        connection.request("GET", "/finetune_status")
        answer = connection.getresponse()
        answer.read()
        samples.append((time.perf_counter() - began) * 1000)
        if answer.status != 200:
            raise SystemExit(f"GET /finetune_status answered {answer.status}")
        n += 1
        delay = start + n * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    print(json.dumps(samples), flush=True)


def run_readers(port: int) -> None:
    """Three WebSocket clients; the first enables the dashboard flow. Prints "ready", then, when stdin closes,
    one JSON object per client: lines received, whether they came in order, dashboard messages."""
    import websocket  # the tests' environment has it

    stats = [{"lines": 0, "in_order": True, "dashboards": 0, "first_line_at": None, "last_line_at": None}
             for _ in range(CLIENTS)]
    clients = [websocket.create_connection(f"ws://{HOST}:{port}/ws", timeout=30) for _ in range(CLIENTS)]
    for client in clients:
        client.ping(b"ready?")
        client.recv_data_frame(control_frame=True)  # the pong: registered for broadcasts by now
    clients[0].send(json.dumps({"type": "ACTION", "action": "DASHBOARD_DATA_FLOW", "enabled": True, "frequency": 1}))
    done = threading.Event()

    def read(index: int) -> None:
        client, mine = clients[index], stats[index]
        client.settimeout(0.5)
        while not done.is_set():
            try:
                text = client.recv()
            except websocket.WebSocketTimeoutException:
                continue
            except Exception:
                return
            if text.startswith('{"uuid"'):
                kind = json.loads(text)["type"]
                if kind == "TRAININGLOG":
                    line = json.loads(text)["training_log"]
                    mine["in_order"] &= line.startswith(f"line {mine['lines']} ")
                    mine["lines"] += 1
                    now = time.monotonic()
                    mine["first_line_at"] = mine["first_line_at"] or now
                    mine["last_line_at"] = now
                elif kind == "DASHBOARD":
                    mine["dashboards"] += 1

    threads = [threading.Thread(target=read, args=(i,), daemon=True) for i in range(CLIENTS)]
    for thread in threads:
        thread.start()
    print("ready", flush=True)
    sys.stdin.read()
    done.set()
    for thread in threads:
        thread.join(timeout=5)
    print(json.dumps(stats), flush=True)


# ------------------------------------------------------------------ driver

def percentile(samples: list[float], p: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def probe(port: int, seconds: float, rate: float) -> list[float]:
    child = spawn([sys.executable, __file__, "--probe", str(port), str(seconds), str(rate)],
                  stdout=subprocess.PIPE, text=True)
    out, _ = child.communicate(timeout=seconds + 60)
    if child.returncode != 0:
        raise BenchError(f"probe failed: {out[-500:]}")
    return json.loads(out.strip().splitlines()[-1])


def wait_listening(port: int, log: Path) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if "Serving on http://" in tail(log, 100):
            return
        time.sleep(0.05)
    raise BenchError(f"rigd did not start:\n{tail(log)}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=float, default=15, help="seconds of probing per phase (default 15)")
    parser.add_argument("--rate", type=float, default=100, help="probe requests per second (default 100)")
    parser.add_argument("--rigd", type=Path, default=None, help="the binary (default build/rigd)")
    args = parser.parse_args()
    binary = args.rigd or REPO / "build" / "rigd"
    if not binary.is_file():
        raise BenchError("no rigd binary: build it first or pass --rigd")
    try:
        import websocket  # noqa: F401
    except ImportError:
        raise BenchError("websocket-client is missing: run with the tests' environment, .venv/bin/python")

    busy = busy_processes()
    if busy:
        say(f"busy besides the bench: {', '.join(busy)} (figures will suffer)")
    with tempfile.TemporaryDirectory(prefix="rigd-bench-dashboard-") as scratch:
        work = Path(scratch)
        home = work / "home"
        home.mkdir()
        tools = work / "bin"
        tools.mkdir()
        launcher = tools / "deepspeed"
        launcher.write_text(FLOOD_LAUNCHER)
        launcher.chmod(launcher.stat().st_mode | stat.S_IXUSR)
        port, dirs, env = rigd_tree(work, home, ini={"machine": {"conda_root": str(FAKES / "conda-root"),
                                                                "rocm_smi": str(FAKES / "rocm-smi"),
                                                                "tmp_root": str(work)}})
        env["PATH"] = f"{tools}:{FAKES}:{env['PATH']}"
        env["BENCH_LINES_PER_SECOND"] = str(LINES_PER_SECOND)
        env["BENCH_FLOOD_SECONDS"] = str(args.duration + 20)
        log = work / "rigd.log"
        with log.open("wb") as out:
            server = spawn([str(binary), *dirs], cwd=work, env=env, stdout=out)
        wait_listening(port, log)

        say(f"idle: {args.duration:.0f} s of GET /finetune_status at {args.rate:.0f}/s")
        probe(port, 2, args.rate)  # warm-up
        idle = probe(port, args.duration, args.rate)

        say(f"loaded: dashboard at frequency 1, {LINES_PER_SECOND} lines/s to {CLIENTS} clients")
        # Not through spawn(): the readers are told to finish by closing their stdin.
        readers = subprocess.Popen([sys.executable, __file__, "--readers", str(port)], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True, start_new_session=True)
        try:
            if readers.stdout.readline().strip() != "ready":
                raise BenchError("the WebSocket readers did not start")
            answer = json.loads(_post(port, "/finetune_start", finetune_start_body(work)))
            if answer != {"message": "Finetune process has been started"}:
                raise BenchError(f"POST /finetune_start answered {answer}")
            training_log = work / "tree" / "src" / "lib" / "log" / "training.log"
            deadline = time.monotonic() + 30
            while not (training_log.exists() and training_log.stat().st_size > 100_000):
                if time.monotonic() > deadline:
                    raise BenchError(f"the stand-in training never got going:\n{tail(log)}")
                time.sleep(0.1)
            window_start = time.monotonic()
            loaded = probe(port, args.duration, args.rate)
            window = time.monotonic() - window_start
            lines_in_log = training_log.read_text().count("\n")
            out, _ = readers.communicate(input="", timeout=30)
            clients = json.loads(out.strip().splitlines()[-1])
        finally:
            stop(readers)
        _get(port, "/finetune_end")
        stop(server)

    report(idle, loaded, clients, lines_in_log, window)
    return 0 if percentile(loaded, 99) - percentile(idle, 99) <= AIM_P99_DELTA_MS else 1


def _post(port: int, path: str, body: dict) -> str:
    connection = http.client.HTTPConnection(HOST, port, timeout=10)
    connection.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    return connection.getresponse().read().decode()


def _get(port: int, path: str) -> str:
    connection = http.client.HTTPConnection(HOST, port, timeout=10)
    connection.request("GET", path)
    return connection.getresponse().read().decode()


def report(idle: list[float], loaded: list[float], clients: list[dict], lines_in_log: int, window: float) -> None:
    print()
    print(f"{'GET /finetune_status':<22}{'idle':>10}{'loaded':>10}{'delta':>10}")
    for name, value in (("requests", len), ("p50 ms", lambda s: percentile(s, 50)),
                        ("p99 ms", lambda s: percentile(s, 99)), ("max ms", max)):
        a, b = value(idle), value(loaded)
        if name == "requests":
            print(f"{name:<22}{a:>10}{b:>10}{'':>10}")
        else:
            print(f"{name:<22}{a:>10.2f}{b:>10.2f}{b - a:>+10.2f}")
    print()
    for index, client in enumerate(clients):
        span = (client["last_line_at"] or 0) - (client["first_line_at"] or 0)
        rate = client["lines"] / span if span > 0 else 0
        print(f"client {index + 1}: {client['lines']} training lines ({rate:,.0f}/s while they flowed), "
              f"{'in order, none lost' if client['in_order'] else 'OUT OF ORDER OR LOST'}, "
              f"{client['dashboards']} dashboard messages")
    print(f"training.log: {lines_in_log} lines; probe window {window:.1f} s")
    delta = percentile(loaded, 99) - percentile(idle, 99)
    verdict = "PASS" if delta <= AIM_P99_DELTA_MS else "FAIL"
    print(f"aim: loaded p99 within {AIM_P99_DELTA_MS:.0f} ms of idle p99: {delta:+.2f} ms {verdict}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--probe":
        run_probe(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
        sys.exit(0)
    if len(sys.argv) > 1 and sys.argv[1] == "--readers":
        run_readers(int(sys.argv[2]))
        sys.exit(0)
    catch_signals(signal.SIGTERM)
    sys.exit(run_main(main))
