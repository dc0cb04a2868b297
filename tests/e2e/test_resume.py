"""Source downloads that are cut short and taken up again: Range + If-Range, within one
creation and across creations (also after the bridge was killed)."""

import base64
import hashlib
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
        "handoff_id": "h-1001", "url": platform.origin + PATH, "validator": '"v1"',
        "length": len(MEDIA)}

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


# --------------------------------------------------------------------------
# one version or nothing
# --------------------------------------------------------------------------

LONGER = OTHER + os.urandom(4096)


@pytest.mark.parametrize("label, rest, whole, served", [
    # A server that ignores If-Range sends the rest of the file as it is now.
    ("new entity tag", resumable_reply(OTHER, etag='"v2"', ignore_if_range=True),
     resumable_reply(OTHER, etag='"v2"'), OTHER),
    # The same tag for a file of another length: not the version the part was taken from.
    ("same tag, other length", resumable_reply(LONGER), resumable_reply(LONGER), LONGER),
    ("no validator on the rest", resumable_reply(OTHER, etag=None, ignore_if_range=True),
     resumable_reply(OTHER, etag=None), OTHER),
], ids=["new-tag", "same-tag-other-length", "no-validator"])
def test_the_rest_of_another_version_is_never_put_after_the_part(hb, platform, label, rest,
                                                                 whole, served):
    platform.route(PATH, resumable_reply(MEDIA, cut_after=CUT), rest, whole)
    resp = hb.create(payload(sourceMediaUrl=PATH))
    assert resp.status == 201, (label, resp)
    source = hb.handoffs_dir / "h-1001" / "source"
    assert (source / "clip.mp4").read_bytes() == served, label
    # The part is dropped and the source fetched again from its first byte, at once.
    assert [r.range for r in platform.requests_to(PATH)] == [None, f"bytes={CUT}-", None], label
    assert hidden(source) == [], label


def test_a_rest_sent_in_parts_is_asked_for_until_the_source_is_whole(hb, platform):
    platform.route(PATH, resumable_reply(MEDIA, cut_after=CUT),
                   resumable_reply(MEDIA, range_length=100), resumable_reply(MEDIA))
    resp = hb.create(payload(sourceMediaUrl=PATH))
    assert resp.status == 201, resp
    source = hb.handoffs_dir / "h-1001" / "source"
    assert (source / "clip.mp4").read_bytes() == MEDIA
    assert [r.range for r in platform.requests_to(PATH)] == \
        [None, f"bytes={CUT}-", f"bytes={CUT + 100}-"]
    assert hidden(source) == []


def test_a_server_that_sends_the_rest_a_byte_at_a_time_is_given_up(hb, platform):
    """Parts of the rest are asked for, but not without end."""
    platform.route(PATH, resumable_reply(MEDIA, cut_after=CUT),
                   resumable_reply(MEDIA, range_length=1))
    resp = hb.create(payload(sourceMediaUrl=PATH))
    assert_json_reply(resp, 502)
    assert not (hb.handoffs_dir / "h-1001" / "source" / "clip.mp4").exists()
    assert len(platform.requests_to(PATH)) < 100


@pytest.mark.parametrize("kind", ["hard link", "symbolic link"])
def test_a_link_put_under_the_partial_name_is_never_written_through(hb, platform, tmp_path, kind):
    outside = tmp_path / "outside.bin"
    outside.write_bytes(MEDIA[:CUT])
    before = (outside.read_bytes(), outside.stat().st_mtime_ns)
    source = hb.handoffs_dir / "h-1001" / "source"
    source.mkdir(parents=True)
    part = source / ".clip.mp4.123-4.part"
    if kind == "hard link":
        os.link(outside, part)
    else:
        os.symlink(outside, part)
    (source / ".clip.mp4.123-4.note").write_text(json.dumps(
        {"handoff_id": "h-1001", "url": platform.origin + PATH, "validator": '"v1"'}))
    platform.route(PATH, resumable_reply(MEDIA))

    resp = hb.create(payload(sourceMediaUrl=PATH))
    assert resp.status == 201, (kind, resp)
    assert (source / "clip.mp4").read_bytes() == MEDIA
    assert (outside.read_bytes(), outside.stat().st_mtime_ns) == before, kind
    assert outside.exists() and hidden(source) == [], kind


def repr_digest(data: bytes) -> str:
    return "sha-256=:" + base64.b64encode(hashlib.sha256(data).digest()).decode() + ":"


@pytest.mark.parametrize("label, header, value, cut, ok", [
    ("representation digest", "Repr-Digest", repr_digest(MEDIA), None, True),
    ("content digest of a whole reply", "Content-Digest", repr_digest(MEDIA), None, True),
    ("among other algorithms", "Repr-Digest",
     "sha-512=:" + base64.b64encode(b"x" * 64).decode() + ":, " + repr_digest(MEDIA), None,
     True),
    ("resumed, digest of the whole", "Repr-Digest", repr_digest(MEDIA), CUT, True),
    ("wrong digest", "Repr-Digest", repr_digest(OTHER), None, False),
    ("wrong content digest", "Content-Digest", repr_digest(OTHER), None, False),
    ("resumed, wrong digest", "Repr-Digest", repr_digest(OTHER), CUT, False),
], ids=["repr", "content", "among-others", "resumed", "wrong", "wrong-content",
        "resumed-wrong"])
def test_the_digest_the_server_sends_is_checked(hb, platform, label, header, value, cut, ok):
    headers = [(header, value)]
    replies = [resumable_reply(MEDIA, headers=headers)]
    if cut:
        replies.insert(0, resumable_reply(MEDIA, headers=headers, cut_after=cut))
    platform.route(PATH, *replies)
    resp = hb.create(payload(sourceMediaUrl=PATH))
    source = hb.handoffs_dir / "h-1001" / "source"
    if ok:
        assert resp.status == 201, (label, resp)
        assert (source / "clip.mp4").read_bytes() == MEDIA, label
    else:
        assert_json_reply(resp, 502)
        assert resp.json()["code"] == "download_failed", label
        assert "digest" in resp.json()["error"], label
        assert not (source / "clip.mp4").exists(), label
    assert hidden(source) == [], label
