"""What every model runtime needs before it loads anything: graph compilation off, and on AMD machines an empty
stand-in for the 8-bit quantisation library, whose import would otherwise fail there."""

from __future__ import annotations

import importlib.machinery
import os
import sys
import traceback
import types

QUANTISATION_LIBRARY = "bitsandbytes"


def switch_off_graph_compilation() -> None:
    # Read by torch when it is first imported; a helper imports it only when it loads.
    os.environ["TORCHDYNAMO_DISABLE"] = "1"
    os.environ["TORCH_COMPILE_DISABLE"] = "1"
    if "torch" in sys.modules:
        import torch._dynamo

        torch._dynamo.config.disable = True


def put_quantisation_placeholder() -> None:
    """An empty module under the library's name. It has a spec, so lookups of it succeed, and no package
    metadata, so the libraries that ask for its version see it as absent."""
    placeholder = types.ModuleType(QUANTISATION_LIBRARY)
    placeholder.__spec__ = importlib.machinery.ModuleSpec(QUANTISATION_LIBRARY, None)
    sys.modules[QUANTISATION_LIBRARY] = placeholder


def prepare(gpu_maker: str) -> None:
    switch_off_graph_compilation()
    if gpu_maker == "AMD":
        try:
            put_quantisation_placeholder()
        except Exception:  # noqa: BLE001 - the load goes on; the reason goes to the diagnostics
            traceback.print_exc()
