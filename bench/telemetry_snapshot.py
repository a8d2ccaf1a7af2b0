#!/usr/bin/env python3
"""Telemetry snapshot: rigd's collectors against psutil, side by side.

One snapshot is what the live dashboard reads each tick on one machine: the
GPU records and the mean GPU load, the CPU record (name, load, temperature),
the memory record, the first scratch-SSD record, the network record and the
power reading. Both sides take N snapshots (after a warm-up) in their own
process and measure their CPU time (self + waited-for children) and wall time;
twice: with every tool run, as the dashboard takes it, and collectors only
(each tool's output captured once beforehand). Prints one table and whether
rigd needs at least 5x less CPU per snapshot.

Run by hand from the repo root:  python3 bench/telemetry_snapshot.py
Needs only the standard library to start; psutil and pyusb go into the
throwaway virtual environment .bench/venv. The same file is the psutil side's
worker (--worker, run with the venv's python).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import (REPO, VENV_PY, BenchError, busy_ticks, catch_signals, ensure_venv,  # noqa: E402
                      run_main, say, spawn, stop)

FAKES = REPO / "tests" / "fakes"
VENV_PACKAGES = ["psutil", "pyusb"]
VENV_IMPORTS = "import psutil, usb.core"
BINARY_NAME = "rigd_bench_telemetry"
BUILD_HINT = ("cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && "
              f"cmake --build build-bench -j2 --target {BINARY_NAME}")

AIM_CPU_RATIO = 5.0
RUN_LIMIT_S = 600  # one side's run; a hung tool must not hold the bench for ever
PARTS = ("gpu", "cpu", "memory", "ssd", "network", "power")

# The exact argument vectors rigd's collectors run (gpu.cpp, host.cpp, scratch_ssd.cpp); the psutil side runs
# the same ones so both pay the same for the tools.
NVIDIA_ARGV = ("nvidia-smi", "--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu",
               "--format=csv,noheader,nounits")
LSCPU_ARGV = ("lscpu",)
DMIDECODE_ARGV = ("dmidecode", "-t", "memory")
LSBLK_ARGV = ("lsblk", "-o", "NAME,TYPE,MOUNTPOINT")
DF_ARGV = ("df", "-h")


def rocm_argv(rocm_smi: str) -> tuple[str, ...]:
    return (rocm_smi, "--showmeminfo", "all", "--showuse", "--showtemp")


# ==================================================================== worker
# The psutil side: what a Python service reading the same values does. Runs in
# the venv; prints "RESULT {json}" in the same form as rigd_bench_telemetry.

KIB, MIB, GIB = 1024, 1024 ** 2, 1024 ** 3
NON_CPU_CHIPS = ("eno", "enp", "eth", "nvme", "wlan", "acpitz", "amdgpu")


def labelled_value(output: str | None, markers: tuple[str, ...]) -> str | None:
    if output is None:
        return None
    for line in output.splitlines():
        if any(m in line for m in markers):
            parts = line.split(":")
            return parts[1].strip() if len(parts) > 1 else None
    return None


def nvidia_gpus(output: str | None) -> list[dict]:
    gpus: list[dict] = []
    if output is None:
        return gpus
    for line in output.strip().split("\n"):
        f = line.split(", ")
        if len(f) != 5:
            break
        try:
            load, used, total = float(f[1].replace("%", "")), float(f[2]), float(f[3])
            temp = float(f[4].replace("C", ""))
        except ValueError:
            break
        if total == 0:
            break
        gpus.append({"name": f[0], "loading": round(load, 2), "vram_used_gb": used / KIB,
                     "vram_total_gb": total / KIB, "vram_usage_percentage": used / total * 100,
                     "temperature": temp})
    return gpus


def amd_gpus(output: str | None) -> list[dict]:
    if output is None:
        return []
    readings: dict[int, dict[str, float]] = {}
    for line in output.split("\n"):
        if "GPU use (%)" in line:
            key, scale = "loading", 1
        elif "VRAM Total Memory (B)" in line and "VIS" not in line:
            key, scale = "total", GIB
        elif "VRAM Total Used Memory (B)" in line and "VIS" not in line:
            key, scale = "used", GIB
        elif ": Temperature" in line:
            key, scale = "temperature", 1
        else:
            continue
        try:
            index = int(line.split("GPU", 1)[1].split(":")[0].strip()[1:-1])
            value = float(line.split(":")[2])
        except (IndexError, ValueError):
            return []
        readings.setdefault(index, {})[key] = value / scale
    gpus = []
    for index, r in readings.items():
        used, total = r.get("used", 0.0), r.get("total", 0.0)
        gpus.append({"name": f"AMD GPU {index}", "loading": r.get("loading", 0.0), "vram_used_gb": used,
                     "vram_total_gb": total, "vram_usage_percentage": used / total * 100 if total else 0,
                     "temperature": r.get("temperature", 0.0)})
    return gpus


def worker_main(args: argparse.Namespace) -> int:
    import psutil
    try:
        import usb.core
    except ImportError:
        usb = None

    rocm = rocm_argv(args.rocm_smi)
    mount = args.scratch_mount

    def run_tool(argv: tuple[str, ...], strict: bool = False) -> str | None:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode != 0:
            return None
        try:
            return r.stdout.decode("utf-8", "strict" if strict else "replace")
        except UnicodeDecodeError:
            return None

    if args.variant == "full":
        tool = run_tool
    else:
        captured = {argv: run_tool(argv, argv in (NVIDIA_ARGV, rocm))
                    for argv in (NVIDIA_ARGV, rocm, LSCPU_ARGV, DMIDECODE_ARGV, LSBLK_ARGV, DF_ARGV)}
        tool = lambda argv, strict=False: captured[argv]  # noqa: E731

    def power() -> dict:
        # No meter configured: vendor 0x0000 / product 0x0000 as rigd's defaults, so nothing answers.
        if usb is not None and usb.core.find(idVendor=0x0000, idProduct=0x0000) is not None:
            raise RuntimeError("a USB device with vendor 0x0000 answered")
        return {"power_consumption": 0, "remaining_power": 0}

    def snapshot(time_part: Callable[[str, Callable[[], None]], None]) -> dict:
        s: dict = {}

        def cpu_start() -> None:
            psutil.cpu_percent(interval=None)

        def gpu() -> None:
            # The mean is read afresh, as the dashboard's two reads through the facade do.
            s["gpus"] = nvidia_gpus(tool(NVIDIA_ARGV, True)) + amd_gpus(tool(rocm, True))
            again = nvidia_gpus(tool(NVIDIA_ARGV, True)) + amd_gpus(tool(rocm, True))
            s["gpu_mean"] = round(sum(g["loading"] for g in again) / len(again), 2) if again else 0.0

        def cpu() -> None:
            s["cpu_name"] = labelled_value(tool(LSCPU_ARGV), ("Model name", "名稱")) or "Unknown"
            temps = psutil.sensors_temperatures()
            cpu_temps = [t.current for chip, entries in temps.items()
                         if not chip.lower().startswith(NON_CPU_CHIPS) for t in entries]
            s["cpu_temperature"] = max(cpu_temps) if cpu_temps else 0.0

        def memory() -> None:
            s["ram_name"] = labelled_value(tool(DMIDECODE_ARGV), ("Part Number",)) or "Unknow"
            vm = psutil.virtual_memory()
            with open("/proc/version") as f:
                text = f.read().lower()
            wsl = "microsoft" in text or "wsl" in text
            sw = psutil.swap_memory()
            show_cache = False  # no model loaded
            used = vm.total - (vm.free if show_cache and not wsl else vm.available)
            s["memory_used_gb"] = round(used / GIB, 2)
            s["memory_total_gb"] = round(vm.total / GIB, 2)
            s["memory_used_percent"] = round(s["memory_used_gb"] / s["memory_total_gb"], 4) * 100
            s["swap_in_gb"] = sw.sin / GIB

        def ssd() -> None:
            listing = tool(LSBLK_ARGV)
            if listing is None:
                raise RuntimeError("lsblk failed")
            s.update(ssd_name="NotFound", ssd_total_gb=0.0, ssd_used_gb=0.0, ssd_used_percent=0.0)
            df = None
            for line in listing.splitlines():
                if mount not in line or not line.split():
                    continue
                device = line.split()[0].removeprefix("└─")
                if df is None:
                    df = tool(DF_ARGV) or ""
                point = next((w[5] for w in map(str.split, df.splitlines())
                              if len(w) >= 6 and w[0] == "/dev/" + device), None)
                if point is None:
                    continue
                psutil.disk_io_counters(perdisk=True).get(device)
                usage = psutil.disk_usage(point)
                s.update(ssd_name=device, ssd_total_gb=round(usage.total / GIB, 2),
                         ssd_used_gb=round(usage.used / GIB, 2), ssd_used_percent=usage.percent)
                break

        def network() -> None:
            nics = psutil.net_io_counters(pernic=True).values()
            s["net_sent_mb"] = sum(n.bytes_sent for n in nics) / MIB
            s["net_recv_mb"] = sum(n.bytes_recv for n in nics) / MIB

        def power_part() -> None:
            s["power"] = power()

        def cpu_end() -> None:
            s["cpu_loading"] = psutil.cpu_percent(interval=None)

        time_part("cpu", cpu_start)
        time_part("gpu", gpu)
        time_part("cpu", cpu)
        time_part("memory", memory)
        time_part("ssd", ssd)
        time_part("network", network)
        time_part("power", power_part)
        time_part("cpu", cpu_end)
        return s

    def plain(_part: str, reading: Callable[[], None]) -> None:
        reading()

    last: dict = {}
    for _ in range(args.warmup):
        last = snapshot(plain)
    walls = []
    start = Stamp()
    for _ in range(args.snapshots):
        t0 = time.perf_counter()
        last = snapshot(plain)
        walls.append(time.perf_counter() - t0)
    total = start.cost()
    result = {"side": "psutil", "variant": args.variant, "snapshots": args.snapshots, "total": total,
              "walls": walls, "values": last, "power_reader": "pyusb" if usb is not None else "none"}
    if args.parts:
        by_part = {p: dict.fromkeys(("self_user", "self_sys", "child_user", "child_sys", "wall"), 0.0)
                   for p in PARTS}

        def timed(part: str, reading: Callable[[], None]) -> None:
            stamp = Stamp()
            reading()
            for k, v in stamp.cost().items():
                by_part[part][k] += v
        for _ in range(args.snapshots):
            snapshot(timed)
        result["parts"] = by_part
    print("RESULT " + json.dumps(result), flush=True)
    return 0


class Stamp:
    """getrusage of self and children plus a monotonic clock, as the C++ side takes them."""

    def __init__(self) -> None:
        self.self_ = resource.getrusage(resource.RUSAGE_SELF)
        self.children = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.at = time.perf_counter()

    def cost(self) -> dict[str, float]:
        now = Stamp()
        return {"self_user": now.self_.ru_utime - self.self_.ru_utime,
                "self_sys": now.self_.ru_stime - self.self_.ru_stime,
                "child_user": now.children.ru_utime - self.children.ru_utime,
                "child_sys": now.children.ru_stime - self.children.ru_stime,
                "wall": now.at - self.at}


# ==================================================================== driver

def find_binary(given: Path | None) -> Path:
    candidates = [given] if given else [REPO / "build" / BINARY_NAME, REPO / "build-bench" / BINARY_NAME]
    for path in candidates:
        if path.is_file() and os.access(path, os.X_OK):
            return path
    raise BenchError(f"no {BINARY_NAME} at {' or '.join(map(str, candidates))}; build it with `{BUILD_HINT}`")


def bench_env(scratch: Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("RIGD_FAKE_")}
    env["PATH"] = f"{FAKES}:{env.get('PATH', '/usr/bin:/bin')}"
    # The scratch volume shows as mounted (nvme0n1 at an existing folder), so the reading goes through lsblk,
    # df, /proc/diskstats and statvfs as on a workstation; every other stand-in keeps its default scenario.
    env.update(RIGD_FAKE_LSBLK="single", RIGD_FAKE_DF="single", RIGD_FAKE_SCRATCH_MOUNT=str(scratch))
    return env


def run_side(side: str, binary: Path, variant: str, snapshots: int, warmup: int, parts: bool,
             env: dict[str, str], scratch: Path) -> dict:
    common = ["--variant", variant, "--snapshots", str(snapshots), "--warmup", str(warmup),
              "--rocm-smi", str(FAKES / "rocm-smi"), "--scratch-mount", str(scratch)] + (["--parts"] if parts else [])
    cmd = [str(binary)] + common if side == "rigd" else [str(VENV_PY), str(Path(__file__).resolve()),
                                                         "--worker"] + common
    proc = spawn(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=RUN_LIMIT_S)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{side} {variant} took over {RUN_LIMIT_S} s")
    finally:
        stop(proc)
    for line in out.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise BenchError(f"{side} {variant} gave no result (status {proc.returncode}): {(err or out)[-2000:]}")


def tool_runs(side: str, binary: Path, env: dict[str, str], scratch: Path, log: Path) -> list[list[str]]:
    """The stand-ins' own record of what one full snapshot ran (after one warm-up snapshot)."""
    log.unlink(missing_ok=True)
    run_side(side, binary, "full", 1, 0, False, {**env, "RIGD_FAKE_LOG": str(log)}, scratch)
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


class MachineClock:
    """Busy CPU time of the whole machine (/proc/stat) and of this bench (itself and the workers and tools it
    waited for), so the CPU that others took during the run shows even when they came and went meanwhile."""

    def __init__(self) -> None:
        self.machine = self.machine_busy()
        self.ours = self.our_cpu()

    @staticmethod
    def machine_busy() -> float:
        with open("/proc/stat") as f:
            ticks = [int(x) for x in f.readline().split()[1:]]
        # user nice system idle iowait irq softirq steal (guest time is inside user time)
        return (sum(ticks[:8]) - ticks[3] - ticks[4]) / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def our_cpu() -> float:
        me, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
        return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime

    def others(self) -> float:
        return max(0.0, (self.machine_busy() - self.machine) - (self.our_cpu() - self.ours))


def others_busy(before: dict[int, tuple[str, int]], seconds: float) -> list[str]:
    """Processes other than this bench that used more than 5 % of one core during the run."""
    hz = os.sysconf("SC_CLK_TCK")
    me = os.getpid()
    busy = []
    for pid, (name, t) in busy_ticks().items():
        # By pid alone: kernel workers rename themselves as they take other work.
        used = (t - before.get(pid, (name, 0))[1]) / hz
        if pid != me and used > 0.05 * seconds:
            busy.append((used, f"{name} ({used:.1f} s)"))
    return [text for _, text in sorted(busy, reverse=True)]


# -------------------------------------------------------------------- report

def per_snapshot(result: dict) -> dict[str, float]:
    t, n = result["total"], result["snapshots"]
    walls = sorted(result["walls"])
    return {"cpu": (t["self_user"] + t["self_sys"] + t["child_user"] + t["child_sys"]) / n,
            "self": (t["self_user"] + t["self_sys"]) / n,
            "children": (t["child_user"] + t["child_sys"]) / n,
            "wall_mean": t["wall"] / n,
            "wall_median": statistics.median(walls),
            "wall_p95": walls[min(len(walls) - 1, int(0.95 * len(walls)))]}


def ms(value: float | None) -> str:
    if value is None:
        return "n/a"
    return f"{value * 1e3:.3f}" if value < 0.01 else f"{value * 1e3:.2f}"


def ratio(rigd: float, peer: float) -> str:
    return f"{peer / rigd:.2f}x" if rigd > 0 else "n/a"


def table(rows: list[tuple[str, str, str, str]]) -> None:
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    for i, r in enumerate(rows):
        print("  " + " | ".join(c.ljust(widths[k]) if k == 0 else c.rjust(widths[k]) for k, c in enumerate(r)))
        if i == 0:
            print("  " + "-+-".join("-" * w for w in widths))


def report(runs: dict[tuple[str, str], list[dict]], rounds: int, snapshots: int) -> tuple[bool, bool]:
    def med(side: str, variant: str, key: str) -> tuple[float, float]:
        values = [per_snapshot(r)[key] for r in runs[(side, variant)]]
        m = statistics.median(values)
        return m, (max(values) - min(values)) / m if m else 0.0

    metrics = [("CPU per snapshot, all (ms)", "cpu"),
               ("  of which the process itself", "self"),
               ("  of which its children (tools)", "children"),
               ("wall per snapshot, mean (ms)", "wall_mean"),
               ("wall per snapshot, median (ms)", "wall_median"),
               ("wall per snapshot, 95th pct (ms)", "wall_p95")]
    labels = {"full": "everything, as the dashboard takes it",
              "collectors": "collectors only: no tool runs (/proc, /sys, statvfs, libusb, parsing)"}
    aims = {}
    print()
    print(f"Telemetry snapshot: {snapshots} snapshots per side, variant and round; {rounds} round(s); "
          "median of the rounds, (max - min) / median in brackets; ratio = psutil / rigd")
    for variant in ("full", "collectors"):
        print(f"\n  [{variant}] {labels[variant]}")
        rows = [("metric", "rigd", "psutil", "ratio")]
        for label, key in metrics:
            (r, rs), (p, ps) = med("rigd", variant, key), med("psutil", variant, key)
            spread = rounds > 1
            rows.append((label, ms(r) + (f" ({rs:.0%})" if spread else ""),
                         ms(p) + (f" ({ps:.0%})" if spread else ""), ratio(r, p)))
        table(rows)
        r_cpu, p_cpu = med("rigd", variant, "cpu")[0], med("psutil", variant, "cpu")[0]
        aims[variant] = r_cpu > 0 and p_cpu / r_cpu >= AIM_CPU_RATIO
    print()
    for variant, judged in (("full", True), ("collectors", False)):
        r_cpu, p_cpu = med("rigd", variant, "cpu")[0], med("psutil", variant, "cpu")[0]
        print(f"  aim: rigd >= {AIM_CPU_RATIO:.0f}x less CPU per snapshot, {variant:10s}: "
              f"{'PASS' if aims[variant] else 'FAIL'} ({ratio(r_cpu, p_cpu)})"
              + ("   <- judged on this one" if judged else "   (information)"))
    return aims["full"], aims["collectors"]


def report_parts(runs: dict[tuple[str, str], list[dict]]) -> None:
    for variant in ("full", "collectors"):
        r_run = next((r for r in runs[("rigd", variant)] if "parts" in r), None)
        p_run = next((r for r in runs[("psutil", variant)] if "parts" in r), None)
        if not r_run or not p_run:
            continue
        print(f"\n  [{variant}] CPU per snapshot by reading (ms; timed one by one in a separate pass of "
              f"{r_run['snapshots']}, so the sum exceeds the table above)")
        rows = [("reading", "rigd", "psutil", "ratio")]
        for part in PARTS:
            def cpu(run: dict) -> float:
                c = run["parts"][part]
                return (c["self_user"] + c["self_sys"] + c["child_user"] + c["child_sys"]) / run["snapshots"]
            r, p = cpu(r_run), cpu(p_run)
            rows.append((part, ms(r), ms(p), ratio(r, p)))
        table(rows)


STATIC_FIELDS = ("gpus", "gpu_mean", "cpu_name", "cpu_temperature", "ram_name", "memory_total_gb", "swap_in_gb",
                 "ssd_name", "ssd_total_gb", "power")
MOVING_FIELDS = ("cpu_loading", "memory_used_gb", "memory_used_percent", "ssd_used_gb", "ssd_used_percent",
                 "net_sent_mb", "net_recv_mb")


def same(a, b) -> bool:
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def check_values(rigd: dict, peer: dict) -> list[str]:
    problems = []
    for key in STATIC_FIELDS:
        a, b = rigd.get(key), peer.get(key)
        if key == "gpus" and isinstance(b, list):
            b = [{k: g[k] for k in ("name", "loading", "vram_used_gb", "vram_total_gb", "temperature")} for g in b]
        if not same(a, b):
            problems.append(f"{key}: rigd {json.dumps(a)} / psutil {json.dumps(b)}")
    return problems


def short(value) -> str:
    if isinstance(value, float):
        return f"{value:.6g}"
    if isinstance(value, list):
        return "; ".join(f"{g['name']} {g['loading']:g} %" for g in value) or "none"
    return json.dumps(value, ensure_ascii=False) if isinstance(value, dict) else str(value)


# ---------------------------------------------------------------------- main

def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rigd", type=Path, help=f"the {BINARY_NAME} binary (default: build/, else build-bench/)")
    ap.add_argument("--snapshots", type=int, default=200, help="timed snapshots per side, variant and round "
                    "(10-2000, default 200)")
    ap.add_argument("--warmup", type=int, default=10, help="untimed snapshots first (0-100, default 10)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds, the sides taking turns (1-5, default 3)")
    ap.add_argument("--no-parts", action="store_true", help="skip the per-reading breakdown pass")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--variant", choices=("full", "collectors"), default="full", help=argparse.SUPPRESS)
    ap.add_argument("--rocm-smi", help=argparse.SUPPRESS)
    ap.add_argument("--scratch-mount", help=argparse.SUPPRESS)
    ap.add_argument("--parts", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker_main(args)
    if not 10 <= args.snapshots <= 2000:
        ap.error("--snapshots must be between 10 and 2000")
    if not 0 <= args.warmup <= 100:
        ap.error("--warmup must be between 0 and 100")
    if not 1 <= args.rounds <= 5:
        ap.error("--rounds must be between 1 and 5")

    catch_signals(signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    binary = find_binary(args.rigd)
    ensure_venv(VENV_PACKAGES, VENV_IMPORTS)
    started = time.monotonic()
    before = busy_ticks()
    clock = MachineClock()
    load_at_start = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="rigd-telemetry-bench-") as tmp:
        scratch = Path(tmp) / "scratch"
        scratch.mkdir()
        env = bench_env(scratch)
        say(f"rigd: {binary}; psutil side: {VENV_PY}; tools from {FAKES.relative_to(REPO)}")

        runs_by_side = {side: tool_runs(side, binary, env, scratch, Path(tmp) / f"{side}.log")
                        for side in ("rigd", "psutil")}
        if not runs_by_side["rigd"] or runs_by_side["rigd"] != runs_by_side["psutil"]:
            raise BenchError("the two sides do not run the same tools:\n  rigd:   "
                             + "\n          ".join(map(" ".join, runs_by_side["rigd"])) + "\n  psutil: "
                             + "\n          ".join(map(" ".join, runs_by_side["psutil"])))
        say(f"same tool runs on both sides, {len(runs_by_side['rigd'])} per snapshot: "
            + ", ".join(Path(argv[0]).name + (" " + argv[1] if len(argv) > 1 and
                                              not argv[1].startswith("--") else "")
                        for argv in runs_by_side["rigd"]))

        runs: dict[tuple[str, str], list[dict]] = {(s, v): [] for s in ("rigd", "psutil")
                                                   for v in ("full", "collectors")}
        for rnd in range(args.rounds):
            sides = ("rigd", "psutil") if rnd % 2 == 0 else ("psutil", "rigd")
            for variant in ("full", "collectors"):
                for side in sides:
                    parts = rnd == 0 and not args.no_parts
                    say(f"round {rnd + 1}/{args.rounds}: {side:6s} {variant:10s} "
                        f"{args.snapshots} snapshots" + (" (+ a pass by reading)" if parts else ""))
                    runs[(side, variant)].append(run_side(side, binary, variant, args.snapshots,
                                                          args.warmup, parts, env, scratch))
    elapsed = time.monotonic() - started

    r_vals, p_vals = runs[("rigd", "full")][0]["values"], runs[("psutil", "full")][0]["values"]
    print("\n  values of one snapshot (everything variant, round 1)")
    rows = [("value", "rigd", "psutil", "")]
    for key in STATIC_FIELDS + MOVING_FIELDS:
        rows.append((key, short(r_vals.get(key)), short(p_vals.get(key)),
                     "moves" if key in MOVING_FIELDS else ""))
    table(rows)
    if runs[("psutil", "full")][0].get("power_reader") != "pyusb":
        print("  note: pyusb missing, the psutil side took no power reading")
    problems = check_values(r_vals, p_vals)
    if problems:
        print("  WARNING: the sides read different values:\n    " + "\n    ".join(problems))

    judged, _ = report(runs, args.rounds, args.snapshots)
    if not args.no_parts:
        report_parts(runs)
    busy = others_busy(before, elapsed)
    others = clock.others()
    print(f"\n  {elapsed:.0f} s in all; load average {load_at_start:.2f} at start, "
          f"{os.getloadavg()[0]:.2f} at end; other processes used {others:.1f} CPU-s "
          f"({others / elapsed:.0%} of one core)")
    if busy or others > 0.05 * elapsed:
        print("  note: the machine was not idle, figures may be disturbed"
              + (": " + ", ".join(busy[:6]) if busy else " (by processes that came and went)"))
    return 0 if judged and not problems else 1


if __name__ == "__main__":
    sys.exit(run_main(main))
