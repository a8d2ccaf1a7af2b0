"""FastAPI peer for the benches against rigd: the routes they load, answered the way rigd answers them.

- GET /logs: every request is recorded by an HTTP middleware before it is passed on, so the GET /logs being
  answered is already in the log it returns, as with rigd (bench/http_logs.py).
- GET /finetune_status, GET /file/<name>.<ext> from $BENCH_FILES_DIR (default ~/output, rigd's output
  folder), POST /finetune_start validated against the same fields and types as rigd's start body (422 with
  FastAPI's detail list otherwise; a valid body starts nothing), and the WebSocket /ws: a text that is not
  JSON is answered with "Error: Invalid JSON format." and a valid ACTION message with its echo, both sent to
  every connected client, as rigd's /ws does for any action but the two that switch its data flows
  (bench/soak.py).

Run: uvicorn fastapi_logs_app:app --app-dir bench
"""

import json
import os
from collections import deque
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any, Literal

from fastapi import FastAPI, HTTPException, Request, Response, WebSocket, WebSocketDisconnect
from fastapi.responses import FileResponse
from pydantic import BaseModel, ValidationError

app = FastAPI()
_recent: deque[dict[str, Any]] = deque(maxlen=10)
_files = Path(os.environ.get("BENCH_FILES_DIR", Path.home() / "output"))
_sockets: set[WebSocket] = set()


@app.middleware("http")
async def record_request(request: Request, call_next: Callable[[Request], Awaitable[Response]]) -> Response:
    body = await request.body()
    headers: dict[str, str] = {}
    for name, value in request.headers.items():  # names arrive lower-cased
        headers.setdefault(name, value)  # first value wins
    _recent.append(
        {
            "method": request.method,
            "url": str(request.url),
            "headers": headers,
            "body": body.decode("utf-8", errors="replace"),
        }
    )
    return await call_next(request)


# response_model=None on the JSON routes: the return annotations are for the type checker; FastAPI would
# otherwise validate every answer against them, work the peer did not do before they were added.
@app.get("/logs", response_model=None)
async def logs() -> list[dict[str, Any]]:
    return list(_recent)


@app.get("/finetune_status", response_model=None)
async def finetune_status() -> dict[str, bool]:
    return {"is_training_running": False}


@app.get("/file/{name}.{ext}")
async def get_file(name: str, ext: str) -> FileResponse:
    path = (_files / f"{name}.{ext}").resolve()
    if path.parent != _files.resolve() or not path.is_file():
        raise HTTPException(status_code=404, detail="File not found")
    return FileResponse(path)


class FinetuneConfig(BaseModel):
    experiment_name: str
    visible_devices: str
    dataset: str
    max_length: int
    finetuning_type: str
    num_layer_trainable: int
    name_module_trainable: str
    per_device_train_batch_size: int
    lr_scheduler_type: str
    save_strategy: str
    save_steps: int
    learning_rate: str
    num_train_epochs: int
    precision: str
    lora_targets: str
    lora_r: int
    lora_alpha: int
    lora_dropout: float | None = 0.05
    quantization_bit: str
    flash_attn: bool
    deepspeed_config: str
    model_path: str
    expand_config: str
    output_dir: str
    resume_from_checkpoint: str
    is_resume: bool
    is_multinode: bool
    multinode_info: list[dict[str, Any]]
    is_tp: bool


@app.post("/finetune_start", response_model=None)
async def finetune_start(body: FinetuneConfig) -> dict[str, str]:
    return {"message": "Finetune process has been started"}


class ActionMessage(BaseModel):
    uuid: str | None = None
    timestamp: str | None = None
    type: Literal["DASHBOARD", "TRAININGLOG", "ACTION", "TRAININGLOSS"] = "ACTION"
    action: str
    enabled: bool = False
    frequency: int | None = None


async def broadcast(text: str) -> None:
    for socket in list(_sockets):
        try:
            await socket.send_text(text)
        except Exception:  # noqa: BLE001  whatever the stack raises for a client gone: drop it, go on
            _sockets.discard(socket)


@app.websocket("/ws")
async def websocket_endpoint(socket: WebSocket) -> None:
    await socket.accept()
    _sockets.add(socket)
    try:
        while True:
            text = await socket.receive_text()
            try:
                parsed = json.loads(text)
            except ValueError:
                await broadcast("Error: Invalid JSON format.")
                continue
            try:
                message = ActionMessage.model_validate(parsed)
            except ValidationError:
                continue
            if message.type == "ACTION":
                frequency = "None" if message.frequency is None else str(message.frequency)
                await broadcast(f"Received and processed message: ACTION - {message.action} - "
                                f"{message.enabled} - {frequency}")
    except WebSocketDisconnect:
        pass
    finally:
        _sockets.discard(socket)
