"""The fine-tuning schedule: setting it and reading it back, and the schedule threads carrying it out with the
launcher stand-in (a run started when its window opens, stopped when it closes, its progress recorded)."""

from __future__ import annotations

import json
import os
import time
from pathlib import Path

import pytest
import requests

from test_finetune_run import FAKES, start_body


def schedule_body(sandbox_root: Path, **changes) -> dict:
    """A start body plus the schedule's own fields; the multi-node fields are left to their defaults."""
    body = start_body(sandbox_root, experiment_name="nightly 訓練", name_module_trainable="mlp")
    for optional in ("is_multinode", "multinode_info", "is_tp"):
        del body[optional]
    body.update({"is_schedule": True, "IMAGE_FOLDER": "/images", "video_tower": "LanguageBind"})
    body.update(changes)
    return body


def schedule_file(service) -> Path:
    return service.sandbox.base / "src" / "lib" / "source" / "config" / "schedule.json"


def local_text(seconds_from_now: float) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() + seconds_from_now))


def wait_for(condition, timeout: float = 30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("condition not reached in time")


def test_set_schedule_then_read_it_back(rigd):
    body = schedule_body(rigd.sandbox.root, multinode_info=[{"port": "enp5s0", "GPUs": ["RTX 4090"], "note": 1}])
    answer = requests.post(rigd.url("/finetune_schedule"), json=body, timeout=10)
    assert answer.status_code == 200
    assert answer.json() == {"message": "Finetune schedule has been set successfully"}

    expected_record = {
        "is_schedule": True,
        "experiment_name": "nightly 訓練",
        "is_resume": False,
        "resume_from_checkpoint": "",
        "visible_devices": "0",
        "model_path": body["model_path"],
        "dataset": "/data/alpaca_demo.json",
        "learning_rate": "5e-5",
        "num_train_epochs": 1,
        "per_device_train_batch_size": 2,
        "lr_scheduler_type": "cosine",
        "save_strategy": "steps",
        "save_steps": 100,
        "precision": "bf16",
        "finetuning_type": "lora",
        "lora_targets": "q_proj,v_proj",
        "deepspeed_config": "VRAM",
        "flash_attn": False,
        "max_length": 1024,
        "num_layer_trainable": 2,
        "name_module_trainable": "mlp",
        "lora_r": 8,
        "lora_alpha": 16,
        "lora_dropout": 0.05,
        "quantization_bit": "None",
        "expand_config": "",
        "output_dir": body["output_dir"],
        "schedule_start_time": "2025-04-11 09:00:00",
        "schedule_end_time": "2025-04-11 18:00:00",
        "schedule_is_repeat": False,
        "schedule_repeat_start_time": "08:30:00",
        "schedule_repeat_end_time": "12:30:00",
        "percentage": 0,
        "is_multinode": False,
        "multinode_info": [{"port": "enp5s0", "GPUs": ["RTX 4090"], "note": 1}],
        "is_tp": False,
    }
    expected = {"finetune_schedule": [expected_record]}
    answer = requests.get(rigd.url("/schedule_parameter"), timeout=10)
    assert answer.status_code == 200
    assert answer.json() == expected
    assert list(answer.json()["finetune_schedule"][0]) == list(expected_record)
    # The file as Python's json.dump(..., indent=4) writes it: ASCII escapes, no final line feed.
    assert schedule_file(rigd).read_text(encoding="utf-8") == json.dumps(expected, indent=4)

    # GET answers the file as it stands, whatever wrote it.
    schedule_file(rigd).write_text('{"finetune_schedule": [{"is_schedule": false, "percentage": 40.0}]}')
    assert requests.get(rigd.url("/schedule_parameter"), timeout=10).text == (
        '{"finetune_schedule":[{"is_schedule":false,"percentage":40.0}]}'
    )


MISSING = object()


@pytest.mark.parametrize(
    "field, value",
    [
        ("is_schedule", MISSING),
        ("learning_rate", 0.00005),
        ("schedule_is_repeat", None),
        ("multinode_info", [{"GPUs": []}]),
    ],
)
def test_bad_schedule_body_is_422_and_writes_nothing(rigd, field, value):
    before = schedule_file(rigd).read_text(encoding="utf-8")
    body = schedule_body(rigd.sandbox.root)
    if value is MISSING:
        del body[field]
    else:
        body[field] = value
    answer = requests.post(rigd.url("/finetune_schedule"), json=body, timeout=10)
    assert answer.status_code == 422
    assert answer.json()["detail"][0]["loc"][:2] == ["body", field]
    assert schedule_file(rigd).read_text(encoding="utf-8") == before


def test_unreadable_schedule_file_is_500(rigd):
    schedule_file(rigd).unlink()
    assert requests.get(rigd.url("/schedule_parameter"), timeout=10).status_code == 500


def test_schedule_threads_start_and_stop_the_booked_run(rigd_factory, tmp_path):
    worker_pid = tmp_path / "worker.pid"
    service = rigd_factory(
        settings={"machine": {"conda_root": str(FAKES / "conda-root")}, "schedule": {"check_interval_seconds": 1}},
        env={
            "PATH": f"{FAKES}:{os.environ['PATH']}",
            "RIGD_FAKE_DEEPSPEED": "long",
            "RIGD_FAKE_WORKER_PID": str(worker_pid),
        },
    )
    def status() -> bool:
        return requests.get(service.url("/finetune_status"), timeout=10).json()["is_training_running"]

    root = service.sandbox.root

    # The window is open: the start thread launches the run.
    body = schedule_body(root, schedule_start_time=local_text(-3600), schedule_end_time=local_text(3600))
    assert requests.post(service.url("/finetune_schedule"), json=body, timeout=10).status_code == 200
    worker = int(wait_for(lambda: worker_pid.exists() and worker_pid.read_text().strip()))
    assert status() is True
    run = wait_for(lambda: [folder for folder in (root / "runs").iterdir() if folder.is_dir()])[0]
    (run / "output" / "checkpoint-50").mkdir(parents=True)
    (run / "output" / "trainer_log.jsonl").write_text('{"current_steps": 50, "percentage": 40.0}\n')

    # The window is over: the stop thread stops the run and books its resumption from the newest checkpoint.
    body = schedule_body(root, schedule_start_time=local_text(-7200), schedule_end_time=local_text(-3600))
    assert requests.post(service.url("/finetune_schedule"), json=body, timeout=10).status_code == 200
    record = wait_for(
        lambda: (r := json.loads(schedule_file(service).read_text())["finetune_schedule"][0])["is_resume"] and r
    )
    assert record["resume_from_checkpoint"] == str(run / "output" / "checkpoint-50")
    assert record["percentage"] == 40.0
    assert record["is_schedule"] is True
    wait_for(lambda: not Path(f"/proc/{worker}").exists() or "Z" in Path(f"/proc/{worker}/stat").read_text().split(")")[-1][:3])
    wait_for(lambda: status() is False)
