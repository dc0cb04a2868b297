"""The support file: one zip from the status page or the command line that support can read,
and that carries no media, no token, no secret and no URL's user information or query."""

import io
import os
import json
import re
import subprocess
import zipfile
from pathlib import Path

from conftest import BRIDGE_EXE, payload, wait_until
from fake_platform import Reply

ACCESS_TOKEN = "ACC-SECRET-support-1"
HANDOFF_TOKEN = "HT-SECRET-support-2"
SIGNATURE = "SIG-SECRET-support-3"
ORIGIN_PASSWORD = "ORIGIN-PASS-support-4"
OLD_PASSWORD = "OLD-PASS-support-5"
OLD_SIGNATURE = "OLD-SIG-support-6"
FORBIDDEN = (ACCESS_TOKEN, HANDOFF_TOKEN, SIGNATURE, ORIGIN_PASSWORD, OLD_PASSWORD, OLD_SIGNATURE,
             "sig=")
MEDIA = b"MEDIA-BYTES-never-in-a-support-file|" * 200
MEDIA_SUFFIXES = (".mp4", ".mov", ".mxf", ".webm", ".mkv", ".wav", ".part")
ALWAYS = {"README.txt", "about.json", "config.json", "check.txt", "state.json",
          "logs/bridge.log"}
NAME = re.compile(r"^tevak-bridge-support-\d{8}-\d{6}\.zip$")


def opened(data: bytes) -> zipfile.ZipFile:
    archive = zipfile.ZipFile(io.BytesIO(data))
    assert archive.testzip() is None, "a member's checksum does not match"
    return archive


def assert_safe(archive: zipfile.ZipFile):
    """Every member searched whole for each secret, and for the media's bytes."""
    for name in archive.namelist():
        assert not name.lower().endswith(MEDIA_SUFFIXES), f"media in the support file: {name}"
        data = archive.read(name)
        assert MEDIA[:64] not in data, f"media bytes in {name}"
        for secret in FORBIDDEN:
            assert secret.encode() not in data, f"{secret} in {name}"


def member_json(archive: zipfile.ZipFile, name: str):
    return json.loads(archive.read(name).decode("utf-8"))


def diagnose(b, *args, cwd: Path) -> Path:
    done = subprocess.run([str(BRIDGE_EXE), "--config", str(b.config_path), "--diagnose", *args],
                          capture_output=True, text=True, timeout=120, env=b.env, cwd=cwd)
    assert done.returncode == 0, done.stderr
    written = Path(done.stdout.strip())
    assert written.is_absolute() and written.is_file(), done.stdout
    return written


def test_support_file_from_the_page_and_the_command_line_holds_no_secret(bridge, platform,
                                                                         tmp_path):
    b = bridge({"platform_base_url": platform.origin, "access_token": ACCESS_TOKEN,
                "allowed_origins": [f"https://pair:{ORIGIN_PASSWORD}@studio.example?k=v"],
                "export_poll_seconds": 0.5})
    # A handoff whose source is a signed URL: its download is logged and shown in the feed.
    platform.serve_media("/media/clip.mp4", MEDIA)
    signed = platform.url(f"/media/clip.mp4?sig={SIGNATURE}&exp=1")
    created = b.create(payload(handoffId="h-support", sourceMediaUrl=signed,
                               handoffToken=HANDOFF_TOKEN))
    assert created.status == 201, created
    assert Path(created.json()["sourcePath"]).read_bytes() == MEDIA, "the source arrived"
    platform.route("/media/gone.mp4", Reply(status=404))
    assert b.create(payload(handoffId="h-gone", handoffToken=HANDOFF_TOKEN,
                            sourceMediaUrl=platform.url(f"/media/gone.mp4?sig={SIGNATURE}"))
                    ).status == 502
    # An older log, written before its lines were made safe, with a signed URL, user
    # information and the token in it.
    (b.root / "logs" / "bridge.4.log").write_text(
        f"INFO download url=https://u:{OLD_PASSWORD}@cdn.example/a.mp4?sig={OLD_SIGNATURE}\r\n"
        f"WARN token {ACCESS_TOKEN} sent\r\n", encoding="utf-8")

    reply = b.get("/v1/diagnostics")
    assert reply.status == 200, reply
    assert reply.header("Content-Type") == "application/zip"
    disposition = re.fullmatch(r'attachment; filename="([^"]+)"',
                               reply.header("Content-Disposition") or "")
    assert disposition and NAME.match(disposition.group(1)), reply.header("Content-Disposition")
    assert reply.header("Access-Control-Allow-Origin") is None
    page = opened(reply.body)
    names = set(page.namelist())
    assert ALWAYS | {"activity.json", "logs/bridge.4.log"} <= names, sorted(names)
    assert_safe(page)

    config = member_json(page, "config.json")
    assert config["access_token"] == "(set)"
    assert config["allowed_origins"] == ["https://studio.example"]
    assert config["platform_base_url"] == platform.origin
    about = member_json(page, "about.json")
    assert about["madeBy"] == "bridge"
    assert about["cores"] >= 1 and about["system"] and about["locale"] and about["version"]
    assert member_json(page, "state.json")["handoffs"] == {"sent": 1}
    activity = member_json(page, "activity.json")
    assert 0 < len(activity["events"]) <= 200
    shown = json.dumps(activity["events"])
    assert "h-support" in shown and "/media/clip.mp4" in shown, "the signed download is there"
    assert "check.txt" in names and "access token: set (not shown)" in page.read(
        "check.txt").decode()
    old_log = page.read("logs/bridge.4.log").decode()
    assert "https://cdn.example/a.mp4\r\n" in old_log and "(removed)" in old_log, old_log
    assert "/media/gone.mp4" in page.read("logs/bridge.log").decode()

    # The command line, while the bridge runs: the running bridge's own file, activity and all.
    asked = tmp_path / "asked" / "mine.zip"
    asked.parent.mkdir()
    assert diagnose(b, str(asked), cwd=tmp_path) == asked
    from_line = opened(asked.read_bytes())
    assert member_json(from_line, "about.json")["madeBy"] == "bridge"
    assert "activity.json" in from_line.namelist()
    assert_safe(from_line)

    # Once it has stopped: made from the files alone, under its default name in the folder
    # it was run in.
    b.stop()
    here = tmp_path / "here"
    here.mkdir()
    written = diagnose(b, cwd=here)
    assert written.parent == here and NAME.match(written.name), written
    alone = opened(written.read_bytes())
    assert ALWAYS <= set(alone.namelist()) and "activity.json" not in alone.namelist()
    assert member_json(alone, "about.json")["madeBy"] == "command line"
    assert member_json(alone, "state.json") == {"handoffs": {"sent": 1}, "exports": None}
    assert_safe(alone)


def test_only_the_status_page_gets_the_support_file(bridge):
    b = bridge({})
    own = f"http://127.0.0.1:{b.port}"
    cases = [
        ("the status page", {"Origin": own, "Sec-Fetch-Site": "same-origin"}, 200),
        ("a program", {}, 200),
        ("an allowed platform page", {"Origin": "https://platform.tevak.example"}, 403),
        ("another site", {"Origin": "https://evil.example"}, 403),
        ("another site's link", {"Sec-Fetch-Site": "cross-site"}, 403),
    ]
    for label, headers, status in cases:
        reply = b.request("GET", "/v1/diagnostics", headers)
        assert reply.status == status, (label, reply)
        if status == 403:
            assert reply.json() == {"error": "origin_forbidden"}, label
        else:
            assert_safe(opened(reply.body))
    head = b.request("HEAD", "/v1/diagnostics")
    assert head.status == 200 and head.body == b"" and int(head.header("Content-Length")) > 0
    assert b.request("HEAD", "/v1/diagnostics", {"Origin": "https://evil.example"}).status == 403
    page = b.get("/")
    assert b'href="/v1/diagnostics"' in page.body and b"download" in page.body
    # The refusals asked nothing of the files: the feed tells of the three that were made.
    wait_until(lambda: sum(e["event"] == "support_file"
                           for e in b.get("/v1/activity").json()["events"]) == 3,
               what="three support files in the feed, the HEAD's among them")


def test_a_configuration_that_cannot_be_read_is_named_not_copied(tmp_path):
    """The file may hold the token anywhere in its broken text: nothing of it goes in, only
    what is wrong with it, and the default workspace's logs as a failed start leaves them."""
    config = tmp_path / "config.json"
    config.write_text('{"access_token": "' + ACCESS_TOKEN + '", "listen_port": 1,,}')
    env = {k: v for k, v in os.environ.items() if k != "LOCALAPPDATA"}
    env["HOME"] = str(tmp_path / "home")
    done = subprocess.run([str(BRIDGE_EXE), "--config", str(config), "--diagnose",
                           str(tmp_path / "out.zip")], capture_output=True, text=True,
                          timeout=120, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    archive = opened((tmp_path / "out.zip").read_bytes())
    assert_safe(archive)
    shown = member_json(archive, "config.json")
    assert list(shown) == ["unreadable"] and "line 1" in shown["unreadable"], shown
    assert "fail  configuration" in archive.read("check.txt").decode()
