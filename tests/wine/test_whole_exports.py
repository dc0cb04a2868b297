"""The Windows executable under Wine: an export that another program still holds open for
writing is not sent, however long it stands still, and is sent once when that program lets it
go."""

import hashlib
import shutil
import subprocess
import time

import pytest

from conftest import HOLD_OPEN, wait_until, win, wine_env

TOKEN = "acc-tok"
STABLE = 0.3
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": STABLE}
RETURN = "/api/projects/proj-7/jianying-handoffs/h-1/return"


def payload() -> dict:
    return {"handoffId": "h-1", "projectId": "proj-7", "taskId": "task-5",
            "sourceNodeId": "node-1", "sourceVersionId": "ver-3",
            "sourceMediaUrl": "D:\\footage\\clip.mp4", "createdBy": "编辑 Lin",
            "createdAt": 1700000000.5, "handoffToken": "ht-secret"}


def feed_entry(b, name: str):
    for e in b.get("/v1/activity").json()["exports"]:
        if e["fileName"] == name:
            return e
    return None


@pytest.mark.skipif(shutil.which("ffmpeg") is None,
                    reason="ffmpeg is installed by scripts/install-deps.sh")
def test_an_export_held_open_for_writing_waits_for_its_writer(bridge, platform, tmp_path):
    media = tmp_path / "whole.mp4"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=2:size=160x120:rate=10", "-c:v", "libx264", "-pix_fmt",
                    "yuv420p", str(media)], check=True, timeout=120)
    data = media.read_bytes()
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN))
    assert b.create(payload()).status == 201
    target = b.folder / "workspace" / "exports" / "h-1__cut.mp4"

    holder = subprocess.Popen(["wine", str(HOLD_OPEN), win(media), win(target)], env=wine_env(),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "written"
        assert target.read_bytes() == data, "the stand-in did not write the whole file"
        # A whole file to look at, but its writer still holds it.
        entry = wait_until(lambda: (e := feed_entry(b, target.name)) and e["state"] == "writing"
                           and e, timeout=30, what="the export shown as still being written")
        assert entry["unfinished"] == "held_open", entry
        pause_ends = time.monotonic() + 3 * STABLE + 1.0
        while time.monotonic() < pause_ends:
            time.sleep(0.05)
        assert [r for r in platform.posts() if r.path == RETURN] == []
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=60) == 0

    # Let go, it is sent, although neither its size nor its time changed.
    [got] = platform.wait_for(lambda reqs: [r for r in reqs if r.path == RETURN] or None,
                              timeout=30, what="the upload")
    assert got.body_sha256 == hashlib.sha256(data).hexdigest()
    time.sleep(3 * STABLE + 1.0)
    assert len([r for r in platform.posts() if r.path == RETURN]) == 1
