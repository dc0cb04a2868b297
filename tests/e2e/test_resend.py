"""A task sent again, through the real executable: every handoff of a task folder keeps its
manifest and its returns, an export named for a handoff goes to it, the history of returns
survives later handoffs and restarts, the same source sent again is reused and another
source of the same name is kept beside it, and a workspace that holds one manifest.json per
task folder goes on working."""

import json
import time
from pathlib import Path

from conftest import (assert_json_reply, create, drop_export, file_form, manifest_of, media,
                      payload, read_manifest, restart, return_path, sha256_bytes, wait_manifest,
                      wait_until)
from fake_platform import resumable_reply

TOKEN = "acc-tok"
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.5}
PROJECT = "proj-77"
TASK = Path("Demo__proj-77") / "EP01" / "SC01" / "1"


def start(bridge, platform, **members):
    return bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN, **members))


def of_task(handoff_id, created_at, **members):
    """A handoff of the one task these tests send again and again."""
    return dict(handoffId=handoff_id, projectName="Demo", taskNo="1", episodeCode="EP01",
                sceneCode="SC01", createdAt=created_at, handoffToken=f"tok-{handoff_id}",
                **members)


def uploads(platform, handoff_id):
    return platform.requests_to(return_path(PROJECT, handoff_id), "POST")


def wait_upload(platform, handoff_id, count=1):
    def enough():
        got = uploads(platform, handoff_id)
        return got if len(got) >= count else None
    return wait_until(enough, what=f"{count} return(s) of {handoff_id}")


def feed_exports(b):
    return {e["fileName"]: e for e in b.get("/v1/activity").json()["exports"]}


def wait_shown(b, wanted: dict, what: str):
    """Waits until the page shows each named export in the given look, for the given handoff."""
    def probe():
        shown = feed_exports(b)
        for name, (look, handoff) in wanted.items():
            e = shown.get(name)
            if not e or e["look"] != look or e["handoffId"] != handoff:
                return None
        return shown
    return wait_until(probe, what=what)


def test_each_handoff_of_a_task_keeps_its_manifest_and_gets_its_exports(bridge, platform):
    b = start(bridge, platform)
    first = create(b, **of_task("g1", 1700000000.0, sourceFileName="first.mp4"))
    second = create(b, **of_task("g2", 1700000100.0, sourceFileName="second.mp4"))
    folder = b.handoffs_dir / TASK
    assert Path(first["exportDir"]) == Path(second["exportDir"]) == folder / "exports"
    # The latest is the folder's manifest.json; the earlier one keeps its own record whole.
    assert read_manifest(folder / "manifest.json")["handoff_id"] == "g2"
    g1 = read_manifest(folder / "manifests" / "g1.json")
    assert g1 == json.loads(json.dumps(first["handoff"]))
    assert g1["handoff_token"] == "tok-g1"

    exports = folder / "exports"
    sent = {name: drop_export(b, exports, name, name.encode() + b" content")
            for name in ("g1__cut.mp4", "g2__cut.mp4", "cut.mp4")}
    to_g1 = wait_upload(platform, "g1")
    to_g2 = wait_upload(platform, "g2", 2)
    assert [u.body for u in to_g1] == [sent["g1__cut.mp4"].read_bytes()]
    assert to_g1[0].header("X-Jianying-Handoff-Token") == "tok-g1"
    assert sorted(u.body for u in to_g2) == sorted(
        sent[n].read_bytes() for n in ("g2__cut.mp4", "cut.mp4"))
    assert all(u.header("X-Jianying-Handoff-Token") == "tok-g2" for u in to_g2)

    # Each return is recorded in its own handoff's manifest.
    g1 = wait_manifest(folder / "manifests" / "g1.json", lambda m: m["status"] == "returned",
                       "g1's return recorded")
    assert set(g1["returned_exports"]) == {"g1__cut.mp4"}
    g2 = wait_manifest(folder / "manifest.json",
                       lambda m: len(m["returned_exports"]) == 2, "g2's returns recorded")
    assert set(g2["returned_exports"]) == {"g2__cut.mp4", "cut.mp4"}
    # The page tells which handoff each export went to, and which one the task has now.
    shown = wait_shown(b, {"g1__cut.mp4": ("returned", "g1"), "g2__cut.mp4": ("returned", "g2"),
                           "cut.mp4": ("returned", "g2")}, "the returns shown")
    assert shown["g1__cut.mp4"]["currentHandoffId"] == "g2"
    assert shown["cut.mp4"]["currentHandoffId"] == "g2"


def test_returns_stay_returned_after_a_later_handoff_and_a_restart(bridge, platform):
    b = start(bridge, platform)
    create(b, **of_task("g1", 1700000000.0))
    exports = b.handoffs_dir / TASK / "exports"
    plain = drop_export(b, exports, "cut.mp4", b"the first cut")
    named = drop_export(b, exports, "g1__take 2.mp4", b"the second take")
    bodies = sorted(u.body for u in wait_upload(platform, "g1", 2))
    assert bodies == sorted([plain.read_bytes(), named.read_bytes()])
    wait_manifest(b.handoffs_dir / TASK / "manifest.json",
                  lambda m: len(m["returned_exports"]) == 2, "g1's returns recorded")

    create(b, **of_task("g2", 1700000100.0))
    create(b, **of_task("g3", 1700000200.0))
    b = restart(bridge, b)
    # After the restart every export is looked at again: both stay g1's and returned.
    wait_shown(b, {"cut.mp4": ("returned", "g1"), "g1__take 2.mp4": ("returned", "g1")},
               "the old returns shown as returned")
    time.sleep(1.5)  # a few more passes, in which nothing may be sent
    assert len(uploads(platform, "g1")) == 2
    assert uploads(platform, "g2") == [] and uploads(platform, "g3") == []
    assert not [e for e in feed_exports(b).values() if e["look"] == "unmatched"]
    assert b.get("/v1/activity").json()["attention"]["level"] == "ok"
    # New work in the folder goes to the latest handoff.
    new = drop_export(b, exports, "cut v2.mp4", b"the cut for the third handoff")
    assert [u.body for u in wait_upload(platform, "g3")] == [new.read_bytes()]


def test_a_task_sent_again_with_its_source(bridge, platform):
    b = start(bridge, platform)
    platform.serve_media("/m/clip.mp4", b"the first source")
    first = create(b, **of_task("g1", 1700000000.0, sourceMediaUrl="/m/clip.mp4"))
    source = b.handoffs_dir / TASK / "source"
    assert Path(first["sourcePath"]) == source / "clip.mp4"

    # The same bytes again: the file there is the source.
    again = create(b, **of_task("g2", 1700000100.0, sourceMediaUrl="/m/clip.mp4"))
    assert Path(again["sourcePath"]) == source / "clip.mp4"
    assert sorted(p.name for p in source.iterdir()) == ["clip.mp4"]

    # Other bytes under the same name: kept beside, the editor's file left as it was.
    platform.serve_media("/m/clip.mp4", b"a newer cut of the source")
    other = create(b, **of_task("g3", 1700000200.0, sourceMediaUrl="/m/clip.mp4"))
    assert Path(other["sourcePath"]) == source / "clip (2).mp4"
    assert (source / "clip.mp4").read_bytes() == b"the first source"
    assert (source / "clip (2).mp4").read_bytes() == b"a newer cut of the source"
    # Either version sent once more is found again, under its own name; served with a
    # validator, the copy not needed leaves nothing behind (no partial file, no note).
    for hid, created, data, name in (
            ("g4", 1700000300.0, b"a newer cut of the source", "clip (2).mp4"),
            ("g5", 1700000400.0, b"the first source", "clip.mp4")):
        platform.route("/m/clip.mp4", resumable_reply(data, etag=f'"{hid}"'))
        reply = create(b, **of_task(hid, created, sourceMediaUrl="/m/clip.mp4"))
        assert Path(reply["sourcePath"]) == source / name, hid
    assert sorted(p.name for p in source.iterdir()) == ["clip (2).mp4", "clip.mp4"]

    # Unchanged: the same handoff id again with a download is refused before any download,
    fetched = len(platform.requests_to("/m/clip.mp4", "GET"))
    resp = b.create(payload(**of_task("g5", 1700000500.0, sourceMediaUrl="/m/clip.mp4")))
    assert_json_reply(resp, 409)
    assert resp.json()["code"] == "source_name_conflict"
    assert len(platform.requests_to("/m/clip.mp4", "GET")) == fetched
    # and so is a name taken in a canvas folder.
    create(b, handoffId="c-1", canvasKey="board", sourceMediaUrl="/m/clip.mp4")
    resp = b.create(payload(handoffId="c-2", canvasKey="board", sourceMediaUrl="/m/clip.mp4"))
    assert_json_reply(resp, 409)
    assert resp.json()["code"] == "source_name_conflict"


def test_a_workspace_with_one_manifest_per_task_folder_goes_on_working(bridge, platform,
                                                                      tmp_path):
    # A task folder as the bridge wrote it before: one manifest.json, a return recorded in it.
    workspace = tmp_path / "ws"
    folder = workspace / "handoffs" / TASK
    old_cut = media(b"the cut returned long ago", "cut.mp4")
    old = manifest_of(payload(**of_task("old-1", 1700000000.0)), handoff_token="tok-old-1")
    old.update(status="returned", returned_file="cut.mp4", returned_sha256=sha256_bytes(old_cut),
               returned_exports={"cut.mp4": sha256_bytes(old_cut)})
    (folder / "source").mkdir(parents=True)
    (folder / "exports").mkdir()
    (folder / "manifest.json").write_bytes(file_form(old))
    (folder / "exports" / "cut.mp4").write_bytes(old_cut)

    b = start(bridge, platform, workspace_dir=str(workspace))
    wait_shown(b, {"cut.mp4": ("returned", "old-1")}, "the old return shown as returned")
    create(b, **of_task("new-1", 1700000100.0))
    # The earlier handoff's record moved aside whole; the folder's manifest.json is the new one.
    assert read_manifest(folder / "manifests" / "old-1.json") == old
    assert read_manifest(folder / "manifest.json")["handoff_id"] == "new-1"
    late = drop_export(b, folder / "exports", "old-1__late fix.mp4", b"a late fix of the old")
    assert [u.body for u in wait_upload(platform, "old-1")] == [late.read_bytes()]
    assert uploads(platform, "new-1") == []
    wait_shown(b, {"cut.mp4": ("returned", "old-1"), "old-1__late fix.mp4": ("returned", "old-1")},
               "both shown as the old handoff's")
