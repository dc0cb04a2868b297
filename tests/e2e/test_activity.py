"""What a user can see of the bridge: the log file, the activity feed and the self-check."""

import json
import os
import re
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import BRIDGE_EXE, drop_export, free_port, payload, wait_manifest, wait_until
from fake_platform import FakePlatform, Reply, TestCA, json_reply, media_reply

ACCESS_TOKEN = "ACC-SECRET-1"
HANDOFF_TOKEN = "HT-SECRET-2"
SIGNATURE = "SIG-SECRET-3"
SECRETS = (ACCESS_TOKEN, HANDOFF_TOKEN, SIGNATURE)
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}
MiB = 1024 * 1024

LINE = re.compile(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (INFO|WARN|ERROR) [a-z_]+'
                  r'( [a-z0-9_]+=("([^"\\]|\\.)*"|[^ "=]+))*$')


def log_of(b) -> str:
    return (b.root / "logs" / "bridge.log").read_text(encoding="utf-8")


def events(text: str) -> list:
    return [line.split(" ")[2] for line in text.splitlines()]


def feed(b) -> dict:
    resp = b.get("/v1/activity")
    assert resp.status == 200, resp
    return resp.json()


def test_log_has_every_family_and_no_secret(bridge, platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=ACCESS_TOKEN))
    platform.serve_media("/media/clip.mp4", b"m" * 5000)
    signed = platform.url(f"/media/clip.mp4?sig={SIGNATURE}")
    # a download that arrives, one that fails, a creation refused
    assert b.create(payload(handoffId="h-ok", sourceMediaUrl=signed,
                            handoffToken=HANDOFF_TOKEN)).status == 201
    platform.route("/media/gone.mp4", Reply(status=404))
    assert b.create(payload(handoffId="h-404", handoffToken=HANDOFF_TOKEN,
                            sourceMediaUrl=platform.url(f"/media/gone.mp4?sig={SIGNATURE}"))
                    ).status == 502
    assert b.create(payload(handoffId="../x")).status == 400
    # an export returned, one the platform refuses, a manifest the scan cannot read
    ret = "/api/projects/proj-77/jianying-handoffs/h-ok/return"
    platform.route(ret, json_reply({"ok": True}))
    drop_export(b, b.exports_dir, "h-ok__cut.mp4", b"c" * 3000)
    wait_manifest(b.handoffs_dir / "h-ok" / "manifest.json",
                  lambda m: m["status"] == "returned", "returned")
    assert b.create(payload(handoffId="h-500", handoffToken=HANDOFF_TOKEN)).status == 201
    platform.route("/api/projects/proj-77/jianying-handoffs/h-500/return", Reply(status=500))
    drop_export(b, b.exports_dir, "h-500__cut.mp4", b"f" * 3000)
    wait_until(lambda: any(e["state"] == "failed" for e in feed(b)["exports"]),
               what="the refused export in the feed")
    broken = b.handoffs_dir / "broken" / "manifests"
    broken.mkdir(parents=True)
    (broken / "b.json").write_text("{not json")
    (b.handoffs_dir / "broken" / "exports").mkdir()
    drop_export(b, b.handoffs_dir / "broken" / "exports", "x.mp4", b"x")
    broken_manifest = broken / "b.json"
    wait_until(lambda: f"scan_failed path={broken_manifest} " in log_of(b),
               what="the manifest that cannot be used, named in the log")
    assert b.stop() == 0

    text = log_of(b)
    for line in text.splitlines():
        assert LINE.match(line), line
    names = set(events(text))
    for family in ["start", "stop", "request", "handoff_created", "handoff_refused", "editor",
                   "download_started", "download_finished", "download_failed", "export_waiting",
                   "export_uploading", "export_returned", "export_failed", "upload_started",
                   "upload_finished", "scan_failed"]:
        assert family in names, family
    assert "mib_per_s=" in text
    assert "HTTP status 500" in text
    for secret in SECRETS:
        assert secret not in text, secret


def test_feed_shows_progress_states_and_events(bridge, platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=ACCESS_TOKEN))
    release = threading.Event()
    data = os.urandom(8 * MiB)
    platform.route("/media/slow.mp4", Reply(kind="stall", body=data, stall_after=3 * MiB,
                                            release=release,
                                            headers=[("Content-Type", "video/mp4")]))
    creation = threading.Thread(target=lambda: b.create(payload(
        handoffId="h-slow", sourceMediaUrl=f"/media/slow.mp4?sig={SIGNATURE}",
        handoffToken=HANDOFF_TOKEN), timeout=60))
    creation.start()
    try:
        def downloading():
            for t in feed(b)["transfers"]:
                if t["kind"] == "download" and t["bytesDone"] >= 3 * MiB:
                    return t
            return None
        t = wait_until(downloading, what="the held download in the feed")
        kept = ("kind", "handoffId", "file", "bytesDone", "bytesTotal", "bytesPerSecond")
        assert {k: t[k] for k in kept} == {
            "kind": "download", "handoffId": "h-slow", "file": "slow.mp4",
            "bytesDone": t["bytesDone"], "bytesTotal": 8 * MiB,
            "bytesPerSecond": t["bytesPerSecond"]}
        assert t["bytesDone"] < 8 * MiB and t["bytesPerSecond"] > 0
        # Beside them, what the status page shows: the time left and the handoff's names.
        assert set(t) - set(kept) == {"secondsLeft", "projectName", "episodeCode", "sceneCode",
                                      "taskNo", "suggestedName"}, t
        assert t["secondsLeft"] > 0
    finally:
        release.set()
        creation.join(60)
    wait_until(lambda: feed(b)["transfers"] == [], what="the finished download gone")

    # an upload whose answer is held shows as a transfer, and its export as uploading
    hold = threading.Event()
    ret = "/api/projects/proj-77/jianying-handoffs/h-slow/return"
    platform.route(ret, Reply(kind="stall", body=b'{"ok": true}', release=hold,
                              headers=[("Content-Type", "application/json")]))
    export = drop_export(b, b.exports_dir, "h-slow__cut.mp4", b"u" * 100000)
    try:
        def uploading():
            f = feed(b)
            up = [t for t in f["transfers"] if t["kind"] == "upload"]
            ex = [e for e in f["exports"] if e["state"] == "uploading"]
            return (up, ex) if up and ex else None
        up, ex = wait_until(uploading, what="the held upload in the feed")
        assert up[0]["handoffId"] == "h-slow" and up[0]["bytesTotal"] == export.stat().st_size
        assert ex[0]["path"] == str(b.exports_dir / "h-slow__cut.mp4")
    finally:
        hold.set()
    wait_until(lambda: [e for e in feed(b)["exports"] if e["state"] == "returned"],
               what="the export returned")

    # a refused export carries its reason; the newest event comes first
    assert b.create(payload(handoffId="h-no", handoffToken=HANDOFF_TOKEN)).status == 201
    platform.route("/api/projects/proj-77/jianying-handoffs/h-no/return", Reply(status=503))
    drop_export(b, b.exports_dir, "h-no__cut.mp4", b"n" * 1000)
    failed = wait_until(lambda: [e for e in feed(b)["exports"]
                                 if e["state"] == "failed" and e["handoffId"] == "h-no"],
                        what="the refused export")
    assert "HTTP status 503" in failed[0]["reason"]
    f = feed(b)
    times = [e["time"] for e in f["events"]]
    assert times == sorted(times, reverse=True) and len(times) <= 200
    assert f["watcher"]["lastScan"] > 0
    text = json.dumps(f)
    for secret in SECRETS:
        assert secret not in text, secret


def check(bridge_folder: Path, config: dict, env=None) -> subprocess.CompletedProcess:
    path = bridge_folder / "check-config.json"
    path.write_text(json.dumps(config))
    before = path.read_bytes()
    done = subprocess.run([str(BRIDGE_EXE), "--config", str(path), "--check"],
                          capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, HOME=str(bridge_folder), **(env or {})))
    assert path.read_bytes() == before, "--check rewrote the configuration"
    return done


def verdicts(out: str) -> dict:
    return {line.split(":")[0][6:]: line.split()[0] for line in out.splitlines()}


def test_check_of_a_good_set_up(tmp_path, platform):
    editor = tmp_path / "JianyingPro.exe"
    editor.write_bytes(b"stand-in")
    done = check(tmp_path, {"workspace_dir": str(tmp_path / "ws"), "listen_port": free_port(),
                            "platform_base_url": platform.origin, "access_token": "t",
                            "jianying_executable": str(editor)})
    assert done.returncode == 0, done.stdout
    v = verdicts(done.stdout)
    assert v["configuration"] == v["port"] == v["editor"] == v["platform"] == "ok", done.stdout
    assert v["access token"] == v["allowed origins"] == "ok"
    assert "t" not in [w for line in done.stdout.splitlines() for w in line.split()[3:]]


def test_check_says_failed_only_where_something_failed_and_shows_paths_plainly(tmp_path, platform):
    """A platform that answers 404 at its root is there (the line passes and says its status
    only); an address without a path is asked for "/"; a path with "." steps is shown without."""
    (tmp_path / "sub").mkdir()
    config = tmp_path / "sub" / ".." / "." / "check-config.json"
    config.write_text(json.dumps({"workspace_dir": str(tmp_path / "." / "ws"),
                                  "listen_port": free_port(),
                                  "platform_base_url": platform.origin, "access_token": "t"}))
    done = subprocess.run([str(BRIDGE_EXE), "--config", str(config), "--check"],
                          capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, HOME=str(tmp_path)))
    assert done.returncode == 0, done.stdout
    platform_line = next(l for l in done.stdout.splitlines() if l.startswith("ok    platform:"))
    assert platform_line == f"ok    platform: {platform.origin} answers (HTTP 404)"
    assert [r.path for r in platform.requests] == ["/"]
    for line in done.stdout.splitlines():
        assert "/./" not in line and "/../" not in line, line
        assert line.startswith("fail") or "failed" not in line.replace(str(tmp_path), ""), line
    assert f"ok    configuration: {tmp_path / 'check-config.json'} is valid" in done.stdout


@pytest.fixture
def managed_policies():
    """Writes browser policy files where Chrome, Edge and Firefox read them on Linux (folders
    only root writes), and removes exactly what it made."""
    if os.geteuid() != 0:
        pytest.skip("the browsers' managed policy folders are root's")
    made = []

    def write(path: Path, policies: dict):
        assert not path.exists(), f"{path} exists already: not the test's to replace"
        missing = [p for p in [path.parent, *path.parent.parents] if not p.exists()]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(policies))
        made.extend([path, *missing])

    yield write
    for path in made:
        if path.is_dir():
            path.rmdir()
        else:
            path.unlink()


def test_check_reads_the_browsers_policies_for_the_platforms_page(tmp_path, managed_policies):
    name = f"tevak-bridge-test-{os.getpid()}.json"
    managed_policies(Path("/etc/opt/chrome/policies/managed") / name,
                     {"LocalNetworkAccessAllowedForUrls": ["[*.]studio.example"]})
    managed_policies(Path("/etc/opt/edge/policies/managed") / name,
                     {"LocalNetworkAccessAllowedForUrls": ["*"],
                      "LoopbackNetworkBlockedForUrls": ["https://platform.studio.example:443"]})
    firefox = Path("/etc/firefox/policies/policies.json")
    ours = not firefox.exists()
    if ours:
        managed_policies(firefox, {"policies": {"LocalNetworkAccess": {"Enabled": False}}})
    done = check(tmp_path, {"workspace_dir": str(tmp_path / "ws"), "listen_port": free_port(),
                            "platform_base_url": "https://platform.studio.example/api/",
                            "allowed_origins": ["https://other.example"]})
    lines = [l for l in done.stdout.splitlines() if "browser policy:" in l]
    origin = "https://platform.studio.example"
    assert (f"ok    browser policy: Chrome lets {origin} reach this computer "
            f"(LocalNetworkAccessAllowedForUrls: [*.]studio.example, /etc/opt/chrome/policies/"
            f"managed/{name})") in lines, lines
    assert any(l.startswith(f"warn  browser policy: Edge blocks {origin} from reaching this "
                            "computer (LoopbackNetworkBlockedForUrls") for l in lines), lines
    assert any(l.startswith("ok    browser policy: Edge lets https://other.example") for l in lines)
    if ours:
        assert (f"ok    browser policy: Firefox lets {origin} reach this computer "
                f"(LocalNetworkAccess: Enabled: false, {firefox})") in lines, lines
    assert not any("Chrome" in l and "other.example" in l for l in lines), lines


def test_check_names_members_that_are_no_settings(tmp_path):
    done = check(tmp_path, {"workspace_dir": str(tmp_path / "ws"), "listen_port": free_port(),
                            "acces_token": "secret", "colour": "blue"})
    assert done.returncode == 0, done.stdout
    lines = [line for line in done.stdout.splitlines() if line.startswith("warn  configuration")]
    assert any("acces_token is not a setting; did you mean access_token?" in l for l in lines)
    assert any("colour is not a setting" in l and "did you mean" not in l for l in lines)
    assert "secret" not in done.stdout


def test_check_names_who_holds_the_port(tmp_path, bridge):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        done = check(tmp_path, {"workspace_dir": str(tmp_path / "ws"), "listen_port": port})
    assert done.returncode == 1
    assert verdicts(done.stdout)["port"] == "fail"
    assert (f"port: cannot listen on 127.0.0.1:{port}: the port is already in use by another "
            "program; stop that program or choose another listen_port") in done.stdout

    running = bridge({})
    done = check(tmp_path, {"workspace_dir": str(tmp_path / "ws"), "listen_port": running.port})
    assert verdicts(done.stdout)["port"] == "warn"
    assert (f"the port is already in use, by another TEVAK Jianying Bridge: its status page is "
            f"http://127.0.0.1:{running.port}/ (version 0.1.1); use that one") in done.stdout


def test_check_of_an_unreachable_platform_and_risky_origins(tmp_path):
    done = check(tmp_path, {"workspace_dir": str(tmp_path / "ws"), "listen_port": free_port(),
                            "platform_base_url": f"http://127.0.0.1:{free_port()}",
                            "allowed_origins": ["null", "http://studio.example.com"]})
    assert done.returncode == 1
    v = verdicts(done.stdout)
    assert v["platform"] == "fail" and "cannot be reached" in done.stdout
    assert v["allowed origins"] == "warn"
    assert '"null"' in done.stdout and "http://studio.example.com" in done.stdout


def test_check_of_an_untrusted_certificate(tmp_path):
    ca = TestCA(str(tmp_path)).generate()  # never installed: the system does not trust it
    untrusted = FakePlatform(tls=ca).start()
    try:
        done = check(tmp_path, {"workspace_dir": str(tmp_path / "ws"), "listen_port": free_port(),
                                "platform_base_url": untrusted.origin})
    finally:
        untrusted.stop()
    assert done.returncode == 1
    assert verdicts(done.stdout)["platform"] == "fail"
    assert "is not trusted by this system" in done.stdout


def test_check_of_an_unusable_config(tmp_path):
    path = tmp_path / "broken.json"
    path.write_text("{")
    done = subprocess.run([str(BRIDGE_EXE), "--config", str(path), "--check"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stdout.startswith("fail  configuration:")


def test_check_fails_a_workspace_that_cannot_be_made(tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_bytes(b"not a folder")
    for where in (blocker / "ws", Path("/proc/bridge-check-ws")):
        done = check(tmp_path, {"workspace_dir": str(where), "listen_port": free_port()})
        assert done.returncode == 1, done.stdout
        assert verdicts(done.stdout)["workspace"] == "fail", done.stdout
        assert "cannot be created" in done.stdout
    # A workspace still to be made in a folder that takes it is only a warning.
    done = check(tmp_path, {"workspace_dir": str(tmp_path / "new" / "ws"),
                            "listen_port": free_port()})
    assert verdicts(done.stdout)["workspace"] == "warn", done.stdout


def test_a_start_that_fails_says_what_check_says(tmp_path):
    """Each fault that stops a start is told in --check's words (the setting to change, what to
    do) and names the configuration file."""
    blocker = tmp_path / "a-file"
    blocker.write_bytes(b"not a folder")
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        held = holder.getsockname()[1]
        for config, setting in [
            ({"workspace_dir": str(blocker / "ws")}, "workspace_dir"),
            ({"workspace_dir": str(tmp_path / "ws"), "jianying_export_dir": str(blocker / "x")},
             "jianying_export_dir"),
            ({"workspace_dir": str(tmp_path / "ws"), "listen_port": held}, "listen_port"),
            ("{", "mend the file"),
        ]:
            path = tmp_path / "start-config.json"
            if isinstance(config, str):
                path.write_text(config)
            else:
                path.write_text(json.dumps({"listen_port": free_port(), **config}))
            checked = subprocess.run([str(BRIDGE_EXE), "--config", str(path), "--check"],
                                     capture_output=True, text=True, timeout=60,
                                     env=dict(os.environ, HOME=str(tmp_path)))
            started = subprocess.run([str(BRIDGE_EXE), "--config", str(path)],
                                     capture_output=True, text=True, timeout=60,
                                     env=dict(os.environ, HOME=str(tmp_path)))
            assert started.returncode == 1, started.stderr
            told = [line.removeprefix("tevak-jianying-bridge: ")
                    for line in started.stderr.splitlines()]
            failed = [line[6:] for line in checked.stdout.splitlines() if line.startswith("fail")]
            assert failed and all(line in told for line in failed), (checked.stdout, told)
            assert any(setting in line for line in told), told
            assert f"configuration file: {path}" in told, told


def test_check_fails_a_configuration_file_the_start_cannot_write(tmp_path):
    """The start writes the configuration back: where it cannot, --check fails as the start
    would, instead of passing a set-up that then does not start."""
    blocker = tmp_path / "a-file"
    blocker.write_bytes(b"not a folder")
    for path in (blocker / "config.json", Path("/proc/bridge-check/config.json")):
        args = ["--config", str(path)]
        env = dict(os.environ, HOME=str(tmp_path))
        done = subprocess.run([str(BRIDGE_EXE), *args, "--check"], capture_output=True,
                              text=True, timeout=60, env=env)
        assert done.returncode == 1, done.stdout
        failed = [line for line in done.stdout.splitlines()
                  if line.startswith("fail  configuration:")]
        assert failed and "writes the configuration file back" in failed[0], done.stdout
        started = subprocess.run([str(BRIDGE_EXE), *args], capture_output=True, text=True,
                                 timeout=60, env=env)
        assert started.returncode != 0, started.stderr
    # A configuration file that does not exist yet, in a folder that takes it, passes.
    done = subprocess.run([str(BRIDGE_EXE), "--config", str(tmp_path / "new" / "config.json"),
                           "--check"], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, HOME=str(tmp_path)))
    assert not any(line.startswith("fail  configuration:") for line in done.stdout.splitlines())


def test_a_workspace_in_a_sync_clients_folder_is_told(tmp_path, bridge):
    """A workspace in Dropbox's folder: --check warns with the advice to move it, and the
    bridge says so in its log and feed when it starts."""
    workspace = tmp_path / "Dropbox" / "studio" / "ws"
    done = check(tmp_path, {"workspace_dir": str(workspace), "listen_port": free_port()})
    assert done.returncode == 0, done.stdout
    [line] = [l for l in done.stdout.splitlines() if "Dropbox's folder" in l]
    assert line.startswith(f"warn  workspace: {workspace} lies in Dropbox's folder"), line
    assert "choose a workspace_dir outside it" in line
    elsewhere = check(tmp_path, {"workspace_dir": str(tmp_path / "Dropboxes" / "ws"),
                                 "listen_port": free_port()})
    assert "Dropbox's folder" not in elsewhere.stdout

    b = bridge({"workspace_dir": str(workspace)}, env={"HOME": str(tmp_path)})
    events = b.get("/v1/activity").json()["events"]
    assert any(e["event"] == "workspace_in_cloud_folder" and e["fields"]["client"] == "Dropbox"
               for e in events), events
