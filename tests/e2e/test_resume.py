"""Source downloads that are cut short and taken up again: Range + If-Range, within one
creation and across creations (also after the bridge was killed)."""

import json
import os
import threading
import time

import pytest

from conftest import assert_json_reply, payload, wait_until
from fake_platform import Reply, resumable_reply
from test_handoffs import TOKEN, creation, tree

PATH = "/media/clip.mp4"
MEDIA = os.urandom(3 << 20)
OTHER = os.urandom(3 << 20)
CUT = (1 << 20) + 12345
DATE = "Wed, 21 Oct 2015 07:28:00 GMT"


@pytest.fixture
def hb(bridge, platform):
    return bridge({"platform_base_url": platform.origin + "/", "access_token": TOKEN})


def hidden(folder):
    """The hidden files (partials and their notes) in a folder."""
    return sorted(p.name for p in folder.glob(".*")) if folder.exists() else []


@pytest.mark.parametrize("label, validator, if_range", [
    ("strong entity tag", dict(etag='"v1"'), '"v1"'),
    ("modification date", dict(etag=None, last_modified=DATE), DATE),
    ("weak tag, so the date", dict(etag='W/"v1"', last_modified=DATE), DATE),
])
def test_a_cut_download_is_resumed_within_the_same_creation(hb, platform, label, validator,
                                                             if_range):
    platform.route(PATH, resumable_reply(MEDIA, cut_after=CUT, **validator),
                   resumable_reply(MEDIA, **validator))
    p = payload(sourceMediaUrl=PATH)
    resp = hb.create(p)

    folder = hb.handoffs_dir / "h-1001"
    source = folder / "source" / "clip.mp4"
    assert_json_reply(resp, 201, creation(hb, p, source))
    assert source.read_bytes() == MEDIA, label
    first, second = platform.requests_to(PATH)
    assert first.range is None and first.header("If-Range") is None
    assert second.range == f"bytes={CUT}-", label
    assert second.header("If-Range") == if_range, label
    assert second.header_all("Authorization") == [f"Bearer {TOKEN}"]
    assert tree(folder / "source") == ["clip.mp4"], "a partial file or its note was left"


@pytest.mark.parametrize("label", ["validator changed", "server without ranges"])
def test_a_resumed_request_answered_whole_starts_over(hb, platform, label):
    second, served = {
        "validator changed": (resumable_reply(OTHER, etag='"v2"'), OTHER),
        "server without ranges": (resumable_reply(MEDIA, ranges=False), MEDIA),
    }[label]
    platform.route(PATH, resumable_reply(MEDIA, cut_after=CUT), second)
    resp = hb.create(payload(sourceMediaUrl=PATH))
    assert resp.status == 201, (label, resp)
    source = hb.handoffs_dir / "h-1001" / "source"
    assert (source / "clip.mp4").read_bytes() == served, label
    assert [r.range for r in platform.requests_to(PATH)] == [None, f"bytes={CUT}-"], label
    assert hidden(source) == [], label


@pytest.mark.parametrize("label, validator", [
    ("no validator", dict(etag=None)),
    ("weak entity tag alone", dict(etag='W/"v1"')),
])
def test_a_download_without_a_usable_validator_is_not_resumed(hb, platform, label, validator):
    platform.route(PATH, resumable_reply(MEDIA, cut_after=CUT, **validator),
                   resumable_reply(MEDIA, **validator))
    resp = hb.create(payload(sourceMediaUrl=PATH))
    assert_json_reply(resp, 502)
    assert resp.json()["code"] == "download_failed"
    assert len(platform.requests_to(PATH)) == 1, label
    # As before: nothing is left, no partial file and no folder the creation made.
    assert not (hb.handoffs_dir / "h-1001").exists(), label


def test_three_immediate_retries_then_502_and_the_repost_resumes(hb, platform):
    cut = 300_000
    platform.route(PATH, resumable_reply(MEDIA, cut_after=cut))
    p = payload(sourceMediaUrl=PATH)
    resp = hb.create(p)
    assert_json_reply(resp, 502)
    assert [r.range for r in platform.requests_to(PATH)] == \
        [None] + [f"bytes={n * cut}-" for n in (1, 2, 3)]
    source = hb.handoffs_dir / "h-1001" / "source"
    [note, part] = hidden(source)
    assert part.endswith(".part") and note.endswith(".note")
    assert (source / part).stat().st_size == 4 * cut
    assert json.loads((source / note).read_text()) == {
        "handoff_id": "h-1001", "url": platform.origin + PATH, "validator": '"v1"'}

    platform.route(PATH, resumable_reply(MEDIA))
    resp = hb.create(p)
    assert resp.status == 201, resp
    assert platform.requests_to(PATH)[-1].range == f"bytes={4 * cut}-"
    assert (source / "clip.mp4").read_bytes() == MEDIA
    assert hidden(source) == []


@pytest.mark.parametrize("end", ["killed", "stopped"])
def test_a_bridge_ended_mid_download_resumes_on_the_repost(bridge, platform, end):
    b = bridge({"platform_base_url": platform.origin + "/", "access_token": TOKEN})
    release = threading.Event()
    platform.route(PATH, Reply(kind="stall", body=MEDIA, stall_after=CUT, release=release,
                               etag='"v1"', ranges=True),
                   resumable_reply(MEDIA))
    p = payload(sourceMediaUrl=PATH)
    outcome = {}

    def post():
        try:
            outcome["resp"] = b.create(p, timeout=30)
        except Exception as e:  # the bridge is killed under it
            outcome["error"] = e

    poster = threading.Thread(target=post)
    poster.start()
    source = b.handoffs_dir / "h-1001" / "source"

    def part_size():
        parts = [f for f in source.glob(".*.part")] if source.exists() else []
        return parts[0].stat().st_size if parts else -1

    wait_until(lambda: part_size() == CUT, what="the first bytes on disk")
    if end == "killed":
        b.proc.kill()
        b.proc.wait(timeout=10)
    else:
        # A bridge that stops gives its running downloads up, and keeps what they fetched.
        assert b.stop() == 0, b.stderr()
    release.set()
    poster.join(timeout=30)
    assert "resp" not in outcome or outcome["resp"].status != 201, outcome

    again = bridge(args=["--config", str(b.config_path)], wait=False)
    again.port = b.port
    again.config_path = b.config_path
    again.wait_ready()
    resp = again.create(p)
    assert resp.status == 201, resp
    last = platform.requests_to(PATH)[-1]
    assert (last.range, last.header("If-Range")) == (f"bytes={CUT}-", '"v1"')
    assert (source / "clip.mp4").read_bytes() == MEDIA
    assert hidden(source) == []


@pytest.mark.parametrize("label, note, age_days, resumed", [
    ("this handoff and URL", {}, 0, True),
    ("another URL", {"url": "http://127.0.0.1:1/media/clip.mp4"}, 0, False),
    ("another handoff", {"handoff_id": "h-other"}, 0, False),
    ("older than a week", {}, 8, False),
    ("no note", None, 0, False),
])
def test_a_partial_file_is_taken_up_only_when_its_note_matches(hb, platform, label, note,
                                                               age_days, resumed):
    source = hb.handoffs_dir / "h-1001" / "source"
    source.mkdir(parents=True)
    part = source / ".clip.mp4.123-4.part"
    part.write_bytes(MEDIA[:CUT])
    if note is not None:
        members = {"handoff_id": "h-1001", "url": platform.origin + PATH, "validator": '"v1"'}
        members.update(note)
        (source / ".clip.mp4.123-4.note").write_text(json.dumps(members))
    if age_days:
        old = time.time() - age_days * 86400
        os.utime(part, (old, old))
    platform.route(PATH, resumable_reply(MEDIA))

    resp = hb.create(payload(sourceMediaUrl=PATH))
    assert resp.status == 201, (label, resp)
    [got] = platform.requests_to(PATH)
    assert got.range == (f"bytes={CUT}-" if resumed else None), label
    assert (source / "clip.mp4").read_bytes() == MEDIA, label
    assert hidden(source) == [], label
