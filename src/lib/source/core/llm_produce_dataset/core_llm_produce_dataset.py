# ruff: noqa: RUF001 - the prompts and markers are Chinese, Japanese and Korean text, full-width punctuation and all
"""Question-and-answer training records made from documents by a causal language model.

Run as a program (``--Name``, ``--UploadFile``, ``--Chosen_Model``, ``--num_QandA``, ``--NoLimit_QandA``,
``--chunk_size``, ``--chunk_overlap``), it detects the documents' language, prompts the model chunk by chunk and
rewrites ``<Name>.json`` in the datasets folder after every chunk. The prompt texts, the answer parsing, the output
file and the datasets folder need nothing but the standard library; the document readers, the language detector and
the model runtime are imported only where they are used.
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import pwd
import random
import re
import sys
import tempfile
import zipfile
from collections import Counter
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TypedDict
from xml.etree import ElementTree

SEP = "-" * 43
REPEAT_LIMIT = 20
NO_LIMIT_TARGET = 10000
MAX_NEW_TOKENS = 600
DETECT_CHUNK_SIZE = 3000
DETECT_CHUNK_OVERLAP = 200
DETECT_MAX_CHUNKS = 300
# Interrogatives that belong to the question they start; every other question marker is cut off it.
KEPT_QUESTION_MARKERS = frozenset({"What", "How", "Where", "When", "Who", "which"})
# The prompt's own format line, when the model repeats it.
SKIPPED_BLOCK_MARKERS = ("(Question: and Answer: )", "（問題：和答案：）", "（问题：和答案：）")
ANSWER_NOISE = ("</s>", "<|endoftext|>", "<|eot_id|>", "<|im_end|>", "**", "\n" + SEP, "-------", "----", "**")


class Record(TypedDict):
    instruction: str
    input: str
    output: str


@dataclass(frozen=True)
class LanguageTemplate:
    question_identifiers: tuple[str, ...]
    ans_identifiers: tuple[str, ...]
    ans_end_identifiers: tuple[str, ...]
    prefix: str
    affix: str


def _template(
    *,
    question_identifiers: tuple[str, ...],
    ans_identifiers: tuple[str, ...],
    ans_end_identifiers: tuple[str, ...],
    intro: str,
    instruction: str,
    question_label: str,
    answer_label: str,
) -> LanguageTemplate:
    return LanguageTemplate(
        question_identifiers=question_identifiers,
        ans_identifiers=ans_identifiers,
        ans_end_identifiers=ans_end_identifiers,
        prefix=f"{intro}\n{SEP}\n",
        affix=f"\n{SEP}\n{instruction}\n\n{question_label}\n{answer_label}\n\n",
    )


language_templates: dict[str, LanguageTemplate] = {
    "zh-tw": _template(
        question_identifiers=(".", "問題:", "問題：", "問:", "問：", "什麼", "如何", "哪裡", "何時", "誰", "哪個"),
        ans_identifiers=("答案:", "答案：", "答:", "答："),
        ans_end_identifiers=("。", "?", "？", "!"),
        intro="您是NORVANE公司的資料產生專家，讀取輸入資料並產生資料。您必須閱讀的數據如下。",
        instruction=(
            "最後，您閱讀上述數據, 以產生盡可能長的完整繁體中文答案，您產生的答案的文字內容越多越"
            "好。你也盡可能地產生不重複的問答對，答案必須以中文標點符號結尾（句號、問號、感嘆號）"
            "，且產生如下的答案對。"
        ),
        question_label="問題: ",
        answer_label="答案: ",
    ),
    "zh-cn": _template(
        question_identifiers=(".", "问题:", "问题：", "问:", "问：", "什么", "如何", "哪里", "何时", "谁", "哪个"),
        ans_identifiers=("答案:", "答案：", "答:", "答："),
        ans_end_identifiers=("。", "?", "？", "!"),
        intro="你是NORVANE公司的数据生成专家，读取输入数据并生成数据。你必须读取的数据如下。",
        instruction=(
            "最后，您阅读上述数据, 以简体中文尽可能地产生不重复的问答对，答案必须以中文标点符号结"
            "尾（句号、问号、感叹号），且按照以下格式产生问答对。"
        ),
        question_label="问题: ",
        answer_label="答案: ",
    ),
    "en": _template(
        question_identifiers=("*Question", "Question:", "Q:", "What", "How", "Where", "When", "Who", "which"),
        ans_identifiers=("*Answer", "Answer:", "A:"),
        ans_end_identifiers=(".", "?", "？", "!"),
        intro=(
            "You are a data generation expert of NORVANE company, reading input data and "
            "generating data. The data you must read is bellow."
        ),
        instruction=(
            "Finally, you must read the data above and generate a complete answer in the same "
            "language as the content. Make the answer as detailed as possible—the more text you "
            "provide, the better.You read above data to generate pairs of important Question and "
            "Answer as much as you can, pairs of important Question and Answer must like as "
            "follows. "
        ),
        question_label="Question: ",
        answer_label="Answer: ",
    ),
    "de": _template(
        question_identifiers=("*Frage", "Frage:", "F:", "Was", "Wie", "Wo", "Wann", "Wer", "Welcher"),
        ans_identifiers=("*Antwort", "Antwort:", "A:"),
        ans_end_identifiers=(".", "?", "？", "!"),
        intro=(
            "Sie sind Daten\u00adgenerations\u00adexperte der Firma NORVANE, lesen die Eingabedaten und "
            "generieren Daten. Die Daten, die Sie lesen müssen, sind unten aufgeführt."
        ),
        instruction=(
            "Schließlich müssen Sie die obigen Daten lesen, um eine möglichst umfangreiche "
            "vollständige Antwort auf Deutsch zu generieren; je mehr Text Ihre Antwort enthält, "
            "desto besser. Erstellen Sie so viele wichtige Frage-und-Antwort-Paare wie möglich, "
            "wobei jede Antwort mit einem deutschen Satzzeichen (Punkt, Fragezeichen, "
            "Ausrufezeichen) endet. Das Format muss wie folgt aussehen."
        ),
        question_label="Frage: ",
        answer_label="Antwort: ",
    ),
    "ja": _template(
        question_identifiers=("*質問", "質問:", "質問：", "Q:", "何", "どのように", "どこ", "いつ", "誰", "どれ"),
        ans_identifiers=("*回答", "回答:", "回答：", "A:", "答え:", "答え："),
        ans_end_identifiers=("。", ".", "?", "？", "!"),
        intro=("あなたはNORVANE社のデータ生成の専門家です。以下の入力データを読み取り、データを生成してください。"),
        instruction=(
            "最後に、上記のデータを読み取り、日本語で可能な限り長く完全な回答を生成してください。"
            "回答の文字数が多いほど望ましいです。また、重要な質問と回答のペアをできるだけ多く生成"
            "してください。質問と回答のペアは以下の形式としてください。"
        ),
        question_label="質問: ",
        answer_label="回答: ",
    ),
    "ko": _template(
        question_identifiers=("**질문:**", "질문:", "질문：", "무엇", "어떻게", "어디", "언제", "누가", "어떤", "왜"),
        ans_identifiers=("**답변:**", "답변:", "답:", "답안:", "답："),
        ans_end_identifiers=(".", "?", "？", "!", "！"),
        intro=(
            "당신은 NORVANE사의 데이터 생성 전문가로서, 입력 데이터를 읽고 새로운 데이터를 생성해"
            "야 합니다. 반드시 읽어야 할 데이터는 다음과 같습니다."
        ),
        instruction=(
            "마지막으로 위 데이터를 읽은 뒤 입력 언어(한국어)로 가능한 한 길고 완전한 답변을 생성"
            "하십시오. 답변의 내용이 많을수록 좋습니다. 또한 가능한 한 많은 중요한 질문-답변 쌍을"
            " 생성해야 하며, 형식은 다음과 같아야 합니다."
        ),
        question_label="질문: ",
        answer_label="답변: ",
    ),
    "fr": _template(
        question_identifiers=("*Question", "Question :", "Q :", "Quoi", "Comment", "Où", "Quand", "Qui", "lequel"),
        ans_identifiers=("*Réponse", "Réponse :", "R :"),
        ans_end_identifiers=(".", "?", "？", "!"),
        intro=(
            "Vous êtes un expert en génération de données chez NORVANE ; vous lisez les données "
            "d’entrée et générez des données. Les données que vous devez lire sont les suivantes."
        ),
        instruction=(
            "Enfin, vous devez lire les données ci-dessus afin de générer la réponse complète la "
            "plus longue possible en français ; plus votre réponse contient de texte, mieux "
            "c’est. Après avoir lu les données ci-dessus, générez autant de paires "
            "Question-Réponse importantes que possible, selon le format suivant :"
        ),
        question_label="Question : ",
        answer_label="Réponse : ",
    ),
    "es": _template(
        question_identifiers=(
            "*Pregunta",
            "Pregunta:",
            "P:",
            "¿Qué",
            "Qué",
            "Cómo",
            "Dónde",
            "Cuándo",
            "Quién",
            "Cuál",
        ),
        ans_identifiers=("*Respuesta", "Respuesta:", "R:"),
        ans_end_identifiers=(".", "?", "¿", "!"),
        intro=(
            "Eres un experto en generación de datos de la empresa NORVANE; lees los datos de "
            "entrada y generas datos. Los datos que debes leer son los siguientes."
        ),
        instruction=(
            "Finalmente, debes leer los datos anteriores para generar la respuesta completa en "
            "español lo más extensa posible; cuanto más extenso sea el contenido textual de la "
            "respuesta que generes, mejor. Lee los datos anteriores para generar tantas parejas "
            "importantes de Pregunta y Respuesta como puedas; las parejas de Pregunta y "
            "Respuesta deben seguir el siguiente formato."
        ),
        question_label="Pregunta: ",
        answer_label="Respuesta: ",
    ),
}


def template_for(language: str) -> LanguageTemplate:
    """The row of a detected language code; a code without a row gets the English one."""
    return language_templates.get(language, language_templates["en"])


def prompt_for(template: LanguageTemplate, chunk_text: str) -> str:
    return template.prefix + chunk_text + template.affix


# ---------------------------------------------------------------------------------------------------------------
# Answers


class ResponseParseError(RuntimeError):
    """A model answer that the parser could not go through."""


def _after_first(text: str, mark: str) -> str:
    return text.split(mark, 1)[1] if mark in text else text


def parse_block(
    block: str, question_markers: Sequence[str], answer_markers: Sequence[str], end_marks: Sequence[str]
) -> tuple[str, str] | None:
    """The accepted question and answer of one block of a model answer, or None."""
    if any(marker in block for marker in SKIPPED_BLOCK_MARKERS):
        return None
    for marker in question_markers:
        at = block.find(marker)
        if at >= 0:
            start = at if marker in KEPT_QUESTION_MARKERS else at + len(marker)
            break
    else:
        return None
    end = block.find("\n", start)
    if end < 0:
        return None
    rest = block[end:]
    for marker in answer_markers:
        at = rest.find(marker)
        if at >= 0:
            answer = rest[at + len(marker) :]
            break
    else:
        return None
    question = _after_first(_after_first(block[start:end], "."), ":").replace("**", "").strip()
    answer = _after_first(answer, ":")
    for noise in ANSWER_NOISE:
        answer = answer.replace(noise, "")
    answer = answer.strip()
    if len(question) > 2 and answer and answer[-1] in end_marks:
        return question, answer
    return None


def QA_from_response(
    response: str,
    records: list[Record],
    questions: dict[str, str],
    repeats: int,
    question_markers: Sequence[str],
    answer_markers: Sequence[str],
    end_marks: Sequence[str],
) -> tuple[int, list[Record]]:
    """Adds the new pairs of a model answer to records and questions; returns the repeat count and the records."""
    try:
        for block in response.split("\n\n"):
            pair = parse_block(block, question_markers, answer_markers, end_marks)
            if pair is None:
                continue
            question, answer = pair
            if question in questions:
                repeats += 1
                continue
            records.append({"instruction": question, "input": "", "output": answer})
            questions[question] = answer
    except Exception as error:
        message = f"Error: Can't get the QA from response (An unexpected error occurred: {error})"
        print(message, file=sys.stderr)
        raise ResponseParseError(message) from error
    return repeats, records


# ---------------------------------------------------------------------------------------------------------------
# Folders and the output file


def home_directory() -> Path:
    """The invoking user's home under sudo, else the current user's."""
    sudo_user = os.environ.get("SUDO_USER")
    if sudo_user:
        return Path(pwd.getpwnam(sudo_user).pw_dir)
    home = os.environ.get("HOME")
    return Path(home) if home else Path(pwd.getpwuid(os.getuid()).pw_dir)


def datasets_folder() -> Path:
    return home_directory() / "data"


def expand_home(path: str) -> str:
    """Every ``~/`` removed and the rest joined to the home directory, when the path holds one."""
    if "~/" not in path:
        return path
    return os.path.join(home_directory(), path.replace("~/", ""))


def dataset_json(records: Sequence[Record]) -> str:
    return json.dumps(list(records), ensure_ascii=False, indent=4, sort_keys=True)


def write_dataset(path: Path, records: Sequence[Record]) -> None:
    """Replaces the file whole, so that a reader sees either the old records or the new ones."""
    path.parent.mkdir(parents=True, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as file:
            file.write(dataset_json(records))
        os.chmod(temporary, 0o644)  # the temporary file's own mode is the owner's alone
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


# ---------------------------------------------------------------------------------------------------------------
# Documents


@dataclass(frozen=True)
class Document:
    text: str
    source: str


def _read_text(path: str) -> list[Document]:
    return [Document(Path(path).read_text(encoding="utf-8-sig"), path)]


def _read_docx(path: str) -> list[Document]:
    import docx  # type: ignore[import-not-found, unused-ignore]

    word = docx.Document(path)
    lines = [paragraph.text for paragraph in word.paragraphs]
    for table in word.tables:
        lines.extend("\t".join(cell.text for cell in row.cells) for row in table.rows)
    return [Document("\n".join(lines), path)]


def _read_pdf(path: str) -> list[Document]:
    from pypdf import PdfReader  # type: ignore[import-not-found, unused-ignore]

    return [Document(page.extract_text() or "", path) for page in PdfReader(path).pages]


def _read_csv(path: str) -> list[Document]:
    """One document per row, a ``column: value`` line per column."""
    with open(path, newline="", encoding="utf-8-sig") as file:
        return [
            Document("\n".join(f"{key}: {value}" for key, value in row.items()), path) for row in csv.DictReader(file)
        ]


_SHEET_NS = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"


def _xlsx_rows(path: str) -> Iterator[list[str]]:
    with zipfile.ZipFile(path) as book:
        names = book.namelist()
        shared: list[str] = []
        if "xl/sharedStrings.xml" in names:
            root = ElementTree.fromstring(book.read("xl/sharedStrings.xml"))
            shared = ["".join(t.text or "" for t in item.iter(f"{_SHEET_NS}t")) for item in root.iter(f"{_SHEET_NS}si")]
        sheets = sorted(n for n in names if re.fullmatch(r"xl/worksheets/sheet\d+\.xml", n))
        for sheet in sheets:
            for row in ElementTree.fromstring(book.read(sheet)).iter(f"{_SHEET_NS}row"):
                values = []
                for cell in row.iter(f"{_SHEET_NS}c"):
                    kind = cell.get("t")
                    if kind == "inlineStr":
                        values.append("".join(t.text or "" for t in cell.iter(f"{_SHEET_NS}t")))
                        continue
                    value = cell.find(f"{_SHEET_NS}v")
                    text = value.text or "" if value is not None else ""
                    values.append(shared[int(text)] if kind == "s" and text else text)
                yield values


def _read_xlsx(path: str) -> list[Document]:
    """One document per row below the header row, like a CSV file's."""
    rows = iter(_xlsx_rows(path))
    header = next(rows, [])
    documents = []
    for row in rows:
        keys = header + [""] * (len(row) - len(header))
        documents.append(Document("\n".join(f"{key}: {value}" for key, value in zip(keys, row, strict=False)), path))
    return documents


_READERS: dict[str, Callable[[str], list[Document]]] = {
    ".json": _read_text,
    ".txt": _read_text,
    ".docx": _read_docx,
    ".pdf": _read_pdf,
    ".csv": _read_csv,
    ".xlsx": _read_xlsx,
}


def load_file_data(path: str, file_name: str) -> list[Document]:
    """The documents of one file, read by the reader of its name's ending; plain text for other endings."""
    for ending, reader in _READERS.items():
        if file_name.endswith(ending):
            return reader(path)
    return _read_text(path)


def file_name_of(path: str) -> str:
    return path.split("/")[-1].strip()


# ---------------------------------------------------------------------------------------------------------------
# Splitting: chunks of whole sentences, their length counted in characters

_SENTENCE = re.compile(r"[^\n]*?(?:[.!?]+(?=\s|$)|[。！？!?]+|\n|$)\s*")


def _sentences(text: str, size: int) -> Iterator[str]:
    for match in _SENTENCE.finditer(text):
        sentence = match.group()
        while len(sentence) > size:
            cut = sentence.rfind(" ", 0, size) + 1 or size
            yield sentence[:cut]
            sentence = sentence[cut:]
        if sentence:
            yield sentence


def split_text(text: str, chunk_size: int, chunk_overlap: int) -> list[str]:
    """Chunks of at most chunk_size characters made of whole sentences (a longer sentence is cut at blanks); each
    chunk starts with the last sentences of the one before, at most chunk_overlap characters of them."""
    if chunk_size <= 0 or not 0 <= chunk_overlap < chunk_size:
        raise ValueError(f"chunk overlap {chunk_overlap} does not fit chunk size {chunk_size}")
    chunks: list[str] = []
    current: list[str] = []
    length = 0
    for sentence in _sentences(text, chunk_size):
        if current and length + len(sentence) > chunk_size:
            chunks.append("".join(current).strip())
            while current and (length > chunk_overlap or length + len(sentence) > chunk_size):
                length -= len(current.pop(0))
        current.append(sentence)
        length += len(sentence)
    if current:
        chunks.append("".join(current).strip())
    return [chunk for chunk in chunks if chunk]


def split_documents(documents: Sequence[Document], chunk_size: int, chunk_overlap: int) -> list[Document]:
    return [
        Document(chunk, document.source)
        for document in documents
        for chunk in split_text(document.text, chunk_size, chunk_overlap)
    ]


# ---------------------------------------------------------------------------------------------------------------
# Language detection


class LanguageDetectionError(Exception):
    """Detect_language's failure, as the service reports it."""

    def __init__(self, detail: str) -> None:
        super().__init__(detail)
        self.status_code = 500
        self.detail = detail


def _detector() -> Callable[[str], str | None]:
    from langdetect import DetectorFactory, detect  # type: ignore[import-not-found, unused-ignore]
    from langdetect.lang_detect_exception import LangDetectException  # type: ignore[import-not-found, unused-ignore]

    DetectorFactory.seed = 0

    def detect_chunk(text: str) -> str | None:
        try:
            return str(detect(text))
        except LangDetectException:  # no letters at all: nothing to tell
            return None

    return detect_chunk


def majority(codes: Sequence[str]) -> str | None:
    """The code seen most often; of equally frequent ones, the first seen."""
    return Counter(codes).most_common(1)[0][0] if codes else None


def detect_file_language(chunks: Sequence[Document], detect: Callable[[str], str | None]) -> str | None:
    taken = random.sample(list(chunks), DETECT_MAX_CHUNKS) if len(chunks) > DETECT_MAX_CHUNKS else chunks
    return majority([code for chunk in taken if (code := detect(chunk.text)) is not None])


def Detect_language(files: Sequence[str], chunk_size: int, chunk_overlap: int) -> str:
    """The language code that most of the files are written in."""
    try:
        detect = _detector()
        codes = []
        for path in files:
            chunks = split_documents(load_file_data(path, file_name_of(path)), chunk_size, chunk_overlap)
            code = detect_file_language(chunks, detect)
            if code is not None:
                codes.append(code)
        language = majority(codes)
        if language is None:
            raise ValueError("no text whose language could be told")
        return language
    except Exception as error:
        raise LanguageDetectionError(f"ERROR in Detect_language(): {error}") from error


# ---------------------------------------------------------------------------------------------------------------
# The model


def import_runtime() -> tuple[Any, Any]:
    """torch, with its just-in-time graph compilation off, and transformers."""
    os.environ["PYTORCH_JIT"] = "0"
    os.environ["TORCHDYNAMO_DISABLE"] = "1"
    import torch
    import transformers

    torch.jit._state.disable()  # type: ignore[no-untyped-call, unused-ignore]
    return torch, transformers


def load_model(torch: Any, transformers: Any, model_path: str) -> tuple[Any, Any]:
    """The tokenizer and the model of a checkpoint."""
    tokenizer = transformers.AutoTokenizer.from_pretrained(model_path)
    config = transformers.AutoConfig.from_pretrained(model_path, trust_remote_code=True)
    if "Gemma3ForConditionalGeneration" in (getattr(config, "architectures", None) or []):
        config._attn_implementation = "sdpa"
        config.text_config._attn_implementation = "sdpa"
        model = transformers.Gemma3ForConditionalGeneration.from_pretrained(
            model_path, config=config, attn_implementation="sdpa", dtype=torch.bfloat16, device_map="auto"
        )
    else:
        model = transformers.AutoModelForCausalLM.from_pretrained(model_path, device_map="auto", trust_remote_code=True)
    if getattr(model, "generation_config", None) is not None:
        model.generation_config.disable_compile = True
    return tokenizer, model


def generate_response(tokenizer: Any, model: Any, prompt: str) -> str:
    inputs = tokenizer(prompt, return_tensors="pt").to(model.device)
    output = model.generate(**inputs, max_new_tokens=MAX_NEW_TOKENS, pad_token_id=tokenizer.eos_token_id)
    return str(tokenizer.decode(output[0][inputs["input_ids"].shape[-1] :]))


# ---------------------------------------------------------------------------------------------------------------
# The run


def llm_producing_dataset(args: argparse.Namespace) -> list[Record] | str:
    """The accepted records, or the text of why the run produced no file."""
    if not args.Chosen_Model:
        message = "Error : Chosen_Model is empty"
        print(message, file=sys.stderr)
        return message
    model_path = expand_home(args.Chosen_Model)
    target = NO_LIMIT_TARGET if args.NoLimit_QandA else args.num_QandA
    files = args.UploadFile.split(",")
    language = Detect_language(files, DETECT_CHUNK_SIZE, DETECT_CHUNK_OVERLAP)
    print(f"Documents' language: {language}", file=sys.stderr)
    template = template_for(language)
    torch, transformers = import_runtime()
    try:
        tokenizer, model = load_model(torch, transformers, model_path)
    except Exception as error:  # noqa: BLE001 - whatever stops the checkpoint from loading ends the run the same way
        print("Error in load model of core dataset:", error, file=sys.stderr)
        return f"Chosen_Model load with error {error}"

    output = datasets_folder() / f"{args.Name}.json"
    records: list[Record] = []
    questions: dict[str, str] = {}
    repeats = 0
    try:
        write_dataset(output, records)
    except OSError as error:
        print(error, file=sys.stderr)
        return str(error)
    try:
        while len(records) < target and repeats < REPEAT_LIMIT:
            progress = (len(records), repeats)
            for path in files:
                documents = load_file_data(path, file_name_of(path))
                for chunk in split_documents(documents, args.chunk_size, args.chunk_overlap):
                    response = generate_response(tokenizer, model, prompt_for(template, chunk.text))
                    repeats, records = QA_from_response(
                        response,
                        records,
                        questions,
                        repeats,
                        template.question_identifiers,
                        template.ans_identifiers,
                        template.ans_end_identifiers,
                    )
                    try:
                        write_dataset(output, records)
                    except OSError as error:
                        print(error, file=sys.stderr)
                        return str(error)
                    if len(records) >= target or repeats >= REPEAT_LIMIT:
                        return records
            # A pass that brought neither a record nor a repeat would only be run again as it was.
            if (len(records), repeats) == progress:
                print("A whole pass over the documents gave no new question; the run ends.", file=sys.stderr)
                break
    except Exception as error:  # noqa: BLE001 - the records so far are in the file already; the run ends there
        print("Error in core llm_producing_dataset() :", error, file=sys.stderr)
    return records


def parse_arguments(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Question-and-answer records made from documents by a model.")
    parser.add_argument("--Name", required=True)
    parser.add_argument("--UploadFile", required=True)
    parser.add_argument("--Chosen_Model", required=True)
    parser.add_argument("--num_QandA", type=int, required=True)
    parser.add_argument("--NoLimit_QandA", action="store_true")
    parser.add_argument("--chunk_size", type=int, required=True)
    parser.add_argument("--chunk_overlap", type=int, required=True)
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    result = llm_producing_dataset(parse_arguments(argv))
    if isinstance(result, list):
        print(f"{len(result)} question-and-answer records", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
