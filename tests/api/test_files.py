"""The file routes: byte ranges for videos, whole files with their headers, and the permitted-folder rule."""

from __future__ import annotations

import hashlib
import os
import socket

import pytest
import requests

VIDEO_SIZE = 5_000_000


@pytest.fixture
def served(rigd):
    """A service whose output folder holds a video, a picture, an archive and a link that leads outside."""
    output = rigd.home / "output"
    video = bytes((i * 7 + i // 251) % 256 for i in range(VIDEO_SIZE))
    (output / "clip.mp4").write_bytes(video)
    (output / "photo.png").write_bytes(b"\x89PNG fake picture")
    (output / "archive.tar.gz").write_bytes(b"tar bytes")
    (output / "report.pdf").write_bytes(b"%PDF-1.4")
    (output / "outside.txt").symlink_to("/etc/hostname" if os.path.exists("/etc/hostname") else "/etc/passwd")
    secret_dir = rigd.sandbox.root / "elsewhere"
    secret_dir.mkdir()
    (secret_dir / "secret.txt").write_text("not for the page")
    (output / "door").symlink_to(secret_dir)
    return rigd, video


@pytest.mark.parametrize(
    "range_header, status, content_range, start, length",
    [
        ("bytes=0-", 206, "bytes 0-1048576/5000000", 0, 1048577),
        ("bytes=4999000-", 206, "bytes 4999000-4999999/5000000", 4999000, 1000),
        ("bytes=100-199", 206, "bytes 100-199/5000000", 100, 100),
        ("bytes=4999990-6000000", 206, "bytes 4999990-4999999/5000000", 4999990, 10),
        ("bytes=5000000-", 416, "bytes */5000000", None, 0),
        # Positions past 64 bits are still decimals, far beyond the end.
        ("bytes=99999999999999999999999-", 416, "bytes */5000000", None, 0),
        ("bytes=0-99999999999999999999999", 206, "bytes 0-4999999/5000000", 0, VIDEO_SIZE),
        ("bytes=00000000000000000000000000010-19", 206, "bytes 10-19/5000000", 10, 10),
        # Not of the form bytes=S-E or bytes=S-: the whole video.
        ("bytes=-500", 200, None, 0, VIDEO_SIZE),
        ("bytes=0-1,5-9", 200, None, 0, VIDEO_SIZE),
        ("items=0-10", 200, None, 0, VIDEO_SIZE),
        ("bytes=20-10", 200, None, 0, VIDEO_SIZE),
        (None, 200, None, 0, VIDEO_SIZE),
    ],
)
def test_video_ranges(served, range_header, status, content_range, start, length):
    rigd, video = served
    headers = {"Range": range_header} if range_header else {}
    answer = requests.get(rigd.url("/file/clip.mp4"), headers=headers, timeout=30)
    assert answer.status_code == status
    assert answer.headers.get("content-range") == content_range
    if status == 416:
        return
    assert answer.headers["content-type"] == "video/mp4"
    assert answer.headers["accept-ranges"] == "bytes"
    assert int(answer.headers["content-length"]) == length
    assert answer.content == video[start : start + length]


@pytest.mark.parametrize(
    "name, content_type",
    [
        ("photo.png", "image/png"),
        ("archive.tar.gz", "application/octet-stream"),
        ("report.pdf", "application/pdf"),
    ],
)
def test_other_files_are_whole_with_their_headers(served, name, content_type):
    rigd, _ = served
    for headers in ({}, {"Range": "bytes=0-3"}):
        answer = requests.get(rigd.url(f"/file/{name}"), headers=headers, timeout=10)
        assert answer.status_code == 200
        assert answer.headers["content-type"] == content_type
        assert answer.headers["content-disposition"] == f"inline; filename={name}"
        assert answer.headers["cache-control"] == "no-cache"
        assert answer.headers["accept-ranges"] == "bytes"
        assert answer.content == (rigd.home / "output" / name).read_bytes()


def test_second_route_serves_permitted_folders(served):
    rigd, video = served
    absolute = str(rigd.home / "output" / "clip.mp4").lstrip("/")
    answer = requests.get(rigd.url(f"/file/{absolute}"), headers={"Range": "bytes=10-19"}, timeout=10)
    assert answer.status_code == 206
    assert answer.content == video[10:20]
    (rigd.home / "notes").mkdir()
    (rigd.home / "notes" / "a.png").write_bytes(b"home picture")
    answer = requests.get(rigd.url(f"/file/{str(rigd.home).lstrip('/')}/notes/a.png"), timeout=10)
    assert answer.status_code == 200 and answer.content == b"home picture"


def raw_get(rigd, target: str) -> tuple[int, bytes]:
    """Sends the target exactly as written (no client-side clean-up of dot segments)."""
    with socket.create_connection((rigd.host, rigd.port), timeout=10) as sock:
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def test_escapes_look_like_missing_files(served):
    rigd, _ = served
    output = str(rigd.home / "output").lstrip("/")
    targets = [
        "/file/etc/passwd",
        "/file/etc/hostname.x",
        f"/file/{output}/../../../../etc/os-release.x",
        f"/file/{output}/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd.txt",
        f"/file/{output}/outside.txt",
        "/file/outside.txt",
        # A NUL would cut the path short: ok.txt must not be served under another name or type.
        f"/file/{output}/photo.png%00.mp4",
        f"/file/{output}/photo.png%00/../../secret.txt",
        "/file/photo.png%00.pdf",
        f"/file/{output}/door/secret.txt",
        "/file/missing.png",
        f"/file/{output}/missing.mp4",
    ]
    for target in targets:
        status, body = raw_get(rigd, target)
        assert status == 404, target
        if target != "/file/etc/passwd" and "%00" not in target:  # no route at all for these
            assert body == b'{"detail":"File not found"}', target


def test_large_download_streams_whole_file(served):
    rigd, _ = served
    big = rigd.home / "output" / "big.bin"
    block = os.urandom(1 << 20)
    with big.open("wb") as out:
        for _ in range(64):
            out.write(block)
    digest = hashlib.sha256()
    received = 0
    with requests.get(rigd.url("/file/big.bin"), stream=True, timeout=60) as answer:
        assert answer.status_code == 200
        assert int(answer.headers["content-length"]) == 64 << 20
        for piece in answer.iter_content(1 << 16):
            digest.update(piece)
            received += len(piece)
    assert received == 64 << 20
    assert digest.hexdigest() == hashlib.sha256(block * 64).hexdigest()
    assert requests.get(rigd.url("/logs"), timeout=10).status_code == 200
