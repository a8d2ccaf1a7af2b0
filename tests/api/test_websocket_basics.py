"""The /ws endpoint: broadcast of the invalid-JSON error, dropped clients and the process log."""

import re
import socket
import time

import pytest
import websocket

INVALID_JSON_ERROR = "Error: Invalid JSON format."
LOG_LINE = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - %s - %s"


def connect(service):
    client = websocket.create_connection(service.ws_url, timeout=10)
    # A pong proves the service reads this connection, so it is registered for broadcasts by now.
    client.ping(b"ready?")
    opcode, frame = client.recv_data_frame(control_frame=True)
    assert (opcode, frame.data) == (websocket.ABNF.OPCODE_PONG, b"ready?")
    return client


def drop(client, how):
    if how == "close frame":
        client.close()
    else:
        # Gone without a goodbye, as when the desktop application is killed.
        client.sock.shutdown(socket.SHUT_RDWR)
        client.sock.close()


@pytest.mark.parametrize("how", ["close frame", "dropped socket"])
def test_invalid_json_error_reaches_every_client_and_survives_a_disconnect(rigd, how):
    sender, listener, leaver = connect(rigd), connect(rigd), connect(rigd)

    sender.send("this is {not json")
    assert [client.recv() for client in (sender, listener, leaver)] == [INVALID_JSON_ERROR] * 3

    drop(leaver, how)
    rigd.wait_for_log("INFO - WebSocket disconnected.")
    listener.send("{'single': 'quotes'}")
    assert [sender.recv(), listener.recv()] == [INVALID_JSON_ERROR] * 2

    sender.close()
    listener.close()


def test_invalid_json_and_disconnects_are_logged_to_app_log(rigd):
    client = connect(rigd)
    client.send("not json")
    assert client.recv() == INVALID_JSON_ERROR
    client.close()
    rigd.wait_for_log("WebSocket disconnected.")

    lines = rigd.sandbox.app_log.read_text().splitlines()

    assert any(re.fullmatch(LOG_LINE % ("ERROR", re.escape("Invalid JSON format.")), line) for line in lines), lines
    assert any(re.fullmatch(LOG_LINE % ("INFO", re.escape("WebSocket disconnected.")), line) for line in lines), lines
    # The same lines go to stderr.
    assert re.search(LOG_LINE % ("ERROR", re.escape("Invalid JSON format.")), rigd.stderr)


def test_websocket_upgrade_on_unknown_path_is_refused(rigd):
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        websocket.create_connection(rigd.url("/not-a-socket").replace("http://", "ws://"), timeout=10)

    assert refused.value.status_code == 404


def test_idle_websocket_outlives_the_request_timeout(rigd_factory):
    # request_timeout limits sending an HTTP request; an open socket that is quiet is not one.
    service = rigd_factory(settings={"api": {"request_timeout": 1}})
    client = connect(service)

    time.sleep(2.5)
    client.send("still here?")

    assert client.recv() == INVALID_JSON_ERROR
    client.close()


def test_huge_messages_do_not_copy_themselves_into_the_logs(rigd):
    client = connect(rigd)
    huge = "A" * 4_000_000
    messages = [
        # An accepted action message is echoed and logged; a refused one is logged with its error.
        '{"type": "ACTION", "action": "%s", "enabled": true, "frequency": 5}' % huge,
        '{"type": "%s", "action": "x", "enabled": true}' % huge,
    ]
    for message in messages:
        client.send(message)
    echo = client.recv()
    assert echo.startswith("Received and processed message: ACTION - AAAA") and len(echo) > len(huge)
    client.close()
    rigd.wait_for_log("WebSocket disconnected.")

    log = rigd.sandbox.app_log.read_text()
    assert len(log) < 100_000
    assert "more bytes not shown]" in log
    assert len(rigd.stderr) < 100_000
