"""A fine-tuning run end to end: the start request writes the script, the launcher stand-in streams its
output into training.log and to every WebSocket client, and a stop request kills the whole tree."""

from __future__ import annotations

import json
import os
import re
import signal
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
    """A service whose launch scripts find the conda and deepspeed stand-ins; extra keywords go to the
    environment (RIGD_FAKE_STEPS...). Whatever the run left behind is killed at the end, so a failing test
    strands no process."""
    services = []

    def start(scenario: str, **env):
        worker_pid = tmp_path / f"worker-{scenario}.pid"
        service = rigd_factory(
            settings={"machine": {"conda_root": str(FAKES / "conda-root")}},
            env={
                "PATH": f"{FAKES}:{os.environ['PATH']}",
                "RIGD_FAKE_DEEPSPEED": scenario,
                "RIGD_FAKE_WORKER_PID": str(worker_pid),
                "RIGD_FAKE_LOG": str(tmp_path / "fake-calls.jsonl"),
                **env,
            },
        )
        services.append(service)
        return service, worker_pid

    yield start
    kill_run_processes(services)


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


def gone(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def kill_run_processes(services) -> None:
    """Kills whatever the services' runs left behind, so a failing test strands no process."""
    for service in services:
        for pid in run_processes(service):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def run_processes(service) -> list[int]:
    """Live processes of the service's runs, found by the stand-in log variable that they inherit (orphans
    included, whatever became of their parent); the service itself aside."""
    marker = f"\0RIGD_FAKE_LOG={service.sandbox.env['RIGD_FAKE_LOG']}\0".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == service.process.pid:
            continue
        try:
            if marker in b"\0" + (entry / "environ").read_bytes() and not gone(int(entry.name)):
                found.append(int(entry.name))
        except (FileNotFoundError, PermissionError, ProcessLookupError):
            pass
    return found


def worker_pids(worker_pid: Path, count: int) -> list[int] | None:
    pids = worker_pid.read_text().split() if worker_pid.exists() else []
    return [int(pid) for pid in pids] if len(pids) == count else None


def receive_lines(client, count: int) -> list[str]:
    received = []
    while len(received) < count:
        message = json.loads(client.recv())
        assert message["type"] == "TRAININGLOG"
        received.append(message["training_log"])
    return received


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
        wait_for(lambda pid=pid: gone(pid))
    # The service kept answering while the run streamed, and still does.
    assert requests.get(service.url("/logs"), timeout=10).status_code == 200


def test_training_run_streams_every_line_writes_its_outputs_and_ends_by_itself(training):
    service, worker_pid = training("train", RIGD_FAKE_STEPS="8", RIGD_FAKE_STEP_SECONDS="0.1")
    client = websocket.create_connection(service.ws_url, timeout=20)
    body = start_body(service.sandbox.root, visible_devices="0,1", save_steps=3)
    assert requests.post(service.url("/finetune_start"), json=body, timeout=10).status_code == 200
    assert status(service) is True
    workers = wait_for(lambda: worker_pids(worker_pid, 2))

    (run,) = (service.sandbox.root / "runs").iterdir()
    parameters = requests.get(service.url("/training_parameters"), timeout=10).json()
    names = ("num_gpus", "dataset", "output_dir", "save_steps", "experiment_name")
    assert {name: parameters.get(name) for name in names} == {
        "num_gpus": "2",
        "dataset": '"alpaca_demo"',
        "output_dir": f'"{run}/output/"',
        "save_steps": "3",
        "experiment_name": "demo run",
    }

    wait_for(lambda: not status(service))
    lines = training_log(service).read_text().splitlines(keepends=True)
    assert receive_lines(client, len(lines)) == lines  # every line, in order, none lost
    client.close()
    progress = [re.search(r"\| (\d+)/8 \[.*it/s\]$", line) for line in lines]
    assert [int(match[1]) for match in progress if match] == list(range(1, 9))
    assert lines[-1] == "[INFO|trainer.py] Training completed.\n"

    output = run / "output"
    steps = [json.loads(line) for line in (output / "trainer_log.jsonl").read_text().splitlines()]
    assert [(step["current_steps"], step["total_steps"]) for step in steps] == [(n, 8) for n in range(1, 9)]
    assert steps[-1]["percentage"] == 100.0
    checkpoints = sorted(folder.name for folder in output.glob("checkpoint-*"))
    assert checkpoints == ["checkpoint-3", "checkpoint-6", "checkpoint-8"]
    assert all((output / "checkpoint-8" / f"rng_state_{rank}.pth").is_file() for rank in (0, 1))
    assert all(gone(pid) for pid in workers)
    wait_for(lambda: not run_processes(service), timeout=10)


def test_stop_during_training_ends_launcher_and_every_worker(training):
    service, worker_pid = training("train", RIGD_FAKE_STEPS="1000", RIGD_FAKE_STEP_SECONDS="0.1")
    body = start_body(service.sandbox.root, visible_devices="0,1,2")
    assert requests.post(service.url("/finetune_start"), json=body, timeout=10).status_code == 200
    workers = wait_for(lambda: worker_pids(worker_pid, 3))
    launcher = int(wait_for(lambda: (service.sandbox.base / "pid.txt").read_text().strip()))
    wait_for(lambda: "| 3/1000 [" in training_log(service).read_text())
    assert {launcher, *workers} <= set(run_processes(service))  # the finder sees the run it must see gone

    answer = requests.get(service.url("/finetune_end"), timeout=10)
    assert answer.json() == {"message": "Finetune process has been stopped"}
    assert status(service) is False
    for pid in (launcher, *workers):
        wait_for(lambda pid=pid: gone(pid), timeout=10)
    wait_for(lambda: not run_processes(service), timeout=10)
    assert "| 1000/1000 [" not in training_log(service).read_text()


def test_second_start_while_a_run_goes_is_refused_and_a_start_after_a_stop_waits(training):
    service, worker_pid = training("train", RIGD_FAKE_STEPS="1000", RIGD_FAKE_STEP_SECONDS="0.1")
    body = start_body(service.sandbox.root)
    assert requests.post(service.url("/finetune_start"), json=body, timeout=10).status_code == 200
    (worker,) = wait_for(lambda: worker_pids(worker_pid, 1))
    pid_file = service.sandbox.base / "pid.txt"
    launcher = int(wait_for(lambda: pid_file.read_text().strip()))
    script = (service.sandbox.base / "run_training.sh").read_text()

    second = requests.post(service.url("/finetune_start"), json=start_body(service.sandbox.root), timeout=10)
    assert second.status_code == 409
    assert second.json() == {"detail": "A fine-tuning run is already going: stop it before starting another"}
    time.sleep(0.5)  # nothing of a second run may appear late either
    assert pid_file.read_text().strip() == str(launcher)
    assert (service.sandbox.base / "run_training.sh").read_text() == script
    assert len(list((service.sandbox.root / "runs").iterdir())) == 1
    assert status(service) is True

    # A stop reaches the one run; a start right after it waits for that run's processes to go.
    requests.get(service.url("/finetune_end"), timeout=10)
    worker_pid.unlink()
    again = requests.post(service.url("/finetune_start"), json=body, timeout=20)
    assert again.status_code == 200
    assert gone(launcher) and gone(worker)
    wait_for(lambda: worker_pids(worker_pid, 1))
    assert int(wait_for(lambda: pid_file.read_text().strip() != str(launcher) and pid_file.read_text().strip()))
    requests.get(service.url("/finetune_end"), timeout=10)
    wait_for(lambda: not run_processes(service), timeout=10)


def test_unknown_dataset_fails_before_any_worker_and_the_run_ends(training):
    service, worker_pid = training("train")
    client = websocket.create_connection(service.ws_url, timeout=20)
    body = start_body(service.sandbox.root, dataset="/data/missing.json")
    assert requests.post(service.url("/finetune_start"), json=body, timeout=10).status_code == 200
    wait_for(lambda: not status(service))

    error = "ValueError: Undefined dataset missing in dataset_info.json.\n"
    lines = training_log(service).read_text().splitlines(keepends=True)
    assert error in lines
    assert receive_lines(client, len(lines)) == lines
    client.close()
    assert not worker_pid.exists()
    (run,) = (service.sandbox.root / "runs").iterdir()
    assert not (run / "output" / "trainer_log.jsonl").exists()
    wait_for(lambda: not run_processes(service), timeout=10)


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
    multimodal = requests.get(rigd.url("/finetune_options?task=LMM"), timeout=10).json()
    assert list(multimodal)[-4:] == ["IMAGE_FOLDER", "VIDEO_FOLDER", "image_tower", "video_tower"]
    assert multimodal["model_config"]["options"][0]["path"] == str(rigd.home / "model" / "Video-LLaVA-7B")
    english = requests.get(rigd.url("/license?lang=fr"), timeout=10)
    chinese = requests.get(rigd.url("/license?lang=zh-cn"), timeout=10)
    assert english.status_code == chinese.status_code == 200
    assert english.json().startswith("Software Licence Agreement")
    assert chinese.json().startswith("软件许可协议")
