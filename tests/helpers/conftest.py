"""The runtime helpers' package, importable without its environment: what is tested here needs no torch."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "src" / "lib" / "runtime"))
# The dataset generation worker: a program of its own, whose prompts, answer parsing and output file need no torch.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "src" / "lib" / "source" / "core" / "llm_produce_dataset"))
# Documents of each kind the worker reads.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "fixtures"))
