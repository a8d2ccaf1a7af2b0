"""What the image and video pipelines share: loading a diffusion pipeline where it runs (the given precision,
spread evenly over the GPUs; on a machine without one, full precision on the CPU, where half precisions are slow
or unsupported), and the file names of what they make."""

from __future__ import annotations

import time
from typing import Any


class PipelineLoadError(RuntimeError):
    """The pipeline could not be loaded."""


def load_pipeline(pipeline_class: Any, path: str, gpu_dtype: Any) -> Any:
    import torch

    options: dict[str, Any] = {"dtype": torch.float32}
    if torch.cuda.is_available():
        options = {"dtype": gpu_dtype, "device_map": "balanced"}
    try:
        return pipeline_class.from_pretrained(path, **options)
    except Exception as error:
        raise PipelineLoadError(str(error)) from error


def time_stamp() -> str:
    """Local time to the second: files made within one second share it."""
    return time.strftime("%Y%m%d_%H%M%S")


def on_gpu() -> bool:
    import torch

    return bool(torch.cuda.is_available())
