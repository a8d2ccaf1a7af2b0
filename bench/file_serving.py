#!/usr/bin/env python3
"""File routes: rigd's GET /file/<name>.<ext> against nginx, side by side.

Measures, per server, on loopback only: 1 MiB video byte ranges under wrk
(64 connections), whole downloads of a 100 MiB file (sequential and 4 at once)
and of a 1 GiB sparse file, and rigd's resident memory sampled throughout.
nginx runs twice: with one worker (rigd answers on one event-loop thread, so
this is the fair peer and the one the aims are judged against) and with
worker_processes auto (for information). All servers are up at once and take
turns, round after round; the table shows medians and whether rigd meets its
aims: >= 0.8x nginx's throughput, memory flat whatever the file size.

Run by hand from the repo root:  python3 bench/file_serving.py
Needs only the standard library, curl, wrk and nginx; installs the Debian
packages of the last three with apt-get if they are missing (as root).
"""

from __future__ import annotations

import argparse
import http.client
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import (HOST, REPO, BenchError, api_version_problem, busy_processes,  # noqa: E402
                      catch_signals, ensure_tool, fmt, free_port, kib_to_mb, parse_wrk,
                      proc_stats, rigd_tree, run_main, say, spawn, stop, stop_all, tail)
from rss_sampler import RssSampler  # noqa: E402

MIB = 1 << 20
CLIP = "clip.mp4"
BIG = "big.bin"
SPARSE = "sparse.bin"
FILE_BYTES = 100 * MIB
SPARSE_BYTES = 1024 * MIB
RANGE_BYTES = MIB
OPEN_RANGE_CAP = MIB + 1  # what rigd sends for "bytes=S-"

WRK_THREADS = 2
WRK_CONNECTIONS = 64
WARMUP_S = 2
CONCURRENT = 4
PER_CLIENT = 2          # downloads per concurrent client, 100 MiB file
SPARSE_SEQUENTIAL = 2
SPARSE_PER_CLIENT = 1   # downloads per concurrent client, 1 GiB file
STARTUP_LIMIT_S = 30.0
# No download may take longer than this: 1 GiB at a sluggish 20 MB/s.
CURL_LIMIT_S = 60
RSS_INTERVAL_S = 0.01

AIM_RATIO = 0.8
# Flat memory: a 1 GiB body may not raise rigd's peak by more than this over a
# 100 MiB body, and no whole download may lift it more than FLAT_OVER_IDLE_MB
# over idle. Both are far below one file's size, well above a few 256 KiB
# read buffers plus socket and allocator slack.
FLAT_SIZE_SLACK_MB = 8.0
FLAT_OVER_IDLE_MB = 32.0

# ---------------------------------------------------------------- environment

def ensure_nginx() -> str:
    installed = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
    path = ensure_tool("nginx", "nginx")
    if not installed:
        stop_packaged_nginx(path_hint=path)
    return path


def stop_packaged_nginx(path_hint: str | None) -> None:
    """Where no policy blocks it, the package starts nginx on port 80 as it
    installs; that one is ours too, so it goes."""
    pid_file = Path("/run/nginx.pid")
    if not pid_file.exists() or not path_hint:
        return
    say("stopping the nginx that the package started on install")
    subprocess.run([path_hint, "-s", "quit"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_files(output: Path) -> None:
    """Random bytes, written once and in full, so nothing is sparse and both
    servers read the same pages from the cache; plus one sparse 1 GiB file."""
    output.mkdir(parents=True)
    for name in (CLIP, BIG):
        with open(output / name, "wb") as f:
            for _ in range(FILE_BYTES // MIB):
                f.write(os.urandom(MIB))
    with open(output / SPARSE, "wb") as f:
        f.truncate(SPARSE_BYTES)
    # Reading a hole the first time fills the page cache with zero pages; the
    # first server to send the file would pay for it, so nobody does.
    buf = bytearray(MIB)
    for name in (CLIP, BIG, SPARSE):
        with open(output / name, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass


# ------------------------------------------------------------------- servers

@dataclass
class Server:
    name: str
    key: str
    cmd: list[str]
    port: int
    env: dict[str, str]
    cwd: Path
    log: Path
    prefix: str  # URL path in front of a file name

    def url(self, file: str) -> str:
        return f"http://{HOST}:{self.port}{self.prefix}{file}"


def rigd_server(binary: Path, work: Path, home: Path) -> Server:
    tmp_root = work / "tmp"
    tmp_root.mkdir()
    port, dirs, env = rigd_tree(work, home, {"machine": {"tmp_root": str(tmp_root)}})
    cwd = work / "cwd"  # rigd writes app.log into it
    cwd.mkdir()
    return Server("rigd", "rigd", [str(binary), *dirs], port, env, cwd,
                  work / "rigd.out", "/file/")


def nginx_server(binary: str, work: Path, output: Path, workers: str) -> Server:
    port = free_port()
    work.mkdir()
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        (work / sub).mkdir()
    # Workers must read the 0700 temp folder; as root they may, as themselves.
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = work / "nginx.conf"
    conf.write_text(f"""\
{user}daemon off;
master_process on;
worker_processes {workers};
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    # rigd never closes a busy keep-alive connection; nginx's default of
    # 1000 requests would make wrk reconnect now and then.
    keepalive_requests 1000000;
    types {{ video/mp4 mp4; }}
    default_type application/octet-stream;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    server {{
        listen {HOST}:{port};
        root {output};
    }}
}}
""")
    cmd = [binary, "-p", str(work), "-e", str(work / "error.log"), "-c", str(conf)]
    label = "nginx 1 worker" if workers == "1" else f"nginx {workers}"
    return Server(label, f"nginx-{workers}", cmd, port, dict(os.environ), work,
                  work / "nginx.out", "/")


def get(server: Server, file: str, headers: dict[str, str] | None = None,
        read_body: bool = True) -> tuple[int, dict[str, str], bytes]:
    conn = http.client.HTTPConnection(HOST, server.port, timeout=10)
    try:
        conn.request("GET", server.prefix + file, headers=headers or {})
        resp = conn.getresponse()
        hdrs = {k.lower(): v for k, v in resp.getheaders()}
        body = resp.read() if read_body else b""
        return resp.status, hdrs, body
    finally:
        conn.close()


def wait_ready(server: Server, proc: subprocess.Popen) -> None:
    deadline = time.monotonic() + STARTUP_LIMIT_S
    while True:
        try:
            status, _, _ = get(server, CLIP, {"Range": "bytes=0-0"})
            if status == 206:
                return
        except (ConnectionError, OSError, http.client.HTTPException):
            status = None
        if proc.poll() is not None:
            raise BenchError(f"{server.name} exited with {proc.returncode} before "
                             f"answering; output:\n{tail(server.log)}")
        if time.monotonic() > deadline:
            raise BenchError(f"{server.name} gave no 206 on {server.prefix}{CLIP} within "
                             f"{STARTUP_LIMIT_S:.0f} s (last status {status})")
        time.sleep(0.01)


def group_pids(leader: int) -> list[int]:
    """The leader and every process of its group: nginx's master and workers."""
    pids = [pid for pid, _name, fields in proc_stats()
            if int(fields[2]) == leader]  # field 5, pgrp
    return sorted(pids) or [leader]


def cpu_seconds(pids: list[int]) -> float:
    """User plus system CPU time consumed so far by these processes."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def check_answers(server: Server, output: Path) -> list[str]:
    """Both servers must send the same bytes for the same request, or the
    comparison means nothing. Returns what looked wrong."""
    problems: list[str] = []
    start = 12345
    end = start + RANGE_BYTES - 1
    with open(output / CLIP, "rb") as f:
        expected = os.pread(f.fileno(), RANGE_BYTES, start)
    status, hdrs, body = get(server, CLIP, {"Range": f"bytes={start}-{end}"})
    if status != 206:
        problems.append(f"range request answered {status}, not 206")
    elif hdrs.get("content-range") != f"bytes {start}-{end}/{FILE_BYTES}":
        problems.append(f"range answer has Content-Range {hdrs.get('content-range')!r}")
    elif body != expected:
        problems.append(f"range answer: {len(body)} bytes, not the file's {RANGE_BYTES} "
                        "from the requested offset")
    if server.key == "rigd":
        status, _, body = get(server, CLIP, {"Range": f"bytes={start}-"})
        if status != 206 or len(body) != OPEN_RANGE_CAP:
            problems.append(f"open range answered {status} with {len(body)} bytes, "
                            f"not 206 with {OPEN_RANGE_CAP}")
    for name, size in ((BIG, FILE_BYTES), (SPARSE, SPARSE_BYTES)):
        status, hdrs, _ = get(server, name, read_body=False)
        if status != 200 or hdrs.get("content-length") != str(size):
            problems.append(f"{name} answered {status} with Content-Length "
                            f"{hdrs.get('content-length')}, not 200 with {size}")
    return problems


# ------------------------------------------------------------------ clients

def write_range_script(path: Path) -> None:
    # One Lua state per wrk thread: each seeds its own generator, so threads
    # do not ask for the same offsets in lockstep.
    path.write_text(f"""\
local size = {FILE_BYTES}
local span = {RANGE_BYTES}
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
function init(args)
  math.randomseed(os.time() * 7919 + (id or 0))
end
function request()
  local s = math.random(0, size - span)
  return wrk.format("GET", nil, {{["Range"] = "bytes=" .. s .. "-" .. (s + span - 1)}})
end
""")


def run_wrk(wrk: str, script: Path, url: str, seconds: int) -> dict[str, float]:
    cmd = [wrk, f"-t{WRK_THREADS}", f"-c{WRK_CONNECTIONS}", f"-d{seconds}s",
           "--timeout", "10s", "-s", str(script), url]
    proc = spawn(cmd, stdout=subprocess.PIPE, text=True)
    try:
        out, _ = proc.communicate(timeout=seconds + 30)
    except subprocess.TimeoutExpired:
        raise BenchError(f"wrk did not finish within {seconds + 30} s")
    finally:
        stop(proc)
    if proc.returncode != 0:
        raise BenchError(f"wrk failed ({proc.returncode}):\n{out}")
    parsed = parse_wrk(out)
    if "rps" not in parsed:
        raise BenchError(f"could not read wrk's output:\n{out}")
    return parsed


def curl_cmd(curl: str, url: str, count: int) -> list[str]:
    cmd = [curl, "-sS", "--max-time", str(CURL_LIMIT_S * count),
           "-w", "%{http_code} %{size_download} %{time_total}\\n"]
    for _ in range(count):
        cmd += ["-o", "/dev/null", url]  # one process, one kept-alive connection
    return cmd


def downloads(curl: str, url: str, size: int, clients: int,
              count: int) -> tuple[float, list[str]]:
    """`clients` curl processes at once, each fetching `url` `count` times in
    a row into /dev/null. Returns MB/s (10^6 bytes) and what went wrong. One
    client is timed by curl itself, transfers only; several over the wall
    time, from the first start to the last end."""
    limit = CURL_LIMIT_S * count + 10
    t0 = time.perf_counter()
    procs = [spawn(curl_cmd(curl, url, count), stdout=subprocess.PIPE, text=True)
             for _ in range(clients)]
    problems: list[str] = []
    got = 0
    curl_time = 0.0
    try:
        outs = [p.communicate(timeout=limit)[0] for p in procs]
    except subprocess.TimeoutExpired:
        raise BenchError(f"curl did not finish within {limit} s")
    finally:
        for p in procs:
            stop(p)
    wall = time.perf_counter() - t0
    for p, out in zip(procs, outs):
        words = out.split()
        transfers = [words[i:i + 3] for i in range(0, len(words) - 2, 3)]
        if p.returncode != 0 or len(transfers) != count:
            problems.append(f"curl exited {p.returncode} after {len(transfers)} "
                            f"of {count} downloads")
        for code, n, seconds in transfers:
            got += int(n)
            curl_time += float(seconds)
            if code != "200" or int(n) != size:
                problems.append(f"a download answered {code} with {n} bytes, not 200 with {size}")
    elapsed = curl_time if clients == 1 and curl_time > 0 else wall
    return got / elapsed / 1e6, problems


# ---------------------------------------------------------------- measuring

SPEEDS = ("range_rps", "seq_mbps", "conc_mbps", "sparse_seq_mbps", "sparse_conc_mbps")


@dataclass
class Result:
    name: str
    # One figure per round; the table shows the median.
    runs: dict[str, list[float]] = field(default_factory=lambda: {k: [] for k in SPEEDS})
    range_errors: int = 0
    # Server CPU seconds and body bytes sent, per kind of load.
    cpu_s: dict[str, float] = field(default_factory=lambda: {"whole": 0.0, "ranges": 0.0})
    sent: dict[str, float] = field(default_factory=lambda: {"whole": 0.0, "ranges": 0.0})
    idle_rss_mb: float | None = None
    peak_100_mb: float | None = None
    peak_1g_mb: float | None = None
    peak_ranges_mb: float | None = None
    hwm_100_mb: float | None = None
    hwm_1g_mb: float | None = None
    after_rss_mb: float | None = None
    notes: list[str] = field(default_factory=list)

    def median(self, key: str) -> float | None:
        if key == "range_mbps":
            rps = self.median("range_rps")
            return None if rps is None else rps * RANGE_BYTES / 1e6
        values = self.runs.get(key)
        return statistics.median(values) if values else None

    def cpu_per_gb(self, kind: str) -> float | None:
        """Milliseconds of server CPU per 10^9 bytes of body sent."""
        if not self.sent[kind]:
            return None
        return self.cpu_s[kind] * 1000 / (self.sent[kind] / 1e9)

    def spread(self, key: str) -> float | None:
        """(max - min) / median over the rounds: how far to trust the median."""
        values = self.runs.get(key)
        if not values or len(values) < 2 or not statistics.median(values):
            return None
        return (max(values) - min(values)) / statistics.median(values)

    def note(self, problem: str) -> None:
        if problem not in self.notes:
            self.notes.append(problem)
            say(f"{self.name}: WARNING {problem}")


def start(server: Server, output: Path, res: Result) -> subprocess.Popen:
    say(f"{server.name}: starting on port {server.port}")
    with open(server.log, "wb") as log:
        proc = spawn(server.cmd, cwd=server.cwd, env=server.env, stdout=log)
    wait_ready(server, proc)
    for problem in check_answers(server, output):
        res.note(problem)
    if server.key == "rigd":
        problem = api_version_problem(server.log)
        if problem:
            res.note(problem)
    return proc


def rotated(items: list, by: int) -> list:
    # Each round starts with another server, so none always goes first.
    by %= len(items)
    return items[by:] + items[:by]


def alive(servers: list[Server], procs: dict[str, subprocess.Popen]) -> None:
    for server in servers:
        if procs[server.key].poll() is not None:
            raise BenchError(f"{server.name} died during the run; output:\n{tail(server.log)}")


def measure_all(servers: list[Server], output: Path, tools: dict[str, str], script: Path,
                duration: int, sequential: int, rounds: int) -> dict[str, Result]:
    """All servers run at once, idle but for the one under load: rounds can
    then alternate between them, so a slow spell of the machine hits every
    server rather than one."""
    results = {s.key: Result(s.name) for s in servers}
    procs = {s.key: start(s, output, results[s.key]) for s in servers}
    time.sleep(1.0)  # let start-up work settle before calling it idle
    curl = tools["curl"]
    pids = {s.key: group_pids(procs[s.key].pid) for s in servers}
    with RssSampler(pids, RSS_INTERVAL_S) as rss:
        for s in servers:
            results[s.key].idle_rss_mb = kib_to_mb(rss.read(s.key)[0])
            say(f"{s.name}: idle RSS {results[s.key].idle_rss_mb:.1f} MB")

        # Whole downloads first and ranges last: 64 connections at once leave
        # rigd's heap larger, which would blur the by-size memory comparison.
        with rss.phase("100"):
            for r in range(rounds):
                for s in rotated(servers, r):
                    res = results[s.key]
                    cpu0 = cpu_seconds(pids[s.key])
                    seq, p1 = downloads(curl, s.url(BIG), FILE_BYTES, 1, sequential)
                    conc, p2 = downloads(curl, s.url(BIG), FILE_BYTES, CONCURRENT,
                                         PER_CLIENT)
                    res.cpu_s["whole"] += cpu_seconds(pids[s.key]) - cpu0
                    res.sent["whole"] += (sequential + CONCURRENT * PER_CLIENT) * FILE_BYTES
                    res.runs["seq_mbps"].append(seq)
                    res.runs["conc_mbps"].append(conc)
                    for problem in p1 + p2:
                        res.note(problem)
                    say(f"round {r + 1}/{rounds}, {s.name}: 100 MiB, {sequential} in a row "
                        f"{seq:,.0f} MB/s; {CONCURRENT} at once x {PER_CLIENT} "
                        f"{conc:,.0f} MB/s")
        alive(servers, procs)
        with rss.phase("1g"):
            for r in range(rounds):
                for s in rotated(servers, r):
                    res = results[s.key]
                    seq, p1 = downloads(curl, s.url(SPARSE), SPARSE_BYTES, 1, SPARSE_SEQUENTIAL)
                    conc, p2 = downloads(curl, s.url(SPARSE), SPARSE_BYTES, CONCURRENT,
                                         SPARSE_PER_CLIENT)
                    res.runs["sparse_seq_mbps"].append(seq)
                    res.runs["sparse_conc_mbps"].append(conc)
                    for problem in p1 + p2:
                        res.note(problem)
                    say(f"round {r + 1}/{rounds}, {s.name}: 1 GiB sparse, "
                        f"{SPARSE_SEQUENTIAL} in a row {seq:,.0f} MB/s; "
                        f"{CONCURRENT} at once {conc:,.0f} MB/s")
        alive(servers, procs)
        with rss.phase("ranges"):
            for s in servers:
                say(f"{s.name}: 1 MiB ranges, wrk warm-up {WARMUP_S} s")
                run_wrk(tools["wrk"], script, s.url(CLIP), WARMUP_S)
            for r in range(rounds):
                for s in rotated(servers, r):
                    res = results[s.key]
                    cpu0 = cpu_seconds(pids[s.key])
                    w = run_wrk(tools["wrk"], script, s.url(CLIP), duration)
                    res.cpu_s["ranges"] += cpu_seconds(pids[s.key]) - cpu0
                    res.sent["ranges"] += w.get("requests", w["rps"] * duration) * RANGE_BYTES
                    res.runs["range_rps"].append(w["rps"])
                    res.range_errors += int(w["errors"])
                    say(f"round {r + 1}/{rounds}, {s.name}: 1 MiB ranges, {w['rps']:,.0f} req/s "
                        f"({w['rps'] * RANGE_BYTES / 1e6:,.0f} MB/s)")
        alive(servers, procs)

        time.sleep(1.0)
        for s in servers:
            res = results[s.key]
            res.after_rss_mb = kib_to_mb(rss.read(s.key)[0])
            res.peak_100_mb = kib_to_mb(rss.peak_kib.get((s.key, "100")))
            res.peak_1g_mb = kib_to_mb(rss.peak_kib.get((s.key, "1g")))
            res.peak_ranges_mb = kib_to_mb(rss.peak_kib.get((s.key, "ranges")))
            res.hwm_100_mb = kib_to_mb(rss.hwm_kib.get((s.key, "100")))
            res.hwm_1g_mb = kib_to_mb(rss.hwm_kib.get((s.key, "1g")))
            if res.range_errors:
                res.note(f"wrk saw {res.range_errors} errors or non-2xx answers")
    for s in servers:
        stop(procs[s.key])
    return results


# -------------------------------------------------------------------- report

def report(results: dict[str, Result], sequential: int, duration: int, rounds: int) -> bool:
    rigd = results.get("rigd")
    peers = [r for k, r in results.items() if k != "rigd"]
    fair = results.get("nginx-1")
    # (label, key, kind, gets a ratio); speeds are medians of the rounds, CPU
    # is summed over them.
    rows = [
        (f"1 MiB ranges, wrk -c{WRK_CONNECTIONS} {duration} s (req/s)", "range_rps", "rps", True),
        ("1 MiB ranges (MB/s of body)", "range_mbps", "mbps", True),
        ("1 MiB ranges: errors / non-2xx", "range_errors", "count", False),
        (f"100 MiB whole, {sequential} in a row (MB/s)", "seq_mbps", "mbps", True),
        (f"100 MiB whole, {CONCURRENT} at once (MB/s)", "conc_mbps", "mbps", True),
        (f"1 GiB sparse whole, {SPARSE_SEQUENTIAL} in a row (MB/s)", "sparse_seq_mbps",
         "mbps", True),
        (f"1 GiB sparse whole, {CONCURRENT} at once (MB/s)", "sparse_conc_mbps", "mbps", True),
        ("server CPU per GB sent, 100 MiB whole (ms)", "cpu:whole", "ms", True),
        ("server CPU per GB sent, 1 MiB ranges (ms)", "cpu:ranges", "ms", True),
        ("RSS idle (MB)", "idle_rss_mb", "mb", False),
        ("RSS max, 100 MiB downloads (MB)", "peak_100_mb", "mb", False),
        ("RSS max, 1 GiB downloads (MB)", "peak_1g_mb", "mb", False),
        ("RSS max, 1 MiB ranges (MB)", "peak_ranges_mb", "mb", False),
        ("RSS idle after the runs (MB)", "after_rss_mb", "mb", False),
        ("VmHWM after 100 MiB downloads (MB)", "hwm_100_mb", "mb", False),
        ("VmHWM after 1 GiB downloads (MB)", "hwm_1g_mb", "mb", False),
    ]

    def value(res: Result | None, key: str, speed: bool) -> float | None:
        if res is None:
            return None
        if key.startswith("cpu:"):
            return res.cpu_per_gb(key[4:])
        return res.median(key) if speed else getattr(res, key)

    def cell(res: Result | None, key: str, kind: str, speed: bool) -> str:
        text = fmt(value(res, key, speed), whole=kind in ("rps", "count", "ms"))
        spread = (res.spread("range_rps" if key == "range_mbps" else key)
                  if res and speed and not key.startswith("cpu:") else None)
        return text + (f" ({spread:.0%})" if spread is not None else "")

    header = ["metric", "rigd"]
    for p in peers:
        header += [p.name, "rigd/nginx" if p is fair else f"rigd/{p.name.split()[-1]}"]
    table = [header]
    for label, key, kind, speed in rows:
        a = value(rigd, key, speed)
        row = [label, cell(rigd, key, kind, speed)]
        for p in peers:
            b = value(p, key, speed)
            row += [cell(p, key, kind, speed),
                    f"{a / b:.2f}x" if speed and a is not None and b else ""]
        table.append(row)
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    print()
    print(f"GET of files on {HOST}. Speeds: median of {rounds} round(s), in brackets "
          f"(max - min) / median; MB = 10^6 bytes; ratios are rigd / nginx.")
    print("CPU: the server's user + system time over all rounds, per 10^9 bytes of body. "
          "RSS: its VmRSS.")
    print("nginx: master and workers summed.")
    for n, r in enumerate(table):
        print("  ".join([r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]))
        if n == 0:
            print("  ".join("-" * w for w in widths))

    def mark(ok: bool | None) -> str:
        return "n/a " if ok is None else ("PASS" if ok else "FAIL")

    def ratio_aim(label: str, key: str) -> tuple[str, bool | None, str]:
        a = rigd.median(key) if rigd else None
        b = fair.median(key) if fair else None
        if a is None or not b:
            return (label, None, "")
        return (label, a / b >= AIM_RATIO, f"{a / b:.2f}x")

    aims = [
        ratio_aim(f"1 MiB ranges >= {AIM_RATIO}x nginx (1 worker)", "range_mbps"),
        ratio_aim(f"100 MiB in a row >= {AIM_RATIO}x nginx (1 worker)", "seq_mbps"),
        ratio_aim(f"100 MiB {CONCURRENT} at once >= {AIM_RATIO}x nginx (1 worker)", "conc_mbps"),
    ]
    flat_ok, flat_got = None, ""
    if rigd and None not in (rigd.idle_rss_mb, rigd.hwm_100_mb, rigd.hwm_1g_mb,
                             rigd.peak_100_mb, rigd.peak_1g_mb):
        by_size = rigd.hwm_1g_mb - rigd.hwm_100_mb
        over_idle = max(rigd.peak_100_mb, rigd.peak_1g_mb) - rigd.idle_rss_mb
        flat_ok = by_size <= FLAT_SIZE_SLACK_MB and over_idle <= FLAT_OVER_IDLE_MB
        flat_got = (f"peak +{by_size:.1f} MB from 100 MiB to 1 GiB bodies, "
                    f"+{over_idle:.1f} MB over idle at most")
    aims.append((f"memory flat whatever the file size (1 GiB adds <= {FLAT_SIZE_SLACK_MB:.0f} MB "
                 f"to the peak; whole downloads <= {FLAT_OVER_IDLE_MB:.0f} MB over idle)",
                 flat_ok, flat_got))
    print("\naims (rigd):")
    for text, ok, got in aims:
        print(f"  [{mark(ok)}] {text}" + (f"  ({got})" if got else ""))
    auto = results.get("nginx-auto")
    if rigd and auto:
        parts = []
        for label, key in (("ranges", "range_mbps"), ("100 MiB in a row", "seq_mbps"),
                           (f"{CONCURRENT} at once", "conc_mbps")):
            a, b = rigd.median(key), auto.median(key)
            parts.append(f"{label} {a / b:.2f}x" if a is not None and b else f"{label} n/a")
        print("  (for information, against nginx with worker_processes auto: "
              + ", ".join(parts) + ")")
    for res in results.values():
        for note in res.notes:
            print(f"  note, {res.name}: {note}")
    return all(ok for _, ok, _ in aims)


# ---------------------------------------------------------------------- main

def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rigd", type=Path,
                    default=Path(os.environ.get("RIGD_BIN", REPO / "build" / "rigd")),
                    help="rigd binary (default: build/rigd, or $RIGD_BIN)")
    ap.add_argument("--duration", type=int, default=10,
                    help="seconds of wrk load on ranges per server and round (1-60, default 10)")
    ap.add_argument("--sequential", type=int, default=5,
                    help="100 MiB downloads in a row per server and round (1-20, default 5)")
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds of every measurement, servers taking turns (1-5, default 3)")
    ap.add_argument("--only", choices=("rigd", "nginx"), help="measure one side only")
    ap.add_argument("--no-auto", action="store_true",
                    help="skip nginx with worker_processes auto")
    args = ap.parse_args()
    if not 1 <= args.duration <= 60:
        ap.error("--duration must be between 1 and 60")
    if not 1 <= args.sequential <= 20:
        ap.error("--sequential must be between 1 and 20")
    if not 1 <= args.rounds <= 5:
        ap.error("--rounds must be between 1 and 5")

    # SIGINT too: a shell starting this in the background leaves it ignored.
    catch_signals(signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    tools = {"curl": ensure_tool("curl", "curl"), "wrk": ensure_tool("wrk", "wrk")}
    if args.only != "rigd":
        tools["nginx"] = ensure_nginx()
    if args.only != "nginx" and not (args.rigd.is_file() and os.access(args.rigd, os.X_OK)):
        raise BenchError(f"no rigd binary at {args.rigd}: build it with "
                         "`cmake --build build -j2 --target rigd`")
    busy = busy_processes()
    if busy:
        say("WARNING: other processes are using the CPU now, figures may be "
            "disturbed: " + ", ".join(busy))
    with tempfile.TemporaryDirectory(prefix="rigd-filebench-") as tmp:
        work = Path(tmp)
        home = work / "home"
        output = home / "output"
        say(f"writing {CLIP} and {BIG} ({FILE_BYTES // MIB} MiB of random bytes each) "
            f"and a {SPARSE_BYTES // MIB} MiB sparse {SPARSE} under {output}")
        make_files(output)
        script = work / "ranges.lua"
        write_range_script(script)
        servers: list[Server] = []
        if args.only != "nginx":
            rigd_work = work / "rigd"
            rigd_work.mkdir()
            servers.append(rigd_server(args.rigd.resolve(), rigd_work, home))
        if args.only != "rigd":
            servers.append(nginx_server(tools["nginx"], work / "nginx-1", output, "1"))
            if not args.no_auto:
                servers.append(nginx_server(tools["nginx"], work / "nginx-auto", output,
                                            "auto"))
        try:
            results = measure_all(servers, output, tools, script, args.duration,
                                  args.sequential, args.rounds)
        finally:
            stop_all()  # before the folder they serve from goes
    ok = report(results, args.sequential, args.duration, args.rounds)
    late = busy_processes()
    if busy or late:
        print("  note: other processes were busy "
              + (f"when the run began: {', '.join(busy)}" if busy else "")
              + ("; " if busy and late else "")
              + (f"when it ended: {', '.join(late)}" if late else ""))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(run_main(main))
