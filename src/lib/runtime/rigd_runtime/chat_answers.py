"""The chat helper's answers as people read them: a model's decoded output, prompt and special tokens included,
cut down to the complete sentences of its answer. Plain text work, no torch.

A text model is asked `question prefix + TEMPLATE + question`; its output starts with that prompt. An image-text
model's output holds the chat it was given, header tokens and the question included.
"""

from __future__ import annotations

import re

DASHES = "-" * 21 + "\n"
TEMPLATE = DASHES + "Please answer the follow question.\n" + DASHES

APOLOGY = (
    "Sorry, the question you asked may be beyond the capabilities of the fine-tuned model or outside the scope of "
    "its training data. Please try rephrasing your question."
)

# The markers of a sequence's start and end in the tokenizers of the common text model families; the last is
# DeepSeek's, with full-width bars and U+2581 for its blanks.
TEXT_SPECIAL_TOKENS = (
    "<|begin_of_text|>",
    "<|end_of_text|>",
    "<s>",
    "</s>",
    "<|eot_id|>",
    "<\uff5cend\u2581of\u2581sentence\uff5c>",
)

SENTENCE_ENDS = (".", "!", "?")
SENTENCE_BREAK = re.compile(r"(?<=[.!?])\s+")
THINKING_END = "</think>"


def prompt_text(question_prefix: str, question: str) -> str:
    """What a text model is asked: the prefix, the template and the question, with nothing between them."""
    return question_prefix + TEMPLATE + question


def clean_text_answer(decoded: str, prompt_length: int) -> str:
    """A text model's answer from its whole decoded output, whose prompt was `prompt_length` characters long: the
    special tokens and the prompt (and the one character after it) cut off, the template's dashed lines blanked,
    a reasoning part closed by </think> dropped, and then only the lines that end a sentence kept; the apology when
    no such line is left."""
    text = decoded
    for token in TEXT_SPECIAL_TOKENS:
        text = text.replace(token, "")
    text = text.strip()[prompt_length + 1 :]
    text = text.replace(DASHES, " ").strip()
    if THINKING_END in text:
        text = text.split(THINKING_END, 1)[1].strip()
    lines = [line for line in text.splitlines(keepends=True) if line.strip().endswith(SENTENCE_ENDS)]
    return "".join(lines) if lines else APOLOGY


def clean_image_text_answer(decoded: str, question: str) -> str:
    """An image-text model's answer from its decoded output: the chat's header tokens, the image token and the
    question removed, then only its complete sentences kept, joined by single blanks ("" when there is none)."""
    text = decoded
    for part in (
        "<|begin_of_text|>",
        "<|start_header_id|>user<|end_header_id|>",
        "<|image|>",
        question,
        "<|eot_id|>",
        "<|start_header_id|>assistant<|end_header_id|>",
    ):
        if part:
            text = text.replace(part, "")
    sentences = SENTENCE_BREAK.split(text.strip())
    return " ".join(sentence for sentence in sentences if sentence.strip().endswith(SENTENCE_ENDS))
