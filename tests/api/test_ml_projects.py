"""Machine-learning projects end to end: a real rigd, real JupyterLab (from the test environment) in environments of
the stand-in conda, a real HTTPS file-list server with a certificate authority made by the tests, and the stand-in
browser that records the address it was asked to open."""

from __future__ import annotations

import json
import os
import re
import signal
import socket
import time
from pathlib import Path

import pytest
import requests

from ml_projects_world import (FileListServer, HUGE_SIZE, build_site, fake_calls, make_certificates,
                               service_options)


@pytest.fixture(scope="module")
def file_server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("file-list-server")
    ca, certificate, key = make_certificates(folder)
    server = FileListServer(folder / "site", certificate, key)
    build_site(folder / "site", server.url)
    yield server, ca
    server.close()


@pytest.fixture
def service(rigd_factory, file_server, tmp_path):
    server, ca = file_server
    return rigd_factory(**service_options(tmp_path, server.url, ca))


def events(service, body: dict, on_event=None) -> list[str]:
    answer = requests.post(service.url("/create_project"), json=body, stream=True, timeout=300)
    assert answer.status_code == 200
    assert answer.headers["content-type"].startswith("text/event-stream")
    answer.encoding = "utf-8"  # what event streams always are
    received = []
    buffer = ""
    for piece in answer.iter_content(chunk_size=None, decode_unicode=True):
        buffer += piece
        while "\n\n" in buffer:
            event, buffer = buffer.split("\n\n", 1)
            lines = event.split("\n")
            assert all(line.startswith("data: ") for line in lines), event
            received.append("\n".join(line[len("data: "):] for line in lines))
            if on_event:
                on_event(received[-1])
    assert buffer == ""
    return received


def project(name: str, category: int, package: str, algorithm: str) -> dict:
    return {"project_name": name, "problem_category": category, "package_name": package, "algorithm_name": algorithm}


DEMO = project("Démo", 1, "Pytorch Image Models (timm)", "ResNet")


def port_open(port: int) -> bool:
    with socket.socket() as probe:
        probe.settimeout(0.5)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def wait_for(condition, timeout: float = 40, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def opened_urls(tmp_path: Path) -> list[str]:
    return [call[-1] for call in fake_calls(tmp_path, "chromium-browser")]


def lab_answers(url: str) -> None:
    """The server behind a browser address answers with its token and refuses without it."""
    match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/lab\?token=([0-9a-f]{64})", url)
    assert match, url
    base = f"http://127.0.0.1:{match[1]}"
    assert requests.get(f"{base}/api/status", params={"token": match[2]}, timeout=10).status_code == 200
    assert requests.get(f"{base}/api/status", timeout=10).status_code == 403


def env_folder(service, key: str) -> Path:
    return service.home / ".conda" / "envs" / key


def kernel_folder(service, key: str) -> Path:
    return service.home / ".local" / "share" / "jupyter" / "kernels" / key


def test_catalogue_routes(rigd):
    answer = requests.get(rigd.url("/get_all_problems")).json()
    assert answer["success"] is True and answer["message"] == "All problems retrieved"
    assert [c["problem_name"] for c in answer["data"]] == [
        "Image Classification", "Object Detection", "Image Segmentation", "Text Recognition"]
    assert list(answer["data"][0]) == ["problem_name", "problem_category", "description", "badge", "annotation",
                                       "icon_url"]
    assert [c["annotation"] for c in answer["data"]] == [0, 1, 2, 1]
    detail = requests.post(rigd.url("/get_problems_detail"), json={"problem_category": 2})
    assert detail.status_code == 200 and "message" not in detail.json()
    packages = detail.json()["data"]["packages"]
    assert [p["name"] for p in packages] == ["DAMO-YOLO", "Detectron2", "MMDetection"]
    assert packages[1]["algorithms"] == [{"name": "Faster R-CNN", "status": "True"},
                                         {"name": "Mask R-CNN", "status": "True"}]
    refused = requests.post(rigd.url("/get_problems_detail"), json={"problem_category": 5})
    assert refused.status_code == 400 and refused.json() == {"success": False, "message": "Invalid problem category"}
    assert (rigd.home / "ML_projects").is_dir()


def test_create_list_open_rename_delete(service, tmp_path):
    received = events(service, DEMO)
    key = received[1].removeprefix("ENV_HASH|")
    assert re.fullmatch(r"demo_\d{8}_\d{6}_[0-9a-f]{6}", key), key
    folder = service.home / "ML_projects" / key
    assert received[:5] == ["Step 1 - Creating project directory...", f"ENV_HASH|{key}", "Step 2 - Downloading ZIP...",
                            "Step 3 - Extracting ZIP...", f"Detected install.sh path: {folder / 'install.sh'}"]
    assert received[5] == "Step 4 - Running install.sh to create environment..."
    assert f"installed {key}" in received[6]
    assert received[7:] == ["Step 5 - Starting Jupyter Lab...",
                            "Step 6 - Project created successfully, Notebook initialized and bound to kernel.",
                            "SUCCESS|Project 'Démo' created successfully."]

    # The archive's top folder is flattened; another top-level folder keeps its place; nothing of temp.zip stays.
    assert (folder / "other" / "readme.txt").read_text() == "kept in its folder"
    assert not (folder / "temp.zip").exists() and not (folder / "demo").exists()
    metadata_text = (folder / "metadata.json").read_text()
    metadata = json.loads(metadata_text)
    assert list(metadata) == ["env_hash", "project_name", "problem_category", "package_name", "algorithm_name",
                              "annotation", "create_time", "kernel_path"]
    assert '"project_name": "D\\u00e9mo"' in metadata_text
    assert metadata["annotation"] == 0 and metadata["kernel_path"] == str(kernel_folder(service, key))
    for notebook in (folder / "intro.ipynb", folder / "notebooks" / "train.ipynb"):
        spec = json.loads(notebook.read_text())["metadata"]["kernelspec"]
        assert list(spec.items()) == [("display_name", f"Python ({key})"), ("language", "python"), ("name", key)]

    # JupyterLab came up in the project's environment and the browser was sent to it.
    first_url = wait_for(lambda: opened_urls(tmp_path), what="the browser")[0]
    lab_answers(first_url)
    assert events(service, DEMO) == ["ERROR|Project name already exists."]

    listing = requests.get(service.url("/get_all_projects")).json()
    assert listing["message"] == "All projects retrieved"
    [entry] = listing["data"]
    assert entry["no"] == 1 and entry["project_name"] == "Démo" and entry["env_hash"] == key
    assert entry["problem_category"] == 1 and entry["annotation"] == 0
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?Z", entry["modify_time"])

    opened = requests.post(service.url("/open_project"), json={"project_name": "Démo"})
    assert opened.json() == {"success": True, "message": "Démo opened successfully", "data": None}
    urls = wait_for(lambda: len(opened_urls(tmp_path)) == 2 and opened_urls(tmp_path), what="a second browser")
    assert urls[0].split("/lab")[0] != urls[1].split("/lab")[0]  # a new server on a new port
    lab_answers(urls[1])
    missing = requests.post(service.url("/open_project"), json={"project_name": "nothing"})
    assert missing.status_code == 404 and missing.json()["message"] == "Project not found"

    renamed = requests.post(service.url("/modify_project"), params={"new_name": "Renamed"}, json={"project_name": "Démo"})
    assert renamed.json()["message"] == "Démo renamed to Renamed"
    assert requests.get(service.url("/get_all_projects")).json()["data"][0]["project_name"] == "Renamed"

    deleted = requests.post(service.url("/delete_project"), json={"project_name": "Renamed"})
    assert deleted.json() == {"success": True, "message": "Project 'Renamed' deleted successfully.", "data": None}
    assert not folder.exists() and not env_folder(service, key).exists() and not kernel_folder(service, key).exists()
    for url in urls:
        port = int(url.split(":")[2].split("/")[0])
        wait_for(lambda: not port_open(port), timeout=10, what=f"port {port} to close")
    assert requests.get(service.url("/get_all_projects")).json()["data"] == []


def test_cancel_in_the_middle_leaves_nothing(service, tmp_path):
    seen = {}

    def on_event(event: str) -> None:
        if event.startswith("ENV_HASH|"):
            seen["key"] = event.removeprefix("ENV_HASH|")
        if event.startswith("Detected install.sh"):
            # The installer has begun: once its kernel exists, the project is cancelled and the installer released.
            wait_for(lambda: kernel_folder(service, seen["key"]).is_dir(), what="the installer's kernel")
            answer = requests.post(service.url("/cancel_project"), json={"project_name": "Slow one"})
            seen["cancel"] = answer.json()
            (tmp_path / "release").touch()

    received = events(service, project("Slow one", 1, "MMPretrain", "ResNet"), on_event)
    key = seen["key"]
    assert seen["cancel"]["message"] == "Project 'Slow one' forcibly canceled and deleted."
    assert received[-1] == "CANCELLED|Project folder has been externally deleted. Creation aborted."
    assert not (service.home / "ML_projects" / key).exists()
    assert not env_folder(service, key).exists() and not kernel_folder(service, key).exists()
    time.sleep(1.5)  # a JupyterLab start would have come 1 s after step 5
    assert opened_urls(tmp_path) == []


@pytest.mark.parametrize(
    "body, last_event, folder_stays",
    [
        (project("Failing", 2, "MMDetection", "RTMDet"),
         "ERROR|Install script failed with error: no space for torch\n", True),
        (project("No installer", 3, "MMSegmentation", "PSPNet"), "ERROR|install.sh not found in extracted ZIP", False),
        (project("Escaping", 3, "Detectron2", "Panoptic FPN"),
         "ERROR|Refused archive entry outside the target folder: demo/../../escaped.txt", False),
        (project("Plain http", 4, "PaddleOCR", "default_model"),
         "ERROR|Only https addresses are fetched: http://127.0.0.1:9/files/good.zip", False),
        (project("Too big", 4, "CnOCR", "default_model"), "ERROR|507: Insufficient disk space. Available: ", False),
        (project("Unknown", 4, "Nothing", "none"), "ERROR|No matching example found for the given problem_category, "
                                                   "package_name, and algorithm_name.", False),
    ],
)
def test_creation_failures(service, body, last_event, folder_stays):
    received = events(service, body)
    assert received[-1].startswith(last_event), received
    if "Insufficient" in last_event:
        assert received[-1].endswith(f" MB, Required: {HUGE_SIZE // 1048576} MB")
    key = received[1].removeprefix("ENV_HASH|")
    folder = service.home / "ML_projects" / key
    assert folder.is_dir() == folder_stays
    assert not (folder / "metadata.json").exists()
    assert not (service.home / "escaped.txt").exists() and not (service.home / "ML_projects" / "escaped.txt").exists()
    if folder_stays:  # left for inspection; the cancel removes it
        cancelled = requests.post(service.url("/cancel_project"), json={"project_name": body["project_name"]})
        assert cancelled.status_code == 200 and not folder.exists()


def test_certificate_authority_from_the_standard_variable(rigd_factory, file_server, tmp_path):
    server, ca = file_server
    trusted = rigd_factory(**service_options(tmp_path, server.url, None, {"SSL_CERT_FILE": str(ca)}))
    assert events(trusted, project("Too big", 4, "CnOCR", "default_model"))[-1].startswith("ERROR|507:")
    # Without the test CA the server's certificate is refused, so no list can be read.
    (tmp_path / "untrusted").mkdir()
    untrusted = rigd_factory(**service_options(tmp_path / "untrusted", server.url, None))
    assert events(untrusted, project("Too big", 4, "CnOCR", "default_model"))[-1] == (
        "ERROR|No matching example found for the given problem_category, package_name, and algorithm_name.")
    answer = requests.post(untrusted.url("/check_or_install_label_env"), json={"problem_category": 2})
    assert answer.status_code == 500
    assert answer.json()["message"].startswith("Error: Error retrieving annotation script URL: ")


def test_annotation_tools_per_category(service, tmp_path):
    def call(category: int) -> requests.Response:
        return requests.post(service.url("/check_or_install_label_env"), json={"problem_category": category}, timeout=60)

    refused = call(1)
    assert refused.status_code == 400 and refused.json()["message"] == "Invalid problem_category"
    assert call(2).json()["message"] == "labelImg installed and started."
    assert call(4).json()["message"] == "labelImg environment found and started."
    assert call(3).json()["message"] == "labelme installed and started."
    root = service.home / "ML_projects"
    assert {p.name for p in root.glob("*.sh")} == {"run_labelImg.sh", "install_labelImg.sh", "run_labelme.sh",
                                                  "install_labelme.sh"}
    assert os.access(root / "run_labelme.sh", os.X_OK)
    runs = wait_for(lambda: len((tmp_path / "annotation.log").read_text().splitlines()) == 3
                    and (tmp_path / "annotation.log").read_text().splitlines(), what="three tool starts")
    assert sorted(runs) == ["run_labelImg.sh in base", "run_labelImg.sh in base", "run_labelme.sh in base"]


def test_servers_end_with_the_service(service, tmp_path):
    assert events(service, project("Short", 1, "Pytorch Image Models (timm)", "ResNet"))[-1].startswith("SUCCESS")
    url = wait_for(lambda: opened_urls(tmp_path), what="the browser")[0]
    port = int(url.split(":")[2].split("/")[0])
    assert port_open(port)
    os.kill(service.process.pid, signal.SIGTERM)  # the service alone, not its process group
    service.process.wait(timeout=10)
    wait_for(lambda: not port_open(port), timeout=15, what="JupyterLab to end with the service")
