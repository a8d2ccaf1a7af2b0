"""The chat: one model per helper, of any of four kinds, each question answered whole. A text model answers in
complete sentences (see chat_answers.py); an image or video pipeline answers with the name of the file it made in
the request's folder, wrapped as <IMG>name</IMG> or <VIDEO>name</VIDEO>, or with null when the file never appeared;
an image-text model answers a question about the image at image_path. Questions are answered one at a time; at
unload the one under way is finished first.

    load  {"kind", "finetune_type", "model", "adapter", "maximum_tokens", "top_p", "temperature", "gpu_maker"}
          -> end
    ask   {"kind", "input", "prompt", "width", "height", "video_runtime", "fps", "image_path", "output_dir"}
          -> end {"result": text or null}

kind is one of "text-to-text", "text-to-image", "text-to-video" and "image-text-to-text"; an ask's kind must be
the loaded one. A text model's finetune_type says how it was trained, and so how it loads:

    full    the tokenizer padding on the left, the model in bfloat16
    freeze  the tokenizer's own padding side, the model in bfloat16 with FlashAttention 2, which needs a GPU and
            the flash-attn package (without them the load fails)
    lora    as freeze, without FlashAttention, and the adapter at "adapter" attached and switched on
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import threading
import time
import traceback
from collections.abc import Callable
from typing import Any

from rigd_runtime import runtime_setup
from rigd_runtime.channel import Channel, Message, run_helper
from rigd_runtime.chat_answers import clean_image_text_answer, clean_text_answer, prompt_text
from rigd_runtime.diffusion import load_pipeline, on_gpu, time_stamp
from rigd_runtime.image_text import MLLAMA, OWN_CODE, ImageTextLoadError, ImageTextModel
from rigd_runtime.text_to_video import write_mp4

TEXT, IMAGE, VIDEO, IMAGE_TEXT = "text-to-text", "text-to-image", "text-to-video", "image-text-to-text"
FINETUNE_TYPES = ("full", "freeze", "lora")

TOP_K = 40
REPETITION_PENALTY = 1.15
IMAGE_STEPS, IMAGE_GUIDANCE = 28, 7.0
VIDEO_STEPS, VIDEO_GUIDANCE, VIDEO_SEED = 50, 6, 42
OWN_CODE_TEMPERATURE = 0.7
# How many times, a second apart, an answer's file is looked for before the answer is given up.
IMAGE_CHECKS, VIDEO_CHECKS = 10, 30


def file_appears(path: str, checks: int, sleep: Callable[[float], None] = time.sleep) -> bool:
    """Whether the file exists at one of `checks` looks, a second apart."""
    for check in range(checks):
        if os.path.exists(path):
            return True
        if check + 1 < checks:
            sleep(1.0)
    return False


def fresh_stamp(folder: str, suffix: str, sleep: Callable[[float], None] = time.sleep) -> str:
    """The time stamp of a file about to be made in `folder`: the current one, or, when a file of that stamp and
    `suffix` is there already (made within the same second), the next that is free."""
    while os.path.exists(os.path.join(folder, (stamp := time_stamp()) + suffix)):
        sleep(0.1)
    return stamp


def reencode_h264(raw: str, target: str) -> None:
    """The video at `raw` written again at `target` by the machine's ffmpeg (H.264 video, AAC audio), in the form
    players and browsers take; `raw` is deleted once that worked, and kept when it did not."""
    status = subprocess.run(
        ["ffmpeg", "-i", raw, "-c:v", "libx264", "-c:a", "aac", target],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        check=False,
    ).returncode
    if status != 0:
        raise RuntimeError(f"ffmpeg ended with status {status} re-encoding {os.path.basename(raw)}")
    os.remove(raw)


class ChatModel:
    def __init__(self) -> None:
        self.kind = ""
        self.settings: Message = {}
        self.model: Any = None  # a text or image-text model, or a diffusion pipeline
        self.tokenizer: Any = None
        self.processor: Any = None
        self.api_class = ""
        self.lock = threading.Lock()  # one load or answer at a time

    def load(self, channel: Channel, message: Message) -> None:
        kind = str(message.get("kind"))
        loaders = {
            TEXT: self.load_text,
            IMAGE: self.load_image,
            VIDEO: self.load_video,
            IMAGE_TEXT: self.load_image_text,
        }
        loader = loaders.get(kind)
        if loader is None:
            raise ValueError(f"Unknown chat kind {kind!r}: one of {', '.join(loaders)}")
        if kind == TEXT:
            finetune_type = message.get("finetune_type")
            if finetune_type not in FINETUNE_TYPES:
                known = ", ".join(FINETUNE_TYPES)
                raise ValueError(f"Unknown finetune_type {finetune_type!r} for a text model: one of {known}")
            if finetune_type == "lora" and not message.get("adapter"):
                raise ValueError("A lora model needs its adapter's folder")
        runtime_setup.prepare(str(message.get("gpu_maker", "")))
        with self.lock:
            self.kind = ""  # a failed load leaves nothing to answer with
            self.model = self.tokenizer = self.processor = None
            loader(message)
            self.kind, self.settings = kind, message
        print(f"Loaded {message['model']} for {kind} as {type(self.model).__name__}", flush=True)
        channel.end(message["id"])

    def load_text(self, message: Message) -> None:
        import torch
        from transformers import AutoModelForCausalLM, AutoTokenizer

        path, finetune_type = message["model"], message["finetune_type"]
        padding = {"padding_side": "left"} if finetune_type == "full" else {}
        tokenizer = AutoTokenizer.from_pretrained(
            path,
            model_max_length=int(message["maximum_tokens"]),
            add_bos_token=True,
            add_eos_token=True,
            trust_remote_code=True,
            **padding,
        )
        attention = {"attn_implementation": "flash_attention_2"} if finetune_type == "freeze" else {}
        model = AutoModelForCausalLM.from_pretrained(path, dtype=torch.bfloat16, device_map="auto", **attention)
        if finetune_type == "lora":
            model.load_adapter(message["adapter"])
            model.enable_adapters()
        self.tokenizer, self.model = tokenizer, model

    def load_image(self, message: Message) -> None:
        import torch
        from diffusers import DiffusionPipeline

        self.model = load_pipeline(DiffusionPipeline, message["model"], torch.float16)
        self.model.set_progress_bar_config(disable=True)

    def load_video(self, message: Message) -> None:
        import torch
        from diffusers import CogVideoXPipeline

        pipeline = load_pipeline(CogVideoXPipeline, message["model"], torch.bfloat16)
        pipeline.vae.enable_tiling()
        pipeline.set_progress_bar_config(disable=True)
        self.model = pipeline

    def load_image_text(self, message: Message) -> None:
        """An Mllama model with its processor; failing that, a model with its own code and its chat."""
        path = message["model"]
        try:
            mllama = ImageTextModel()
            mllama.load_mllama(path)
            self.model, self.processor, self.api_class = mllama.model, mllama.processor, MLLAMA
            return
        except Exception:  # noqa: BLE001 - the second route is tried next; the reason goes to the diagnostics
            traceback.print_exc()
        try:
            import torch
            from transformers import AutoModel, AutoTokenizer

            model = AutoModel.from_pretrained(path, trust_remote_code=True, dtype=torch.float16)
            if on_gpu():
                model = model.to("cuda")
            self.tokenizer = AutoTokenizer.from_pretrained(path, trust_remote_code=True)
        except Exception as error:
            traceback.print_exc()
            raise ImageTextLoadError(f"Neither an Mllama model nor one with its own code: {error}") from error
        self.model, self.api_class = model, OWN_CODE

    def ask(self, channel: Channel, message: Message) -> None:
        kind = str(message.get("kind"))
        with self.lock:
            if self.model is None:
                raise RuntimeError("No chat model is loaded")
            if kind != self.kind:
                raise ValueError(f"A {kind} question for the loaded {self.kind} model")
            answers = {
                TEXT: self.answer_text,
                IMAGE: self.answer_image,
                VIDEO: self.answer_video,
                IMAGE_TEXT: self.answer_image_text,
            }
            result = answers[kind](message)
        channel.end(message["id"], result=result)

    def answer_text(self, message: Message) -> str:
        import torch

        tokenizer, model, settings = self.tokenizer, self.model, self.settings
        prompt = prompt_text(str(message.get("prompt") or ""), str(message["input"]))
        tokenizer.pad_token = tokenizer.eos_token
        input_ids = tokenizer(
            prompt, return_tensors="pt", truncation=True, max_length=tokenizer.model_max_length
        ).input_ids.to(model.device)
        with torch.no_grad():
            output = model.generate(
                input_ids=input_ids,
                attention_mask=(input_ids != tokenizer.pad_token_id).long(),
                do_sample=True,
                temperature=float(settings["temperature"]),
                top_p=float(settings["top_p"]),
                top_k=TOP_K,
                repetition_penalty=REPETITION_PENALTY,
                max_new_tokens=int(settings["maximum_tokens"]),
                pad_token_id=tokenizer.eos_token_id,
            )
        return clean_text_answer(tokenizer.decode(output[0]), len(prompt))

    def answer_image(self, message: Message) -> str | None:
        import torch

        size = {key: int(message[key]) for key in ("width", "height") if message.get(key) is not None}
        computing = torch.autocast("cuda", dtype=torch.bfloat16) if on_gpu() else contextlib.nullcontext()
        with computing:
            result = self.model(
                str(message["input"]), num_inference_steps=IMAGE_STEPS, guidance_scale=IMAGE_GUIDANCE, **size
            )
        folder = str(message["output_dir"])
        name = fresh_stamp(folder, ".png") + ".png"
        path = os.path.join(folder, name)
        result.images[0].save(path, format="PNG")
        return f"<IMG>{name}</IMG>" if file_appears(path, IMAGE_CHECKS) else None

    def answer_video(self, message: Message) -> str | None:
        import torch

        fps = int(message["fps"])
        generator = torch.Generator(device="cuda" if on_gpu() else "cpu").manual_seed(VIDEO_SEED)
        result = self.model(
            prompt=str(message["input"]),
            num_videos_per_prompt=1,
            num_inference_steps=VIDEO_STEPS,
            num_frames=int(float(message["video_runtime"]) * fps),
            guidance_scale=VIDEO_GUIDANCE,
            generator=generator,
        )
        folder = str(message["output_dir"])
        stamp = fresh_stamp(folder, "_h264.mp4")
        raw, name = os.path.join(folder, stamp + ".mp4"), stamp + "_h264.mp4"
        target = os.path.join(folder, name)
        write_mp4(result.frames[0], raw, fps)
        reencode_h264(raw, target)
        return f"<VIDEO>{name}</VIDEO>" if file_appears(target, VIDEO_CHECKS) else None

    def answer_image_text(self, message: Message) -> str:
        from PIL import Image

        image_path = message.get("image_path")
        if not image_path:
            raise ValueError("image_path is required: the question is about an image")
        question = str(message["input"])
        image = Image.open(image_path)
        messages = [{"role": "user", "content": [{"type": "image"}, {"type": "text", "text": question}]}]
        if self.api_class == MLLAMA:
            text = self.processor.apply_chat_template(messages, add_generation_prompt=True)
            inputs = self.processor(image, text, add_special_tokens=False, return_tensors="pt").to(self.model.device)
            output = self.model.generate(**inputs, max_new_tokens=int(self.settings["maximum_tokens"]))
            decoded = self.processor.decode(output[0])
        else:
            decoded = self.model.chat(
                image=image, msgs=messages, tokenizer=self.tokenizer, sampling=True, temperature=OWN_CODE_TEMPERATURE
            )
        return clean_image_text_answer(str(decoded), question)


def main() -> None:
    chat = ChatModel()
    run_helper({"load": chat.load, "ask": chat.ask}, finish_running=True)


if __name__ == "__main__":
    main()
