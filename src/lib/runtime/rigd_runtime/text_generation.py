"""Text generation from a transformer checkpoint: a causal language model, a Gemma 3 model, or either with a LoRA
adapter attached. One model per helper; every "generate" request streams its pieces on threads of its own, all on
the one model, and a "stop" naming a request ends its generation at the next token.

rigd counts the pieces, writes the footer and ends the stream; this side only generates. "messages" (role and
content) go through the checkpoint's chat template; a temperature of 0 or less chooses the likeliest token.

    load      {"model", "adapter", "finetune_type", "maximum_tokens", "gpu_maker"} -> end
    generate  {"prompt" or "messages", "temperature", "top_p", "maximum_tokens"}
              -> piece..., end {"prompt_tokens", "completion_tokens", "finish_reason": "stop" or "length"}
    stop      {"target": id of a generate request}                              (no answer)
"""

from __future__ import annotations

import threading
from typing import Any

from rigd_runtime import runtime_setup
from rigd_runtime.channel import Channel, Message, run_helper
from rigd_runtime.streaming import stream_pieces

GEMMA3 = "Gemma3ForConditionalGeneration"


class TextModel:
    def __init__(self) -> None:
        self.tokenizer: Any = None
        self.model: Any = None
        self.stop_events: dict[int, threading.Event] = {}
        self.lock = threading.Lock()

    def load(self, channel: Channel, message: Message) -> None:
        runtime_setup.prepare(str(message.get("gpu_maker", "")))
        import torch
        from transformers import AutoConfig, AutoModelForCausalLM, AutoTokenizer, Gemma3ForConditionalGeneration

        path = message["model"]
        tokenizer = AutoTokenizer.from_pretrained(
            path,
            model_max_length=int(message["maximum_tokens"]),
            add_bos_token=True,
            add_eos_token=True,
            padding_side="left",
            trust_remote_code=True,
        )
        if tokenizer.pad_token is None:
            tokenizer.pad_token = tokenizer.eos_token
        config = AutoConfig.from_pretrained(path, trust_remote_code=True)
        if GEMMA3 in (getattr(config, "architectures", None) or []):
            model = Gemma3ForConditionalGeneration.from_pretrained(
                path, attn_implementation="sdpa", dtype=torch.bfloat16, device_map="auto"
            )
        else:
            model = AutoModelForCausalLM.from_pretrained(path, dtype=torch.bfloat16, device_map="auto")
        if message.get("finetune_type") == "lora":
            adapter = message.get("adapter")
            if not adapter:
                raise ValueError("A lora load needs Chosen_Adapter, the adapter's folder")
            model.load_adapter(adapter)
            model.enable_adapters()
        self.tokenizer, self.model = tokenizer, model
        print(f"Loaded {path} as {type(model).__name__}", flush=True)
        channel.end(message["id"])

    def generate(self, channel: Channel, message: Message) -> None:
        from transformers import StoppingCriteriaList, TextIteratorStreamer

        request_id = int(message["id"])
        tokenizer, model = self.tokenizer, self.model
        if model is None:
            raise RuntimeError("No model is loaded")
        with self.lock:  # a stop may have come before this thread ran
            stop = self.stop_events.setdefault(request_id, threading.Event())
        try:
            prompt = message.get("prompt")
            if message.get("messages") is not None:
                # A chat: the checkpoint's own template, ending where the assistant's answer begins.
                prompt = tokenizer.apply_chat_template(message["messages"], tokenize=False, add_generation_prompt=True)
            inputs = tokenizer(prompt, return_tensors="pt", truncation=True, padding=True)
            streamer = TextIteratorStreamer(tokenizer, skip_prompt=True, skip_special_tokens=True)
            temperature = float(message["temperature"])
            maximum_tokens = int(message["maximum_tokens"])
            settings = {
                "input_ids": inputs["input_ids"].to(model.device),
                "attention_mask": inputs["attention_mask"].to(model.device),
                "max_new_tokens": maximum_tokens,
                "repetition_penalty": 1.15,
                "pad_token_id": tokenizer.pad_token_id,
                "streamer": streamer,
                "stopping_criteria": StoppingCriteriaList([ForceStopCriteria(stop)]),
            }
            # A temperature of 0 asks for the likeliest token each time, which sampling cannot give.
            if temperature > 0:
                top_p = float(message["top_p"])
                settings |= {"do_sample": True, "temperature": temperature, "top_p": top_p, "top_k": 40}
            else:
                settings |= {"do_sample": False}
            output: Any = stream_pieces(channel, request_id, streamer, lambda: model.generate(**settings))
            prompt_tokens = int(inputs["input_ids"].shape[-1])
            completion_tokens = int(output.shape[-1]) - prompt_tokens if output is not None else 0
            finish = "length" if completion_tokens >= maximum_tokens and not stop.is_set() else "stop"
            channel.end(
                request_id, prompt_tokens=prompt_tokens, completion_tokens=completion_tokens, finish_reason=finish
            )
        finally:
            with self.lock:
                self.stop_events.pop(request_id, None)

    def stop(self, channel: Channel, message: Message) -> None:
        with self.lock:
            self.stop_events.setdefault(int(message["target"]), threading.Event()).set()


class ForceStopCriteria:
    """Asked after every new token: stop exactly when the job's stop event is set."""

    def __init__(self, event: threading.Event) -> None:
        self.event = event

    def __call__(self, input_ids: Any, scores: Any, **kwargs: Any) -> Any:
        import torch

        return torch.full((input_ids.shape[0],), self.event.is_set(), dtype=torch.bool, device=input_ids.device)


def main() -> None:
    text = TextModel()
    run_helper({"load": text.load, "generate": text.generate, "stop": text.stop})


if __name__ == "__main__":
    main()
