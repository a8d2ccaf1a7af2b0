#!/usr/bin/env python3
"""Transformer-checkpoint inference through rigd's runtime helper, against the same work done in one Python
process.

The model is a random Llama checkpoint of 96 M parameters (hidden size 1024, 8 layers, the tokenizer of the test
checkpoints), written once into .bench/models/ through tests/fixtures/checkpoints.py; nothing is downloaded. Only
the output rows of word-start tokens are non-zero, so every token is one streamed piece. rigd loads it with
POST /load (transformers, full, temperature 0.7, top_p 0.9, maximum_tokens = the token count) in its helper, run by
the runtime environment .runtime/validation linked into a scratch HOME as the validation conda environments. The
peer is this file run as --peer by the same interpreter: it imports torch and transformers, then loads the
checkpoint as the helper does (AutoTokenizer, AutoModelForCausalLM in bfloat16 with device_map="auto") and
generates as the helper does (the same tokenizer call, TextIteratorStreamer read while generate runs on a thread,
the helper's sampling settings), seeded per run with torch.manual_seed (the helper does not seed, so the answers
differ: medians are compared, not tokens).

Memory returned: resident memory (VmRSS from /proc) of rigd and all its descendants before /load, after it, after
the answers and after /unload; of the peer after its imports, after loading, after the answers and after releasing
the model in process (to the CPU, del, gc.collect of generations 0, 1, 2 with 0.1 s pauses, the torch.cuda steps
when CUDA is there, three more collections with 0.2 s pauses). Held = the higher of the two loaded readings minus
the first; returned = (that peak - the last reading) / held. Aim: rigd returns at least 99 %.

Bridge overhead: time to the first piece (request sent to first text piece received at the client; the peer: from
its tokenizer call to the first piece out of the streamer) and pieces per second (first to last text piece). Both
sides count only pieces that are not white space, as rigd streams them. After one untimed answer each, rounds take
turns (one answer a side, each side first in every other round); medians. Aims: under 5 ms added to the first
piece, at least 0.97x the peer's rate, judged only if other processes stayed under 5 % of a core meanwhile.

Run by hand from the repo root, on an otherwise idle machine:  python3 bench/runtime_helpers.py [--runs N]
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import IO, Any

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import (
    HOST,
    REPO,
    BenchError,
    bench_copy,
    busy_processes,
    busy_ticks,
    catch_signals,
    descendants,
    fmt,
    kib_to_mb,
    load_average,
    proc_status_kib,
    rigd_tree,
    run_main,
    say,
    spawn,
    stop,
    tail,
    tree_rss_kib,
    wait_answering,
)

sys.path.insert(0, str(REPO / "tests" / "api"))
from runtime_env import RUNTIME_PYTHON, link_conda_envs, offline_env

FIXTURES = REPO / "tests" / "fixtures"
CHECKPOINT = REPO / ".bench" / "models" / "llama-1024x8"
MODEL_CONFIG = {"hidden_size": 1024, "intermediate_size": 2816, "num_hidden_layers": 8, "num_attention_heads": 16,
                "num_key_value_heads": 8}
PROMPT = "Tell me about the model."
TEMPERATURE = 0.7
TOP_P = 0.9
SEED = 1234
BLANK = " \t\n\r\f\v"  # what rigd takes for white space when it drops a piece
PEER_MARK = "@peer "  # starts the peer's answers; anything else on its output is the libraries' chatter
FOOTER_START = b"\n\n"
RSS_KINDS = ("RssAnon", "RssFile")
AIM_RETURNED = 0.99
BUSY_SHARE = 0.05  # of one core, used by other processes during the rounds
AIM_FIRST_MS = 5.0
AIM_RATE = 0.97


# ==================================================================== run by the runtime environment's Python

def make_checkpoint(out: Path) -> None:
    """The test checkpoints' causal LM (tokenizer, seed, float32 weights) at the size above, with the output rows
    of every token but the word starts ("▁" and ASCII) zero: a zero logit is never among the 40 likeliest of a
    random model, so every token is a word and one streamed piece, given out when the next word begins. Nothing
    is written when out already holds it."""
    sys.path.insert(0, str(FIXTURES))
    import checkpoints

    def make(folder: Path) -> None:
        import torch
        from transformers import AutoTokenizer, LlamaConfig, LlamaForCausalLM

        checkpoints.write_tokenizer(folder, tokenizer_class="LlamaTokenizer", bos="<s>", eos="<|im_end|>",
                                    chat_template=checkpoints.CHATML)
        names = AutoTokenizer.from_pretrained(folder).convert_ids_to_tokens(list(range(checkpoints.vocab_size())))
        others = [i for i, name in enumerate(names) if not (name[:1] == "▁" and name[1:].isascii() and name[1:])]
        torch.manual_seed(checkpoints.SEED)
        model = LlamaForCausalLM(LlamaConfig(**checkpoints.llama_text_config(**MODEL_CONFIG)))
        with torch.no_grad():
            model.lm_head.weight[others] = 0
        checkpoints.save_model(model, folder)

    checkpoints.write_once(out.resolve(), checkpoints.recipe("bench-causal-lm-words", **MODEL_CONFIG), make)


def peer_main(path: str, tokens: int, commands: str) -> int:
    """Answers the commands written to the `commands` FIFO, one per line: load, answer SEED, release, quit; each
    answer is a PEER_MARK line of JSON on standard output."""
    # What the helper sets before torch is imported (runtime_setup.prepare).
    os.environ["TORCHDYNAMO_DISABLE"] = "1"
    os.environ["TORCH_COMPILE_DISABLE"] = "1"
    import gc
    import threading

    import torch
    from transformers import AutoConfig, AutoModelForCausalLM, AutoTokenizer, TextIteratorStreamer

    def reply(**fields: Any) -> None:
        print(PEER_MARK + json.dumps(fields), flush=True)

    tokenizer: Any = None
    model: Any = None

    def load() -> None:
        nonlocal tokenizer, model
        tokenizer = AutoTokenizer.from_pretrained(path, model_max_length=tokens, add_bos_token=True,
                                                  add_eos_token=True, padding_side="left", trust_remote_code=True)
        if tokenizer.pad_token is None:
            tokenizer.pad_token = tokenizer.eos_token
        AutoConfig.from_pretrained(path, trust_remote_code=True)
        model = AutoModelForCausalLM.from_pretrained(path, dtype=torch.bfloat16, device_map="auto")

    def answer(seed: int) -> dict[str, Any]:
        torch.manual_seed(seed)
        started = time.perf_counter()
        inputs = tokenizer(PROMPT, return_tensors="pt", truncation=True, padding=True)
        streamer = TextIteratorStreamer(tokenizer, skip_prompt=True, skip_special_tokens=True)
        settings = {
            "input_ids": inputs["input_ids"].to(model.device),
            "attention_mask": inputs["attention_mask"].to(model.device),
            "do_sample": True, "temperature": TEMPERATURE, "top_p": TOP_P, "max_new_tokens": tokens, "top_k": 40,
            "repetition_penalty": 1.15, "pad_token_id": tokenizer.pad_token_id, "streamer": streamer,
        }
        outputs: list[Any] = []

        def run() -> None:
            try:
                outputs.append(model.generate(**settings))
            finally:
                streamer.end()  # harmless after generate's own end; unblocks the reader after a failure

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        times = [time.perf_counter() for piece in streamer if piece.strip(BLANK)]
        thread.join()
        if not outputs:
            raise RuntimeError("generate failed")
        generated = outputs[0].shape[1] - settings["input_ids"].shape[1]
        return {"first_ms": (times[0] - started) * 1000, "pieces": len(times), "tokens": int(generated),
                "span_s": times[-1] - times[0]}

    def release() -> None:
        nonlocal tokenizer, model
        model.to("cpu")
        del model, tokenizer
        for generation in (0, 1, 2):
            gc.collect(generation)
            time.sleep(0.1)
        if torch.cuda.is_available():
            torch.cuda.synchronize()
            torch.cuda.empty_cache()
            torch.cuda.ipc_collect()
        for _ in range(3):
            gc.collect()
            time.sleep(0.2)

    reply(ready=True)
    with open(commands) as requests:
        for line in requests:
            op, *operands = line.split()
            if op == "load":
                load()
                reply(loaded=True)
            elif op == "answer":
                reply(**answer(int(operands[0])))
            elif op == "release":
                release()
                reply(released=True)
            elif op == "quit":
                break
    return 0


# ==================================================================== the bench

def ensure_checkpoint() -> Path:
    if not RUNTIME_PYTHON.is_file():
        raise BenchError(f"no runtime environment at {RUNTIME_PYTHON}: scripts/setup makes it")
    say(f"checkpoint {CHECKPOINT.relative_to(REPO)} (written on the first run: about 400 MB)")
    CHECKPOINT.parent.mkdir(parents=True, exist_ok=True)
    result = spawn([str(RUNTIME_PYTHON), str(Path(__file__).resolve()), "--make-checkpoint", str(CHECKPOINT)],
                   env=offline_env(CHECKPOINT.parent / ".hf-home"), stdout=None, stderr=None)
    if result.wait() != 0:
        raise BenchError("writing the checkpoint failed")
    return CHECKPOINT


class Peer:
    """The peer process: commands through a FIFO, answers read from its standard output."""

    def __init__(self, work: Path, home: Path, tokens: int) -> None:
        fifo = work / "peer-commands"
        os.mkfifo(fifo)
        # Read and write: the open returns at once, and the peer's own open for reading finds a writer.
        self.commands = os.fdopen(os.open(fifo, os.O_RDWR), "w")
        self.log = work / "peer.log"
        env = {**offline_env(home / ".cache" / "huggingface"), "HOME": str(home), "PYTHONUNBUFFERED": "1"}
        with self.log.open("wb") as errors:
            self.proc = spawn([str(RUNTIME_PYTHON), str(Path(__file__).resolve()), "--peer", str(CHECKPOINT),
                               "--tokens", str(tokens), "--commands", str(fifo)],
                              env=env, stdout=subprocess.PIPE, stderr=errors, text=True)
        self.output: IO[str] = self.proc.stdout  # type: ignore[assignment]
        self.answer_of()

    def answer_of(self, command: str | None = None) -> dict[str, Any]:
        if command is not None:
            self.commands.write(command + "\n")
            self.commands.flush()
        for line in self.output:
            if line.startswith(PEER_MARK):
                return json.loads(line[len(PEER_MARK):])
        raise BenchError(f"the peer ended (status {self.proc.wait()}); its output:\n{tail(self.log)}")

    def rss_kib(self) -> int:
        return tree_rss_kib(self.proc.pid)


class Rigd:
    """rigd in a scratch tree, and one kept-alive connection to it that reads chunked answers piece by piece."""

    def __init__(self, work: Path, home: Path, binary: Path) -> None:
        port, dirs, env = rigd_tree(work, home)
        self.log = work / "rigd.log"
        with self.log.open("wb") as out:
            self.proc = spawn([str(bench_copy(binary, work / "bin")), *dirs], cwd=work, env=env, stdout=out)
        wait_answering(self.proc, port, "/get_user_cpu_threads", "rigd", self.log)
        self.sock = socket.create_connection((HOST, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = self.sock.makefile("rb")

    def request(self, method: str, path: str, body: dict | None = None) -> tuple[float, int, list[tuple[float, bytes]]]:
        """Sends one request; returns when it was sent, the status and the body's pieces (one per chunk of a
        chunked body, with the time each was read in full)."""
        payload = json.dumps(body).encode() if body is not None else b""
        head = f"{method} {path} HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: {len(payload)}\r\n"
        if body is not None:
            head += "Content-Type: application/json\r\n"
        sent = time.perf_counter()
        self.sock.sendall(head.encode() + b"\r\n" + payload)
        status = int(self.reader.readline().split()[1])
        headers = {}
        while (line := self.reader.readline()) not in (b"\r\n", b""):
            name, _, value = line.decode().partition(":")
            headers[name.strip().lower()] = value.strip()
        pieces: list[tuple[float, bytes]] = []
        if headers.get("transfer-encoding", "").lower() == "chunked":
            while size := int(self.reader.readline().split(b";")[0], 16):
                data = self.reader.read(size)
                pieces.append((time.perf_counter(), data))
                self.reader.readline()
            while self.reader.readline() not in (b"\r\n", b""):
                pass  # trailer fields
        else:
            pieces.append((time.perf_counter(), self.reader.read(int(headers.get("content-length", 0)))))
        return sent, status, pieces

    def call(self, method: str, path: str, body: dict | None = None) -> None:
        _sent, status, pieces = self.request(method, path, body)
        if status != 200:
            raise BenchError(f"{method} {path}: {status} {b''.join(p for _, p in pieces)!r}\n{tail(self.log)}")

    def answer(self) -> dict[str, Any]:
        sent, status, pieces = self.request("POST", "/inference", {"Input": PROMPT})
        texts = [data for _, data in pieces]
        if status != 200 or FOOTER_START not in texts or not texts[-1].endswith(b" tokens/s action:finish"):
            raise BenchError(f"a bad answer: {status} {b''.join(texts)[-300:]!r}")
        times = [at for at, _ in pieces[:texts.index(FOOTER_START)]]
        return {"first_ms": (times[0] - sent) * 1000, "pieces": len(times), "span_s": times[-1] - times[0]}

    def rss_kib(self) -> int:
        return tree_rss_kib(self.proc.pid)


def cpu_seconds(pids: dict[str, int]) -> tuple[float, dict[str, float]]:
    """Busy CPU time of the whole machine (/proc/stat) and of the named processes, so far."""
    with open("/proc/stat") as f:
        fields = [int(value) for value in f.readline().split()[1:9]]
    hz = os.sysconf("SC_CLK_TCK")
    ticks = busy_ticks()
    machine = sum(fields) - fields[3] - fields[4]  # less idle and I/O wait
    return machine / hz, {name: ticks.get(pid, ("", 0))[1] / hz for name, pid in pids.items()}


def rate(answer: dict[str, Any]) -> float:
    """Pieces per second from the first text piece to the last."""
    return (answer["pieces"] - 1) / answer["span_s"] if answer["span_s"] > 0 else float("nan")


def returned(readings: list[int]) -> tuple[int, float]:
    """Bytes held at the peak over the first reading, and the fraction of them given back by the last."""
    before, peak, after = readings[0], max(readings[1:3]), readings[3]
    held = peak - before
    return held * 1024, (peak - after) / held if held > 0 else float("nan")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=7, help="timed answers per side (default 7)")
    parser.add_argument("--tokens", type=int, default=128, help="max_new_tokens, rigd's maximum_tokens (128)")
    parser.add_argument("--threads", type=int, help="OMP_NUM_THREADS for the helper and the peer (default: torch's "
                        "own choice, one per core)")
    parser.add_argument("--rigd", type=Path, default=REPO / "build" / "rigd")
    parser.add_argument("--peer", help=argparse.SUPPRESS)
    parser.add_argument("--commands", help=argparse.SUPPRESS)
    parser.add_argument("--make-checkpoint", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_checkpoint:
        make_checkpoint(args.make_checkpoint)
        return 0
    if args.peer:
        return peer_main(args.peer, args.tokens, args.commands)
    catch_signals(signal.SIGTERM)

    busy = busy_processes()
    say(f"load average {load_average()}" + (f"; busy beside the bench: {', '.join(busy)}" if busy else ""))
    ensure_checkpoint()
    with tempfile.TemporaryDirectory(prefix="rigd-bench-runtime-") as scratch:
        work = Path(scratch)
        home = work / "home"
        home.mkdir()
        link_conda_envs(home)
        if args.threads:
            os.environ["OMP_NUM_THREADS"] = str(args.threads)  # rigd's environment is the helper's, and the peer's
        rigd = Rigd(work, home, args.rigd)
        peer = Peer(work, home, args.tokens)
        time.sleep(1.0)
        rigd_rss, peer_rss = [rigd.rss_kib()], [peer.rss_kib()]
        peer_kinds = [proc_status_kib(peer.proc.pid, *RSS_KINDS)]

        say("loading: rigd, then the peer")
        rigd.call("POST", "/load", {
            "inference_type": "text-to-text", "text_to_text_type": "transformers", "Chosen_Model": str(CHECKPOINT),
            "Finetune_type": "full", "temperature": TEMPERATURE, "top_p": TOP_P, "maximum_tokens": args.tokens})
        helpers = descendants(rigd.proc.pid)
        rigd_rss.append(rigd.rss_kib())
        peer.answer_of("load")
        peer_rss.append(peer.rss_kib())

        say(f"{args.runs} rounds after one untimed answer each, taking turns: up to {args.tokens} tokens an answer")
        rigd.answer()
        peer.answer_of(f"answer {SEED - 1}")
        ours, theirs = [], []
        processes = {"rigd": rigd.proc.pid, "its helper": helpers[0] if helpers else -1, "peer": peer.proc.pid,
                     "this client": os.getpid()}
        machine_before, own_before = cpu_seconds(processes)
        rounds_started = time.monotonic()
        for run in range(args.runs):
            # Each side goes first in every other round.
            if run % 2:
                theirs.append(peer.answer_of(f"answer {SEED + run}"))
            ours.append(rigd.answer())
            if not run % 2:
                theirs.append(peer.answer_of(f"answer {SEED + run}"))
        rounds_s = time.monotonic() - rounds_started
        machine_after, own_after = cpu_seconds(processes)
        used = {name: own_after[name] - own_before[name] for name in processes}
        others_s = machine_after - machine_before - sum(used.values())
        rigd_rss.append(rigd.rss_kib())
        peer_rss.append(peer.rss_kib())

        say("unloading rigd's model, releasing the peer's")
        unload_started = time.perf_counter()
        rigd.call("GET", "/unload")
        unload_s = time.perf_counter() - unload_started
        left = descendants(rigd.proc.pid)
        rigd_rss.append(rigd.rss_kib())
        peer.answer_of("release")
        peer_rss.append(peer.rss_kib())
        peer_kinds.append(proc_status_kib(peer.proc.pid, *RSS_KINDS))
        peer.commands.write("quit\n")
        peer.commands.flush()
        stop(peer.proc)
        stop(rigd.proc)

    first, peer_first = (statistics.median(a["first_ms"] for a in side) for side in (ours, theirs))
    pace, peer_pace = (statistics.median(rate(a) for a in side) for side in (ours, theirs))
    held, back = returned(rigd_rss)
    peer_held, peer_back = returned(peer_rss)
    # Timings taken while other processes kept a core busy are no judge of either side.
    judged = others_s <= BUSY_SHARE * rounds_s
    aims = {"returned": back >= AIM_RETURNED, "first": judged and first - peer_first < AIM_FIRST_MS,
            "rate": judged and pace / peer_pace >= AIM_RATE}

    def mark(met: bool, timing: bool = True) -> str:
        return "not judged: machine busy" if timing and not judged else "met" if met else "MISSED"

    rows: list[tuple[str, str, str, str, str]] = [
        (label, fmt(kib_to_mb(a), False), fmt(kib_to_mb(b), False), "", "")
        for label, a, b in zip(("RSS before load, MB", "RSS after load, MB", f"RSS after {args.runs + 1} answers, MB",
                                "RSS after unload / release, MB"), rigd_rss, peer_rss, strict=True)]
    rows += [
        ("held at the peak, MB", fmt(held / 1e6, False), fmt(peer_held / 1e6, False), "", ""),
        ("returned, %", f"{back * 100:.2f}", f"{peer_back * 100:.2f}", "",
         f"≥ {AIM_RETURNED:.0%} — {mark(aims['returned'], timing=False)}"),
        ("first piece, ms", fmt(first, False), fmt(peer_first, False), f"{first - peer_first:+.1f}",
         f"< +{AIM_FIRST_MS:.0f} ms — {mark(aims['first'])}"),
        ("pieces/s", fmt(pace, False), fmt(peer_pace, False), fmt(pace / peer_pace, False),
         f"≥ {AIM_RATE} — {mark(aims['rate'])}"),
    ]
    print(f"\n{'measure':<32}{'rigd':>10}{'peer':>10}{'ratio':>8}  aim")
    for label, a, b, ratio, aim in rows:
        print(f"{label:<32}{a:>10}{b:>10}{ratio:>8}  {aim}")

    def spread(side: list[dict[str, Any]], key: str) -> str:
        values = [a["first_ms"] if key == "first" else rate(a) for a in side]
        return f"{min(values):.1f} to {max(values):.1f}"

    print(f"\nruns: first piece {spread(ours, 'first')} ms (rigd), {spread(theirs, 'first')} ms (peer); pieces/s "
          f"{spread(ours, 'rate')} (rigd), {spread(theirs, 'rate')} (peer); pieces per answer "
          f"{statistics.median(a['pieces'] for a in ours):.0f} (rigd), "
          f"{statistics.median(a['pieces'] for a in theirs):.0f} (peer), tokens per answer "
          f"{sorted({a['tokens'] for a in theirs})} (peer)")
    print(f"rigd: {len(helpers)} helper process(es) after the load, {len(left)} left after the unload "
          f"({unload_s:.2f} s); peer: {RUNTIME_PYTHON.relative_to(REPO)}, checkpoint {CHECKPOINT.relative_to(REPO)}")
    kept = {kind: kib_to_mb(peer_kinds[1].get(kind, 0) - peer_kinds[0].get(kind, 0)) for kind in RSS_KINDS}
    print(f"peer after the release, over its start: {kept['RssAnon']:.1f} MB anonymous, {kept['RssFile']:.1f} MB "
          "file-backed (library code and data mapped while loading and generating)")
    busy = busy_processes()
    print(f"CPU-seconds during the {rounds_s:.0f} s of the rounds: "
          + ", ".join(f"{name} {seconds:.1f}" for name, seconds in used.items())
          + f", other processes {others_s:.1f}"
          + (f"; busy at the end: {', '.join(busy)}" if busy else ""))
    if left:
        aims["returned"] = False
    return 0 if all(aims.values()) else 1


if __name__ == "__main__":
    sys.exit(run_main(main))
