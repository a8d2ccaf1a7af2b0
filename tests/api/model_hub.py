"""A model hub for the download tests, made of real parts: git's own smart-HTTP server (git http-backend) serves the
repositories, giftless (a Git LFS server) their large files, and the hub client's login finds the one call it makes
(whoami). Every request but the file transfers that an authorised LFS batch request handed out must carry the token:
as the basic-auth password (git and git-lfs) or as a bearer token (the hub client).

    hub = ModelHub(tmp_path / "hub", token="hf_test")
    hub.add_repository("Qwen/Qwen2.5-0.5B-Instruct", files={"config.json": b"{}"}, lfs_files={"model.bin": data})
    with hub: ...                 # hub.url while it serves
    hub.stall.set()               # git's packs stop after their first bytes, until cleared
    hub.hold.set()                # nothing is served at all (a clone that never starts), until cleared
    hub.seen                      # (method, path, authorised) of every request
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from giftless.app import init_app
from giftless.auth.identity import DefaultIdentity, Permission
from giftless.storage.local_storage import LocalStorage

GIT_BACKEND = "/usr/lib/git-core/git-http-backend"
LFS_BATCH = re.compile(r"^/(?P<repo>[^/]+/[^/]+)\.git/info/lfs/(?P<rest>objects/batch)$")
LFS_STORAGE = re.compile(r"^/[^/]+/[^/]+/objects/storage/[0-9a-f]{64}$")
# How much of a pack goes out before a stall holds the rest back.
STALL_AFTER = 256 * 1024


def hub_user(_request: object) -> DefaultIdentity:
    """giftless's view of whoever reached it: the hub checked the token before, so a named user who may read."""
    user = DefaultIdentity(name="user", id="user")
    user.allow(permissions={Permission.READ, Permission.READ_META})
    return user


class ModelHub:
    def __init__(self, root: Path, token: str) -> None:
        self.root, self.token = root, token
        self.repositories = root / "repositories"
        self.lfs_store = root / "lfs"
        self.repositories.mkdir(parents=True)
        self.stall = threading.Event()
        self.hold = threading.Event()
        self.seen: list[tuple[str, str, bool]] = []
        self.lfs = init_app(additional_config={
            "AUTH_PROVIDERS": ["model_hub:hub_user"],
            "TRANSFER_ADAPTERS": {"basic": {"factory": "giftless.transfer.basic_streaming:factory", "options": {
                "storage_class": "giftless.storage.local_storage:LocalStorage",
                "storage_options": {"path": str(self.lfs_store)}}}},
        })
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _handler(self))
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def __enter__(self) -> ModelHub:
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc) -> None:
        self.stall.clear()
        self.hold.clear()
        self.server.shutdown()
        self.server.server_close()

    def add_repository(self, name: str, files: dict[str, bytes], lfs_files: dict[str, bytes] | None = None) -> None:
        """A bare repository of one commit; the large files as LFS pointers, their content in the LFS server."""
        work = self.root / "work" / name
        work.mkdir(parents=True)
        env = {**os.environ, "HOME": str(self.root), "GIT_CONFIG_NOSYSTEM": "1"}
        for path, data in files.items():
            (work / path).write_bytes(data)
        attributes = []
        for path, data in (lfs_files or {}).items():
            oid = hashlib.sha256(data).hexdigest()
            LocalStorage(str(self.lfs_store)).put(name, oid, io.BytesIO(data))
            (work / path).write_text(f"version https://git-lfs.github.com/spec/v1\noid sha256:{oid}\nsize {len(data)}\n")
            attributes.append(f"{path} filter=lfs diff=lfs merge=lfs -text\n")
        if attributes:
            (work / ".gitattributes").write_text("".join(attributes))
        git = ["git", "-c", "user.name=hub", "-c", "user.email=hub@localhost"]
        for command in (["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-q", "-m", "model"]):
            subprocess.run([*git, *command], cwd=work, env=env, check=True)
        subprocess.run(["git", "clone", "-q", "--bare", str(work), str(self.repositories / name)], env=env, check=True)

    def authorised(self, header: str | None) -> bool:
        if not header:
            return False
        kind, _, value = header.partition(" ")
        if kind == "Bearer":
            return value == self.token
        if kind == "Basic":
            return base64.b64decode(value).decode(errors="replace").partition(":")[2] == self.token
        return False

    @staticmethod
    def wait_while(event: threading.Event) -> None:
        while event.is_set():
            time.sleep(0.05)


def _handler(hub: ModelHub) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args) -> None:  # quiet
            pass

        def do_GET(self) -> None:
            self.serve()

        def do_POST(self) -> None:
            self.serve()

        def serve(self) -> None:
            path, _, query = self.path.partition("?")
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            signed_transfer = LFS_STORAGE.match(path) is not None  # a file transfer the batch answer handed out
            allowed = signed_transfer or hub.authorised(self.headers.get("Authorization"))
            hub.seen.append((self.command, path, allowed))
            if not allowed:
                self.answer(401, b"token required", {"WWW-Authenticate": 'Basic realm="hub"'})
                return
            if path == "/api/whoami-v2":
                self.answer(200, b'{"type": "user", "name": "tester", "auth": {"accessToken": '
                                 b'{"displayName": "tests", "role": "read"}}}', {"Content-Type": "application/json"})
            elif batch := LFS_BATCH.match(path):
                self.wsgi(f"/{batch['repo']}/{batch['rest']}", query, body)
            elif signed_transfer:
                self.wsgi(path, query, body)
            else:
                hub.wait_while(hub.hold)
                self.git(path, query, body)

        def answer(self, status: int, data: bytes, headers: dict[str, str]) -> None:
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def wsgi(self, path: str, query: str, body: bytes) -> None:
            environ = {
                "REQUEST_METHOD": self.command, "PATH_INFO": path, "QUERY_STRING": query, "SERVER_NAME": "127.0.0.1",
                "SERVER_PORT": str(hub.server.server_address[1]), "SERVER_PROTOCOL": "HTTP/1.1",
                "HTTP_HOST": self.headers.get("Host", ""), "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                "CONTENT_LENGTH": str(len(body)), "wsgi.input": io.BytesIO(body), "wsgi.url_scheme": "http",
                "wsgi.errors": io.StringIO(), "wsgi.version": (1, 0), "wsgi.multithread": True,
                "wsgi.multiprocess": False, "wsgi.run_once": False,
            }
            for name, value in self.headers.items():
                environ["HTTP_" + name.upper().replace("-", "_")] = value
            reply: dict = {}

            def start_response(status: str, headers: list, exc_info=None) -> None:
                reply["status"], reply["headers"] = int(status.split()[0]), dict(headers)

            data = b"".join(hub.lfs(environ, start_response))
            reply["headers"].pop("Content-Length", None)
            self.answer(reply["status"], data, reply["headers"])

        def git(self, path: str, query: str, body: bytes) -> None:
            env = {"GIT_PROJECT_ROOT": str(hub.repositories), "GIT_HTTP_EXPORT_ALL": "1", "PATH_INFO": path,
                   "QUERY_STRING": query, "REQUEST_METHOD": self.command, "REMOTE_USER": "user",
                   "CONTENT_TYPE": self.headers.get("Content-Type", ""), "CONTENT_LENGTH": str(len(body)),
                   "PATH": os.environ["PATH"]}
            if self.headers.get("Git-Protocol"):
                env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
            output = subprocess.run([GIT_BACKEND], input=body, env=env, capture_output=True, check=False).stdout
            head, _, data = output.partition(b"\r\n\r\n")
            status, headers = 200, {}
            for line in head.decode().split("\r\n"):
                name, _, value = line.partition(": ")
                if name.lower() == "status":
                    status = int(value.split()[0])
                elif name:
                    headers[name] = value
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if hub.stall.is_set() and len(data) > STALL_AFTER:
                self.wfile.write(data[:STALL_AFTER])
                self.wfile.flush()
                hub.wait_while(hub.stall)
                data = data[STALL_AFTER:]
            try:
                self.wfile.write(data)
            except OSError:  # the client gave up (a stopped download)
                pass

    return Handler
