"""Multimodal fine-tuning runs end to end: the start request writes the multimodal launch script, the launcher
stand-in streams into training.log and to every WebSocket client, a stop kills the run's tree through
LMM_pid.txt, and one run of either kind goes at a time; the multimodal schedule, set and carried out by the
schedule threads; the model hub address every launcher inherits."""

from __future__ import annotations

import json
import os
import re
import subprocess
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest
import requests
import websocket

from test_finetune_run import (
    FAKES,
    gone,
    kill_run_processes,
    receive_lines,
    run_processes,
    start_body,
    training_log,
    wait_for,
    worker_pids,
)
from test_finetune_schedule import local_text, schedule_file

BUSY = {"detail": "A fine-tuning run is already going: stop it before starting another"}


def lmm_body(sandbox_root: Path, **changes) -> dict:
    body = {
        "experiment_name": "vision run",
        "IMAGE_FOLDER": "~/data/images",
        "image_tower": "openai/clip-vit-large-patch14",
        "VIDEO_FOLDER": "~/data/videos",
        "video_tower": "LanguageBind/LanguageBind_Video_merge",
        "visible_devices": "0",
        "dataset": ["~/data/mllm_demo.json"],
        "max_length": 1024,
        "finetuning_type": "lora",
        "per_device_train_batch_size": 1,
        "lr_scheduler_type": "cosine",
        "save_strategy": "steps",
        "save_steps": 100,
        "learning_rate": "5e-5",
        "num_train_epochs": 1,
        "lora_r": 8,
        "lora_alpha": 16,
        "quantization_bit": "None",
        "deepspeed_config": "VRAM Only",
        "model_path": "~/model/Video-LLaVA-7B",
        "expand_config": "",
        "output_dir": str(sandbox_root / "runs"),
        "resume_from_checkpoint": "",
        "is_resume": False,
    }
    body.update(changes)
    return body


def lmm_schedule_body(sandbox_root: Path, **changes) -> dict:
    body = {
        "experiment_name": "夜間 vision",
        "visible_devices": "0",
        "dataset": "~/data/mllm_demo.json",
        "max_length": 1024,
        "finetuning_type": "lora",
        "num_layer_trainable": 2,
        "name_module_trainable": "all",
        "per_device_train_batch_size": 1,
        "lr_scheduler_type": "cosine",
        "save_strategy": "steps",
        "save_steps": 100,
        "learning_rate": "5e-5",
        "num_train_epochs": 1,
        "precision": "fp16",
        "lora_targets": "q_proj,v_proj",
        "lora_r": 8,
        "lora_alpha": 16,
        "quantization_bit": "None",
        "flash_attn": False,
        "deepspeed_config": "VRAM Only",
        "model_path": "~/model/Video-LLaVA-7B",
        "expand_config": "",
        "output_dir": str(sandbox_root / "runs"),
        "resume_from_checkpoint": "",
        "is_resume": False,
        "schedule_start_time": "2025-04-11 09:00:00",
        "schedule_end_time": "2025-04-11 18:00:00",
        "schedule_is_repeat": False,
        "schedule_repeat_start_time": "08:30:00",
        "schedule_repeat_end_time": "12:30:00",
        "is_schedule": True,
    }
    body.update(changes)
    return body


@dataclass(frozen=True)
class Kind:
    """The routes and files of one kind of fine-tuning run."""

    start: str
    end: str
    status: str
    pid_file: str
    body: Callable[..., dict]

    def is_running(self, service) -> bool:
        return requests.get(service.url(self.status), timeout=10).json()["is_training_running"]


KINDS = {
    "llm": Kind("/finetune_start", "/finetune_end", "/finetune_status", "pid.txt", start_body),
    "multimodal": Kind("/LMM_finetune_start", "/LMM_finetune_end", "/LMM_finetune_status", "LMM_pid.txt", lmm_body),
}
LLM, LMM = KINDS["llm"], KINDS["multimodal"]


@pytest.fixture
def training(rigd_factory, tmp_path):
    """start(scenario, settings=None, **env) -> (service, worker pid file): a service whose launch scripts find
    the conda and deepspeed stand-ins, the launcher recording HF_ENDPOINT in tmp_path/launcher-env.jsonl.
    Whatever the runs left behind is killed at the end."""
    services = []

    def start(scenario: str, settings: dict | None = None, **env):
        worker_pid = tmp_path / "worker.pid"
        service = rigd_factory(
            settings={"machine": {"conda_root": str(FAKES / "conda-root")}, **(settings or {})},
            env={
                "PATH": f"{FAKES}:{os.environ['PATH']}",
                "RIGD_FAKE_DEEPSPEED": scenario,
                "RIGD_FAKE_WORKER_PID": str(worker_pid),
                "RIGD_FAKE_LOG": str(tmp_path / f"fake-calls-{len(services)}.jsonl"),
                "RIGD_FAKE_ENV_LOG": str(tmp_path / "launcher-env.jsonl"),
                **env,
            },
        )
        services.append(service)
        return service, worker_pid

    yield start
    kill_run_processes(services)


@pytest.fixture
def decoy():
    """A process that belongs to no run; killed at the end."""
    process = subprocess.Popen(["sleep", "600"])
    yield process
    process.kill()
    process.wait()


def launcher_calls(service) -> list[list[str]]:
    """The argv of every launcher start, from the stand-ins' call log."""
    log = Path(service.sandbox.env["RIGD_FAKE_LOG"])
    calls = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    return [call for call in calls if call[0].endswith("/deepspeed")]


def pid_in(path: Path) -> int:
    return int(wait_for(lambda: path.exists() and path.read_text().strip()))


def test_run_streams_to_log_and_every_client_then_ends_by_itself(training):
    service, worker_pid = training("train", RIGD_FAKE_STEPS="6", RIGD_FAKE_STEP_SECONDS="0.1")
    clients = [websocket.create_connection(service.ws_url, timeout=20) for _ in range(2)]
    body = lmm_body(service.sandbox.root, visible_devices="0,1", save_steps=3)
    answer = requests.post(service.url(LMM.start), json=body, timeout=10)
    assert answer.status_code == 200
    assert answer.json() == {"message": "LMM Finetune process has been started"}
    assert LMM.is_running(service) is True
    workers = wait_for(lambda: worker_pids(worker_pid, 2))

    wait_for(lambda: not LMM.is_running(service))
    lines = training_log(service).read_text().splitlines(keepends=True)
    assert lines[-1] == "[INFO|trainer.py] Training completed.\n"
    for client in clients:
        assert receive_lines(client, len(lines)) == lines  # every line, in order, none lost
        client.close()
    assert all(gone(pid) for pid in workers)
    wait_for(lambda: not run_processes(service), timeout=10)

    # The run's checkpoint leads back to the run's own parameters, through either route.
    (run,) = (service.sandbox.root / "runs").iterdir()
    query = {"checkpoint_path": str(run / "output" / "checkpoint-6")}
    multimodal = requests.get(service.url("/LMM_resume_training_parameters"), params=query, timeout=10)
    llm = requests.get(service.url("/resume_training_parameters"), params=query, timeout=10)
    assert multimodal.status_code == 200 and multimodal.json() == llm.json()
    expected = {"experiment_name": "vision run", "precision": "fp16", "lora_targets": "q_proj,v_proj", "save_steps": 3}
    assert {name: multimodal.json()[name] for name in expected} == expected


def test_script_takes_dataset_names_template_and_its_own_pid_file(training):
    service, _ = training("quick")
    base, home = service.sandbox.base, service.sandbox.home
    datasets = ["~/data/mllm_demo.json", "/data/video clips/mllm_video_demo.v2.json"]
    body = lmm_body(service.sandbox.root, dataset=datasets, visible_devices="0,1")
    assert requests.post(service.url(LMM.start), json=body, timeout=10).status_code == 200
    wait_for(lambda: not LMM.is_running(service))

    script = (base / "run_training.sh").read_text()
    lines = [line.strip() for line in script.split("\n")]
    (run,) = (service.sandbox.root / "runs").iterdir()
    assert re.fullmatch(r"\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d", run.name)
    assert (run / "run_training.sh").read_text() == script

    assert lines[0] == "#!/bin/bash"
    assert lines[16:18] == ["--num_nodes 1 \\", f"{service.sandbox.checkouts[0]}/src/train.py \\"]
    assert "NCCL_SHM_DISABLE" not in script
    for line in (
        f'--model_name_or_path "{home}/model/Video-LLaVA-7B" \\',
        '--dataset "mllm_demo mllm_video_demo" \\',
        f'--output_dir "{run}/output/" \\',
        "--fp16 \\",
        "--lora_target q_proj,v_proj \\",
        "--lora_dropout 0.05 \\",
        "--template llava \\",
    ):
        assert line in lines
    assert lines[-1].startswith('--deepspeed "') and lines[-1].endswith(f'" & echo $! > {base}/LMM_pid.txt')
    for kept_out in ("data/images", "data/videos", "clip-vit", "LanguageBind"):
        assert kept_out not in script

    (launch,) = launcher_calls(service)
    assert launch[launch.index("--dataset") + 1] == "mllm_demo mllm_video_demo"  # one argument, both names
    assert (base / "LMM_pid.txt").read_text().strip().isdigit()
    assert not (base / "pid.txt").exists()


def test_stop_kills_launcher_and_workers_and_leaves_the_llm_pid_alone(training, decoy):
    service, worker_pid = training("train", RIGD_FAKE_STEPS="1000", RIGD_FAKE_STEP_SECONDS="0.1")
    (service.sandbox.base / "pid.txt").write_text(f"{decoy.pid}\n")
    body = lmm_body(service.sandbox.root, visible_devices="0,1")
    assert requests.post(service.url(LMM.start), json=body, timeout=10).status_code == 200
    workers = wait_for(lambda: worker_pids(worker_pid, 2))
    launcher = pid_in(service.sandbox.base / "LMM_pid.txt")
    wait_for(lambda: "| 3/1000 [" in training_log(service).read_text())

    answer = requests.get(service.url(LMM.end), timeout=10)
    assert answer.json() == {"message": "LMM Finetune process has been stopped"}
    assert LMM.is_running(service) is False  # at once, before the processes are gone
    for pid in (launcher, *workers):
        wait_for(lambda pid=pid: gone(pid), timeout=5)
    wait_for(lambda: not run_processes(service), timeout=10)
    assert decoy.poll() is None
    assert "| 1000/1000 [" not in training_log(service).read_text()


@pytest.mark.parametrize("first, second", [("multimodal", "llm"), ("llm", "multimodal")])
def test_a_run_of_either_kind_refuses_a_start_of_the_other(training, first, second):
    going, refused = KINDS[first], KINDS[second]
    service, worker_pid = training("train", RIGD_FAKE_STEPS="1000", RIGD_FAKE_STEP_SECONDS="0.1")
    base, root = service.sandbox.base, service.sandbox.root
    assert requests.post(service.url(going.start), json=going.body(root), timeout=10).status_code == 200
    (worker,) = wait_for(lambda: worker_pids(worker_pid, 1))
    launcher = pid_in(base / going.pid_file)
    script = (base / "run_training.sh").read_text()

    answer = requests.post(service.url(refused.start), json=refused.body(root), timeout=10)
    assert answer.status_code == 409
    assert answer.json() == BUSY
    time.sleep(0.5)  # nothing of the refused run may appear late either
    assert (base / "run_training.sh").read_text() == script
    assert (base / going.pid_file).read_text().strip() == str(launcher)
    assert not (base / refused.pid_file).exists()
    assert len(list((root / "runs").iterdir())) == 1
    assert (going.is_running(service), refused.is_running(service)) == (True, False)
    assert len(launcher_calls(service)) == 1

    # Once the run is stopped, the other kind may start.
    requests.get(service.url(going.end), timeout=10)
    worker_pid.unlink()
    assert requests.post(service.url(refused.start), json=refused.body(root), timeout=20).status_code == 200
    assert gone(launcher) and gone(worker)
    wait_for(lambda: worker_pids(worker_pid, 1))
    pid_in(base / refused.pid_file)
    requests.get(service.url(refused.end), timeout=10)
    wait_for(lambda: not run_processes(service), timeout=10)


@pytest.mark.parametrize(
    "field, value, refused_field",
    [
        ("experiment_name", 'x"; rm -rf ~; "', "experiment_name"),
        ("model_path", "~/model/$(reboot)", "model_path"),
        ("model_path", "~/model/qwen2\nreboot", "model_path"),
        ("dataset", ["~/data/mllm_demo.json", "/data/mllm video.json"], "dataset[1] (its name)"),
        ("visible_devices", "0;reboot", "visible_devices"),
        ("learning_rate", "5e-5 --do_predict", "learning_rate"),
    ],
)
def test_refused_value_writes_and_starts_nothing(training, field, value, refused_field):
    service, _ = training("quick")
    script = service.sandbox.base / "run_training.sh"
    script.write_text("#!/bin/bash\necho earlier script\n")
    body = lmm_body(service.sandbox.root, **{field: value})
    assert requests.post(service.url(LMM.start), json=body, timeout=10).status_code == 200  # answered at once
    wait_for(lambda: not LMM.is_running(service))
    wait_for(lambda: f"An error occurred: Refused {refused_field}" in service.stdout, timeout=5)
    time.sleep(0.3)
    assert script.read_text() == "#!/bin/bash\necho earlier script\n"
    assert not (service.sandbox.root / "runs").exists()
    assert not (service.sandbox.base / "LMM_pid.txt").exists()
    assert launcher_calls(service) == []


MISSING = object()


@pytest.mark.parametrize(
    "route, field, value",
    [
        (LMM.start, "is_resume", MISSING),
        (LMM.start, "VIDEO_FOLDER", MISSING),
        (LMM.start, "dataset", "~/data/mllm_demo.json"),
        ("/LMM_finetune_schedule", "dataset", ["~/data/mllm_demo.json"]),
        ("/LMM_finetune_schedule", "schedule_repeat_end_time", MISSING),
        ("/LMM_finetune_schedule", "is_schedule", MISSING),
    ],
)
def test_bad_body_is_422_and_changes_nothing(rigd, route, field, value):
    schedule_before = schedule_file(rigd).read_text(encoding="utf-8")
    body = (lmm_body if route == LMM.start else lmm_schedule_body)(rigd.sandbox.root)
    if value is MISSING:
        del body[field]
    else:
        body[field] = value
    answer = requests.post(rigd.url(route), json=body, timeout=10)
    assert answer.status_code == 422
    assert answer.json()["detail"][0]["loc"][:2] == ["body", field]
    time.sleep(0.3)
    assert LMM.is_running(rigd) is False
    assert not (rigd.sandbox.base / "run_training.sh").exists()
    assert schedule_file(rigd).read_text(encoding="utf-8") == schedule_before


def test_set_schedule_then_read_it_back_through_either_route(rigd):
    body = lmm_schedule_body(rigd.sandbox.root)
    answer = requests.post(rigd.url("/LMM_finetune_schedule"), json=body, timeout=10)
    assert answer.status_code == 200
    assert answer.json() == {"message": "Finetune schedule has been set successfully"}

    # The LLM record's members in its order, less the multi-node ones.
    record = {
        "is_schedule": True,
        "experiment_name": "夜間 vision",
        "is_resume": False,
        "resume_from_checkpoint": "",
        "visible_devices": "0",
        "model_path": "~/model/Video-LLaVA-7B",
        "dataset": "~/data/mllm_demo.json",
        "learning_rate": "5e-5",
        "num_train_epochs": 1,
        "per_device_train_batch_size": 1,
        "lr_scheduler_type": "cosine",
        "save_strategy": "steps",
        "save_steps": 100,
        "precision": "fp16",
        "finetuning_type": "lora",
        "lora_targets": "q_proj,v_proj",
        "deepspeed_config": "VRAM Only",
        "flash_attn": False,
        "max_length": 1024,
        "num_layer_trainable": 2,
        "name_module_trainable": "all",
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
    }
    expected = {"finetune_schedule": [record]}
    assert schedule_file(rigd).read_text(encoding="utf-8") == json.dumps(expected, indent=4)
    for route in ("/LMM_schedule_parameter", "/schedule_parameter"):
        answer = requests.get(rigd.url(route), timeout=10)
        assert answer.status_code == 200
        assert answer.json() == expected
        assert list(answer.json()["finetune_schedule"][0]) == list(record)

    schedule_file(rigd).unlink()
    assert requests.get(rigd.url("/LMM_schedule_parameter"), timeout=10).status_code == 500


def test_schedule_threads_start_and_stop_a_multimodal_run(training):
    service, worker_pid = training("long", settings={"schedule": {"check_interval_seconds": 1}})
    base, root = service.sandbox.base, service.sandbox.root

    # The window is open: the start thread launches a multimodal run from the one dataset file.
    window = {"schedule_start_time": local_text(-3600), "schedule_end_time": local_text(3600)}
    body = lmm_schedule_body(root, dataset="/data/video/mllm_video_demo.json", **window)
    assert requests.post(service.url("/LMM_finetune_schedule"), json=body, timeout=10).status_code == 200
    worker = int(wait_for(lambda: worker_pid.exists() and worker_pid.read_text().strip(), timeout=30))
    launcher = pid_in(base / "LMM_pid.txt")
    assert (LMM.is_running(service), LLM.is_running(service)) == (True, False)
    script = (base / "run_training.sh").read_text()
    assert '--dataset "mllm_video_demo" \\' in script
    assert script.endswith(f"> {base}/LMM_pid.txt")
    (run,) = (root / "runs").iterdir()
    (run / "output" / "checkpoint-50").mkdir(parents=True)
    (run / "output" / "trainer_log.jsonl").write_text('{"current_steps": 50, "percentage": 40.0}\n')

    # The window is over: the stop thread stops the run and books its resumption from the newest checkpoint.
    window = {"schedule_start_time": local_text(-7200), "schedule_end_time": local_text(-3600)}
    body = lmm_schedule_body(root, dataset="/data/video/mllm_video_demo.json", **window)
    assert requests.post(service.url("/LMM_finetune_schedule"), json=body, timeout=10).status_code == 200
    record = wait_for(
        lambda: (r := json.loads(schedule_file(service).read_text())["finetune_schedule"][0])["is_resume"] and r,
        timeout=30,
    )
    assert record["resume_from_checkpoint"] == str(run / "output" / "checkpoint-50")
    assert record["percentage"] == 40.0
    assert "is_multinode" not in record
    for pid in (launcher, worker):
        wait_for(lambda pid=pid: gone(pid), timeout=10)
    wait_for(lambda: LMM.is_running(service) is False)
    assert len(launcher_calls(service)) == 1


def test_license_answers_the_same_text_as_the_llm_route(rigd):
    folder = rigd.sandbox.base / "src" / "config"
    for lang, file in (("zh-tw", "LICENSE_zh-tw.txt"), ("zh-cn", "LICENSE_zh-cn.txt"), ("en", "LICENSE.txt")):
        multimodal = requests.get(rigd.url("/LMM_license"), params={"lang": lang}, timeout=10)
        assert multimodal.status_code == 200
        assert multimodal.json() == (folder / file).read_text(encoding="utf-8")
        assert multimodal.json() == requests.get(rigd.url("/license"), params={"lang": lang}, timeout=10).json()


@pytest.mark.parametrize(
    "settings, expected",
    [
        (None, "https://huggingface.co"),
        ({"model_hub": {"mirror_endpoint": "https://mirror.example"}}, "https://mirror.example"),
        ({"model_hub": {"mirror_endpoint": ""}}, "https://huggingface.co"),
    ],
)
def test_launcher_inherits_the_model_hub_address(training, tmp_path, settings, expected):
    # An address inherited by the service does not reach its runs: the setting decides.
    service, _ = training("quick", settings=settings, HF_ENDPOINT="https://inherited.example")
    assert requests.post(service.url(LMM.start), json=lmm_body(service.sandbox.root), timeout=10).status_code == 200
    wait_for(lambda: not LMM.is_running(service))
    log = tmp_path / "launcher-env.jsonl"
    assert [json.loads(line) for line in log.read_text().splitlines()] == [{"HF_ENDPOINT": expected}]
