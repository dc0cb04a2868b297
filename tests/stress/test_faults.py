"""The bridge under faults: killed mid-work, the platform going away, a full disk.

The bridge keeps no state but its files, so after every fault the files must
tell the truth: a manifest is whole, a return is recorded once and only when
the platform accepted it, and a failed download leaves neither a partial
source nor a manifest behind.
"""

import itertools
import json
import os
import subprocess
import threading

import pytest

from conftest import (FAST, MiB, Reply, assert_json_reply, complete_posts, drop_export,
                      file_form, hidden_entries, json_reply, kill, manifest_of, media, payload,
                      read_manifest, restart, settle, sha256_bytes, wait_manifest, wait_until)

ACCEPTED = [("Content-Type", "application/json")]


def return_path(handoff_id: str) -> str:
    return f"/api/projects/proj-77/jianying-handoffs/{handoff_id}/return"


def held_acceptance(release: threading.Event) -> Reply:
    """An acceptance whose answer waits until release is set."""
    return Reply(kind="stall", body=b'{"ok": true}', headers=ACCEPTED, release=release)


def returned(p: dict, name: str, digest: str) -> bytes:
    return file_form(manifest_of(p, status="returned", returned_file=name,
                                 returned_sha256=digest, returned_exports={name: digest}))


def files_below(folder) -> list:
    return sorted(str(f) for f in folder.rglob("*") if not f.is_dir())


# --------------------------------------------------------------------------
# killed in the middle of work
# --------------------------------------------------------------------------

@pytest.mark.parametrize("held", ["reply", "body"])
def test_killed_during_an_upload_returns_the_export_once_after_restart(bridge, platform, relay,
                                                                       held):
    """held=reply: the platform took the whole body and holds its answer;
    held=body: the platform stops reading after 8 MiB of the body."""
    b = bridge(dict(FAST, platform_base_url=relay.origin))
    p = payload(handoffId="h-kill")
    assert b.create(p).status == 201
    manifest = b.handoffs_dir / "h-kill" / "manifest.json"
    path = return_path("h-kill")
    name, data = "h-kill__cut.mp4", os.urandom(64 * MiB)
    sent = media(data, name)  # the finished export's bytes, as the platform gets them
    digest = sha256_bytes(sent)

    release = threading.Event()
    try:
        if held == "reply":
            platform.route(path, held_acceptance(release), json_reply({"ok": True}))
        else:
            relay.limit("up", 8 * MiB, "hold")
        drop_export(b, b.exports_dir, name, data)
        if held == "reply":
            platform.wait_for(lambda reqs: complete_posts(platform, path, len(sent), digest),
                              what="the whole upload")
        else:
            relay.wait_passed("up", 8 * MiB)
        kill(b)
    finally:
        release.set()
    relay.vanish()  # whatever the dead bridge left on the way never reaches the platform
    relay.unlimited()
    relay.come_back()
    assert read_manifest(manifest) == manifest_of(p), "a return was recorded without an answer"

    b2 = restart(bridge, b)
    wait_manifest(manifest, lambda m: m["status"] == "returned", "the return recorded")
    assert manifest.read_bytes() == returned(p, name, digest)
    settle(b2, platform)
    uploads = [r for r in platform.posts() if r.path == path]
    whole = complete_posts(platform, path, len(sent), digest)
    # the first upload either reached the platform whole (its answer lost) or not at all
    assert len(whole) == len(uploads) == (2 if held == "reply" else 1)
    assert read_manifest(manifest)["returned_exports"] == {name: digest}


def test_killed_while_a_manifest_is_replaced_leaves_it_whole(bridge, platform):
    """Creations with one handoff id replace its manifest; SIGKILL lands among them."""
    b = bridge(dict(FAST, platform_base_url=platform.origin))
    # a large member widens the window in which a write is under way
    members = dict(handoffId="h-same", projectName="Kill Show", taskNo="T-9", canvasKey="kc",
                   sourceNodeId="n" * 400_000)
    folder = b.handoffs_dir / "Kill Show__proj-77" / "EP00" / "SC00" / "T-9"
    manifests = folder / "manifests"
    manifest = manifests / "h-same.json"
    posted = {}  # created_at -> payload
    numbers = itertools.count()
    lock = threading.Lock()
    wrong = []

    for _ in range(4):
        answered = [0]

        def client(target):
            while True:
                p = payload(**members, createdAt=1700000000.5 + next(numbers))
                posted[p["createdAt"]] = p
                try:
                    resp = target.create(p, timeout=20)
                except (OSError, AssertionError):
                    return  # the bridge is gone
                with lock:
                    if resp.status == 201:
                        answered[0] += 1
                    else:
                        wrong.append(resp)
                        return

        clients = [threading.Thread(target=client, args=(b,), daemon=True) for _ in range(16)]
        for t in clients:
            t.start()
        try:
            wait_until(lambda: answered[0] >= 25 or wrong or not b.running,
                       what="creations answered before the kill")
        finally:
            kill(b)
        for t in clients:
            t.join(30)
        assert not wrong, wrong[:3]
        assert not any(t.is_alive() for t in clients)

        # old or new, but whole: exactly the file of one of the posted creations
        text = manifest.read_bytes()
        got = json.loads(text)
        assert text == file_form(manifest_of(posted[got["created_at"]]))
        strays = [f.name for f in manifests.iterdir() if f.name != "h-same.json"]
        assert all(n.startswith(".") and not n.endswith(".json") for n in strays), strays
        b = restart(bridge, b)

    # The watcher matches this folder's exports by its manifests folder; any
    # temporary file left there must not count as a second manifest.
    last = posted[read_manifest(manifest)["created_at"]]
    data = os.urandom(100_000)
    drop_export(b, folder / "exports", "whatever I named it.mp4", data)
    wait_manifest(manifest, lambda m: m["status"] == "returned", "the return recorded")
    assert manifest.read_bytes() == returned(last, "whatever I named it.mp4",
                                              sha256_bytes(media(data, ".mp4")))
    assert [r.path for r in platform.posts()] == [return_path("h-same")]


def test_killed_during_a_download_leaves_nothing_in_the_way_of_a_retry(bridge, platform):
    """The partial source lies under a hidden name until it is complete; a retry of the same
    handoff clears it away and downloads afresh, without a name conflict."""
    b = bridge({"platform_base_url": platform.origin})
    data = os.urandom(8 * MiB)
    release = threading.Event()
    platform.route("/media/clip.mp4", Reply(kind="stall", body=data, stall_after=3 * MiB,
                                            release=release,
                                            headers=[("Content-Type", "video/mp4")]))
    p = payload(handoffId="h-kill", canvasKey="cv-kill", sourceMediaUrl="/media/clip.mp4")
    source_dir = b.handoffs_dir / "cv-kill" / "source"

    def partial_received():
        parts = [f for f in source_dir.glob(".clip.mp4.*.part") if f.stat().st_size >= 3 * MiB]
        return parts or None

    creation = threading.Thread(target=lambda: b.create(p, timeout=60), daemon=True)
    creation.start()
    [partial] = wait_until(partial_received, what="the first 3 MiB on disk")
    kill(b)
    release.set()
    creation.join(30)
    assert not (source_dir / "clip.mp4").exists(), "a partial source stands under its name"
    check = {"canvasKey": "cv-kill", "sourceFileName": "clip.mp4"}

    b2 = restart(bridge, b)
    assert b2.post_json("/v1/handoffs/check", check).json()["available"] is True
    platform.serve_media("/media/clip.mp4", data)
    resp = b2.create(p)
    assert resp.status == 201, resp
    assert sha256_bytes((source_dir / "clip.mp4").read_bytes()) == sha256_bytes(data)
    assert not partial.exists()
    assert [f.name for f in source_dir.iterdir()] == ["clip.mp4"]


# --------------------------------------------------------------------------
# the platform going away
# --------------------------------------------------------------------------

@pytest.mark.parametrize("fault", ["short", "reset", "gone"])
def test_platform_lost_during_a_download(bridge, platform, relay, fault):
    """short: the body ends 10 MiB early; reset: the connection is reset after
    6 MiB; gone: nothing listens at the platform's address."""
    b = bridge({"platform_base_url": relay.origin})
    source = "/media/big.mp4"
    data = os.urandom(16 * MiB)
    if fault == "short":
        platform.route(source, Reply(kind="short", body=data[:6 * MiB],
                                     declared_length=len(data),
                                     headers=[("Content-Type", "video/mp4")]))
    else:
        platform.serve_media(source, data)
    if fault == "reset":
        relay.limit("down", 6 * MiB, "reset")
    if fault == "gone":
        relay.vanish()

    p = payload(handoffId="h-dl", sourceMediaUrl=source)
    resp = b.create(p)
    assert_json_reply(resp, 502)
    body = resp.json()
    assert list(body) == ["error", "code"] and body["code"] == "download_failed"
    assert isinstance(body["error"], str) and body["error"]
    folder = b.handoffs_dir / "h-dl"
    assert files_below(folder) == [], "a partial source or a manifest was left"
    assert b.get("/health").status == 200

    # the platform is back: the same handoff goes through
    if fault == "gone":
        relay.come_back()
    relay.unlimited()
    platform.serve_media(source, data)
    resp = b.create(p)
    assert resp.status == 201, resp
    assert sha256_bytes((folder / "source" / "big.mp4").read_bytes()) == sha256_bytes(data)
    assert (folder / "manifest.json").read_bytes() == file_form(manifest_of(p))
    assert hidden_entries(folder) == []


@pytest.mark.parametrize("fault", ["drop", "short", "reset-then-gone"])
def test_platform_lost_during_an_upload(bridge, platform, relay, fault):
    """drop: the platform closes without an answer; short: its answer is cut
    short; reset-then-gone: the connection is reset after 4 MiB of the body
    and the platform stays away for a few scans."""
    b = bridge(dict(FAST, platform_base_url=relay.origin))
    p = payload(handoffId="h-up")
    assert b.create(p).status == 201
    manifest = b.handoffs_dir / "h-up" / "manifest.json"
    path = return_path("h-up")
    name, data = "h-up__cut.mp4", os.urandom(16 * MiB)
    sent = media(data, name)  # the finished export's bytes, as the platform gets them
    digest = sha256_bytes(sent)

    release = threading.Event()
    try:
        if fault == "drop":
            platform.route(path, Reply(kind="drop"), held_acceptance(release))
        elif fault == "short":
            platform.route(path, Reply(kind="short", body=b'{"ok"', declared_length=64,
                                       headers=ACCEPTED), held_acceptance(release))
        else:
            platform.route(path, held_acceptance(release))
            relay.limit("up", 4 * MiB, "reset")
        drop_export(b, b.exports_dir, name, data)

        if fault == "reset-then-gone":
            relay.wait_passed("up", 4 * MiB)
            relay.vanish()
            settle(b, platform)  # scans that found the platform away
            assert read_manifest(manifest) == manifest_of(p)
            assert not [r for r in platform.posts() if r.path == path]
            relay.unlimited()
            relay.come_back()
            # The attempts while it was away may have used up the quick ones: the person at
            # the workstation asks for the return now rather than after the pause.
            assert b.post_json("/v1/exports/retry",
                               {"path": str(b.exports_dir / name)}).status == 200
        # the platform is back; its acceptance is held while the manifest is looked at
        attempts = 2 if fault in ("drop", "short") else 1
        platform.wait_for(lambda reqs: len([r for r in reqs if r.path == path]) >= attempts,
                          what="the upload again")
        assert read_manifest(manifest) == manifest_of(p), "a failed upload was recorded"
    finally:
        release.set()

    wait_manifest(manifest, lambda m: m["status"] == "returned", "the return recorded")
    assert manifest.read_bytes() == returned(p, name, digest)
    settle(b, platform)
    uploads = [r for r in platform.posts() if r.path == path]
    assert len(uploads) == attempts
    assert uploads[-1].body_length == len(sent) and uploads[-1].body_sha256 == digest


# --------------------------------------------------------------------------
# a full disk
# --------------------------------------------------------------------------

@pytest.fixture
def small_disk(tmp_path):
    """A 4 MiB tmpfs, unmounted at the end."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs as the workspace needs root")
    mount_point = tmp_path / "small-disk"
    mount_point.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mount_point)],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    yield mount_point
    if subprocess.run(["umount", str(mount_point)], capture_output=True, timeout=30).returncode:
        subprocess.run(["umount", "-l", str(mount_point)], capture_output=True, timeout=30)


def test_disk_filling_up_during_a_download(small_disk, bridge, platform):
    # small_disk comes first, so the bridge is stopped before the disk goes
    b = bridge({"platform_base_url": platform.origin, "workspace_dir": str(small_disk)})
    assert b.root == small_disk
    platform.serve_media("/media/huge.mp4", os.urandom(16 * MiB))
    p = payload(handoffId="h-full", sourceMediaUrl="/media/huge.mp4")
    resp = b.create(p)
    assert_json_reply(resp, 500)
    body = resp.json()
    assert list(body) == ["error", "code"] and body["code"] == "workspace_error"
    # the announced length is weighed against the free space before the first byte is written
    assert body["error"].startswith(f"The source is {16 * MiB} bytes but the workspace's disk "
                                    "has only "), body
    assert body["error"].endswith(" bytes free"), body
    folder = small_disk / "handoffs" / "h-full"
    assert files_below(folder) == [], "a partial source or a manifest was left"
    assert b.get("/health").status == 200

    # the partial file's space was given back: a source that fits goes through
    fits = os.urandom(MiB)
    platform.serve_media("/media/huge.mp4", fits)
    resp = b.create(p)
    assert resp.status == 201, resp
    assert (folder / "source" / "huge.mp4").read_bytes() == fits
    assert (folder / "manifest.json").read_bytes() == file_form(manifest_of(p))
