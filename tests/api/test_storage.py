"""The SSD routes against the drive stand-ins: each machine's drives live in a state folder that the lsblk,
mount, umount, mkfs, wipefs and mdadm stand-ins read and change, so the listing follows the mounts; the
administrator commands go through the sudo stand-in, which records every argument vector it is given. No real
drive is touched: every sandbox finds the sudo stand-in first on its PATH (rigd_process.py)."""

from __future__ import annotations

import json
import os
import threading
import time
from pathlib import Path

import pytest
import requests

FAKES = Path(__file__).resolve().parents[1] / "fakes"
PASSWORD = "Adm1n pa55 w0rd!"
USER = "trainer"

SATA_SYSTEM = {
    "drives": "sda|Samsung SSD 870 EVO 1TB|931.5G|disk\n"
    "nvme0n1|Samsung SSD 990 PRO 4TB|3.6T|disk\n"
    "nvme1n1|WD_BLACK SN850X 1000GB|931.5G|disk\n"
    "nvme2n1|KINGSTON SNV2S1000G|931.5G|disk\n"
    "zram0||0B|disk\n",
    "children": "sda|sda1|part\nsda|sda2|part\n",
    "mounts": "sda1|/boot/efi\nsda2|/\n",
}
# The system runs from the first NVMe drive.
NVME_SYSTEM = {
    "drives": "nvme0n1|Samsung SSD 990 PRO 2TB|1.8T|disk\n"
    "nvme1n1|WD_BLACK SN850X 1000GB|931.5G|disk\n"
    "nvme2n1|KINGSTON SNV2S1000G|931.5G|disk\n",
    "children": "nvme0n1|nvme0n1p1|part\nnvme0n1|nvme0n1p2|part\n",
    "mounts": "nvme0n1p1|/boot/efi\nnvme0n1p2|/\n",
    "filesystems": "nvme0n1p1|vfat\nnvme0n1p2|ext4\n",
}
NO_NVME = {"drives": "sda|Samsung SSD 870 EVO 1TB|931.5G|disk\nzram0||0B|disk\n", "mounts": "sda|/\n"}


@pytest.fixture
def storage_rigd(rigd_factory, tmp_path: Path):
    """start(drives, wsl=False, **env) -> a rigd whose machine has these drives (state file name -> rows)."""

    def start(drives: dict[str, str], wsl: bool = False, **env: str):
        state = tmp_path / "drives"
        state.mkdir()
        for name, rows in drives.items():
            (state / name).write_text(rows)
        scratch = tmp_path / "media" / "user" / "nvme0"
        scratch.parent.mkdir(parents=True)
        wsl_root = tmp_path / "mnt" / "wsl"
        wsl_root.mkdir(parents=True)
        version = tmp_path / "version"
        version.write_text(
            "Linux version 5.15.153.1-microsoft-standard-WSL2 (gcc 11.2.0) #1 SMP\n"
            if wsl
            else "Linux version 6.8.0-45-generic (buildd@lcy02-amd64-115) (gcc 13.2.0) #45-Ubuntu SMP\n"
        )
        service = rigd_factory(
            settings={
                "machine": {
                    "scratch_mount": str(scratch),
                    "md_dir": str(state / "dev" / "md"),
                    "wsl_mount_root": str(wsl_root),
                    "proc_version": str(version),
                    "wsl_exe": str(FAKES / "wsl.exe"),
                }
            },
            env={
                "PATH": f"{FAKES}:{os.environ['PATH']}",
                "USER": USER,
                "RIGD_FAKE_DRIVES": str(state),
                "RIGD_FAKE_LOG": str(tmp_path / "calls.jsonl"),
                "RIGD_FAKE_SUDO_PASSWORD": PASSWORD,
                **env,
            },
        )
        service.scratch, service.state, service.wsl_root = scratch, state, wsl_root
        service.calls_file = tmp_path / "calls.jsonl"
        return service

    return start


def ssds(service) -> list[dict]:
    response = requests.get(service.url("/ssds"), timeout=30)
    assert response.status_code == 200, response.text
    return response.json()["ssds"]


def statuses(service) -> dict[str, str]:
    return {entry["device"]: entry["mount_status"] for entry in ssds(service)}


def post(service, route: str, device: str, password: str = PASSWORD) -> requests.Response:
    return requests.post(service.url(route), json={"device_name": device, "password": password}, timeout=60)


def calls(service) -> list[list[str]]:
    """Every recorded argument vector, the program by its name only."""
    if not service.calls_file.exists():
        return []
    lines = service.calls_file.read_text().splitlines()
    return [[Path(argv[0]).name, *argv[1:]] for argv in map(json.loads, lines)]


def admin_commands(service) -> list[list[str]]:
    """The commands sudo was asked to run, in order (without `sudo -S`)."""
    return [argv[2:] for argv in calls(service) if argv[0] == "sudo"]


def assert_nowhere(service, secret: str, answers: list[requests.Response]) -> None:
    """The secret shows in no recorded argument vector, output, log, answer or file the run wrote."""
    app_log = service.cwd / "app.log"
    places = {
        "recorded argument vectors": service.calls_file.read_text() if service.calls_file.exists() else "",
        "standard output": service.stdout,
        "standard error": service.stderr,
        "app.log": app_log.read_text() if app_log.exists() else "",
        "/logs": requests.get(service.url("/logs"), timeout=10).text,
        "answers": "".join(answer.text for answer in answers),
    }
    for folder in (service.state, service.scratch.parent, service.home, service.cwd):
        for file in folder.rglob("*"):
            if file.is_file():
                places[str(file)] = file.read_text(errors="replace")
    for place, text in places.items():
        assert secret not in text, f"the password shows in {place}"


def test_single_drive_then_array_then_a_refused_third_then_unmounted(storage_rigd) -> None:
    service = storage_rigd(SATA_SYSTEM)
    scratch, offload = str(service.scratch), str(service.scratch / "zero_stage_3")
    array = str(service.state / "dev" / "md" / "Utility_Mount_SSDs")
    answers = []

    assert ssds(service) == [
        {"device": "nvme0n1", "model": "Samsung SSD 990 PRO 4TB", "size": "3.6T", "type": "disk", "mount_status": "unmounted"},
        {"device": "nvme1n1", "model": "WD_BLACK SN850X 1000GB", "size": "931.5G", "type": "disk", "mount_status": "unmounted"},
        {"device": "nvme2n1", "model": "KINGSTON SNV2S1000G", "size": "931.5G", "type": "disk", "mount_status": "unmounted"},
    ]

    answers.append(post(service, "/mount", "nvme0n1"))
    assert answers[-1].status_code == 200
    assert answers[-1].json() == {"message": f"Device /dev/nvme0n1 mounted successfully at {scratch}"}
    assert admin_commands(service) == [
        ["mkdir", "-p", scratch],
        ["chmod", "-R", "777", scratch],
        ["umount", "/dev/nvme0n1"],
        ["mkfs", "-t", "ext4", "/dev/nvme0n1"],
        ["mount", "/dev/nvme0n1", scratch],
        ["chmod", "-R", "777", scratch],
        ["mkdir", "-p", offload],
        ["chmod", "-R", "777", offload],
    ]
    assert statuses(service) == {"nvme0n1": "mounted", "nvme1n1": "unmounted", "nvme2n1": "unmounted"}
    assert (service.scratch / "zero_stage_3").is_dir()

    # The mounted drive cannot join an array with itself (that would wipe it and then fail); nothing runs.
    done = len(admin_commands(service))
    answers.append(post(service, "/mount", "nvme0n1"))
    assert answers[-1].status_code == 500
    assert answers[-1].json() == {"detail": f"500: 500: Device /dev/nvme0n1 is already mounted at {scratch}"}
    assert admin_commands(service)[done:] == []

    answers.append(post(service, "/unmount", "nvme0n1"))
    assert answers[-1].json() == {"message": "Device /dev/nvme0n1 unmounted and cleaned up successfully."}
    assert not service.scratch.exists()
    assert set(statuses(service).values()) == {"unmounted"}

    answers.append(post(service, "/mount", "nvme0n1"))
    assert answers[-1].status_code == 200
    done = len(admin_commands(service))
    answers.append(post(service, "/mount", "nvme1n1"))
    assert answers[-1].status_code == 200, answers[-1].text
    assert answers[-1].json() == {"message": f"RAID device /dev/md/:0 mounted successfully at {scratch}"}
    assert admin_commands(service)[done:] == [
        ["umount", "/dev/nvme0n1"],
        ["rm", "-rf", scratch],
        ["mkdir", "-p", scratch],
        ["chmod", "-R", "777", scratch],
        ["apt", "install", "-y", "mdadm"],
        ["wipefs", "-a", "/dev/nvme0n1"],
        ["wipefs", "-a", "/dev/nvme1n1"],
        ["mdadm", "--create", array, "--level=0", "--raid-devices=2", "/dev/nvme0n1", "/dev/nvme1n1", "--force"],
        ["umount", array],
        ["mkfs", "-t", "ext4", array],
        ["mount", array, scratch],
        ["chmod", "-R", "777", scratch],
        ["mkdir", "-p", offload],
        ["chmod", "-R", "777", offload],
    ]
    assert statuses(service) == {"nvme0n1": "mounted", "nvme1n1": "mounted", "nvme2n1": "unmounted"}

    # A third drive cannot join, nor can a member be mounted again; nothing runs.
    done = len(admin_commands(service))
    for device in ("nvme2n1", "nvme0n1"):
        answers.append(post(service, "/mount", device))
        assert answers[-1].status_code == 500
        assert answers[-1].json() == {"detail": "500: 500: More than 2 SSDs are already mounted."}
    assert admin_commands(service)[done:] == []

    # Naming either member takes the whole array down; left-over numbered nodes are stopped too.
    answers.append(post(service, "/unmount", "nvme1n1"))
    assert answers[-1].json() == {"message": f"Device {array} unmounted and cleaned up successfully."}
    assert admin_commands(service)[done:] == [["umount", array], ["mdadm", "--stop", array], ["rm", "-rf", scratch]]
    assert set(statuses(service).values()) == {"unmounted"}
    assert not service.scratch.exists()
    assert not (service.state / "dev" / "md127").exists()

    assert_nowhere(service, PASSWORD, answers)


def test_wrong_password_fails_with_sudos_words_and_changes_nothing(storage_rigd) -> None:
    service = storage_rigd(SATA_SYSTEM)
    wrong = "not-the-Pa55word"
    sudo_words = (
        f"Command failed: [sudo] password for {USER}: Sorry, try again.\n"
        f"[sudo] password for {USER}: \nsudo: 1 incorrect password attempt"
    )
    answers = [post(service, route, "nvme0n1", wrong) for route in ("/mount", "/unmount")]
    for answer in answers:
        assert answer.status_code == 500
        assert answer.json() == {"detail": "500: 500: " + sudo_words}
    # sudo ran nothing: no drive tool, and no mount point made.
    assert not {argv[0] for argv in calls(service)} & {"mount", "umount", "mkfs", "wipefs", "mdadm", "apt"}
    assert set(statuses(service).values()) == {"unmounted"}
    assert not service.scratch.exists()
    assert_nowhere(service, wrong, answers)


def test_names_the_list_does_not_show_are_refused_before_any_command(storage_rigd) -> None:
    service = storage_rigd(NVME_SYSTEM)
    names = ["nvme0n1", "nvme9n1", "sda", "-rf", "", "../nvme1n1", "nvme1n1 ", "nvme1n1\n", "nvme1n1\x1b[2J"]
    for route in ("/mount", "/unmount"):
        for name in names:
            answer = post(service, route, name)
            assert answer.status_code == 500, (route, name)
            assert answer.json()["detail"] == (
                f"500: 500: Unknown device: {json.dumps(name)} is not one of the NVMe drives the service may use"
                " (see GET /ssds)"
            ), (route, name)
        huge = post(service, route, "x" * 100_000).json()["detail"]
        assert huge.startswith('500: 500: Unknown device: "xxx') and '"... is not one' in huge and len(huge) < 300
    assert admin_commands(service) == []


def test_system_drive_is_kept_out_of_the_list_and_the_counts(storage_rigd) -> None:
    service = storage_rigd(NVME_SYSTEM)
    assert [entry["device"] for entry in ssds(service)] == ["nvme1n1", "nvme2n1"]

    # With the system drive left out of the count, the first mount is a single drive, not an array over it.
    answer = post(service, "/mount", "nvme1n1")
    assert answer.json() == {"message": f"Device /dev/nvme1n1 mounted successfully at {service.scratch}"}
    assert post(service, "/mount", "nvme2n1").status_code == 200
    assert ["mdadm", "--create", str(service.state / "dev" / "md" / "Utility_Mount_SSDs"), "--level=0",
            "--raid-devices=2", "/dev/nvme1n1", "/dev/nvme2n1", "--force"] in admin_commands(service)
    assert statuses(service) == {"nvme1n1": "mounted", "nvme2n1": "mounted"}
    assert not [argv for argv in admin_commands(service) if any("nvme0n1" in arg for arg in argv)]
    assert (service.state / "mounts").read_text().startswith("nvme0n1p1|/boot/efi\nnvme0n1p2|/\n")


def test_machine_without_nvme_drives(storage_rigd) -> None:
    service = storage_rigd(NO_NVME)
    assert requests.get(service.url("/ssds"), timeout=30).json() == {"ssds": []}
    assert post(service, "/mount", "sda").json()["detail"].startswith("500: 500: Unknown device: ")
    assert admin_commands(service) == []


def test_listing_failure_carries_one_layer_per_route_level(storage_rigd) -> None:
    service = storage_rigd(SATA_SYSTEM, RIGD_FAKE_LSBLK="fail")
    failure = (
        "Cannot list the drives: lsblk exited with status 1: "
        "lsblk: failed to access sysfs directory: /sys/dev/block: No such file or directory"
    )
    listing = requests.get(service.url("/ssds"), timeout=30)
    assert (listing.status_code, listing.json()) == (500, {"detail": "500: " + failure})
    for route in ("/mount", "/unmount"):
        answer = post(service, route, "nvme0n1")
        assert (answer.status_code, answer.json()) == (500, {"detail": "500: 500: " + failure})
    assert admin_commands(service) == []


def test_wsl_binds_the_attached_drive(storage_rigd) -> None:
    service = storage_rigd({}, wsl=True)
    drive = service.wsl_root / "PHYSICALDRIVE2"
    drive.mkdir()
    scratch = str(service.scratch)
    assert ssds(service) == [
        {"device": "\\\\.\\PHYSICALDRIVE0", "model": "Samsung SSD 990 PRO 2TB", "size": "2000.4GB", "type": "NVMe",
         "mount_status": "unmounted"},
        {"device": "\\\\.\\PHYSICALDRIVE2", "model": "WD_BLACK SN850X 1000GB", "size": "1000.2GB", "type": "NVMe",
         "mount_status": "unmounted"},
    ]

    answer = post(service, "/mount", "\\\\.\\PHYSICALDRIVE2")
    assert answer.json() == {"message": f"Device /dev/PHYSICALDRIVE2 mounted successfully at {scratch}"}
    assert admin_commands(service) == [
        ["mkdir", "-p", scratch], ["chmod", "-R", "777", scratch], ["mount", "--bind", str(drive), scratch]
    ]
    # The bound drive brings its offload folder; the stand-in binds nothing for real, so the test puts it there.
    (service.scratch / "zero_stage_3").mkdir()
    assert statuses(service) == {"\\\\.\\PHYSICALDRIVE0": "unmounted", "\\\\.\\PHYSICALDRIVE2": "mounted"}

    # A drive bound already is unbound first.
    done = len(admin_commands(service))
    assert post(service, "/mount", "\\\\.\\PHYSICALDRIVE2").status_code == 200
    assert admin_commands(service)[done] == ["umount", scratch]

    answer = post(service, "/unmount", "\\\\.\\PHYSICALDRIVE2")
    assert answer.json() == {"message": "Device /dev/PHYSICALDRIVE2 umounted and cleaned up successfully."}
    assert admin_commands(service)[-1] == ["umount", scratch]
    assert post(service, "/unmount", "PHYSICALDRIVE2").json()["detail"].startswith("500: 500: Unknown device: ")
    assert not [argv for argv in calls(service) if argv[0] == "lsblk"]


def test_changes_wait_for_each_other_while_the_loop_keeps_serving(storage_rigd) -> None:
    service = storage_rigd(SATA_SYSTEM, RIGD_FAKE_MKFS_SECONDS="1")
    answers: dict[str, requests.Response] = {}

    def mount(device: str) -> None:
        answers[device] = post(service, "/mount", device)

    threads = [threading.Thread(target=mount, args=(device,)) for device in ("nvme0n1", "nvme1n1")]
    for thread in threads:
        thread.start()
    slowest = 0.0
    while any(thread.is_alive() for thread in threads):
        started = time.monotonic()
        assert requests.get(service.url("/finetune_status"), timeout=10).status_code == 200
        slowest = max(slowest, time.monotonic() - started)
        time.sleep(0.05)
    for thread in threads:
        thread.join()

    # Had the two overlapped, both would have found no drive mounted and formatted one each.
    messages = sorted(answer.json()["message"] for answer in answers.values())
    assert messages[0].startswith("Device /dev/nvme") and messages[0].endswith(f"mounted successfully at {service.scratch}")
    assert messages[1] == f"RAID device /dev/md/:0 mounted successfully at {service.scratch}"
    assert statuses(service) == {"nvme0n1": "mounted", "nvme1n1": "mounted", "nvme2n1": "unmounted"}
    assert slowest < 0.5, f"a request waited {slowest:.2f}s while the drives were being formatted"
