#!/usr/bin/env python3
"""llama.cpp inference: rigd's streamed generation and layer count against llama.cpp's own tools.

Generation: one random GGUF model of about 300 M parameters (F16, made here by tests/fixtures/models.py, never
downloaded), the same thread count on both sides: by default one core fewer than the machine has, so the
benchmark's own HTTP client and the service's loop have a core to run on as they would beside a model on a
workstation (with every core computing, on a small machine they take their cycles from the computation itself
and the figure measures the client as much as the service). rigd loads it through POST /load and answers POST /inference;
the rate is the streamed pieces per second measured at the client from the first piece to the footer, and the
first-piece time is from sending the request to receiving the first piece. The peer is llama.cpp's own
command-line tool, llama-completion, of the same tree and build flags (built in build-bench/ with
-DRIGD_LLAMA_TOOLS=ON), given the same formatted prompt and the settings rigd loads with (16384-token context,
batch 512, flash attention off, greedy); its rate and first-token time (prompt evaluation plus one token) come
from its own timings. rigd's added time is the difference. Aims: rate at least 0.97x llama.cpp's, under 5 ms
added to the first piece.

Layer count: GET /get_model_layers (request to answer, on one kept-alive connection) against reading the same
field with the gguf Python package (GGUFReader, the file opened anew each time, as the endpoint does). Aim: at
least 20x faster.

With --api openai, rigd answers through POST /v1/chat/completions (streamed) instead of /inference, the same
messages and sampling: the generated tokens (from the usage chunk) per second between the first and last content
chunk, and the time to the first content chunk.

Run by hand from the repo root, on an otherwise idle machine:  python3 bench/inference.py [--threads N]
[--api inference|openai]
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import (HOST, REPO, BenchError, bench_copy, catch_signals, fmt, rigd_tree, run_main,  # noqa: E402
                      say, spawn, stop_all, tail, wait_answering)

MODEL = REPO / ".bench" / "models" / "bench.gguf"
VENV_PY = REPO / ".venv" / "bin" / "python"
BENCH_BUILD = REPO / "build-bench"
PROMPT = "Tell me about the model."
# The two messages as rigd gives them to the model (its ChatML template): the same tokens on both sides.
FORMATTED = f"<|im_start|>system\n<|im_end|>\n<|im_start|>user\n{PROMPT}<|im_end|>\n<|im_start|>assistant\n"
AIM_RATE = 0.97
AIM_FIRST_MS = 5.0
AIM_LAYERS = 20.0


def ensure_model() -> Path:
    if not MODEL.is_file():
        say("writing the benchmark model (about 600 MB) with tests/fixtures/models.py")
        subprocess.run([str(VENV_PY), str(REPO / "tests/fixtures/models.py"), "gguf", str(MODEL), "--size", "bench"],
                       check=True)
    return MODEL


def ensure_llama_tools() -> tuple[Path, Path]:
    tools = BENCH_BUILD / "bin" / "llama-completion", BENCH_BUILD / "bin" / "llama-tokenize"
    if not all(tool.is_file() for tool in tools):
        say("building llama-completion and llama-tokenize in build-bench/ (the library from ccache when it can)")
        subprocess.run(["cmake", "-S", str(REPO), "-B", str(BENCH_BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        "-DRIGD_LLAMA_TOOLS=ON", "-DRIGD_BUILD_TESTS=OFF", "-DRIGD_BUILD_FUZZ_REPLAY=OFF",
                        "-DRIGD_BUILD_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(BENCH_BUILD), "-j", str(os.cpu_count() or 2), "--target",
                        "llama-completion", "llama-tokenize"], check=True)
    return tools


def request(connection: http.client.HTTPConnection, method: str, path: str, body: dict | None = None):
    payload = json.dumps(body).encode() if body is not None else None
    headers = {"Content-Type": "application/json"} if payload is not None else {}
    connection.request(method, path, body=payload, headers=headers)
    return connection.getresponse()


def rigd_load(connection: http.client.HTTPConnection, tokens: int, threads: int) -> None:
    answer = request(connection, "POST", "/load", {
        "inference_type": "text-to-text", "text_to_text_type": "llamacpp", "Chosen_Model": str(MODEL),
        "temperature": 0, "maximum_tokens": tokens, "n_threads": threads})
    body = answer.read()
    if answer.status != 200:
        raise BenchError(f"load failed: {answer.status} {body!r}")


def rigd_answer(connection: http.client.HTTPConnection) -> tuple[float, float, int]:
    """One answer's rate (pieces per second, first piece to the last before the footer), first-piece time (ms)
    and piece count."""
    sent = time.perf_counter()
    stream = request(connection, "POST", "/inference", {"Input": PROMPT})
    times = []
    body = b""
    while chunk := stream.read1(65536):
        times.append(time.perf_counter())
        body += chunk
    text = body.decode()
    pieces = int(text[text.rfind("\n\neval token(s): "):].split("eval token(s): ")[1].split("\n")[0])
    # The footer arrives as the last chunk; the pieces before it span the generation.
    rate = (pieces - 1) / (times[-2] - times[0]) if len(times) > 2 else float("nan")
    return rate, (times[0] - sent) * 1000, pieces


def rigd_openai_answer(connection: http.client.HTTPConnection, tokens: int) -> tuple[float, float, int]:
    """The same through POST /v1/chat/completions, streamed: the content chunks' rate and the time to the first
    content chunk (the role chunk before it carries no text)."""
    sent = time.perf_counter()
    stream = request(connection, "POST", "/v1/chat/completions", {
        "model": "bench", "stream": True, "max_tokens": tokens, "temperature": 0,
        "stream_options": {"include_usage": True},
        "messages": [{"role": "system", "content": ""}, {"role": "user", "content": PROMPT}]})
    times = []
    generated = 0
    pending = b""
    while chunk := stream.read1(65536):
        now = time.perf_counter()
        pending += chunk
        *events, pending = pending.split(b"\n\n")
        for event in events:
            if not event.startswith(b"data: {"):
                continue
            message = json.loads(event[6:])
            if message.get("usage"):
                generated = message["usage"]["completion_tokens"]
            choices = message["choices"]
            if choices and choices[0].get("delta", {}).get("content"):
                times.append(now)
    # Tokens, as the peer counts them: a piece can hold several when a character spans tokens.
    rate = (generated - 1) / (times[-1] - times[0]) if len(times) > 2 else float("nan")
    return rate, (times[0] - sent) * 1000, len(times)


def prompt_tokens(tokenize: Path) -> int:
    """The length of the prompt rigd gives the model: the two messages in the model's ChatML template, counted by
    llama.cpp's own tokenizer tool."""
    result = subprocess.run([str(tokenize), "-m", str(MODEL), "--stdin", "--show-count", "--ids", "--log-disable"],
                            input=FORMATTED, check=True, capture_output=True, text=True)
    for line in (result.stdout + result.stderr).splitlines():
        if "Total number of tokens:" in line:
            return int(line.rsplit(":", 1)[1])
    raise BenchError(f"llama-tokenize gave no count: {result.stdout[-500:]!r}")


def llama_completion(tool: Path, tokens: int, threads: int) -> tuple[float, float]:
    """llama.cpp's own generation rate (tokens per second) and first-token time (ms: the prompt's evaluation and
    one token) for the same formatted prompt, with the settings rigd loads the model with: a 16384-token context,
    batch 512, flash attention off, greedy sampling."""
    result = subprocess.run([str(tool), "-m", str(MODEL), "-p", FORMATTED, "-n", str(tokens), "-t", str(threads),
                             "-c", "16384", "-b", "512", "-fa", "off", "--temp", "0", "-ngl", "0", "-no-cnv",
                             "--ignore-eos"],
                            check=True, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    log = result.stdout + result.stderr
    prompt = re.search(r"prompt eval time =\s*([\d.]+) ms", log)
    evaluation = re.search(r"\beval time =\s*([\d.]+) ms /\s*(\d+) runs", log)
    if not prompt or not evaluation:
        raise BenchError(f"llama-completion printed no timings: {log[-800:]!r}")
    eval_ms, eval_runs = float(evaluation.group(1)), int(evaluation.group(2))
    return eval_runs / eval_ms * 1000, float(prompt.group(1)) + eval_ms / eval_runs


def layer_counts(port: int, repeats: int) -> tuple[float, float]:
    """Median milliseconds per layer count: rigd's route, and GGUFReader in this process."""
    connection = http.client.HTTPConnection(HOST, port, timeout=60)
    path = "/get_model_layers?Chosen_Model=" + str(MODEL)
    rigd_ms = []
    for _ in range(repeats):
        started = time.perf_counter()
        answer = request(connection, "GET", path)
        answer.read()
        rigd_ms.append((time.perf_counter() - started) * 1000)
    code = ("import sys, time\nfrom gguf import GGUFReader\nsamples = []\n"
            f"for _ in range({repeats}):\n"
            "    t = time.perf_counter()\n"
            f"    reader = GGUFReader({str(MODEL)!r})\n"
            "    field = next(f for name, f in reader.fields.items() if 'block_count' in name)\n"
            "    int(field.parts[field.data[0]][0])\n"
            "    samples.append((time.perf_counter() - t) * 1000)\n"
            "print(sorted(samples)[len(samples) // 2])\n")
    peer = subprocess.run([str(VENV_PY), "-c", code], check=True, capture_output=True, text=True)
    return statistics.median(rigd_ms), float(peer.stdout.strip())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    parser.add_argument("--tokens", type=int, default=128)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--rigd", type=Path, default=REPO / "build" / "rigd")
    parser.add_argument("--api", choices=("inference", "openai"), default="inference",
                        help="rigd's route: POST /inference, or the OpenAI-compatible /v1/chat/completions")
    args = parser.parse_args()
    catch_signals()

    ensure_model()
    tool, tokenize = ensure_llama_tools()
    with tempfile.TemporaryDirectory(prefix="rigd-bench-inference-") as scratch:
        work = Path(scratch)
        binary = bench_copy(args.rigd, work / "bin")
        home = work / "home"
        home.mkdir()
        port, dirs, env = rigd_tree(work, home)
        log = work / "rigd.log"
        with log.open("wb") as out:
            proc = spawn([str(binary), *dirs], cwd=work, env=env, stdout=out)
        wait_answering(proc, port, "/get_user_cpu_threads", "rigd", log)

        n_prompt = prompt_tokens(tokenize)
        say(f"{args.runs} rounds, taking turns: one rigd answer, one llama-completion run; the same {n_prompt}-token"
            f" prompt, up to {args.tokens} tokens, {args.threads} threads")
        connection = http.client.HTTPConnection(HOST, port, timeout=600)
        rigd_load(connection, args.tokens, args.threads)
        answer = (lambda: rigd_answer(connection)) if args.api == "inference" else (
            lambda: rigd_openai_answer(connection, args.tokens))
        answer()  # warms the caches; not counted
        rates, firsts, peer_rates, peer_firsts = [], [], [], []
        for _ in range(args.runs):
            rate, first, pieces = answer()
            rates.append(rate)
            firsts.append(first)
            peer_rate, peer_first = llama_completion(tool, args.tokens, args.threads)
            peer_rates.append(peer_rate)
            peer_firsts.append(peer_first)
        say("layer counts: 50 each")
        rigd_layers_ms, gguf_layers_ms = layer_counts(port, 50)
        stop_all()
        if proc.returncode not in (None, 0, -15):
            print(tail(log))

    rate = statistics.median(rates)
    first = statistics.median(firsts)
    tg = statistics.median(peer_rates)
    peer_first = statistics.median(peer_firsts)
    added = first - peer_first
    rows = [
        ("generation, tokens/s", rate, tg, rate / tg, rate / tg >= AIM_RATE),
        ("first piece, ms", first, peer_first, None, added < AIM_FIRST_MS),
        ("layer count, ms", rigd_layers_ms, gguf_layers_ms, gguf_layers_ms / rigd_layers_ms,
         gguf_layers_ms / rigd_layers_ms >= AIM_LAYERS),
    ]
    print(f"\n{'measure':<24}{'rigd':>12}{'peer':>12}{'ratio':>10}  aim")
    for name, ours, theirs, ratio, met in rows:
        ratio_text = fmt(ratio, False) if ratio is not None else "-"
        print(f"{name:<24}{fmt(ours, False):>12}{fmt(theirs, False):>12}{ratio_text:>10}  {'met' if met else 'MISSED'}")
    print(f"\nfirst piece: rigd adds {added:.1f} ms to llama.cpp's {peer_first:.1f} ms (prompt of {n_prompt} tokens);"
          f" last answer {pieces} pieces; peers: llama-completion, gguf.GGUFReader")
    return 0 if all(met for *_, met in rows) else 1


if __name__ == "__main__":
    sys.exit(run_main(main))
