"""GET /runs: the history of fine-tuning runs of both kinds, from the files each run leaves in its folder, with
runs of the launcher stand-in that finish, are stopped and fail."""

from __future__ import annotations

import time

import requests

from test_dashboard_training import training_service  # noqa: F401 (the fixture)
from test_finetune_run import wait_for
from test_multimodal_run import KINDS


def run_to_end(service, kind: str, *, stop_after: float | None = None, **changes) -> None:
    run = KINDS[kind]
    body = run.body(service.sandbox.root, **changes)
    assert requests.post(service.url(run.start), json=body, timeout=10).status_code == 200
    if stop_after is not None:
        time.sleep(stop_after)
        requests.get(service.url(run.end), timeout=30)
    wait_for(lambda: not run.is_running(service), timeout=60)
    time.sleep(1.1)  # the next run starts in a later second


def test_history_of_finished_stopped_and_failed_runs(training_service):  # noqa: F811
    service = training_service("train", RIGD_FAKE_STEPS="20", RIGD_FAKE_STEP_SECONDS="0.1")
    assert requests.get(service.url("/runs"), timeout=30).json() == {"runs": [], "page": 1, "per_page": 20, "total": 0}

    run_to_end(service, "llm", experiment_name="first", dataset="alpaca_demo")
    run_to_end(service, "multimodal", experiment_name="second")
    run_to_end(service, "llm", experiment_name="third", dataset="missing")  # the stand-in does not know it
    run_to_end(service, "llm", experiment_name="fourth", stop_after=0.8)
    runs = requests.get(service.url("/runs"), timeout=30).json()
    assert runs["total"] == 4
    assert [(run["experiment_name"], run["kind"], run["outcome"]) for run in runs["runs"]] == [
        ("fourth", "llm", "stopped"), ("third", "llm", "failed"), ("second", "multimodal", "finished"),
        ("first", "llm", "finished")]
    fourth, third, second, first = runs["runs"]
    assert first["dataset"] == "alpaca_demo" and first["steps"] == 20 and first["final_loss"] is not None
    assert first["started"] <= first["ended"]
    assert first["energy_wh"] > 0  # the two stand-in GPUs draw 400 W
    assert third["steps"] is None and third["final_loss"] is None
    assert fourth["steps"] is not None and fourth["steps"] < 20
    page = requests.get(service.url("/runs"), params={"page": 2, "per_page": 3}, timeout=30).json()
    assert [run["experiment_name"] for run in page["runs"]] == ["first"] and page["total"] == 4
