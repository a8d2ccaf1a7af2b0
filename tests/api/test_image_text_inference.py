"""The image-text-to-text backend end to end: rigd's runtime helper loads the tiny Mllama checkpoint (answers stream
piece by piece) or the checkpoint with its own code (the second route, one piece), and answers questions about
image files through HTTP."""

from __future__ import annotations

import json
import struct
import sys
import time
import zlib
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))

from runtime_env import RUNTIME_PYTHON, helpers_of, link_conda_envs, wait_for_output  # noqa: E402

pytestmark = pytest.mark.skipif(
    not RUNTIME_PYTHON.is_file(), reason=f"no runtime environment at {RUNTIME_PYTHON.parents[1]}: scripts/setup makes it")

FINISH = " action:finish"
NO_MODEL = '{"Result": null, "error": "You didn\'t set model!", "percentage": 0.0, "status_code": 500}\n'


def png(path: Path, rgb: tuple[int, int, int], size: tuple[int, int] = (40, 30)) -> Path:
    """A PNG of one colour."""
    width, height = size
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
                     + chunk(b"IEND", b""))
    return path


@pytest.fixture
def service(rigd):
    link_conda_envs(rigd.home)
    return rigd


def load(service, model: Path, **options) -> requests.Response:
    body = {"inference_type": "image-text-to-text", "Chosen_Model": str(model), "temperature": 0.7, "top_p": 0.9,
            **options}
    return requests.post(service.url("/load"), json=body, timeout=120)


def ask(service, image: Path | None, question: str = "What is in the picture?") -> list[str]:
    body = {"Input": question, **({"image_path": str(image)} if image else {})}
    with requests.post(service.url("/inference"), json=body, stream=True, timeout=120) as answer:
        assert answer.headers["content-type"] == "text/event-stream; charset=utf-8"
        return [chunk.decode() for chunk in answer.iter_content(chunk_size=None)]


def error_of(pieces: list[str]) -> str:
    """The error text of an answer that failed: its one error line, with no finish after it."""
    line = json.loads(pieces[-1])
    assert pieces[-1].endswith("}\n") and set(line) == {"Result", "error", "status_code"}
    assert (line["Result"], line["status_code"]) == (None, 500)
    return line["error"]


def test_mllama_model_streams_answers_about_an_image(service, runtime_checkpoints, tmp_path):
    red = png(tmp_path / "red.png", (200, 30, 30))
    answer = load(service, runtime_checkpoints["mllama"], maximum_tokens=6)
    assert answer.json() == {"message": "Load model success!"}, answer.text
    wait_for_output(service, "as MllamaForConditionalGeneration\n")
    # A second load is refused and changes nothing: answers keep the first load's token limit.
    answer = load(service, runtime_checkpoints["mllama"], maximum_tokens=400)
    assert (answer.status_code, answer.json()["message"]) == (500, "Another model is loaded please unload it first!")

    pieces = ask(service, red)
    assert pieces[-1] == FINISH
    assert 0 < len(pieces) - 1 <= 6 and "".join(pieces[:-1]).strip()

    assert error_of(ask(service, None)).startswith("image_path is required")
    assert error_of(ask(service, tmp_path / "missing.png"))
    (tmp_path / "not-an-image.png").write_text("plain text")
    assert error_of(ask(service, tmp_path / "not-an-image.png"))

    helper = helpers_of(service)
    answer = requests.post(service.url("/stop_inference"), json={}, timeout=60)
    assert answer.json() == {"message": "Stopped all running jobs"}
    assert "".join(ask(service, red)) == NO_MODEL
    deadline = time.monotonic() + 30
    while Path(f"/proc/{helper[0]}").exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not Path(f"/proc/{helper[0]}").exists(), "the helper outlived the stop"
    assert requests.get(service.url("/unload"), timeout=60).json() == {"message": "Success"}


def test_model_with_its_own_code_answers_in_one_piece(service, runtime_checkpoints, tmp_path):
    # The first route refuses it (it is no Mllama model); the second loads it with its own code.
    answer = load(service, runtime_checkpoints["custom-code"], maximum_tokens=8)
    assert answer.json() == {"message": "Load model success!"}, answer.text
    wait_for_output(service, "as AutoModel\n")
    answers = [ask(service, png(tmp_path / f"{name}.png", rgb)) for name, rgb in (("red", (200, 30, 30)),
                                                                                 ("blue", (20, 40, 220)))]
    for pieces in answers:
        assert len(pieces) == 2 and pieces[0].endswith("\n") and pieces[0].strip() and pieces[1] == FINISH, pieces
    assert requests.get(service.url("/unload"), timeout=60).json() == {"message": "Success"}


def test_a_model_neither_route_loads_is_refused(service, tmp_path):
    (tmp_path / "empty").mkdir()
    answer = load(service, tmp_path / "empty")
    assert answer.status_code == 500
    assert answer.json()["message"].startswith(
        "Error when loading Image-text-to-text model : Error in Image-text-to-text load process: "), answer.text
    assert helpers_of(service) == []
