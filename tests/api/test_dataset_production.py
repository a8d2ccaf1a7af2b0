"""Dataset production through HTTP: the real generation worker in the runtime environment, run by rigd on the
`qa-writer` checkpoint (a stand-in for a capable model: its own code answers every prompt with one well-formed
question-and-answer pair per sentence), the progress stream, the stop request, and the worker's failures."""

from __future__ import annotations

import json
import os
import sys
import time
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))

from documents import make_docx, make_pdf  # noqa: E402
from runtime_env import RUNTIME_PYTHON, link_conda_envs  # noqa: E402

pytestmark = pytest.mark.skipif(
    not RUNTIME_PYTHON.is_file(), reason=f"no runtime environment at {RUNTIME_PYTHON.parents[1]}: scripts/setup makes it")

FAKES = Path(__file__).resolve().parents[1] / "fakes"
ENGLISH = ["The cat sleeps on the warm mat every afternoon.", "It wakes up when the sun goes down behind the hills.",
           "Then it walks to the kitchen and asks for dinner.", "The dog watches the cat from the garden."]


def producing_service(rigd_factory, *, seconds_per_answer: float = 0, environment: bool = True):
    service = rigd_factory(env={"PATH": f"{FAKES}:{os.environ['PATH']}", "RIGD_FAKE_NVIDIA_SMI": "two_gpus",
                                "QA_WRITER_SECONDS_PER_ANSWER": str(seconds_per_answer)})
    if environment:
        link_conda_envs(service.home)
    return service


def request_body(model: Path | str, files: list[Path], name: str = "produced", **changes) -> dict:
    return {"FileFolder": "~/LLaMA-Factory/data", "UploadFile": [str(path) for path in files], "Name": name,
            "Chosen_Model": str(model), "num_QandA": 6, "NoLimit_QandA": False, **changes}


def start(service, body: dict) -> requests.Response:
    answer = requests.post(service.url("/llm_produce_dataset_start"), json=body, stream=True, timeout=120)
    assert answer.status_code == 200, answer.text
    assert answer.headers["content-type"] == "application/x-ndjson"
    return answer


def workers_of(service) -> list[int]:
    """The dataset workers the service started that still run."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if b"core_llm_produce_dataset" in cmdline and str(service.home).encode() in (entry / "environ").read_bytes():
            found.append(int(entry.name))
    return found


def wait_for(condition, what: str, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"{what} did not happen within {timeout} s"
        time.sleep(0.1)


def test_run_streams_progress_then_records_from_every_kind_of_document(rigd_factory, runtime_checkpoints, tmp_path):
    service = producing_service(rigd_factory, seconds_per_answer=0.7)
    text, word, pdf, table = (tmp_path / name for name in ("notes.txt", "notes.docx", "notes.pdf", "people.csv"))
    text.write_text(" ".join(ENGLISH[:2]) + "\n", encoding="utf-8")
    make_docx(word, ENGLISH[2:])
    make_pdf(pdf, ["The river runs fast in spring.", "Snow melts on the mountain tops."])
    table.write_text("name,remark\nAnn,Ann Smith lives in Paris.\nBob,Bob Jones lives in Rome.\n", encoding="utf-8")
    stale = service.home / "data" / "produced.json"
    stale.parent.mkdir(parents=True, exist_ok=True)
    stale.write_text(json.dumps([{"instruction": "old?", "input": "", "output": "old."}] * 50))

    answer = start(service, request_body(runtime_checkpoints["qa-writer"], [text, word, pdf, table], num_QandA=20))
    lines = [line for line in answer.iter_lines() if line]
    for line in lines:
        assert line.isascii()  # non-ASCII would be escaped
    *progress, last = [json.loads(line) for line in lines]
    assert b'"Result": null, "percentage": ' in lines[0]  # Python's separators, keys in order
    assert progress[0] == {"Result": None, "percentage": 0.0, "status_code": 200}  # the older file went first
    percentages = [line["percentage"] for line in progress]
    assert percentages == sorted(percentages) and percentages[-1] > 0
    assert len(progress) >= 6  # twice a second over several seconds
    assert last["status_code"] == 200 and last["percentage"] == percentages[-1]
    records = last["Result"]
    questions = {record["instruction"] for record in records}
    assert {sentence[:-1] + "?" for sentence in ENGLISH} <= questions
    assert {"The river runs fast in spring?", "Snow melts on the mountain tops?"} <= questions
    assert {"Ann Smith lives in Paris.", "Bob Jones lives in Rome."} <= {record["output"] for record in records}
    assert all(list(record) == ["input", "instruction", "output"] for record in records)
    assert json.loads(stale.read_text()) == records
    assert workers_of(service) == []
    # A stop request after the end answers that run's records.
    assert requests.get(service.url("/llm_produce_dataset_end"), timeout=30).json() == {"message": records}


def test_chinese_records_are_escaped_in_the_stream(rigd_factory, runtime_checkpoints, tmp_path):
    service = producing_service(rigd_factory)
    document = tmp_path / "zh.txt"
    document.write_text("這是一個測試。我們在工作站上訓練模型。", encoding="utf-8")
    answer = start(service, request_body(runtime_checkpoints["qa-writer"], [document], num_QandA=2))
    lines = [line for line in answer.iter_lines() if line]
    assert lines[-1].isascii() and b"\\u" in lines[-1]
    final = json.loads(lines[-1])
    assert [record["instruction"] for record in final["Result"]] == ["這是一個測試？", "我們在工作站上訓練模型？"]
    assert final["Result"][0]["output"] == "這是一個測試。"
    # The dataset file keeps the characters as they are.
    assert "這是一個測試" in (service.home / "data" / "produced.json").read_text(encoding="utf-8")


def test_stop_answers_the_records_so_far_and_leaves_no_worker(rigd_factory, runtime_checkpoints, tmp_path):
    service = producing_service(rigd_factory, seconds_per_answer=1.0)
    document = tmp_path / "long.txt"
    # Many chunks, one sentence of each new: the run would go on for minutes.
    document.write_text(" ".join(f"Sentence number {n} tells about the {n}th crate in the hall." for n in range(400)))
    produced = service.home / "data" / "long.json"
    answer = start(service, request_body(runtime_checkpoints["qa-writer"], [document], name="long",
                                         NoLimit_QandA=True))
    lines = answer.iter_lines()
    assert json.loads(next(lines)) == {"Result": None, "percentage": 0.0, "status_code": 200}
    wait_for(lambda: produced.is_file() and json.loads(produced.read_text()), "the first records")
    refused = requests.post(service.url("/llm_produce_dataset_start"),
                            json=request_body(runtime_checkpoints["qa-writer"], [document], name="other"), timeout=30)
    assert refused.status_code == 409

    stopped = requests.get(service.url("/llm_produce_dataset_end"), timeout=30).json()["message"]
    assert stopped and stopped == json.loads(produced.read_text())
    assert workers_of(service) == []
    rest = [json.loads(line) for line in lines if line]
    assert all(line["Result"] is None for line in rest)  # no final line
    assert requests.get(service.url("/llm_produce_dataset_end"), timeout=30).json() == {"message": stopped}

    # A client that goes away: the run ends with its worker. The same name starts again from nothing.
    again = start(service, request_body(runtime_checkpoints["qa-writer"], [document], name="long",
                                        NoLimit_QandA=True))
    assert not produced.exists()
    wait_for(lambda: workers_of(service), "the second worker's start")
    again.close()
    wait_for(lambda: not workers_of(service), "the second worker's end", timeout=15)


def test_failures(rigd_factory, runtime_checkpoints, tmp_path):
    service = producing_service(rigd_factory)
    document = tmp_path / "notes.txt"
    document.write_text(" ".join(ENGLISH))
    model = runtime_checkpoints["qa-writer"]

    def last_line(body: dict) -> dict:
        return json.loads([line for line in start(service, body).iter_lines() if line][-1])

    # A document that does not exist: the worker's language detection fails before any record.
    assert last_line(request_body(model, [tmp_path / "missing.txt"])) == {
        "Result": [], "error": "子進程出錯，returncode = 1", "status_code": 500}
    assert "---- 子進程 stderr ----" in service.stdout and "ERROR in Detect_language()" in service.stdout
    # No model: the worker ends without a file, which is no failure.
    assert last_line(request_body("", [document])) == {"Result": [], "percentage": 0.0, "status_code": 200}

    for name in ("", "a/b", ".", ".."):
        assert requests.post(service.url("/llm_produce_dataset_start"), json=request_body(model, [document], name=name),
                             timeout=30).status_code == 400
    assert requests.post(service.url("/llm_produce_dataset_start"), json={"Name": "x"}, timeout=30).status_code == 422

    # Without the conda environment there is nothing to run the worker with.
    bare = producing_service(rigd_factory, environment=False)
    line = json.loads([line for line in start(bare, request_body(model, [document])).iter_lines() if line][-1])
    assert line["status_code"] == 500 and line["error"].startswith("No Python interpreter of the conda environment")
