"""A training run seen through /ws: its console lines reach every client whole and in order while the dashboard
flow runs beside them, each dashboard tick appends a row to the run's resource log, and a client that vanishes
costs the others nothing."""

from __future__ import annotations

import csv
import io
import json
import os
import re
import time

import pytest
import requests
import websocket
from prometheus_client.parser import text_string_to_metric_families

from test_dashboard_flows import DASHBOARD, FAKES, action, connect, drop
from test_finetune_run import kill_run_processes, start_body, status, training_log, wait_for
from test_multimodal_run import KINDS


@pytest.fixture
def training_service(rigd_factory, tmp_path):
    """start(scenario, **env): a service whose runs use the launcher stand-in and whose telemetry reads the
    two-GPU stand-ins. Whatever a run left behind is killed at the end."""
    services = []

    def start(scenario: str, **env):
        service = rigd_factory(
            settings={"machine": {"conda_root": str(FAKES / "conda-root"), "rocm_smi": str(FAKES / "rocm-smi")}},
            env={
                "PATH": f"{FAKES}:{os.environ['PATH']}",
                "RIGD_FAKE_DEEPSPEED": scenario,
                "RIGD_FAKE_WORKER_PID": str(tmp_path / "worker.pid"),
                "RIGD_FAKE_LOG": str(tmp_path / f"fake-calls-{len(services)}.jsonl"),
                **env,
            },
        )
        services.append(service)
        return service

    yield start
    kill_run_processes(services)


class Collector:
    """Reads one client's frames: training lines and dashboard messages apart."""

    def __init__(self, client):
        self.client = client
        self.lines: list[str] = []
        self.dashboards: list[dict] = []

    def read_for(self, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            self.client.settimeout(left)
            try:
                text = self.client.recv()
            except websocket.WebSocketTimeoutException:
                return
            if not text.startswith("{"):
                continue  # the echo
            message = json.loads(text)
            if message["type"] == "TRAININGLOG":
                self.lines.append(message["training_log"])
            elif message["type"] == "DASHBOARD":
                self.dashboards.append(message)

    def read_until_lines(self, text: str, timeout: float = 20) -> None:
        deadline = time.monotonic() + timeout
        while "".join(self.lines) != text and time.monotonic() < deadline:
            self.read_for(min(0.5, deadline - time.monotonic()))
        assert "".join(self.lines) == text


@pytest.mark.parametrize("kind", ["llm", "multimodal"])
def test_training_lines_reach_every_client_in_order_beside_the_dashboard_and_fill_the_resource_log(
    training_service, kind
):
    run = KINDS[kind]
    service = training_service("train", RIGD_FAKE_STEPS="40", RIGD_FAKE_STEP_SECONDS="0.15")
    collectors = [Collector(connect(service)) for _ in range(2)]
    collectors[0].client.send(action(DASHBOARD, True, frequency=1))
    for collector in collectors:
        collector.read_for(2.5)
        assert collector.dashboards, "the dashboard flow sends before the run starts"

    body = run.body(service.sandbox.root, visible_devices="0,1")
    started = time.monotonic()
    assert requests.post(service.url(run.start), json=body, timeout=10).status_code == 200
    while run.is_running(service):
        for collector in collectors:
            collector.read_for(0.2)
    ran = time.monotonic() - started
    text = training_log(service).read_text()
    assert text.endswith("[INFO|trainer.py] Training completed.\n")
    for collector in collectors:
        collector.read_until_lines(text)  # every line, whole, in order, none lost or doubled
        assert any(message["is_training_running"] for message in collector.dashboards)

    (log,) = (service.sandbox.home / "output").glob("*.csv")
    assert re.fullmatch(r"\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.csv", log.name)
    raw = log.read_bytes().decode()
    assert raw.count("Timestamp,") == 1 and raw.endswith("\r\n") and "\n" not in raw.replace("\r\n", "")
    header, *rows = list(csv.reader(io.StringIO(raw, newline="")))
    assert header == ["Timestamp", "DRAM_used_list", "VRAM_used_list", "SSD_used_list", "token_per_second", "energy_wh"]
    assert len(rows) >= 2, rows
    for timestamp, dram, vram, ssd, tokens, _ in rows:
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", timestamp)
        assert vram == "[0.5, 20.0]"  # both GPUs of the stand-in
        assert len(json.loads(dram)) == 1 and json.loads(ssd) == [0.0] and len(json.loads(tokens)) == 1
    assert f'"{rows[0][2]}"' in raw  # a list with a comma is quoted, one without is not
    assert f",{rows[0][1]}," in raw

    # The GPUs of the stand-in draw 400 W in all: the run's energy is 400 W over the time it ran, read each second.
    energies = [float(row[5]) for row in rows]
    assert energies == sorted(energies) and energies[-1] > 0
    # Kept at the energy reading after the run's end, within a second of it.
    wait_for(lambda: list((service.sandbox.root / "runs").glob("*/energy.json")), timeout=10)
    (kept,) = (service.sandbox.root / "runs").glob("*/energy.json")
    energy = json.loads(kept.read_text())
    assert energy["source"] == "gpu"
    assert 400 * (ran - 3) / 3600 <= energy["energy_wh"] <= 400 * (ran + 2) / 3600, (energy, ran)
    assert energies[-1] <= energy["energy_wh"]
    metrics = requests.get(service.url("/metrics"), timeout=30).text
    (family,) = [f for f in text_string_to_metric_families(metrics) if f.name == "rigd_training_energy_watt_hours"]
    assert [(sample.labels, sample.value) for sample in family.samples] == [({"source": "gpu"}, energy["energy_wh"])]


def test_a_client_that_vanishes_costs_the_others_no_training_line(training_service):
    service = training_service("train", RIGD_FAKE_STEPS="30", RIGD_FAKE_STEP_SECONDS="0.1")
    stays = [Collector(connect(service)) for _ in range(2)]
    vanishes = connect(service)

    body = start_body(service.sandbox.root, visible_devices="0,1")
    assert requests.post(service.url("/finetune_start"), json=body, timeout=10).status_code == 200
    wait_for(lambda: training_log(service).exists() and "| 5/30 [" in training_log(service).read_text())
    drop(vanishes)
    while status(service):
        for collector in stays:
            collector.read_for(0.2)

    text = training_log(service).read_text()
    for collector in stays:
        collector.read_until_lines(text)
    service.wait_for_log("INFO - WebSocket disconnected.")
    assert requests.get(service.url("/finetune_status"), timeout=10).status_code == 200
