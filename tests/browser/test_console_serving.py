"""How rigd serves the console's built files: the page and the bundles it names, nothing outside the built folder,
and none of it in the API description (how each file is cached: tests/unit/console_files_test.cpp)."""

from __future__ import annotations

import http.client
import re

import pytest
import requests
from browser import CONSOLE_BUILD


def raw_get(service, path: str) -> tuple[int, dict[str, str], bytes]:
    """A GET with the path sent exactly as written (no client-side clean-up of dot segments)."""
    connection = http.client.HTTPConnection(service.host, service.port, timeout=10)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


def test_the_page_and_its_bundles(rigd):
    answer = requests.get(rigd.url("/console"), allow_redirects=False, timeout=10)
    assert (answer.status_code, answer.headers["location"]) == (307, "/console/")

    status, headers, body = raw_get(rigd, "/console/")
    assert (status, headers["content-type"]) == (200, "text/html; charset=utf-8")
    assert body == (CONSOLE_BUILD / "index.html").read_bytes()
    assets = re.findall(rb'(?:src|href)="(/[^"]+)"', body)
    assert {asset.rsplit(b".", 1)[1] for asset in assets} == {b"js", b"css"}
    for asset in assets:
        status, headers, _ = raw_get(rigd, asset.decode())
        assert status == 200
        assert headers["content-type"].startswith("text/javascript" if asset.endswith(b".js") else "text/css")


@pytest.mark.parametrize(
    "path",
    [
        "/console/missing.js",
        "/console/../README.md",
        "/console/..%2f..%2fREADME.md",
        "/console/assets/../../package.json",
        "/console/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    ],
)
def test_nothing_outside_the_built_folder(rigd, path):
    status, _, body = raw_get(rigd, path)
    assert status == 404, body


def test_hidden_from_the_api_description(rigd):
    paths = requests.get(rigd.url("/openapi.json"), timeout=10).json()["paths"]
    assert not [path for path in paths if path.startswith("/console")]
