"""The dataset generation worker's document readers and language detection, with the runtime environment's packages.

Run with the runtime environment's packages importable (they are not in the checks' environment, where this module
skips itself).
"""

from __future__ import annotations

from pathlib import Path

import core_llm_produce_dataset as worker
import pytest

docx = pytest.importorskip("docx")
pytest.importorskip("pypdf")
pytest.importorskip("langdetect")

ENGLISH = "The cat sleeps on the warm mat every afternoon. It wakes up when the sun goes down behind the hills."
GERMAN = "Die Katze schläft jeden Nachmittag auf der warmen Matte. Sie wacht auf, wenn die Sonne untergeht."


def make_pdf(path: Path, pages: list[str]) -> None:
    """A PDF of one line of Helvetica text per page."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", ""]
    kids = []
    for text in pages:
        stream = f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET"
        objects.append(f"<< /Length {len(stream)} >>\nstream\n{stream}\nendstream")
        content = len(objects)
        objects.append(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents "
            f"{content} 0 R /Resources << /Font << /F1 {{font}} 0 R >> >> >>"
        )
        kids.append(len(objects))
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    font = len(objects)
    objects[1] = f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] /Count {len(kids)} >>"
    body = b"%PDF-1.4\n"
    offsets = []
    for number, text in enumerate(objects, 1):
        offsets.append(len(body))
        body += f"{number} 0 obj\n{text.replace('{font}', str(font))}\nendobj\n".encode("latin-1")
    xref = len(body)
    body += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    body += "".join(f"{offset:010d} 00000 n \n" for offset in offsets).encode()
    body += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    path.write_bytes(body)


def test_readers_by_file_name_ending(tmp_path: Path) -> None:
    (tmp_path / "a.txt").write_text(ENGLISH, encoding="utf-8")
    (tmp_path / "a.md").write_text("# Notes\nplain", encoding="utf-8")
    (tmp_path / "a.csv").write_text("name,age\nAnn,31\nBob,42\n", encoding="utf-8")
    word = docx.Document()
    word.add_paragraph("First paragraph.")
    word.add_paragraph("Zweiter Absatz.")
    word.save(str(tmp_path / "a.docx"))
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
