"""Videos from a CogVideoX-type pipeline: the frames of one prompt written as an MP4 at the asked frame rate,
named by the local time, in the folder rigd names; rigd re-encodes it. While the pipeline runs, the percentages
of its progress bars are sent as pieces. Requests run side by side; at unload the videos under way are finished.

    load      {"model", "gpu_maker"}                                                  -> end
    generate  {"prompt", "width", "height", "frames", "fps", "steps", "save_path"}    -> piece "<percent>"..., end
                                                                                         {"file": name}
"""

from __future__ import annotations

import io
import os
import random
import re
import subprocess
import sys
import threading
from typing import Any, TextIO

from rigd_runtime import runtime_setup
from rigd_runtime.channel import Channel, Message, run_helper
from rigd_runtime.diffusion import load_pipeline, on_gpu, time_stamp

GUIDANCE = 6.0
PERCENT = re.compile(r"(\d{1,3})%")


class ProgressSink(io.TextIOBase):
    """Stands in for standard output and error while pipelines run: what a thread running a job writes becomes that
    job's percentages (the first "<n>%" of a write, 0 to 100); what other threads write goes where it went."""

    def __init__(self, original: TextIO) -> None:
        self.original = original
        self.jobs = threading.local()

    def start_job(self, channel: Channel, request_id: int) -> None:
        self.jobs.current = (channel, request_id)

    def end_job(self) -> None:
        self.jobs.current = None

    def write(self, text: str) -> int:
        job = getattr(self.jobs, "current", None)
        if job is None:
            return self.original.write(text)
        if text.strip() and (found := PERCENT.search(text)) and 0 <= int(found.group(1)) <= 100:
            job[0].piece(job[1], found.group(1))
        return len(text)

    def flush(self) -> None:
        if getattr(self.jobs, "current", None) is None:
            self.original.flush()


def write_mp4(frames: list[Any], path: str, fps: int) -> None:
    """The frames (images of one size) as an H.264 MP4 at `fps` frames per second, through the machine's ffmpeg."""
    width, height = frames[0].size
    command = ["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{width}x{height}"]
    command += ["-r", str(fps), "-i", "-", "-c:v", "libx264", "-pix_fmt", "yuv420p", path]
    raw = b"".join(frame.convert("RGB").tobytes() for frame in frames)
    run = subprocess.run(command, input=raw, capture_output=True, check=False)
    if run.returncode != 0:
        raise RuntimeError(f"ffmpeg could not write {path}: {run.stderr.decode(errors='replace').strip()}")


class VideoPipeline:
    def __init__(self) -> None:
        self.pipeline: Any = None
        self.stdout = ProgressSink(sys.stdout)
        self.stderr = ProgressSink(sys.stderr)
        sys.stdout, sys.stderr = self.stdout, self.stderr

    def load(self, channel: Channel, message: Message) -> None:
        runtime_setup.prepare(str(message.get("gpu_maker", "")))
        import torch
        from diffusers import CogVideoXPipeline

        pipeline = load_pipeline(CogVideoXPipeline, message["model"], torch.bfloat16)
        pipeline.vae.enable_tiling()
        self.pipeline = pipeline
        print(f"Loaded {message['model']} as {type(pipeline).__name__}", flush=True)
        channel.end(message["id"])

    def generate(self, channel: Channel, message: Message) -> None:
        import torch

        if self.pipeline is None:
            raise RuntimeError("No model is loaded")
        request_id = int(message["id"])
        size = {key: int(message[key]) for key in ("width", "height") if message.get(key) is not None}
        generator = torch.Generator(device="cuda" if on_gpu() else "cpu").manual_seed(random.randint(0, 2**32 - 1))
        for sink in (self.stdout, self.stderr):
            sink.start_job(channel, request_id)
        try:
            result = self.pipeline(
                prompt=message["prompt"],
                num_videos_per_prompt=1,
                num_inference_steps=int(message["steps"]),
                num_frames=int(message["frames"]),
                guidance_scale=GUIDANCE,
                generator=generator,
                **size,
            )
        finally:
            for sink in (self.stdout, self.stderr):
                sink.end_job()
        name = time_stamp() + ".mp4"
        write_mp4(result.frames[0], os.path.join(message["save_path"], name), int(message["fps"]))
        channel.end(request_id, file=name)


def main() -> None:
    pipeline = VideoPipeline()
    run_helper({"load": pipeline.load, "generate": pipeline.generate}, finish_running=True)


if __name__ == "__main__":
    main()
