"""Waking from sleep under Wine: the power broadcast of a resume, sent to the bridge's hidden
window, drops the download under way and takes it up with a request for the rest of the
source. Wine cannot cut a synchronous WinHTTP read short (Windows ends it when its handle is
closed), so here the drop takes effect when the stalled read next returns; that it comes at
once, long before the stall limit, is shown on Linux, where the transport is cut at once."""

import re
import subprocess
import threading

from conftest import SEND_SESSION_END, wait_until, wine_env
from fake_platform import Reply, resumable_reply
from test_windows import TOKEN, payload

MEDIA = bytes(range(256)) * 8192
CUT = 300001


def test_a_resume_drops_a_stalled_download_and_asks_for_the_rest(bridge, platform):
    release = threading.Event()
    # The first answer stops after CUT bytes and stays open until released: a connection that
    # died while the computer slept. Released, it would finish in the same request.
    platform.route("/media/clip.mp4",
                   Reply(kind="stall", body=MEDIA, stall_after=CUT, release=release,
                         etag='"v1"', ranges=True),
                   resumable_reply(MEDIA))
    b = bridge({"platform_base_url": platform.origin, "access_token": TOKEN})
    outcome = {}
    poster = threading.Thread(target=lambda: outcome.setdefault(
        "resp", b.create(payload(sourceMediaUrl="/media/clip.mp4"))))
    poster.start()
    try:
        wait_until(lambda: platform.requests_to("/media/clip.mp4"), timeout=30,
                   what="the download asked for")
        sent = subprocess.run(["wine", str(SEND_SESSION_END), "resume"], env=wine_env(),
                              timeout=60)
        assert sent.returncode == 0, "the hidden window did not take the power broadcast"
        wait_until(lambda: any(e["event"] == "woke"
                               for e in b.get("/v1/activity").json()["events"]),
                   timeout=30, what="the wake in the log")
    finally:
        release.set()
        poster.join(timeout=90)
    resp = outcome["resp"]
    assert resp.status == 201, resp
    first, second = platform.requests_to("/media/clip.mp4")
    assert first.range is None
    # From where the part on disk ends: WinHTTP may have taken more than CUT bytes in before
    # the drop took effect.
    asked = re.fullmatch(r"bytes=(\d+)-", second.range or "")
    assert asked and CUT <= int(asked.group(1)) < len(MEDIA), second.range
    assert second.header("If-Range") == '"v1"'
    source = b.folder / "workspace" / "handoffs" / "h-1" / "source"
    assert (source / "clip.mp4").read_bytes() == MEDIA
    assert sorted(p.name for p in source.iterdir()) == ["clip.mp4"]
    # One wake, however many ways it was told.
    assert [e["event"] for e in b.get("/v1/activity").json()["events"]].count("woke") == 1
