"""The dataset generation worker's document readers and language detection, with the reader and detector packages
that the runtime environment has (the checks' environment installs the same versions)."""

from __future__ import annotations

from pathlib import Path

import core_llm_produce_dataset as worker
import pytest
from documents import make_docx, make_pdf

ENGLISH = "The cat sleeps on the warm mat every afternoon. It wakes up when the sun goes down behind the hills."
GERMAN = "Die Katze schläft jeden Nachmittag auf der warmen Matte. Sie wacht auf, wenn die Sonne untergeht."


def test_readers_by_file_name_ending(tmp_path: Path) -> None:
    (tmp_path / "a.txt").write_text(ENGLISH, encoding="utf-8")
    (tmp_path / "a.md").write_text("# Notes\nplain", encoding="utf-8")
    (tmp_path / "a.csv").write_text("name,age\nAnn,31\nBob,42\n", encoding="utf-8")
    make_docx(tmp_path / "a.docx", ["First paragraph.", "Zweiter Absatz."])
    make_pdf(tmp_path / "a.pdf", ["Page one text.", "Page two text."])

    def texts(name: str) -> list[str]:
        path = str(tmp_path / name)
        return [document.text for document in worker.load_file_data(path, worker.file_name_of(f" {path} "))]

    assert texts("a.txt") == [ENGLISH]
    assert texts("a.md") == ["# Notes\nplain"]
    assert texts("a.csv") == ["name: Ann\nage: 31", "name: Bob\nage: 42"]
    assert texts("a.docx") == ["First paragraph.\nZweiter Absatz."]
    assert [text.strip() for text in texts("a.pdf")] == ["Page one text.", "Page two text."]


def test_detect_language(tmp_path: Path) -> None:
    files = {}
    for name, text in [
        ("en1.txt", ENGLISH),
        ("de1.txt", GERMAN),
        ("de2.txt", GERMAN),
        ("zh.txt", "這是一個測試。" * 5),
    ]:
        (tmp_path / name).write_text(text, encoding="utf-8")
        files[name] = str(tmp_path / name)
    assert worker.Detect_language([files["de1.txt"], files["en1.txt"], files["de2.txt"]], 3000, 200) == "de"
    assert worker.Detect_language([files["en1.txt"], files["de1.txt"]], 3000, 200) == "en"
    assert worker.Detect_language([files["zh.txt"]], 3000, 200) == "zh-tw"
    with pytest.raises(worker.LanguageDetectionError, match=r"^ERROR in Detect_language\(\): ") as caught:
        worker.Detect_language([str(tmp_path / "missing.txt")], 3000, 200)
    assert caught.value.status_code == 500
