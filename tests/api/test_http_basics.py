"""The HTTP layer every route shares: the request log, the docs, CORS, /web, errors and bad clients."""

import http.client
import json
import re
import socket
import threading

import pytest
import requests

from rigd_process import read_http_response, wait_for_close

MASK = "********"


def get_logs(service):
    response = requests.get(service.url("/logs"), timeout=10)
    assert response.status_code == 200
    return response.json()


def logged(service, method, path, **kwargs):
    """Sends one request and returns how the log recorded it (the entry just before /logs itself)."""
    requests.request(method, service.url(path), timeout=10, **kwargs)
    return get_logs(service)[-2]


# -- request log ------------------------------------------------------------------------------------------


def test_log_keeps_the_last_ten_requests_oldest_first(rigd):
    methods = ["GET", "POST", "PUT", "DELETE"]
    sent = []
    for i in range(11):
        method = methods[i % len(methods)]
        body = "" if method in ("GET", "DELETE") else f"payload {i}"
        requests.request(method, rigd.url(f"/probe/{i}?n={i}"), data=body or None, timeout=10)
        sent.append((method, f"{rigd.base_url}/probe/{i}?n={i}", body))

    entries = get_logs(rigd)

    assert [(e["method"], e["url"], e["body"]) for e in entries] == sent[2:] + [("GET", rigd.url("/logs"), "")]
    assert entries[-1]["headers"]["host"] == f"127.0.0.1:{rigd.port}"


def test_log_headers_are_lower_case_with_first_value(rigd):
    connection = http.client.HTTPConnection(rigd.host, rigd.port, timeout=10)
    connection.putrequest("GET", "/probe")
    connection.putheader("X-Mixed-Case", "Value As Sent")
    connection.putheader("X-Twice", "first")
    connection.putheader("X-Twice", "second")
    connection.endheaders()
    connection.getresponse().read()
    connection.close()

    headers = get_logs(rigd)[-2]["headers"]

    assert headers["x-mixed-case"] == "Value As Sent"
    assert headers["x-twice"] == "first"
    assert all(name == name.lower() for name in headers)


@pytest.mark.parametrize("header", ["Authorization", "Proxy-Authorization", "Cookie"])
def test_log_masks_secret_headers(rigd, header):
    entry = logged(rigd, "GET", "/probe", headers={header: "s3cret-value", "X-Trace": "kept"})

    assert entry["headers"][header.lower()] == MASK
    assert entry["headers"]["x-trace"] == "kept"
    assert "s3cret-value" not in json.dumps(entry)


@pytest.mark.parametrize(
    "param, sent_as",
    [
        ("server_password", "server_password"),
        ("client_password", "client_password"),
        ("password", "password"),
        ("HF_access_token", "HF_access_token"),
        ("password", "PASSWORD"),
    ],
)
def test_log_masks_secret_query_params(rigd, param, sent_as):
    entry = logged(rigd, "GET", f"/probe?keep=1&{sent_as}=s3cret%20value&also=2")

    assert entry["url"] == f"{rigd.base_url}/probe?keep=1&{sent_as}={MASK}&also=2"


def test_log_masks_a_query_that_hides_a_secret_in_another_value(rigd):
    entry = logged(rigd, "GET", "/probe?note=%7B%22password%22%3A%22S3CRET%22%7D")

    assert entry["url"] == f"{rigd.base_url}/probe?{MASK}"


def test_log_masks_secret_body_fields_at_any_depth_and_reserialises(rigd):
    body = {
        "name": "run-1",
        "password": "p",
        "HF_access_token": "hf_token",
        "server_password": "sp",
        "client_password": "cp",
        "nested": {"config": {"password": {"even": "objects"}}},
        "multinode_info": [{"port": "eth0", "password": "node secret"}, {"Password": "any case"}],
        # Values whose text differs between JSON writers: Python's float repr, big integers, escapes.
        "floats": [0.1, 1.0, 1e-07, 1e16, -1.5e-300],
        "count": 2**63,
        "flags": [True, False, None],
        "label": "café ☕ 😀 \"quoted\" \\ / \n\t\u0001",
        "empty": {},
    }
    raw = json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()

    entry = logged(rigd, "POST", "/probe", data=raw, headers={"Content-Type": "application/json"})

    expected = dict(body, password=MASK, HF_access_token=MASK, server_password=MASK, client_password=MASK)
    expected["nested"] = {"config": {"password": MASK}}
    expected["multinode_info"] = [{"port": "eth0", "password": MASK}, {"Password": MASK}]
    assert entry["body"] == json.dumps(expected)
    top_level_list = logged(rigd, "POST", "/probe", data=b'[{"HF_access_token": "S3CRET"}]')
    assert top_level_list["body"] == json.dumps([{"HF_access_token": MASK}])


@pytest.mark.parametrize(
    "body, shown",
    [
        (b"password=S3CRET&keep=1", f"password={MASK}&keep=1"),
        (b"keep=1&pass%77ord=S3CRET", f"keep=1&pass%77ord={MASK}"),
        (b'{"password": "S3CRET', MASK),
        (b"{'password': 'S3CRET'}", MASK),
        (b'{"password": 4242S3CRET,}', MASK),
        (b'{"pass\\u0077ord": "S3CRET",}', MASK),
        (b'{"HF_access_token": "S3CRET" "x": 1}', MASK),
        (b'--b\r\nContent-Disposition: form-data; name="password"\r\n\r\nS3CRET\r\n--b--', MASK),
    ],
    ids=["form", "form with encoded key", "truncated", "quotes", "bare value", "escaped name", "missing comma",
         "multipart"],
)
def test_log_masks_secrets_in_bodies_that_are_not_json(rigd, body, shown):
    entry = logged(rigd, "POST", "/probe", data=body)

    assert entry["body"] == shown
    assert "S3CRET" not in json.dumps(get_logs(rigd))


def test_validation_answers_do_not_echo_secrets(rigd):
    answer = requests.post(rigd.url("/finetune_start"), json={"password": "S3CRET", "dataset": "d"}, timeout=10)

    assert answer.status_code == 422
    assert "S3CRET" not in answer.text
    missing = next(item for item in answer.json()["detail"] if item["type"] == "missing")
    assert missing["input"] == {"password": MASK, "dataset": "d"}


@pytest.mark.parametrize(
    "number",
    ["443080.06468156516", "-943305.0469559873", "2.5e-300", "0.30000000000000004", "1.7976931348623157e+308"],
)
def test_log_reserialisation_keeps_numbers_exact(rigd, number):
    # Full-precision floats, as any computed metric or hyper-parameter is sent: a masked body must
    # still carry the very same number.
    raw = '{"password": "p", "learning_rate": %s}' % number

    entry = logged(rigd, "POST", "/probe", data=raw)

    assert entry["body"] == '{"password": "%s", "learning_rate": %s}' % (MASK, number)


@pytest.mark.parametrize(
    "body",
    [b'{"name":"no secrets","n":1}', b"name=plain-form-text", b'["password", "in a list"]'],
    ids=["json without secrets", "form text", "json array"],
)
def test_log_keeps_bodies_without_secret_fields_as_sent(rigd, body):
    entry = logged(rigd, "POST", "/probe", data=body)

    assert entry["body"] == body.decode()


def test_log_replaces_invalid_utf8_in_body(rigd):
    entry = logged(rigd, "POST", "/probe", data=b"ok \xff\xfe end \xc3")

    assert entry["body"] == "ok \ufffd\ufffd end \ufffd"


# -- routes of the service itself ---------------------------------------------------------------------------


def test_root_redirects_to_docs(rigd):
    response = requests.get(rigd.url("/"), allow_redirects=False, timeout=10)

    assert response.status_code == 307
    assert response.headers["location"] == "/docs"


def test_docs_page_loads_its_assets_from_this_server(rigd):
    page = requests.get(rigd.url("/docs"), timeout=10)
    assert page.status_code == 200
    assert page.headers["content-type"].startswith("text/html")
    assert "/openapi.json" in page.text

    references = re.findall(r'(?:src|href)\s*=\s*["\']([^"\']+)["\']', page.text)
    assert "/docs/assets/swagger-ui-bundle.js" in references
    assert "/docs/assets/swagger-ui.css" in references
    assert [ref for ref in references if re.match(r"(?:https?:)?//", ref)] == []

    script = requests.get(rigd.url("/docs/assets/swagger-ui-bundle.js"), timeout=10)
    assert script.status_code == 200
    assert "javascript" in script.headers["content-type"]
    assert len(script.content) > 1000
    css = requests.get(rigd.url("/docs/assets/swagger-ui.css"), timeout=10)
    assert css.status_code == 200
    assert css.headers["content-type"].startswith("text/css")
    assert css.content


def test_openapi_info_comes_from_settings(rigd_factory):
    info = {"title": "Workstation API", "description": "Serves 100% locally: ünïcode too", "version": "3.2.1"}
    service = rigd_factory(settings={"api": info})

    document = requests.get(service.url("/openapi.json"), timeout=10).json()

    assert document["openapi"].startswith("3.1")
    assert document["info"] == info


@pytest.mark.parametrize(
    "method, path, status, detail",
    [
        ("GET", "/no/such/route", 404, "Not Found"),
        ("POST", "/logs", 405, "Method Not Allowed"),
        ("DELETE", "/openapi.json", 405, "Method Not Allowed"),
    ],
)
def test_unknown_routes_and_methods(rigd, method, path, status, detail):
    response = requests.request(method, rigd.url(path), timeout=10)

    assert response.status_code == status
    assert response.json() == {"detail": detail}


# -- CORS ---------------------------------------------------------------------------------------------------

APP = "http://app.local"
OTHER = "http://elsewhere.example"
ALL_METHODS = {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"}


@pytest.mark.parametrize(
    "allowed, origin, cookie, expected_origin",
    [
        (APP, APP, False, APP),
        ("*", OTHER, False, "*"),
        ("*", OTHER, True, OTHER),
        (APP, OTHER, False, None),
    ],
    ids=["allowed origin", "any origin", "any origin with cookie", "other origin"],
)
@pytest.mark.parametrize("path, status", [("/logs", 200), ("/no/such/route", 404)])
def test_cors_on_simple_requests(rigd_factory, allowed, origin, cookie, expected_origin, path, status):
    service = rigd_factory(settings={"api": {"allow_origins": allowed}})
    headers = {"Origin": origin, **({"Cookie": "session=1"} if cookie else {})}

    response = requests.get(service.url(path), headers=headers, timeout=10)

    assert response.status_code == status
    assert response.headers.get("access-control-allow-origin") == expected_origin
    if expected_origin is not None:
        assert response.headers["access-control-allow-credentials"] == "true"
        assert response.headers["access-control-expose-headers"] == "Content-Disposition"


def test_cors_headers_absent_without_origin(rigd):
    response = requests.get(rigd.url("/logs"), timeout=10)

    assert "access-control-allow-origin" not in response.headers


@pytest.mark.parametrize(
    "allowed, origin, status",
    [(APP, APP, 200), ("*", OTHER, 200), (APP, OTHER, 400)],
    ids=["allowed origin", "any origin", "other origin"],
)
def test_cors_preflight(rigd_factory, allowed, origin, status):
    service = rigd_factory(settings={"api": {"allow_origins": allowed}})
    headers = {
        "Origin": origin,
        "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "x-custom, content-type",
    }

    # A path with no OPTIONS route: the preflight is answered before routing.
    response = requests.options(service.url("/logs"), headers=headers, timeout=10)

    assert response.status_code == status
    if status == 200:
        assert response.text == "OK"
        assert response.headers["access-control-allow-origin"] == origin
        methods = {m.strip() for m in response.headers["access-control-allow-methods"].split(",")}
        assert methods >= ALL_METHODS
        assert response.headers["access-control-allow-headers"] == "x-custom, content-type"
        assert response.headers["access-control-allow-credentials"] == "true"
    else:
        assert "access-control-allow-origin" not in response.headers
    assert get_logs(service)[-2]["method"] == "OPTIONS"


# -- /web ---------------------------------------------------------------------------------------------------


@pytest.fixture
def packaged_service(sandbox_factory):
    sandbox = sandbox_factory(packaged=True)
    (sandbox.web_ui_dir / "index.html").write_text("<h1>web ui</h1>")
    (sandbox.web_ui_dir / "app.js").write_text("console.log('app');")
    (sandbox.web_ui_dir / "style sheet.css").write_text("body { margin: 0 }")
    (sandbox.web_ui_dir / "nested").mkdir()
    (sandbox.web_ui_dir / "nested" / "index.html").write_text("<h1>nested</h1>")
    (sandbox.root / "secret.txt").write_text("outside the web folder")
    return sandbox.start()


@pytest.mark.parametrize(
    "path, content, content_type",
    [
        ("/web/index.html", "<h1>web ui</h1>", "text/html"),
        ("/web/app.js", "console.log('app');", "javascript"),
        ("/web/app.js?v=3", "console.log('app');", "javascript"),
        ("/web/style%20sheet.css", "body { margin: 0 }", "text/css"),
        ("/web/", "<h1>web ui</h1>", "text/html"),
        ("/web/nested/", "<h1>nested</h1>", "text/html"),
        ("/web/nested/index.html", "<h1>nested</h1>", "text/html"),
    ],
)
def test_packaged_web_serves_files_of_the_web_folder(packaged_service, path, content, content_type):
    response = requests.get(packaged_service.url(path), timeout=10)

    assert response.status_code == 200
    assert response.text == content
    assert content_type in response.headers["content-type"]


@pytest.mark.parametrize(
    "target",
    ["/web/../secret.txt", "/web/%2e%2e/secret.txt", "/web/nested/../../secret.txt", "/web/..%2fsecret.txt",
     "/web/missing.html"],
)
def test_packaged_web_refuses_paths_outside_the_folder(packaged_service, target):
    # Raw client: a library would normalise the dots away before sending.
    connection = http.client.HTTPConnection(packaged_service.host, packaged_service.port, timeout=10)
    connection.request("GET", target)
    response = connection.getresponse()
    body = response.read()
    connection.close()

    assert response.status == 404
    assert b"outside the web folder" not in body


def test_development_tree_has_no_web_ui(rigd):
    response = requests.get(rigd.url("/web/index.html"), timeout=10)

    assert response.status_code == 404
    assert response.json() == {"detail": "Not Found"}


# -- bad clients --------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "raw",
    [
        b"THIS IS NOT HTTP\r\n\r\n",
        b"GET /logs\r\n\r\n",
        b"GET /logs HTTP/1.1\r\nHost: x\r\nno colon in this header\r\n\r\n",
        b"POST /logs HTTP/1.1\r\nHost: x\r\nContent-Length: lots\r\n\r\n",
    ],
    ids=["garbage line", "no version", "bad header line", "bad content length"],
)
def test_malformed_request_gets_400_and_service_keeps_serving(rigd, raw):
    with socket.create_connection((rigd.host, rigd.port), timeout=10) as sock:
        sock.sendall(raw)
        status, _, _ = read_http_response(sock)
        assert status == 400
        wait_for_close(sock)

    assert requests.get(rigd.url("/logs"), timeout=10).status_code == 200


MIB = 1024 * 1024


def body_pieces(size, chunked):
    pieces = [b"x" * MIB] * (size // MIB) + ([b"x" * (size % MIB)] if size % MIB else [])
    if not chunked:
        return pieces
    return [b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces] + [b"0\r\n\r\n"]


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
@pytest.mark.parametrize("size, status", [(64 * MIB, 404), (64 * MIB + 1, 413), (65 * MIB, 413)])
def test_body_limit_is_64_mib(rigd, framing, size, status):
    chunked = framing == "chunked"
    framing_header = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {size}"
    pieces = body_pieces(size, chunked)

    with socket.create_connection((rigd.host, rigd.port), timeout=30) as sock:
        sock.sendall(f"POST /probe HTTP/1.1\r\nHost: x\r\n{framing_header}\r\n\r\n".encode())

        def send_body():
            # The service may answer and close before the body is through: a broken pipe is expected.
            try:
                for piece in pieces:
                    sock.sendall(piece)
            except OSError:
                pass

        sender = threading.Thread(target=send_body, daemon=True)
        sender.start()
        answer_status, _, body = read_http_response(sock, timeout=60)
        sender.join(timeout=60)

    assert answer_status == status
    if status == 413:
        assert json.loads(body) == {"detail": "Request body too large"}
    assert requests.get(rigd.url("/openapi.json"), timeout=10).status_code == 200


@pytest.mark.parametrize(
    "partial",
    [b"GET /logs HTTP/1.1\r\nHost: x\r\nX-Half: ", b"POST /logs HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"],
    ids=["stalled in headers", "stalled in body"],
)
def test_stalled_client_is_cut_off_while_others_are_served(rigd_factory, partial):
    service = rigd_factory(settings={"api": {"request_timeout": 1}})

    with socket.create_connection((service.host, service.port), timeout=10) as stalled:
        stalled.sendall(partial)
        # Served while the other connection sits on half a request.
        assert requests.get(service.url("/openapi.json"), timeout=10).status_code == 200

        received = wait_for_close(stalled, timeout=15)

    assert not received.startswith(b"HTTP/1.1 200")
    assert "/logs" not in [entry["url"].removeprefix(service.base_url) for entry in get_logs(service)[:-1]]


def test_keep_alive_serves_several_requests_on_one_connection(rigd):
    with socket.create_connection((rigd.host, rigd.port), timeout=10) as sock:
        answers = []
        for request in [
            b"GET /openapi.json HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST /probe HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
            b"PUT /probe HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nwor\r\n2\r\nld\r\n0\r\n\r\n",
            b"GET /logs HTTP/1.1\r\nHost: x\r\n\r\n",
        ]:
            sock.sendall(request)
            answers.append(read_http_response(sock))

    assert [status for status, _, _ in answers] == [200, 404, 404, 200]
    entries = json.loads(answers[-1][2])
    assert [(e["method"], e["url"], e["body"]) for e in entries[-4:]] == [
        ("GET", "http://x/openapi.json", ""),
        ("POST", "http://x/probe", "hello"),
        ("PUT", "http://x/probe", "world"),
        ("GET", "http://x/logs", ""),
    ]
