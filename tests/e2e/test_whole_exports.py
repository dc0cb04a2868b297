"""An export is returned only once its writer has finished it: media made by ffmpeg, written
the way encoders write them (the index or the length last), cut short, or left unfinished for
an hour and sent anyway by a person."""

import json
import os
import shutil
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import create, feed_entry, read_manifest, sha256_bytes, wait_entry, wait_manifest
from polling import wait_until

TOKEN = "acc-tok"
STABLE = 0.4
CONFIG = {"export_poll_seconds": 0.5, "export_stable_seconds": STABLE}
HOUR = 3600

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None,
                                reason="ffmpeg is installed by scripts/install-deps.sh")

# Each kind as an encoder of it writes it: the frame rate of the test picture, then the codec.
ENCODINGS = {
    "index-last.mp4": (10, ["-c:v", "libx264", "-pix_fmt", "yuv420p"]),
    "fast-start.mp4": (10, ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"]),
    "clip.mov": (10, ["-c:v", "mpeg4"]),
    "clip.webm": (10, ["-c:v", "libvpx", "-b:v", "200k"]),
    # MXF knows only the television frame rates.
    "clip.mxf": (25, ["-c:v", "mpeg2video", "-b:v", "1M"]),
}


@pytest.fixture(scope="module")
def media(tmp_path_factory) -> dict:
    folder = tmp_path_factory.mktemp("media")
    made = {}
    for name, (rate, codec) in ENCODINGS.items():
        out = folder / name
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc=duration=2:size=160x120:rate={rate}", *codec, str(out)],
                       check=True, timeout=120)
        made[name] = out.read_bytes()
    return made


def top_level_boxes(data: bytes) -> list:
    """(type, offset, length) of each top-level box of an ISO media file."""
    boxes, at = [], 0
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
        elif size == 0:
            size = len(data) - at
        boxes.append((kind.decode("latin-1"), at, size))
        at += size
    return boxes


def box_at(data: bytes, kind: str) -> int:
    return next(offset for (k, offset, _) in top_level_boxes(data) if k == kind)


@pytest.fixture
def wb(bridge, platform):
    return bridge(dict(CONFIG, platform_base_url=platform.origin, access_token=TOKEN))


def handoff(b, platform, hid: str) -> str:
    path = f"/return/{hid}"
    create(b, handoffId=hid, returnUrl=platform.url(path))
    return path


def posts_to(platform, path: str) -> list:
    return [r for r in platform.posts() if r.path == path]


def wait_one_upload(platform, path: str, data: bytes):
    upload = platform.wait_for(lambda reqs: [r for r in reqs if r.path == path],
                               what=f"the upload to {path}")[0]
    assert upload.body_sha256 == sha256_bytes(data), "the bytes sent are not the finished file"
    return upload


def still_one_upload_after_passes(b, platform, path: str):
    """Two more watcher passes see the export and send nothing more."""
    def passes():
        return b.get("/v1/activity").json()["watcher"]["lastScan"]
    seen = passes()
    for _ in range(2):
        wait_until(lambda: passes() > seen, what="a watcher pass")
        seen = passes()
    assert len(posts_to(platform, path)) == 1


def wait_returned(b, hid: str, name: str, data: bytes):
    return wait_manifest(b.handoffs_dir / hid / "manifest.json",
                         lambda m: m.get("returned_exports", {}).get(name) == sha256_bytes(data),
                         f"{name} recorded as returned")


# --------------------------------------------------------------------------
# written in two steps, with a pause longer than the stability wait
# --------------------------------------------------------------------------

@pytest.mark.parametrize("name,held_back", [
    # The encoder writes the index last, after the media data.
    ("index-last.mp4", "moov"),
    # A second pass moves the index to the front: until it ends, the media data runs past the
    # end of the file (the file's tail is held back).
    ("fast-start.mp4", "tail"),
    # The segment's length is filled in last; its tail comes with it.
    ("clip.webm", "tail"),
    # The footer partition and the random index pack come last.
    ("clip.mxf", "tail"),
])
def test_an_export_paused_before_its_end_is_sent_once_finished(wb, platform, media, name,
                                                               held_back):
    data = media[name]
    split = box_at(data, "moov") if held_back == "moov" else len(data) - len(data) // 3
    hid = "h-" + name.replace(".", "-")
    path = handoff(wb, platform, hid)
    target = wb.exports_dir / f"{hid}__{name}"
    pause = 3 * STABLE + 1.0
    started = time.monotonic()
    with open(target, "wb") as f:
        f.write(data[:split])
        f.flush()
        wait_entry(wb, target, lambda e: e["state"] == "writing", "still being written")
        while time.monotonic() - started < pause:
            time.sleep(0.05)
        assert posts_to(platform, path) == [], "an unfinished export was sent"
        f.write(data[split:])
    wait_one_upload(platform, path, data)
    wait_returned(wb, hid, target.name, data)
    still_one_upload_after_passes(wb, platform, path)


# --------------------------------------------------------------------------
# cut short: shown as being written, incomplete after an hour, sent when asked
# --------------------------------------------------------------------------

def cut_inside_media(name: str, data: bytes) -> bytes:
    if name.endswith(".mp4") or name.endswith(".mov"):
        # Inside the media data, whichever side the index is on.
        offset = box_at(data, "mdat")
        return data[:offset + 100]
    return data[:len(data) // 2]


@pytest.mark.parametrize("name,unfinished", [
    ("index-last.mp4", "ends_inside"),
    ("fast-start.mp4", "ends_inside"),
    ("clip.mov", "ends_inside"),
    ("clip.webm", "ends_inside"),
    ("clip.mxf", "ends_inside"),
])
def test_a_cut_export_is_incomplete_and_sent_only_when_asked(wb, platform, media, name,
                                                            unfinished):
    data = cut_inside_media(name, media[name])
    hid = "h-cut-" + name.replace(".", "-")
    path = handoff(wb, platform, hid)
    target = wb.exports_dir / f"{hid}__{name}"
    target.write_bytes(data)
    writing = wait_entry(wb, target, lambda e: e["state"] == "writing", "still being written")
    assert writing["unfinished"] == unfinished, writing
    assert writing["attempts"] == 0 and writing["lastFailure"] is None, writing

    # Unchanged for an hour, by its modification time.
    old = time.time() - HOUR - 5
    os.utime(target, (old, old))
    incomplete = wait_entry(wb, target, lambda e: e["state"] == "incomplete", "incomplete")
    assert incomplete["unfinished"] == unfinished and incomplete["reason"], incomplete
    attention = wb.get("/v1/activity").json()["attention"]
    assert attention["reason"] == "returns", attention
    assert posts_to(platform, path) == []
    assert read_manifest(wb.handoffs_dir / hid / "manifest.json")["status"] == "sent"

    resp = wb.post_json("/v1/exports/retry", {"path": incomplete["path"]},
                        origin=f"http://127.0.0.1:{wb.port}")
    assert resp.status == 200, resp
    wait_one_upload(platform, path, data)
    wait_returned(wb, hid, target.name, data)
    wait_entry(wb, target, lambda e: e["state"] == "returned", "returned")
    still_one_upload_after_passes(wb, platform, path)


@pytest.mark.parametrize("name", list(ENCODINGS))
def test_a_whole_export_is_sent_at_once(wb, platform, media, name):
    data = media[name]
    hid = "h-whole-" + name.replace(".", "-")
    path = handoff(wb, platform, hid)
    staging = wb.folder / f"{hid}.part"
    staging.write_bytes(data)
    target = wb.exports_dir / f"{hid}__{name}"
    os.replace(staging, target)
    wait_one_upload(platform, path, data)
    wait_returned(wb, hid, target.name, data)


def test_retry_does_not_send_an_export_still_being_written(wb, platform, media):
    data = media["index-last.mp4"]
    data = data[:box_at(data, "moov")]
    path = handoff(wb, platform, "h-early")
    target = wb.exports_dir / "h-early__cut.mp4"
    target.write_bytes(data)
    entry = wait_entry(wb, target, lambda e: e["state"] == "writing", "still being written")
    assert entry["unfinished"] == "no_index", entry
    resp = wb.post_json("/v1/exports/retry", {"path": entry["path"]},
                        origin=f"http://127.0.0.1:{wb.port}")
    assert resp.status == 200, resp
    wait_until(lambda: any(e["event"] == "export_retry"
                           for e in wb.get("/v1/activity").json()["events"]),
               what="the retry carried out")
    still_written = feed_entry(wb, target)
    assert still_written["state"] == "writing", still_written
    assert posts_to(platform, path) == []


# --------------------------------------------------------------------------
# the texts people read
# --------------------------------------------------------------------------

@pytest.mark.parametrize("language,texts", [
    ("zh-CN,zh;q=0.9", ["正在写入", "不完整", "文件在媒体数据中间结束：编码器可能已停止。"]),
    ("en-US,en;q=0.9", ["Still being written", "Incomplete",
                        "The file ends inside its media data: the encoder may have stopped."]),
])
def test_the_page_speaks_of_unfinished_exports_in_its_language(wb, language, texts):
    resp = wb.request("GET", "/", headers={"Accept-Language": language})
    assert resp.status == 200, resp
    page = resp.body.decode("utf-8")
    start = page.index("{", page.index('id="words"'))
    words = json.loads(page[start:page.index("</script>", start)])
    shown = [words["state_writing"], words["state_incomplete"], words["unfinished_ends_inside"]]
    assert shown == texts
