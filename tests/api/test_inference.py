"""The inference routes end to end: the selection of kind and text backend, and the llama.cpp backend on GGUF
models the tests write themselves (random weights, a ChatML template), streamed through HTTP."""

from __future__ import annotations

import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import requests
from prometheus_client.parser import text_string_to_metric_families

MODELS = Path(__file__).resolve().parents[1] / "fixtures" / "models.py"
FOOTER = re.compile(r"\n\neval token\(s\): (\d+)\ntoken/sec: (\d+\.\d\d) action:finish\n$")
NOT_LOADED = {"message": "You didn't load model"}
MEDIA_NO_MODEL = '{"Result": null, "error": "You didn\'t set model!", "percentage": 0.0, "status_code": 500}\n'


@pytest.fixture(scope="session")
def models(tmp_path_factory) -> dict[str, Path]:
    """tiny: under a megabyte; small: slow enough on one thread to stop mid-answer; no_layers: tiny without its
    layer count. Made once per session."""
    folder = tmp_path_factory.mktemp("models")
    made = {
        "tiny": (folder / "tiny" / "tiny.gguf", ["--size", "tiny"]),
        "small": (folder / "small" / "small.gguf", ["--size", "small"]),
        "no_layers": (folder / "no_layers" / "no_layers.gguf", ["--size", "tiny", "--no-block-count"]),
    }
    for path, options in made.values():
        subprocess.run([sys.executable, str(MODELS), "gguf", str(path), *options], check=True)
    return {name: path for name, (path, _) in made.items()}


def post(service, path: str, **body) -> requests.Response:
    return requests.post(service.url(path), json=body, timeout=30)


def load_llama(service, model: Path, **options) -> requests.Response:
    body = {"inference_type": "text-to-text", "text_to_text_type": "llamacpp", "Chosen_Model": str(model),
            "temperature": 0, **options}
    return post(service, "/load", **body)


class Stream:
    """Reads one /inference answer on a thread of its own, noting when each piece came."""

    def __init__(self, service, text: str = "Hello there") -> None:
        self.response = requests.post(service.url("/inference"), json={"Input": text}, stream=True, timeout=60)
        self.pieces: list[tuple[float, str]] = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self) -> None:
        for chunk in self.response.iter_content(chunk_size=None):
            self.pieces.append((time.monotonic(), chunk.decode("utf-8")))

    @property
    def job_id(self) -> int:
        return int(self.response.headers["X-Job-Id"])

    def wait_for_pieces(self, count: int, timeout: float = 30) -> None:
        deadline = time.monotonic() + timeout
        while len(self.pieces) < count and self.thread.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)

    def finish(self, timeout: float = 60) -> tuple[list[str], str]:
        """The text pieces and the footer, after checking the stream's form."""
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the stream did not end"
        body = "".join(piece for _, piece in self.pieces)
        footer = FOOTER.search(body)
        assert footer, f"no footer at the end of {body[-200:]!r}"
        texts = [piece for _, piece in self.pieces]
        return texts[:-1] if texts and FOOTER.search(texts[-1]) else texts, footer.group(0)


def footer_count(footer: str) -> int:
    return int(FOOTER.search(footer).group(1))


def test_selection_answers_before_and_between_loads(rigd, tmp_path):
    # Nothing loaded yet.
    for method, path, body in (("GET", "/unload", None), ("POST", "/inference", {"Input": "hi"}),
                               ("POST", "/stop_inference", {})):
        answer = requests.request(method, rigd.url(path), json=body, timeout=10)
        assert (answer.status_code, answer.json()) == (200, NOT_LOADED), path

    # A refused media load still moves the selection: the media backend answers without a model.
    answer = post(rigd, "/load", inference_type="text-to-image", Chosen_Model=str(tmp_path))
    assert (answer.status_code, answer.json()) == (
        404, {"detail": "", "message": "No save path selected. Please choose a location to save the image."})
    answer = post(rigd, "/inference", Input="a red cat")
    assert answer.headers["content-type"].startswith("text/event-stream") and answer.text == MEDIA_NO_MODEL
    assert post(rigd, "/stop_inference").json() == {"message": "Stopped all running jobs"}
    assert requests.get(rigd.url("/unload"), timeout=10).json() == {"message": "Success"}
    assert post(rigd, "/inference", Input="hi").json() == NOT_LOADED  # the kind went with the unload

    # The transformer backend without a model answers a plain JSON text.
    answer = post(rigd, "/load", inference_type="text-to-text", text_to_text_type="transformers")
    assert (answer.status_code, answer.json()) == (404, {"detail": "", "message": "model_path error"})
    assert post(rigd, "/inference", Input="hi").json() == "You didn't set model!"
    answer = post(rigd, "/stop_inference", job_id=7)
    assert (answer.status_code, answer.json()) == (404, {"detail": "", "message": "job_id 7 not found"})

    # A text unload keeps the kind and clears the backend.
    assert requests.get(rigd.url("/unload"), timeout=10).json() == {"message": "Success"}
    for path in ("/inference", "/stop_inference"):
        answer = post(rigd, path, Input="hi")
        assert (answer.status_code, answer.json()) == (500, {"detail": "", **NOT_LOADED}), path
    assert requests.get(rigd.url("/unload"), timeout=10).json() == NOT_LOADED

    # ktransformers is accepted and served by nothing.
    answer = post(rigd, "/load", inference_type="text-to-text", text_to_text_type="ktransformers")
    assert answer.status_code == 500 and answer.json()["message"].startswith("內部錯誤: ")
    answer = post(rigd, "/inference", Input="hi")
    assert (answer.status_code, answer.json()) == (200, None)
    assert post(rigd, "/stop_inference").status_code == 500

    answer = post(rigd, "/load", inference_type="speech-to-text")
    assert answer.status_code == 422 and answer.json()["detail"][0]["type"] == "literal_error"


def test_llama_load_stream_and_footer(rigd, models):
    # Loads that cannot happen.
    for model, status, message in (
        (models["tiny"].parent.parent, 404, "model_path error"),     # a folder without a GGUF file
        (models["tiny"].with_suffix(".txt"), 404, "model_path error"),
        (models["tiny"].parent / "missing.GGUF", 500, None),         # named like one: handed to the library
    ):
        answer = load_llama(rigd, model)
        assert answer.status_code == status and answer.json()["detail"] == "", model
        if message:
            assert answer.json()["message"] == message
        else:
            assert answer.json()["message"].startswith("[ValueError]")
    assert post(rigd, "/inference", Input="hi").text == "[ERROR] Model not loaded.\n"

    assert load_llama(rigd, models["tiny"].parent, maximum_tokens=24).json() == {"message": "Load model success!"}
    answer = load_llama(rigd, models["tiny"])
    assert (answer.status_code, answer.json()) == (
        500, {"detail": "", "message": "Another model is loaded please unload it first!"})

    stream = Stream(rigd)
    assert stream.response.status_code == 200
    assert stream.response.headers["content-type"] == "text/event-stream; charset=utf-8"
    texts, footer = stream.finish()
    assert 0 < len(texts) <= 24 and all(texts) and footer_count(footer) == len(texts)
    # Greedy decoding of the same prompt gives the same answer again, under the next job id.
    second = Stream(rigd)
    assert second.job_id == stream.job_id + 1
    assert second.finish()[0] == texts
    # The metrics count what the backend generated.
    metrics = {(sample.name, tuple(sorted(sample.labels.items()))): sample.value
               for family in text_string_to_metric_families(requests.get(rigd.url("/metrics"), timeout=30).text)
               for sample in family.samples}
    assert metrics[("rigd_inference_generated_tokens_total", (("backend", "llamacpp"),))] == 2 * len(texts)
    assert metrics[("rigd_inference_jobs", (("backend", "llamacpp"), ("state", "running")))] == 0
    assert metrics[("rigd_inference_jobs", (("backend", "llamacpp"), ("state", "queued")))] == 0
    assert metrics[("rigd_inference_tokens_per_second", (("backend", "llamacpp"),))] > 0

    assert requests.get(rigd.url("/unload"), timeout=30).json() == {"message": "Success"}
    assert load_llama(rigd, models["tiny"]).status_code == 200


def test_jobs_run_one_at_a_time_and_stop_by_id_queued_or_all(rigd, models):
    assert load_llama(rigd, models["small"], maximum_tokens=0, n_threads=1).status_code == 200

    # The second prompt waits for the first: its stream stays silent until the first footer.
    first, second = Stream(rigd, "first"), Stream(rigd, "second")
    first.wait_for_pieces(3)
    assert len(first.pieces) >= 3 and second.pieces == []
    # A queued job stopped before its turn ends with no text when its turn comes.
    assert post(rigd, "/stop_inference", job_id=second.job_id).json() == {"message": f"Stopped job {second.job_id}"}
    # Stopping the running one ends it at its next piece, with the footer counting what was sent.
    assert post(rigd, "/stop_inference", job_id=first.job_id).status_code == 200
    texts, footer = first.finish()
    assert footer_count(footer) == len(texts) >= 3
    texts, footer = second.finish()
    assert texts == [] and footer_count(footer) == 0
    # An ended job is no longer known.
    answer = post(rigd, "/stop_inference", job_id=first.job_id)
    assert (answer.status_code, answer.json()) == (
        404, {"detail": "", "message": f"job_id {first.job_id} not found or is already stop"})

    # Stop all, with no id or 0; the service keeps answering while a generation runs.
    for body in ({}, {"job_id": 0}):
        streams = [Stream(rigd), Stream(rigd)]
        streams[0].wait_for_pieces(2)
        started = time.monotonic()
        assert requests.get(rigd.url("/get_user_cpu_threads"), timeout=10).status_code == 200
        assert time.monotonic() - started < 1
        assert post(rigd, "/stop_inference", **body).json() == {"message": "Stopped All jobs"}
        for stream in streams:
            texts, footer = stream.finish()
            assert footer_count(footer) == len(texts)

    # An unload stops the jobs too, and the stream still ends properly.
    stream = Stream(rigd)
    stream.wait_for_pieces(2)
    assert requests.get(rigd.url("/unload"), timeout=30).json() == {"message": "Success"}
    texts, footer = stream.finish()
    assert footer_count(footer) == len(texts)


def test_a_failed_generation_ends_with_its_error_and_the_footer(rigd, models):
    assert load_llama(rigd, models["tiny"]).status_code == 200
    stream = Stream(rigd, "x" * 17000)  # more tokens than the context holds
    texts, footer = stream.finish()
    assert len(texts) == 1 and re.fullmatch(
        r"\[ERROR\] ValueError: Requested tokens \(\d+\) exceed context window of 16384\n", texts[0])
    assert footer.startswith("\n\neval token(s): 0\ntoken/sec: 0.00 action:finish")


def test_layer_count_recommendation_and_the_offload_rule(rigd, models):
    def layers(path) -> object:
        return requests.get(rigd.url("/get_model_layers"), params={"Chosen_Model": str(path)}, timeout=10).json()

    def recommend(path) -> dict:
        return requests.get(rigd.url("/get_recommand_tool"), params={"Chosen_Model": str(path)}, timeout=10).json()

    cores = requests.get(rigd.url("/get_user_cpu_threads"), timeout=10).json()
    assert isinstance(cores, int) and cores > 0
    assert layers(models["tiny"]) == 2
    assert layers(models["tiny"].parent) == 2  # a folder: its GGUF file
    assert layers(models["no_layers"]) is None
    assert layers(models["tiny"].parent / "absent.GGUF") is None
    assert layers(models["tiny"].with_suffix(".bin")) is None
    assert recommend(models["tiny"].parent) == {"text_to_text_type": "llamacpp", "gpu_offload": 2, "n_threads": cores}
    assert recommend(models["no_layers"]) == {"text_to_text_type": "llamacpp", "gpu_offload": None,
                                              "n_threads": cores}
    assert recommend(models["tiny"].parent / "nothing.gguf")["gpu_offload"] is None
    assert recommend(models["tiny"].parent.parent) == {"text_to_text_type": "transformers"}

    def placed_on_gpu(offload: int) -> str:
        assert load_llama(rigd, models["tiny"], gpu_offload=offload).status_code == 200
        assert requests.get(rigd.url("/unload"), timeout=30).status_code == 200
        loads = [line for line in rigd.stdout_file.read_text().splitlines() if line.startswith("Loading ")]
        return loads[-1].rsplit(" with ", 1)[1]

    # The count last read decides: equal to it means every layer, anything else is taken as sent.
    layers(models["tiny"])
    assert placed_on_gpu(2) == "-1 layers on the GPU"
    assert placed_on_gpu(1) == "1 layers on the GPU"
    layers(models["no_layers"])  # another model's answer (none) is the one compared now
    assert placed_on_gpu(2) == "2 layers on the GPU"
