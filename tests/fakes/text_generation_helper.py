"""Stands in for rigd_runtime.text_generation, the text model helper, where a real model cannot be made to answer
exactly what a test needs: the prompt is a JSON list of the pieces to send, in order. A piece
{"error": [kind, text]} fails the generation there; {"exit": status} ends the helper at once. Every request it
receives is appended to $RIGD_FAKE_HELPER_LOG (one JSON object per line) when that is set."""

from __future__ import annotations

import json
import os

from rigd_runtime.channel import Channel, Message, run_helper


def record(message: Message) -> None:
    if log := os.environ.get("RIGD_FAKE_HELPER_LOG"):
        with open(log, "a", encoding="utf-8") as out:
            out.write(json.dumps(message) + "\n")


def load(channel: Channel, message: Message) -> None:
    record(message)
    channel.end(message["id"])


def generate(channel: Channel, message: Message) -> None:
    record(message)
    for piece in json.loads(message["prompt"]):
        if isinstance(piece, str):
            channel.piece(message["id"], piece)
        elif "error" in piece:
            channel.error(message["id"], *piece["error"])
            return
        else:
            os._exit(piece["exit"])
    channel.end(message["id"])


def stop(channel: Channel, message: Message) -> None:
    record(message)


if __name__ == "__main__":
    run_helper({"load": load, "generate": generate, "stop": stop})
