"""Windows in the field: another program holding a file the bridge must replace or read (an
antivirus scanner, a backup or sync agent) is waited out, and the wait is told."""

import json
import struct
import subprocess
import time

from conftest import BRIDGE_EXE, LOCK_FILE, wait_until, win, wine_env
from test_windows import TOKEN, payload

FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}
RETURN = "/api/projects/proj-7/jianying-handoffs/h-1/return"


def whole_mp4(payload_bytes: bytes) -> bytes:
    """A complete MP4 as far as its top-level boxes go: ftyp, mdat holding the payload, moov."""
    def box(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", 8 + len(body)) + kind + body
    return (box(b"ftyp", b"isom\0\0\2\0isom") + box(b"mdat", payload_bytes)
            + box(b"moov", box(b"mvhd", b"\0" * 100)))


def test_a_manifest_held_by_another_program_is_waited_for_and_the_return_recorded(bridge,
                                                                                 platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN))
    assert b.create(payload()).status == 201
    manifest = b.folder / "workspace" / "handoffs" / "h-1" / "manifest.json"
    holder = subprocess.Popen(["wine", str(LOCK_FILE), win(manifest)], env=wine_env(),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        export = b.folder / "workspace" / "exports" / "h-1__cut.mp4"
        export.write_bytes(whole_mp4(b"x" * 5000))
        # Three seconds of a scanner's hold: the bridge waits, and says so.
        wait_until(lambda: any(e["event"] == "file_in_use"
                               for e in b.get("/v1/activity").json()["events"]),
                   timeout=30, what="the wait told in the feed")
        time.sleep(3)
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=60) == 0
    platform.wait_for(lambda reqs: [r for r in reqs if r.path == RETURN] or None, timeout=30,
                      what="the upload once the file was let go")
    recorded = wait_until(
        lambda: (m := json.loads(manifest.read_text(encoding="utf-8")))["returned_exports"] and m,
        timeout=40, what="the return recorded once the file was let go")
    assert list(recorded["returned_exports"]) == ["h-1__cut.mp4"] or recorded["returned_file"]
    assert len([r for r in platform.posts() if r.path == RETURN]) == 1


def test_a_workspace_in_onedrive_is_told_by_check(tmp_path):
    """OneDrive names its folder in the environment: a workspace inside it is a warning with
    the advice to move it, one beside it is not."""
    onedrive = tmp_path / "OneDrive - Studio"
    config = tmp_path / "config.json"
    for workspace, told in [(onedrive / "Jianying" / "ws", True), (tmp_path / "ws", False)]:
        config.write_text(json.dumps({"workspace_dir": win(workspace), "listen_port": 1}))
        done = subprocess.run(["wine", str(BRIDGE_EXE), "--config", win(config), "--check"],
                              env=dict(wine_env(), OneDriveCommercial=win(onedrive)),
                              capture_output=True, timeout=120)
        out = done.stdout.decode("utf-8", errors="replace")
        assert ("lies in OneDrive's folder" in out) == told, out
