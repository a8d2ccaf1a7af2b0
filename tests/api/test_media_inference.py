"""The text-to-image and text-to-video backends end to end: rigd's runtime helpers run the tiny random diffusion
pipelines made for the session, write PNG and H.264 MP4 files into the folder chosen at load (outside the home
folder), and the file routes serve them from there."""

from __future__ import annotations

import json
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))

from runtime_env import RUNTIME_PYTHON, helpers_of, link_conda_envs, wait_for_output  # noqa: E402

pytestmark = pytest.mark.skipif(
    not RUNTIME_PYTHON.is_file(), reason=f"no runtime environment at {RUNTIME_PYTHON.parents[1]}: scripts/setup makes it")

NO_MODEL = {"Result": None, "error": "You didn't set model!", "percentage": 0.0, "status_code": 500}


@pytest.fixture
def service(rigd):
    link_conda_envs(rigd.home)
    return rigd


def load(service, kind: str, model: Path | None, save_path: Path | None) -> requests.Response:
    body: dict = {"inference_type": kind}
    if model is not None:
        body["Chosen_Model"] = str(model)
    if save_path is not None:
        body["save_path"] = str(save_path)
    return requests.post(service.url("/load"), json=body, timeout=120)


def lines_of(service, **body) -> list[dict]:
    """The answer's lines, each checked to be one JSON object spaced as the application reads it."""
    answer = requests.post(service.url("/inference"), json=body, timeout=300)
    assert answer.headers["content-type"] == "text/event-stream; charset=utf-8"
    assert answer.text.endswith("\n"), answer.text
    lines = answer.text.splitlines()
    for line in lines:
        assert json.dumps(json.loads(line)) == line
    return [json.loads(line) for line in lines]


def served(service, path: Path, headers: dict | None = None) -> requests.Response:
    return requests.get(service.url(f"/file/{str(path).lstrip('/')}"), headers=headers or {}, timeout=30)


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_text_to_image(service, runtime_checkpoints, tmp_path):
    model, renders = runtime_checkpoints["stable-diffusion"], tmp_path / "renders"
    renders.mkdir()
    answer = load(service, "text-to-image", model, None)
    assert (answer.status_code, answer.json()["message"]) == (
        404, "No save path selected. Please choose a location to save the image.")
    assert load(service, "text-to-image", None, renders).json()["message"] == "model_path error"
    assert helpers_of(service) == []
    assert load(service, "text-to-image", model, renders).json() == {"message": "Load model success!"}
    answer = load(service, "text-to-image", model, renders)
    assert (answer.status_code, answer.json()["message"]) == (500, "Another model is loaded please unload it first!")

    # The asked size, then the pipeline's own; both served from the chosen folder, which lies outside the home.
    for size, expected in (({"width": 64, "height": 48}, (64, 48)), ({}, (64, 64))):
        [line] = lines_of(service, Input="a red cat", **size)
        name = line["Result"][len("<IMG>"):-len("</IMG>")]
        assert line == {"Result": f"<IMG>{name}</IMG>", "percentage": 100.0, "status_code": 200}
        assert png_size((renders / name).read_bytes()) == expected
        answer = served(service, renders / name)
        assert answer.status_code == 200 and answer.content == (renders / name).read_bytes()
        time.sleep(1)  # images are named by the second

    [line] = lines_of(service, Input="a red cat", width=30, height=30)  # not a size the pipeline makes
    assert line["Result"] is None and line["error"] and (line["percentage"], line["status_code"]) == (0.0, 500)

    assert requests.post(service.url("/stop_inference"), json={}, timeout=60).json() == {
        "message": "Stopped all running jobs"}
    assert lines_of(service, Input="a red cat") == [NO_MODEL]
    assert requests.get(service.url("/unload"), timeout=60).json() == {"message": "Success"}


def ffprobe(path: Path) -> dict:
    run = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                          "stream=codec_name,r_frame_rate,nb_read_frames,width,height", "-of", "json", str(path)],
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout)["streams"][0]


def test_text_to_video(service, runtime_checkpoints, tmp_path):
    model, renders = runtime_checkpoints["cogvideox"], tmp_path / "renders"
    renders.mkdir()
    answer = load(service, "text-to-video", model, None)
    assert (answer.status_code, answer.json()["message"]) == (
        404, "No save path selected. Please choose a location to save the video.")
    assert load(service, "text-to-video", model, renders).json() == {"message": "Load model success!"}
    wait_for_output(service, "as CogVideoXPipeline\n")

    # The service keeps answering while a video renders.
    answers: list[list[dict]] = []
    job = threading.Thread(target=lambda: answers.append(
        lines_of(service, Input="a red cat", width=32, height=32, video_runtime=1, fps=8)))
    job.start()
    while job.is_alive():
        started = time.monotonic()
        assert requests.get(service.url("/get_user_cpu_threads"), timeout=10).status_code == 200
        assert time.monotonic() - started < 1
        time.sleep(0.2)
    [lines] = answers

    *progress, last = lines
    percentages = [int(line["percentage"].rstrip("%")) for line in progress]
    assert progress and all(line["Result"] is None and line["status_code"] == 200 for line in progress)
    assert len(set(percentages)) == len(percentages), "a percentage came twice"
    name = last["Result"][len("<VIDEO>"):-len("</VIDEO>")]
    assert last == {"Result": f"<VIDEO>{name}</VIDEO>", "percentage": "100%", "status_code": 200}
    assert name.endswith("_h264.mp4") and sorted(path.name for path in renders.iterdir()) == [name]
    stream = ffprobe(renders / name)
    assert (stream["codec_name"], stream["r_frame_rate"], stream["width"], stream["height"]) == ("h264", "8/1", 32, 32)
    assert int(stream["nb_read_frames"]) >= 8
    answer = served(service, renders / name, {"Range": "bytes=0-99"})
    assert answer.status_code == 206 and answer.content == (renders / name).read_bytes()[:100]

    [line] = lines_of(service, Input="a red cat", video_runtime=1)  # no frame rate
    assert line["Result"] is None and line["error"] and (line["percentage"], line["status_code"]) == (None, 500)

    assert requests.post(service.url("/stop_inference"), json={}, timeout=60).status_code == 200
    assert lines_of(service, Input="a red cat", video_runtime=1, fps=8) == [NO_MODEL]
    assert requests.get(service.url("/unload"), timeout=60).json() == {"message": "Success"}
