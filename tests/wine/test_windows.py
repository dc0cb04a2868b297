"""The Windows executable under Wine: start-up and stop, the command line, creation with a
download, the return of an export, and the editor start, with Windows' expectations
(paths in Windows form, CR LF in written JSON, the data root under LOCALAPPDATA)."""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import time
import xml.etree.ElementTree as ET

import pefile
import pytest

from conftest import (BRIDGE_EXE, PLANTED_DLL, SEND_SESSION_END, STAND_IN_EDITOR, STAND_IN_TASKLIST, free_port, local_app_data, unix,
                      media, wait_until, win, wine_env)
from pathlib import Path
from polling import project_version
from fake_platform import Reply, redirect_reply, resumable_reply

TOKEN = "acc-tok"
HANDOFF_TOKEN = "ht-secret"
MEDIA = bytes(range(256)) * 4100 + b"tail"  # a little over 1 MiB: more than one piece
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}


def payload(**members) -> dict:
    base = {"handoffId": "h-1", "projectId": "proj-7", "taskId": "task-5",
            "sourceNodeId": "node-1", "sourceVersionId": "ver-3",
            "sourceMediaUrl": "D:\\footage\\clip.mp4", "createdBy": "编辑 Lin",
            "createdAt": 1700000000.5, "handoffToken": HANDOFF_TOKEN}
    base.update(members)
    return base


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


# --------------------------------------------------------------------------
# the program
# --------------------------------------------------------------------------

def test_help_prints_usage_on_the_parent_console(bridge):
    b = bridge(args=["--help"], wait=False)
    assert b.wait_exit() == 0
    assert "usage" in b.stdout().lower()
    assert "TEVAK Jianying Bridge" in b.stdout()


@pytest.mark.parametrize("args", [["--bogus"], ["stray"]], ids=["unknown-option", "positional"])
def test_bad_command_line_exits_2_with_usage(bridge, args):
    b = bridge(args=args, wait=False)
    assert b.wait_exit() == 2
    assert "usage" in b.stderr().lower()


def test_starts_and_stops_on_its_window_closing(bridge, tmp_path):
    # A Chinese folder named through an abbreviated option: wide arguments all the way.
    folder = tmp_path / "配置"
    folder.mkdir()
    port = free_port()
    config_path = folder / "config.json"
    config_path.write_text(json.dumps({"listen_port": port,
                                       "workspace_dir": win(tmp_path / "工作区")}))
    b = bridge(args=["--conf", win(config_path)], wait=False)
    b.port, b.config_path = port, config_path
    b.wait_ready()
    print(f"start to listening under Wine: {b.listening_after:.2f} s")

    config = b.read_config()
    assert b.get("/health").json() == {"name": "TEVAK Jianying Bridge", "version": "0.1.1",
                                       "ok": True, "workspaceDir": win(tmp_path / "工作区")}
    assert (tmp_path / "工作区" / "handoffs").is_dir()
    assert config_path.read_bytes().count(b"\r\n") == len(config) + 2
    assert b.close_window() == 0


def test_window_closing_stops_it_even_with_a_stalled_client(bridge):
    b = bridge({})
    with socket.create_connection(("127.0.0.1", b.port)) as stalled:
        stalled.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")  # never finished
        assert b.get("/health").status == 200
        # Well before the 30 s the stalled request would otherwise hold its thread.
        assert b.close_window(timeout=10) == 0


def test_session_end_stops_it_but_a_query_alone_does_not(bridge):
    b = bridge({})

    def send(*args) -> int:
        return subprocess.run(["wine", str(SEND_SESSION_END), *args], env=wine_env(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=60).returncode

    # Another program may still veto the log-off: the bridge agrees and serves on.
    assert send("query-only") == 0
    assert b.get("/health").status == 200
    assert send() == 0
    assert b.wait_exit(10) == 0


def test_port_held_by_another_program_is_said_so(bridge):
    # A second bridge on the port opens the first one's page instead (see test_desktop.py);
    # anything else holding it is a start that fails.
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        second = bridge({"listen_port": port}, wait=False)
        assert second.wait_exit(30) not in (0, None)
        assert f"127.0.0.1:{port}: the port is already in use" in second.stderr()


def test_second_copy_opens_the_page_of_the_first(bridge, browser_stand_in):
    first = bridge({})
    browser_stand_in.clear()
    second = bridge({"listen_port": first.port}, wait=False)
    assert second.wait_exit(30) == 0, second.stderr()
    wait_until(lambda: f"http://127.0.0.1:{first.port}/" in browser_stand_in.calls(),
               timeout=30, what="the first bridge's page to be opened")
    assert first.get("/health").status == 200


def test_data_root_lies_under_local_app_data(bridge):
    root = local_app_data() / "TEVAK" / "JianyingBridge"
    shutil.rmtree(root, ignore_errors=True)
    # Nothing else may listen on the default port for this test to mean anything.
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", 18787)) == 0:
            pytest.skip("port 18787 is in use on this machine")
    b = bridge(args=[], wait=False)
    b.port = 18787
    b.wait_ready()
    saved = wait_until(lambda: (root / "config.json").exists() and root / "config.json")
    text = saved.read_bytes()
    assert b"\r\n" in text and b"\n" not in text.replace(b"\r\n", b"")
    assert (root / "workspace" / "handoffs").is_dir()
    assert b.close_window() == 0
    shutil.rmtree(root, ignore_errors=True)


# --------------------------------------------------------------------------
# creation with a download, and the editor
# --------------------------------------------------------------------------

@pytest.mark.parametrize("scheme", ["http", "https"])
def test_creation_downloads_the_source_and_starts_the_editor(bridge, request, tmp_path, scheme):
    plat = request.getfixturevalue("platform" if scheme == "http" else "https_platform")
    plat.serve_media("/media/clip.mp4", MEDIA)
    editor_dir = tmp_path / "editor 剪映"
    editor_dir.mkdir()
    editor = editor_dir / "JianyingPro.exe"
    shutil.copyfile(STAND_IN_EDITOR, editor)
    # Wine rejects certificates issued for IP addresses: HTTPS goes to localhost.
    host = "localhost" if scheme == "https" else "127.0.0.1"
    base = f"{plat.scheme}://{host}:{plat.port}"
    workspace = tmp_path / "工作区"
    b = bridge({"platform_base_url": base, "access_token": TOKEN,
                "workspace_dir": win(workspace), "jianying_executable": win(editor)})

    resp = b.create(payload(sourceMediaUrl="/media/clip.mp4", canvasKey="canvas",
                            sourceFileName="片段 1"))

    assert resp.status == 201, resp
    reply = resp.json()
    source = workspace / "handoffs" / "canvas" / "source" / "片段 1.mp4"
    assert reply["sourcePath"] == win(source)
    assert reply["workspaceDir"] == win(workspace)
    assert source.read_bytes() == MEDIA
    manifest = workspace / "handoffs" / "canvas" / "manifests" / "h-1.json"
    written = manifest.read_bytes()
    assert written.endswith(b"}\r\n") and b"\n" not in written.replace(b"\r\n", b"")
    [got] = plat.requests
    assert got.header_all("Authorization") == [f"Bearer {TOKEN}"]

    assert reply["jianyingLaunchStatus"] == "launched"
    started = wait_until(lambda: (editor_dir / "editor-started.txt").exists()
                         and (editor_dir / "editor-started.txt").read_text(), what="the editor")
    assert started.strip() == win(editor_dir)


@pytest.mark.parametrize("kind", ["redirect-to-missing", "body-cut-short"])
def test_failed_download_leaves_nothing_and_answers_502(bridge, platform, kind):
    if kind == "redirect-to-missing":
        platform.route("/media/clip.mp4", redirect_reply("/media/missing.mp4"))
    else:
        platform.route("/media/clip.mp4", Reply(status=200, body=MEDIA[:300000], kind="short",
                                                declared_length=len(MEDIA)))
    b = bridge({"platform_base_url": platform.origin, "access_token": TOKEN})
    resp = b.create(payload(sourceMediaUrl="/media/clip.mp4"))
    assert resp.status == 502, resp
    assert resp.json()["code"] == "download_failed"
    handoffs = b.folder / "workspace" / "handoffs"
    assert not [p for p in handoffs.rglob("*") if p.is_file()]
    if kind == "redirect-to-missing":
        # Followed by hand, on the same origin, with the bearer still sent.
        [_, second] = platform.requests
        assert second.path == "/media/missing.mp4"
        assert second.header_all("Authorization") == [f"Bearer {TOKEN}"]


@pytest.mark.parametrize("case", ["cannot_connect", "name_not_found", "refused"])
def test_a_failed_download_is_told_by_its_kind(bridge, platform, case):
    # WinHTTP's codes, sorted by the transport into what people are told.
    url = {"cannot_connect": f"http://127.0.0.1:{free_port()}/media/clip.mp4",
           "name_not_found": "http://no-such-host.invalid/media/clip.mp4",
           "refused": platform.url("/media/missing.mp4")}[case]
    b = bridge({})
    resp = b.create(payload(sourceMediaUrl=url))
    assert resp.status == 502, resp
    [event] = [e for e in b.get("/v1/activity").json()["events"]
               if e["event"] == "download_failed"]
    assert event["fields"]["kind"] == case, event


@pytest.mark.parametrize("validator", [dict(etag='"v1"'),
                                       dict(etag=None, last_modified="Wed, 21 Oct 2015 07:28:00 GMT")],
                         ids=["etag", "last-modified"])
def test_a_cut_download_is_resumed_by_the_same_creation(bridge, platform, validator):
    cut = 300001
    platform.route("/media/clip.mp4", resumable_reply(MEDIA, cut_after=cut, **validator),
                   resumable_reply(MEDIA, **validator))
    b = bridge({"platform_base_url": platform.origin, "access_token": TOKEN})
    resp = b.create(payload(sourceMediaUrl="/media/clip.mp4"))
    assert resp.status == 201, resp
    first, second = platform.requests
    assert (first.range, second.range) == (None, f"bytes={cut}-")
    assert second.header("If-Range") == (validator.get("etag") or validator.get("last_modified"))
    source = b.folder / "workspace" / "handoffs" / "h-1" / "source"
    assert (source / "clip.mp4").read_bytes() == MEDIA
    assert sorted(p.name for p in source.iterdir()) == ["clip.mp4"]


@pytest.fixture
def stand_in_tasklist():
    """Wine's tasklist prints nothing: the stand-in takes its place in the prefix's system
    folder, where the bridge looks for it, for the length of a test."""
    target = Path(wine_env()["WINEPREFIX"]) / "drive_c" / "windows" / "system32" / "tasklist.exe"
    saved = target.read_bytes()
    shutil.copyfile(STAND_IN_TASKLIST, target)
    yield
    target.write_bytes(saved)


GBK_HEADER = ("映像名称                       PID 会话名              会话#       内存使用\r\n"
              "========================= ======== ================ =========== ============\r\n")


@pytest.mark.parametrize("listing, status", [
    ((GBK_HEADER + "JianyingPro.exe               4242 Console                    1    "
      "123,456 K\r\n").encode("gbk"), "already_running"),
    ("信息: 没有运行的任务匹配指定标准。\r\n".encode("gbk"), "launched"),
    # Not text in code page 936: taken as an empty listing, whatever ASCII it holds.
    (b"\x81\x7fJianyingPro.exe\r\n", "launched"),
], ids=["editor-listed", "editor-not-listed", "not-in-the-code-page"])
def test_editor_listing_is_read_in_the_ansi_code_page(bridge, tmp_path, stand_in_tasklist,
                                                      listing, status):
    canned = tmp_path / "tasklist.out"
    canned.write_bytes(listing)
    editor_dir = tmp_path / "editor"
    editor_dir.mkdir()
    shutil.copyfile(STAND_IN_EDITOR, editor_dir / "JianyingPro.exe")
    # LANG chooses Wine's ANSI code page: 936 (GBK) for Simplified Chinese; the override
    # makes Wine run the stand-in rather than its built-in tasklist.
    b = bridge({"jianying_executable": win(editor_dir / "JianyingPro.exe")},
               env={"LANG": "zh_CN.UTF-8", "STAND_IN_TASKLIST_OUTPUT": win(canned),
                    "WINEDLLOVERRIDES": wine_env()["WINEDLLOVERRIDES"] + ";tasklist.exe=n"})
    resp = b.create(payload())
    assert resp.status == 201, resp
    assert resp.json()["jianyingLaunchStatus"] == status
    if status == "launched":
        wait_until(lambda: (editor_dir / "editor-started.txt").exists(), what="the editor")


# --------------------------------------------------------------------------
# the return of an export
# --------------------------------------------------------------------------

@pytest.mark.parametrize("scheme", ["http", "https"])
def test_export_is_uploaded_and_recorded(bridge, request, scheme):
    platform = request.getfixturevalue("platform" if scheme == "http" else "https_platform")
    host = "localhost" if scheme == "https" else "127.0.0.1"
    b = bridge(dict(FAST, platform_base_url=f"{platform.scheme}://{host}:{platform.port}",
                    access_token=TOKEN))
    assert b.create(payload()).status == 201
    data = media(os.urandom(1536 * 1024), ".mp4")
    exports = b.folder / "workspace" / "exports"
    staging = b.folder / "staging.part"
    staging.write_bytes(data)
    os.replace(staging, exports / "h-1__成片.mp4")

    path = "/api/projects/proj-7/jianying-handoffs/h-1/return"
    [got] = platform.wait_for(lambda reqs: [r for r in reqs if r.method == "POST"] or None,
                              timeout=30, what="the upload")
    assert got.path == path
    assert got.header_all("Authorization") == [f"Bearer {TOKEN}"]
    assert got.header_all("X-Jianying-Handoff-Token") == [HANDOFF_TOKEN]
    assert got.header_all("Content-Length") == [str(len(data))]
    assert got.header_all("Transfer-Encoding") == []
    assert got.header_all("User-Agent") == [f"tevak-jianying-bridge/{project_version()} (Windows)"]
    assert (got.body_length, got.body_sha256) == (len(data), sha256(data))

    manifest = b.folder / "workspace" / "handoffs" / "h-1" / "manifest.json"

    def returned():
        try:
            text = manifest.read_bytes()
        except OSError:
            return None
        return text if b'"status": "returned"' in text else None
    text = wait_until(returned, timeout=30, what="the return to be recorded")
    assert sha256(data).encode() in text
    assert b"\r\n" in text


def test_upload_redirected_to_another_origin_carries_no_token(bridge, platform, other_platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN))
    path = "/api/projects/proj-7/jianying-handoffs/h-1/return"
    platform.route(path, redirect_reply(other_platform.url("/elsewhere"), 303))
    assert b.create(payload()).status == 201
    exports = b.folder / "workspace" / "exports"
    staging = b.folder / "staging.part"
    staging.write_bytes(media(b"cut", ".mp4"))
    os.replace(staging, exports / "h-1__cut.mp4")

    [got] = other_platform.wait_for(lambda reqs: reqs or None, timeout=30, what="the redirect")
    assert got.method == "GET"
    assert got.header_all("Authorization") == []
    assert got.header_all("X-Jianying-Handoff-Token") == []
    assert got.header_all("Content-Length") in ([], ["0"])


def test_export_in_a_handoff_folder_is_returned_on_its_notification(bridge, platform):
    # An hour between scans: within the test only a notified change brings the scan that
    # returns the export, and the activity feed's last scan moves on with it.
    b = bridge({"export_poll_seconds": 3600, "export_stable_seconds": 0.3,
                "platform_base_url": platform.origin, "access_token": TOKEN})

    def last_scan() -> float:
        return b.get("/v1/activity").json()["watcher"]["lastScan"]

    # An export the first walk found would prove nothing.
    first_scan = wait_until(last_scan, what="the first scan")
    resp = b.create(payload(projectName="Show", taskNo="T-1"))
    assert resp.status == 201, resp
    folder = unix(resp.json()["exportDir"])
    assert folder.parent.name == "T-1"
    folder.mkdir(parents=True, exist_ok=True)
    staging = b.folder / "staging.part"
    staging.write_bytes(media(b"cut" * 1000, ".mp4"))
    os.replace(staging, folder / "final cut.mp4")

    [got] = platform.wait_for(lambda reqs: [r for r in reqs if r.method == "POST"] or None,
                              timeout=60, what="the upload")
    assert got.path == "/api/projects/proj-7/jianying-handoffs/h-1/return"
    assert got.header_all("X-Jianying-Filename") == ["final%20cut.mp4"]
    assert got.body_length == len(media(b"cut" * 1000, ".mp4"))
    assert last_scan() > first_scan


def test_a_task_sent_again_keeps_its_returns_across_a_restart(bridge, platform, tmp_path):
    # The first handoff's returns stay its own and "returned" after two more handoffs of the
    # task and a restart: none is shown as unmatched, none is sent to the newer handoffs.
    config = dict(FAST, platform_base_url=platform.origin, access_token=TOKEN,
                  workspace_dir=win(tmp_path / "ws"))
    b = bridge(config)
    task = dict(projectName="Show", taskNo="T-1")
    resp = b.create(payload(handoffId="w1", createdAt=1700000000.0, **task))
    assert resp.status == 201, resp
    folder = unix(resp.json()["exportDir"])
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("cut.mp4", "w1__take 2.mp4"):
        staging = b.folder / "staging.part"
        staging.write_bytes(media(name.encode() * 500, name))
        os.replace(staging, folder / name)
    returns = "/api/projects/proj-7/jianying-handoffs/w1/return"
    platform.wait_for(lambda reqs: len([r for r in reqs if r.path == returns]) >= 2 or None,
                      timeout=60, what="both returns of w1")

    def manifest_returns():
        try:
            m = json.loads((folder.parent / "manifest.json").read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return None
        return len(m["returned_exports"]) == 2 or None
    wait_until(manifest_returns, timeout=30, what="w1's returns recorded")
    for hid, created in (("w2", 1700000100.0), ("w3", 1700000200.0)):
        assert b.create(payload(handoffId=hid, createdAt=created, **task)).status == 201
    assert b.close_window() == 0

    again = bridge(config)

    def shown():
        exports = {e["fileName"]: e for e in again.get("/v1/activity").json()["exports"]}
        looks = {n: (e["look"], e["handoffId"]) for n, e in exports.items()}
        want = {"cut.mp4": ("returned", "w1"), "w1__take 2.mp4": ("returned", "w1")}
        return looks if all(looks.get(n) == w for n, w in want.items()) else None
    looks = wait_until(shown, timeout=60, what="the old returns shown as returned")
    assert "unmatched" not in [look for look, _ in looks.values()]
    time.sleep(2.0)  # a few more passes, in which nothing may be sent
    assert again.get("/v1/activity").json()["attention"]["level"] == "ok"
    assert len([r for r in platform.requests if r.path == returns]) == 2
    assert not [r for r in platform.requests if r.method == "POST" and r.path != returns]


def test_ids_of_one_name_on_windows_are_one_handoff_and_device_names_are_cleaned(bridge, platform):
    # Windows takes "Case1" and "case1" for one folder name: the second is refused, so that an
    # export named "Case1__cut.mp4" can only reach the handoff it names.
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN))
    assert b.create(payload(handoffId="Case1")).status == 201
    resp = b.create(payload(handoffId="case1"))
    assert resp.status == 409, resp
    assert resp.json()["code"] == "handoff_id_conflict"
    # A canvas key, an episode code and a task number that Windows reserves as device names.
    platform.serve_media("/media/con.mp4", b"media")
    resp = b.create(payload(handoffId="dev-1", canvasKey="NUL", projectName="Demo", taskNo="AUX",
                            episodeCode="COM1", sourceMediaUrl="/media/con.mp4"))
    assert resp.status == 201, resp
    source = unix(resp.json()["sourcePath"])
    assert source.read_bytes() == b"media"
    assert [source.parent.parent.name, source.name] == ["AUX_", "con_.mp4"]
    assert source.parent.parent.parent.parent.name == "COM1_"


def test_libraries_planted_beside_the_executable_are_not_loaded(bridge, platform, tmp_path):
    # A copy run from Downloads: whoever can write there puts libraries of the names the
    # bridge loads beside it. Wine is told to prefer such files, as Windows would. (Not
    # bcrypt here: Wine's own winhttp imports it and finds it beside the program whatever
    # the program asked for; Windows' loader searches a library's imports as it was told.)
    folder = tmp_path / "bridge-0"
    folder.mkdir()
    for name in ("winhttp.dll", "mswsock.dll", "iphlpapi.dll"):
        shutil.copyfile(PLANTED_DLL, folder / name)
    marker = tmp_path / "planted-loaded.txt"
    env = {"PLANTED_DLL_MARKER": win(marker),
           "WINEDLLOVERRIDES": "winemenubuilder.exe=d;mscoree=d;mshtml=d;"
                               "winhttp,mswsock,iphlpapi=n,b"}
    platform.serve_media("/media/clip.mp4", MEDIA)
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN), env=env)
    # Every library in use: the server accepts (mswsock), a download (winhttp), a digest and
    # an upload of an export (bcrypt, winhttp), the peer lookup (iphlpapi).
    resp = b.create(payload(sourceMediaUrl="/media/clip.mp4"))
    assert resp.status == 201, resp
    exports = b.folder / "workspace" / "exports"
    staging = b.folder / "staging.part"
    staging.write_bytes(media(b"cut", ".mp4"))
    os.replace(staging, exports / "h-1__cut.mp4")
    platform.wait_for(lambda reqs: [r for r in reqs if r.method == "POST"] or None,
                      timeout=30, what="the upload")
    assert not marker.exists(), f"a planted library was loaded: {marker.read_text()}"


def test_executable_carries_its_icons_and_version_information():
    # What Explorer shows in the file's properties: the strings of the version resource are
    # UTF-16, each name followed by its value.
    data = BRIDGE_EXE.read_bytes()

    def pair(name: str, value: str) -> bool:
        key = name.encode("utf-16-le") + b"\0\0"
        at = data.find(key)
        return at >= 0 and value.encode("utf-16-le") in data[at:at + 4 * len(name) + 4 * len(value) + 16]
    assert pair("ProductName", "TEVAK Jianying Bridge")
    assert pair("CompanyName", "TEVAK")
    version = project_version()
    assert pair("ProductVersion", version)
    assert pair("FileVersion", version)


def application_manifest(exe: Path) -> ET.Element:
    """The manifest Windows reads before the program starts: resource type 24, id 1."""
    pe = pefile.PE(str(exe), fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    [kind] = [e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries
              if e.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]]
    [name] = kind.directory.entries
    assert name.id == 1, "the process manifest has id 1"
    [language] = name.directory.entries
    data = language.data.struct
    return ET.fromstring(pe.get_data(data.OffsetToData, data.Size))


def test_executable_carries_its_application_manifest():
    root = application_manifest(BRIDGE_EXE)
    ns = {"asm1": "urn:schemas-microsoft-com:asm.v1", "asm3": "urn:schemas-microsoft-com:asm.v3",
          "compat": "urn:schemas-microsoft-com:compatibility.v1",
          "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
          "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}

    def text(path: str) -> str:
        found = root.find(path, ns)
        assert found is not None, path
        return (found.text or "").strip()

    settings = "asm3:application/asm3:windowsSettings/"
    assert text(settings + "ws2016:longPathAware") == "true"
    assert text(settings + "ws2016:dpiAwareness") == "PerMonitorV2"
    assert text(settings + "ws2005:dpiAware") == "true/pm"
    oses = [e.get("Id") for e in root.findall("compat:compatibility/compat:application/"
                                              "compat:supportedOS", ns)]
    assert oses == ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]  # Windows 10 and 11
    [level] = root.findall("asm3:trustInfo/asm3:security/asm3:requestedPrivileges/"
                           "asm3:requestedExecutionLevel", ns)
    assert (level.get("level"), level.get("uiAccess")) == ("asInvoker", "false")
    [controls] = [e for e in root.findall("asm1:dependency/asm1:dependentAssembly/"
                                          "asm1:assemblyIdentity", ns)]
    assert (controls.get("name"), controls.get("version"), controls.get("publicKeyToken")) == \
        ("Microsoft.Windows.Common-Controls", "6.0.0.0", "6595b64144ccf1df")
    assert root.find("asm1:assemblyIdentity", ns).get("version") == project_version() + ".0"
