"""Model conversion through HTTP: the llama.cpp checkout's own converter scripts (the repository's source tree,
linked where the service looks for it) run on tiny checkpoints with the runtime environment's python, inside the
conda stand-in's activation; the GGUF files they write are loaded into the llama.cpp backend afterwards. Also
the folder's format list, the model deletion and the dialog's choices."""

from __future__ import annotations

import os
import random
import shutil
import struct
import subprocess
import sys
from array import array
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))

from runtime_env import LLAMA_CPP, RUNTIME, RUNTIME_PYTHON, link_llama_cpp  # noqa: E402

pytestmark = pytest.mark.skipif(
    not RUNTIME_PYTHON.is_file() or not (LLAMA_CPP / "convert_hf_to_gguf.py").is_file(),
    reason="no runtime environment or llama.cpp tree: scripts/setup makes them")

FAKES = Path(__file__).resolve().parents[1] / "fakes"

# A Hugging Face checkpoint saved the older way: one pickled shard that only the legacy converter reads.
LEGACY_BIN = """
import shutil, sys, torch
from safetensors.torch import load_file
source, target = sys.argv[1:]
torch.save(load_file(f"{source}/model.safetensors"), f"{target}/pytorch_model-00001-of-00001.bin")
for name in ("config.json", "tokenizer.model", "tokenizer_config.json", "special_tokens_map.json"):
    shutil.copy(f"{source}/{name}", target)
"""


class Converting:
    """A service whose converters run with the runtime environment's python, and the conda activations it made."""

    def __init__(self, rigd_factory, tmp_path: Path, gpu: str = "nvidia") -> None:
        self.conda_log = tmp_path / "conda.log"
        self.service = rigd_factory(
            settings={"machine": {"conda_root": str(FAKES / "conda-root")}},
            env={"PATH": f"{RUNTIME / 'bin'}:{FAKES}:{os.environ['PATH']}", "RIGD_FAKE_LSPCI": gpu,
                 "RIGD_FAKE_CONDA_LOG": str(self.conda_log)})
        self.home = self.service.home
        link_llama_cpp(self.home)

    def convert(self, **body) -> requests.Response:
        return requests.post(self.service.url("/model_conversion"), json=body, timeout=300)

    def activations(self) -> list[str]:
        return self.conda_log.read_text().splitlines() if self.conda_log.exists() else []

    def loads(self, gguf: Path) -> bool:
        """Whether the llama.cpp backend loads the file (it is unloaded again)."""
        body = {"inference_type": "text-to-text", "text_to_text_type": "llamacpp", "Chosen_Model": str(gguf)}
        loaded = requests.post(self.service.url("/load"), json=body, timeout=60).status_code == 200
        requests.get(self.service.url("/unload"), timeout=60)
        return loaded


def only_gguf(folder: Path) -> Path:
    files = list(folder.iterdir())
    assert len(files) == 1 and files[0].suffix == ".gguf", files
    assert files[0].read_bytes()[:4] == b"GGUF"
    return files[0]


def write_ggmlv3(path: Path, n_vocab: int = 300, n_embd: int = 64, n_head: int = 4, n_layer: int = 2,
                 n_ff: int = 128) -> None:
    """A tiny LLaMA in the GGJT v3 file layout of the GGML days: float32 tensors of random weights, a vocabulary of
    the three control tokens, the 256 bytes and a few words."""
    rng = random.Random(7)
    out = bytearray(b"tjgg" + struct.pack("<I", 3))
    out += struct.pack("<7I", n_vocab, n_embd, 256, n_head, n_layer, n_embd // n_head, 0)
    for token in range(n_vocab):
        text = b"" if token < 3 else bytes([token - 3]) if token < 259 else f"w{token}".encode()
        out += struct.pack("<I", len(text)) + text + struct.pack("<f", 0.0)

    def tensor(name: str, *shape: int) -> None:
        dims = tuple(reversed(shape))  # GGML lists the fastest-moving dimension first
        out.extend(struct.pack("<3I", len(dims), len(name), 0) + struct.pack(f"<{len(dims)}I", *dims) + name.encode())
        out.extend(b"\0" * (-len(out) % 32))
        count = 1
        for size in shape:
            count *= size
        out.extend(array("f", (rng.uniform(-0.1, 0.1) for _ in range(count))).tobytes())

    tensor("tok_embeddings.weight", n_vocab, n_embd)
    tensor("norm.weight", n_embd)
    tensor("output.weight", n_vocab, n_embd)
    for layer in range(n_layer):
        for part in ("wq", "wk", "wv", "wo"):
            tensor(f"layers.{layer}.attention.{part}.weight", n_embd, n_embd)
        tensor(f"layers.{layer}.attention_norm.weight", n_embd)
        tensor(f"layers.{layer}.feed_forward.w1.weight", n_ff, n_embd)
        tensor(f"layers.{layer}.feed_forward.w2.weight", n_embd, n_ff)
        tensor(f"layers.{layer}.feed_forward.w3.weight", n_ff, n_embd)
        tensor(f"layers.{layer}.ffn_norm.weight", n_embd)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(out))


def test_checkpoint_converts_into_a_loadable_gguf(rigd_factory, tmp_path, runtime_checkpoints):
    converting = Converting(rigd_factory, tmp_path)
    # Blanks become "_"; "$HOME" stays text all the way into the converter's arguments.
    shutil.copytree(runtime_checkpoints["causal-lm"], converting.home / "models" / "my model $HOME")
    answer = converting.convert(input_model_path="~/models/my model $HOME", output_folder_path="~/converted",
                                quantization_type="f16")
    assert (answer.status_code, answer.json()) == (
        200, {"message": "Successfully convert hf (safetensor/bin) model format to gguf."})
    gguf = only_gguf(converting.home / "converted" / "my_model_$HOME_f16")
    assert gguf.name.startswith("my_model_$HOME_f16") and "F16" in gguf.name  # named by --model-name, --outtype
    assert converting.activations() == ["conda activate validation"]
    assert converting.loads(gguf)


def test_lora_adapter_converts_at_a_type_its_converter_knows(rigd_factory, tmp_path, runtime_checkpoints):
    converting = Converting(rigd_factory, tmp_path, gpu="amd")
    answer = converting.convert(input_model_path=str(runtime_checkpoints["lora"]), output_folder_path=str(tmp_path),
                                quantization_type="tq1_0", convert_format="GGUF",
                                base_model_path=str(runtime_checkpoints["causal-lm"]))
    assert (answer.status_code, answer.json()) == (200, {"message": "Successfully convert lora model format to GGUF."})
    # The folder keeps the requested type; the adapter was written at the nearest one the LoRA converter has.
    assert "Q8_0" in only_gguf(tmp_path / "lora_tq1_0").name
    assert converting.activations() == ["conda activate validation_rocm"]


def test_legacy_checkpoints_and_ggml_files_convert(rigd_factory, tmp_path, runtime_checkpoints):
    converting = Converting(rigd_factory, tmp_path)
    sharded = tmp_path / "models" / "sharded"
    sharded.mkdir(parents=True)
    subprocess.run([str(RUNTIME_PYTHON), "-c", LEGACY_BIN, str(runtime_checkpoints["causal-lm"]), str(sharded)],
                   check=True, timeout=120)
    answer = converting.convert(input_model_path=str(sharded), output_folder_path=str(tmp_path / "out"),
                                quantization_type="q8_0")
    assert (answer.status_code, answer.json()) == (200, {"message": "Successfully convert bin model format to gguf."})
    # The legacy converter knows f32 and f16 only: the file is f16, the folder keeps the request's name.
    gguf = only_gguf(tmp_path / "out" / "sharded_q8_0")
    assert gguf.name == "sharded_f16.gguf"
    assert converting.loads(gguf)

    write_ggmlv3(tmp_path / "models" / "old-llama" / "old-llama.ggmlv3.f32.bin")
    answer = converting.convert(input_model_path=str(tmp_path / "models" / "old-llama"),
                                output_folder_path=str(tmp_path / "out"))
    assert (answer.status_code, answer.json()) == (
        200, {"message": "Successfully convert ggmlv3 model format to gguf."}), answer.text
    # Not loaded: this llama.cpp's GGML converter gives its writer element counts where the writer takes byte counts,
    # so its tensors come out a quarter of their size; the call and the judgement are the service's part.
    assert only_gguf(tmp_path / "out" / "old-llama_f16").name == "old-llama_f16.gguf"


def test_failed_conversions_leave_no_result_folder(rigd_factory, tmp_path, runtime_checkpoints):
    converting = Converting(rigd_factory, tmp_path)
    models, out = converting.home / "models", converting.home / "out"
    # The converter succeeds, but the path it prints names the model: output that mentions an error fails.
    shutil.copytree(runtime_checkpoints["causal-lm"], models / "ERROR-model")
    answer = converting.convert(input_model_path="~/models/ERROR-model", output_folder_path="~/out")
    assert answer.status_code == 500 and answer.json()["detail"] == ""
    assert answer.json()["message"].startswith("Conversion failed: ") and "successfully exported" in answer.text
    assert not (out / "ERROR-model_f16").exists()

    (models / "tiny-gguf").mkdir()
    (models / "tiny-gguf" / "tiny.gguf").write_bytes(b"GGUF")
    (models / "LLaVA-tiny").mkdir()
    (models / "LLaVA-tiny" / "config.json").write_text("{}")
    (models / "run-pt").mkdir()
    (models / "run-pt" / "model.pt").write_bytes(b"")
    (models / "empty").mkdir()
    out.mkdir(exist_ok=True)
    causal_lm = str(models / "ERROR-model")
    for body, cause in (
        ({"input_model_path": "~/models/tiny-gguf"}, "gguf"),
        ({"input_model_path": "~/models/LLaVA-tiny"}, "llava"),
        ({"input_model_path": "~/models/run-pt"}, "pt"),
        ({"input_model_path": "~/models/empty"}, "Unknown"),
        ({"input_model_path": "~/models/missing"}, "Unknown"),
        ({"input_model_path": str(runtime_checkpoints["lora"])}, "base_model_path"),
        # The type goes to the converter as it is: its own refusal (status 2) is the cause.
        ({"input_model_path": causal_lm, "quantization_type": "q4_k"}, "invalid choice: 'q4_k'"),
        ({"input_model_path": causal_lm, "quantization_type": "../../x"}, "no plain name"),
        ({}, "input_model_path is missing"),
    ):
        answer = converting.convert(output_folder_path="~/out", **body)
        assert answer.status_code == 500 and answer.json()["detail"] == "", body
        assert answer.json()["message"].startswith("Conversion failed: ") and cause in answer.json()["message"], body
        assert list(out.iterdir()) == [], body
    answer = converting.convert(input_model_path=causal_lm)
    assert answer.json() == {"detail": "", "message": "Conversion failed: output_folder_path is missing"}
    # The format and the type have defaults but are never null.
    assert converting.convert(input_model_path=causal_lm, convert_format=None).status_code == 422


def test_format_list_of_a_folder(rigd):
    library = rigd.home / "library"
    for folder, files in (("llama", ["config.json", "model.safetensors"]),
                          ("llama-lora", ["adapter_config.json", "adapter_model.safetensors"]),
                          ("LLaVA-7b", ["notes.txt"]),
                          ("checkpoint-10", ["global_step10/mp_rank_00_model_states.pt"]),
                          ("docs", ["README.md"])):
        for file in files:
            (library / folder / file).parent.mkdir(parents=True, exist_ok=True)
            (library / folder / file).write_text("x")
    (library / "loose.safetensors").write_text("x")

    def listed(show_type: str, folder: str = "~/library") -> requests.Response:
        return requests.get(rigd.url("/show_model_format"), params={"input_model_path": folder, "show_type": show_type},
                            timeout=10)

    answer = listed("all")
    assert answer.status_code == 200
    assert sorted(answer.json()["message"], key=lambda entry: entry["model_name"]) == [
        {"model_name": "LLaVA-7b", "format": "llava", "is_lora": False},
        {"model_name": "llama", "format": "hf (safetensor/bin)", "is_lora": False},
        {"model_name": "llama-lora", "format": "lora", "is_lora": True},
    ]
    assert listed("lora").json() == {"message": [{"model_name": "llama-lora", "format": "lora", "is_lora": True}]}
    assert listed("gguf").json() == {"message": []}
    answer = listed("all", "~/missing")
    assert (answer.status_code, answer.json()) == (
        500, {"detail": f"500: The folder '{rigd.home / 'missing'}' does not exist"})
    assert requests.get(rigd.url("/show_model_format"), params={"show_type": "all"}, timeout=10).status_code == 422


def test_model_deletion(rigd, tmp_path):
    (tmp_path / "models" / "Llama-3.2-1B" / "weights").mkdir(parents=True)
    (tmp_path / "models" / "Llama-3.2-1B" / "weights" / "model.safetensors").write_text("x")
    (tmp_path / "models" / "notes.txt").write_text("x")
    models = str(tmp_path / "models")

    def delete(name: str) -> requests.Response:
        return requests.post(rigd.url("/delete_model"), json={"model_path": models, "model_name": name}, timeout=10)

    assert delete("meta-llama/Llama-3.2-1B").json() == {
        "message": f"Folder '{models}/Llama-3.2-1B' and all its contents have been deleted."}
    assert not (tmp_path / "models" / "Llama-3.2-1B").exists()
    assert delete("Llama-3.2-1B").json() == {"message": f"Folder '{models}/Llama-3.2-1B' does not exist."}
    for name in ("", "..", "meta-llama/.."):
        answer = delete(name)
        assert answer.status_code == 400 and "model_name" in answer.json()["detail"], name
    answer = delete("notes.txt")
    assert (answer.status_code, answer.json()) == (500, {"detail": f"'{models}/notes.txt' is not a folder"})
    assert (tmp_path / "models").is_dir()


def test_conversion_dialog_choices(rigd):
    def option(name: str, desc: str, key: str, options: list[str]) -> dict:
        return {"name": name, "type": "select-one", "desc": desc, "key": key, "options": options}

    assert requests.get(rigd.url("/get_conversion_options"), timeout=10).json() == {
        "input_format": option("Input Format", "Input format of the model.", "input_format",
                               ["hf (safetensor/bin)", "ggmlv3", "pt", "pth", "bin", "lora"]),
        "output_format": option("Output Format", "Output format of the model.", "output_format", ["gguf"]),
        "quantization_bit_type": option("Quantization Type", "Quantization type of conversion", "bit_type",
                                        ["f16", "f32", "bf16", "q8_0", "tq1_0", "tq2_0", "auto"]),
    }
