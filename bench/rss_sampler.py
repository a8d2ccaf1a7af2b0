"""Peak resident memory of server processes, sampled in named phases of a benchmark."""

from __future__ import annotations

import contextlib
import threading

from benchlib import proc_status_kib


class RssSampler:
    """VmRSS of each server (its processes summed) every `interval_s`; keeps
    the highest value seen in each named phase. VmHWM, the kernel's own peak
    that no sampling gap can miss, is read at phase ends."""

    def __init__(self, groups: dict[str, list[int]], interval_s: float = 0.01):
        self.groups = groups
        self.interval_s = interval_s
        self.peak_kib: dict[tuple[str, str], int] = {}
        self.hwm_kib: dict[tuple[str, str], int] = {}
        self._phase: str | None = None
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def read(self, key: str) -> tuple[int, int]:
        rss = hwm = 0
        for pid in self.groups[key]:
            status = proc_status_kib(pid, "VmRSS", "VmHWM")
            rss += status.get("VmRSS", 0)
            hwm += status.get("VmHWM", 0)
        return rss, hwm

    def _sample(self) -> None:
        with self._lock:
            if self._phase is None:
                return
            for key in self.groups:
                slot = (key, self._phase)
                self.peak_kib[slot] = max(self.peak_kib.get(slot, 0), self.read(key)[0])

    def _run(self) -> None:
        while not self._stop.wait(self.interval_s):
            self._sample()

    def __enter__(self) -> "RssSampler":
        self._thread.start()
        return self

    def __exit__(self, *_exc) -> None:
        self._stop.set()
        self._thread.join()

    @contextlib.contextmanager
    def phase(self, name: str):
        with self._lock:
            self._phase = name
        self._sample()
        try:
            yield
        finally:
            self._sample()
            with self._lock:
                self._phase = None
            for key in self.groups:
                self.hwm_kib[(key, name)] = self.read(key)[1]
