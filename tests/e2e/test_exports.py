"""The export watcher: matching exports to handoffs, uploading and recording returns."""

import itertools
import os
import threading
import stat
from pathlib import Path

import pytest

from conftest import (create, return_path, drop_export, file_form, manifest_of, payload, read_manifest, sha256_bytes,
                      media, wait_manifest)
from fake_platform import Reply, json_reply, redirect_reply

TOKEN = "acc-tok"
HANDOFF_TOKEN = "ht-secret"  # the payload's default handoff token
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}
RETURN_HEADERS = ["Authorization", "X-Jianying-Handoff-Token", "Content-Type", "Content-Length",
                  "X-Jianying-Filename"]


@pytest.fixture
def eb(bridge, platform):
    """A bridge that returns exports to the fake platform, scanning fast."""
    return bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN))


drop = drop_export


def posts_to(platform, path: str) -> list:
    return [r for r in platform.posts() if r.path == path]


def wait_posts(platform, path: str, count: int = 1) -> list:
    """Waits for `count` uploads to path; returns all uploads to it so far."""
    def enough(reqs):
        matching = [r for r in reqs if r.method == "POST" and r.path == path]
        return matching if len(matching) >= count else None
    return platform.wait_for(enough, what=f"{count} upload(s) to {path}")


def wait_status(path: Path, status: str = "returned") -> dict:
    return wait_manifest(path, lambda m: m.get("status") == status, f"status {status}")


_sentinels = itertools.count()


def settle(b, platform, rounds: int = 2):
    """Returns once the watcher has run complete scans over everything dropped before.

    Each round drops an export of its own handoff into the shared export folder
    and waits until it has been returned; a later round can only be returned
    by a scan that starts after the scan that returned the earlier one ended.
    """
    for _ in range(rounds):
        hid = f"zz-sentinel-{next(_sentinels)}"
        create(b, handoffId=hid, returnUrl=platform.url(f"/sentinel/{hid}"))
        drop(b, b.exports_dir, f"{hid}__s.mp4", hid.encode())
        wait_posts(platform, f"/sentinel/{hid}")
        wait_status(b.handoffs_dir / hid / "manifest.json")


def uploads(platform) -> list:
    """(path, file name) of every upload other than the sentinels'."""
    return [(r.path, r.header("X-Jianying-Filename")) for r in platform.posts()
            if not r.path.startswith("/sentinel/")]


def mode_of(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


# --------------------------------------------------------------------------
# the return itself
# --------------------------------------------------------------------------

@pytest.mark.parametrize("scheme", ["http", "https"])
def test_export_is_uploaded_once_and_recorded(bridge, request, scheme):
    plat = request.getfixturevalue("platform" if scheme == "http" else "https_platform")
    b = bridge(dict(FAST, platform_base_url=plat.origin + "/", access_token=TOKEN))
    p = payload(handoffId="h-1", projectId="proj 1/é")
    create(b, **p)
    name = "h-1__cut.mp4"
    data = drop(b, b.exports_dir, name, os.urandom(1536 * 1024)).read_bytes()

    path = "/api/projects/proj%201%2F%C3%A9/jianying-handoffs/h-1/return"
    [got] = wait_posts(plat, path)
    bridge_headers = [(k, v) for k, v in got.headers if k.lower() in
                      {h.lower() for h in RETURN_HEADERS}]
    assert bridge_headers == [
        ("Authorization", f"Bearer {TOKEN}"),
        ("X-Jianying-Handoff-Token", HANDOFF_TOKEN),
        ("Content-Type", "video/*"),
        ("Content-Length", str(len(data))),
        ("X-Jianying-Filename", name),
    ]
    assert got.header_all("Transfer-Encoding") == []
    assert (got.body_length, got.body_sha256) == (len(data), sha256_bytes(data))

    manifest = b.handoffs_dir / "h-1" / "manifest.json"
    wait_status(manifest)
    digest = sha256_bytes(data)
    assert manifest.read_bytes() == file_form(manifest_of(
        p, status="returned", returned_file=name, returned_sha256=digest,
        returned_exports={name: digest}))
    assert mode_of(manifest) == 0o600
    assert not [f for f in manifest.parent.iterdir() if f.name.startswith(".")]

    settle(b, plat)
    assert len(posts_to(plat, path)) == 1


def test_new_content_or_new_name_is_returned_again(eb, platform):
    create(eb, handoffId="h-2")
    path = return_path("proj-77", "h-2")
    manifest = eb.handoffs_dir / "h-2" / "manifest.json"
    first, second = b"first render" * 1000, b"second render, longer" * 1000

    drop(eb, eb.exports_dir, "h-2__cut.mp4", first)
    wait_posts(platform, path, 1)
    wait_manifest(manifest, lambda m: m["returned_sha256"] == sha256_bytes(media(first, ".mp4")),
                  "the first return recorded")

    drop(eb, eb.exports_dir, "h-2__cut.mp4", second)
    again = wait_posts(platform, path, 2)
    assert again[1].body_sha256 == sha256_bytes(media(second, ".mp4"))
    m = wait_manifest(manifest, lambda m: m["returned_sha256"] == sha256_bytes(media(second, ".mp4")),
                      "the second return recorded")
    assert m["returned_exports"] == {"h-2__cut.mp4": sha256_bytes(media(second, ".mp4"))}
    assert m["returned_file"] == "h-2__cut.mp4"

    # the same content under another name is another return
    drop(eb, eb.exports_dir, "h-2__copy.mov", second)
    third = wait_posts(platform, path, 3)
    assert third[2].header("X-Jianying-Filename") == "h-2__copy.mov"
    m = wait_manifest(manifest, lambda m: len(m["returned_exports"]) == 2,
                      "both names recorded")
    assert m["returned_exports"] == {"h-2__cut.mp4": sha256_bytes(media(second, ".mp4")),
                                     "h-2__copy.mov": sha256_bytes(media(second, ".mp4"))}
    assert m["returned_file"] == "h-2__copy.mov"
    assert m["status"] == "returned"

    settle(eb, platform)
    assert len(posts_to(platform, path)) == 3


@pytest.mark.parametrize("suggested, export_name, header", [
    ("第1集 v2.mp4", "第1集 v2.mp4", "%E7%AC%AC1%E9%9B%86%20v2.mp4"),
    ("Cut_Final.MP4", "cut_final.mp4", "cut_final.mp4"),
    ("Straße.mov", "STRASSE.MOV", "STRASSE.MOV"),
    ("a+b&c=d~e (1).webm", "a+b&c=d~e (1).webm", "a%2Bb%26c%3Dd~e%20%281%29.webm"),
    ("ÉTÉ.mxf", "été.MXF", "%C3%A9t%C3%A9.MXF"),
], ids=["cjk-space", "letter-case", "full-case-folding", "punctuation", "accents"])
def test_export_named_by_suggested_file_name(eb, platform, suggested, export_name, header):
    create(eb, handoffId="h-3", canvasKey="cv", suggestedExportFileName=suggested)
    drop(eb, eb.exports_dir, export_name, b"x" * 5000)
    [got] = wait_posts(platform, return_path("proj-77", "h-3"))
    assert got.header("X-Jianying-Filename") == header
    manifest = eb.handoffs_dir / "cv" / "manifests" / "h-3.json"
    m = wait_status(manifest)
    assert m["returned_file"] == export_name
    assert m["suggested_export_filename"] == suggested


@pytest.mark.parametrize("access_token, target, expected", [
    (TOKEN, "default", TOKEN),
    ("", "default", HANDOFF_TOKEN),
    (TOKEN, "platform", TOKEN),
    (TOKEN, "other", HANDOFF_TOKEN),
    ("", "other", HANDOFF_TOKEN),
])
def test_return_address_and_authorization(bridge, platform, other_platform, access_token, target,
                                          expected):
    b = bridge(dict(FAST, platform_base_url=platform.origin + "/", access_token=access_token))
    members = {"handoffId": "h-5"}
    if target == "platform":
        members["returnUrl"] = platform.url("/custom/return?slot=1&x=%20")
    elif target == "other":
        members["returnUrl"] = other_platform.url("/custom/return?slot=1&x=%20")
    create(b, **members)
    drop(b, b.exports_dir, "h-5__cut.mp4", b"z" * 3000)

    receiver = other_platform if target == "other" else platform
    path = return_path("proj-77", "h-5") if target == "default" else "/custom/return?slot=1&x=%20"
    [got] = wait_posts(receiver, path)
    assert got.header_all("Authorization") == [f"Bearer {expected}"]
    assert got.header("X-Jianying-Handoff-Token") == HANDOFF_TOKEN
    wait_status(b.handoffs_dir / "h-5" / "manifest.json")
    bystander = platform if target == "other" else other_platform
    assert bystander.posts() == []


# --------------------------------------------------------------------------
# the platform's answers
# --------------------------------------------------------------------------

@pytest.mark.parametrize("reply, accepted", [
    (json_reply({}), True),
    (json_reply([]), True),
    (Reply(status=200, body=b"0"), True),
    (Reply(status=201, body=b'{"ok": true}'), True),
    (Reply(status=200, body=b"null"), False),
    (Reply(status=200, body=b"<html>thanks</html>"), False),
    (Reply(status=200, body=b""), False),
    (Reply(status=500, body=b'{"error": "busy"}'), False),
    (Reply(status=404, body=b"{}"), False),
    (Reply(kind="drop"), False),
], ids=["empty-object", "empty-array", "zero", "201", "null", "not-json", "empty-body", "500",
        "404", "dropped"])
def test_platform_reply_decides_whether_the_return_counts(eb, platform, reply, accepted):
    create(eb, handoffId="h-6")
    path = return_path("proj-77", "h-6")
    manifest = eb.handoffs_dir / "h-6" / "manifest.json"
    sent = manifest.read_bytes()
    platform.route(path, reply, json_reply({"ok": True}))
    snapshots = []
    platform.on_request = lambda r: snapshots.append(manifest.read_bytes()) \
        if r.method == "POST" and r.path == path else None
    drop(eb, eb.exports_dir, "h-6__cut.mp4", b"q" * 4000)

    if accepted:
        wait_posts(platform, path, 1)
        wait_status(manifest)
        settle(eb, platform)
        assert len(posts_to(platform, path)) == 1
    else:
        # not recorded: offered again after another stability wait, and accepted then
        wait_posts(platform, path, 2)
        assert snapshots[1] == sent
        wait_status(manifest)
    assert read_manifest(manifest)["returned_exports"] == {"h-6__cut.mp4": sha256_bytes(media(b"q" * 4000, ".mp4"))}


@pytest.mark.parametrize("status, where", [(303, "platform"), (302, "platform"), (301, "platform"),
                                           (303, "other")])
def test_redirected_return_is_followed_with_a_get(eb, platform, other_platform, status, where):
    create(eb, handoffId="h-7")
    path = return_path("proj-77", "h-7")
    target = platform if where == "platform" else other_platform
    target.route("/after", json_reply({"done": True}))
    platform.route(path, redirect_reply(target.url("/after"), status))
    drop(eb, eb.exports_dir, "h-7__cut.mp4", b"r" * 4000)

    wait_posts(platform, path, 1)
    [follow] = target.wait_for(lambda reqs: [r for r in reqs if r.path == "/after"],
                               what="the redirected request")
    assert follow.method == "GET"
    assert follow.body_length == 0
    # credentials of either kind stay with the platform's origin
    credentials = follow.header_all("Authorization") + follow.header_all("X-Jianying-Handoff-Token")
    if where == "other":
        assert credentials == []
    else:
        assert credentials == [f"Bearer {TOKEN}", HANDOFF_TOKEN]
    wait_status(eb.handoffs_dir / "h-7" / "manifest.json")


@pytest.mark.parametrize("status", [307, 308])
def test_temporary_or_permanent_redirect_of_the_return_fails(eb, platform, status):
    create(eb, handoffId="h-8")
    path = return_path("proj-77", "h-8")
    manifest = eb.handoffs_dir / "h-8" / "manifest.json"
    sent = manifest.read_bytes()
    platform.route("/elsewhere", json_reply({"ok": True}))
    platform.route(path, redirect_reply(platform.url("/elsewhere"), status))
    drop(eb, eb.exports_dir, "h-8__cut.mp4", b"s" * 4000)

    wait_posts(platform, path, 2)  # offered again: the first try did not count
    assert platform.requests_to("/elsewhere") == []
    assert manifest.read_bytes() == sent


# --------------------------------------------------------------------------
# what is not returned
# --------------------------------------------------------------------------

def test_exports_that_are_not_returned(eb, platform):
    data = b"legacy content" * 100
    create(eb, handoffId="h-notoken", handoffToken=None)
    create(eb, handoffId="h-mkv")
    create(eb, handoffId="h-dir")
    create(eb, handoffId="h-archived")
    create(eb, handoffId="h-legacy")
    create(eb, handoffId="h-upper")

    archived = eb.handoffs_dir / "h-archived" / "manifest.json"
    m = read_manifest(archived)
    m["status"] = "archived"
    archived.write_bytes(file_form(m))
    legacy = eb.handoffs_dir / "h-legacy" / "manifest.json"
    m = read_manifest(legacy)
    m.update(status="returned", returned_file="h-legacy__cut.mp4",
             returned_sha256=sha256_bytes(media(data, ".mp4")))
    legacy.write_bytes(file_form(m))

    untouched = {p: p.read_bytes() for p in eb.handoffs_dir.glob("*/manifest.json")}
    drop(eb, eb.exports_dir, "h-notoken__cut.mp4", b"a" * 100)
    drop(eb, eb.exports_dir, "h-mkv__cut.mkv", b"b" * 100)
    (eb.exports_dir / "h-dir__cut.mp4").mkdir()
    drop(eb, eb.exports_dir, "h-archived__cut.mp4", b"c" * 100)
    drop(eb, eb.exports_dir, "h-legacy__cut.mp4", data)
    drop(eb, eb.exports_dir, "nobody__cut.mp4", b"d" * 100)
    drop(eb, eb.exports_dir, "h-upper__CUT.MP4", b"e" * 100)  # this one is an export

    settle(eb, platform)
    assert uploads(platform) == [(return_path("proj-77", "h-upper"), "h-upper__CUT.MP4")]
    for path, before in untouched.items():
        if path.parent.name != "h-upper":
            assert path.read_bytes() == before, path


def test_no_return_address_means_no_upload(bridge, platform):
    b = bridge(dict(FAST, platform_base_url="", access_token=TOKEN))
    create(b, handoffId="h-nobase")
    manifest = b.handoffs_dir / "h-nobase" / "manifest.json"
    before = manifest.read_bytes()
    drop(b, b.exports_dir, "h-nobase__cut.mp4", b"n" * 100)
    settle(b, platform)
    assert uploads(platform) == []
    assert manifest.read_bytes() == before


def test_upload_limit_is_inclusive(bridge, platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN,
                    max_upload_bytes=1000))
    create(b, handoffId="h-a")
    create(b, handoffId="h-z")
    framing = len(media(b"", ".mp4"))  # files of exactly 1000 and 1001 bytes
    drop(b, b.exports_dir, "h-a__x.mp4", b"1" * (1000 - framing))
    drop(b, b.exports_dir, "h-z__x.mp4", b"2" * (1001 - framing))
    wait_posts(platform, return_path("proj-77", "h-a"))
    wait_status(b.handoffs_dir / "h-a" / "manifest.json")
    # The file over the limit fails every scan that reaches it, so anything
    # visited after it waits; these rounds therefore sort before it.
    for n in range(2):
        hid = f"h-m{n}"
        create(b, handoffId=hid)
        drop(b, b.exports_dir, f"{hid}__x.mp4", b"m" * 10)
        wait_posts(platform, return_path("proj-77", hid))
        wait_status(b.handoffs_dir / hid / "manifest.json")
    assert posts_to(platform, return_path("proj-77", "h-z")) == []
    assert read_manifest(b.handoffs_dir / "h-z" / "manifest.json")["status"] == "sent"


@pytest.mark.parametrize("broken", [b"{not json", b"[]", b'{"status": "sent"}',
                                    b'{"status": "sent", "handoff_id": 5}'],
                         ids=["not-json", "array", "missing-members", "wrong-type"])
def test_broken_manifest_does_not_stop_the_watcher(eb, platform, broken):
    folder = eb.handoffs_dir / "broken"
    folder.mkdir()
    (folder / "manifest.json").write_bytes(broken)
    # upper-case first: visited before the exports whose matching reads the broken file
    create(eb, handoffId="A-good")
    drop(eb, eb.exports_dir, "A-good__cut.mp4", b"g" * 100)
    drop(eb, eb.exports_dir, "EP01_SC01_V001.mp4", b"e" * 100)
    drop(eb, eb.exports_dir, "broken__x.mp4", b"b" * 100)

    wait_posts(platform, return_path("proj-77", "A-good"))
    wait_status(eb.handoffs_dir / "A-good" / "manifest.json")
    assert eb.get("/health").status == 200
    assert eb.running


# --------------------------------------------------------------------------
# matching in other layouts
# --------------------------------------------------------------------------

@pytest.mark.parametrize("canvas", [None, "cv"], ids=["no-canvas", "canvas"])
def test_exports_of_a_readable_handoff(eb, platform, canvas):
    members = {"handoffId": "h-r", "projectName": "Show", "projectId": "p-1", "taskNo": "T-1"}
    if canvas:
        members["canvasKey"] = canvas
    reply = create(eb, **members)
    export_dir = Path(reply["exportDir"])
    folder = eb.handoffs_dir / "Show__p-1" / "EP00" / "SC00" / "T-1"
    assert export_dir == folder / "exports"
    drop(eb, export_dir, "whatever I called it.mp4", b"w" * 2000)

    [got] = wait_posts(platform, return_path("p-1", "h-r"))
    assert got.header("X-Jianying-Filename") == "whatever%20I%20called%20it.mp4"
    manifest = folder / ("manifests/h-r.json" if canvas else "manifest.json")
    m = wait_status(manifest)
    assert m["returned_exports"] == {"whatever I called it.mp4": sha256_bytes(media(b"w" * 2000, ".mp4"))}


def test_readable_canvas_folder_with_two_handoffs(eb, platform):
    common = {"projectName": "Show", "projectId": "p-1", "taskNo": "T-1", "canvasKey": "cv"}
    create(eb, handoffId="h-r1", suggestedExportFileName="final.mp4", **common)
    reply = create(eb, handoffId="h-r2", createdAt=1700000100.0, **common)
    export_dir = Path(reply["exportDir"])
    drop(eb, export_dir, "FINAL.mp4", b"f" * 100)
    drop(eb, export_dir, "other.mp4", b"o" * 100)  # no name decides: the task's latest
    settle(eb, platform)
    assert sorted(uploads(platform)) == [(return_path("p-1", "h-r1"), "FINAL.mp4"),
                                         (return_path("p-1", "h-r2"), "other.mp4")]


def test_episode_scene_names_pick_the_newest_handoff(eb, platform):
    create(eb, handoffId="h-old", canvasKey="cv", episodeCode="ep01", sceneCode="SC03",
           createdAt=100.0)
    create(eb, handoffId="h-new", canvasKey="cv", episodeCode="ep01", sceneCode="SC03",
           createdAt=200.0)
    create(eb, handoffId="h-multi", canvasKey="cv2", episodeCode="EP01-EP02", sceneCode="sc05",
           createdAt=50.0)
    create(eb, handoffId="h-short", canvasKey="cv3", episodeCode="EP1", sceneCode="SC1",
           createdAt=50.0)
    drop(eb, eb.exports_dir, "EP01_SC03_V002.MP4", b"1" * 100)
    drop(eb, eb.exports_dir, "EP01-EP02_SC05_V010.webm", b"2" * 100)
    drop(eb, eb.exports_dir, "EP1_SC1_V01.mp4", b"3" * 100)
    settle(eb, platform)
    assert sorted(uploads(platform)) == sorted([
        (return_path("proj-77", "h-new"), "EP01_SC03_V002.MP4"),
        (return_path("proj-77", "h-multi"), "EP01-EP02_SC05_V010.webm"),
    ])


def test_return_of_a_moved_manifest_is_recorded_where_it_belongs(eb, platform):
    create(eb, handoffId="h-mv", canvasKey="cv-a", suggestedExportFileName="moved.mp4")
    os.rename(eb.handoffs_dir / "cv-a", eb.handoffs_dir / "cv-b")
    drop(eb, eb.exports_dir, "moved.mp4", b"v" * 100)

    wait_posts(platform, return_path("proj-77", "h-mv"))
    # Recorded where the handoff's manifest lives now; nothing is made where it used to be.
    wait_status(eb.handoffs_dir / "cv-b" / "manifests" / "h-mv.json")
    assert not (eb.handoffs_dir / "cv-a").exists()
    settle(eb, platform)
    assert len(posts_to(platform, return_path("proj-77", "h-mv"))) == 1


def test_exports_in_the_editors_own_folder(bridge, platform, tmp_path):
    folder = tmp_path / "editor exports"
    folder.mkdir()
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN,
                    jianying_export_dir=str(folder)))
    reply = create(b, handoffId="h-ed")
    assert reply["exportDir"] == str(folder)
    drop(b, folder, "h-ed__cut.mov", b"k" * 100)
    wait_posts(platform, return_path("proj-77", "h-ed"))
    wait_status(b.handoffs_dir / "h-ed" / "manifest.json")


def test_links_and_special_files_in_export_folders_are_never_sent(eb, platform, tmp_path):
    """Whoever can write into an export folder must not make the bridge send other files."""
    secret = tmp_path / "secret.txt"
    secret.write_bytes(b"not for the platform")
    create(eb, handoffId="h-link")
    (eb.exports_dir / "h-link__x.mp4").symlink_to(secret)
    os.mkfifo(eb.exports_dir / "h-link__pipe.mp4")
    folder = eb.handoffs_dir / "h-link"
    (folder / "exports").mkdir()
    (folder / "exports" / "h-link__y.mp4").symlink_to(secret)
    settle(eb, platform)
    assert uploads(platform) == []
    assert read_manifest(folder / "manifest.json")["status"] == "sent"

    # a real file under the same handoff still goes
    drop(eb, eb.exports_dir, "h-link__real.mp4", b"r" * 1000)
    wait_status(folder / "manifest.json")
    assert uploads(platform) == [(return_path("proj-77", "h-link"), "h-link__real.mp4")]


def test_repost_during_an_upload_keeps_the_new_token_and_address(eb, platform):
    """The record of a return goes into the manifest as it is when the upload ends."""
    release = threading.Event()
    first, second = platform.url("/first"), platform.url("/second")
    platform.route("/first", Reply(status=200, body=b'{"ok": true}', kind="stall", stall_after=0,
                                   release=release, headers=[("Content-Type", "application/json")]))
    create(eb, handoffId="h-re", handoffToken="token-1", returnUrl=first)
    drop(eb, eb.exports_dir, "h-re__cut.mp4", b"c" * 5000)
    wait_posts(platform, "/first")

    reposted = create(eb, handoffId="h-re", handoffToken="token-2", returnUrl=second)["handoff"]
    release.set()
    manifest = wait_status(eb.handoffs_dir / "h-re" / "manifest.json")
    assert manifest["handoff_token"] == "token-2"
    assert manifest["return_url"] == second
    assert manifest["created_at"] == reposted["created_at"]
    assert manifest["returned_exports"] == {"h-re__cut.mp4": sha256_bytes(media(b"c" * 5000, ".mp4"))}
