"""A fine-tuning run end to end: the start request writes the script, the launcher stand-in streams its
output into training.log and to every WebSocket client, and a stop request kills the whole tree."""

from __future__ import annotations

import json
import os
import time
from pathlib import Path

import pytest
import requests
import websocket

FAKES = Path(__file__).resolve().parents[1] / "fakes"


def start_body(sandbox_root: Path, **changes) -> dict:
    body = {
        "experiment_name": "demo run",
        "visible_devices": "0",
        "dataset": "/data/alpaca_demo.json",
        "max_length": "1024",
        "finetuning_type": "lora",
        "num_layer_trainable": 2,
        "name_module_trainable": "all",
        "per_device_train_batch_size": 2,
        "lr_scheduler_type": "cosine",
        "save_strategy": "steps",
        "save_steps": 100,
        "learning_rate": "5e-5",
        "num_train_epochs": 1,
        "precision": "bf16",
        "lora_targets": "q_proj,v_proj",
        "lora_r": 8,
        "lora_alpha": 16,
        "quantization_bit": "None",
        "flash_attn": False,
        "deepspeed_config": "VRAM",
        "model_path": str(sandbox_root / "model"),
        "expand_config": "",
        "output_dir": str(sandbox_root / "runs"),
        "resume_from_checkpoint": "",
        "is_resume": False,
        "is_multinode": False,
        "multinode_info": [],
        "is_tp": False,
    }
    body.update(changes)
    return body


@pytest.fixture
def training(rigd_factory, tmp_path):
    """A service whose launch scripts find the conda and deepspeed stand-ins."""

    def start(scenario: str):
        worker_pid = tmp_path / f"worker-{scenario}.pid"
        service = rigd_factory(
            settings={"machine": {"conda_root": str(FAKES / "conda-root")}},
            env={
                "PATH": f"{FAKES}:{os.environ['PATH']}",
                "RIGD_FAKE_DEEPSPEED": scenario,
                "RIGD_FAKE_WORKER_PID": str(worker_pid),
                "RIGD_FAKE_LOG": str(tmp_path / "fake-calls.jsonl"),
            },
        )
        return service, worker_pid

    return start


def wait_for(condition, timeout: float = 20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("condition not reached in time")


def status(service) -> bool:
    return requests.get(service.url("/finetune_status"), timeout=10).json()["is_training_running"]


def training_log(service) -> Path:
    return service.sandbox.base / "src" / "lib" / "log" / "training.log"


def test_run_streams_to_log_and_every_client_then_ends_by_itself(training):
    service, _ = training("quick")
    clients = [websocket.create_connection(service.ws_url, timeout=20) for _ in range(2)]
    answer = requests.post(service.url("/finetune_start"), json=start_body(service.sandbox.root), timeout=10)
    assert answer.status_code == 200
    assert answer.json() == {"message": "Finetune process has been started"}
    assert status(service) is True

    expected = [
        "[INFO] launching training\n",
        "{'loss': 1.234, 'learning_rate': 5e-05, 'epoch': 0.5}\n",
        "progress without a final newline",
    ]
    for client in clients:
        received = []
        while len(received) < len(expected):
            message = json.loads(client.recv())
            assert list(message)[:3] == ["uuid", "timestamp", "type"]
            assert message["type"] == "TRAININGLOG"
            received.append(message["training_log"])
        assert received == expected
        client.close()
    wait_for(lambda: not status(service))
    assert training_log(service).read_text() == "".join(expected)
    script = (service.sandbox.base / "run_training.sh").read_text()
    assert script.endswith("> " + str(service.sandbox.base / "pid.txt"))
    runs = list((service.sandbox.root / "runs").iterdir())
    assert len(runs) == 1 and (runs[0] / "run_training.sh").read_text() == script


def test_stop_kills_launcher_and_workers(training):
    service, worker_pid = training("long")
    requests.post(service.url("/finetune_start"), json=start_body(service.sandbox.root), timeout=10)
    wait_for(lambda: worker_pid.exists() and worker_pid.read_text().strip())
    launcher = int(wait_for(lambda: (service.sandbox.base / "pid.txt").read_text().strip()))
    worker = int(worker_pid.read_text())
    wait_for(lambda: "step 3" in training_log(service).read_text())

    answer = requests.get(service.url("/finetune_end"), timeout=10)
    assert answer.json() == {"message": "Finetune process has been stopped"}
    assert status(service) is False  # at once, before the processes are gone
    for pid in (launcher, worker):
        wait_for(lambda pid=pid: not Path(f"/proc/{pid}").exists() or "Z" in Path(f"/proc/{pid}/stat").read_text().split(")")[-1][:3])
    # The service kept answering while the run streamed, and still does.
    assert requests.get(service.url("/logs"), timeout=10).status_code == 200


def test_refused_values_write_nothing_and_bad_body_is_422(training):
    service, _ = training("quick")
    script = service.sandbox.base / "run_training.sh"
    script.write_text("#!/bin/bash\necho earlier script\n")
    before = script.read_text()
    answer = requests.post(
        service.url("/finetune_start"),
        json=start_body(service.sandbox.root, experiment_name='x"; rm -rf ~; "'),
        timeout=10,
    )
    assert answer.status_code == 200  # the start answers at once; the run ends without launching
    wait_for(lambda: not status(service))
    time.sleep(0.3)
    assert script.read_text() == before
    assert not (service.sandbox.root / "runs").exists()

    answer = requests.post(
        service.url("/finetune_start"), json=start_body(service.sandbox.root, learning_rate=0.00005), timeout=10
    )
    assert answer.status_code == 422
    assert answer.json()["detail"][0]["loc"] == ["body", "learning_rate"]


def test_options_and_license(rigd):
    options = requests.get(rigd.url("/finetune_options"), timeout=10).json()
    assert options["visible_devices"]["options"] == []  # no GPU tool answers here
    assert requests.get(rigd.url("/finetune_options?task=llm"), timeout=10).json() is None
    english = requests.get(rigd.url("/license?lang=fr"), timeout=10)
    chinese = requests.get(rigd.url("/license?lang=zh-cn"), timeout=10)
    assert english.status_code == chinese.status_code == 200
    assert english.json().startswith("Software Licence Agreement")
    assert chinese.json().startswith("软件许可协议")
