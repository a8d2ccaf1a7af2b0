"""The message channel between rigd and a helper: one JSON object per line, rigd's on descriptor 3 and ours on
descriptor 4, apart from standard output and error, which the libraries print to and rigd only logs.

Requests come as {"id": n, "op": name, ...}; each is answered by any number of {"id": n, "piece": text} and one
final {"id": n, "end": true, ...} or {"id": n, "error": {"kind": name, "text": text}}. Requests are served on
threads of their own, so several generations may stream at once; `send` may be called from any of them.
"""

from __future__ import annotations

import json
import os
import sys
import threading
import traceback
from collections.abc import Callable, Iterator
from typing import Any

FROM_RIGD = 3
TO_RIGD = 4

Message = dict[str, Any]
Handler = Callable[["Channel", Message], None]


class Channel:
    def __init__(self, read_fd: int = FROM_RIGD, write_fd: int = TO_RIGD) -> None:
        self._reader = os.fdopen(read_fd, "rb", buffering=0)
        self._write_fd = write_fd
        self._lock = threading.Lock()

    def messages(self) -> Iterator[Message]:
        """rigd's messages, until it closes its end; a line that is no JSON object is reported and skipped."""
        pending = b""
        while chunk := self._reader.read(65536):
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                try:
                    message = json.loads(line)
                except ValueError:
                    message = None
                if isinstance(message, dict):
                    yield message
                else:
                    print(f"not a message: {line[:200]!r}", file=sys.stderr, flush=True)

    def send(self, message: Message) -> None:
        data = (json.dumps(message) + "\n").encode()
        with self._lock:  # one whole line at a time, whichever thread writes
            view = memoryview(data)
            while view:
                written = os.write(self._write_fd, view)
                view = view[written:]

    def piece(self, request_id: int, text: str) -> None:
        self.send({"id": request_id, "piece": text})

    def end(self, request_id: int, **fields: Any) -> None:
        self.send({"id": request_id, "end": True, **fields})

    def error(self, request_id: int, kind: str, text: str) -> None:
        self.send({"id": request_id, "error": {"kind": kind, "text": text}})


def serve(
    handlers: dict[str, Handler], inline: frozenset[str] = frozenset({"stop"}), finish_running: bool = False
) -> int:
    """Serves rigd's requests until "unload" or the end of the channel. Each request runs on a thread of its own,
    except the ops in `inline` (quick ones, such as a stop that sets a flag), which run in order on this one. A
    handler's exception becomes the request's error message, named after its class. With `finish_running`, the
    requests still running at "unload" are served to their end first."""
    channel = Channel()
    running: list[threading.Thread] = []

    def run(handler: Handler, message: Message) -> None:
        try:
            handler(channel, message)
        except Exception as error:  # noqa: BLE001 - every failure is the request's answer
            traceback.print_exc()
            channel.error(message.get("id", 0), type(error).__name__, str(error))

    for message in channel.messages():
        op = message.get("op")
        if op == "unload":
            break
        handler = handlers.get(str(op))
        if handler is None:
            channel.error(message.get("id", 0), "ValueError", f"unknown op {op!r}")
        elif op in inline:
            run(handler, message)
        else:
            thread = threading.Thread(target=run, args=(handler, message), daemon=True)
            thread.start()
            running = [*(other for other in running if other.is_alive()), thread]
    if finish_running:
        for thread in running:
            thread.join()
    return 0


def run_helper(
    handlers: dict[str, Handler], inline: frozenset[str] = frozenset({"stop"}), finish_running: bool = False
) -> None:
    """serve, then leave at once: generations still running on their threads end with the process, which hands
    every byte it held back to the system (an orderly interpreter shutdown could wait on them)."""
    status = serve(handlers, inline, finish_running)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)
