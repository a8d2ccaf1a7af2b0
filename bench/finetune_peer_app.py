"""Peer for bench/finetune_cycles.py: the least a fine-tuning start and stop can be, in asyncio on FastAPI.

POST /finetune_start runs $BENCH_RUN_SCRIPT (the launch script rigd wrote, paths moved to the peer's folder) in
a session of its own, with standard output and error piped into $BENCH_TRAINING_LOG a line at a time; GET
/finetune_end kills that session's process group at once; GET /finetune_status tells whether a run goes, false
from the stop on, as rigd answers. The request body is not read: there is no script to write. A bench peer, not
a product.

Run: uvicorn finetune_peer_app:app --app-dir bench
"""

import asyncio
import contextlib
import os
import signal
from pathlib import Path
from typing import ClassVar

from fastapi import FastAPI

app = FastAPI()
_script = os.environ.get("BENCH_RUN_SCRIPT", "")
_log = Path(os.environ.get("BENCH_TRAINING_LOG", "training.log"))


class _Run:
    process: asyncio.subprocess.Process | None = None
    running = False
    tasks: ClassVar[set[asyncio.Task[None]]] = set()


async def copy_output(process: asyncio.subprocess.Process) -> None:
    assert process.stdout is not None
    with _log.open("wb") as log:
        while line := await process.stdout.readline():
            log.write(line)
            log.flush()
    await process.wait()
    if _Run.process is process:
        _Run.running = False


@app.post("/finetune_start", response_model=None)
async def finetune_start() -> dict[str, str]:
    _Run.running = True
    process = await asyncio.create_subprocess_exec(
        _script, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.STDOUT, start_new_session=True)
    _Run.process = process
    task = asyncio.create_task(copy_output(process))
    _Run.tasks.add(task)  # held until done, so the loop does not drop it
    task.add_done_callback(_Run.tasks.discard)
    return {"message": "Finetune process has been started"}


@app.get("/finetune_end", response_model=None)
async def finetune_end() -> dict[str, str]:
    if _Run.process is not None:
        # The script's own shell has usually exited by now; its group lives on in the launcher and workers.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(_Run.process.pid, signal.SIGKILL)
    _Run.running = False
    return {"message": "Finetune process has been stopped"}


@app.get("/finetune_status", response_model=None)
async def finetune_status() -> dict[str, bool]:
    return {"is_training_running": _Run.running}
