"""The return loop under trouble: whatever goes wrong with one export, one manifest or one
return endpoint stays with it, and the others are returned as if nothing had happened.

Covers broken manifests beside good ones, export names that are not UTF-8, an endpoint that
never answers, refused returns and their backoff (kept over a restart), retry and skip from
the page, a file rewritten while it uploads, and the digest header of every upload.
"""

import base64
import hashlib
import json
import os
import threading
import time
from pathlib import Path

import pytest

from polling import project_version
from conftest import (create, restart, return_path, assert_json_reply, drop_export, file_form, payload, read_manifest,
                      media, sha256_bytes, wait_manifest, wait_until)
from fake_platform import Reply, json_reply

TOKEN = "acc-tok"
STABLE = 0.5
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": STABLE}
ALLOWED = "http://studio.example"
FOREIGN = "https://evil.example"
STORAGE_DOWN = b'{"error":"storage unavailable"}'
RETURN_HEADERS = ["Authorization", "X-Jianying-Handoff-Token", "Content-Type", "Content-Length",
                  "X-Jianying-Filename"]
NOT_UTF8_REASON = "the file name is not valid UTF-8; rename the file"

drop = drop_export


# --------------------------------------------------------------------------
# helpers
# --------------------------------------------------------------------------

def start(bridge, platform, **members):
    return bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN,
                       allowed_origins=[ALLOWED], **members))


def own_origin(b) -> str:
    return f"http://127.0.0.1:{b.port}"


def refusal() -> Reply:
    return Reply(status=500, body=STORAGE_DOWN, headers=[("Content-Type", "application/json")])


def posts_to(platform, path: str) -> list:
    return [r for r in platform.posts() if r.path == path]


def wait_posts(platform, path: str, count: int = 1, timeout: float = 20.0) -> list:
    """Waits for `count` uploads to path; returns all uploads to it so far."""
    def enough(reqs):
        matching = [r for r in reqs if r.method == "POST" and r.path == path]
        return matching if len(matching) >= count else None
    return platform.wait_for(enough, timeout=timeout, what=f"{count} upload(s) to {path}")


def assert_no_more_posts(platform, path: str, count: int, until: float, why: str):
    """Fails as soon as an upload to path beyond the first `count` arrives before the
    monotonic time `until`."""
    while True:
        got = posts_to(platform, path)
        assert len(got) <= count, (
            f"{why}: upload {len(got)} to {path} arrived "
            f"{got[count].arrived - got[count - 1].arrived if count else 0:.2f} s after the one "
            f"before it")
        if time.monotonic() >= until:
            return
        time.sleep(0.05)


def feed(b) -> dict:
    resp = b.get("/v1/activity")
    assert resp.status == 200, resp
    try:
        text = resp.body.decode("utf-8")
    except UnicodeDecodeError as e:
        raise AssertionError(f"the activity feed is not valid UTF-8: {e}: {resp.body[:400]!r}")
    return json.loads(text)


def entry_of(b, path: str):
    for e in feed(b)["exports"]:
        if e["path"] == path:
            return e
    return None


def wait_entry(b, path: str, predicate, what: str, timeout: float = 20.0) -> dict:
    def probe():
        e = entry_of(b, path)
        return e if e is not None and predicate(e) else None
    try:
        return wait_until(probe, timeout=timeout, what=f"{path} in the feed: {what}")
    except AssertionError as e:
        raise AssertionError(f"{e}; the feed shows {entry_of(b, path)!r}") from None


def events_named(b, name: str) -> list:
    return [e for e in feed(b)["events"] if e["event"] == name]


def wait_passes(b, count: int = 3):
    """Returns once the watcher has finished `count` more passes."""
    seen = [feed(b)["watcher"]["lastScan"]]

    def probe():
        last = feed(b)["watcher"]["lastScan"]
        if last != seen[-1]:
            seen.append(last)
        return len(seen) > count
    wait_until(probe, timeout=20, what=f"{count} more watcher passes")


def returned_with(name: str, digest: str):
    return lambda m: m.get("returned_exports", {}).get(name) == digest


def wait_returned(manifest: Path, name: str, data: bytes, timeout: float = 20.0) -> dict:
    return wait_manifest(manifest, returned_with(name, sha256_bytes(media(data, name))),
                         f"{name} recorded as returned", timeout=timeout)


def strict_json(path: Path):
    assert path.is_file(), f"{path} is missing"
    raw = path.read_bytes()
    try:
        return json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise AssertionError(f"{path} is not valid UTF-8 JSON: {e}: {raw[:400]!r}") from None


def repr_digest(data: bytes) -> str:
    return "sha-256=:" + base64.b64encode(hashlib.sha256(data).digest()).decode("ascii") + ":"


# --------------------------------------------------------------------------
# a broken manifest beside good ones
# --------------------------------------------------------------------------

def _project_id_number(original: bytes) -> bytes:
    m = json.loads(original)
    m["project_id"] = 12345
    return file_form(m)


@pytest.mark.parametrize("breakage", [_project_id_number, lambda original: b"{not json"],
                         ids=["project-id-number", "not-json"])
def test_broken_manifest_costs_the_good_handoffs_nothing(bridge, platform, breakage):
    b = start(bridge, platform)
    create(b, handoffId="a-broken")
    broken = b.handoffs_dir / "a-broken" / "manifest.json"
    broken_bytes = breakage(broken.read_bytes())
    broken.write_bytes(broken_bytes)

    # every way of finding a handoff: by the id the name begins with, by the suggested name
    # over all manifests (which reads the broken one too), and by the folder the export is in
    create(b, handoffId="b-good")
    create(b, handoffId="c-good", canvasKey="cv", suggestedExportFileName="c final.mp4")
    readable = Path(create(b, handoffId="d-good", projectName="Show", projectId="p-1",
                           taskNo="T-1")["exportDir"])
    good = [
        (b.exports_dir, "b-good__cut.mp4", b.handoffs_dir / "b-good" / "manifest.json"),
        (b.exports_dir, "c final.mp4", b.handoffs_dir / "cv" / "manifests" / "c-good.json"),
        (readable, "take 1.mp4", readable.parent / "manifest.json"),
    ]
    # the broken handoff's own export sorts before every good one
    drop(b, b.exports_dir, "a-broken__cut.mp4", b"broken" * 100)
    for folder, name, _ in good:
        drop(b, folder, name, name.encode() * 100)

    for _, name, manifest in good:
        m = wait_returned(manifest, name, name.encode() * 100, timeout=15)
        assert m["status"] == "returned"
    assert not posts_to(platform, return_path("proj-77", "a-broken"))

    wait_passes(b)
    reports = [e for e in events_named(b, "scan_failed") if e["fields"].get("path") == str(broken)]
    assert len(reports) == 1, (f"the broken manifest should be reported once, as "
                               f"scan_failed path={broken}; events: {events_named(b, 'scan_failed')}")
    assert broken.read_bytes() == broken_bytes, "the bridge must leave a broken manifest as it is"
    assert b.running


# --------------------------------------------------------------------------
# export names that are not UTF-8
# --------------------------------------------------------------------------

def shown_forms(folder: Path, raw: bytes) -> set:
    """How the feed may show `raw` in folder: each bad sequence, or each bad byte, or each
    byte that is not ASCII as U+FFFD."""
    escaped = raw.decode("utf-8", "surrogateescape")
    names = {
        raw.decode("utf-8", "replace"),
        "".join("\ufffd" if 0xDC80 <= ord(c) <= 0xDCFF else c for c in escaped),
        "".join(chr(c) if c < 0x80 else "\ufffd" for c in raw),
    }
    return {f"{folder}/{name}" for name in names}


@pytest.mark.parametrize("raw", [b"\xb5\xda\xd2\xbb.mp4", b"\xe9t\xe9 final.mov",
                                 b"cut\xe4\xb8.mp4"],
                         ids=["gbk", "latin-1", "cut-short-sequence"])
def test_export_whose_name_is_not_utf8_is_held_back(bridge, platform, raw):
    b = start(bridge, platform)
    reply = create(b, handoffId="h-raw", projectName="Show", projectId="p-1", taskNo="T-1")
    folder = Path(reply["exportDir"])
    manifest = folder.parent / "manifest.json"
    path = return_path("p-1", "h-raw")
    drop(b, folder, os.fsdecode(raw), b"bad name" * 500)
    good = b"good name" * 500
    drop(b, folder, "good.mp4", good)

    got = platform.wait_for(lambda reqs: [r for r in reqs if r.path == path and
                                          r.header("X-Jianying-Filename") == "good.mp4"],
                            what="the export with a good name uploaded")
    assert got[0].body_sha256 == sha256_bytes(media(good, ".mp4"))
    wait_passes(b)
    assert [r.header("X-Jianying-Filename") for r in posts_to(platform, path)] == ["good.mp4"], \
        "only the export with a UTF-8 name may be uploaded"

    def others():
        return [e for e in feed(b)["exports"]
                if e["path"].startswith(f"{folder}/") and e["path"] != f"{folder}/good.mp4"]
    try:
        entries = wait_until(lambda: [e for e in others() if e["state"] == "failed"] and others(),
                             timeout=10, what="the badly named export shown as failed")
    except AssertionError as e:
        raise AssertionError(f"{e}; the feed shows {others()!r}") from None
    assert len(entries) == 1, entries
    assert entries[0]["path"] in shown_forms(folder, raw)
    assert entries[0]["reason"] == NOT_UTF8_REASON

    for any_manifest in b.handoffs_dir.rglob("*.json"):
        strict_json(any_manifest)
    m = strict_json(manifest)
    assert m["returned_exports"] == {"good.mp4": sha256_bytes(media(good, ".mp4"))}
    assert (m["status"], m["returned_file"]) == ("returned", "good.mp4")
    strict_json(b.root / ".export-digests.json")
    assert b.running


# --------------------------------------------------------------------------
# an endpoint that never answers
# --------------------------------------------------------------------------

def test_endpoint_that_never_answers_holds_up_no_other_export(bridge, platform):
    b = start(bridge, platform)
    release = threading.Event()
    platform.route("/held", Reply(kind="hold", release=release, body=b'{"ok": true}',
                                  headers=[("Content-Type", "application/json")]))
    create(b, handoffId="h-held", returnUrl=platform.url("/held"))
    create(b, handoffId="h-free")
    held = b.handoffs_dir / "h-held" / "manifest.json"
    free = b.handoffs_dir / "h-free" / "manifest.json"
    try:
        drop(b, b.exports_dir, "h-held__cut.mp4", b"h" * 20000)
        wait_posts(platform, "/held")  # the whole file has arrived; no answer comes

        dropped = time.monotonic()
        data = b"f" * 20000
        drop(b, b.exports_dir, "h-free__cut.mp4", data)
        wait_posts(platform, return_path("proj-77", "h-free"), timeout=15)
        wait_returned(free, "h-free__cut.mp4", data, timeout=max(0.1, dropped + 15 - time.monotonic()))
        assert read_manifest(held)["status"] == "sent"
    finally:
        release.set()
    # answered at last, the held return is recorded too
    wait_returned(held, "h-held__cut.mp4", b"h" * 20000)


def test_silent_endpoints_cannot_hold_an_export_whose_endpoint_answers(bridge, platform):
    """Three endpoints take their bodies and never answer, as many as uploads run side by
    side: a fourth handoff's export still goes out once its stability wait is over."""
    b = start(bridge, platform)
    release = threading.Event()
    silent = [f"h-silent-{n}" for n in range(3)]
    try:
        for hid in silent:
            platform.route(f"/silent/{hid}", Reply(kind="hold", release=release,
                                                   body=b'{"ok": true}',
                                                   headers=[("Content-Type", "application/json")]))
            create(b, handoffId=hid, returnUrl=platform.url(f"/silent/{hid}"))
        create(b, handoffId="h-answered")
        for hid in silent:
            drop(b, b.exports_dir, f"{hid}__cut.mp4", hid.encode() * 2000)
        for hid in silent:
            wait_posts(platform, f"/silent/{hid}")  # each body whole; no answer comes

        # It goes out while the three still hold theirs: long before the stall rule (120 s)
        # could end one of them. How soon is the bench's to measure.
        drop(b, b.exports_dir, "h-answered__cut.mp4", b"a" * 20000)
        wait_posts(platform, return_path("proj-77", "h-answered"), timeout=30)
        wait_returned(b.handoffs_dir / "h-answered" / "manifest.json", "h-answered__cut.mp4",
                      b"a" * 20000)
        for hid in silent:
            assert read_manifest(b.handoffs_dir / hid / "manifest.json")["status"] == "sent"
    finally:
        release.set()
    # answered at last, the silent returns are recorded too
    for hid in silent:
        wait_returned(b.handoffs_dir / hid / "manifest.json", f"{hid}__cut.mp4",
                      hid.encode() * 2000)


# --------------------------------------------------------------------------
# refusals and their backoff
# --------------------------------------------------------------------------

def test_without_a_stability_wait_refused_attempts_stay_half_a_second_apart(bridge, platform):
    b = start(bridge, platform, export_stable_seconds=0)
    create(b, handoffId="h-quick")
    path = return_path("proj-77", "h-quick")
    platform.route(path, refusal())
    drop(b, b.exports_dir, "h-quick__cut.mp4", b"q" * 5000)
    # The three quick attempts: each one after the platform's refusal of the one before.
    first3 = wait_posts(platform, path, 3, timeout=15)[:3]
    gaps = [later.arrived - earlier.arrived for earlier, later in zip(first3, first3[1:])]
    assert all(gap >= 0.5 for gap in gaps), f"attempts came too close: {gaps}"


def test_refused_export_backs_off_and_keeps_its_schedule_over_a_restart(bridge, platform):
    b = start(bridge, platform)
    create(b, handoffId="h-down")
    path = return_path("proj-77", "h-down")
    platform.route(path, refusal())
    manifest = b.handoffs_dir / "h-down" / "manifest.json"
    sent = manifest.read_bytes()
    export = str(drop(b, b.exports_dir, "h-down__cut.mp4", b"d" * 5000))

    # three attempts, each after a stability wait
    first3 = wait_posts(platform, path, 3, timeout=15)[:3]
    gaps = [later.arrived - earlier.arrived for earlier, later in zip(first3, first3[1:])]
    assert all(gap >= 0.5 * STABLE for gap in gaps), f"attempts came too close: {gaps}"
    entry = wait_entry(b, export, lambda e: e.get("attempts") == 3, "three attempts")
    assert entry["state"] == "failed"
    assert type(entry["attempts"]) is int
    assert type(entry["nextAttempt"]) in (int, float)
    pause = entry["nextAttempt"] - first3[2].arrived_wall
    assert 20 <= pause <= 40, \
        f"the fourth attempt should be about 30 s after the third, not {pause:.1f} s: {entry}"
    assert entry["platformStatus"] == 500
    assert entry["platformReply"] == "storage unavailable"
    assert len(entry["platformReply"]) <= 200

    # then the pause: no fourth attempt for the next ten seconds
    assert_no_more_posts(platform, path, 3, first3[2].arrived + 10,
                         "a fourth attempt came before the pause")
    assert manifest.read_bytes() == sent
    strict_json(b.root / ".export-returns.json")

    # the schedule is kept over a restart: no attempt at once, and the count goes on
    again = restart(bridge, b)
    assert_no_more_posts(platform, path, 3, time.monotonic() + 5,
                         "the restarted bridge sent the paused export at once")
    after = wait_entry(again, export, lambda e: "attempts" in e, "its attempts after the restart")
    assert after["attempts"] == 3
    assert abs(after["nextAttempt"] - entry["nextAttempt"]) < 2, (entry, after)
    assert manifest.read_bytes() == sent


LONG_CJK = ("存储暂时不可用，请稍后再试。" * 60).encode("utf-8")


PRETTY_JSON = json.dumps({"code": 17, "detail": "quota exceeded\nfor project 77",
                          "trace": ["x"] * 200}, indent=2).encode()
HTML_PAGE = (b"<!DOCTYPE html>\n<html><head>\n<title>502 Bad Gateway &amp; more</title>\n"
             b"<style>" + b"body{}" * 100 + b"</style></head><body><h1>502</h1></body></html>")


@pytest.mark.parametrize("status, body, one_line", [
    (200, b"", None),
    (200, b"null", None),
    (200, b"<html>thanks</html>", None),
    (500, LONG_CJK, None),
    (503, b"x" * 5000, None),
    (500, PRETTY_JSON, "quota exceeded for project 77"),
    (502, HTML_PAGE, "502 Bad Gateway & more"),
], ids=["empty-2xx", "null-2xx", "not-json-2xx", "long-cjk-500", "long-ascii-503",
        "pretty-json-500", "html-page-502"])
def test_unusable_reply_counts_as_a_refusal(bridge, platform, status, body, one_line):
    b = start(bridge, platform)
    create(b, handoffId="h-odd")
    path = return_path("proj-77", "h-odd")
    platform.route(path, Reply(status=status, body=body))
    manifest = b.handoffs_dir / "h-odd" / "manifest.json"
    sent = manifest.read_bytes()
    export = str(drop(b, b.exports_dir, "h-odd__cut.mp4", b"o" * 3000))

    wait_posts(platform, path, 3, timeout=15)
    entry = wait_entry(b, export, lambda e: e.get("attempts") == 3, "three attempts")
    assert entry["state"] == "failed"
    assert entry["platformStatus"] == status
    shown = entry["platformReply"]
    text = body.decode("utf-8")
    assert len(shown) <= 200, shown
    if one_line is not None:
        assert shown == one_line
    elif len(text) <= 200:
        assert shown == text
    else:
        cut = shown.rstrip(".…")
        assert cut and text.startswith(cut), shown
    assert manifest.read_bytes() == sent


# --------------------------------------------------------------------------
# retry now and skip
# --------------------------------------------------------------------------

def test_retry_sends_a_paused_export_at_once(bridge, platform):
    b = start(bridge, platform)
    create(b, handoffId="h-again")
    path = return_path("proj-77", "h-again")
    platform.route(path, refusal(), refusal(), refusal(), json_reply({"ok": True}))
    data = b"a" * 7000
    export = str(drop(b, b.exports_dir, "h-again__cut.mp4", data))
    wait_posts(platform, path, 3, timeout=15)
    entry = wait_entry(b, export, lambda e: e.get("attempts") == 3, "paused after three attempts")
    # without the retry the next attempt would be far off
    assert entry["nextAttempt"] - time.time() > 15, f"the export is not paused: {entry}"
    assert len(posts_to(platform, path)) == 3

    resp = b.post_json("/v1/exports/retry", {"path": entry["path"]}, origin=own_origin(b))
    assert resp.status == 200, resp
    assert resp.json() == {"path": entry["path"], "action": "retry"}
    fourth = wait_posts(platform, path, 4, timeout=5)[3]
    assert fourth.body_sha256 == sha256_bytes(media(data, ".mp4"))
    wait_returned(b.handoffs_dir / "h-again" / "manifest.json", "h-again__cut.mp4", data)
    wait_entry(b, export, lambda e: e["state"] == "returned", "returned")
    assert len(events_named(b, "export_retry")) == 1


def test_skip_holds_an_export_back_until_its_file_changes(bridge, platform):
    stable = 2.0  # room for the skip between the first attempt and the second
    b = start(bridge, platform, export_stable_seconds=stable)
    create(b, handoffId="h-skip")
    path = return_path("proj-77", "h-skip")
    platform.route(path, refusal(), json_reply({"ok": True}))
    manifest = b.handoffs_dir / "h-skip" / "manifest.json"
    sent = manifest.read_bytes()
    export = str(drop(b, b.exports_dir, "h-skip__cut.mp4", b"s" * 4000))
    wait_posts(platform, path, 1, timeout=15)
    entry = wait_entry(b, export, lambda e: e["state"] == "failed", "refused once")

    resp = b.post_json("/v1/exports/skip", {"path": entry["path"]}, origin=ALLOWED)
    assert_json_reply(resp, 200, {"path": entry["path"], "action": "skip"}, origin=ALLOWED)
    wait_entry(b, export, lambda e: e["state"] == "skipped", "skipped")
    assert_no_more_posts(platform, path, 1, time.monotonic() + 2 * stable + 1.5,
                         "a skipped export was sent again")
    assert manifest.read_bytes() == sent
    assert len(events_named(b, "export_skip")) == 1

    # another render under the same name is offered again
    rendered = b"S" * 4500
    drop(b, b.exports_dir, "h-skip__cut.mp4", rendered)
    second = wait_posts(platform, path, 2, timeout=15)[1]
    assert second.body_sha256 == sha256_bytes(media(rendered, ".mp4"))
    wait_returned(manifest, "h-skip__cut.mp4", rendered)
    wait_entry(b, export, lambda e: e["state"] == "returned", "returned")


@pytest.mark.parametrize("action", ["retry", "skip"])
@pytest.mark.parametrize("origin, body, status, error", [
    (FOREIGN, "known", 403, "origin_forbidden"),
    ("own", "unknown", 404, "unknown_export"),
    ("own", {}, 400, None),
    ("own", {"path": 5}, 400, None),
    (ALLOWED, {"path": None}, 400, None),
], ids=["foreign-origin", "unknown-export", "no-path", "path-is-a-number", "path-is-null"])
def test_retry_and_skip_refusals(bridge, platform, action, origin, body, status, error):
    b = start(bridge, platform)
    create(b, handoffId="h-ask")
    platform.route(return_path("proj-77", "h-ask"), refusal())
    export = str(drop(b, b.exports_dir, "h-ask__cut.mp4", b"k" * 3000))
    wait_entry(b, export, lambda e: e["state"] == "failed", "refused once")
    if body == "known":
        body = {"path": export}
    elif body == "unknown":
        body = {"path": str(b.exports_dir / "h-ask__other.mp4")}
    origin = own_origin(b) if origin == "own" else origin

    resp = b.post_json(f"/v1/exports/{action}", body, origin=origin)
    if status == 403:
        assert_json_reply(resp, 403, {"error": "origin_forbidden"})
    else:
        assert resp.status == status, resp
        assert "error" in resp.json(), resp
        if error is not None:
            assert resp.json()["error"] == error, resp
    assert events_named(b, f"export_{action}") == []
    assert entry_of(b, export)["state"] != "skipped"


# --------------------------------------------------------------------------
# a file rewritten while it uploads
# --------------------------------------------------------------------------

@pytest.mark.parametrize("new_size", [8000, 12000], ids=["same-length", "longer"])
def test_file_rewritten_during_its_upload_is_not_recorded_with_the_old_digest(bridge, platform,
                                                                              new_size):
    b = start(bridge, platform)
    create(b, handoffId="h-rw")
    path = return_path("proj-77", "h-rw")
    manifest = b.handoffs_dir / "h-rw" / "manifest.json"
    release = threading.Event()
    platform.route(path, Reply(kind="hold", release=release, body=b'{"ok": true}',
                               headers=[("Content-Type", "application/json")]),
                   json_reply({"ok": True}))
    at_upload = []  # the manifest as each upload arrives
    platform.on_request = lambda r: at_upload.append(manifest.read_bytes()) \
        if r.method == "POST" and r.path == path else None
    old, new = os.urandom(8000), os.urandom(new_size)
    name = "h-rw__cut.mp4"
    export = drop(b, b.exports_dir, name, old)
    try:
        first = wait_posts(platform, path, 1)[0]
        assert first.body_sha256 == sha256_bytes(media(old, ".mp4"))
        with open(export, "r+b") as f:  # the same file, rewritten in place
            f.write(media(new, name))
            f.truncate()
    finally:
        release.set()

    old_records = []

    def probe():
        try:
            m = read_manifest(manifest)
        except (OSError, ValueError):
            return None
        if sha256_bytes(media(old, ".mp4")) in [m["returned_sha256"], *m["returned_exports"].values()]:
            old_records.append(m)
        return m if returned_with(name, sha256_bytes(media(new, ".mp4")))(m) else None
    final = wait_until(probe, timeout=20, what="the rewritten content recorded")
    assert old_records == [], "the content replaced during its upload was recorded as returned"
    uploads = posts_to(platform, path)
    assert [r.body_sha256 for r in uploads] == [sha256_bytes(media(old, ".mp4")), sha256_bytes(media(new, ".mp4"))]
    assert json.loads(at_upload[1])["returned_exports"] == {}, at_upload[1]
    assert final["returned_exports"] == {name: sha256_bytes(media(new, ".mp4"))}
    assert final["returned_sha256"] == sha256_bytes(media(new, ".mp4"))


@pytest.mark.parametrize("literal, sent", [
    ("/ret/a b", "/ret/a%20b"),
    ("/ret/镜头 1", "/ret/%E9%95%9C%E5%A4%B4%201"),
], ids=["space", "chinese"])
def test_a_return_to_the_platforms_own_address_carries_the_token(bridge, platform, literal, sent):
    """A return address of the platform's own with a space or Chinese in it, as JSON may carry
    it, is the platform's: the upload carries the access token, not the handoff's."""
    b = start(bridge, platform)
    create(b, handoffId="h-tok", returnUrl=platform.origin + literal)
    data = os.urandom(2048)
    drop(b, b.exports_dir, "h-tok__cut.mp4", data)
    [got] = wait_posts(platform, sent)
    assert got.header_all("Authorization") == [f"Bearer {TOKEN}"]
    assert got.body_sha256 == sha256_bytes(media(data, ".mp4"))


def test_every_request_to_the_platform_names_the_bridge(bridge, platform):
    b = start(bridge, platform)
    platform.serve_media("/media/ua.mp4", b"m" * 1000)
    create(b, handoffId="h-ua", sourceMediaUrl="/media/ua.mp4")
    drop(b, b.exports_dir, "h-ua__cut.mp4", os.urandom(1000))
    [upload] = wait_posts(platform, return_path("proj-77", "h-ua"))
    [download] = platform.requests_to("/media/ua.mp4")
    version = project_version()
    for request in (download, upload):
        assert request.header_all("User-Agent") == [f"tevak-jianying-bridge/{version} (Linux)"]


# --------------------------------------------------------------------------
# the digest header
# --------------------------------------------------------------------------

@pytest.mark.parametrize("size", [0, 1, (1 << 20) + 17], ids=["no-media-data", "one-byte", "over-1-mib"])
def test_upload_carries_the_digest_of_its_body(bridge, platform, size):
    b = start(bridge, platform)
    create(b, handoffId="h-dig")
    path = return_path("proj-77", "h-dig")
    name = "h-dig__cut.mp4"
    media_data = os.urandom(size)
    data = drop(b, b.exports_dir, name, media_data).read_bytes()

    [got] = wait_posts(platform, path)
    assert (got.body_length, got.body_sha256) == (len(data), sha256_bytes(data))
    assert got.header_all("Repr-Digest") == [repr_digest(got.body)]
    assert repr_digest(got.body) == repr_digest(data)
    # The key a platform recognises a repeat by: the handoff and the content, nothing else.
    key = hashlib.sha256(b"h-dig\n" + sha256_bytes(data).encode("ascii")).hexdigest()
    assert got.header_all("Idempotency-Key") == [f'"{key}"']
    kept = [(k, v) for k, v in got.headers if k.lower() in {h.lower() for h in RETURN_HEADERS}]
    assert kept == [
        ("Authorization", f"Bearer {TOKEN}"),
        ("X-Jianying-Handoff-Token", "ht-secret"),
        ("Content-Type", "video/*"),
        ("Content-Length", str(len(data))),
        ("X-Jianying-Filename", name),
    ]
    wait_returned(b.handoffs_dir / "h-dig" / "manifest.json", name, media_data)
