"""GET /metrics through HTTP, read back with Prometheus' own parser: the machine through the tool stand-ins (two
NVIDIA GPUs), the task flags, and the HTTP server's own counts and durations."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest
import requests
from prometheus_client.parser import text_string_to_metric_families
from rigd_process import free_port

FAKES = Path(__file__).resolve().parents[1] / "fakes"


@pytest.fixture
def service(rigd_factory):
    return rigd_factory(settings={"machine": {"rocm_smi": str(FAKES / "rocm-smi")},
                                  "metrics": {"reading_interval_seconds": "30"}},
                        env={"PATH": f"{FAKES}:{os.environ['PATH']}"})


def scrape(service) -> dict[str, list]:
    answer = requests.get(service.url("/metrics"), timeout=60)
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    samples: dict[str, list] = {}
    for family in text_string_to_metric_families(answer.text):
        for sample in family.samples:
            samples.setdefault(sample.name, []).append((sample.labels, sample.value))
    return samples


def value(samples: dict[str, list], metric: str, **labels) -> float:
    found = [v for found_labels, v in samples[metric] if all(found_labels.get(k) == w for k, w in labels.items())]
    assert len(found) == 1, (metric, labels, samples.get(metric))
    return found[0]


def test_machine_tasks_and_http(service):
    samples = scrape(service)
    assert value(samples, "rigd_gpu_utilization_ratio", gpu="0") == pytest.approx(0.35)
    assert value(samples, "rigd_gpu_utilization_ratio", gpu="1", name="NVIDIA GeForce RTX 4090") == pytest.approx(0.87)
    assert value(samples, "rigd_gpu_memory_used_bytes", gpu="1") == pytest.approx(20480 * 2**20, rel=1e-6)
    assert value(samples, "rigd_gpu_memory_total_bytes", gpu="0") == pytest.approx(24564 * 2**20, rel=1e-6)
    assert value(samples, "rigd_gpu_temperature_celsius", gpu="1") == 74
    assert 0 <= value(samples, "rigd_cpu_utilization_ratio") <= 1
    assert value(samples, "rigd_memory_total_bytes") > 0
    assert value(samples, "rigd_network_received_bytes_total") >= 0
    assert "rigd_power_draw_watts" not in samples  # no meter answers here
    for task in ("finetune", "multimodal_finetune", "dataset_production", "model_download"):
        assert value(samples, "rigd_task_running", task=task) == 0
    assert "rigd_training_loss" not in samples  # no run

    # Concurrent scrapes within the reading interval share one machine reading.
    taken = value(samples, "rigd_machine_reading_timestamp_seconds")
    results: list = []
    threads = [threading.Thread(target=lambda: results.append(scrape(service))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert {value(found, "rigd_machine_reading_timestamp_seconds") for found in results} == {taken}

    requests.get(service.url("/file/nothing-here.png"), timeout=30)
    requests.get(service.url("/no/such/route"), timeout=30)
    samples = scrape(service)
    assert value(samples, "rigd_http_requests_total", method="GET", route="/metrics", status="200") >= 5
    assert value(samples, "rigd_http_requests_total", method="GET", route="/file/{name}.{ext}", status="404") == 1
    assert value(samples, "rigd_http_requests_total", method="GET", route="unmatched", status="404") == 1
    count = value(samples, "rigd_http_request_duration_seconds_count", method="GET", route="/metrics")
    assert value(samples, "rigd_http_request_duration_seconds_bucket", method="GET", route="/metrics", le="+Inf") == count


@pytest.mark.skipif(shutil.which("prometheus") is None, reason="no Prometheus server (scripts/setup installs it)")
def test_a_real_prometheus_scrapes_the_service(service, tmp_path):
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: rigd\n    static_configs:\n"
                      f"      - targets: ['127.0.0.1:{service.port}']\n")
    server = subprocess.Popen(["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
                               f"--web.listen-address=127.0.0.1:{port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        found = []
        while not found and time.monotonic() < deadline:
            time.sleep(0.5)
            try:
                answer = requests.get(f"http://127.0.0.1:{port}/api/v1/query",
                                      params={"query": 'rigd_gpu_temperature_celsius{gpu="1"}'}, timeout=5).json()
            except requests.RequestException:
                continue
            found = answer.get("data", {}).get("result", [])
        assert found, "Prometheus never stored a scraped sample"
        assert float(found[0]["value"][1]) == 74 and found[0]["metric"]["job"] == "rigd"
        targets = requests.get(f"http://127.0.0.1:{port}/api/v1/targets", timeout=5).json()["data"]["activeTargets"]
        assert targets[0]["health"] == "up" and targets[0]["lastError"] == ""
    finally:
        os.killpg(server.pid, signal.SIGKILL)
        server.wait()
