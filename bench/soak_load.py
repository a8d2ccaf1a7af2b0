"""Load generator of bench/soak.py: kept-alive HTTP connections and WebSocket clients against one server.

Runs in the bench environment (.bench/venv: websockets, uvloop) and prints one JSON object with what it saw.
Every HTTP connection sends one request per period on a fixed schedule (its phase spread over the period), so
both servers are offered the same requests; a request is timed from its write to the last byte of its answer.
Every WebSocket client sends one message per period: nine of ten an ACTION message naming the sender and a
number, echoed to every client, the tenth a text that is not JSON, answered to every client with the same error
text. The generator times its own loop too (how late a wake-up came), so a generator that falls behind shows.

Usage: soak_load.py PORT SECONDS [--connections N] [--clients N] [--period S] [--ws-period S] [--file NAME SIZE]
"""

import argparse
import asyncio
import json
import math
import random
import re
import resource
import sys
import time
from dataclasses import dataclass, field
from typing import Any

import websockets

HOST = "127.0.0.1"
REQUEST_TIMEOUT_S = 10.0
DRAIN_TIMEOUT_S = 10.0
CONNECT_CONCURRENCY = 50
# Out of ten requests: four GET /logs, three GET /finetune_status, two GET /file, one POST answered 422.
MIX = ["logs", "status", "logs", "file", "status", "logs", "status", "file", "logs", "invalid"]
EXPECTED_STATUS = {"logs": 200, "status": 200, "file": 200, "invalid": 422}
# Start bodies that fail validation the same way on both servers: nothing, not JSON, wrong types.
INVALID_BODIES = [
    b"{}",
    b"not json",
    json.dumps({"experiment_name": "soak", "visible_devices": "0", "dataset": "d", "max_length": "1024",
                "num_train_epochs": "many", "lora_r": "eight", "flash_attn": "perhaps"}).encode(),
]
ECHO = re.compile(r"^Received and processed message: ACTION - SOAK (\d+) (\d+) - False - None$")
INVALID_JSON_ANSWER = "Error: Invalid JSON format."


@dataclass
class Window:
    """When the senders begin and end (event-loop time), fixed once every WebSocket client is in."""
    start: float = 0.0
    stop: float = 0.0


@dataclass
class HttpStats:
    latency_ms: dict[str, list[float]] = field(default_factory=lambda: {kind: [] for kind in EXPECTED_STATUS})
    requests: int = 0
    errors: dict[str, int] = field(default_factory=dict)
    reconnects: int = 0
    closed_by_server: int = 0

    def error(self, kind: str) -> None:
        self.errors[kind] = self.errors.get(kind, 0) + 1


@dataclass
class WsStats:
    tagged_sent: int = 0
    invalid_sent: int = 0
    received: list[set[tuple[int, int]]] = field(default_factory=list)
    errors_received: list[int] = field(default_factory=list)
    duplicates: int = 0
    unexpected: int = 0
    errors: dict[str, int] = field(default_factory=dict)

    def error(self, kind: str) -> None:
        self.errors[kind] = self.errors.get(kind, 0) + 1


def requests_for(port: int, file_name: str) -> dict[str, list[bytes]]:
    host = f"Host: {HOST}:{port}\r\n"

    def get(path: str) -> bytes:
        return f"GET {path} HTTP/1.1\r\n{host}\r\n".encode()

    posts = [f"POST /finetune_start HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
             f"Content-Length: {len(body)}\r\n\r\n".encode() + body for body in INVALID_BODIES]
    return {"logs": [get("/logs")], "status": [get("/finetune_status")], "file": [get(f"/file/{file_name}")],
            "invalid": posts}


async def read_answer(reader: asyncio.StreamReader) -> tuple[int, bytes, bool]:
    """One HTTP/1.1 answer: status, body, whether the server will close the connection."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip().lower()
    if headers.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += (await reader.readexactly(size + 2))[:-2]
    else:
        body = await reader.readexactly(int(headers.get("content-length", "0")))
    return status, body, headers.get("connection") == "close"


def answer_problem(kind: str, status: int, body: bytes, file_size: int) -> str | None:
    if status != EXPECTED_STATUS[kind]:
        return f"{kind}: status {status}"
    if kind == "file" and len(body) != file_size:
        return f"file: {len(body)} bytes, not {file_size}"
    if kind == "status" and b"is_training_running" not in body:
        return "status: unexpected body"
    if kind == "logs" and not body.startswith(b"["):
        return "logs: not a list"
    return None


async def http_connection(index: int, *, port: int, requests: dict[str, list[bytes]], file_size: int,
                          window: Window, period: float, gate: asyncio.Semaphore, stats: HttpStats,
                          lags: list[float]) -> None:
    loop = asyncio.get_running_loop()
    link: tuple[asyncio.StreamReader, asyncio.StreamWriter] | None = None
    due = window.start + random.Random(index).uniform(0, period)
    n = 0
    try:
        while due < window.stop:
            if link is None:
                try:
                    async with gate:
                        link = await asyncio.wait_for(asyncio.open_connection(HOST, port), REQUEST_TIMEOUT_S)
                except (TimeoutError, OSError) as error:
                    stats.error(f"connect: {type(error).__name__}")
                    due += period
                    await asyncio.sleep(max(0.0, due - loop.time()))
                    continue
            reader, writer = link
            delay = due - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            lags.append((loop.time() - due) * 1000)
            kind = MIX[(index + n) % len(MIX)]
            choices = requests[kind]
            request = choices[(index + n) % len(choices)]
            n += 1
            due += period
            stats.requests += 1
            began = time.perf_counter()
            try:
                writer.write(request)
                status, body, closing = await asyncio.wait_for(read_answer(reader), REQUEST_TIMEOUT_S)
            except (TimeoutError, OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                    ValueError) as error:
                stats.error(f"{kind}: {type(error).__name__}")
                writer.close()
                link = None
                stats.reconnects += 1
                continue
            stats.latency_ms[kind].append((time.perf_counter() - began) * 1000)
            problem = answer_problem(kind, status, body, file_size)
            if problem:
                stats.error(problem)
            if closing:
                stats.closed_by_server += 1
                writer.close()
                link = None
    finally:
        if link is not None:
            link[1].close()
            try:
                await link[1].wait_closed()
            except OSError:
                pass


async def ws_client(index: int, *, url: str, window: Window, period: float, connected: asyncio.Barrier,
                    sending: asyncio.Event, stats: WsStats) -> Any:
    loop = asyncio.get_running_loop()
    received = stats.received[index]
    try:
        socket = await websockets.connect(url, max_size=None, ping_interval=None, open_timeout=REQUEST_TIMEOUT_S)
    except (TimeoutError, OSError, websockets.WebSocketException) as error:
        stats.error(f"connect: {type(error).__name__}")
        await connected.wait()
        return None

    async def read() -> None:
        try:
            async for message in socket:
                if not isinstance(message, str):
                    stats.unexpected += 1
                elif match := ECHO.match(message):
                    tag = (int(match.group(1)), int(match.group(2)))
                    if tag in received:
                        stats.duplicates += 1
                    received.add(tag)
                elif message == INVALID_JSON_ANSWER:
                    stats.errors_received[index] += 1
                else:
                    stats.unexpected += 1
        except websockets.ConnectionClosed as closed:
            stats.error(f"closed by the server: {closed}")
        else:
            if not sending.is_set() or loop.time() < window.stop:
                stats.error("closed by the server")

    reader = asyncio.create_task(read())
    try:
        await asyncio.wait_for(await socket.ping(), REQUEST_TIMEOUT_S)  # the session is up and reading
    except (TimeoutError, websockets.ConnectionClosed) as error:
        stats.error(f"ping: {type(error).__name__}")
    await connected.wait()
    await sending.wait()
    due = window.start + random.Random(-index).uniform(0, period)
    n = 0
    while due < window.stop:
        await asyncio.sleep(max(0.0, due - loop.time()))
        due += period
        try:
            if n % 10 == 9:
                await socket.send(f"soak {index} {n} is not json")
                stats.invalid_sent += 1
            else:
                await socket.send(json.dumps({"type": "ACTION", "action": f"SOAK {index} {n}", "enabled": False}))
                stats.tagged_sent += 1
        except websockets.ConnectionClosed:
            stats.error("send on a closed connection")
            break
        n += 1
    return socket, reader


def summary(samples: list[float]) -> dict[str, float | None]:
    ordered = sorted(samples)

    def rank(p: float) -> float | None:
        return ordered[min(len(ordered) - 1, max(0, math.ceil(p / 100 * len(ordered)) - 1))] if ordered else None

    return {"count": len(ordered), "p50": rank(50), "p99": rank(99), "max": ordered[-1] if ordered else None}


async def run(args: argparse.Namespace) -> dict[str, Any]:
    loop = asyncio.get_running_loop()
    requests = requests_for(args.port, args.file[0])
    http = HttpStats()
    ws = WsStats(received=[set() for _ in range(args.clients)], errors_received=[0] * args.clients)
    lags: list[float] = []
    loop_lags: list[float] = []
    cpu_before = resource.getrusage(resource.RUSAGE_SELF)
    wall_before = time.monotonic()

    # The WebSocket clients connect first and start sending once every one of them is in, so each is owed
    # every message.
    connected = asyncio.Barrier(args.clients + 1)
    sending = asyncio.Event()
    window = Window()
    ws_tasks = [asyncio.create_task(ws_client(i, url=f"ws://{HOST}:{args.port}/ws", window=window,
                                              period=args.ws_period, connected=connected, sending=sending,
                                              stats=ws))
                for i in range(args.clients)]
    await connected.wait()
    await asyncio.sleep(0.5)  # a server that registers a client just after its handshake has done so by now
    window.start = loop.time() + 0.5
    window.stop = window.start + args.seconds
    sending.set()

    gate = asyncio.Semaphore(CONNECT_CONCURRENCY)
    http_tasks = [asyncio.create_task(http_connection(i, port=args.port, requests=requests,
                                                      file_size=int(args.file[1]), window=window,
                                                      period=args.period, gate=gate, stats=http, lags=lags))
                  for i in range(args.connections)]

    async def watch_loop() -> None:
        while loop.time() < window.stop:
            due = loop.time() + 0.05
            await asyncio.sleep(0.05)
            loop_lags.append((loop.time() - due) * 1000)

    watcher = asyncio.create_task(watch_loop())
    await asyncio.gather(*http_tasks)
    opened = [result for result in await asyncio.gather(*ws_tasks) if result]
    await watcher
    sent_at_stop = time.monotonic()

    # Every client is owed every tagged message and every error answer; wait for the last ones in flight.
    def complete() -> bool:
        return all(len(got) >= ws.tagged_sent for got in ws.received) and \
            all(n >= ws.invalid_sent for n in ws.errors_received)

    deadline = loop.time() + DRAIN_TIMEOUT_S
    while not complete() and loop.time() < deadline:
        await asyncio.sleep(0.05)
    drain_s = time.monotonic() - sent_at_stop
    for socket, reader in opened:
        await socket.close()
        reader.cancel()
    cpu_after = resource.getrusage(resource.RUSAGE_SELF)
    wall = time.monotonic() - wall_before
    cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)

    all_latency = [x for samples in http.latency_ms.values() for x in samples]
    owed = ws.tagged_sent * args.clients
    owed_errors = ws.invalid_sent * args.clients
    got = sum(len(r) for r in ws.received)
    got_errors = sum(ws.errors_received)
    return {
        "http": {
            "connections": args.connections, "requests": http.requests,
            "answered": len(all_latency), "errors": http.errors, "reconnects": http.reconnects,
            "closed_by_server": http.closed_by_server,
            "latency_ms": {"all": summary(all_latency), **{k: summary(v) for k, v in http.latency_ms.items()}},
            "offered_per_s": args.connections / args.period,
        },
        "ws": {
            "clients": args.clients, "connected": len(opened), "sent": ws.tagged_sent + ws.invalid_sent,
            "owed": owed + owed_errors, "received": got + got_errors,
            "lost": max(0, owed - got) + max(0, owed_errors - got_errors),
            "duplicates": ws.duplicates, "unexpected": ws.unexpected, "errors": ws.errors,
            "drain_s": drain_s,
        },
        "generator": {
            "cpu_percent": 100 * cpu / wall if wall else None, "schedule_lag_ms": summary(lags),
            "loop_lag_ms": summary(loop_lags),
        },
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("port", type=int)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--clients", type=int, default=30)
    parser.add_argument("--period", type=float, default=1.0, help="seconds between two requests of a connection")
    parser.add_argument("--ws-period", type=float, default=1.0, help="seconds between two messages of a client")
    parser.add_argument("--file", nargs=2, metavar=("NAME", "SIZE"), default=["soak.txt", "4096"])
    args = parser.parse_args()
    try:
        import uvloop
    except ImportError:
        result = asyncio.run(run(args))
    else:
        result = uvloop.run(run(args))
    json.dump(result, sys.stdout)
    print(flush=True)


if __name__ == "__main__":
    main()
