"""A chat model's decoded output cut down to its answer."""

from __future__ import annotations

import pytest
from rigd_runtime.chat_answers import APOLOGY, clean_image_text_answer, clean_text_answer, prompt_text

PREFIX = "You are a helpful assistant. "
QUESTION = "What is a cat?"
PROMPT = prompt_text(PREFIX, QUESTION)
DEEPSEEK_END = "<\uff5cend\u2581of\u2581sentence\uff5c>"


def test_prompt_is_prefix_template_and_question_back_to_back() -> None:
    dashes = "-" * 21 + "\n"
    assert prompt_text("Be brief. ", "Why?") == f"Be brief. {dashes}Please answer the follow question.\n{dashes}Why?"


@pytest.mark.parametrize(
    "answer, expected",
    [
        # sentencepiece models: <s> before the prompt, </s> after it and the answer; the blanks around the whole go
        # before the prompt is cut
        (" \n<s>{prompt}</s> A cat is a small animal.\nIt purrs!</s>\n", "A cat is a small animal.\nIt purrs!"),
        # Llama 3 tokens; the one character after the prompt goes with it, blank or not
        ("<|begin_of_text|>{prompt}<|end_of_text|>:Sure?<|eot_id|>", "Sure?"),
        # the unfinished lines go, wherever they are; a finished one keeps its trailing blanks and line break
        ("<s>{prompt} Cats hunt.  \nmostly at\nnight!\nThey sleep a lot, and", "Cats hunt.  \nnight!\n"),
        # a reasoning model: only what follows its thinking, up to its end-of-sentence token
        (
            "<s>{prompt} <think>\nA pet, I think.\n</think>\n\nA cat is a pet." + DEEPSEEK_END,
            "A cat is a pet.",
        ),
        ("<s>{prompt} First.</think>Second.</think>Third.", "Second.</think>Third."),
        # the template's dashed lines, when the model writes them again, become blanks
        ("<s>{prompt} Answer:" + "-" * 21 + "\nIt is red.", "Answer: It is red."),
        # nothing finished, nothing at all, or nothing but thinking
        ("<s>{prompt} well, maybe a kind of", APOLOGY),
        ("<s>{prompt}</s>", APOLOGY),
        ("<s>{prompt} <think>A pet.</think>\n", APOLOGY),
    ],
)
def test_text_answer(answer: str, expected: str) -> None:
    assert clean_text_answer(answer.format(prompt=PROMPT), len(PROMPT)) == expected


MLLAMA_CHAT = (
    "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\n<|image|>{question}<|eot_id|>"
    "<|start_header_id|>assistant<|end_header_id|>\n\n{answer}<|eot_id|>"
)


@pytest.mark.parametrize(
    "decoded, expected",
    [
        # the chat around the answer goes, the question (a sentence itself) with it; the unfinished end goes too
        (
            MLLAMA_CHAT.format(question="What is in the picture?", answer="A red square. It is bright! A"),
            "A red square. It is bright!",
        ),
        # sentences end at blanks after their mark, not at marks inside words or numbers
        ("Pi is about 3.14 here.\n\nWhy?  e.g.this", "Pi is about 3.14 here. Why?"),
        ("nothing finished here", ""),
        (MLLAMA_CHAT.format(question="What is in the picture?", answer=""), ""),
    ],
)
def test_image_text_answer(decoded: str, expected: str) -> None:
    assert clean_image_text_answer(decoded, "What is in the picture?") == expected
