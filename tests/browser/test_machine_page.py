"""The machine page: the dashboard flow's readings of the two stand-in GPUs as cards and plots that keep growing,
and a console that comes back by itself when the service restarts."""

from __future__ import annotations

CONNECTION = "() => document.querySelector('.connection').dataset.state"


def ticks(page) -> int:
    return int(page.evaluate("() => document.querySelector('#machine').dataset.ticks"))


def wait_ticks(page, at_least: int, timeout: float = 20) -> None:
    page.wait_for("(n) => Number(document.querySelector('#machine').dataset.ticks) >= n", at_least, timeout=timeout)


def chart_points(page) -> dict[str, int]:
    return page.evaluate(
        "() => Object.fromEntries([...document.querySelectorAll('#machine .chart')]"
        ".map((chart) => [chart.querySelector('figcaption').textContent, Number(chart.dataset.points)]))"
    )


def test_the_two_gpus_are_shown_and_plotted_and_the_page_survives_a_restart(training_service, console):
    service = training_service("train")
    page = console(service)
    page.goto("/console/#/machine")
    wait_ticks(page, 2)

    cards = page.evaluate("() => [...document.querySelectorAll('#machine .gpu-card')].map((card) => card.innerText)")
    assert len(cards) == 2
    assert cards[0].splitlines() == [
        "GPU 0: NVIDIA GeForce RTX 4090",
        "Load 35 %",
        "Memory 0.5 / 24.0 GB",
        "Temperature 61 °C",
    ]
    assert cards[1].splitlines()[1:] == ["Load 87 %", "Memory 20.0 / 24.0 GB", "Temperature 74 °C"]
    # Every plot holds one point per reading so far; the GPU plots have a series per GPU.
    points = chart_points(page)
    assert set(points) == {
        "GPU load",
        "GPU memory used",
        "GPU temperature",
        "CPU load",
        "Memory used",
        "Scratch SSD used",
        "Network",
        "Power",
    }
    assert min(points.values()) >= 2
    legend = page.evaluate(
        "() => [...document.querySelectorAll('#machine .chart')][0].querySelectorAll('.u-legend .u-series').length"
    )
    assert legend == 3  # the time, GPU 0 and GPU 1
    page.screenshot("machine")

    # The readings go on: the plots grow with each tick.
    seen = ticks(page)
    wait_ticks(page, seen + 2)
    assert chart_points(page)["GPU load"] > points["GPU load"]

    # The service goes away: the page says so, and a page that reads a route meanwhile says which one failed.
    service.stop()
    page.wait_for(f"() => ({CONNECTION})() === 'closed'")
    assert "reconnecting" in page.text(".connection")
    stalled = ticks(page)
    page.goto("/console/#/runs")
    page.wait("#runs .notice[data-kind='error']:has-text('GET /runs: the service does not answer')")

    # Back on the same port, the console goes on by itself: the failed read is made again, the readings resume.
    service.sandbox.start()
    page.wait_for(f"() => ({CONNECTION})() === 'open'", timeout=20)
    page.wait("#runs .runs-table:has-text('No run yet.')")
    assert page.count("#runs .notice[data-kind='error']") == 0
    page.goto("/console/#/machine")
    wait_ticks(page, stalled + 2)
