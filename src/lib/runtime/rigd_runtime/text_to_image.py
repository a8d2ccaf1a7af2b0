"""Images from an image diffusion pipeline: one PNG per prompt, named by the local time, in the folder rigd names.
Requests run side by side on the one pipeline; at unload the images under way are finished first.

    load      {"model", "gpu_maker"}                                        -> end
    generate  {"prompt", "width", "height", "steps", "save_path"}           -> end {"file": name}
"""

from __future__ import annotations

import contextlib
import os
from typing import Any

from rigd_runtime import runtime_setup
from rigd_runtime.channel import Channel, Message, run_helper
from rigd_runtime.diffusion import load_pipeline, on_gpu, time_stamp

GUIDANCE = 7.0


class ImagePipeline:
    def __init__(self) -> None:
        self.pipeline: Any = None

    def load(self, channel: Channel, message: Message) -> None:
        runtime_setup.prepare(str(message.get("gpu_maker", "")))
        import torch
        from diffusers import DiffusionPipeline

        pipeline = load_pipeline(DiffusionPipeline, message["model"], torch.float16)
        pipeline.set_progress_bar_config(disable=True)  # its progress is of no use to anyone here
        self.pipeline = pipeline
        print(f"Loaded {message['model']} as {type(pipeline).__name__}", flush=True)
        channel.end(message["id"])

    def generate(self, channel: Channel, message: Message) -> None:
        import torch

        if self.pipeline is None:
            raise RuntimeError("No model is loaded")
        size = {key: int(message[key]) for key in ("width", "height") if message.get(key) is not None}
        computing = torch.autocast("cuda", dtype=torch.bfloat16) if on_gpu() else contextlib.nullcontext()
        with computing:
            result = self.pipeline(
                message["prompt"], num_inference_steps=int(message["steps"]), guidance_scale=GUIDANCE, **size
            )
        name = time_stamp() + ".png"
        result.images[0].save(os.path.join(message["save_path"], name))
        channel.end(message["id"], file=name)


def main() -> None:
    pipeline = ImagePipeline()
    run_helper({"load": pipeline.load, "generate": pipeline.generate}, finish_running=True)


if __name__ == "__main__":
    main()
