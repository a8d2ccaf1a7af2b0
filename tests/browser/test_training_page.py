"""The training page against the launcher stand-in: a run started from the form generated from the option
catalogue streams its console lines, draws its loss curve, stops, resumes from its checkpoint and is listed with
its curve on the runs page; the service's own 422 messages appear beside the fields they are about."""

from __future__ import annotations

import time

import requests
from test_finetune_run import start_body, training_log, wait_for

FIELD = "#training [data-field='{}']"
NONE = "\u2013"  # how the console writes a value the service does not have
RUNNING = "() => document.querySelector('#training .run-state').dataset.running"
LOSS_POINTS = "() => Number(document.querySelector('#training .chart').dataset.points)"


def running(service, route: str = "/finetune_status") -> bool:
    return requests.get(service.url(route), timeout=10).json()["is_training_running"]


def console_text(page) -> str:
    return page.evaluate("() => document.querySelector('#training .console').textContent")


def test_a_run_from_the_form_streams_draws_its_loss_stops_resumes_and_is_listed(training_service, console):
    service = training_service("train", RIGD_FAKE_STEPS="300", RIGD_FAKE_STEP_SECONDS="0.1")
    page = console(service)
    page.goto("/console/#/training")
    page.fill(FIELD.format("experiment_name") + " input", "browser run")
    page.check(FIELD.format("visible_devices") + " input[value='1']")  # both stand-in GPUs
    page.select(FIELD.format("save_strategy") + " select", "steps")
    page.fill(FIELD.format("save_steps") + " input", "10")
    page.click("#training-start")
    page.wait("#training .notice[data-kind='ok']:has-text('Finetune process has been started')")

    # The console lines arrive as the launcher prints them, the loss curve grows, the progress shows.
    page.wait_for("() => document.querySelector('#training .console').textContent.includes('Running training')")
    page.wait_for(f"() => ({LOSS_POINTS})() >= 3", timeout=30)
    page.wait_for(f"() => ({RUNNING})() === 'true'")
    page.wait_for(
        "() => /browser run on oaast_sft: \\d+\\.\\d %, \\d:\\d\\d:\\d\\d left/"
        ".test(document.querySelector('#training .run-state').textContent)"
    )
    shown = console_text(page)
    assert training_log(service).read_text().startswith(shown[: shown.rindex("\n") + 1])
    page.screenshot("training")

    page.click("#training-stop")
    page.wait("#training .notice[data-kind='ok']:has-text('Finetune process has been stopped')")
    page.wait_for(f"() => ({RUNNING})() === 'false'")
    assert running(service) is False

    # Resume: the run's settings come back into the form from its newest checkpoint; the launcher is told to go on.
    (run_folder,) = [folder for folder in (service.sandbox.home / "output").iterdir() if folder.is_dir()]
    checkpoint = max((run_folder / "output").glob("checkpoint-*"), key=lambda folder: int(folder.name.split("-")[1]))
    page.fill(FIELD.format("experiment_name") + " input", "")
    page.fill(FIELD.format("resume_from_checkpoint") + " input", str(checkpoint))
    page.click("#training-resume")
    page.wait("#training .notice[data-kind='ok']:has-text('press Start')")
    assert (
        page.evaluate(f'() => document.querySelector("{FIELD.format("experiment_name")} input").value') == "browser run"
    )
    assert page.evaluate(f'() => document.querySelector("{FIELD.format("is_resume")} input").checked') is True
    page.click("#training-start")
    step = checkpoint.name.split("-")[1]
    page.wait_for(
        "(text) => document.querySelector('#training .console').textContent.includes(text)",
        f"will skip to saved global_step {step}",
    )
    page.wait_for(f"() => ({LOSS_POINTS})() >= 2", timeout=30)  # the resumed run's own steps
    page.click("#training-stop")
    page.wait_for(f"() => ({RUNNING})() === 'false'")

    # Both runs on the runs page as the service lists them, once it has recorded their ends.
    def listed() -> list[dict]:
        return requests.get(service.url("/runs"), timeout=10).json()["runs"]

    wait_for(lambda: [run["outcome"] for run in listed()] == ["stopped", "stopped"] and listed()[0]["energy_wh"])
    runs = listed()
    page.goto("/console/#/runs")
    page.wait("#runs tr.run")
    rows = page.evaluate(
        "() => [...document.querySelectorAll('#runs tr.run')].map((row) => [...row.cells].map((c) => c.innerText))"
    )
    assert [(row[0], row[2], row[5], row[6], row[8]) for row in rows] == [
        (
            "browser run",
            "oaast_sft.json",
            "stopped",
            NONE if run["steps"] is None else str(run["steps"]),
            NONE if run["energy_wh"] is None else f"{run['energy_wh']:.2f} Wh",
        )
        for run in runs
    ]
    page.click("#runs tr.run >> nth=1")
    page.wait_for("() => Number(document.querySelector('#runs .chart').dataset.points) >= 3")
    page.screenshot("runs")


def test_the_services_422_messages_show_beside_their_fields(training_service, console):
    service = training_service("train")
    page = console(service)
    page.goto("/console/#/training")
    refused = {"max_length": "long", "save_steps": "1.5", "lora_dropout": "a little"}
    # What the service itself says about these values.
    answer = requests.post(service.url("/finetune_start"), json=start_body(service.sandbox.root, **refused), timeout=10)
    assert answer.status_code == 422
    expected = {entry["loc"][1]: entry["msg"] for entry in answer.json()["detail"]}
    assert set(expected) == set(refused)

    for field, value in refused.items():
        page.fill(FIELD.format(field) + " input", value)
    page.click("#training-start")
    page.wait("#training .notice[data-kind='error']:has-text('Refused')")
    shown = page.evaluate(
        "() => Object.fromEntries([...document.querySelectorAll('#training .field.invalid')]"
        ".map((field) => [field.dataset.field, field.querySelector('.field-error').textContent]))"
    )
    assert shown == expected
    page.screenshot("training-refused")

    # Fixed, the run starts and the messages go.
    page.fill(FIELD.format("max_length") + " input", "1024")
    page.fill(FIELD.format("save_steps") + " input", "500")
    page.fill(FIELD.format("lora_dropout") + " input", "0.05")
    page.click("#training-start")
    page.wait("#training .notice[data-kind='ok']")
    assert page.count("#training .field.invalid") == 0
    wait_for(lambda: not running(service), timeout=30)

    # The multimodal form is the multimodal catalogue, with only the members its start record takes.
    page.select("#training-kind", "LMM")
    page.wait(FIELD.format("IMAGE_FOLDER"))
    assert page.count(FIELD.format("precision")) == 0
    page.fill(FIELD.format("lora_r") + " input", "eight")
    page.click("#training-start")
    page.wait(FIELD.format("lora_r") + " .field-error:has-text('valid integer')")
    time.sleep(0.5)
    assert running(service, "/LMM_finetune_status") is False


def test_the_form_s_settings_are_booked_for_a_time_window(training_service, console):
    service = training_service("train")
    page = console(service)
    page.goto("/console/#/training")
    page.fill(FIELD.format("experiment_name") + " input", "nightly")
    page.fill(FIELD.format("schedule_start_time") + " input", "2999-01-01 22:00:00")
    page.fill(FIELD.format("schedule_end_time") + " input", "2999-01-02 06:00:00")
    page.click("#training button:has-text('Book with the settings above')")
    page.wait("#training .notice[data-kind='ok']:has-text('Finetune schedule has been set successfully')")
    page.wait("#training .schedule-booked:has-text('Active: “nightly”, 2999-01-01 22:00:00 to 2999-01-02 06:00:00')")
    (record,) = requests.get(service.url("/schedule_parameter"), timeout=10).json()["finetune_schedule"]
    assert record["is_schedule"] is True and record["schedule_is_repeat"] is False
    assert (record["experiment_name"], record["max_length"], record["lora_targets"]) == (
        "nightly",
        1024,
        "q_proj,v_proj",
    )
