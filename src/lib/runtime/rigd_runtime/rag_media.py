"""The media side of retrieval that needs no model: audio decoded for the CLAP model, the CLIP architecture named
by its folder's path, and still frames sampled from videos so that CLIP can embed them."""

from __future__ import annotations

import math
import os
import re
import sys
from typing import Any

TARGET_SAMPLE_RATE = 48000
CLIP_NAME = re.compile(r"ViT-\w+-\d+")
DEFAULT_CLIP = "ViT-B-32"
CLIP_WEIGHTS = "open_clip_pytorch_model.bin"
FRAME_SECONDS = 5


class AudioLoader:
    """Chroma's loader of audio items: each URI decoded, averaged to one channel and resampled to 48 kHz."""

    def __init__(self, target_sample_rate: int = TARGET_SAMPLE_RATE) -> None:
        self.target_sample_rate = target_sample_rate

    def _load_audio(self, uri: str | None) -> dict[str, Any] | None:
        if uri is None:
            return None
        try:
            import soundfile
            from scipy.signal import resample_poly

            waveform, rate = soundfile.read(uri, always_2d=True, dtype="float32")
            mono = waveform.mean(axis=1) if waveform.shape[1] > 1 else waveform[:, 0]
            if rate != self.target_sample_rate:
                common = math.gcd(int(rate), self.target_sample_rate)
                mono = resample_poly(mono, self.target_sample_rate // common, int(rate) // common).astype("float32")
            return {"waveform": mono, "uri": uri}
        except Exception as error:  # noqa: BLE001 - an undecodable file is an absent item
            print(f"Error loading audio file {uri}: {error}", file=sys.stderr, flush=True)
            return None

    def __call__(self, uris: list[str | None]) -> list[dict[str, Any] | None]:
        return [self._load_audio(uri) for uri in uris]


def clip_model(model_path: str) -> tuple[str, str]:
    """The open_clip architecture that the path names, and the weights file in the folder."""
    match = CLIP_NAME.search(model_path)
    return (match.group() if match else DEFAULT_CLIP), os.path.join(model_path, CLIP_WEIGHTS)


def is_sampled(number: int, step: int, count: int) -> bool:
    """Whether frame `number` of `count` is written: the first, every `step`-th and the last (a step of 0 fails)."""
    return number == 0 or number % step == 0 or number == count - 1


def extract_frames(video_folder: str, frames_folder: str) -> None:
    """Frames of every .mp4 in the folder as <frames_folder>/<video name>/frame_<whole second>.jpg: the first, one
    every five seconds and the last. A failure ends the whole extraction (later videos get no frames); the frames
    written stay."""
    import cv2

    os.makedirs(frames_folder, exist_ok=True)
    try:
        for name in os.listdir(video_folder):
            if not name.endswith(".mp4"):
                continue
            capture = cv2.VideoCapture(os.path.join(video_folder, name))
            try:
                fps = float(capture.get(cv2.CAP_PROP_FPS))
                count = int(capture.get(cv2.CAP_PROP_FRAME_COUNT))
                out = os.path.join(frames_folder, os.path.splitext(name)[0])
                os.makedirs(out, exist_ok=True)
                step = int(fps * FRAME_SECONDS)
                number = 0
                while True:
                    read, frame = capture.read()
                    if not read:
                        break
                    if is_sampled(number, step, count):
                        cv2.imwrite(os.path.join(out, f"frame_{int(number / fps)}.jpg"), frame)
                    number += 1
            finally:
                capture.release()
    except Exception as error:  # noqa: BLE001 - fewer frames, never a failed start
        print(f"Error extracting frames from {video_folder}: {error}", file=sys.stderr, flush=True)
