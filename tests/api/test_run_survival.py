"""Runs outlive their service: the launcher writes its console straight into training.log in a session of its
own, so a service that is stopped or killed leaves the run training, and the service started next finds it,
follows its console on from where it was handed on, and stops it. And the queue of runs, kept across restarts."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time

import pytest
import requests
import websocket
from test_finetune_run import gone, run_processes, start_body, training_log, wait_for, worker_pids
from test_finetune_schedule import local_text, schedule_body
from test_multimodal_run import KINDS, LLM, LMM, lmm_body, pid_in, training  # noqa: F401 (the fixture)


def kill_service(service, signal_number: int) -> None:
    """Ends the service process alone (not its session, as the fixtures' teardown does)."""
    os.kill(service.process.pid, signal_number)
    service.process.wait(timeout=10)


def lines_until_closed(client) -> list[str]:
    """Every console line the client got before its service went away."""
    received = []
    while True:
        try:
            message = json.loads(client.recv())
        except (websocket.WebSocketException, ConnectionError, OSError):
            return received
        if message["type"] == "TRAININGLOG":
            received.append(message["training_log"])


def next_lines(client, count: int) -> list[str]:
    received = []
    while len(received) < count:
        message = json.loads(client.recv())
        if message["type"] == "TRAININGLOG":
            received.append(message["training_log"])
    return received


def runs(service) -> list[dict]:
    return requests.get(service.url("/runs"), timeout=30).json()["runs"]


@pytest.mark.parametrize(("kind", "signal_number"), [("llm", signal.SIGTERM), ("multimodal", signal.SIGKILL)])
def test_run_keeps_training_through_a_restart_and_is_followed_and_stopped_by_the_next_service(
    training, kind, signal_number  # noqa: F811
):
    run = KINDS[kind]
    service, worker_pid = training("long")
    client = websocket.create_connection(service.ws_url, timeout=20)
    assert requests.post(service.url(run.start), json=run.body(service.sandbox.root), timeout=10).status_code == 200
    (worker,) = wait_for(lambda: worker_pids(worker_pid, 1))
    launcher = pid_in(service.sandbox.base / run.pid_file)
    assert next_lines(client, 3) == ["step 1\n", "step 2\n", "step 3\n"]

    kill_service(service, signal_number)
    before = lines_until_closed(client)
    time.sleep(1)  # the run writes on while no service runs
    assert not gone(launcher) and not gone(worker)

    again = service.sandbox.start()
    assert run.is_running(again) is True
    client = websocket.create_connection(again.ws_url, timeout=20)
    last = int(before[-1].split()[1]) if before else 3
    # What was written while no service ran comes first, then the run goes on: no line lost, none twice.
    assert next_lines(client, 8) == [f"step {n}\n" for n in range(last + 1, last + 9)]
    assert "following it again" in again.stdout

    answer = requests.get(again.url(run.end), timeout=10)
    assert answer.status_code == 200
    assert run.is_running(again) is False
    for pid in (launcher, worker):
        wait_for(lambda pid=pid: gone(pid), timeout=10)
    wait_for(lambda: not run_processes(again), timeout=10)
    wait_for(lambda: runs(again)[0]["outcome"] == "stopped")
    assert not (again.sandbox.base / "active_run.json").exists()


def test_run_that_ended_while_no_service_ran_is_recorded_with_how_it_ended(training):  # noqa: F811
    service, worker_pid = training("train", RIGD_FAKE_STEPS="15", RIGD_FAKE_STEP_SECONDS="0.1")
    assert requests.post(service.url(LLM.start), json=start_body(service.sandbox.root), timeout=10).status_code == 200
    wait_for(lambda: worker_pids(worker_pid, 1))
    launcher = pid_in(service.sandbox.base / LLM.pid_file)
    kill_service(service, signal.SIGKILL)
    wait_for(lambda: gone(launcher), timeout=20)
    assert training_log(service).read_text().endswith("Training completed.\n")

    again = service.sandbox.start()
    assert LLM.is_running(again) is False
    (record,) = runs(again)
    assert record["outcome"] == "finished" and record["ended"]
    assert not (again.sandbox.base / "active_run.json").exists()
    assert not run_processes(again)


def test_a_process_id_now_naming_another_program_is_not_adopted(training):  # noqa: F811
    service, worker_pid = training("long")
    assert requests.post(service.url(LLM.start), json=start_body(service.sandbox.root), timeout=10).status_code == 200
    (worker,) = wait_for(lambda: worker_pids(worker_pid, 1))
    launcher = pid_in(service.sandbox.base / LLM.pid_file)
    kill_service(service, signal.SIGKILL)
    # The run dies with the machine's help; its process id comes to name an unrelated program.
    for pid in (launcher, worker, *run_processes(service)):
        os.kill(pid, signal.SIGKILL)
    other = subprocess.Popen(["sleep", "600"], start_new_session=True)
    try:
        (service.sandbox.base / "pid.txt").write_text(f"{other.pid}\n")
        again = service.sandbox.start()
        assert LLM.is_running(again) is False
        assert requests.get(again.url(LLM.end), timeout=10).status_code == 200
        time.sleep(1.5)  # a watcher, if one were wrongly started, would have killed by now
        assert other.poll() is None
        (record,) = runs(again)
        assert record["outcome"] == "failed"
    finally:
        other.kill()
        other.wait()


def queue(service) -> list[dict]:
    return requests.get(service.url("/finetune_queue"), timeout=10).json()["queue"]


def test_queued_runs_start_one_after_the_other_and_the_queue_survives_a_restart(training):  # noqa: F811
    service, _ = training("long")
    root = service.sandbox.root
    assert requests.post(service.url(LLM.start), json=start_body(root, experiment_name="first"), timeout=10).ok
    # Without the queue a start while a run goes is refused as before.
    assert requests.post(service.url(LLM.start), json=start_body(root), timeout=10).status_code == 409

    answers = [
        requests.post(service.url("/finetune_queue"), json=start_body(root, experiment_name="queued a"), timeout=10),
        requests.post(service.url("/finetune_queue"), json=start_body(root, experiment_name="queued b"), timeout=10),
        requests.post(service.url("/LMM_finetune_queue"), json=lmm_body(root, experiment_name="queued c"), timeout=10),
    ]
    assert [answer.status_code for answer in answers] == [200, 200, 200]
    ids = [answer.json()["id"] for answer in answers]
    assert [answer.json()["position"] for answer in answers] == [1, 2, 3]
    listed = queue(service)
    assert [(entry["id"], entry["kind"], entry["experiment_name"]) for entry in listed] == [
        (ids[0], "llm", "queued a"),
        (ids[1], "llm", "queued b"),
        (ids[2], "multimodal", "queued c"),
    ]
    assert requests.delete(service.url(f"/finetune_queue/{ids[1]}"), timeout=10).status_code == 200
    assert requests.delete(service.url(f"/finetune_queue/{ids[1]}"), timeout=10).status_code == 404
    bad = requests.post(service.url("/finetune_queue"), json=start_body(root, learning_rate=0.5), timeout=10)
    assert bad.status_code == 422
    time.sleep(1.5)  # nothing starts while a run goes
    assert [entry["state"] for entry in queue(service)] == ["queued", "queued"]

    # The queue survives the service; the runs taken from it end by themselves.
    kill_service(service, signal.SIGKILL)
    service.sandbox.env["RIGD_FAKE_DEEPSPEED"] = "quick"
    again = service.sandbox.start()
    assert [entry["id"] for entry in queue(again)] == [ids[0], ids[2]]
    assert LLM.is_running(again) is True  # the first run, adopted
    requests.get(again.url(LLM.end), timeout=10)

    wait_for(lambda: not queue(again), timeout=30)
    wait_for(lambda: len(runs(again)) == 3 and all(run["outcome"] != "running" for run in runs(again)), timeout=30)
    assert [(run["experiment_name"], run["kind"]) for run in runs(again)] == [
        ("queued c", "multimodal"),
        ("queued a", "llm"),
        ("first", "llm"),
    ]
    assert json.loads((again.sandbox.base / "src/lib/source/config/finetune_queue.json").read_text()) == {"queue": []}


def test_queued_run_waits_while_a_booked_schedule_window_is_open(training):  # noqa: F811
    # The schedule's own check is far off, so the booked run never starts here: only the queue is watched.
    service, _ = training("quick", settings={"schedule": {"check_interval_seconds": 3600}})
    root = service.sandbox.root
    open_window = schedule_body(root, schedule_start_time=local_text(-3600), schedule_end_time=local_text(3600))
    assert requests.post(service.url("/finetune_schedule"), json=open_window, timeout=10).status_code == 200
    queued = requests.post(service.url("/finetune_queue"), json=start_body(root, experiment_name="later"), timeout=10)
    time.sleep(2.5)
    assert [entry["state"] for entry in queue(service)] == ["queued"]
    assert runs(service) == []

    closed = schedule_body(root, schedule_start_time=local_text(-7200), schedule_end_time=local_text(-3600))
    assert requests.post(service.url("/finetune_schedule"), json=closed, timeout=10).status_code == 200
    wait_for(lambda: not queue(service), timeout=10)
    wait_for(lambda: runs(service) and runs(service)[0]["outcome"] != "running", timeout=20)
    assert runs(service)[0]["experiment_name"] == "later"
    assert queued.json()["id"] not in [entry["id"] for entry in queue(service)]


def test_runs_started_back_to_back_from_the_queue_keep_their_own_energy(training):  # noqa: F811
    # Readings further apart than the queue's pause between two runs: the watcher never sees the machine idle.
    service, _ = training(
        "train", settings={"metrics": {"energy_interval_ms": 2500}}, RIGD_FAKE_STEPS="25", RIGD_FAKE_STEP_SECONDS="0.1"
    )
    root = service.sandbox.root
    for name in ("energy a", "energy b"):
        assert requests.post(service.url("/finetune_queue"), json=start_body(root, experiment_name=name), timeout=10).ok
    wait_for(lambda: len(runs(service)) == 2 and all(run["outcome"] == "finished" for run in runs(service)), timeout=40)
    # The stand-in GPUs draw 400 W: each run's energy is its own few seconds, not both runs'.
    energies = {run["experiment_name"]: run["energy_wh"] for run in runs(service)}
    assert set(energies) == {"energy a", "energy b"}
    wait_for(lambda: len(list(root.glob("runs/*/energy.json"))) == 2, timeout=10)
    kept = {json.loads((folder.parent / "run.json").read_text())["experiment_name"]: json.loads(folder.read_text())
            for folder in root.glob("runs/*/energy.json")}
    for name in ("energy a", "energy b"):
        assert 0 < kept[name]["energy_wh"] <= 400 * 6 / 3600, kept
