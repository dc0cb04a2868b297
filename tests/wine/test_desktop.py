"""The bridge on a Windows desktop, under Wine with a virtual X display (Xvfb) and Wine's own
desktop with its taskbar: the notification-area icon and its state, the icon's menu and what
its commands do, notifications, --open, the start that fails in a message box, and the texts
in English and Chinese.

The desktop runs in a Wine prefix of its own (the other tests use the headless display
driver, which has no notification area). The person's clicks are played by desktop_probe.exe,
which posts the bridge's hidden window the messages the notification area and the menu send.
Wine's browser launcher runs a stand-in that records the address, and the shell's way to open a
folder one that records the folder. With BRIDGE_SCREENS set to
a folder, the screenshots taken are kept there."""

import getpass
import json
import os
import shutil
import subprocess
import time
import zipfile
from pathlib import Path, PureWindowsPath

import pytest

from fake_platform import json_reply
from conftest import (BRIDGE_EXE, DESKTOP_PROBE, BrowserStandIn, FolderStandIn, free_port,
                      wait_until, win, media, wine_env)

TOKEN = "acc-tok"
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}
PREFIX = BRIDGE_EXE.parent / "wineprefix-desktop"
WM_COMMAND = 0x111
TRAY_CALLBACK = 0x8002  # WM_APP + 2, the icon's callback message
WM_RBUTTONUP = 0x205
(OPEN_PAGE, OPEN_WORKSPACE, TOGGLE_PAUSE, START_AT_LOGIN, QUIT, OPEN_LOG_FOLDER,
 SAVE_SUPPORT_FILE) = range(0x101, 0x108)
# The icons' colours (packaging/windows/resources/make_icons.py).
RUNNING, TROUBLE, PAUSED = (0x1E, 0x88, 0xE5), (0xE5, 0x39, 0x35), (0x75, 0x75, 0x75)
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
BOX_TITLE = {"en": "TEVAK Jianying Bridge could not start", "zh": "TEVAK 剪映桥接无法启动"}


def payload(**members) -> dict:
    base = {"handoffId": "h-1", "projectId": "proj-7", "taskId": "task-5",
            "sourceNodeId": "node-1", "sourceVersionId": "ver-3",
            "sourceMediaUrl": "D:\\footage\\clip.mp4", "createdBy": "Lin",
            "createdAt": 1700000000.5, "handoffToken": "ht"}
    base.update(members)
    return base


class Desktop:
    def __init__(self, folder: Path):
        self.folder = folder
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                      "1024x768x24", "-nolisten", "tcp"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as r:
            display = r.readline().strip()
        assert display, "Xvfb gave no display"
        self.env = {"WINEPREFIX": str(PREFIX), "DISPLAY": f":{display}"}
        if not (PREFIX / ".bridge-desktop-configured").exists():
            self.wine("wineboot", "-i", timeout=180)
            for key, value, data in (
                    (r"HKCU\Software\Wine", "Version", "win10"),
                    # Wine's desktop with a taskbar and its notification area ("shell").
                    (r"HKCU\Software\Wine\Explorer", "Desktop", "shell"),
                    (r"HKCU\Software\Wine\Explorer\Desktops", "shell", "1024x768")):
                self.wine("wine", "reg", "add", key, "/v", value, "/d", data, "/f")
            self.wine("wineserver", "-k")
            (PREFIX / ".bridge-desktop-configured").touch()
        self.wine("wineserver", "-p")
        self.browser = BrowserStandIn(PREFIX)
        self.folders = FolderStandIn(PREFIX)
        self.shots = 0

    def full_env(self, extra=None) -> dict:
        return {**wine_env(), **self.env, **(extra or {})}

    def wine(self, *args, timeout=60, extra=None) -> int:
        return subprocess.run(list(args), env=self.full_env(extra), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode

    def probe(self, *args, extra=None) -> tuple[int, str]:
        out = self.folder / f"probe-{time.monotonic_ns()}.txt"
        with open(out, "wb") as f:
            rc = subprocess.run(["wine", str(DESKTOP_PROBE), *args], env=self.full_env(extra),
                                stdout=f, stderr=subprocess.DEVNULL, timeout=60).returncode
        return rc, out.read_text(encoding="utf-8", errors="replace")

    def command(self, command: int):
        assert self.probe("post", hex(WM_COMMAND), hex(command), "0")[0] == 0

    def open_menu(self):
        # The menu opens where the pointer is: by the notification area, as after a click.
        subprocess.run(["xdotool", "mousemove", "1000", "755"], env=self.full_env(), check=True)
        assert self.probe("post", hex(TRAY_CALLBACK), "1", hex(WM_RBUTTONUP))[0] == 0

    def close_menu(self):
        subprocess.run(["xdotool", "key", "Escape"], env=self.full_env(), check=True)

    def screen(self, name: str) -> tuple[int, int, bytes]:
        """The screen's pixels (RGB), kept as <BRIDGE_SCREENS>/<name>.png when asked."""
        png = self.folder / f"{name}.png"
        subprocess.run(["import", "-window", "root", str(png)], env=self.full_env(), check=True)
        if os.environ.get("BRIDGE_SCREENS"):
            Path(os.environ["BRIDGE_SCREENS"]).mkdir(parents=True, exist_ok=True)
            shutil.copyfile(png, Path(os.environ["BRIDGE_SCREENS"]) / png.name)
        ppm = subprocess.run(["/usr/bin/convert", str(png), "ppm:-"], capture_output=True,
                             check=True).stdout
        magic, width, height, _maximum, pixels = ppm.split(maxsplit=4)
        assert magic == b"P6"
        return int(width), int(height), pixels

    def notification_area_shows(self, colour, name: str) -> bool:
        """Whether the right end of the taskbar holds an icon of `colour`."""
        width, height, pixels = self.screen(name)
        wanted = bytes(colour)
        for y in range(height - 28, height):
            row = pixels[3 * width * y:3 * width * (y + 1)]
            for x in range(width - 120, width):
                if row[3 * x:3 * x + 3] == wanted:
                    return True
        return False

    def close(self):
        self.wine("wineserver", "-k")
        self.xvfb.terminate()
        self.xvfb.wait(10)


@pytest.fixture(scope="module")
def desktop(tmp_path_factory):
    if shutil.which("Xvfb") is None:
        pytest.fail("Xvfb is missing: scripts/install-deps.sh installs it")
    d = Desktop(tmp_path_factory.mktemp("desktop"))
    yield d
    d.close()


def desktop_calls(b) -> list[str]:
    events = b.get("/v1/activity").json()["events"]
    return [e["fields"]["call"] for e in reversed(events) if e["event"] == "desktop"]


def wait_for_call(b, start: str, timeout: float = 30) -> str:
    def found():
        return next((c for c in desktop_calls(b) if c.startswith(start)), None)
    return wait_until(found, timeout, f"the shell call {start!r}")


def wait_for_look(b, look: str, timeout: float = 30):
    """Waits until the icon was added or shown with `look` (its state and tooltip)."""
    wait_until(lambda: any(c.startswith(("add ok=1", "show ok=1")) and look in c
                           for c in desktop_calls(b)), timeout, f"the icon showing {look!r}")


def run_value(desktop) -> str:
    out = desktop.folder / "reg.txt"
    with open(out, "wb") as f:
        rc = subprocess.run(["wine", "reg", "query", RUN_KEY, "/v", "TevakJianyingBridge"],
                            env=desktop.full_env(), stdout=f, stderr=subprocess.DEVNULL,
                            timeout=60).returncode
    return out.read_text(errors="replace") if rc == 0 else ""


# --------------------------------------------------------------------------
# the icon, its menu and notifications
# --------------------------------------------------------------------------

def test_icon_shows_the_state_and_its_menu_acts(desktop, bridge, platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN),
               env=desktop.env)
    wait_for_call(b, "add ok=1")
    # The icon may be added before the bridge has told it its state; the next show says it.
    wait_for_look(b, "state=running tip=TEVAK Jianying Bridge\\u000ARunning")
    assert wait_until(lambda: desktop.notification_area_shows(RUNNING, "icon-running-en"),
                      timeout=20, what="the running icon in the notification area")

    desktop.open_menu()
    time.sleep(1)  # nothing to poll for: the menu is drawn by Wine's desktop
    desktop.screen("menu-en")
    desktop.close_menu()

    # Open the status page: the browser is handed the configured port's page.
    desktop.browser.clear()
    desktop.command(OPEN_PAGE)
    wait_until(lambda: f"http://127.0.0.1:{b.port}/" in desktop.browser.calls(), timeout=30,
               what="the browser stand-in to be given the status page")

    # Pause: the icon and the feed say so, and an export does not go out.
    assert b.create(payload()).status == 201
    desktop.command(TOGGLE_PAUSE)
    wait_until(lambda: b.get("/v1/activity").json()["paused"], what="the feed to say paused")
    assert "Returns are paused" in wait_for_call(b, "show ok=1 state=paused")
    assert wait_until(lambda: desktop.notification_area_shows(PAUSED, "icon-paused-en"),
                      timeout=20, what="the paused icon")
    exports = b.folder / "workspace" / "exports"
    (exports / "h-1__cut.mp4").write_bytes(media(b"cut" * 100, ".mp4"))

    def held():
        shown = b.get("/v1/activity").json()["exports"]
        return any(e["reason"] == "returns are paused" for e in shown)
    wait_until(held, timeout=30, what="the export to wait for the pause")
    assert platform.posts() == []
    # Resumed: it goes out, and the person hears of it.
    desktop.command(TOGGLE_PAUSE)
    platform.wait_for(lambda reqs: [r for r in reqs if r.method == "POST"] or None,
                      timeout=30, what="the upload after resuming")
    wait_for_call(b, "notify ok=1 title=Export returned")

    # Start at login: the installer's value, written and removed.
    subprocess.run(["wine", "reg", "delete", RUN_KEY, "/v", "TevakJianyingBridge", "/f"],
                   env=desktop.full_env(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    desktop.command(START_AT_LOGIN)
    wait_until(lambda: b.image.name in run_value(desktop), timeout=30,
               what="the Run value naming this executable")
    desktop.command(START_AT_LOGIN)
    wait_until(lambda: run_value(desktop) == "", timeout=30, what="the Run value to go")

    desktop.command(QUIT)
    assert b.wait_exit(15) == 0


def menu_groups(b, desktop) -> list[list[str]]:
    """The lines of the icon's menu as it was last opened, by group."""
    before = len([c for c in desktop_calls(b) if c.startswith("menu ")])
    desktop.open_menu()
    wait_until(lambda: len([c for c in desktop_calls(b) if c.startswith("menu ")]) > before,
               timeout=30, what="the menu to open")
    desktop.close_menu()
    shown = [c for c in desktop_calls(b) if c.startswith("menu ")][-1][len("menu "):]
    return [[line.strip("[]") for line in group.strip().split("] [")]
            for group in shown.split(" | ")]


def test_menu_tells_the_version_and_opens_the_log_folder(desktop, bridge, platform):
    b = bridge({"platform_base_url": platform.origin}, env=desktop.env)
    wait_for_call(b, "add ok=1")
    version = b.get("/health").json()["version"]
    groups = menu_groups(b, desktop)
    assert groups[0] == ["Open the status page", "Open the workspace folder"], groups
    # What support asks for, together.
    assert groups[2] == [f"TEVAK Jianying Bridge {version}", "Open the log folder",
                         "Save a support file"], groups
    assert groups[-1] == ["Quit"], groups

    # The version's line does nothing when chosen (its id is none of the commands).
    desktop.command(0)
    desktop.folders.clear()
    desktop.command(OPEN_LOG_FOLDER)
    logs = b.folder / "workspace" / "logs"
    wait_until(lambda: desktop.folders.calls() == [win(logs)], timeout=30,
               what="the log folder to be opened")
    assert (logs / "bridge.log").exists()
    desktop.command(OPEN_WORKSPACE)
    wait_until(lambda: desktop.folders.calls() == [win(logs), win(logs.parent)], timeout=30,
               what="the workspace folder to be opened")
    assert not [e for e in b.get("/v1/activity").json()["events"]
                if e["event"] == "desktop_failed"]
    desktop.command(QUIT)
    assert b.wait_exit(15) == 0


def test_menu_saves_a_support_file_in_the_downloads_folder_and_shows_it(desktop, bridge,
                                                                        platform):
    b = bridge({"platform_base_url": platform.origin, "access_token": TOKEN}, env=desktop.env)
    wait_for_call(b, "add ok=1")
    desktop.folders.clear()
    desktop.command(SAVE_SUPPORT_FILE)
    # Made beside the window's thread: the icon answers while the checks run.
    made = wait_until(lambda: next((e for e in b.get("/v1/activity").json()["events"]
                                    if e["event"] in ("support_file", "support_file_failed")),
                                   None), timeout=60, what="the support file to be made")
    assert made["event"] == "support_file", made
    saved = PureWindowsPath(made["fields"]["file"])
    assert saved.parent.name == "Downloads" and saved.name.startswith("tevak-bridge-support-")
    wait_until(lambda: desktop.folders.calls() == [str(saved.parent)], timeout=30,
               what="the Downloads folder to be shown")
    archive = zipfile.ZipFile(PREFIX / "drive_c" / Path(*saved.parts[1:]))
    assert archive.testzip() is None
    assert {"README.txt", "config.json", "check.txt", "activity.json",
            "logs/bridge.log"} <= set(archive.namelist())
    for name in archive.namelist():
        assert TOKEN.encode() not in archive.read(name), name
    assert json.loads(archive.read("config.json"))["access_token"] == "(set)"
    desktop.command(QUIT)
    assert b.wait_exit(15) == 0


def test_the_pages_open_folder_shows_the_export_folder(desktop, bridge):
    """The status page's "Open folder" of a task, on Windows: the shell is asked to open the
    task's export folder, and only folders where the bridge keeps work."""
    b = bridge({}, env=desktop.env)
    resp = b.create(payload(handoffId="h-open"))
    assert resp.status == 201, resp
    folder = resp.json()["exportDir"]
    own = {"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{b.port}"}
    desktop.folders.clear()
    # Beside the workspace, and out of it through "..": not the bridge's to show.
    for path, status in [(win(b.folder), 404), (folder + "\\.." * 30, 404), (folder, 200)]:
        resp = b.request("POST", "/v1/folders/open", json.dumps({"path": path}).encode(), own)
        assert resp.status == status, (path, resp)
    wait_until(lambda: desktop.folders.calls() == [folder], timeout=30,
               what="the shell to be asked to open the export folder")
    assert b.close_window() == 0


def test_failed_return_is_told_once_and_the_icon_shows_trouble(desktop, bridge, platform):
    path = "/api/projects/proj-7/jianying-handoffs/h-1/return"
    platform.route(path, json_reply({"error": "storage unavailable"}, 503))
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN),
               env=desktop.env)
    wait_for_call(b, "add ok=1")
    assert b.create(payload()).status == 201
    (b.folder / "workspace" / "exports" / "h-1__cut.mp4").write_bytes(media(b"cut", ".mp4"))
    wait_for_call(b, "notify ok=1 title=Return failed")
    wait_for_call(b, "show ok=1 state=trouble")
    assert wait_until(lambda: desktop.notification_area_shows(TROUBLE, "icon-trouble-en"),
                      timeout=20, what="the trouble icon")
    # Later attempts (the second follows after the stability wait) raise nothing more.
    platform.wait_for(lambda reqs: len([r for r in reqs if r.method == "POST"]) >= 2 or None,
                      timeout=30, what="a second attempt")
    assert len([c for c in desktop_calls(b) if c.startswith("notify")]) == 1


def test_a_misspelled_member_is_told_once_and_its_value_used(desktop, bridge, platform):
    b = bridge(dict(FAST, platform_base_ur=platform.origin, access_token=TOKEN),
               env=desktop.env)
    wait_for_call(b, "add ok=1")
    wait_for_call(b, "notify ok=1 title=A setting is misspelled")
    wait_for_look(b, "state=trouble tip=TEVAK Jianying Bridge\\u000ANot set up yet")
    resp = b.request("POST", "/v1/config/use-kept", json.dumps({"member": "platform_base_ur"}).encode(),
                     {"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{b.port}"})
    assert resp.status == 200, resp

    def configured():
        try:
            return b.get("/v1/config").json()["platform_base_url"] == platform.origin
        except OSError:
            return False
    wait_until(configured, timeout=30, what="the bridge started again with the setting")
    # Started again within the process: a new icon, running, and no second notification.
    wait_for_look(b, "state=running")
    assert not [c for c in desktop_calls(b) if c.startswith("notify")]
    assert b.proc.poll() is None
    desktop.command(QUIT)
    assert b.wait_exit(15) == 0


def test_texts_follow_a_chinese_windows(desktop, bridge, platform):
    chinese = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}
    # A platform is configured: without one the icon says it is not set up.
    b = bridge({"platform_base_url": platform.origin}, env={**desktop.env, **chinese})
    wait_for_call(b, "add ok=1")
    # The icon may be added before the bridge has told it its state; the next show says it.
    wait_for_look(b, "tip=TEVAK 剪映桥接\\u000A运行中")
    desktop.open_menu()
    time.sleep(1)
    desktop.screen("menu-zh")
    desktop.close_menu()
    version = b.get("/health").json()["version"]
    assert [f"TEVAK 剪映桥接 {version}", "打开日志文件夹", "保存支持文件"] in menu_groups(b, desktop)
    desktop.command(TOGGLE_PAUSE)
    assert "回传已暂停" in wait_for_call(b, "show ok=1 state=paused")
    desktop.command(TOGGLE_PAUSE)
    desktop.command(QUIT)
    assert b.wait_exit(15) == 0


# --------------------------------------------------------------------------
# --open and a second start
# --------------------------------------------------------------------------

def test_open_starts_the_bridge_then_opens_its_page(desktop, bridge):
    desktop.browser.clear()
    port = free_port()
    b = bridge({"listen_port": port}, args=None, env=desktop.env, wait=False)
    b.wait_ready()
    # A second start, with --open and without (as by hand): the page of the running bridge.
    for args in (["--open"], []):
        desktop.browser.clear()
        again = bridge({"listen_port": port}, args=[*args, "--config", win(b.config_path)],
                       env=desktop.env, wait=False)
        assert again.wait_exit(30) == 0, again.stderr()
        wait_until(lambda: f"http://127.0.0.1:{port}/" in desktop.browser.calls(), timeout=30,
                   what="the page of the running bridge")
    assert b.get("/health").status == 200
    assert b.close_window() == 0

    # None runs: --open starts one and opens its page once it listens.
    desktop.browser.clear()
    fresh = bridge({"listen_port": port}, args=["--open", "--config", win(b.config_path)],
                   env=desktop.env, wait=False)
    fresh.port = port
    fresh.wait_ready()
    wait_until(lambda: f"http://127.0.0.1:{port}/" in desktop.browser.calls(), timeout=30,
               what="the page of the bridge --open started")


# --------------------------------------------------------------------------
# a start that fails
# --------------------------------------------------------------------------

@pytest.mark.parametrize("language", ["en", "zh"])
def test_broken_configuration_is_shown_in_a_message_box_and_logged(desktop, tmp_path, language):
    extra = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"} if language == "zh" else {}
    config = tmp_path / "config.json"
    config.write_text('{"listen_port": 18999, "workspace_dir": 3}')
    # Started as Explorer starts it: no console, standard handles that lead nowhere.
    started = subprocess.Popen(["wine", str(DESKTOP_PROBE), "run", win(BRIDGE_EXE), "--config",
                                win(config)], env=desktop.full_env(extra),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def box():
            rc, texts = desktop.probe("box", BOX_TITLE[language], extra=extra)
            return texts if rc == 0 else None
        # The box is pressed by the probe once its texts are read; a screenshot comes first.
        wait_until(lambda: desktop.probe("find", BOX_TITLE[language])[0] == 0, timeout=30,
                   what="the message box")
        desktop.screen(f"start-failed-{language}")
        texts = wait_until(box, timeout=30, what="the message box")
        assert win(config) in texts
        assert "Configuration member workspace_dir must be a string" in texts
        assert started.wait(30) == 1
    finally:
        if started.poll() is None:
            started.kill()
    log = (PREFIX / "drive_c" / "users" / getpass.getuser() / "AppData" / "Local" / "TEVAK"
           / "JianyingBridge" / "workspace" / "logs" / "bridge.log")
    assert f"start_failed config={win(config)}" in log.read_text(encoding="utf-8")


def test_a_failure_with_a_console_or_check_shows_no_box(desktop, bridge, tmp_path):
    config = tmp_path / "config.json"
    config.write_text('{"listen_port": 18999, "workspace_dir": 3}')
    for args in (["--config", win(config)], ["--check", "--config", win(config)]):
        b = bridge(None, args=args, env=desktop.env, wait=False)
        assert b.wait_exit(30) == 1
        assert "workspace_dir" in b.stderr() + b.stdout()
        assert desktop.probe("box", BOX_TITLE["en"])[0] == 1


# --------------------------------------------------------------------------
# the installer, run by a person
# --------------------------------------------------------------------------

# The installer's window title by language (the page's name follows it).
SETUP_TITLE = {"en_US.UTF-8": "TEVAK Jianying Bridge Setup", "zh_CN.UTF-8": "TEVAK Jianying Bridge 安装"}


class SetupRun:
    """The installer run by a person: its pages read through desktop_probe.exe, its keys
    pressed on the virtual display."""

    def __init__(self, desktop, setup: Path, locale: str):
        self.desktop = desktop
        self.title = SETUP_TITLE[locale]
        env = desktop.full_env({"LANG": locale, "LC_ALL": locale})
        self.proc = subprocess.Popen(["wine", str(setup)], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def texts(self) -> str:
        rc, out = self.desktop.probe("texts", self.title)
        return out if rc == 0 else ""

    def page(self, words: str):
        wait_until(lambda: words in self.texts(), timeout=30, what=f"the page with {words!r}")

    def keys(self, *names):
        subprocess.run(["xdotool", "key", "--delay", "60", *names],
                       env=self.desktop.full_env(), check=True)

    def next_page(self):
        """Return on a page whose words the test need not know: waits for the next one."""
        before = wait_until(self.texts, timeout=30, what="the installer's window")
        self.keys("Return")
        wait_until(lambda: self.texts() not in ("", before), timeout=30, what="the next page")

    def type(self, text: str):
        subprocess.run(["xdotool", "type", "--delay", "30", text], env=self.desktop.full_env(),
                       check=True)


@pytest.fixture
def installing(desktop, setup_exe):
    """The person's data folder, empty before the test; the installer, started by the test
    with `installing.start()`; after the test nothing installed and no data folder."""
    data_root = (PREFIX / "drive_c" / "users" / getpass.getuser() / "AppData" / "Local" / "TEVAK"
                 / "JianyingBridge")
    programs = data_root.parent.parent / "Programs" / "TEVAK Jianying Bridge"
    shutil.rmtree(data_root, ignore_errors=True)
    runs = []

    class Installing:
        root = data_root

        @staticmethod
        def start(locale: str = "en_US.UTF-8") -> SetupRun:
            runs.append(SetupRun(desktop, setup_exe, locale))
            return runs[-1]

        @staticmethod
        def config() -> dict:
            return json.loads((data_root / "config.json").read_text(encoding="utf-8"))

    try:
        yield Installing
    finally:
        for run in runs:
            if run.proc.poll() is None:
                run.proc.kill()
        if (programs / "uninstall.exe").exists():
            desktop.wine("wine", str(programs / "uninstall.exe"), "/S")
            wait_until(lambda: not (programs / "uninstall.exe").exists(), timeout=60,
                       what="the uninstaller to finish")
        shutil.rmtree(data_root, ignore_errors=True)


def test_the_installer_asks_for_the_platform_and_writes_it(installing, desktop):
    """An interactive install with no platform anywhere: the welcome page, the platform page
    (an address of the wrong form is refused and asked again), and the address and token typed
    there end in the configuration through the same code as IT's settings."""
    run = installing.start()
    run.page("Welcome to")
    desktop.screen("installer-welcome-en")
    run.keys("Return")
    run.page("Choose Components")
    run.keys("Return")
    run.page("Choose Install Location")
    run.keys("Return")
    run.page("Platform address")
    desktop.screen("installer-platform-en")
    run.type("ftp://platform.studio.example")
    run.keys("Return")
    run.page("must begin with https://")
    run.keys("Return")  # the message box's OK
    wait_until(lambda: "must begin with" not in run.texts(), timeout=30, what="the box to go")
    run.keys("Home", "shift+End", "BackSpace")
    run.type("https://platform.studio.example")
    run.keys("Tab")
    run.type("tok-typed")
    run.keys("Return")
    run.page("Completing")
    run.keys("space", "Return")  # the status page left unopened, then Finish
    assert run.proc.wait(60) == 0
    config = installing.config()
    assert config["platform_base_url"] == "https://platform.studio.example"
    assert config["access_token"] == "tok-typed"


def test_the_installer_does_not_ask_again_when_the_platform_is_set(installing):
    """Over a configuration that names its platform (an upgrade), the platform page is passed
    over, and the address stays."""
    installing.root.mkdir(parents=True)
    (installing.root / "config.json").write_text(
        '{\n  "platform_base_url": "https://kept.studio.example",\n  "access_token": "kept"\n}\n',
        encoding="utf-8")
    run = installing.start()
    run.page("Welcome to")
    run.keys("Return")
    run.page("Choose Components")
    run.keys("Return")
    run.page("Choose Install Location")
    run.keys("Return")  # Install: the next page is the installation itself
    run.page("Completing")
    assert "Platform address" not in run.texts()
    run.keys("space", "Return")
    assert run.proc.wait(60) == 0
    config = installing.config()
    assert config["platform_base_url"] == "https://kept.studio.example"
    assert config["access_token"] == "kept"


def test_the_platform_page_speaks_chinese(installing, desktop):
    run = installing.start("zh_CN.UTF-8")
    for _ in range(3):  # welcome, components, folder
        run.next_page()
    run.page("平台地址（https://…）：")
    assert "访问令牌（可选）：" in run.texts()
    desktop.screen("installer-platform-zh")
    run.type("https://platform.studio.example")
    run.keys("Return")
    wait_until(lambda: "平台地址" not in run.texts(), timeout=60, what="the installation")
    run.page("打开状态页")
    run.keys("space", "Return")
    assert run.proc.wait(60) == 0
    assert installing.config()["platform_base_url"] == "https://platform.studio.example"
