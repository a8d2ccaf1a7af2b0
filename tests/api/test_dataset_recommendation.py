"""The language and model recommendation through HTTP: the documents' language detected by the dataset worker in
the runtime environment, the GPU memory read through the nvidia-smi stand-in."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))

from runtime_env import RUNTIME_PYTHON, link_conda_envs  # noqa: E402

pytestmark = pytest.mark.skipif(
    not RUNTIME_PYTHON.is_file(), reason=f"no runtime environment at {RUNTIME_PYTHON.parents[1]}: scripts/setup makes it")

FAKES = Path(__file__).resolve().parents[1] / "fakes"
TEXTS = {
    "en": "The cat sleeps on the warm mat every afternoon. It wakes up when the sun goes down behind the hills.",
    "de": "Die Katze schläft jeden Nachmittag auf der warmen Matte. Sie wacht auf, wenn die Sonne untergeht.",
    "zh-tw": "這是一個測試。我們在工作站上訓練模型，模型的回答很快。這些資料會產生問題與答案。",
    "it": "Il gatto dorme ogni pomeriggio sul tappeto caldo. Si sveglia quando il sole tramonta dietro le colline.",
}


def service_with(rigd_factory, gpus: str):
    service = rigd_factory(env={"PATH": f"{FAKES}:{os.environ['PATH']}", "RIGD_FAKE_NVIDIA_SMI": gpus})
    link_conda_envs(service.home)
    return service


def recommend(service, tmp_path: Path, *languages: str) -> requests.Response:
    files = []
    for number, language in enumerate(languages):
        path = tmp_path / f"{number}-{language}.txt"
        path.write_text(TEXTS[language] * 3, encoding="utf-8")
        files.append(str(path))
    return requests.post(service.url("/recommend_language_and_model"), json={"UploadFile": files}, timeout=120)


def test_models_by_language_and_gpu_memory(rigd_factory, tmp_path):
    service = service_with(rigd_factory, "two_gpus")  # 2 x 24 GB
    answer = recommend(service, tmp_path, "en")
    assert answer.json() == {"models": ["meta-llama/Llama-3.2-3B-Instruct", "gemma-3-4b-it",
                                        "mistralai/Mistral-Nemo-Instruct-2407", "mistralai/Mistral-7B-Instruct-v0.3"]}
    assert recommend(service, tmp_path, "zh-tw").json() == {
        "models": ["yentinglin/Llama-3-Taiwan-8B-Instruct", "yentinglin/Llama-3-Taiwan-8B-Instruct-128k"]}
    # Most files are German.
    assert recommend(service, tmp_path, "en", "de", "de").json()["models"][:2] == ["Qwen/Qwen3-4B", "Qwen/Qwen3-8B"]

    answer = recommend(service, tmp_path, "it")
    assert (answer.status_code, answer.json()) == (500, {"detail": "", "message": (
        "ErrorMessage: 500: 500: ERROR in Recommend_models(): 500: Not support the language")})
    answer = requests.post(service.url("/recommend_language_and_model"),
                           json={"UploadFile": [str(tmp_path / "missing.txt")]}, timeout=120)
    assert answer.status_code == 500
    assert answer.json()["message"].startswith("ErrorMessage: 500: 500: ERROR in Detect_language(): ")


def test_too_little_gpu_memory(rigd_factory, tmp_path):
    service = service_with(rigd_factory, "one_gpu")  # 1 GB
    answer = recommend(service, tmp_path, "en")
    assert (answer.status_code, answer.json()["message"]) == (
        500, "ErrorMessage: 500: 500: ERROR in Recommend_models(): 500: Your GPU memory is too small to support our model")
