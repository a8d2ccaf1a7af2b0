"""Node discovery across a real network: each machine is a network namespace on a private bridge (see
netns.py) running a real rigd, or a scripted peer played by the test where a report must be exact or must
arrive at a chosen moment. Key copies go through the sshpass and ssh-copy-id stand-ins, which record every
argument vector and the install they would make; the key pairs themselves come from the real ssh-keygen."""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import requests
import websocket

from netns import Lan, entered
from test_finetune_run import start_body, wait_for

FAKES = Path(__file__).resolve().parents[1] / "fakes"
SEP = "\x03"
LISTEN_PORT, SCAN_PORT = 37020, 44444
SERVER_PASSWORD, CLIENT_PASSWORD = "Srv-pa55 word!", "Cli-pa55 word?"

pytestmark = pytest.mark.skipif(bool(Lan.unavailable()), reason=str(Lan.unavailable()))


@pytest.fixture
def lan_of():
    lans: list[Lan] = []

    def make(count: int) -> Lan:
        lan = Lan(count).__enter__()
        lans.append(lan)
        return lan

    yield make
    for lan in lans:
        lan.close()


@pytest.fixture
def machine_service(sandbox_factory, tmp_path):
    """start(machine, gpus="two_gpus", **env) -> a rigd running inside the machine's namespace."""

    def start(machine, gpus: str = "two_gpus", **env):
        sandbox = sandbox_factory(
            netns=machine.netns,
            settings={"machine": {"conda_root": str(FAKES / "conda-root")}},
            env={
                "PATH": f"{FAKES}:{os.environ['PATH']}",
                "LOGNAME": "trainer",
                "RIGD_FAKE_NVIDIA_SMI": gpus,
                "RIGD_FAKE_LOG": str(tmp_path / f"calls-{machine.netns}.jsonl"),
                "RIGD_FAKE_SSH_INSTALLS": str(tmp_path / "installs.jsonl"),
                **env,
            },
        )
        service = sandbox.start()
        service.machine = machine
        # The listener thread is up once it printed its start line (it binds right after).
        wait_for(lambda: "Starting multinode listen process..." in service.stdout)
        time.sleep(0.2)
        return service

    return start


def get(service, path: str, **params):
    with entered(service.machine.netns):
        return requests.get(service.url(path), params=params, timeout=60)


def installs(tmp_path: Path) -> list[dict]:
    file = tmp_path / "installs.jsonl"
    return [json.loads(line) for line in file.read_text().splitlines()] if file.exists() else []


def public_key(service) -> str:
    return (service.home / ".ssh" / "id_rsa.pub").read_text().strip()


def udp_socket(netns: str, port: int) -> socket.socket:
    with entered(netns):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", port))
    return sock


def report_fields(username: str, name: str, address: str, gpus: int) -> list[str]:
    gpu = {"system_type": "GPU", "gpu_type": "NVIDIA", "gpu_name": "RTX", "gpu_loading": 10.0, "vram_used_gb": 1.0,
           "vram_total_gb": 24.0, "vram_usage_percentage": 4.2, "gpu_temperature": 50.0}
    return [username, name, address, "eth0", json.dumps({"system_type": "CPU", "cpu_loading": 1.0}),
            json.dumps([gpu] * gpus), json.dumps({"system_type": "SSD", "name": "NotFound"}),
            json.dumps({"system_type": "RAM", "memory_used_gb": 3.0})]


class ScriptedPeer:
    """A machine played by the test: answers each discovery request after `delay` seconds with `reply`."""

    def __init__(self, machine, reply: bytes, delay: float) -> None:
        self.sock = udp_socket(machine.netns, LISTEN_PORT)
        self.reply, self.delay = reply, delay
        self.requests: list[tuple[bytes, str]] = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while True:
            try:
                data, source = self.sock.recvfrom(65536)
            except OSError:
                return
            self.requests.append((data, source[0]))
            time.sleep(self.delay)
            self.sock.sendto(self.reply, source)

    def close(self) -> None:
        self.sock.close()


def assert_no_secret_anywhere(services, tmp_path: Path) -> None:
    texts = [(tmp_path / f"calls-{s.machine.netns}.jsonl") for s in services]
    for service in services:
        texts += [service.stdout_file, service.stderr_file, service.cwd / "app.log", service.home / "hostfile.txt"]
        for found in service.home.rglob("*"):
            if found.is_file():
                texts.append(found)
    for file in texts:
        if file.exists():
            content = file.read_text(errors="replace")
            for secret in (SERVER_PASSWORD, CLIENT_PASSWORD):
                assert secret not in content, f"a password appears in {file}"
    for service in services:
        logs = get(service, "/logs").text
        assert SERVER_PASSWORD not in logs and CLIENT_PASSWORD not in logs


# -- set-up across real services -----------------------------------------------------------------------------


def test_setup_exchanges_keys_so_the_nodes_hold_the_key_the_master_keeps(lan_of, machine_service, tmp_path):
    lan = lan_of(3)
    master = machine_service(lan.machines[0], gpus="two_gpus")
    nodes = [machine_service(m, gpus="four_gpus") for m in lan.machines[1:]]
    assert get(master, "/multinode_status").json() == {"is_multinode_running": False}

    answer = get(master, "/multinode_scan_node", server_password=SERVER_PASSWORD, client_password=CLIENT_PASSWORD)

    assert answer.status_code == 200, answer.text
    result = answer.json()["Result"]
    assert [n["host_ip"] for n in result][0] == lan.machines[0].address
    assert sorted(n["host_ip"] for n in result) == sorted(m.address for m in lan.machines)
    for node in result:
        assert list(node) == ["username", "deviceName", "host_ip", "port", "CPUs", "GPUs", "SSD", "memory"]
        assert node["username"] == "trainer" and node["port"] == "eth0"
        assert len(node["GPUs"]) == (2 if node["host_ip"] == lan.machines[0].address else 4)
    assert get(master, "/multinode_status").json() == {"is_multinode_running": True}

    # The host list follows the order of the answers, which the answer's tail keeps after the master.
    lines = (master.home / "hostfile.txt").read_text().splitlines(keepends=True)
    slots = {m.address: (2 if m is lan.machines[0] else 4) for m in lan.machines}
    assert sorted(lines) == sorted(f"{a} slots={s}\n" for a, s in slots.items())
    assert [line.split()[0] for line in lines if not line.startswith(lan.machines[0].address)] == \
        [n["host_ip"] for n in result[1:]]

    # The master copied the key it kept to every machine (its own account with the server password), and
    # every node copied its new key to the master's account with the server password.
    made = wait_for(lambda: len(installs(tmp_path)) >= 5 and installs(tmp_path))
    time.sleep(0.5)
    made = installs(tmp_path)
    master_key = public_key(master)
    expected = {(f"trainer@{lan.machines[0].address}", master_key, SERVER_PASSWORD)}
    expected |= {(f"trainer@{n.machine.address}", master_key, CLIENT_PASSWORD) for n in nodes}
    expected |= {(f"trainer@{lan.machines[0].address}", public_key(n), SERVER_PASSWORD) for n in nodes}
    assert {(i["target"], i["key"], i["password"]) for i in made} == expected
    assert len(made) == 5
    assert all("StrictHostKeyChecking=accept-new" in i["options"] for i in made)
    assert_no_secret_anywhere([master, *nodes], tmp_path)


def test_setup_with_only_this_machine(lan_of, machine_service, tmp_path):
    lan = lan_of(1)
    master = machine_service(lan.machines[0])
    hostfile = master.home / "hostfile.txt"
    hostfile.write_text("10.9.9.9 slots=8\n10.9.9.10 slots=8\n")

    refused = get(master, "/multinode_scan_node", server_password=SERVER_PASSWORD)
    assert refused.status_code == 422
    assert refused.json()["detail"][0]["loc"] == ["query", "client_password"]
    assert get(master, "/multinode_status").json() == {"is_multinode_running": False}

    result = get(master, "/multinode_scan_node", server_password=SERVER_PASSWORD,
                 client_password=CLIENT_PASSWORD).json()["Result"]
    assert [n["host_ip"] for n in result] == [lan.machines[0].address]
    assert hostfile.read_text() == "10.9.9.9 slots=8\n10.9.9.10 slots=8\n"
    assert get(master, "/multinode_status").json() == {"is_multinode_running": True}
    assert "Ending Scan node process..." in master.stdout


def test_scan_keeps_answering_and_fails_cleanly_when_its_port_is_taken(lan_of, machine_service):
    lan = lan_of(1)
    master = machine_service(lan.machines[0])
    holder = udp_socket(lan.machines[0].netns, SCAN_PORT)
    try:
        outcome = {}
        scan = threading.Thread(target=lambda: outcome.update(answer=get(
            master, "/multinode_scan_node", server_password="a", client_password="b")))
        scan.start()
        time.sleep(0.3)
        # The loop is free while the scan runs.
        started = time.monotonic()
        assert get(master, "/multinode_status").status_code == 200
        assert time.monotonic() - started < 1.0
        scan.join(30)
        assert outcome["answer"].json() == {"Result": None}
        assert "An error occurred: " in master.stdout
        # A failed set-up still marks the group as set up.
        assert get(master, "/multinode_status").json() == {"is_multinode_running": True}
    finally:
        holder.close()


# -- the master's receiving, with scripted peers --------------------------------------------------------------


def test_host_list_follows_arrival_order_and_master_comes_first(lan_of, machine_service):
    lan = lan_of(3)
    master = machine_service(lan.machines[0], gpus="two_gpus")
    early = ScriptedPeer(lan.machines[1], SEP.join(report_fields("trainer", "n1", lan.machines[1].address, 4)).encode(), 0.05)
    late = ScriptedPeer(lan.machines[2], SEP.join(report_fields("-oProxyCommand=touch x", "n2", lan.machines[2].address, 4)).encode(), 3.0)
    try:
        result = get(master, "/multinode_scan_node", server_password=SERVER_PASSWORD,
                     client_password=CLIENT_PASSWORD).json()["Result"]
    finally:
        early.close()
        late.close()

    m0, m1, m2 = (m.address for m in lan.machines)
    assert (master.home / "hostfile.txt").read_text() == f"{m1} slots=4\n{m0} slots=2\n{m2} slots=4\n"
    assert [n["host_ip"] for n in result] == [m0, m1, m2]
    # The peers got the request with the password as the master's account has it.
    request = early.requests[0][0].decode().split(SEP)
    assert request == ["rebuild", "trainer", m0, SERVER_PASSWORD]
    # A user name that an option could hide in is recorded but gets no key.
    assert result[2]["username"] == "-oProxyCommand=touch x"
    calls = [json.loads(line) for line in Path(master.sandbox.env["RIGD_FAKE_LOG"]).read_text().splitlines()]
    targets = [call[-1] for call in calls if call[0].endswith("ssh-copy-id")]
    assert sorted(targets) == sorted([f"trainer@{m0}", f"trainer@{m1}"])


@pytest.mark.parametrize("bad_report", [
    pytest.param(SEP.join(["a", "b", "c"]).encode(), id="three fields"),
    pytest.param(SEP.join(report_fields("x", "n", "10.213.0.2", 1)[:7] + ["{not json"]).encode(), id="invalid JSON"),
    pytest.param(SEP.join(report_fields("x", "n", "10.213.0.2", 1)).encode().replace(b"n", b"\xff", 1), id="bad UTF-8"),
])
def test_an_unreadable_report_ends_the_receiving(lan_of, machine_service, bad_report):
    lan = lan_of(3)
    master = machine_service(lan.machines[0])
    good = ScriptedPeer(lan.machines[1], SEP.join(report_fields("trainer", "n1", lan.machines[1].address, 1)).encode(), 0.05)
    broken = ScriptedPeer(lan.machines[2], bad_report, 0.3)
    try:
        started = time.monotonic()
        result = get(master, "/multinode_scan_node", server_password="a", client_password="b").json()["Result"]
        elapsed = time.monotonic() - started
    finally:
        good.close()
        broken.close()
    # The broken report came before the master's own (about a second of readings): only the first counts,
    # and the scan did not wait out its three seconds.
    assert [n["host_ip"] for n in result] == [lan.machines[1].address]
    assert elapsed < 2.9 + 2.5  # key renewal before the broadcast + at most one report wait
    assert not (master.home / "hostfile.txt").exists()
    assert "Error during scan multinode process: " in master.stdout


# -- the listener, driven by a scripted master --------------------------------------------------------------


class ScriptedMaster:
    def __init__(self, machine) -> None:
        self.machine = machine
        self.sock = udp_socket(machine.netns, SCAN_PORT)

    def ask(self, target: str, datagram: bytes, timeout: float = 8.0) -> bytes | None:
        self.sock.settimeout(timeout)
        self.sock.sendto(datagram, (target, LISTEN_PORT))
        try:
            return self.sock.recvfrom(65536)[0]
        except socket.timeout:
            return None

    def close(self) -> None:
        self.sock.close()


def request(message: str, server_ip: str, user: str = "alice", password: str = SERVER_PASSWORD) -> bytes:
    return SEP.join([message, user, server_ip, password]).encode()


def test_listener_answers_every_request_and_obeys_only_the_named_master(lan_of, machine_service, tmp_path):
    lan = lan_of(2)
    m0, m1 = lan.machines
    node = machine_service(m1, gpus="four_gpus")
    ssh = node.home / ".ssh"
    ssh.mkdir(mode=0o700)
    (ssh / "authorized_keys").write_text("ssh-ed25519 AAAAkept someone\n")
    (ssh / "known_hosts").write_text("10.0.0.5 ssh-ed25519 AAAAhost\n")
    master = ScriptedMaster(m0)
    try:
        # Malformed requests get no answer and do not stop the listener.
        for datagram in (SEP.join(["Get_device_info", "alice", m0.address]).encode(),
                         request("Get_device_info", m0.address).replace(b"alice", b"al\xffce"),
                         SEP.join(["Get_device_info", "alice", "x" * 9000]).encode()):
            assert master.ask(m1.address, datagram, timeout=2.5) is None

        fields = master.ask(m1.address, request("Get_device_info", m0.address)).decode().split(SEP)
        assert fields[:4] == ["trainer", fields[1], m1.address, "eth0"]
        assert len(json.loads(fields[5])) == 4 and json.loads(fields[4])["system_type"] == "CPU"
        assert not (ssh / "id_rsa").exists()

        # A rebuild naming another master changes no key, and is still answered.
        assert master.ask(m1.address, request("rebuild", "10.213.0.99")) is not None
        # Requests are handled one after the other: once the next is answered, the rebuild's work is over.
        assert master.ask(m1.address, request("Get_device_info", m0.address)) is not None
        assert not (ssh / "id_rsa").exists() and installs(tmp_path) == []

        # The named master: a new pair, copied to the master's account with the password from the request.
        # The answer comes first; the key work follows it.
        assert master.ask(m1.address, request("rebuild", m0.address), timeout=30) is not None
        wait_for(lambda: installs(tmp_path), timeout=60)
        assert (ssh / "authorized_keys").read_text() == "ssh-ed25519 AAAAkept someone\n"
        assert (ssh / "known_hosts").read_text() == "10.0.0.5 ssh-ed25519 AAAAhost\n"
        first_key = public_key(node)
        assert [(i["target"], i["key"], i["password"]) for i in installs(tmp_path)] == \
            [(f"alice@{m0.address}", first_key, SERVER_PASSWORD)]

        # A master account name that could be an option: the pair is renewed, nothing is copied.
        assert master.ask(m1.address, request("rebuild", m0.address, user="-oProxyCommand=x"), timeout=30) is not None
        wait_for(lambda: "Error during node connect to host: " in node.stdout, timeout=60)
        assert public_key(node) != first_key and len(installs(tmp_path)) == 1
    finally:
        master.close()
    assert SERVER_PASSWORD not in node.stdout + node.stderr
    calls = Path(node.sandbox.env["RIGD_FAKE_LOG"]).read_text()
    assert SERVER_PASSWORD not in calls


def test_reset_port_kills_what_holds_the_training_port(lan_of, machine_service):
    lan = lan_of(2)
    m0, m1 = lan.machines
    node = machine_service(m1)
    holder = subprocess.Popen(
        ["ip", "netns", "exec", m1.netns, sys.executable, "-c",
         "import socket,time; s=socket.socket(); s.bind(('0.0.0.0', 8891)); s.listen(); print('up', flush=True); time.sleep(600)"],
        stdout=subprocess.PIPE, text=True)
    master = ScriptedMaster(m0)
    try:
        assert holder.stdout.readline() == "up\n"
        # From a sender that is not the master it names: nothing is killed.
        assert master.ask(m1.address, request("reset_port", "10.213.0.99", password="")) is not None
        assert holder.poll() is None
        assert master.ask(m1.address, request("reset_port", m0.address, password="")) is not None
        assert holder.wait(10) == -signal.SIGKILL
        assert f"Killing PID: {holder.pid}" in node.stdout
    finally:
        master.close()
        if holder.poll() is None:
            holder.kill()
            holder.wait()


def test_without_nmcli_the_interface_is_unknown(lan_of, machine_service):
    lan = lan_of(2)
    node = machine_service(lan.machines[1], RIGD_FAKE_NMCLI="fail")
    master = ScriptedMaster(lan.machines[0])
    try:
        fields = master.ask(lan.machines[1].address, request("Get_device_info", lan.machines[0].address)).decode().split(SEP)
    finally:
        master.close()
    assert fields[3] == "Unknow port"
    assert "Error during multinode check_port: " in node.stdout


def test_a_second_service_on_the_machine_runs_without_a_listener(lan_of, machine_service):
    lan = lan_of(1)
    machine_service(lan.machines[0])
    second = machine_service(lan.machines[0])
    assert "Error during multinode listen: cannot bind UDP port 37020" in second.stdout
    assert get(second, "/multinode_status").status_code == 200


# -- a multi-node training ---------------------------------------------------------------------------------


def test_multinode_training_uses_the_scan_and_frees_the_nodes_port_at_its_end(lan_of, machine_service):
    lan = lan_of(2)
    m0, m1 = lan.machines
    master = machine_service(m0, gpus="two_gpus", RIGD_FAKE_DEEPSPEED="quick")
    machine_service(m1, gpus="four_gpus")
    nodes = get(master, "/multinode_scan_node", server_password=SERVER_PASSWORD,
                client_password=CLIENT_PASSWORD).json()["Result"]
    assert len(nodes) == 2
    holder = subprocess.Popen(
        ["ip", "netns", "exec", m1.netns, sys.executable, "-c",
         "import socket,time; s=socket.socket(); s.bind(('0.0.0.0', 8891)); s.listen(); print('up', flush=True); time.sleep(600)"],
        stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "up\n"
        body = start_body(master.sandbox.root, is_multinode=True, multinode_info=nodes)
        with entered(m0.netns):
            answer = requests.post(master.url("/finetune_start"), json=body, timeout=10)
        assert answer.status_code == 200, answer.text

        # The launcher stand-in ends by itself; the run's end asks every node to free the master port.
        assert holder.wait(30) == -signal.SIGKILL
        script = (master.sandbox.base / "run_training.sh").read_text()
        assert " NCCL_SOCKET_IFNAME=eth0,eth0\n" in script
        for line in ("--num_gpus 2 \\", "--num_nodes 2 \\", f"--master_addr {m0.address} \\",
                     "--master_port 8891 \\", f"--hostfile {master.home / 'hostfile.txt'} \\"):
            assert line in script
        assert (master.home / "hostfile.txt").read_text().count("slots=") == 2
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()


# -- the dashboard of a master ----------------------------------------------------------------------------


def test_master_dashboard_shows_nodes_once_its_first_scan_has_finished(lan_of, machine_service):
    lan = lan_of(2)
    m0, m1 = lan.machines
    master = machine_service(m0, gpus="two_gpus")
    machine_service(m1, gpus="four_gpus")
    # A set-up makes this machine a master for the rest of its life.
    assert len(get(master, "/multinode_scan_node", server_password="a", client_password="b").json()["Result"]) == 2

    with entered(m0.netns):
        client = websocket.create_connection(master.ws_url, timeout=20)
    try:
        client.send(json.dumps({"type": "ACTION", "action": "DASHBOARD_DATA_FLOW", "enabled": True, "frequency": 1}))
        messages = []
        deadline = time.monotonic() + 25
        while time.monotonic() < deadline:
            text = client.recv()
            if text.startswith("{") and json.loads(text)["type"] == "DASHBOARD":
                messages.append(json.loads(text))
                if messages[-1]["devices_loading"]:
                    break
    finally:
        client.close()

    # The first ticks come before the first dashboard scan has finished: nothing about the nodes yet.
    first = messages[0]
    assert first["gpu_loading"] == 0 and first["gpu_loading_state"] == [] and first["devices_loading"] == []
    assert first["cpu_loading_state"] == first["ssd_loading_state"] == first["ram_loading_state"] == []
    # Then every machine, master first, with the mean over all six GPUs (35 and 87 %, then 10 to 40 %).
    last = messages[-1]
    assert len(last["devices_loading"]) == 2
    assert [list(d) for d in last["devices_loading"]] == [["deviceName", "GPU", "CPU", "DRAM", "NVMeSSD"]] * 2
    assert [d["GPU"] for d in last["devices_loading"]] == [61.0, 25.0]
    assert last["gpu_loading"] == pytest.approx((35 + 87 + 10 + 20 + 30 + 40) / 6)
    assert len(last["gpu_loading_state"]) == 6 and len(last["cpu_loading_state"]) == 2
