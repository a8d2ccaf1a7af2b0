"""The dashboard and training-loss flows over /ws: control messages and their echo to every client, what the
flows send, how they stop, and what a bad frame or a leaving client does to them."""

from __future__ import annotations

import json
import os
import re
import socket
import time
import uuid
from datetime import datetime
from pathlib import Path

import pytest
import requests
import websocket

from test_websocket_basics import connect

FAKES = Path(__file__).resolve().parents[1] / "fakes"
INVALID_JSON_ERROR = "Error: Invalid JSON format."
DASHBOARD = "DASHBOARD_DATA_FLOW"
TRAINING_LOSS = "TRAININGLOSS_DATA_FLOW"
DASHBOARD_MEMBERS = [
    "uuid", "timestamp", "type", "gpu_loading", "gpu_loading_state", "cpu_loading_state", "ssd_loading_state",
    "ram_loading_state", "net_info", "percentage_and_time", "is_training_running", "power_dict", "devices_loading",
]


@pytest.fixture
def service(rigd_factory):
    """A service whose telemetry reads the stand-ins: two NVIDIA GPUs (61 % mean load), no AMD GPU."""
    return rigd_factory(
        settings={"machine": {"rocm_smi": str(FAKES / "rocm-smi")}},
        env={"PATH": f"{FAKES}:{os.environ['PATH']}"},
    )


def action(name: str, enabled: bool, **frequency) -> str:
    return json.dumps({"type": "ACTION", "action": name, "enabled": enabled, **frequency})


def echo(name: str, enabled: bool, frequency=None) -> str:
    return f"Received and processed message: ACTION - {name} - {enabled} - {frequency}"


def frame(client, timeout: float):
    """The next frame: a dict for a JSON message, else its text; None when nothing came in time."""
    client.settimeout(timeout)
    try:
        text = client.recv()
    except websocket.WebSocketTimeoutException:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return text


def frames_for(client, seconds: float) -> list:
    """Everything that arrives within `seconds`."""
    deadline = time.monotonic() + seconds
    received = []
    while (left := deadline - time.monotonic()) > 0:
        item = frame(client, left)
        if item is not None:
            received.append(item)
    return received


def next_of(client, kind: str, timeout: float = 15) -> dict:
    """The next message of `kind` ("DASHBOARD", "TRAININGLOSS"), skipping other frames."""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        item = frame(client, left)
        if isinstance(item, dict) and item.get("type") == kind:
            return item
    raise AssertionError(f"no {kind} message within {timeout}s")


def until_text(client, text: str, timeout: float = 15) -> list:
    """Frames up to and including the text frame `text`; fails if it never comes."""
    deadline = time.monotonic() + timeout
    received = []
    while (left := deadline - time.monotonic()) > 0:
        item = frame(client, left)
        if item is not None:
            received.append(item)
        if item == text:
            return received
    raise AssertionError(f"{text!r} never came; got {received!r}")


def of_type(frames: list, kind: str) -> list:
    return [item for item in frames if isinstance(item, dict) and item.get("type") == kind]


def moment(message: dict) -> float:
    return datetime.fromisoformat(message["timestamp"]).timestamp()


def assert_base_members(message: dict) -> None:
    assert uuid.UUID(message["uuid"]).version == 4 and message["uuid"] == str(uuid.UUID(message["uuid"]))
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", message["timestamp"])
    assert abs(moment(message) - time.time()) < 60  # local time, no zone


def test_enabling_echoes_to_every_client_and_streams_one_flow_however_often_it_is_enabled(service):
    sender, listener = connect(service), connect(service)

    sender.send(action(DASHBOARD, True, frequency=1))
    for client in (sender, listener):
        assert until_text(client, echo(DASHBOARD, True, 1))[-1] == echo(DASHBOARD, True, 1)
    first = next_of(listener, "DASHBOARD")
    assert list(first) == DASHBOARD_MEMBERS
    assert_base_members(first)
    assert first["gpu_loading"] == 61.0
    assert [gpu["vram_used_gb"] for gpu in first["gpu_loading_state"]] == [0.5, 20.0]
    assert first["is_training_running"] is False
    assert first["power_dict"] == {"power_consumption": 0, "remaining_power": 0}
    (device,) = first["devices_loading"]
    assert device["deviceName"] == "Device_1" and device["GPU"] == 61.0
    assert device["DRAM"] == {"usage": device["memory"]["memory_used_gb"], "total": device["memory"]["memory_total_gb"]}
    assert device["NVMeSSD"] == {"total": 0.0, "usage": 0.0, "name": "NotFound"}

    # Enabling again while it runs starts nothing new: only the echo, and the messages keep one flow's pace
    # (the 1 s pause after at least the 1 s CPU reading; a second flow would halve the gaps).
    listener.send(action(DASHBOARD, True, frequency=1))
    until_text(sender, echo(DASHBOARD, True, 1))
    messages = [next_of(sender, "DASHBOARD") for _ in range(4)]
    gaps = [moment(b) - moment(a) for a, b in zip(messages, messages[1:])]
    assert min(gaps) >= 1.5, gaps
    assert "INFO - Received and processed message: ACTION - DASHBOARD_DATA_FLOW - True - 1" in service.stderr


def test_disabling_ends_the_flow_after_its_pause_and_enabling_starts_it_again(service):
    client = connect(service)
    client.send(action(DASHBOARD, True, frequency=1))
    next_of(client, "DASHBOARD")

    client.send(action(DASHBOARD, False))
    until_text(client, echo(DASHBOARD, False, None))
    # At most the message of the tick under way when the stop came, then nothing.
    assert len(of_type(frames_for(client, 4.5), "DASHBOARD")) <= 1

    client.send(action(DASHBOARD, True, frequency=1))
    until_text(client, echo(DASHBOARD, True, 1))
    next_of(client, "DASHBOARD", timeout=5)


def test_enabling_while_the_flow_winds_down_keeps_that_one_flow_going(service):
    client = connect(service)
    client.send(action(DASHBOARD, True, frequency=1))
    next_of(client, "DASHBOARD")

    client.send(action(DASHBOARD, False))
    client.send(action(DASHBOARD, True, frequency=1))
    messages = of_type(frames_for(client, 7), "DASHBOARD")
    assert len(messages) >= 2
    gaps = [moment(b) - moment(a) for a, b in zip(messages, messages[1:])]
    assert min(gaps) >= 1.5, gaps


@pytest.mark.parametrize("name, kind", [(DASHBOARD, "DASHBOARD"), (TRAINING_LOSS, "TRAININGLOSS")])
def test_a_flow_enabled_without_frequency_sends_once_logs_the_error_and_can_start_again(service, name, kind):
    client = connect(service)
    client.send(action(name, True))
    until_text(client, echo(name, True, None))
    first = next_of(client, kind)
    flow = "dashboard" if kind == "DASHBOARD" else "training loss"
    service.wait_for_log(f"ERROR - Error in {flow} data flow: ")
    assert of_type(frames_for(client, 2.5), kind) == []
    assert requests.get(service.url("/finetune_status"), timeout=10).status_code == 200

    client.send(action(name, True, frequency=1))
    until_text(client, echo(name, True, 1))
    again = next_of(client, kind, timeout=5)
    if kind == "TRAININGLOSS":
        # Without a trainer log the loss flow reads the zero entry.
        assert list(again) == ["uuid", "timestamp", "type", "current_steps", "loss"]
        assert_base_members(again)
        assert (first["current_steps"], first["loss"]) == (again["current_steps"], again["loss"]) == (0, 0)


# (frame sent, text every client gets back or None, log line expected or None)
BAD_FRAMES = [
    ("this is {not json", INVALID_JSON_ERROR, "ERROR - Invalid JSON format."),
    ('{"type": "NOTIFY", "action": "DASHBOARD_DATA_FLOW", "enabled": true, "frequency": 1}', None,
     "ERROR - Error processing message: 1 validation error for ActionMessageDTO: type: Input should be"),
    ('{"type": "ACTION", "enabled": true, "frequency": 1}', None,
     "ERROR - Error processing message: 1 validation error for ActionMessageDTO: action: Field required"),
    ('{"type": "ACTION", "action": "DASHBOARD_DATA_FLOW", "enabled": "yes please"}', None,
     "ERROR - Error processing message: 1 validation error for ActionMessageDTO: enabled: Input should be"),
    ('[{"type": "ACTION"}]', None, "ERROR - Error processing message: 1 validation error for ActionMessageDTO"),
    ('{"uuid": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "type": "ACTION", "action": "DASHBOARD_DATA_FLOW", '
     '"enabled": true, "frequency": 1}', None, "UUID version 4 expected"),
    ('{"type": "DASHBOARD", "action": "DASHBOARD_DATA_FLOW", "enabled": true, "frequency": 1}', None, None),
    ('{"type": "ACTION", "action": "REBOOT", "enabled": true, "frequency": 3}',
     "Received and processed message: ACTION - REBOOT - True - 3", None),
]


def test_bad_frames_get_their_answer_on_every_connection_and_start_nothing(service):
    sender, listener = connect(service), connect(service)
    for sent, answer, log_line in BAD_FRAMES:
        sender.send(sent)
        # A probe after each frame: what arrives before its echo is what the frame caused.
        probe = action("PROBE", False)
        sender.send(probe)
        for client in (sender, listener):
            received = until_text(client, echo("PROBE", False))
            assert received[:-1] == ([answer] if answer else []), sent
        if log_line:
            service.wait_for_log(log_line)
    # None of them started a flow.
    assert frames_for(listener, 3) == []
    assert frames_for(sender, 0.1) == []


def drop(client) -> None:
    # Gone without a goodbye, as when the desktop application is killed.
    client.sock.shutdown(socket.SHUT_RDWR)
    client.sock.close()


def test_one_client_leaving_ends_both_flows_for_every_client(service):
    stays, leaves = connect(service), connect(service)
    stays.send(action(DASHBOARD, True, frequency=1))
    stays.send(action(TRAINING_LOSS, True, frequency=1))
    for client in (stays, leaves):
        next_of(client, "DASHBOARD")
        next_of(client, "TRAININGLOSS")

    drop(leaves)
    service.wait_for_log("INFO - WebSocket disconnected.")
    frames_for(stays, 0.5)  # whatever was on its way before the flows ended
    assert frames_for(stays, 3.5) == []

    # Both must be enabled again, and then reach the client that stayed.
    stays.send(action(TRAINING_LOSS, True, frequency=1))
    next_of(stays, "TRAININGLOSS", timeout=5)
    stays.send(action(DASHBOARD, True, frequency=1))
    next_of(stays, "DASHBOARD", timeout=5)
