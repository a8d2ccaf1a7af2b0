"""The RAG helper's media handling that needs no model: frames sampled from videos, audio decoded for CLAP, and the
CLIP architecture a model folder names."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
from media import make_mp4, make_wav
from rigd_runtime import rag_media


def frames(folder: Path) -> dict[str, list[str]]:
    return {video.name: sorted(file.name for file in video.iterdir()) for video in sorted(folder.iterdir())}


@pytest.mark.parametrize(
    ("fps", "seconds", "expected"),
    [
        (30, 12, ["frame_0.jpg", "frame_10.jpg", "frame_11.jpg", "frame_5.jpg"]),  # frames 0, 150, 300, 359
        (30, 2, ["frame_0.jpg", "frame_1.jpg"]),  # frames 0 and 59
        (25, 5, ["frame_0.jpg", "frame_4.jpg"]),  # frame 125 would be the next step; the last is 124
    ],
)
def test_frames_every_five_seconds_with_the_first_and_last(tmp_path: Path, fps: int, seconds: int, expected: list[str]):
    videos = tmp_path / "videos"
    videos.mkdir()
    make_mp4(videos / "clip.mp4", seconds=seconds, fps=fps)
    (videos / "notes.txt").write_text("not a video")
    rag_media.extract_frames(str(videos), str(tmp_path / "frames"))
    assert frames(tmp_path / "frames") == {"clip": expected}


def test_a_tiny_frame_rate_ends_the_whole_extraction(tmp_path: Path, monkeypatch, capfd):
    videos = tmp_path / "videos"
    videos.mkdir()
    make_mp4(videos / "slow.mp4", seconds=30, fps=0.1)  # five seconds hold half a frame: no step
    make_mp4(videos / "fast.mp4", seconds=2, fps=30)
    listing = os.listdir
    monkeypatch.setattr(rag_media.os, "listdir", lambda path: sorted(listing(path), reverse=True))
    rag_media.extract_frames(str(videos), str(tmp_path / "frames"))
    assert frames(tmp_path / "frames") == {"slow": ["frame_0.jpg"]}  # the first frame stays; fast.mp4 never came
    assert "Error extracting frames" in capfd.readouterr().err


def test_audio_is_mono_at_48_khz(tmp_path: Path, capfd):
    make_wav(tmp_path / "stereo.wav", seconds=0.5, rate=44100, channels=2)
    make_wav(tmp_path / "mono.wav", seconds=0.25, rate=48000)
    (tmp_path / "broken.wav").write_bytes(b"RIFF not really")
    paths = [str(tmp_path / name) for name in ("stereo.wav", "mono.wav", "broken.wav")]
    stereo, mono, broken, absent = rag_media.AudioLoader()([*paths, None])
    assert stereo is not None and stereo["uri"] == paths[0]
    assert stereo["waveform"].shape == (24000,)  # half a second at 48 kHz, one channel
    assert abs(float(stereo["waveform"].max()) - 0.5) < 0.02  # both channels held the same tone: their mean is it
    assert mono is not None and mono["waveform"].shape == (12000,)
    assert broken is None and absent is None
    assert "Error loading audio file" in capfd.readouterr().err


@pytest.mark.parametrize(
    ("path", "name"),
    [
        ("/models/CLIP-ViT-B-32-laion2B-s34B-b79K", "ViT-B-32"),
        ("/models/open-clip-ViT-S-32", "ViT-S-32"),
        ("/models/ViT-H-14/ViT-L-14", "ViT-H-14"),  # the first match
        ("/models/clip", "ViT-B-32"),
    ],
)
def test_clip_architecture_named_by_the_path(path: str, name: str):
    assert rag_media.clip_model(path) == (name, f"{path}/open_clip_pytorch_model.bin")
