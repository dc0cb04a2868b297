"""What a studio's workstation brings: a workspace on a network share, where notification
misses what other computers write; conflict copies that a sync client leaves beside an
export; and the browsers' policies that decide whether the platform's page reaches the
bridge."""

import json
import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (BRIDGE_EXE, create, drop_export, free_port, payload, read_manifest,
                      return_path, wait_entry, wait_manifest, wait_until)

SHARE_VARIABLE = "TEVAK_BRIDGE_TEST_NETWORK_FOLDER"


def arrivals(platform) -> dict:
    """Records when each request path first reached the platform."""
    seen = {}
    platform.on_request = lambda r: seen.setdefault(r.path, time.monotonic())
    return seen


def events_named(b, name: str) -> list:
    return [e for e in b.get("/v1/activity").json()["events"] if e["event"] == name]


def test_a_workspace_on_a_share_is_told_and_its_exports_found_without_notification(
        bridge, platform, tmp_path):
    """The share here is a local folder taken for one through the platform seam, which also
    drops its change notification as some servers do: only the look at the folders' times
    finds a handoff or an export, and within the stability wait and one poll interval."""
    share = tmp_path / "share"
    stable, poll = 0.5, 1.0
    config = {"workspace_dir": str(share / "ws"), "export_stable_seconds": stable,
              "export_poll_seconds": poll, "platform_base_url": platform.origin}
    b = bridge(config, env={SHARE_VARIABLE: str(share)})
    told = wait_until(lambda: events_named(b, "workspace_on_network"), what="the share told")
    assert told[0]["level"].lower().startswith("warn"), told
    assert told[0]["fields"]["kind"] == "a test share"
    assert "every 1.0 s" in told[0]["fields"]["error"], told
    # The page's help says it as long as the page is open, not only while the event is shown.
    assert b.get("/v1/help").json()["share"] == {"folder": str(share / "ws"),
                                                 "kind": "a test share"}

    seen = arrivals(platform)
    cases = [("h-shared", {}),
             ("h-readable", {"projectName": "Show", "taskNo": "T1", "episodeCode": "EP01",
                             "sceneCode": "SC01"}),
             # A second task of the same scene: its folder appears inside folders polled since.
             ("h-beside", {"projectName": "Show", "taskNo": "T2", "episodeCode": "EP01",
                           "sceneCode": "SC01"})]
    for hid, layout in cases:
        resp = b.create(payload(handoffId=hid, returnUrl=platform.url(f"/{hid}"), **layout))
        assert resp.status == 201, resp
        folder = b.exports_dir if not layout else Path(resp.json()["exportDir"])
        dropped = time.monotonic()
        drop_export(b, folder, f"{hid}__cut.mp4", hid.encode() * 50)
        waited = wait_until(lambda: seen.get(f"/{hid}"), timeout=30,
                            what=f"{hid} returned") - dropped
        # A pass follows the poll interval and an upload begins about a tenth of a second
        # after its wait; the rest is room for a busy machine.
        assert waited < stable + poll + 1.5, f"{hid}: upload began {waited:.2f} s after the export"

    # An export replaced on another computer changes its folder's time: it goes back again.
    posts = lambda: [r for r in platform.posts() if r.path == "/h-shared"]  # noqa: E731
    dropped = time.monotonic()
    drop_export(b, b.exports_dir, "h-shared__cut.mp4", b"second version")
    wait_until(lambda: len(posts()) == 2, timeout=30, what="the replaced export returned again")
    waited = time.monotonic() - dropped
    assert waited < stable + poll + 1.5, f"the replaced export went {waited:.2f} s after it came"


def test_check_tells_a_workspace_on_a_share(tmp_path):
    share = tmp_path / "share"
    config = tmp_path / "check-config.json"
    for workspace, told in [(share / "ws", True), (tmp_path / "local", False)]:
        config.write_text(json.dumps({"workspace_dir": str(workspace), "listen_port": free_port(),
                                      "export_poll_seconds": 3}))
        done = subprocess.run([str(BRIDGE_EXE), "--config", str(config), "--check"],
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, HOME=str(tmp_path),
                                       **{SHARE_VARIABLE: str(share)}))
        lines = [l for l in done.stdout.splitlines() if "network share" in l]
        if told:
            assert lines and lines[0].startswith(f"warn  workspace: {workspace} lies on a network "
                                                 "share (a test share)"), done.stdout
            assert "every 3.0 s" in lines[0], lines
        else:
            assert not lines, done.stdout


def test_conflict_copies_are_shown_and_sent_only_when_a_person_asks(bridge, platform):
    b = bridge({"export_poll_seconds": 0.5, "export_stable_seconds": 0.3,
                "platform_base_url": platform.origin})
    create(b, handoffId="h-c")
    path = return_path("proj-77", "h-c")
    original = drop_export(b, b.exports_dir, "h-c__cut.mp4", b"the edit")
    copies = [drop_export(b, b.exports_dir, name, name.encode())
              for name in ["h-c__cut (1).mp4", f"h-c__cut-{socket.gethostname()}.mp4",
                           "h-c__cut (Ana's conflicted copy 2026-12-31).mp4"]]
    manifest = b.handoffs_dir / "h-c" / "manifest.json"
    wait_manifest(manifest, lambda m: "h-c__cut.mp4" in m["returned_exports"], "the export")
    for copy in copies:
        entry = wait_entry(b, copy, lambda e: e["look"] == "conflict_copy", "a conflict copy")
        assert "h-c__cut.mp4" in entry["reason"], entry
    time.sleep(1.5)  # three passes: none sends a copy by itself
    assert len([r for r in platform.posts() if r.path == path]) == 1
    assert list(read_manifest(manifest)["returned_exports"]) == ["h-c__cut.mp4"]

    resp = b.post_json("/v1/exports/retry", {"path": str(copies[0])},
                       origin=f"http://127.0.0.1:{b.port}")
    assert resp.status == 200, resp
    wait_manifest(manifest, lambda m: "h-c__cut (1).mp4" in m["returned_exports"],
                  "the copy a person asked for")
    assert len([r for r in platform.posts() if r.path == path]) == 2
    assert original.exists()


@pytest.mark.parametrize("language, heading", [("en", "Can the platform's page reach the bridge?"),
                                               ("zh-CN", "平台的网页能否连接到本桥接程序？")])
def test_the_page_carries_its_help_on_the_browsers_policies(bridge, language, heading):
    b = bridge({"platform_base_url": "https://platform.studio.example/api/"})
    page = b.request("GET", "/", headers={"Accept-Language": language})
    assert page.status == 200
    text = page.body.decode("utf-8")
    assert 'id="gate"' in text and heading in text
    help = b.get("/v1/help").json()
    assert help["share"] is None and help["cloudClient"] is None, help
    gate = help["browserGate"]
    assert gate["origin"] == "https://platform.studio.example"
    browsers = [x["browser"] for x in gate["browsers"]]
    assert browsers[:3] == ["Chrome", "Edge", "Firefox"], gate
    assert all(x["verdict"] in ("allowed", "blocked", "asks") for x in gate["browsers"]), gate
    # The page fills words it has, each of which says what to do.
    assert all(x["word"].startswith("gate_") and x["word"] in text for x in gate["browsers"]), gate


def test_the_browser_gate_is_empty_without_a_platform(bridge):
    b = bridge({})
    assert b.get("/v1/help").json()["browserGate"] == {"origin": "", "browsers": []}
