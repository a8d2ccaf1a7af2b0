"""The published API description held against the service itself.

schemathesis reads /openapi.json from a running rigd, generates requests for every operation it lists and checks
each answer: no server error, no status code the document does not list, and a body and media type as documented.
Hand-made requests then reach the answers random ones never do: real files, byte ranges and validation errors.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from typing import Any

import pytest
import requests
import schemathesis
from hypothesis import HealthCheck, settings
from rigd_process import RigdProcess, Sandbox
from schemathesis.checks import not_a_server_error
from schemathesis.specs.openapi.checks import (
    content_type_conformance,
    response_schema_conformance,
    status_code_conformance,
)

CHECKS = [not_a_server_error, status_code_conformance, response_schema_conformance, content_type_conformance]

# Operations that set machine work going; random requests must never reach them. The WebSocket is not in the
# document at all.
EXCLUDED = {
    ("POST", "/create_project"): "downloads an example, runs its installer and starts JupyterLab",
    ("POST", "/open_project"): "starts JupyterLab and a browser",
    ("POST", "/check_or_install_label_env"): "runs the annotation tool's installer and starts the tool",
    ("POST", "/finetune_start"): "starts a fine-tuning run through deepspeed",
    ("GET", "/finetune_end"): "stops the running fine-tuning run",
    ("POST", "/finetune_schedule"): "books a run that the schedule threads then start",
    ("GET", "/multinode_scan_node"): "renews SSH keys, copies them with sshpass and scans the network",
    ("POST", "/llm_produce_dataset_start"): "starts the dataset generation worker, a run of seconds each",
    ("POST", "/save_dataset"): "writes files into whatever folder the request names (the tests run as root)",
    ("POST", "/model_conversion"): "makes result folders wherever the request names and runs the converters",
    ("POST", "/delete_model"): "deletes whatever folder the request names (the tests run as root)",
    ("POST", "/download"): "clones from the model hub, which the tests reach only through a hub of their own",
}

# Operations that refuse a bad request with a documented 500 ({"detail": "500: 500: ..."} for the drives,
# {"detail": "", "message": ...} or {"message": ...} for inference), as their clients expect. Random requests
# still reach them (a device name they make up is refused before any command runs, and the sudo stand-in stands
# first on the sandbox's PATH); their 500 answers are held to the documented shape rather than counted as
# crashes, so a real crash (a text/plain 500) still fails.
REFUSED_WITH_500 = {
    ("POST", "/mount"): "an unknown device name, a wrong password",
    ("POST", "/unmount"): "an unknown device name, a wrong password",
    ("POST", "/load"): "a backend's refusal ({\"detail\": \"\", \"message\": ...}), a selection nothing serves",
    ("GET", "/unload"): "a selection nothing serves",
    ("POST", "/inference"): "no text backend selected, a selection nothing serves",
    ("POST", "/stop_inference"): "no text backend selected, a selection nothing serves",
    ("POST", "/recommend_language_and_model"): "documents it cannot read or place, too little GPU memory",
    ("GET", "/show_model_format"): "a folder that does not exist",
}


@pytest.fixture(scope="module")
def service(tmp_path_factory: pytest.TempPathFactory) -> Iterator[RigdProcess]:
    """One service for the whole module: starting one per operation would cost more than the requests."""
    sandbox = Sandbox(tmp_path_factory.mktemp("openapi"))
    try:
        yield sandbox.start()
    finally:
        sandbox.stop_all()


@pytest.fixture(scope="module")
def api_schema(service: RigdProcess) -> Any:
    return schemathesis.openapi.from_url(service.url("/openapi.json"))


@pytest.fixture(scope="module")
def document(service: RigdProcess) -> dict[str, Any]:
    return requests.get(service.url("/openapi.json"), timeout=10).json()


schema = schemathesis.pytest.from_fixture("api_schema")
for _method, _path in EXCLUDED:
    schema = schema.exclude(method=_method, path=_path)


@schema.parametrize()
@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.filter_too_much, HealthCheck.too_slow])
def test_generated_requests_get_documented_answers(case: Any) -> None:
    checks = CHECKS
    if (case.method.upper(), case.path) in REFUSED_WITH_500:
        checks = [check for check in CHECKS if check is not not_a_server_error]
    case.call_and_validate(checks=checks)


def test_excluded_operations_are_still_listed(document: dict[str, Any]) -> None:
    listed = {(method.upper(), path) for path, item in document["paths"].items() for method in item}
    # A renamed route would otherwise slip out of the exclusions and be sent random requests.
    assert set(EXCLUDED) <= listed, "an excluded operation is no longer listed: update EXCLUDED"
    assert set(REFUSED_WITH_500) <= listed, "an operation refusing with 500 is gone: update REFUSED_WITH_500"


def test_every_operation_documents_its_successful_answer(document: dict[str, Any]) -> None:
    for path, item in document["paths"].items():
        for method, operation in item.items():
            successes = {status: answer for status, answer in operation["responses"].items() if status.startswith("2")}
            assert successes, f"{method.upper()} {path} documents no successful answer"
            for status, answer in successes.items():
                for media_type, content in answer.get("content", {}).items():
                    assert content["schema"], f"{method.upper()} {path} {status} {media_type}: empty schema"


def test_path_parameters_are_plain_names_clients_can_fill(document: dict[str, Any]) -> None:
    for path, item in document["paths"].items():
        names = {piece.split("}")[0] for piece in path.split("{")[1:]}
        for method, operation in item.items():
            declared = {p["name"] for p in operation.get("parameters", []) if p["in"] == "path"}
            assert declared == names, f"{method.upper()} {path}: path parameters {declared}"
            assert all(name.isidentifier() for name in names), path


# -- answers random requests do not reach ----------------------------------------------------------------------


def call(api_schema: Any, method: str, path: str, **parts: Any) -> schemathesis.Response:
    """Makes the request described by `parts` and checks its answer against the document."""
    case = api_schema[path][method].Case(**parts)
    return case.call_and_validate(checks=CHECKS)


@pytest.mark.parametrize(
    "extension, media_type",
    [
        ("jpg", "image/jpeg"),
        ("png", "image/png"),
        ("gif", "image/gif"),
        ("pdf", "application/pdf"),
        ("txt", "application/octet-stream"),
        ("mp4", "video/mp4"),
        ("avi", "video/avi"),
        ("mkv", "video/mkv"),
    ],
)
def test_served_files_are_documented(service: RigdProcess, api_schema: Any, extension: str, media_type: str) -> None:
    folder = service.home / "served"
    folder.mkdir(exist_ok=True)
    (folder / f"clip.{extension}").write_bytes(b"0123456789")

    parameters = {"folder": str(folder).lstrip("/"), "name": "clip", "ext": extension}
    whole = call(api_schema, "GET", "/file/{folder}/{name}.{ext}", path_parameters=parameters)

    assert (whole.status_code, whole.headers["content-type"]) == (200, [media_type])
    assert whole.content == b"0123456789"


@pytest.mark.parametrize(
    "byte_range, status",
    [
        ("bytes=2-5", 206),
        ("bytes=99-", 416),
    ],
)
def test_video_ranges_are_documented(service: RigdProcess, api_schema: Any, byte_range: str, status: int) -> None:
    folder = service.home / "videos"
    folder.mkdir(exist_ok=True)
    (folder / "clip.mp4").write_bytes(b"0123456789")

    parameters = {"folder": str(folder).lstrip("/"), "name": "clip", "ext": "mp4"}
    answer = call(
        api_schema, "GET", "/file/{folder}/{name}.{ext}", path_parameters=parameters, headers={"Range": byte_range}
    )

    assert answer.status_code == status


def test_missing_file_is_documented(api_schema: Any) -> None:
    answer = call(api_schema, "GET", "/file/{name}.{ext}", path_parameters={"name": "absent", "ext": "png"})

    assert (answer.status_code, answer.json()) == (404, {"detail": "File not found"})


# Bodies the router refuses before any handler runs, so even the operations that start work are safe here. Each
# with the type of the answer's last error.
INVALID_BODIES = [
    pytest.param("{", "json_invalid", id="not JSON"),
    pytest.param("[]", "model_attributes_type", id="not an object"),
    pytest.param("{}", "missing", id="no fields"),
    pytest.param(json.dumps({"max_length": "many", "flash_attn": "yes", "multinode_info": {}}), "missing", id="types"),
    pytest.param(json.dumps({"multinode_info": [{"port": i} for i in range(300)]}), "too_many_errors", id="many"),
    pytest.param(json.dumps({"experiment_name": ["x" * 100] * 200}), "missing", id="a large input"),
]


@pytest.mark.parametrize("path", ["/finetune_start", "/finetune_schedule"])
@pytest.mark.parametrize("body, last_type", INVALID_BODIES)
def test_validation_errors_are_documented(
    service: RigdProcess, api_schema: Any, path: str, body: str, last_type: str
) -> None:
    case = api_schema[path]["POST"].Case(body={})
    answer = requests.post(service.url(path), data=body, headers={"content-type": "application/json"}, timeout=10)
    case.validate_response(answer, checks=CHECKS)

    assert answer.status_code == 422
    detail = answer.json()["detail"]
    assert detail[-1]["type"] == last_type
    for error in detail:
        assert {"type", "loc", "msg", "input"} <= error.keys()
