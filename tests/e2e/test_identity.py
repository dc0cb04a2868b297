"""Every export reaches its own handoff and every handoff has its own folder, through the real
executable: the folders of two projects that share a name, ids that differ only in spelling,
the names a creation suggests in every layout, Chinese canvas keys, the reply's source path in
a shared canvas folder, an old export beside a newer handoff, names Windows reserves, and
creations that are refused or fail without leaving anything behind."""

import time
import unicodedata
from pathlib import Path

from conftest import (assert_json_reply, create, drop_export, media, payload, read_manifest, restart,
                      return_path, wait_manifest, wait_until)

TOKEN = "acc-tok"
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.5}


def start(bridge, platform, **members):
    return bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN, **members))


def readable(handoff_id, project_id, **members):
    return dict(handoffId=handoff_id, projectId=project_id, projectName="Demo", taskNo="1",
                episodeCode="EP01", sceneCode="SC01", **members)


def uploads(platform, project_id, handoff_id):
    return platform.requests_to(return_path(project_id, handoff_id), "POST")


def wait_upload(platform, project_id, handoff_id):
    return wait_until(lambda: uploads(platform, project_id, handoff_id),
                      what=f"the return of {handoff_id}")


def test_two_projects_of_one_name_keep_their_own_folders_and_returns(bridge, platform):
    b = start(bridge, platform)
    first = create(b, **readable("a-1", "proj-2024-A"))
    second = create(b, **readable("b-1", "proj-2024-B"))
    a_folder, b_folder = Path(first["exportDir"]).parent, Path(second["exportDir"]).parent
    assert a_folder == b.handoffs_dir / "Demo__proj-202" / "EP01" / "SC01" / "1"
    assert b_folder == b.handoffs_dir / "Demo__proj-2024-B" / "EP01" / "SC01" / "1"
    assert read_manifest(a_folder / "manifest.json")["handoff_id"] == "a-1"
    assert read_manifest(b_folder / "manifest.json")["handoff_id"] == "b-1"

    cut_a = drop_export(b, Path(first["exportDir"]), "cut.mp4", b"project A's cut").read_bytes()
    cut_b = drop_export(b, Path(second["exportDir"]), "cut.mp4", b"project B's cut").read_bytes()
    assert wait_upload(platform, "proj-2024-A", "a-1")[0].body == cut_a
    assert wait_upload(platform, "proj-2024-B", "b-1")[0].body == cut_b
    time.sleep(1.0)
    assert len(uploads(platform, "proj-2024-A", "a-1")) == 1
    assert len(uploads(platform, "proj-2024-B", "b-1")) == 1


def test_ids_that_differ_only_in_form_are_refused(bridge, platform):
    b = start(bridge, platform)
    composed = unicodedata.normalize("NFC", "café-1")
    decomposed = unicodedata.normalize("NFD", "café-1")
    create(b, handoffId=composed)
    resp = b.create(payload(handoffId=decomposed))
    assert_json_reply(resp, 409)
    assert resp.json()["code"] == "handoff_id_conflict"
    assert composed in resp.json()["error"]
    assert not (b.handoffs_dir / decomposed).exists()
    # Letter case is another id here (Linux tells names apart by case); the Windows build
    # refuses it as the same name.
    create(b, handoffId="Case1")
    create(b, handoffId="case1")


def test_every_suggested_name_is_returned_to_its_handoff(bridge, platform):
    b = start(bridge, platform)
    layouts = {
        "id-1": {},
        "canvas-1": {"canvasKey": "Scene 1"},
        "canvas-2": {"canvasKey": "第一场 夜景"},
        "read-1": {"projectName": "Demo", "taskNo": "7"},
        "read-2": {"projectName": "Demo", "taskNo": "8", "canvasKey": "c"},
    }
    replies = {}
    for hid, members in layouts.items():
        replies[hid] = create(b, handoffId=hid, sourceMediaUrl="D:\\x.mp4", **members)
        assert replies[hid]["suggestedExportFileName"] == f"{hid}__export.mp4"
    for hid, reply in replies.items():
        drop_export(b, Path(reply["exportDir"]), reply["suggestedExportFileName"],
                    f"export of {hid}".encode())
    for hid in layouts:
        got = wait_upload(platform, "proj-77", hid)
        assert got[0].body == media(f"export of {hid}".encode(), ".mp4"), hid


def test_chinese_canvas_keys_keep_their_own_folders(bridge, platform):
    b = start(bridge, platform)
    platform.serve_media("/m/clip.mp4", b"night")
    first = create(b, handoffId="n-1", canvasKey="第一场 夜景", sourceMediaUrl="/m/clip.mp4")
    platform.serve_media("/m/clip.mp4", b"day")
    second = create(b, handoffId="d-1", canvasKey="第二场 日景", sourceMediaUrl="/m/clip.mp4")
    assert Path(first["sourcePath"]) == b.handoffs_dir / "第一场_夜景" / "source" / "clip.mp4"
    assert Path(second["sourcePath"]) == b.handoffs_dir / "第二场_日景" / "source" / "clip.mp4"
    assert Path(second["sourcePath"]).read_bytes() == b"day"
    # The page's question before a creation asks about the same folder.
    resp = b.post_json("/v1/handoffs/check", {"canvasKey": "第二场 日景", "sourceFileName": "clip.mp4"})
    assert resp.json()["available"] is False
    assert Path(resp.json()["sourcePath"]) == Path(second["sourcePath"])


def test_source_path_is_the_file_this_creation_downloaded(bridge, platform):
    b = start(bridge, platform)
    for name in ("zz.mp4", "aa.mp4", "mm.mp4"):
        platform.serve_media(f"/m/{name}", name.encode())
    shared = b.handoffs_dir / "shared" / "source"
    for hid, name in (("s-1", "zz.mp4"), ("s-2", "aa.mp4"), ("s-3", "mm.mp4")):
        reply = create(b, handoffId=hid, canvasKey="shared", sourceMediaUrl=f"/m/{name}")
        assert Path(reply["sourcePath"]) == shared / name, hid


def test_an_export_returned_before_is_not_sent_to_a_newer_handoff(bridge, platform):
    b = start(bridge, platform)
    old = create(b, handoffId="old", episodeCode="EP01", sceneCode="SC03", createdAt=0)
    export = drop_export(b, Path(old["exportDir"]), "EP01_SC03_V002.mp4", b"the old cut")
    wait_upload(platform, "proj-77", "old")
    wait_manifest(b.handoffs_dir / "old" / "manifest.json",
                  lambda m: m["status"] == "returned", "old's return recorded")
    create(b, handoffId="new", episodeCode="EP01", sceneCode="SC03", createdAt=0)
    # A few passes, and a restart that looks at every export again: nothing goes to the new
    # handoff, whose creation came after the file and which never had its content.
    time.sleep(2.0)
    b = restart(bridge, b)
    time.sleep(2.0)
    assert uploads(platform, "proj-77", "new") == []
    # A new version written after the new handoff is its work.
    assert export.exists()
    drop_export(b, Path(old["exportDir"]), "EP01_SC03_V003.mp4", b"the new cut")
    assert wait_upload(platform, "proj-77", "new")[0].body == media(b"the new cut", ".mp4")


def test_names_windows_reserves_are_cleaned_in_every_field(bridge, platform):
    b = start(bridge, platform)
    platform.serve_media("/m/con.mp4", b"media")
    reply = create(b, handoffId="dev-1", canvasKey="NUL", projectName="Demo", taskNo="AUX",
                   episodeCode="COM1", sceneCode="lpt1.", sourceMediaUrl="/m/con.mp4")
    folder = b.handoffs_dir / "Demo__proj-77" / "COM1_" / "lpt1_" / "AUX_"
    assert Path(reply["sourcePath"]) == folder / "source" / "con_.mp4"
    assert Path(reply["exportDir"]) == folder / "exports"
    assert (folder / "manifests" / "dev-1.json").is_file()
    reply = create(b, handoffId="dev-2", canvasKey="con", sourceMediaUrl="D:\\x.mp4",
                   sourceFileName="Prn.mov")
    assert (b.handoffs_dir / "con_" / "manifests" / "dev-2.json").is_file()


def test_refused_and_failed_creations_fetch_nothing_and_leave_nothing(bridge, platform):
    b = start(bridge, platform)
    platform.serve_media("/m/clip.mp4", b"x" * 1000)
    create(b, handoffId="h-1", sourceMediaUrl="/m/clip.mp4")
    fetched = len(platform.requests_to("/m/clip.mp4", "GET"))
    resp = b.create(payload(handoffId="h-1", sourceMediaUrl="/m/clip.mp4"))
    assert_json_reply(resp, 409)
    assert resp.json()["code"] == "source_name_conflict"
    assert len(platform.requests_to("/m/clip.mp4", "GET")) == fetched, "no second download"

    # A download that fails leaves no folder it made.
    resp = b.create(payload(handoffId="h-2", sourceMediaUrl="/m/missing.mp4"))
    assert resp.status == 502, resp
    assert not (b.handoffs_dir / "h-2").exists()
    resp = b.create(payload(handoffId="h-3", projectName="Gone", taskNo="1",
                            sourceMediaUrl="/m/missing.mp4"))
    assert resp.status == 502, resp
    assert not any(p.name.startswith("Gone") for p in b.handoffs_dir.iterdir())


def test_a_running_download_of_a_longer_name_is_left_alone(bridge, platform):
    b = start(bridge, platform)
    source = b.handoffs_dir / "h-9" / "source"
    source.mkdir(parents=True)
    longer = source / ".clip.mp4.v2.mp4.12345-1.part"
    longer.write_bytes(b"another download under way")
    stale = source / ".clip.mp4.777-2.part"
    stale.write_bytes(b"what a killed download left")
    platform.serve_media("/m/clip.mp4", b"media")
    create(b, handoffId="h-9", sourceMediaUrl="/m/clip.mp4")
    assert longer.exists()
    assert not stale.exists()
