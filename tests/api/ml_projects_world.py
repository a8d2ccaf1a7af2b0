"""What the machine-learning project tests run against: a file-list server over real HTTPS with a test certificate
authority made here, serving the JSON lists, example archives and annotation scripts; and the settings and
environment that point a rigd at it, at the stand-in conda (tests/fakes/conda-root) and the stand-in browser."""

from __future__ import annotations

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import zipfile
from pathlib import Path

from rigd_process import FAKES, REPO_ROOT

LISTS = {
    1: "/FileList/Swhttp/HALDEN/classification/classification.json",
    2: "/FileList/Swhttp/HALDEN/detection/detection.json",
    3: "/FileList/Swhttp/HALDEN/segmentation/segmentation.json",
    4: "/FileList/Swhttp/HALDEN/OCR/OCR.json",
}
ANNOTATION_LIST = "/FileList/Swhttp/HALDEN/Annotation/Annotation.json"
HUGE_SIZE = 10**15  # what HEAD claims for /huge.zip: more than any test disk holds

NOTEBOOK = {"cells": [], "metadata": {"language_info": {"name": "python"}}, "nbformat": 4, "nbformat_minor": 5}

# Creates the environment named by its argument with Jupyter in it and registers the kernel, as examples do.
GOOD_INSTALL = """#!/bin/bash
set -e
conda create -n "$1" python=3.11 -y
conda activate "$1"
python -m ipykernel install --user --name "$1" --display-name "Python ($1)"
echo "installed $1"
"""
# The same, then waits for the test to release it: a creation in the middle of its installer.
SLOW_INSTALL = GOOD_INSTALL + 'while [ ! -e "$RIGD_TEST_RELEASE" ]; do sleep 0.1; done\n'
FAILING_INSTALL = '#!/bin/bash\necho "starting"\necho "no space for torch" >&2\nexit 3\n'

LABEL_INSTALL = '#!/bin/bash\nconda create -n "$RIGD_TEST_LABEL_ENV" -y\n'
LABEL_RUN = '#!/bin/bash\necho "$(basename "$0") in $CONDA_DEFAULT_ENV" >> "$RIGD_TEST_ANNOTATION_LOG"\n'


def make_zip(path: Path, entries: dict[str, str]) -> None:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in entries.items():
            archive.writestr(name, text)


def make_certificates(folder: Path) -> tuple[Path, Path, Path]:
    """A test CA and a server certificate for 127.0.0.1 signed by it: (ca.pem, server.pem, server.key)."""
    run = lambda *args: subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=rigd test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
        "server.pem", "-days", "2", "-extfile", "san.ext")
    return folder / "ca.pem", folder / "server.pem", folder / "server.key"


class FileListServer:
    """Serves `root` over HTTPS on 127.0.0.1; /huge.zip answers HEAD with an enormous Content-Length."""

    def __init__(self, root: Path, certificate: Path, key: Path) -> None:
        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(root), **kwargs)

            def do_HEAD(self):  # noqa: N802
                if self.path == "/huge.zip":
                    self.send_response(200)
                    self.send_header("Content-Length", str(HUGE_SIZE))
                    self.end_headers()
                    return
                super().do_HEAD()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()


def build_site(root: Path, url: str) -> None:
    """The lists and files: one example per behaviour, keyed as the service builds example keys."""
    files = root / "files"
    files.mkdir(parents=True)
    notebook = json.dumps(NOTEBOOK)
    make_zip(files / "good.zip", {"demo/": "", "demo/install.sh": GOOD_INSTALL, "demo/notebooks/train.ipynb": notebook,
                                  "demo/intro.ipynb": notebook, "other/readme.txt": "kept in its folder"})
    make_zip(files / "slow.zip", {"demo/install.sh": SLOW_INSTALL})
    make_zip(files / "failing.zip", {"demo/install.sh": FAILING_INSTALL})
    make_zip(files / "no_install.zip", {"demo/readme.txt": "no installer"})
    make_zip(files / "escaping.zip", {"demo/readme.txt": "fine", "demo/../../escaped.txt": "outside"})
    (files / "install_labelImg.sh").write_text(LABEL_INSTALL.replace("$RIGD_TEST_LABEL_ENV", "labelImg"))
    (files / "run_labelImg.sh").write_text(LABEL_RUN)
    (files / "install_labelme.sh").write_text(LABEL_INSTALL.replace("$RIGD_TEST_LABEL_ENV", "labelme"))
    (files / "run_labelme.sh").write_text(LABEL_RUN)
    lists = {
        1: {"pytorchimagemodelstimm/resnet": f"{url}/files/good.zip", "mmpretrain/resnet": f"{url}/files/slow.zip"},
        2: {"mmdetection/rtmdet": f"{url}/files/failing.zip"},
        3: {"mmsegmentation/pspnet": f"{url}/files/no_install.zip", "detectron2/panopticfpn": f"{url}/files/escaping.zip"},
        4: {"paddleocr/default_model": "http://127.0.0.1:9/files/good.zip", "cnocr/default_model": f"{url}/huge.zip"},
    }
    for category, entries in lists.items():
        path = root / LISTS[category].lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(entries))
    annotation = {f"Annotation/{key}": f"{url}/files/{key}.sh"
                  for key in ("install_labelImg", "run_labelImg", "install_labelme", "run_labelme")}
    path = root / ANNOTATION_LIST.lstrip("/")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(annotation))


def service_options(tmp: Path, server_url: str, ca_file: Path | None, extra_env: dict[str, str] | None = None) -> dict:
    """rigd_factory options: the stand-in conda and browser, the file-list server and its CA."""
    browser_bin = tmp / "browser-bin"
    browser_bin.mkdir(exist_ok=True)
    browser = browser_bin / "chromium-browser"
    browser.write_text(f'#!/bin/bash\nexec "{FAKES / "chromium-browser"}" "$@"\n')
    browser.chmod(0o755)
    section = {"file_list_server": server_url}
    if ca_file is not None:
        section["ca_file"] = str(ca_file)
    env = {
        "PATH": f"{browser_bin}{os.pathsep}{os.environ.get('PATH', os.defpath)}",
        "RIGD_FAKE_CONDA_BASE": str(Path(sys.prefix)),
        "RIGD_FAKE_LOG": str(tmp / "fake.log"),
        "RIGD_TEST_RELEASE": str(tmp / "release"),
        "RIGD_TEST_ANNOTATION_LOG": str(tmp / "annotation.log"),
        **(extra_env or {}),
    }
    return {"settings": {"machine": {"conda_root": str(FAKES / "conda-root")}, "ml_projects": section}, "env": env}


def fake_calls(tmp: Path, program: str) -> list[list[str]]:
    log = tmp / "fake.log"
    if not log.exists():
        return []
    calls = [json.loads(line) for line in log.read_text().splitlines() if line.strip()]
    return [call for call in calls if Path(call[0]).name == program]


assert REPO_ROOT.is_dir()
