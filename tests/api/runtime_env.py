"""The runtime environment of rigd's Python helpers (.runtime/validation, made by scripts/setup) and the tiny
checkpoints that tests/fixtures/models.py writes for it.

    folder = make_checkpoints(tmp)                 # {"causal-lm": path, "lora": path, "gemma3": ..., ...}
    link_conda_envs(sandbox_home)                  # <home>/.conda/envs/validation{,_rocm} -> the environment
    link_llama_cpp(sandbox_home)                   # <home>/Utility_dont_remove/llama.cpp -> .deps/llama.cpp
    helpers_of(service)                            # process ids of a running rigd's runtime helpers
    subprocess.run([RUNTIME_PYTHON, ...], env=offline_env(hf_home))
"""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
RUNTIME = REPO_ROOT / ".runtime" / "validation"
RUNTIME_PYTHON = RUNTIME / "bin" / "python"
MODELS = REPO_ROOT / "tests" / "fixtures" / "models.py"
LLAMA_CPP = REPO_ROOT / ".deps" / "llama.cpp"  # the source tree scripts/setup unpacks, with its converter scripts
KINDS = ("causal-lm", "gemma3", "mllama", "custom-code", "stable-diffusion", "cogvideox", "qa-writer",
         "open-clip-ViT-S-32", "clap")
# The names rigd looks for: the NVIDIA machine's and the AMD machine's.
CONDA_ENVS = ("validation", "validation_rocm")


def offline_env(hf_home: Path) -> dict[str, str]:
    """Hub libraries that cannot download: the offline switches, and an endpoint where nobody listens in case
    something ignores them. hf_home takes the modules that trust_remote_code copies out of a checkpoint."""
    return {**os.environ, "HF_HUB_OFFLINE": "1", "TRANSFORMERS_OFFLINE": "1", "HF_HOME": str(hf_home),
            "HF_ENDPOINT": "http://127.0.0.1:9"}


def make_checkpoints(folder: Path) -> dict[str, Path]:
    """Every kind under folder, plus "lora" (an adapter for causal-lm), in one process; what folder already
    holds is kept."""
    subprocess.run([str(RUNTIME_PYTHON), str(MODELS), "all", str(folder)], env=offline_env(folder / ".hf-home"),
                   check=True, timeout=300)
    return {kind: folder / kind for kind in (*KINDS, "lora")}


def link_conda_envs(home: Path) -> None:
    """Where rigd looks for its helpers' environment: <home>/.conda/envs/<name>, under both names."""
    envs = home / ".conda" / "envs"
    envs.mkdir(parents=True, exist_ok=True)
    for name in CONDA_ENVS:
        link = envs / name
        if not link.is_symlink():
            link.symlink_to(RUNTIME, target_is_directory=True)


def link_llama_cpp(home: Path) -> None:
    """Where rigd looks for the llama.cpp checkout whose converters it runs: <home>/Utility_dont_remove/llama.cpp."""
    link = home / "Utility_dont_remove" / "llama.cpp"
    link.parent.mkdir(parents=True, exist_ok=True)
    if not link.is_symlink():
        link.symlink_to(LLAMA_CPP, target_is_directory=True)


def helpers_of(service) -> list[int]:
    """The process ids of the service's runtime helpers."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == service.process.pid and b"rigd_runtime." in cmdline:
            found.append(int(entry.name))
    return found


def wait_for_output(service, text: str, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while text not in service.stdout:
        assert time.monotonic() < deadline, f"{text!r} never appeared on the output\n{service.output()}"
        time.sleep(0.05)
