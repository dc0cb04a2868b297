"""Fixtures of the end-to-end tests of the Windows executable, run under Wine.

Each test starts the real .exe under Wine with a configuration of its own in
the test's temporary folder and a free port on 127.0.0.1. The bridge sees
Linux folders as Z:\\... paths. Each bridge runs under an image name of its
own (a hard link to the executable), so that `taskkill /im` sends WM_CLOSE to
that bridge alone: under Wine a GUI-subsystem program gets no Ctrl+C, and
SIGTERM would kill it outright. The platform is the end-to-end suite's
FakePlatform.
"""

from __future__ import annotations

import getpass
import http.client
import itertools
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Optional

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tests" / "e2e"))

from containers import media  # noqa: E402,F401
from platform_fixtures import https_platform, other_platform, platform, test_ca  # noqa: E402,F401
from polling import free_port, wait_until  # noqa: E402,F401

BRIDGE_EXE = Path(os.environ.get("BRIDGE_EXE")
                  or REPO_ROOT / "build-windows" / "tevak-jianying-bridge.exe")
STAND_IN_EDITOR = Path(os.environ.get("STAND_IN_EDITOR")
                       or REPO_ROOT / "build-windows" / "tests" / "stand_in_editor.exe")
SEND_SESSION_END = Path(os.environ.get("SEND_SESSION_END")
                        or REPO_ROOT / "build-windows" / "tests" / "send_session_end.exe")
STAND_IN_TASKLIST = Path(os.environ.get("STAND_IN_TASKLIST")
                         or REPO_ROOT / "build-windows" / "tests" / "stand_in_tasklist.exe")
PLANTED_DLL = Path(os.environ.get("PLANTED_DLL")
                   or REPO_ROOT / "build-windows" / "tests" / "libplanted_dll.dll")
DESKTOP_PROBE = Path(os.environ.get("DESKTOP_PROBE")
                     or REPO_ROOT / "build-windows" / "tests" / "desktop_probe.exe")
HOLD_OPEN = Path(os.environ.get("HOLD_OPEN")
                 or REPO_ROOT / "build-windows" / "tests" / "hold_open.exe")
LOCK_FILE = Path(os.environ.get("LOCK_FILE")
                 or REPO_ROOT / "build-windows" / "tests" / "lock_file.exe")

_PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
               "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


def win(path: Path) -> str:
    """A Linux path as the Windows program sees it (Wine maps Z: to /)."""
    return "Z:" + str(path).replace("/", "\\")


def unix(path: str) -> Path:
    """A Z:\\... path the Windows program gave, as a Linux path."""
    assert path.startswith("Z:\\"), path
    return Path(path[2:].replace("\\", "/"))


def wine_env() -> dict:
    env = {k: v for k, v in os.environ.items() if k not in _PROXY_VARS}
    env.setdefault("WINEPREFIX", str(BRIDGE_EXE.parent / "wineprefix"))
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "winemenubuilder.exe=d;mscoree=d;mshtml=d")
    return env


def local_app_data() -> Path:
    """LOCALAPPDATA of the Wine prefix, which Wine sets whatever the environment says."""
    return (Path(wine_env()["WINEPREFIX"]) / "drive_c" / "users" / getpass.getuser()
            / "AppData" / "Local")


class Reply:
    def __init__(self, status: int, headers: list, body: bytes):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"<Reply {self.status} {self.body[:300]!r}>"


_images = itertools.count()


class WinBridge:
    """One bridge under Wine, started with --config <its file> unless told otherwise."""

    def __init__(self, folder: Path, config: Optional[dict], args: Optional[list],
                 env: Optional[dict] = None):
        if not BRIDGE_EXE.exists():
            pytest.fail(f"Windows executable not found at {BRIDGE_EXE}")
        folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder
        self.image = folder / f"tevak-jianying-bridge-{os.getpid()}-{next(_images)}.exe"
        try:
            os.link(BRIDGE_EXE, self.image)
        except OSError:
            shutil.copyfile(BRIDGE_EXE, self.image)
        self.config_path = folder / "config.json"
        self.port = None
        if config is not None:
            config = dict(config)
            config.setdefault("workspace_dir", win(folder / "workspace"))
            self.port = config.setdefault("listen_port", free_port())
            self.config_path.write_text(json.dumps(config, ensure_ascii=False), encoding="utf-8")
        if args is None:
            args = ["--config", win(self.config_path)]
        self.stdout_path = folder / "stdout.txt"
        self.stderr_path = folder / "stderr.txt"
        self.started_at = time.monotonic()
        self.env = {**wine_env(), **(env or {})}
        # Output goes to files: Wine's helper processes may keep pipes open.
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(["wine", str(self.image), *args], cwd=folder,
                                         env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)
        self.listening_after: Optional[float] = None

    def wait_ready(self, timeout: float = 30.0) -> "WinBridge":
        def answers():
            if self.proc.poll() is not None:
                # Everything it said, for a start that ended unexpectedly.
                logs = [p.read_text(errors="replace")[-2000:]
                        for p in sorted(self.folder.parent.rglob("bridge.log"))]
                raise AssertionError(f"bridge exited with {self.proc.returncode}; "
                                     f"stdout: {self.stdout()!r}; stderr: {self.stderr()!r}; "
                                     f"logs: {logs!r}")
            try:
                return self.get("/health").status == 200
            except OSError:
                return False
        wait_until(answers, timeout, f"the bridge on port {self.port}", interval=0.02)
        self.listening_after = time.monotonic() - self.started_at
        return self

    def close_window(self, timeout: float = 15.0) -> Optional[int]:
        """Sends WM_CLOSE to the bridge's window, as taskkill without /F and the uninstaller do."""
        if self.proc.poll() is None:
            subprocess.run(["wine", "taskkill", "/im", self.image.name], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return self.wait_exit(timeout)

    def wait_exit(self, timeout: float = 15.0) -> Optional[int]:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            return None

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def read_config(self) -> dict:
        return json.loads(self.config_path.read_text(encoding="utf-8"))

    def request(self, method: str, path: str, body: Optional[bytes] = None,
                headers: Optional[dict] = None, timeout: float = 60.0) -> Reply:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return Reply(resp.status, resp.getheaders(), resp.read())
        finally:
            conn.close()

    def get(self, path: str) -> Reply:
        return self.request("GET", path, timeout=5)

    def create(self, payload: dict) -> Reply:
        return self.request("POST", "/v1/handoffs", json.dumps(payload).encode(),
                            {"Content-Type": "application/json"})


class Starter:
    def __init__(self, folder: Path):
        self.folder = folder
        self.started: list[WinBridge] = []

    def __call__(self, config: Optional[dict] = None, *, args: Optional[list] = None,
                 env: Optional[dict] = None, wait: bool = True) -> WinBridge:
        if config is None and args is None:
            config = {}
        b = WinBridge(self.folder / f"bridge-{len(self.started)}", config, args, env)
        self.started.append(b)
        return b.wait_ready() if wait else b

    def close(self):
        failures = []
        for b in self.started:
            if b.proc.poll() is None:
                rc = b.close_window()
                if rc != 0:
                    failures.append(f"bridge in {b.folder} exited with {rc} after WM_CLOSE; "
                                    f"stderr: {b.stderr()!r}")
        if failures:
            pytest.fail("\n".join(failures))


@pytest.fixture
def bridge(tmp_path):
    starter = Starter(tmp_path)
    yield starter
    starter.close()


class BrowserStandIn:
    """What Wine's winebrowser runs for a web address (HKCU\\Software\\Wine\\WineBrowser,
    "Browsers"): a script that records each address instead of starting a browser of the
    machine running the tests."""

    def __init__(self, prefix: Path):
        self.script = prefix / "browser-stand-in.sh"
        self.record = prefix / "browser-calls.txt"
        self.script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.record}"\n')
        self.script.chmod(0o755)
        env = {**wine_env(), "WINEPREFIX": str(prefix)}
        subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v",
                        "Browsers", "/d", str(self.script), "/f"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60,
                       check=True)
        self.clear()

    def clear(self):
        self.record.write_text("")

    def calls(self) -> list[str]:
        return self.record.read_text().splitlines()


class FolderStandIn:
    """What the shell runs to open a folder (HKCR\\Folder\\shell\\open): a command that records
    the folder instead of starting Wine's file browser. Wine's own way asks a DDE server first,
    so that key goes while the stand-in is there."""

    def __init__(self, prefix: Path):
        self.env = {**wine_env(), "WINEPREFIX": str(prefix)}
        self.record = prefix / "drive_c" / "folder-opens.txt"
        key = r"HKCR\Folder\shell\open"
        self.reg("delete", key + r"\ddeexec", "/f", check=False)
        self.reg("add", key + r"\command", "/ve", "/d",
                 r'C:\windows\system32\cmd.exe /c echo "%1">>C:\folder-opens.txt', "/f")
        self.clear()

    def reg(self, *args, check=True):
        subprocess.run(["wine", "reg", *args], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=check)

    def clear(self):
        self.record.write_text("")

    def calls(self) -> list[str]:
        """The folders opened, as the Windows program named them."""
        text = self.record.read_text(encoding="utf-8", errors="replace")
        return [line.strip().strip('"') for line in text.splitlines() if line.strip()]


@pytest.fixture(scope="session", autouse=True)
def browser_stand_in() -> BrowserStandIn:
    """The default prefix's browser: a bridge that opens its page must not start a real one."""
    return BrowserStandIn(Path(wine_env()["WINEPREFIX"]))


@pytest.fixture(scope="module")
def setup_exe(tmp_path_factory):
    """The installer, built once a test file from the Windows build."""
    folder = tmp_path_factory.mktemp("installer")
    subprocess.run(["bash", str(REPO_ROOT / "scripts" / "package-windows.sh"),
                    str(BRIDGE_EXE.parent), str(folder)], check=True, capture_output=True)
    [setup] = folder.glob("*-setup.exe")
    return setup
