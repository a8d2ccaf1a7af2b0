"""A generation streamed piece by piece: the runtime generates on a thread of its own and feeds a text streamer,
which the request's thread reads and sends on."""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any

from rigd_runtime.channel import Channel


def stream_pieces(channel: Channel, request_id: int, streamer: Any, generate: Callable[[], object]) -> object:
    """Runs `generate` (which feeds `streamer`, a transformers TextIteratorStreamer) and sends every non-empty
    piece as it comes; answers what `generate` returned. A failure of the generation is raised here, after the
    pieces that came before it."""
    failure: list[BaseException] = []
    result: list[object] = []

    def run() -> None:
        try:
            result.append(generate())
        except BaseException as error:  # noqa: BLE001 - handed to the reading thread
            failure.append(error)
            streamer.end()  # the reader would otherwise wait for pieces forever

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    for piece in streamer:
        if piece:
            channel.piece(request_id, piece)
    thread.join()  # the streamer ends a moment before generate returns
    if failure:
        raise failure[0]
    return result[0] if result else None
