"""A run's parameters read back from its launch script: the current script of the utility folder, and the copy in
the run directory that owns a checkpoint, typed for the form that resumes it."""

from __future__ import annotations

import json
import os
import time
from pathlib import Path

import pytest
import requests

from test_finetune_run import FAKES, start_body

# A single-node LoRA script as the script writer lays it out; {home}, {run} and {base} are filled in per sandbox.
SCRIPT = """#!/bin/bash
                EXPERIMENT_NAME="demo run"
                eval "$(/opt/miniconda3/bin/conda shell.bash hook)"
                cd {home}
                conda activate llama_factory
                export CUDA_VISIBLE_DEVICES=0,1
                deepspeed --num_gpus 2 \\
                --num_nodes 1 \\
                /opt/LLaMA-Factory/src/train.py \\
                --stage sft \\
                --model_name_or_path "{home}/model/Llama-2-7b-chat-hf" \\
                --do_train \\
                 \\
                --dataset_dir {home}/data \\
                --dataset "oaast_sft" \\
                --max_length 2048 \\
                --finetuning_type lora \\
                --output_dir "{run}/output/" \\
                --overwrite_cache \\
                --per_device_train_batch_size 4 \\
                --lr_scheduler_type cosine \\
                --save_strategy steps \\
                --save_steps 500 \\
                --learning_rate 5e-5 \\
                --num_train_epochs 3 \\
                --fp16 \\
                --lora_target q_proj,v_proj \\
                --lora_r 8 \\
                --lora_alpha 16 \\
                --lora_dropout 0.05 \\
                --quantization_bit 4 \\
                --flash_attn True \\
                --template default \\
                --deepspeed "/opt/LLaMA-Factory/deepspeed/deepspeed_stage1.json" & echo $! > {base}/pid.txt"""

RESUME_TEXT = (
    '{"experiment_name":"demo run","learning_rate":5e-05,"num_train_epochs":3,"per_device_train_batch_size":4,'
    '"lr_scheduler_type":"cosine","save_strategy":"steps","save_steps":500,"precision":"fp16",'
    '"finetuning_type":"lora","lora_targets":"q_proj,v_proj","flash_attn":true,"max_length":2048,"lora_r":8,'
    '"lora_alpha":16.0,"lora_dropout":0.05,"quantization_bit":"4"}'
)


def script_for(sandbox, run: Path) -> str:
    return SCRIPT.format(home=sandbox.home, run=run, base=sandbox.base)


@pytest.fixture
def finished_run(rigd):
    """A service and a finished run's directory: its script copy, trainer log and checkpoint folders."""
    run = rigd.sandbox.root / "runs" / "2025-04-11-09-00-00"
    output = run / "output"
    for step in (500, 1000):
        (output / f"checkpoint-{step}").mkdir(parents=True)
        (output / f"checkpoint-{step}" / "rng_state_0.pth").write_bytes(b"state")
    (run / "run_training.sh").write_text(script_for(rigd.sandbox, run))
    (output / "trainer_log.jsonl").write_text(
        '{"current_steps": 1000, "total_steps": 1500, "loss": 0.8, "percentage": 66.67, "remaining_time": "0:05:00"}\n'
    )
    return rigd, run


def resume_parameters(service, checkpoint_path: str) -> requests.Response:
    return requests.get(
        service.url("/resume_training_parameters"), params={"checkpoint_path": checkpoint_path}, timeout=10
    )


def test_training_parameters_of_the_current_script(rigd):
    answer = requests.get(rigd.url("/training_parameters"), timeout=10)
    assert answer.status_code == 200
    assert answer.json() == {}  # no script yet

    run = rigd.sandbox.root / "runs" / "2025-04-11-09-00-00"
    (rigd.sandbox.base / "run_training.sh").write_text(script_for(rigd.sandbox, run))
    answer = requests.get(rigd.url("/training_parameters"), timeout=10)
    assert answer.status_code == 200
    home = rigd.sandbox.home
    expected = {
        "num_gpus": "2",
        "num_nodes": "1",
        "stage": "sft",
        "model_name_or_path": f'"{home}/model/Llama-2-7b-chat-hf"',
        "dataset_dir": f"{home}/data",
        "dataset": '"oaast_sft"',
        "max_length": "2048",
        "finetuning_type": "lora",
        "output_dir": f'"{run}/output/"',
        "per_device_train_batch_size": "4",
        "lr_scheduler_type": "cosine",
        "save_strategy": "steps",
        "save_steps": "500",
        "learning_rate": "5e-5",
        "num_train_epochs": "3",
        "lora_target": "q_proj,v_proj",
        "lora_r": "8",
        "lora_alpha": "16",
        "lora_dropout": "0.05",
        "quantization_bit": "4",
        "flash_attn": "True",
        "template": "default",
        "precision": "fp16",
        "experiment_name": "demo run",
    }
    assert answer.json() == expected
    assert list(answer.json()) == list(expected)  # in the script's order


def test_resume_parameters_however_the_checkpoint_path_is_written(finished_run):
    service, run = finished_run
    checkpoint = f"{run}/output/checkpoint-500"
    for written in (checkpoint, checkpoint.replace("/", "%2f"), checkpoint + "/"):
        answer = resume_parameters(service, written)
        assert answer.status_code == 200, written
        assert answer.text == RESUME_TEXT, written
    # Slashes encoded in the address itself arrive as slashes.
    encoded = checkpoint.replace("/", "%2F")
    answer = requests.get(service.url(f"/resume_training_parameters?checkpoint_path={encoded}"), timeout=10)
    assert answer.text == RESUME_TEXT
    # Reading changes nothing in the run.
    assert (run / "output" / "checkpoint-500" / "rng_state_0.pth").exists()


def test_resume_parameters_of_a_run_without_a_script(finished_run):
    service, run = finished_run
    (run / "run_training.sh").unlink()
    answer = resume_parameters(service, f"{run}/output/checkpoint-1000")
    assert answer.status_code == 200
    assert answer.text == (
        '{"experiment_name":"","learning_rate":0,"num_train_epochs":0,"per_device_train_batch_size":0,'
        '"lr_scheduler_type":null,"save_strategy":null,"save_steps":0,"precision":null,"finetuning_type":null,'
        '"lora_targets":null,"flash_attn":false,"max_length":0,"lora_r":0,"lora_alpha":0.0,"lora_dropout":0.0,'
        '"quantization_bit":"None"}'
    )


def test_resume_parameters_that_do_not_convert_answer_500(finished_run):
    service, run = finished_run
    script = run / "run_training.sh"
    script.write_text(script.read_text().replace("--num_train_epochs 3", "--num_train_epochs 2.5"))
    answer = resume_parameters(service, f"{run}/output/checkpoint-500")
    assert answer.status_code == 500
    detail = answer.json()["detail"]
    assert "num_train_epochs" in detail and "2.5" in detail


def test_resume_parameters_require_the_checkpoint_path(rigd):
    answer = requests.get(rigd.url("/resume_training_parameters"), timeout=10)
    assert answer.status_code == 422
    assert answer.json() == {
        "detail": [{"type": "missing", "loc": ["query", "checkpoint_path"], "msg": "Field required", "input": None}]
    }


def test_parameters_of_a_script_the_service_wrote(rigd_factory, tmp_path):
    """The readers agree with the script writer: a real start, then both endpoints on what it wrote."""
    service = rigd_factory(
        settings={"machine": {"conda_root": str(FAKES / "conda-root")}},
        env={
            "PATH": f"{FAKES}:{os.environ['PATH']}",
            "RIGD_FAKE_DEEPSPEED": "quick",
            "RIGD_FAKE_LOG": str(tmp_path / "fake-calls.jsonl"),
        },
    )
    root = service.sandbox.root
    answer = requests.post(service.url("/finetune_start"), json=start_body(root), timeout=10)
    assert answer.status_code == 200
    deadline = time.monotonic() + 20
    while requests.get(service.url("/finetune_status"), timeout=10).json()["is_training_running"]:
        assert time.monotonic() < deadline, "the run did not end"
        time.sleep(0.05)
    (run,) = (root / "runs").iterdir()

    current = requests.get(service.url("/training_parameters"), timeout=10).json()
    assert current == {
        "num_gpus": "1",
        "num_nodes": "1",
        "stage": "sft",
        "model_name_or_path": f'"{root}/model"',
        "dataset_dir": f"{service.sandbox.home}/data",
        "dataset": '"alpaca_demo"',
        "max_length": "1024",
        "finetuning_type": "lora",
        "output_dir": f'"{run}/output/"',
        "per_device_train_batch_size": "2",
        "gradient_accumulation_steps": "1",
        "lr_scheduler_type": "cosine",
        "logging_steps": "1",
        "save_strategy": "steps",
        "save_steps": "100",
        "learning_rate": "5e-5",
        "num_train_epochs": "1",
        "lora_target": "q_proj,v_proj",
        "lora_r": "8",
        "lora_alpha": "16",
        "lora_dropout": "0.05",
        "preprocessing_num_workers": "96",
        "template": "default",
        "precision": "bf16",
        "experiment_name": "demo run",
    }

    (run / "output" / "checkpoint-5").mkdir(parents=True)
    answer = resume_parameters(service, f"{run}/output/checkpoint-5")
    assert answer.status_code == 200
    assert json.loads(answer.text) == {
        "experiment_name": "demo run",
        "learning_rate": 5e-05,
        "num_train_epochs": 1,
        "per_device_train_batch_size": 2,
        "lr_scheduler_type": "cosine",
        "save_strategy": "steps",
        "save_steps": 100,
        "precision": "bf16",
        "finetuning_type": "lora",
        "lora_targets": "q_proj,v_proj",
        "flash_attn": False,
        "max_length": 1024,
        "lora_r": 8,
        "lora_alpha": 16.0,
        "lora_dropout": 0.05,
        "quantization_bit": "None",
    }
