"""The chat end to end: each kind of model started in its own runtime helper on the session's tiny checkpoints,
asked and stopped; the chat and an /inference model held side by side; the start-up check of the validation
environment's tensor library."""

from __future__ import annotations

import struct
import sys
import zlib
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))

from runtime_env import RUNTIME_PYTHON, helpers_of, link_conda_envs  # noqa: E402

pytestmark = pytest.mark.skipif(
    not RUNTIME_PYTHON.is_file(), reason=f"no runtime environment at {RUNTIME_PYTHON.parents[1]}: scripts/setup makes it")

NO_CHAT = {"Result": "You have not set the Chat model parameters yet!"}
FAILED = "Unsuccessfully inference Chat model : "


@pytest.fixture
def service(rigd):
    link_conda_envs(rigd.home)
    return rigd


def start_chat(service, kind: str, model: Path, **options) -> dict:
    body = {"Finetune_type": "full", "Chosen_Model": str(model), "Chosen_Adapter": "", "prompt": "",
            "maximum_tokens": 24, "top_p": 0.9, "temperature": 0.7, "validation_type": kind, **options}
    return requests.post(service.url("/start_chat"), json=body, timeout=300).json()


def ask(service, **question) -> object:
    return requests.post(service.url("/chat_inference"), json=question, timeout=300).json()["Result"]


def stop_chat(service) -> dict:
    return requests.get(service.url("/stop_chat"), timeout=60).json()


def png(path: Path) -> Path:
    rows = b"".join(b"\x00" + bytes((200, 30, 30)) * 40 for _ in range(30))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", 40, 30, 8, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
                     + chunk(b"IEND", b""))
    return path


def test_without_a_chat_and_after_a_failed_start(service, runtime_checkpoints):
    assert requests.post(service.url("/chat_inference"), json={}, timeout=10).json() == NO_CHAT
    assert stop_chat(service) == NO_CHAT
    # A fine-tuning type outside the three loads nothing; the chat exists without a model.
    answer = start_chat(service, "text-to-text", runtime_checkpoints["causal-lm"], Finetune_type="partial")
    assert answer == {"Result": "Unsuccessfully set Chat model"}
    assert helpers_of(service) == []
    assert ask(service, Input="Hello").startswith(FAILED)
    assert stop_chat(service) == {"Result": "Successfully stop Chat model"}
    assert stop_chat(service) == NO_CHAT


def test_text_chat_beside_an_inference_model(service, runtime_checkpoints):
    model = runtime_checkpoints["causal-lm"]
    assert start_chat(service, "text-to-text", model) == {"Result": "Successfully set Chat model"}
    body = {"inference_type": "text-to-text", "text_to_text_type": "transformers", "Chosen_Model": str(model),
            "temperature": 0.7, "maximum_tokens": 8}
    assert requests.post(service.url("/load"), json=body, timeout=120).json() == {"message": "Load model success!"}
    assert len(helpers_of(service)) == 2

    answer = ask(service, Input="Hello there")
    assert isinstance(answer, str) and answer
    assert ask(service, Input="Hello", validation_type="speech-to-text") is None
    assert ask(service, Input="Hello", validation_type="text-to-image").startswith(FAILED)

    # Releasing one leaves the other answering.
    assert stop_chat(service) == {"Result": "Successfully stop Chat model"}
    streamed = requests.post(service.url("/inference"), json={"Input": "Hello"}, timeout=60).text
    assert streamed.endswith(" tokens/s action:finish")
    assert start_chat(service, "text-to-text", model, Finetune_type="lora",
                      Chosen_Adapter=str(runtime_checkpoints["lora"])) == {"Result": "Successfully set Chat model"}
    assert requests.get(service.url("/unload"), timeout=60).json() == {"message": "Success"}
    assert isinstance(ask(service, Input="Hello there"), str)
    assert stop_chat(service) == {"Result": "Successfully stop Chat model"}
    assert helpers_of(service) == []


def test_image_video_and_image_text_chats(service, runtime_checkpoints, tmp_path):
    output = service.home / "output"

    assert start_chat(service, "text-to-image", runtime_checkpoints["stable-diffusion"])["Result"].startswith("Succ")
    answer = ask(service, Input="a red cat", validation_type="text-to-image", width=64, height=48)
    name = answer[len("<IMG>"):-len("</IMG>")]
    assert answer == f"<IMG>{name}</IMG>" and (output / name).is_file()
    assert requests.get(service.url(f"/file/{name}"), timeout=30).content == (output / name).read_bytes()

    assert start_chat(service, "text-to-video", runtime_checkpoints["cogvideox"])["Result"].startswith("Succ")
    assert len(helpers_of(service)) == 1, "the image chat's helper outlived its replacement"
    answer = ask(service, Input="a red cat", validation_type="text-to-video", video_runtime=1, fps=8)
    name = answer[len("<VIDEO>"):-len("</VIDEO>")]
    assert answer == f"<VIDEO>{name}</VIDEO>" and name.endswith("_h264.mp4") and (output / name).is_file()
    assert not (output / name.replace("_h264", "")).exists()

    for model in ("mllama", "custom-code"):
        assert start_chat(service, "image-text-to-text", runtime_checkpoints[model])["Result"].startswith("Succ")
        answer = ask(service, Input="What is in the picture?", validation_type="image-text-to-text",
                     image_path=str(png(tmp_path / "red.png")))
        assert isinstance(answer, str), (model, answer)
        assert ask(service, Input="What is in the picture?", validation_type="image-text-to-text").startswith(FAILED)
    assert stop_chat(service) == {"Result": "Successfully stop Chat model"}


def test_a_validation_environment_without_a_working_tensor_library_stops_the_start(sandbox_factory):
    sandbox = sandbox_factory()
    for name in ("validation", "validation_rocm"):
        python = sandbox.home / ".conda" / "envs" / name / "bin" / "python"
        python.parent.mkdir(parents=True)
        python.write_text("#!/bin/sh\necho \"ModuleNotFoundError: No module named 'torch'\" >&2\nexit 1\n")
        python.chmod(0o755)
    result = sandbox.run(timeout=60)
    assert result.returncode != 0
    assert "tensor library" in result.stderr + result.stdout and "No module named 'torch'" in result.stderr + result.stdout


def test_a_working_tensor_library_is_checked_once(sandbox_factory):
    sandbox = sandbox_factory()
    link_conda_envs(sandbox.home)
    service = sandbox.start(timeout=120)
    assert requests.get(service.url("/stop_chat"), timeout=10).json() == NO_CHAT
    stamp = RUNTIME_PYTHON.parents[1] / ".rigd-tensor-library"
    assert stamp.is_file() and "torch" in stamp.read_text()
    service.stop()
    # The files named in the stamp are unchanged: the next start only compares them.
    second = sandbox.start(timeout=30)
    assert "tensor library loads" not in second.stdout
