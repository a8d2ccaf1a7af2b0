"""The transformer-checkpoint text backend end to end: rigd starts its runtime helper in the runtime environment
(linked into the sandbox's home as the validation conda environments) on tiny checkpoints made for the session,
and streams through HTTP. A scripted stand-in helper covers the answers no random model gives on demand."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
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

FAKE_HELPER = Path(__file__).resolve().parents[1] / "fakes" / "text_generation_helper.py"
FOOTER = re.compile(r"^eval rate: {12}(\d+\.\d{1,2}) tokens/s action:finish$")
NO_MODEL = "You didn't set model!"
NOT_LOADED = {"message": "You didn't load model"}


@pytest.fixture
def checkpoints(runtime_checkpoints) -> dict[str, Path]:
    return runtime_checkpoints


@pytest.fixture
def service(rigd):
    link_conda_envs(rigd.home)
    return rigd


def post(service, path: str, **body) -> requests.Response:
    return requests.post(service.url(path), json=body, timeout=120)


def load(service, model: Path | None, **options) -> requests.Response:
    body = {"inference_type": "text-to-text", "text_to_text_type": "transformers", "temperature": 0.7,
            "top_p": 0.9, **options}
    if model is not None:
        body["Chosen_Model"] = str(model)
    return post(service, "/load", **body)


class Stream:
    """One /inference answer read on a thread of its own."""

    def __init__(self, service, text: str) -> None:
        self.response = requests.post(service.url("/inference"), json={"Input": text}, stream=True, timeout=120)
        self.pieces: list[tuple[float, str]] = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self) -> None:
        for chunk in self.response.iter_content(chunk_size=None):
            self.pieces.append((time.monotonic(), chunk.decode()))

    @property
    def job_id(self) -> int:
        return int(self.response.headers["X-Job-Id"])

    def wait_for_pieces(self, count: int, timeout: float = 60) -> None:
        deadline = time.monotonic() + timeout
        while len(self.pieces) < count and self.thread.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(self.pieces) >= count, f"only {len(self.pieces)} pieces came"

    def finish(self, timeout: float = 120) -> list[str]:
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the stream did not end"
        return [text for _, text in self.pieces]


def split_footer(texts: list[str]) -> tuple[list[str], str | None]:
    """The text pieces and the rate, or None when the stream ended without the footer."""
    body = "".join(texts)
    if body.endswith(" tokens/s action:finish"):
        head, _, last = body.rpartition("\n\n")
        match = FOOTER.match(last)
        assert match, f"a malformed footer: {last!r}"
        answer = texts[: len(texts) - 2] if texts[-2:] == ["\n\n", last] else None
        assert answer is not None and "".join(answer) == head, "the footer did not come as its two pieces"
        return answer, match.group(1)
    return texts, None


def test_full_load_streams_side_by_side_and_unload_ends_the_helper(service, checkpoints):
    # Loads that cannot happen, before any helper stays.
    answer = load(service, None)
    assert (answer.status_code, answer.json()) == (404, {"detail": "", "message": "model_path error"})
    answer = load(service, checkpoints["causal-lm"], Finetune_type="lora")
    assert answer.status_code == 500 and answer.json()["message"].startswith("[ValueError]"), answer.text
    answer = load(service, checkpoints["causal-lm"].parent / "missing")
    assert answer.status_code == 500 and answer.json()["message"].startswith("["), answer.text
    assert helpers_of(service) == []
    assert post(service, "/inference", Input="Hello").json() == NO_MODEL

    answer = load(service, checkpoints["causal-lm"], Finetune_type="full", maximum_tokens=120, prompt="You are kind. ")
    assert answer.json() == {"message": "Load model success!"}, answer.text
    assert len(helpers_of(service)) == 1
    answer = load(service, checkpoints["causal-lm"])
    assert (answer.status_code, answer.json()["message"]) == (500, "Another model is loaded please unload it first!")

    # Two prompts at once: each streams while the other does, under its own job id.
    first, second = Stream(service, "Hello there"), Stream(service, "Tell me more")
    assert first.response.headers["content-type"] == "text/event-stream; charset=utf-8"
    assert second.job_id == first.job_id + 1
    answers = [split_footer(stream.finish()) for stream in (first, second)]
    for texts, rate in answers:
        assert rate is not None and float(rate) > 0
        assert texts and all(text.strip() for text in texts)
    assert first.pieces[0][0] < second.pieces[-3][0] and second.pieces[0][0] < first.pieces[-3][0], \
        "the answers did not stream side by side"

    # A stop for a job that has ended is refused; stop without an id answers for all.
    answer = post(service, "/stop_inference", job_id=first.job_id)
    assert (answer.status_code, answer.json()) == (404, {"detail": "", "message": f"job_id {first.job_id} not found"})
    assert post(service, "/stop_inference").json() == {"message": "Stopped all running jobs"}

    helper = helpers_of(service)[0]
    assert requests.get(service.url("/unload"), timeout=120).json() == {"message": "Success"}
    assert not Path(f"/proc/{helper}").exists(), "the helper outlived the unload"
    assert requests.get(service.url("/unload"), timeout=120).json() == NOT_LOADED


def test_stop_by_id_ends_the_stream_without_footer_and_stop_all(service, checkpoints):
    assert load(service, checkpoints["causal-lm"], maximum_tokens=4000).status_code == 200
    stream = Stream(service, "Hello there")
    stream.wait_for_pieces(3)
    answer = post(service, "/stop_inference", job_id=stream.job_id)
    assert answer.json() == {"message": f"Stopped job {stream.job_id}"}
    texts, rate = split_footer(stream.finish(timeout=10))
    assert rate is None and texts
    answer = post(service, "/stop_inference", job_id=stream.job_id)
    assert answer.status_code == 404

    streams = [Stream(service, "one"), Stream(service, "two")]
    for one in streams:
        one.wait_for_pieces(2)
    assert post(service, "/stop_inference").json() == {"message": "Stopped all running jobs"}
    for one in streams:
        assert split_footer(one.finish(timeout=10))[1] is None
    assert requests.get(service.url("/unload"), timeout=120).json() == {"message": "Success"}


@pytest.mark.parametrize("kind, loaded_as, options", [
    ("lora", "LlamaForCausalLM", {"Finetune_type": "lora"}),
    ("gemma3", "Gemma3ForConditionalGeneration", {}),
])
def test_lora_and_gemma3_checkpoints_answer(service, checkpoints, kind, loaded_as, options):
    model = checkpoints["causal-lm"] if kind == "lora" else checkpoints[kind]
    if kind == "lora":
        home = service.home / "adapters"
        home.mkdir()
        shutil.copytree(checkpoints["lora"], home / "lora")
        options = {**options, "Chosen_Adapter": "~/adapters/lora"}  # taken relative to the home folder
    answer = load(service, model, maximum_tokens=12, **options)
    assert answer.json() == {"message": "Load model success!"}, answer.text
    wait_for_output(service, f"as {loaded_as}\n")  # the helper's output goes to the diagnostics
    texts, rate = split_footer(Stream(service, "Hello there").finish())
    assert rate is not None
    assert requests.get(service.url("/unload"), timeout=120).json() == {"message": "Success"}


def test_a_helper_that_dies_ends_its_streams_and_frees_the_backend(service, checkpoints):
    assert load(service, checkpoints["causal-lm"], maximum_tokens=4000).status_code == 200
    stream = Stream(service, "Hello there")
    stream.wait_for_pieces(2)
    os.kill(helpers_of(service)[0], signal.SIGKILL)
    texts, rate = split_footer(stream.finish(timeout=30))
    assert rate is not None
    assert texts[-1] == "[ERROR]RuntimeError: The model runtime ended unexpectedly (exit status -9)"
    assert post(service, "/inference", Input="Hello").json() == NO_MODEL
    # Nothing is held any more: a load succeeds without an unload first.
    assert load(service, checkpoints["causal-lm"], maximum_tokens=8).status_code == 200
    assert split_footer(Stream(service, "again").finish())[1] is not None


def test_pieces_footer_and_errors_as_the_helper_sends_them(sandbox_factory, tmp_path):
    """A scripted helper: white-space pieces are dropped and not counted, a failure is one error piece before the
    footer, no piece at all rates 0.0, and the system prompt goes in front of the input as it is."""
    sandbox = sandbox_factory(env={"RIGD_FAKE_HELPER_LOG": str(tmp_path / "helper.log")})
    shutil.copy(FAKE_HELPER, sandbox.tree / "src" / "lib" / "runtime" / "rigd_runtime" / "text_generation.py")
    service = sandbox.start()
    link_conda_envs(service.home)
    model = tmp_path / "model"
    model.mkdir()
    assert load(service, model, prompt="").status_code == 200

    cases = [
        (["Hello", " ", "\n", " world", "\t\n"], ["Hello", " world"]),
        (["a", {"error": ["ValueError", "too long"]}], ["a", "[ERROR]ValueError: too long"]),
        ([], []),
    ]
    for script, expected in cases:
        texts, rate = split_footer(Stream(service, json.dumps(script)).finish())
        assert texts == expected, script
        assert rate is not None
    assert rate == "0.0"

    requests.get(service.url("/unload"), timeout=60)
    assert load(service, model, prompt="[\"sys\", ").status_code == 200
    assert split_footer(Stream(service, "\"x\"]").finish())[0] == ["sys", "x"]
    sent = [json.loads(line) for line in (tmp_path / "helper.log").read_text().splitlines()]
    assert sent[-1]["prompt"] == "[\"sys\", \"x\"]"
    assert {key: sent[-1][key] for key in ("temperature", "top_p", "maximum_tokens")} == {
        "temperature": 0.7, "top_p": 0.9, "maximum_tokens": 500}
