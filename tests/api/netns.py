"""Private networks for tests that cross one: network namespaces joined by a bridge (iproute2, as root).

    with Lan(3) as lan:                      # three machines on 10.213.0.0/24, switched by a bridge
        lan.machines[0].address              # "10.213.0.1"
        with entered(lan.machines[0].netns): # this thread's sockets now live on machine 0
            requests.get(...)

Each machine has loopback, one interface "eth0" with its address and a default route through it, so a
broadcast to 255.255.255.255 reaches every machine (its sender included) and nothing outside the Lan.
`Lan.unavailable()` tells why namespaces cannot be made here (None when they can).
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import shutil
import subprocess
import uuid
from dataclasses import dataclass

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _ip(*args: str) -> None:
    result = subprocess.run(["ip", *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {result.stderr.strip()}")


def _setns(fd: int) -> None:
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


@contextlib.contextmanager
def entered(netns: str | None):
    """Runs the block with this thread in the named network namespace (None: stay where it is)."""
    if netns is None:
        yield
        return
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{netns}", os.O_RDONLY)
    try:
        _setns(target)
        try:
            yield
        finally:
            _setns(home)
    finally:
        os.close(target)
        os.close(home)


@dataclass
class Machine:
    netns: str
    address: str


class Lan:
    SUBNET = "10.213.0"

    def __init__(self, count: int) -> None:
        tag = uuid.uuid4().hex[:8]
        self.hub = f"rigd-hub-{tag}"
        self.machines = [Machine(f"rigd-m{i}-{tag}", f"{self.SUBNET}.{i + 1}") for i in range(count)]

    @staticmethod
    def unavailable() -> str | None:
        if os.geteuid() != 0:
            return "network namespaces need root"
        if shutil.which("ip") is None:
            return "iproute2's ip is not installed"
        probe = f"rigd-probe-{uuid.uuid4().hex[:8]}"
        result = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
        if result.returncode != 0:
            return f"cannot create a network namespace: {result.stderr.strip()}"
        subprocess.run(["ip", "netns", "del", probe], capture_output=True)
        return None

    def __enter__(self) -> "Lan":
        try:
            _ip("netns", "add", self.hub)
            _ip("-n", self.hub, "link", "add", "br0", "type", "bridge")
            _ip("-n", self.hub, "link", "set", "br0", "up")
            for index, machine in enumerate(self.machines):
                _ip("netns", "add", machine.netns)
                port = f"port{index}"
                _ip("-n", self.hub, "link", "add", "eth0", "type", "veth", "peer", "name", port)
                _ip("-n", self.hub, "link", "set", "eth0", "netns", machine.netns)
                _ip("-n", self.hub, "link", "set", port, "master", "br0", "up")
                _ip("-n", machine.netns, "addr", "add", f"{machine.address}/24", "dev", "eth0")
                _ip("-n", machine.netns, "link", "set", "eth0", "up")
                _ip("-n", machine.netns, "link", "set", "lo", "up")
                _ip("-n", machine.netns, "route", "add", "default", "dev", "eth0")
        except Exception:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        for name in [machine.netns for machine in self.machines] + [self.hub]:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
