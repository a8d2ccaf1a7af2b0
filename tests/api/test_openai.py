"""The OpenAI-compatible routes through the official openai client, over the tiny GGUF models in llama.cpp: chat
and text completions whole and streamed, usage, stop strings, OpenAI's errors, jobs stoppable by /stop_inference,
a closed stream ending its job, and the optional API key."""

from __future__ import annotations

import json
import subprocess
import sys
import time
from pathlib import Path

import openai
import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))

from test_inference import load_llama, models  # noqa: E402, F401 (the fixture)

MESSAGES = [{"role": "system", "content": "You are terse."}, {"role": "user", "content": "Hello there"}]


def client_of(service, key: str = "unused") -> openai.OpenAI:
    return openai.OpenAI(base_url=service.url("/v1"), api_key=key, max_retries=0, timeout=60)


def test_chat_and_completions_over_llama_cpp(rigd, models):  # noqa: F811
    client = client_of(rigd)
    assert client.models.list().data == []
    with pytest.raises(openai.BadRequestError) as refused:
        client.chat.completions.create(model="any", messages=MESSAGES)
    assert refused.value.code == "model_not_loaded"

    assert load_llama(rigd, models["tiny"], temperature=0.7).status_code == 200
    assert [model.id for model in client.models.list().data] == ["tiny.gguf"]

    whole = client.chat.completions.create(model="tiny", messages=MESSAGES, max_tokens=8, temperature=0)
    text = whole.choices[0].message.content
    assert whole.object == "chat.completion" and whole.model == "tiny" and whole.choices[0].message.role == "assistant"
    assert text and whole.choices[0].finish_reason == "length"
    assert whole.usage.completion_tokens == 8 and whole.usage.prompt_tokens > 0
    assert whole.usage.total_tokens == whole.usage.prompt_tokens + 8
    longer = client.chat.completions.create(model="tiny", max_tokens=1, temperature=0,
                                            messages=[*MESSAGES, {"role": "assistant", "content": "Hi."},
                                                      {"role": "user", "content": "And again, please."}])
    assert longer.usage.prompt_tokens > whole.usage.prompt_tokens

    # Streamed: the same greedy answer, piece by piece, then the usage.
    chunks = list(client.chat.completions.create(model="tiny", messages=MESSAGES, max_tokens=8, temperature=0,
                                                 stream=True, stream_options={"include_usage": True}))
    assert chunks[0].choices[0].delta.role == "assistant"
    assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == text
    assert [c.choices[0].finish_reason for c in chunks if c.choices][-1] == "length"
    assert chunks[-1].choices == [] and chunks[-1].usage.completion_tokens == 8

    # A stop string ends the answer before it.
    cut = text[len(text) // 2:][:3]
    stopped = client.chat.completions.create(model="tiny", messages=MESSAGES, max_tokens=8, temperature=0, stop=[cut])
    assert stopped.choices[0].message.content == text[: text.index(cut)]
    assert stopped.choices[0].finish_reason == "stop"
    streamed = client.chat.completions.create(model="tiny", messages=MESSAGES, max_tokens=8, temperature=0, stop=cut,
                                              stream=True)
    assert "".join(c.choices[0].delta.content or "" for c in streamed if c.choices) == text[: text.index(cut)]

    completion = client.completions.create(model="tiny", prompt="Once upon a time", max_tokens=5, temperature=0)
    assert completion.object == "text_completion" and completion.choices[0].text
    assert completion.usage.completion_tokens == 5
    pieces = list(client.completions.create(model="tiny", prompt="Once upon a time", max_tokens=5, temperature=0,
                                            stream=True))
    assert "".join(p.choices[0].text for p in pieces) == completion.choices[0].text

    for wrong, param in (({"temperature": 3}, "temperature"), ({"messages": []}, "messages"),
                         ({"messages": [{"role": "robot", "content": "x"}]}, "messages[0].role")):
        with pytest.raises(openai.BadRequestError) as refused:
            client.chat.completions.create(**{"model": "tiny", "messages": MESSAGES, **wrong})
        assert refused.value.param == param


def stream_lines(service, **body):
    answer = requests.post(service.url("/v1/chat/completions"), stream=True, timeout=60,
                           json={"model": "small", "messages": MESSAGES, "stream": True, **body})
    assert answer.status_code == 200
    return answer, answer.iter_lines(decode_unicode=True)


def generated_total(service) -> float:
    text = requests.get(service.url("/metrics"), timeout=30).text
    line = next(line for line in text.splitlines()
                if line.startswith('rigd_inference_generated_tokens_total{backend="llamacpp"}'))
    return float(line.split()[-1])


def test_jobs_stop_through_stop_inference_and_when_the_stream_closes(rigd, models):  # noqa: F811
    assert load_llama(rigd, models["small"], n_threads=1).status_code == 200
    answer, lines = stream_lines(rigd, max_tokens=2000)
    job = int(answer.headers["X-Job-Id"])
    assert json.loads(next(line for line in lines if line)[6:])["choices"][0]["delta"]["role"] == "assistant"
    assert requests.post(rigd.url("/stop_inference"), json={"job_id": job}, timeout=30).json() == {
        "message": f"Stopped job {job}"}
    events = [line[6:] for line in lines if line]
    assert events[-1] == "[DONE]" and json.loads(events[-2])["choices"][0]["finish_reason"] == "stop"

    # A client that closes its stream ends the job: nothing more is generated.
    answer, lines = stream_lines(rigd, max_tokens=2000)
    for _ in range(3):
        next(line for line in lines if line)
    answer.close()
    time.sleep(1.0)
    settled = generated_total(rigd)
    time.sleep(1.0)
    assert generated_total(rigd) == settled
    job = int(answer.headers["X-Job-Id"])
    assert requests.post(rigd.url("/stop_inference"), json={"job_id": job}, timeout=30).status_code == 404


def test_the_api_key_when_one_is_set(rigd_factory, models):  # noqa: F811
    service = rigd_factory(settings={"openai": {"api_key": "sk-local-test"}})
    with pytest.raises(openai.AuthenticationError):
        client_of(service, "wrong").models.list()
    assert client_of(service, "sk-local-test").models.list().data == []
    assert requests.get(service.url("/v1/models"), timeout=30).status_code == 401


TOKEN_COUNT = """
import json, sys
from transformers import AutoTokenizer
tokenizer = AutoTokenizer.from_pretrained(sys.argv[1], add_bos_token=True, add_eos_token=True)  # as the helper loads it
text = tokenizer.apply_chat_template(json.loads(sys.argv[2]), tokenize=False, add_generation_prompt=True)
print(len(tokenizer(text)["input_ids"]))
"""


def test_chat_over_a_transformer_checkpoint(rigd, runtime_checkpoints):
    from runtime_env import RUNTIME_PYTHON, link_conda_envs, offline_env

    link_conda_envs(rigd.home)
    model = runtime_checkpoints["causal-lm"]
    body = {"inference_type": "text-to-text", "text_to_text_type": "transformers", "Chosen_Model": str(model),
            "Finetune_type": "full", "temperature": 0.7, "top_p": 0.9, "maximum_tokens": 64}
    assert requests.post(rigd.url("/load"), json=body, timeout=300).json() == {"message": "Load model success!"}
    client = client_of(rigd)
    assert [model.id for model in client.models.list().data] == ["causal-lm"]

    whole = client.chat.completions.create(model="causal-lm", messages=MESSAGES, max_tokens=6, temperature=0)
    assert whole.choices[0].message.content and whole.choices[0].finish_reason == "length"
    assert whole.usage.completion_tokens == 6
    counted = subprocess.run([str(RUNTIME_PYTHON), "-c", TOKEN_COUNT, str(model), json.dumps(MESSAGES)],
                             capture_output=True, text=True, check=True, env=offline_env(rigd.home)).stdout
    assert whole.usage.prompt_tokens == int(counted)  # the checkpoint's own template and tokenizer
    chunks = list(client.chat.completions.create(model="causal-lm", messages=MESSAGES, max_tokens=6, temperature=0,
                                                 stream=True))
    assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == whole.choices[0].message.content
