# ruff: noqa: RUF001 - recorded answers in Chinese, Japanese and Korean, full-width punctuation and all
"""The dataset generation worker's prompts, answer parsing, datasets folder and output file (no torch needed)."""

from __future__ import annotations

import json
import os
import pwd
from pathlib import Path
from typing import Any

import core_llm_produce_dataset as worker
import pytest
from core_llm_produce_dataset import QA_from_response, Record, language_templates, template_for

SEP = "-" * 43


@pytest.mark.parametrize(
    "language, intro, instruction, labels",
    [
        (
            "en",
            "You are a data generation expert of NORVANE company, reading input data and generating data. "
            "The data you must read is bellow.",
            "Finally, you must read the data above and generate a complete answer in the same language as the "
            "content. Make the answer as detailed as possible—the more text you provide, the better.You read above "
            "data to generate pairs of important Question and Answer as much as you can, pairs of important "
            "Question and Answer must like as follows. ",
            "Question: \nAnswer: ",
        ),
        (
            "zh-cn",
            "你是NORVANE公司的数据生成专家，读取输入数据并生成数据。你必须读取的数据如下。",
            "最后，您阅读上述数据, 以简体中文尽可能地产生不重复的问答对，"
            "答案必须以中文标点符号结尾（句号、问号、感叹号），且按照以下格式产生问答对。",
            "问题: \n答案: ",
        ),
        (
            "de",
            "Sie sind Daten\u00adgenerations\u00adexperte der Firma NORVANE, lesen die Eingabedaten und generieren "
            "Daten. Die Daten, die Sie lesen müssen, sind unten aufgeführt.",
            "Schließlich müssen Sie die obigen Daten lesen, um eine möglichst umfangreiche vollständige Antwort auf "
            "Deutsch zu generieren; je mehr Text Ihre Antwort enthält, desto besser. Erstellen Sie so viele "
            "wichtige Frage-und-Antwort-Paare wie möglich, wobei jede Antwort mit einem deutschen Satzzeichen "
            "(Punkt, Fragezeichen, Ausrufezeichen) endet. Das Format muss wie folgt aussehen.",
            "Frage: \nAntwort: ",
        ),
    ],
)
def test_prompt_wraps_the_chunk_in_the_rows_texts(language: str, intro: str, instruction: str, labels: str) -> None:
    prompt = worker.prompt_for(language_templates[language], "CHUNK")
    assert prompt == f"{intro}\n{SEP}\nCHUNK\n{SEP}\n{instruction}\n\n{labels}\n\n"


def test_template_table_rows_and_fallback() -> None:
    assert list(language_templates) == ["zh-tw", "zh-cn", "en", "de", "ja", "ko", "fr", "es"]
    assert template_for("it") is language_templates["en"]
    # the Spanish row ends on the opening question mark where the others hold the full-width one
    assert language_templates["es"].ans_end_identifiers == (".", "?", "¿", "!")
    assert language_templates["ko"].ans_end_identifiers == (".", "?", "？", "!", "！")


def parse(language: str, response: str) -> list[tuple[str, str]]:
    row = language_templates[language]
    _, records = QA_from_response(
        response, [], {}, 0, row.question_identifiers, row.ans_identifiers, row.ans_end_identifiers
    )
    return [(record["instruction"], record["output"]) for record in records]


@pytest.mark.parametrize(
    "language, response, expected",
    [
        # the numbering goes with everything up to the question's first period
        (
            "en",
            "Question: 1. What is the purpose of X?\nAnswer: It does Y.",
            [("What is the purpose of X?", "It does Y.")],
        ),
        ("en", "Question: What is version 2.0?\nAnswer: A release.", []),
        # an answer keeps what follows its first colon
        ("en", "Q: Name the parts?\nA: Note: two parts only.", [("Name the parts?", "two parts only.")]),
        # cut off by the token limit: no end mark
        ("en", "Question: What is X?\nAnswer: X is a kind of", []),
        # English interrogatives stay in the question, first marker in table order decides
        ("en", "How does X work?\nAnswer: Slowly!", [("How does X work?", "Slowly!")]),
        ("en", "Tell me which one wins?\nAnswer: The red one.", [("which one wins?", "The red one.")]),
        # end-of-text tokens, bold marks and dashed lines go from the answer
        (
            "en",
            "**Question:** Why X?\n**Answer:** Because Y.</s>\n" + SEP + "<|eot_id|>",
            [("Why X?", "Because Y.")],
        ),
        # blocks apart: one pair per block; a block without a line after the question or without an answer goes
        (
            "en",
            "Question: Who made X?\nAnswer: Ann did.\n\nQuestion: Who else?\n\nAnswer: Bob.\n\nQuestion: Lone?",
            [("Who made X?", "Ann did.")],
        ),
        # the format line of the prompt, repeated by the model
        ("en", "(Question: and Answer: )\nQuestion: What?\nAnswer: Yes.", []),
        # the German interrogative is cut off the question
        ("de", "Wie funktioniert X?\nAntwort: Es funktioniert gut.", [("funktioniert X?", "Es funktioniert gut.")]),
        ("fr", "Question : Où est X ?\nRéponse : À Paris.", [("Où est X ?", "À Paris.")]),
        ("es", "Pregunta: ¿Qué es X?\nRespuesta: Es una prueba.", [("¿Qué es X?", "Es una prueba.")]),
        (
            "zh-tw",
            "問題：什麼是機器學習？\n答案：機器學習是人工智慧的一個分支。",
            [("什麼是機器學習？", "機器學習是人工智慧的一個分支。")],
        ),
        # in the Chinese rows an ASCII period anywhere in the block comes first as the question marker, and a
        # full-width colon is not cut at; the interrogative word that serves as the marker goes
        ("zh-cn", "问题：版本2.0是什么？\n答案：一个版本。", [("0是什么？", "一个版本。")]),
        ("zh-cn", "1.问题：什么是X？\n答案：X是一种工具。", [("问题：什么是X？", "X是一种工具。")]),
        ("zh-cn", "哪个更快？\n答案：第一个。", [("更快？", "第一个。")]),
        ("zh-cn", "（问题：和答案：）\n问题：什么是X？\n答案：工具。", []),
        ("ja", "質問：東京はどこですか？\n回答：日本の首都です。", [("東京はどこですか？", "日本の首都です。")]),
        # question of fewer than three code points, however many bytes
        ("ja", "質問：何？\n回答：本です。", []),
        (
            "ko",
            "**질문:** 서울은 어디입니까?\n**답변:** 한국의 수도입니다！",
            [("서울은 어디입니까?", "한국의 수도입니다！")],
        ),
        # a detected language without a row parses with the English markers
        ("en", "Question: Che cos'è X?\nAnswer: Uno strumento.", [("Che cos'è X?", "Uno strumento.")]),
    ],
)
def test_response_parsing_and_acceptance(language: str, response: str, expected: list[tuple[str, str]]) -> None:
    assert parse(language, response) == expected


def test_repeated_questions_count_instead_of_adding() -> None:
    row = language_templates["en"]
    markers = (row.question_identifiers, row.ans_identifiers, row.ans_end_identifiers)
    records: list[Record] = [{"instruction": "What is X?", "input": "", "output": "A tool."}]
    questions = {"What is X?": "A tool."}
    response = "Q: What is X?\nA: Something else.\n\nQ: What is Y?\nA: A toy.\n\nQ: What is Y?\nA: Again."
    repeats, same = QA_from_response(response, records, questions, 3, *markers)
    assert same is records
    assert repeats == 5
    assert [record["instruction"] for record in records] == ["What is X?", "What is Y?"]
    assert records[1] == {"instruction": "What is Y?", "input": "", "output": "A toy."}
    assert questions["What is Y?"] == "A toy."


def test_unparseable_response_is_reported() -> None:
    not_text: Any = None
    with pytest.raises(worker.ResponseParseError, match=r"^Error: Can't get the QA from response \(An unexpected"):
        QA_from_response(not_text, [], {}, 0, ("Q:",), ("A:",), (".",))


def test_datasets_folder_is_in_the_invoking_users_home(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("SUDO_USER", raising=False)
    assert worker.datasets_folder() == tmp_path / "data"
    assert worker.expand_home("~/models/tiny") == str(tmp_path / "models/tiny")
    assert worker.expand_home("~//opt/m") == "/opt/m"
    assert worker.expand_home("org/model") == "org/model"
    user = pwd.getpwuid(os.getuid())
    monkeypatch.setenv("SUDO_USER", user.pw_name)
    assert worker.datasets_folder() == Path(user.pw_dir) / "data"


def test_output_file_format(tmp_path: Path) -> None:
    path = tmp_path / "data" / "set.json"
    worker.write_dataset(path, [])
    assert path.read_text(encoding="utf-8") == "[]"
    records: list[Record] = [{"output": "是。", "instruction": "Ça va?", "input": ""}]
    worker.write_dataset(path, records)
    text = path.read_text(encoding="utf-8")
    assert (
        text == '[\n    {\n        "input": "",\n        "instruction": "Ça va?",\n        "output": "是。"\n    }\n]'
    )
    assert json.loads(text) == records
    assert [p.name for p in path.parent.iterdir()] == ["set.json"]
    assert path.stat().st_mode & 0o777 == 0o644


def test_arguments() -> None:
    command = ["--Name", "d", "--UploadFile", "a.txt,b.pdf", "--Chosen_Model", "", "--num_QandA", "30"]
    args = worker.parse_arguments([*command, "--chunk_size", "700", "--chunk_overlap", "300"])
    assert (args.num_QandA, args.NoLimit_QandA, args.chunk_size, args.chunk_overlap) == (30, False, 700, 300)
    assert worker.llm_producing_dataset(args) == "Error : Chosen_Model is empty"


@pytest.mark.parametrize(
    "text, size, overlap, expected",
    [
        # whole sentences; the next chunk starts with the last ones that fit in the overlap
        ("One two. Three four. Five six. Seven.", 20, 10, ["One two.", "Three four.", "Five six. Seven."]),
        ("Aa. Bb. Cc. Dd. Ee.", 8, 4, ["Aa. Bb.", "Bb. Cc.", "Cc. Dd.", "Dd. Ee."]),
        # a decimal point is no sentence end; Chinese sentences end without a blank
        ("Version 2.0 is out. It works.", 22, 0, ["Version 2.0 is out.", "It works."]),
        ("第一句。第二句！第三句？", 8, 0, ["第一句。第二句！", "第三句？"]),
        # a sentence longer than a chunk is cut at blanks
        ("alpha beta gamma delta", 12, 0, ["alpha beta", "gamma delta"]),
        ("", 10, 2, []),
    ],
)
def test_split_text(text: str, size: int, overlap: int, expected: list[str]) -> None:
    chunks = worker.split_text(text, size, overlap)
    assert chunks == expected
    assert all(len(chunk) <= size for chunk in chunks)


def test_detection_takes_the_majority_first_seen_on_ties() -> None:
    assert worker.majority(["de", "en", "en", "de"]) == "de"
    assert worker.majority(["en", "de", "de"]) == "de"
    assert worker.majority([]) is None
    chunks = [worker.Document(str(n), "f") for n in range(1000)]
    seen: list[str] = []

    def detect(text: str) -> str:
        seen.append(text)
        return "ko"

    # more than 300 chunks: 300 of them, at random
    assert worker.detect_file_language(chunks, detect) == "ko"
    assert len(seen) == 300
    assert len(set(seen)) == 300


@pytest.mark.parametrize(
    "answers, target, no_limit, expected_count, expected_calls",
    [
        # the target is tested after a whole answer: five pairs past a target of 3 all stay
        (["Q: What is A?\nA: One.\n\n" + "\n\n".join(f"Q: Is it {n}?\nA: Yes." for n in range(4))], 3, False, 5, 1),
        # twenty repeats end the run before the target, even without one
        (["Q: What is A?\nA: One.\n\n" + "Q: What is A?\nA: Again.\n\n" * 20], 30, True, 1, 1),
        # a pass that brings nothing new ends the run
        (["random words"], 30, False, 0, 1),
        (["Q: What is A?\nA: One.", "random words"], 30, False, 1, 2),
    ],
)
def test_passes(
    monkeypatch: pytest.MonkeyPatch,
    tmp_path: Path,
    answers: list[str],
    target: int,
    no_limit: bool,
    expected_count: int,
    expected_calls: int,
) -> None:
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("SUDO_USER", raising=False)
    document = tmp_path / "doc.txt"
    document.write_text("First sentence here. Second sentence here.", encoding="utf-8")
    written: list[int] = []
    write = worker.write_dataset
    calls: list[str] = []

    def generate(tokenizer: object, model: object, prompt: str) -> str:
        calls.append(prompt)
        return answers[min(len(calls), len(answers)) - 1]

    def record_write(path: Path, records: list[Record]) -> None:
        written.append(len(records))
        write(path, records)

    monkeypatch.setattr(worker, "Detect_language", lambda files, size, overlap: "it")
    monkeypatch.setattr(worker, "import_runtime", lambda: (None, None))
    monkeypatch.setattr(worker, "load_model", lambda torch, transformers, path: (None, None))
    monkeypatch.setattr(worker, "generate_response", generate)
    monkeypatch.setattr(worker, "write_dataset", record_write)
    command = ["--Name", "d", "--UploadFile", str(document), "--Chosen_Model", "~/m", "--num_QandA", str(target)]
    args = worker.parse_arguments(
        [*command, "--chunk_size", "700", "--chunk_overlap", "300", "--NoLimit_QandA"][: None if no_limit else -1]
    )
    records = worker.llm_producing_dataset(args)
    assert isinstance(records, list)
    assert len(records) == expected_count
    assert len(calls) == expected_calls
    # the English row for a language without one, the whole document in one chunk
    assert calls[0] == worker.prompt_for(language_templates["en"], "First sentence here. Second sentence here.")
    # written before the first chunk and after every one
    assert written == [0] + [expected_count] * expected_calls
    assert json.loads((tmp_path / "data" / "d.json").read_text(encoding="utf-8")) == records
