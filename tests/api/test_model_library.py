"""The model library through HTTP: the catalogue with what is on disk, and downloads by real git clones (with
git-lfs) from a local model hub (tests/api/model_hub.py) that wants the token, which must never show anywhere."""

from __future__ import annotations

import os
import random
import sys
import threading
import time
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))

from model_hub import ModelHub  # noqa: E402
from runtime_env import link_conda_envs  # noqa: E402

MODEL = "Qwen/Qwen2.5-0.5B-Instruct"  # the smallest in the catalogue: 1.99214GB
TOKEN = "hf_tEsT0k3nThatMustNeverShow"


@pytest.fixture
def hub(tmp_path):
    hub = ModelHub(tmp_path / "hub", token=TOKEN)
    generator = random.Random(7)
    hub.add_repository(MODEL, files={"config.json": b'{"model_type": "qwen2"}\n',
                                     "vocab.bin": generator.randbytes(3 * 1024 * 1024)},
                       lfs_files={"model.safetensors": generator.randbytes(400 * 1024)})
    with hub:
        yield hub


def library_service(sandbox_factory, hub: ModelHub, stall_seconds: int = 2):
    sandbox = sandbox_factory(settings={"model_hub": {"mirror_endpoint": hub.url,
                                                      "download_stall_seconds": str(stall_seconds)}})
    link_conda_envs(sandbox.home)  # the hub client logs in from the runtime environment
    return sandbox.start()


def download_lines(service, model: str = MODEL, token: str = TOKEN) -> list[str]:
    answer = requests.post(service.url("/download"), json={"HF_access_token": token, "choose_model": model},
                           timeout=300)
    assert answer.status_code == 200 and answer.headers["content-type"].startswith("text/plain")
    return answer.text.splitlines()


def statuses(service) -> dict[str, str]:
    return {entry["model_name"]: entry["status"]
            for entry in requests.get(service.url("/get_model_list"), timeout=60).json()["message"]}


def sparse_file(path: Path, size: int) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("wb") as out:
        out.truncate(size)


def git_processes_of(service) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if b"git" in (entry / "cmdline").read_bytes() and str(service.home).encode() in (
                    entry / "environ").read_bytes():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


class ArgvWatch:
    """Every process's argument vector, read over and over while a download runs, searched for the token."""

    def __init__(self) -> None:
        self.found: list[str] = []
        self.running = True
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def watch(self) -> None:
        while self.running:
            for entry in Path("/proc").iterdir():
                try:
                    cmdline = (entry / "cmdline").read_bytes()
                except OSError:
                    continue
                if TOKEN.encode() in cmdline:
                    self.found.append(cmdline.decode(errors="replace"))
            time.sleep(0.01)

    def __enter__(self) -> ArgvWatch:
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.running = False
        self.thread.join()


def test_catalogue_statuses_and_a_download(sandbox_factory, hub):
    service = library_service(sandbox_factory, hub)
    folder = service.home / "model"
    assert requests.get(service.url("/get_default_path"), timeout=30).json() == {"message": str(folder)}
    listed = requests.get(service.url("/get_model_list"), timeout=60).json()["message"]
    assert len(listed) == 80
    assert listed[0] == {"size": "3.04GB", "type": "text-to-text", "model_name": "Qwen/Qwen3-0.6B", "status": "None"}
    assert [entry["size"] for entry in listed if entry["model_name"] == "google/gemma-3-4b-it"] == ["17.28GB"]
    assert [entry["type"] for entry in listed][-1] == "image-to-text"

    # Sizes count the bytes files claim (sparse ones too), rounded to 10000 bytes first.
    sparse_file(folder / "Qwen3-0.6B" / "weights", 3_036_120_000 - 4999)
    sparse_file(folder / "Qwen3-1.7B" / "weights", 8_156_570_000 - 5001)
    sparse_file(folder / "Qwen3-4B" / "weights", int(16_119_540_000 * 0.9999))
    (folder / "Qwen3-8B").mkdir()
    (folder / "Qwen3-8B" / "link").symlink_to(folder / "Qwen3-0.6B" / "weights")  # links are not counted
    found = statuses(service)
    assert [found[name] for name in ("Qwen/Qwen3-0.6B", "Qwen/Qwen3-1.7B", "Qwen/Qwen3-4B", "Qwen/Qwen3-8B")] == [
        "Full", "Missing", "Missing", "Missing"]
    assert download_lines(service, "Qwen/Qwen3-0.6B") == ["Model already exist------", "Finish downloading"]

    with ArgvWatch() as argv:
        lines = download_lines(service)
    assert argv.found == []
    assert lines[-1] == "Finish downloading" and not any(line.startswith("Error") for line in lines), lines
    percentages = [float(line) for line in lines[:-1]]
    assert percentages and percentages == sorted(percentages) and percentages[-1] > 0
    model = folder / "Qwen2.5-0.5B-Instruct"
    assert (model / "model.safetensors").stat().st_size == 400 * 1024  # the large file itself, not its pointer
    assert (model / "config.json").read_bytes() == b'{"model_type": "qwen2"}\n'
    assert not (service.home / "temp_model").exists()
    assert statuses(service)[MODEL] == "Missing"  # a few MB of the catalogue's 1.99 GB
    remote = (model / ".git" / "config").read_text()
    assert f"url = {hub.url}/{MODEL}" in remote and TOKEN not in remote
    # The hub client keeps the token for later loads by identifier: in its own token file, nowhere else.
    assert (service.home / ".cache" / "huggingface" / "token").read_text().strip() == TOKEN
    logs = requests.get(service.url("/logs"), timeout=30).text
    for text in (service.stdout, service.stderr, logs, (service.home / ".gitconfig").read_text()):
        assert TOKEN not in text
    assert git_processes_of(service) == []


def test_download_failures(sandbox_factory, hub):
    service = library_service(sandbox_factory, hub)
    lines = download_lines(service, token="hf_wrong")
    assert lines[-1] == "Finish downloading" and lines[0].startswith("Error: 500: Exception error: The hub login failed")
    assert download_lines(service, "someone/unknown") == [
        "Error: 500: Exception error: someone/unknown is not a model of the catalogue", "Finish downloading"]

    # Nothing arrives: after the stall interval the licence warning. (For a small model git's own skeleton of the
    # clone already shows as 0.001 %; of the largest it is 0.0.)
    hub.hold.set()
    lines = download_lines(service, "deepseek-ai/DeepSeek-R1")
    hub.hold.clear()
    assert lines[-2:] == ["Error: 500: (Warning) Your token may not have accepted the LICENSE AGREEMENT for the LLM "
                          "model. Please verify whether the LICENSE AGREEMENT for the model has been accepted.",
                          "Finish downloading"]
    # The pack stops coming: the timeout names the last percentage; what came is moved into the model's folder.
    hub.stall.set()
    lines = download_lines(service)
    hub.stall.clear()
    assert lines[-1] == "Finish downloading"
    assert lines[-2].startswith("Error: 500: Timeout: ") and "second, download process stopped. Last percentage: 0.0" in (
        lines[-2])
    assert float(lines[-3]) > 0
    assert statuses(service)[MODEL] == "Missing"
    assert git_processes_of(service) == []
    assert TOKEN not in service.stdout + service.stderr


def test_stop_in_the_middle(sandbox_factory, hub):
    service = library_service(sandbox_factory, hub, stall_seconds=60)
    hub.stall.set()
    answer = requests.post(service.url("/download"), json={"HF_access_token": TOKEN, "choose_model": MODEL},
                           stream=True, timeout=300)
    lines = answer.iter_lines(decode_unicode=True)
    while float(next(lines)) == 0:
        pass
    # A second download meanwhile is refused and leaves the first alone.
    assert download_lines(service) == [
        "Error: 500: A download is already running: stop it before starting another", "Finish downloading"]
    stopped = requests.get(service.url("/download_end"), timeout=60).json()
    assert stopped == {"message": "Download process has been stopped"}
    model = service.home / "model" / "Qwen2.5-0.5B-Instruct"
    assert model.is_dir() and not (service.home / "temp_model").exists()  # moved before the answer
    assert list(lines)[-1] == "Finish downloading"
    assert git_processes_of(service) == []
    hub.stall.clear()
    # A stop with nothing going answers at once.
    assert requests.get(service.url("/download_end"), timeout=5).json() == stopped


def test_download_folder_and_delete(sandbox_factory, hub, tmp_path):
    service = library_service(sandbox_factory, hub)
    chosen = tmp_path / "models"
    answer = requests.post(service.url("/save_default_path"), json={"new_save_path": str(chosen)}, timeout=30)
    assert answer.json() == {"message": f"{chosen} is not a folder"}
    chosen.mkdir()
    assert requests.post(service.url("/save_default_path"), json={"new_save_path": str(chosen)},
                         timeout=30).json() == {"message": str(chosen)}
    assert requests.get(service.url("/get_default_path"), timeout=30).json() == {"message": str(chosen)}

    (chosen / "gemma-2-9b-it" / "sub").mkdir(parents=True)
    delete = lambda name: requests.post(service.url("/delete"), json={"model_name_str": name}, timeout=30)  # noqa: E731
    assert delete("google/gemma-2-9b-it").json() == {
        "message": f"Folder '{chosen}/gemma-2-9b-it' and all its contents have been deleted."}
    assert not (chosen / "gemma-2-9b-it").exists()
    assert delete("gemma-2-9b-it").json() == {"message": f"Folder '{chosen}/gemma-2-9b-it' does not exist."}
    for name in ("", ".", "..", "google/..", "google/"):
        assert delete(name).status_code == 400, name
    assert chosen.is_dir()
