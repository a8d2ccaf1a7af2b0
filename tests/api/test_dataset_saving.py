"""Saving produced records as a LLaMA-Factory dataset (the file and its enrolment in dataset_info.json) and the
preview of a dataset folder, through HTTP."""

from __future__ import annotations

import hashlib
import json

import requests

RECORDS = [{"output": "Die Antwort ist 42.", "instruction": "Was ist die Antwort?", "input": ""},
           {"output": "答案是四十二。", "instruction": "答案是什么？", "input": ""}]
COLUMNS = {"prompt": "instruction", "query": "input", "response": "output"}


def save(service, name: str, folder: str, records: object = RECORDS) -> requests.Response:
    body = {"Name": name, "FileFolder": folder, "ReturnJson": records if isinstance(records, str) else json.dumps(records)}
    return requests.post(service.url("/save_dataset"), json=body, timeout=30)


def test_save_writes_the_file_and_enrols_it_first(rigd):
    data = rigd.home / "LLaMA-Factory" / "data"
    data.mkdir(parents=True)
    catalogue = data / "dataset_info.json"
    catalogue.write_text(json.dumps({"alpaca": {"file_name": "alpaca.json"}, "identity": {"file_name": "id.json"}}))

    assert save(rigd, "faq", "~/LLaMA-Factory/data").json() == {"message": "Saving successfully"}
    # Four-space indentation, keys in alphabetical order, non-ASCII written as it is.
    assert (data / "faq.json").read_text(encoding="utf-8") == json.dumps(RECORDS, indent=4, sort_keys=True,
                                                                         ensure_ascii=False)
    entries = json.loads(catalogue.read_text(encoding="utf-8"))
    assert list(entries) == ["faq", "alpaca", "identity"]
    assert entries["faq"] == {"file_name": "faq.json", "file_sha1": hashlib.sha1(b"faq").hexdigest(),
                              "columns": COLUMNS}

    # Saved again: the file is replaced, the entry keeps its first value and stays first, nothing is doubled.
    entries["faq"]["file_name"] = "edited-by-hand.json"
    catalogue.write_text(json.dumps(entries, indent=4))
    assert save(rigd, "faq", str(data), RECORDS[:1]).json() == {"message": "Saving successfully"}
    assert json.loads((data / "faq.json").read_text()) == RECORDS[:1]
    entries = json.loads(catalogue.read_text())
    assert list(entries) == ["faq", "alpaca", "identity"] and entries["faq"]["file_name"] == "edited-by-hand.json"


def test_save_failures(rigd, tmp_path):
    # No catalogue: the file is written, nothing is enrolled, and the answer does not tell.
    assert save(rigd, "faq", str(tmp_path)).json() == {"message": "Saving successfully"}
    assert (tmp_path / "faq.json").is_file() and not (tmp_path / "dataset_info.json").exists()
    # A broken catalogue is left as it was.
    (tmp_path / "dataset_info.json").write_text("{broken")
    assert save(rigd, "more", str(tmp_path)).json() == {"message": "Saving successfully"}
    assert (tmp_path / "dataset_info.json").read_text() == "{broken"
    # Records that are no JSON, or none at all (the production left nothing to save).
    for records in ("[{not json", ""):
        assert save(rigd, "faq", str(tmp_path), records).json() == {"message": "Saving failly"}
    # A name that is no plain file name is refused before anything is written.
    for name in ("", ".", "..", "../escape", "a/b"):
        assert save(rigd, name, str(tmp_path)).status_code == 400, name
    assert not (tmp_path.parent / "escape.json").exists()


def test_preview_shows_the_first_records_of_every_dataset(rigd, tmp_path):
    (tmp_path / "faq.json").write_text(json.dumps([{"n": i} for i in range(30)]))
    (tmp_path / "notes.second.json").write_text(json.dumps({"a": 1, "b": 2}))
    (tmp_path / "wide.json").write_text(json.dumps({"a": 1, "b": 2, "c": 3, "d": 4}))  # more than three members
    (tmp_path / "text.json").write_text(json.dumps("你好世界"))
    (tmp_path / "count.json").write_text("7")
    (tmp_path / "dataset_info.json").write_text("{}")
    (tmp_path / "readme.txt").write_text("not a dataset")
    answer = requests.get(rigd.url("/show_dataset"), params={"dataset_loc": str(tmp_path)}, timeout=30).json()
    assert sorted(answer["Result"], key=lambda entry: entry["name"]) == [
        {"name": "faq", "data": [{"n": 0}, {"n": 1}, {"n": 2}]},
        {"name": "notes", "data": {"a": 1, "b": 2}},
        {"name": "text", "data": "你好世"},
    ]

    (tmp_path / "broken.json").write_text("[1, 2")
    for folder in (tmp_path, tmp_path / "missing"):
        answer = requests.get(rigd.url("/show_dataset"), params={"dataset_loc": str(folder)}, timeout=30)
        assert answer.json() == {"Result": "Showing failly"}
    # The default folder is the LLaMA-Factory checkout's data folder in the home.
    (rigd.home / "LLaMA-Factory" / "data").mkdir(parents=True)
    assert requests.get(rigd.url("/show_dataset"), timeout=30).json() == {"Result": []}
