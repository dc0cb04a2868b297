"""Fixtures of the bridge's end-to-end tests.

Every test runs the real executable as a subprocess, with its own
configuration file, home and LOCALAPPDATA folders under the test's temporary
folder and a free port on 127.0.0.1, and talks raw HTTP to it over sockets.
The platform is played by fake_platform.FakePlatform.
"""

from __future__ import annotations

import hashlib
import itertools
import json
import os
import re
from urllib.parse import quote
import signal
import socket
import subprocess
import time
from pathlib import Path
from typing import Callable, Optional

import pytest

from api_description import ReplyLog
from containers import media  # noqa: F401 (the suites take it from here)
from platform_fixtures import https_platform, other_platform, platform, test_ca  # noqa: F401
from polling import free_port, wait_until  # noqa: F401 (the suites take them from here)

REPO_ROOT = Path(__file__).resolve().parents[2]
BRIDGE_EXE = Path(os.environ.get("BRIDGE_EXE") or REPO_ROOT / "build" / "tevak-jianying-bridge")

# Variables that would change where the bridge's HTTP client connects.
_PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
               "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")

DATE_RE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
    r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$")

SERVER_HEADER = "tevak-jianying-bridge/0.1.1"
JSON_TYPE = "application/json; charset=utf-8"


# --------------------------------------------------------------------------
# JSON forms
# --------------------------------------------------------------------------

def reply_form(obj) -> bytes:
    """The one-line JSON form of the bridge's replies."""
    return json.dumps(obj, ensure_ascii=False).encode("utf-8")


def file_form(obj) -> bytes:
    """The file form of configuration and manifest files (LF line ends)."""
    return (json.dumps(obj, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def sha256_bytes(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


REASONS = {200: "OK", 201: "Created", 204: "No Content", 400: "Bad Request", 403: "Forbidden",
           404: "Not Found", 409: "Conflict", 500: "Internal Server Error",
           501: "Not Implemented", 502: "Bad Gateway"}


def assert_json_reply(resp, status: int, obj=None, origin: Optional[str] = None):
    """Checks the whole frame of a JSON reply; obj=None skips the body comparison."""
    assert resp.status_line == f"HTTP/1.0 {status} {REASONS[status]}", resp
    expected_names = ["Server", "Date"]
    if origin is not None:
        expected_names += ["Access-Control-Allow-Origin", "Vary", "Access-Control-Expose-Headers"]
    expected_names += ["Content-Type", "Content-Length"]
    assert resp.header_names() == expected_names, resp
    assert resp.header("Server") == SERVER_HEADER
    assert DATE_RE.match(resp.header("Date")), resp.header("Date")
    if origin is not None:
        assert resp.header("Access-Control-Allow-Origin") == origin
        assert resp.header("Vary") == "Origin"
        assert resp.header("Access-Control-Expose-Headers") == "Retry-After"
    assert resp.header("Content-Type") == JSON_TYPE
    assert resp.header("Content-Length") == str(len(resp.body))
    if obj is not None:
        assert resp.body == reply_form(obj), resp
    assert resp.closed, "the bridge must close the connection after its reply"


# --------------------------------------------------------------------------
# polling
# --------------------------------------------------------------------------

def port_is_free(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


# --------------------------------------------------------------------------
# raw HTTP
# --------------------------------------------------------------------------

class Response:
    """A parsed reply; unpacks as (status, headers, body)."""

    def __init__(self, raw: bytes, closed: bool, method: str):
        self.raw = raw
        self.closed = closed
        head, sep, body = raw.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"reply without end of headers: {raw[:300]!r}")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        parts = self.status_line.split(" ", 2)
        self.version = parts[0]
        self.status = int(parts[1])
        self.reason = parts[2] if len(parts) > 2 else ""
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name, value.strip()))
        self.body = body

    def __iter__(self):
        return iter((self.status, self.headers, self.body))

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_names(self) -> list:
        return [k for k, _ in self.headers]

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"<Response {self.status_line!r} {self.headers!r} {self.body[:400]!r}>"


def read_reply(sock: socket.socket, method: str = "GET", timeout: float = 30.0) -> Response:
    """Reads a reply until the server closes the connection.

    When the announced body has arrived but the connection stays open, waits
    two more seconds for the close and records whether it came.
    """
    sock.settimeout(timeout)
    data = bytearray()
    closed = False
    deadline = time.monotonic() + timeout
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode("latin-1")
            match = re.search(r"\r\ncontent-length:\s*(\d+)", head, re.I)
            status = head.split(" ", 2)[1] if " " in head else ""
            if method == "HEAD" or status in ("204", "304"):
                expected = 0
            else:
                expected = int(match.group(1)) if match else None
            if expected is not None and len(data) - head_end - 4 >= expected:
                sock.settimeout(2.0)
                try:
                    closed = sock.recv(65536) == b""
                except (socket.timeout, TimeoutError):
                    closed = False
                except ConnectionResetError:
                    closed = True
                break
        if time.monotonic() > deadline:
            raise AssertionError(f"no complete reply within {timeout} s: {bytes(data[:300])!r}")
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            closed = True
            break
        data.extend(chunk)
    if not data:
        # Closed before a byte of a reply (a server stopping, or one that refuses to read):
        # no reply at all, which callers that wait for a server to come back treat as such.
        raise ConnectionError("connection closed without a reply")
    return Response(bytes(data), closed, method)


def build_request(method: str, path: str, port: int, headers=None, body: Optional[bytes] = None,
                  add_content_length: bool = True, version: str = "HTTP/1.1") -> bytes:
    pairs = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    names = {k.lower() for k, _ in pairs}
    if "host" not in names:
        pairs.insert(0, ("Host", f"127.0.0.1:{port}"))
    if body is not None and add_content_length and "content-length" not in names:
        pairs.append(("Content-Length", str(len(body))))
    head = f"{method} {path} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in pairs) + "\r\n"
    return head.encode("utf-8") + (body or b"")


# Every reply the suite receives through send_raw, checked against docs/openapi.yaml.
REPLIES = ReplyLog()


def send_raw(port: int, data: bytes, method: str = "GET", timeout: float = 30.0) -> Response:
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        resp = read_reply(sock, method, timeout)
    REPLIES.record(data, resp.status, resp.headers, resp.body)
    return resp


@pytest.fixture(autouse=True)
def replies_as_described():
    """Fails the test that received a reply the API description does not describe."""
    REPLIES.take_mismatches()
    REPLIES.active = True
    yield
    REPLIES.active = False
    mismatches = REPLIES.take_mismatches()
    if mismatches:
        pytest.fail("replies that docs/openapi.yaml does not describe:\n" + "\n".join(mismatches),
                    pytrace=False)


def pytest_terminal_summary(terminalreporter):
    if not REPLIES.seen:
        return
    missing = REPLIES.never_seen()
    terminalreporter.write_line(
        f"API description: {len(REPLIES.seen)} described replies seen; never exercised: "
        + (", ".join(missing) if missing else "none"))


# --------------------------------------------------------------------------
# the bridge process
# --------------------------------------------------------------------------

class Bridge:
    """One running (or starting) bridge process and the folders it was given."""

    def __init__(self, folder: Path, config: Optional[dict], raw_config: Optional[bytes],
                 args: Optional[list], env: Optional[dict], cwd: Optional[Path],
                 use_config_arg: bool):
        if not BRIDGE_EXE.exists():
            pytest.fail(f"bridge executable not found at {BRIDGE_EXE} (set BRIDGE_EXE or build it)")
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.home = folder / "home"
        self.localappdata = folder / "localappdata"
        self.home.mkdir(exist_ok=True)
        self.localappdata.mkdir(exist_ok=True)
        self.cwd = cwd or folder / "cwd"
        self.cwd.mkdir(parents=True, exist_ok=True)

        self.env = {k: v for k, v in os.environ.items() if k not in _PROXY_VARS}
        self.env.pop("PROGRAMFILES", None)
        self.env.pop("PROGRAMFILES(X86)", None)
        self.env["HOME"] = str(self.home)
        self.env["LOCALAPPDATA"] = str(self.localappdata)
        for k, v in (env or {}).items():
            if v is None:
                self.env.pop(k, None)
            else:
                self.env[k] = v

        if self.env.get("LOCALAPPDATA"):
            self.data_root = Path(self.env["LOCALAPPDATA"]) / "TEVAK" / "JianyingBridge"
        else:
            self.data_root = Path(self.env["HOME"]) / ".tevak" / "jianying-bridge"

        self.config_path = folder / "config.json" if use_config_arg else self.data_root / "config.json"
        if config is not None or raw_config is not None:
            self.config_path.parent.mkdir(parents=True, exist_ok=True)
        if config is not None:
            config = dict(config)
            self.port = config.setdefault("listen_port", free_port())
            self.config_path.write_bytes(json.dumps(config, indent=2, ensure_ascii=False).encode())
        elif raw_config is not None:
            self.port = None
            self.config_path.write_bytes(raw_config)
        else:
            self.port = 18787  # the bridge's default port
        if args is None:
            args = ["--config", str(self.config_path)] if use_config_arg else []
        self.args = [a.replace("{config}", str(self.config_path)) for a in args]

        self.stdout_path = folder / "stdout.txt"
        self.stderr_path = folder / "stderr.txt"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([str(BRIDGE_EXE), *self.args], cwd=self.cwd, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.returncode: Optional[int] = None

    # -- life cycle -------------------------------------------------------
    def wait_ready(self, timeout: float = 15.0):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(
                    f"bridge exited with {self.proc.returncode} during start-up; "
                    f"stderr: {self.stderr()!r}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as sock:
                    sock.sendall(b"GET /health HTTP/1.0\r\n\r\n")
                    if read_reply(sock, "GET", 10).status == 200:
                        break
            except (OSError, AssertionError):
                pass
            if time.monotonic() > deadline:
                raise AssertionError(f"bridge did not accept connections on port {self.port} "
                                     f"within {timeout} s; stderr: {self.stderr()!r}")
            time.sleep(0.02)
        self._learn_paths()
        return self

    def _learn_paths(self):
        """Where the workspace lies, derived from the rewritten configuration file."""
        cfg = self.read_config()
        self.config = cfg

        def resolve(text: str) -> Path:
            if text.startswith("~"):
                text = self.env["HOME"] + text[1:]
            return Path(os.path.realpath(self.cwd / text))

        self.root = resolve(cfg["workspace_dir"])
        self.handoffs_dir = self.root / "handoffs"
        self.exports_dir = resolve(cfg["jianying_export_dir"]) if cfg["jianying_export_dir"] \
            else self.root / "exports"

    def wait_exit(self, timeout: float = 15.0) -> Optional[int]:
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            self.returncode = None
        return self.returncode

    def stop(self, sig=signal.SIGINT, timeout: float = 10.0) -> Optional[int]:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    @property
    def running(self) -> bool:
        return self.proc.poll() is None

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def read_config(self) -> dict:
        return json.loads(self.config_path.read_text(encoding="utf-8"))

    # -- HTTP -------------------------------------------------------------
    def request(self, method: str, path: str, headers=None, body: Optional[bytes] = None,
                add_content_length: bool = True, timeout: float = 30.0) -> Response:
        data = build_request(method, path, self.port, headers, body, add_content_length)
        return send_raw(self.port, data, method, timeout)

    def send_raw(self, data: bytes, method: str = "GET", timeout: float = 30.0) -> Response:
        return send_raw(self.port, data, method, timeout)

    def get(self, path: str, origin: Optional[str] = None) -> Response:
        return self.request("GET", path, {"Origin": origin} if origin is not None else None)

    def post_json(self, path: str, obj, origin: Optional[str] = None, timeout: float = 60.0) -> Response:
        headers = [("Content-Type", "application/json")]
        if origin is not None:
            headers.append(("Origin", origin))
        return self.request("POST", path, headers, json.dumps(obj, ensure_ascii=False).encode(),
                            timeout=timeout)

    def create(self, payload: dict, **kw) -> Response:
        return self.post_json("/v1/handoffs", payload, **kw)


class BridgeStarter:
    """Starts bridges in subfolders of one folder and stops them all at the end.

    starter(config_members, ...) starts a bridge and waits until it serves.
    Keywords: raw_config (bytes written as the file instead of a dict), args
    (command line instead of --config <file>; "{config}" in an argument stands
    for the configuration file's path), env (overrides; None removes), cwd,
    wait (False: do not wait for the port), use_config_arg (False: no
    --config; the file lies at the data root).
    """

    def __init__(self, folder: Path):
        self.folder = folder
        self.started: list[Bridge] = []

    def __call__(self, config: Optional[dict] = None, *, raw_config: Optional[bytes] = None,
                 args: Optional[list] = None, env: Optional[dict] = None,
                 cwd: Optional[Path] = None, wait: bool = True,
                 use_config_arg: bool = True) -> Bridge:
        if config is None and raw_config is None and use_config_arg:
            config = {}
        b = Bridge(self.folder / f"bridge-{len(self.started)}", config, raw_config, args, env,
                   cwd, use_config_arg)
        self.started.append(b)
        if wait:
            b.wait_ready()
        return b

    def close(self):
        """Every bridge still running gets SIGINT and must exit with status 0."""
        failures = []
        for b in self.started:
            if b.running:
                rc = b.stop(signal.SIGINT)
                if rc != 0:
                    failures.append(f"bridge in {b.folder} exited with {rc} after SIGINT; "
                                    f"stderr: {b.stderr()!r}")
        if failures:
            pytest.fail("\n".join(failures))


@pytest.fixture
def bridge(tmp_path):
    """Factory of bridges for one test (see BridgeStarter)."""
    starter = BridgeStarter(tmp_path)
    yield starter
    starter.close()


# --------------------------------------------------------------------------
# the platform
# --------------------------------------------------------------------------

# --------------------------------------------------------------------------
# handoff payloads
# --------------------------------------------------------------------------

BASE_PAYLOAD = {
    "handoffId": "h-1001",
    "projectId": "proj-77",
    "taskId": "task-5",
    "sourceNodeId": "node-1",
    "sourceVersionId": "ver-3",
    "sourceMediaUrl": "D:\\footage\\clip.mp4",
    "createdBy": "编辑 Lin",
    "createdAt": 1700000000.5,
    "handoffToken": "ht-secret",
}


def payload(**members) -> dict:
    """BASE_PAYLOAD with members replaced; a member given as None is removed."""
    result = dict(BASE_PAYLOAD)
    for k, v in members.items():
        if v is None:
            result.pop(k, None)
        else:
            result[k] = v
    return result


def manifest_of(p: dict, **fields) -> dict:
    """The manifest (snake-case, field order) that a plain payload should give.

    Text members are trimmed; members that need other conversions are given
    through `fields`.
    """
    def text(name, default=""):
        value = p.get(name)
        return value.strip() if isinstance(value, str) else (default if value is None else value)

    m = {
        "handoff_id": text("handoffId"),
        "project_id": text("projectId"),
        "task_id": text("taskId"),
        "source_node_id": text("sourceNodeId"),
        "source_version_id": text("sourceVersionId"),
        "source_media_url": text("sourceMediaUrl"),
        "created_by": text("createdBy"),
        "source_file_name": text("sourceFileName"),
        "canvas_key": text("canvasKey"),
        "project_name": text("projectName"),
        "task_no": text("taskNo"),
        "episode_code": text("episodeCode"),
        "scene_code": text("sceneCode"),
        "editor": text("editor") if p.get("editor") else "jianying",
        "status": "sent",
        "created_at": float(p.get("createdAt", 0.0)),
        "returned_file": "",
        "returned_sha256": "",
        "returned_exports": {},
        "handoff_token": text("handoffToken"),
        "return_url": text("returnUrl"),
        "export_version": int(p.get("exportVersion", 0)),
        "suggested_export_filename": text("suggestedExportFileName"),
    }
    m.update(fields)
    return m


# The platform's own return endpoint of a handoff, and a creation that must succeed.
def return_path(project_id: str, handoff_id: str) -> str:
    return (f"/api/projects/{quote(project_id, safe='')}/jianying-handoffs/"
            f"{quote(handoff_id, safe='')}/return")


def restart(bridge, b):
    """Stops `b` with SIGINT and starts a bridge on the same configuration file and port."""
    assert b.stop() == 0, b.stderr()
    again = bridge(args=["--config", str(b.config_path)], wait=False)
    again.port = b.port
    again.config_path = b.config_path
    return again.wait_ready()


def create(b, **members) -> dict:
    resp = b.create(payload(**members))
    assert resp.status == 201, resp
    return resp.json()


_staging = itertools.count()


def drop_export(b, folder: Path, name: str, data: bytes) -> Path:
    """Puts a finished export into folder in one step, as a renderer's final rename does: `data`
    as the media data of a complete container of the name's kind. What the platform receives is
    the file's bytes, read back from the path returned."""
    staging = b.folder / "staging"
    staging.mkdir(exist_ok=True)
    tmp = staging / f"{next(_staging)}.part"
    tmp.write_bytes(media(data, name))
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / name
    os.replace(tmp, target)
    return target


def feed_entry(b, path) -> Optional[dict]:
    """The activity feed's item for the export at `path`, or None."""
    resp = b.get("/v1/activity")
    assert resp.status == 200, resp
    for e in resp.json()["exports"]:
        if Path(e["path"]) == Path(path):
            return e
    return None


def wait_entry(b, path, predicate, what: str, timeout: float = 20.0) -> dict:
    """Waits until the feed's item for the export at `path` satisfies `predicate`."""
    def probe():
        e = feed_entry(b, path)
        return e if e is not None and predicate(e) else None
    try:
        return wait_until(probe, timeout=timeout, what=f"{path} in the feed: {what}")
    except AssertionError as e:
        raise AssertionError(f"{e}; the feed shows {feed_entry(b, path)!r}") from None


def read_manifest(path: Path) -> dict:
    return json.loads(path.read_text(encoding="utf-8"))


def wait_manifest(path: Path, predicate, what: str, timeout: float = 30.0) -> dict:
    """Waits until the manifest file reads back and predicate(manifest) holds."""
    def probe():
        try:
            m = read_manifest(path)
        except (OSError, ValueError):
            return None
        return m if predicate(m) else None
    return wait_until(probe, timeout=timeout, what=f"{path}: {what}")
