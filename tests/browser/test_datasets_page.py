"""The datasets page: records saved as a dataset are enrolled in the folder's catalogue and show in the folder's
preview; a folder the service cannot preview, a production that cannot run and a refused name each say so."""

from __future__ import annotations

import json

import requests

RECORDS = [
    {"instruction": "What does the console show?", "input": "", "output": "The machine, training and models."},
    {"instruction": "Where do datasets go?", "input": "", "output": "Into the folder's dataset_info.json."},
]


def test_records_are_saved_enrolled_and_previewed(rigd, console):
    folder = rigd.home / "datasets"
    folder.mkdir()
    (folder / "dataset_info.json").write_text(json.dumps({"alpaca": {"file_name": "alpaca.json"}}))
    page = console(rigd)
    page.goto("/console/#/datasets")

    page.fill("#dataset-records", json.dumps(RECORDS, ensure_ascii=False, indent=2))
    page.fill("#datasets input[name='save_name']", "faq")
    page.fill("#datasets input[name='save_folder']", "~/datasets")
    page.click("#datasets button:has-text('Save')")
    page.wait("#datasets .notice[data-kind='ok']:has-text('Saving successfully')")
    assert json.loads((folder / "faq.json").read_text()) == RECORDS
    assert list(json.loads((folder / "dataset_info.json").read_text())) == ["faq", "alpaca"]

    page.fill("#datasets input[name='dataset_loc']", str(folder))
    page.click("#datasets button:has-text('Show')")
    page.wait("#dataset-preview .preview[data-name='faq']")
    assert json.loads(page.text("#dataset-preview .preview[data-name='faq'] pre")) == RECORDS
    page.screenshot("datasets")

    (folder / "broken.json").write_text("[{")
    page.click("#datasets button:has-text('Show')")
    page.wait("#datasets .notice[data-kind='error']:has-text('Showing failly')")
    assert page.count("#dataset-preview .preview") == 0


def test_a_production_that_cannot_run_says_why(rigd, console):
    # Without the validation environment the worker cannot start: the stream's progress, then its error line.
    body = {
        "FileFolder": "~/docs",
        "UploadFile": ["/tmp/notes.txt"],
        "Name": "faq",
        "Chosen_Model": "writer",
        "num_QandA": 10,
        "NoLimit_QandA": False,
    }
    lines = requests.post(rigd.url("/llm_produce_dataset_start"), json=body, timeout=30).text.splitlines()
    error = json.loads(lines[-1])["error"]
    refusal = requests.post(rigd.url("/llm_produce_dataset_start"), json={**body, "Name": "a/b"}, timeout=30).json()

    page = console(rigd)
    page.goto("/console/#/datasets")
    page.fill("#datasets [data-field='UploadFile'] textarea", "/tmp/notes.txt")
    page.fill("#datasets [data-field='Name'] input", "faq")
    page.fill("#datasets [data-field='Chosen_Model'] input", "writer")
    page.click("#datasets button:has-text('Produce')")
    page.wait_for("(text) => document.querySelector('#datasets .notice[data-kind=error]')?.textContent === text", error)
    assert page.evaluate("() => document.querySelector('#dataset-progress').value") == 0

    page.fill("#datasets [data-field='Name'] input", "a/b")
    page.click("#datasets button:has-text('Produce')")
    page.wait(f"#datasets .notice[data-kind='error']:has-text(\"{refusal['detail']}\")")
