"""The chat helper's refusals, which come before any model library is imported, and its re-encoding of a video."""

from __future__ import annotations

import os
import stat
from pathlib import Path
from typing import Any

import pytest
from rigd_runtime import chat as chat_helper
from rigd_runtime.chat import ChatModel, file_appears, fresh_stamp, reencode_h264


class Replies:
    def __init__(self) -> None:
        self.ends: list[dict[str, Any]] = []

    def end(self, request_id: int, **fields: Any) -> None:
        self.ends.append({"id": request_id, **fields})


TEXT_LOAD = {"id": 1, "kind": "text-to-text", "model": "/nowhere", "adapter": "", "maximum_tokens": 8}


@pytest.mark.parametrize(
    "load, refusal",
    [
        ({**TEXT_LOAD, "kind": "speech-to-text", "finetune_type": "full"}, "Unknown chat kind 'speech-to-text'"),
        ({**TEXT_LOAD, "finetune_type": "qlora"}, "Unknown finetune_type 'qlora'"),
        ({**TEXT_LOAD, "finetune_type": None}, "Unknown finetune_type None"),
        ({**TEXT_LOAD, "finetune_type": "lora"}, "adapter"),
    ],
)
def test_load_refuses_before_loading_anything(load: dict[str, Any], refusal: str) -> None:
    chat, replies = ChatModel(), Replies()
    with pytest.raises(ValueError, match=refusal):
        chat.load(replies, load)  # type: ignore[arg-type]
    assert (chat.kind, chat.model, replies.ends) == ("", None, [])


@pytest.mark.parametrize(
    "loaded, error, text",
    [
        ("", RuntimeError, "No chat model is loaded"),
        ("text-to-text", ValueError, "A text-to-image question for the loaded text-to-text model"),
    ],
)
def test_ask_answers_only_the_loaded_kind(loaded: str, error: type[Exception], text: str) -> None:
    chat, replies = ChatModel(), Replies()
    if loaded:
        chat.kind, chat.model = loaded, object()
    with pytest.raises(error, match=text):
        chat.ask(replies, {"id": 2, "kind": "text-to-image", "input": "a cat", "output_dir": "/nowhere"})  # type: ignore[arg-type]
    assert replies.ends == []


@pytest.fixture
def fake_ffmpeg(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """An ffmpeg on PATH that notes its arguments, one a line, copies its input to its output and ends with the
    status in FFMPEG_STATUS."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    script = bin_dir / "ffmpeg"
    script.write_text(
        "#!/bin/sh\n"
        'printf "%s\\n" "$@" > "$FFMPEG_ARGS"\n'
        "for last; do :; done\n"
        'cp "$2" "$last"\n'
        'exit "$FFMPEG_STATUS"\n'
    )
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("FFMPEG_ARGS", str(tmp_path / "args"))
    return tmp_path / "args"


@pytest.mark.parametrize("status", [0, 3])
def test_reencode_runs_ffmpeg_on_the_file_then_deletes_it_when_that_worked(
    tmp_path: Path, fake_ffmpeg: Path, monkeypatch: pytest.MonkeyPatch, status: int
) -> None:
    monkeypatch.setenv("FFMPEG_STATUS", str(status))
    raw, target = tmp_path / "a clip $(x).mp4", tmp_path / "a clip $(x)_h264.mp4"  # no shell sees the names
    raw.write_bytes(b"frames")
    if status:
        with pytest.raises(RuntimeError, match=f"status {status}"):
            reencode_h264(str(raw), str(target))
    else:
        reencode_h264(str(raw), str(target))
    assert fake_ffmpeg.read_text().splitlines() == ["-i", str(raw), "-c:v", "libx264", "-c:a", "aac", str(target)]
    assert target.read_bytes() == b"frames"
    assert raw.exists() == bool(status)


@pytest.mark.parametrize("appears_at, checks, found, sleeps", [(3, 10, True, 2), (None, 10, False, 9), (1, 1, True, 0)])
def test_file_appears_looks_a_second_apart(
    tmp_path: Path, appears_at: int | None, checks: int, found: bool, sleeps: int
) -> None:
    path = tmp_path / "made.png"
    slept: list[float] = []

    def sleep(seconds: float) -> None:
        slept.append(seconds)
        if len(slept) + 1 == appears_at:
            path.write_bytes(b"")

    if appears_at == 1:
        path.write_bytes(b"")
    assert file_appears(str(path), checks, sleep) is found
    assert slept == [1.0] * sleeps


def test_a_new_file_never_takes_the_stamp_of_one_made_the_same_second(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    (tmp_path / "20250101_120000.png").write_bytes(b"earlier")
    (tmp_path / "20250101_120001.mp4").write_bytes(b"another kind")
    clock = iter(["20250101_120000", "20250101_120000", "20250101_120001"])
    monkeypatch.setattr(chat_helper, "time_stamp", lambda: next(clock))
    slept: list[float] = []
    assert fresh_stamp(str(tmp_path), ".png", slept.append) == "20250101_120001"
    assert len(slept) == 2
