"""Answers about an image from a vision language model: an Mllama-type model, whose answer streams piece by piece,
or a model that brings its own code and processor, whose answer comes as one piece. One model per helper;
requests run side by side. At unload the answers still running are finished before the helper ends.

    load    {"model", "gpu_maker"}                                           -> end {"api_class"}
    answer  {"input", "image_path", "top_p", "temperature", "maximum_tokens"} -> piece..., end
"""

from __future__ import annotations

import traceback
from typing import Any

from rigd_runtime import runtime_setup
from rigd_runtime.channel import Channel, Message, run_helper
from rigd_runtime.streaming import stream_pieces

MLLAMA = "MllamaForConditionalGeneration"
OWN_CODE = "AutoModel"


class ImageTextLoadError(RuntimeError):
    """Neither route could load the model."""


class ImageTextModel:
    def __init__(self) -> None:
        self.model: Any = None
        self.processor: Any = None
        self.tokenizer: Any = None
        self.api_class = ""

    def load(self, channel: Channel, message: Message) -> None:
        runtime_setup.prepare(str(message.get("gpu_maker", "")))
        path = message["model"]
        try:
            self.load_mllama(path)
        except Exception:  # noqa: BLE001 - the second route is tried next; the reason goes to the diagnostics
            traceback.print_exc()
            try:
                self.load_own_code(path)
            except Exception as error:
                traceback.print_exc()
                raise ImageTextLoadError(f"Error in Image-text-to-text load process: {error}") from error
        print(f"Loaded {path} as {self.api_class}", flush=True)
        channel.end(message["id"], api_class=self.api_class)

    def load_mllama(self, path: str) -> None:
        import torch
        from transformers import AutoProcessor, MllamaForConditionalGeneration

        model = MllamaForConditionalGeneration.from_pretrained(path, dtype=torch.bfloat16, device_map="auto")
        self.processor = AutoProcessor.from_pretrained(path)
        self.model, self.api_class = model, MLLAMA

    def load_own_code(self, path: str) -> None:
        import torch
        from transformers import AutoModel, AutoProcessor, AutoTokenizer

        processor = AutoProcessor.from_pretrained(path, trust_remote_code=True)
        model = AutoModel.from_pretrained(path, trust_remote_code=True, dtype=torch.float16, device_map="auto")
        self.tokenizer = AutoTokenizer.from_pretrained(path, trust_remote_code=True)
        self.processor, self.model, self.api_class = processor, model, OWN_CODE

    def answer(self, channel: Channel, message: Message) -> None:
        from PIL import Image

        request_id = int(message["id"])
        image_path = message.get("image_path")
        if not image_path:
            raise ValueError("image_path is required: the question is about an image")
        if self.model is None:
            raise RuntimeError("No model is loaded")
        question = str(message["input"])
        if self.api_class == MLLAMA:
            self.stream_mllama(channel, request_id, Image.open(image_path), question, message)
        else:
            inputs = self.processor(text=question, images=Image.open(image_path).convert("RGB"), return_tensors="pt")
            output = self.model.generate(**inputs.to(self.model.device), max_new_tokens=int(message["maximum_tokens"]))
            channel.piece(request_id, self.processor.tokenizer.decode(output[0], skip_special_tokens=True) + "\n")
        channel.end(request_id)

    def stream_mllama(self, channel: Channel, request_id: int, image: Any, question: str, message: Message) -> None:
        from transformers import TextIteratorStreamer

        messages = [{"role": "user", "content": [{"type": "image"}, {"type": "text", "text": question}]}]
        text = self.processor.apply_chat_template(messages, add_generation_prompt=True)
        inputs = self.processor(image, text, add_special_tokens=False, return_tensors="pt").to(self.model.device)
        streamer = TextIteratorStreamer(self.processor, skip_prompt=True)
        settings = {
            "streamer": streamer,
            "max_new_tokens": int(message["maximum_tokens"]),
            "do_sample": True,
            "top_p": float(message["top_p"]),
            "temperature": float(message["temperature"]),
        }
        stream_pieces(channel, request_id, streamer, lambda: self.model.generate(**inputs, **settings))


def main() -> None:
    model = ImageTextModel()
    run_helper({"load": model.load, "answer": model.answer}, finish_running=True)


if __name__ == "__main__":
    main()
