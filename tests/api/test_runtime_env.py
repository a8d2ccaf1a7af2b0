"""The runtime environment against the checkpoints made for it: each kind loads and answers in a process of that
environment's Python, offline, as rigd's helpers will run them."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from runtime_env import (  # noqa: E402
    CONDA_ENVS,
    MODELS,
    REPO_ROOT,
    RUNTIME_PYTHON,
    link_conda_envs,
    offline_env,
)

pytestmark = pytest.mark.skipif(
    not RUNTIME_PYTHON.is_file(), reason=f"no runtime environment at {RUNTIME_PYTHON.parents[1]}: scripts/setup makes it")

CONVERTER = REPO_ROOT / ".deps" / "llama.cpp" / "convert_hf_to_gguf.py"

# One process of the runtime environment runs every probe below in turn (most of a process's time would go to
# importing torch); a probe sees `folder` (the checkpoints), `kind` (its name) and the helpers here, and leaves
# what it found in `facts`.
HELPERS = """
import sys
import torch
from PIL import Image
red, blue = Image.new("RGB", (40, 30), (200, 30, 30)), Image.new("RGB", (40, 30), (20, 40, 220))
def greedy(model, inputs, n=8):
    return model.generate(**inputs, max_new_tokens=n, do_sample=False)[0, inputs["input_ids"].shape[1]:].tolist()
"""

RUNNER = """
import json, sys, traceback
from pathlib import Path
given = json.loads(sys.stdin.read())
helpers = {}
exec(given["helpers"], helpers)
results = {}
for kind, code in given["probes"].items():
    scope = {**helpers, "folder": Path(sys.argv[1]), "kind": kind, "converter": sys.argv[3]}
    try:
        exec(code, scope)
        results[kind] = scope["facts"]
    except Exception:
        results[kind] = {"error": traceback.format_exc()}
Path(sys.argv[2]).write_text(json.dumps(results))
"""

CAUSAL_LM = """
import sentencepiece
from transformers import AutoModelForCausalLM, AutoTokenizer
tokenizer = AutoTokenizer.from_pretrained(folder / "causal-lm")
model = AutoModelForCausalLM.from_pretrained(folder / "causal-lm")
inputs = tokenizer.apply_chat_template([{"role": "user", "content": "Hello there"}], add_generation_prompt=True,
                                       return_tensors="pt", return_dict=True)
answer = greedy(model, inputs)
pieces = sentencepiece.SentencePieceProcessor(model_file=str(folder / "causal-lm" / "tokenizer.model"))
text = "Hello there, the model 你好 3.14 🙂"
facts = dict(prompt=tokenizer.decode(inputs["input_ids"][0]), answer=answer, text=tokenizer.decode(answer),
             special=tokenizer.all_special_ids, same_ids=tokenizer.encode(text) == pieces.encode(text))
"""

LORA = """
from peft import PeftModel
from transformers import AutoModelForCausalLM, AutoTokenizer
tokenizer = AutoTokenizer.from_pretrained(folder / "causal-lm")
inputs = tokenizer("Hello there", return_tensors="pt")
base = AutoModelForCausalLM.from_pretrained(folder / "causal-lm")
plain = greedy(base, inputs)
adapted = greedy(PeftModel.from_pretrained(base, folder / "lora"), inputs)
# transformers' own adapter interface, which switches an attached adapter off and on
model = AutoModelForCausalLM.from_pretrained(folder / "causal-lm")
model.load_adapter(str(folder / "lora"), adapter_name="test")
model.disable_adapters()
off = greedy(model, inputs)
model.enable_adapters()
facts = dict(plain=plain, adapted=adapted, off=off, on=greedy(model, inputs))
"""

IMAGE_TEXT = """
from transformers import AutoModelForImageTextToText, AutoProcessor
path = folder / kind
processor = AutoProcessor.from_pretrained(path)
model = AutoModelForImageTextToText.from_pretrained(path, attn_implementation="sdpa")
def inputs(image):
    question = [{"role": "user", "content": [{"type": "image", "image": image},
                                             {"type": "text", "text": "What is in the picture?"}]}]
    return processor.apply_chat_template(question, add_generation_prompt=True, tokenize=True, return_dict=True,
                                         return_tensors="pt")
red_inputs = inputs(red)
with torch.no_grad():
    last = [model(**inputs(image)).logits[0, -1] for image in (red, blue)]
answer = greedy(model, red_inputs)
facts = dict(architectures=model.config.architectures, answer=answer,
             text=processor.decode(answer, skip_special_tokens=True), special=processor.tokenizer.all_special_ids,
             image_matters=not torch.allclose(*last))
"""

CUSTOM_CODE = """
from transformers import AutoModel, AutoModelForCausalLM, AutoProcessor, AutoTokenizer
path = folder / "custom-code"
tokenizer = AutoTokenizer.from_pretrained(path, trust_remote_code=True)
model = AutoModelForCausalLM.from_pretrained(path, trust_remote_code=True)
chat = [model.chat(image, "What is in the picture?", tokenizer) for image in (red, blue)]
# The other route: the checkpoint's own processor, and its generate on the model in half precision.
processor = AutoProcessor.from_pretrained(path, trust_remote_code=True)
model = AutoModel.from_pretrained(path, trust_remote_code=True, dtype=torch.float16, device_map="auto")
def answer(image):
    inputs = processor(text="What is in the picture?", images=image, return_tensors="pt").to(model.device)
    return model.generate(**inputs, max_new_tokens=8)[0].tolist()
answers = [answer(image) for image in (red, blue)]
facts = dict(modules=[type(model).__module__, type(processor).__module__], chat=chat, dtype=str(model.dtype),
             answers=answers, texts=[processor.tokenizer.decode(ids, skip_special_tokens=True) for ids in answers],
             special=tokenizer.all_special_ids)
"""

CONVERTED = """
import subprocess
import gguf
from transformers import AutoTokenizer
out = folder / "causal-lm.gguf"
subprocess.run([sys.executable, converter, str(folder / "causal-lm"), "--outfile", str(out), "--outtype", "f32"],
               check=True, capture_output=True)
field = {name: value.contents() for name, value in gguf.GGUFReader(out).fields.items() if name.startswith("tokenizer.")}
tokenizer = AutoTokenizer.from_pretrained(folder / "causal-lm")
facts = dict(model=field["tokenizer.ggml.model"], space_prefix=field["tokenizer.ggml.add_space_prefix"],
             same_tokens=field["tokenizer.ggml.tokens"] == tokenizer.convert_ids_to_tokens(list(range(len(tokenizer)))),
             template=field["tokenizer.chat_template"] == tokenizer.chat_template)
"""

# In half precision, as rigd loads an image pipeline.
TEXT_TO_IMAGE = """
from diffusers import DiffusionPipeline
pipe = DiffusionPipeline.from_pretrained(folder / "stable-diffusion", torch_dtype=torch.float16)
pipe.set_progress_bar_config(disable=True)
def image(prompt="a red cat on a chair", **size):
    return pipe(prompt, num_inference_steps=2, guidance_scale=7.0, generator=torch.Generator().manual_seed(1),
                **size).images[0]
requested = image(height=64, width=48)
facts = dict(pipeline=type(pipe).__name__, dtype=str(pipe.unet.dtype), requested=requested.size, default=image().size,
             prompt_matters=requested.tobytes() != image("two dogs in a field", height=64, width=48).tobytes())
"""

# In bfloat16 with a tiled VAE, as rigd runs a video pipeline; 64 pixels wide takes two tiles.
TEXT_TO_VIDEO = """
import contextlib, io
from diffusers import CogVideoXPipeline
pipe = CogVideoXPipeline.from_pretrained(folder / "cogvideox", torch_dtype=torch.bfloat16)
pipe.vae.enable_tiling()
def video(seed=1, **options):
    frames = pipe(prompt="a cat running", num_videos_per_prompt=1, num_inference_steps=2, guidance_scale=6,
                  generator=torch.Generator().manual_seed(seed), **options).frames[0]
    return [len(frames), *frames[0].size], b"".join(frame.tobytes() for frame in frames)
with contextlib.redirect_stderr(io.StringIO()) as progress:
    requested, pixels = video(num_frames=9, height=48, width=64)
facts = dict(dtype=str(pipe.transformer.dtype), progress=progress.getvalue(), requested=requested,
             default=video()[0], thirteen=video(num_frames=13, height=32, width=32)[0],
             seeds_differ=pixels != video(seed=2, num_frames=9, height=48, width=64)[1])
"""

PROBES = {"causal-lm": CAUSAL_LM, "lora": LORA, "gemma3": IMAGE_TEXT, "mllama": IMAGE_TEXT,
          "custom-code": CUSTOM_CODE, "stable-diffusion": TEXT_TO_IMAGE, "cogvideox": TEXT_TO_VIDEO} | (
              {"converted": CONVERTED} if CONVERTER.is_file() else {})


@pytest.fixture(scope="session")
def checkpoints(runtime_checkpoints) -> Path:
    return runtime_checkpoints["causal-lm"].parent


@pytest.fixture(scope="session")
def probed(checkpoints) -> dict[str, dict]:
    """kind -> the facts its probe found, or {"error": traceback}."""
    results = checkpoints / "probed.json"
    subprocess.run([str(RUNTIME_PYTHON), "-c", RUNNER, str(checkpoints), str(results), str(CONVERTER)],
                   input=json.dumps({"helpers": HELPERS, "probes": PROBES}), text=True, check=True, timeout=600,
                   env=offline_env(checkpoints / ".hf-home"))
    return json.loads(results.read_text())


def facts_of(probed: dict[str, dict], kind: str) -> dict:
    facts = probed[kind]
    if "error" in facts:
        pytest.fail(f"the {kind} probe failed:\n{facts['error']}")
    return facts


def assert_fresh_answer(facts: dict) -> None:
    """Eight new tokens, none of them special (the random weights keep those out), making some text."""
    assert len(facts["answer"]) == 8
    assert not set(facts["answer"]) & set(facts["special"])
    assert facts["text"].strip()


def test_causal_lm_answers_through_its_chat_template(probed):
    facts = facts_of(probed, "causal-lm")
    assert facts["prompt"] == "<|im_start|>user\nHello there<|im_end|>\n<|im_start|>assistant\n"
    assert_fresh_answer(facts)
    assert facts["same_ids"], "tokenizer.json and tokenizer.model disagree"


def test_lora_changes_the_answer_and_switches_off(probed):
    facts = facts_of(probed, "lora")
    assert facts["adapted"] != facts["plain"]
    assert facts["on"] == facts["adapted"]
    assert facts["off"] == facts["plain"]


@pytest.mark.parametrize("kind, architecture", [("gemma3", "Gemma3ForConditionalGeneration"),
                                                ("mllama", "MllamaForConditionalGeneration")])
def test_image_and_text_to_text(probed, kind, architecture):
    facts = facts_of(probed, kind)
    assert facts["architectures"] == [architecture]
    assert_fresh_answer(facts)
    assert facts["image_matters"], "the answer does not depend on the image"


def test_custom_code_answers_through_chat_and_through_its_processor(probed):
    facts = facts_of(probed, "custom-code")
    assert all(module.startswith("transformers_modules.") for module in facts["modules"]), \
        "the checkpoint's own code was not used"
    assert all(isinstance(answer, str) and answer.strip() for answer in facts["chat"])
    assert facts["dtype"] == "torch.float16"
    for answer, text in zip(facts["answers"], facts["texts"], strict=True):
        assert_fresh_answer(dict(answer=answer, text=text, special=facts["special"]))  # new tokens only
    assert facts["answers"][0] != facts["answers"][1], "the answer does not depend on the image"


def test_text_to_image_in_half_precision(probed):
    """Sizes are multiples of 8 pixels; the default is the UNet's sample_size times the VAE's factor of 8."""
    facts = facts_of(probed, "stable-diffusion")
    assert (facts["pipeline"], facts["dtype"]) == ("StableDiffusionPipeline", "torch.float16")
    assert facts["requested"] == [48, 64]  # PIL's (width, height)
    assert facts["default"] == [64, 64]
    assert facts["prompt_matters"], "the image does not depend on the prompt"


def test_text_to_video_in_bfloat16_with_a_tiled_vae(probed):
    """The VAE turns each 4 frames into one latent frame and decodes latents two at a time, the first batch
    taking the odd one: num_frames N gives L = (N - 1) // 4 + 1 latent frames and 4L - 3 frames back when L is
    odd (N = 9 gives 9), 4L when L is even (N = 13 gives 16)."""
    facts = facts_of(probed, "cogvideox")
    assert facts["dtype"] == "torch.bfloat16"
    assert facts["requested"] == [9, 64, 48]  # frames, then PIL's (width, height)
    assert facts["thirteen"] == [16, 32, 32]
    assert facts["default"] == [9, 32, 32]
    assert facts["seeds_differ"]
    assert "100%" in facts["progress"] and "2/2" in facts["progress"], facts["progress"]


@pytest.mark.skipif(not CONVERTER.is_file(), reason="no llama.cpp tree in .deps: scripts/setup fetches it")
def test_llama_cpp_converter_reads_the_tokenizer(probed):
    facts = facts_of(probed, "converted")
    assert facts["model"] == "llama"
    assert facts["space_prefix"] is False, "llama.cpp would put a space after every special token"
    assert facts["same_tokens"] and facts["template"]


def test_a_second_call_keeps_the_checkpoint(checkpoints):
    weights = checkpoints / "causal-lm" / "model.safetensors"
    before = weights.stat()
    subprocess.run([str(RUNTIME_PYTHON), str(MODELS), "causal-lm", str(checkpoints / "causal-lm")], check=True,
                   env=offline_env(checkpoints / ".hf-home"), timeout=60)
    after = weights.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


def test_conda_env_links_lead_to_the_runtime_python(tmp_path):
    link_conda_envs(tmp_path)
    for name in CONDA_ENVS:
        python = tmp_path / ".conda" / "envs" / name / "bin" / "python"
        prefix = subprocess.run([str(python), "-c", "import sys, safetensors; print(sys.prefix)"], check=True,
                                capture_output=True, text=True, env={**os.environ, "HF_HUB_OFFLINE": "1"}).stdout
        assert prefix.strip() == str(python.parent.parent)


@pytest.mark.parametrize("gpu_maker, placeholder", [("AMD", True), ("NVIDIA", False)])
def test_runtime_preparation(tmp_path, gpu_maker, placeholder):
    """Graph compilation is off before torch loads; on AMD machines an empty module stands in for the 8-bit
    quantisation library (absent here), so importing it works while transformers still sees no such library."""
    probe = f"""
import importlib.util, json
from rigd_runtime import runtime_setup
runtime_setup.prepare({gpu_maker!r})
import torch._dynamo
from transformers.utils import is_bitsandbytes_available
found = importlib.util.find_spec("bitsandbytes") is not None
if found:
    import bitsandbytes
print(json.dumps(dict(off=torch._dynamo.config.disable, found=found, available=is_bitsandbytes_available())))
"""
    env = {**offline_env(tmp_path), "PYTHONPATH": str(REPO_ROOT / "src" / "lib" / "runtime")}
    run = subprocess.run([str(RUNTIME_PYTHON), "-c", probe], env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == {"off": True, "found": placeholder, "available": False}
