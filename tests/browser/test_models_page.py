"""The models page on llama.cpp with the tiny GGUF model the inference tests make: loaded from the form, it answers
in the prompt box with its job id and footer, and an endless answer stops at the stop button. The model library
lists the catalogue."""

from __future__ import annotations

import re
import time

import requests

FIELD = "#models [data-field='{}']"
ANSWER_STATE = "() => document.querySelector('#prompt-answer').dataset.state"


def load(page, model, maximum_tokens: str) -> None:
    page.select(FIELD.format("text_to_text_type") + " select", "llamacpp")
    page.fill(FIELD.format("Chosen_Model") + " input", str(model))
    page.fill(FIELD.format("maximum_tokens") + " input", maximum_tokens)
    page.fill(FIELD.format("temperature") + " input", "0")
    page.fill(FIELD.format("n_threads") + " input", "1")
    page.click("#model-load")
    page.wait("#models .notice[data-kind='ok']:has-text('Load model success!')")


def ask(page, prompt: str) -> None:
    page.fill("#prompt-input", prompt)
    page.click("#prompt-send")


def test_the_tiny_model_answers_in_the_prompt_box_and_can_be_stopped(rigd, models, console):
    page = console(rigd)
    page.goto("/console/#/models")
    # Only what the chosen backend takes is shown.
    page.wait(FIELD.format("Chosen_Model"))
    assert page.count(FIELD.format("gpu_offload") + ":visible") == 0
    load(page, models["tiny"], "24")
    assert page.count(FIELD.format("save_path") + ":visible") == 0

    ask(page, "Hello")
    page.wait_for(f"() => ({ANSWER_STATE})() === 'done'", timeout=30)
    summary = page.text("#prompt-summary")
    count = int(re.fullmatch(r"(\d+) tokens at \d+\.\d\d tokens/s", summary).group(1))
    assert 0 < count <= 24
    assert page.text("#prompt-answer").strip() and "action:finish" not in page.text("#prompt-answer")
    assert re.fullmatch(r"Job \d+", page.text("#prompt-job"))

    # No limit this time: the answer would run for many seconds; the stop button ends it at its next piece.
    page.click("#model-unload")
    page.wait("#models .notice[data-kind='ok']:has-text('Success')")
    load(page, models["tiny"], "0")
    ask(page, "Tell me everything")
    job = page.wait_for("() => /^Job (\\d+)$/.exec(document.querySelector('#prompt-job').textContent)?.[1]")
    page.wait_for("() => document.querySelector('#prompt-answer').textContent.length > 40")
    stopped = time.monotonic()
    page.click("#prompt-stop")
    page.wait_for(f"() => ({ANSWER_STATE})() === 'done'", timeout=10)
    assert time.monotonic() - stopped < 5
    page.wait(f"#models .notice[data-kind='ok']:has-text('Stopped job {job}')")
    assert re.fullmatch(r"\d+ tokens at \d+\.\d\d tokens/s", page.text("#prompt-summary"))
    assert requests.post(rigd.url("/stop_inference"), json={"job_id": int(job)}, timeout=10).status_code == 404

    # The library lists the whole catalogue with what is on disk.
    page.wait_for("() => document.querySelectorAll('#models .library-entry').length === 80")
    page.screenshot("models")
