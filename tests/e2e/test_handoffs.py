"""Handoff intake: POST /v1/handoffs and /v1/handoffs/check."""

import json
import os
import stat
import threading
import time
from pathlib import Path

import pytest

from conftest import (assert_json_reply, file_form, free_port, manifest_of, payload, read_manifest,
                      wait_until)
from fake_platform import Reply, media_reply, redirect_reply

TOKEN = "acc-tok"
MEDIA = bytes(range(256)) * 1200  # 300 KiB


@pytest.fixture
def hb(bridge, platform):
    """A bridge whose platform is the fake platform, with an access token."""
    return bridge({"platform_base_url": platform.origin + "/", "access_token": TOKEN})


def creation(b, p, source_path, export_dir=None, launch="not_configured", manifest=None):
    return {
        "handoff": manifest or manifest_of(p),
        "workspaceDir": str(b.root),
        "sourcePath": str(source_path) if source_path else "",
        "exportDir": str(export_dir or b.exports_dir),
        "exportFilePrefix": p["handoffId"] + "__",
        "suggestedExportFileName": p.get("suggestedExportFileName") or p["handoffId"] + "__export.mp4",
        "jianyingLaunchStatus": launch,
    }


def tree(folder: Path) -> list:
    """Every path below folder, relative, sorted."""
    if not folder.exists():
        return []
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def mode_of(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


# --------------------------------------------------------------------------
# creation and download
# --------------------------------------------------------------------------

@pytest.mark.parametrize("scheme", ["http", "https"])
def test_creation_downloads_source_and_writes_manifest(bridge, request, scheme):
    plat = request.getfixturevalue("platform" if scheme == "http" else "https_platform")
    plat.serve_media("/media/clip.mp4", MEDIA)
    b = bridge({"platform_base_url": plat.origin + "/", "access_token": TOKEN})
    p = payload(sourceMediaUrl="/media/clip.mp4", episodeCode="EP01",
                suggestedExportFileName="第1集 v2.mp4", returnUrl="https://x.example/r")

    resp = b.create(p)

    folder = b.handoffs_dir / "h-1001"
    source = folder / "source" / "clip.mp4"
    assert_json_reply(resp, 201, creation(b, p, source))
    assert source.read_bytes() == MEDIA
    manifest = folder / "manifest.json"
    assert manifest.read_bytes() == file_form(manifest_of(p))
    assert mode_of(manifest) == 0o600
    assert tree(folder) == ["manifest.json", "source", "source/clip.mp4"]
    assert b.exports_dir.is_dir()

    [got] = plat.requests
    assert (got.method, got.path) == ("GET", "/media/clip.mp4")
    assert got.header_all("Authorization") == [f"Bearer {TOKEN}"]


@pytest.mark.parametrize("case", ["platform-absolute", "other-origin", "localhost-is-other-origin",
                                  "redirect-to-other-origin", "no-access-token"])
def test_bearer_goes_only_to_the_platform_origin(bridge, platform, other_platform, case):
    token = "" if case == "no-access-token" else TOKEN
    b = bridge({"platform_base_url": platform.origin, "access_token": token})
    platform.serve_media("/media/a.mp4", MEDIA)
    other_platform.serve_media("/media/a.mp4", MEDIA[::-1])
    expect_platform_auth = None
    if case in ("platform-absolute", "no-access-token"):
        url, expect_platform_auth, expected_media = platform.url("/media/a.mp4"), TOKEN, MEDIA
    elif case == "other-origin":
        url, expected_media = other_platform.url("/media/a.mp4"), MEDIA[::-1]
    elif case == "localhost-is-other-origin":
        url, expected_media = platform.url("/media/a.mp4", host="localhost"), MEDIA
    else:
        platform.route("/media/a.mp4", redirect_reply(other_platform.url("/media/a.mp4")))
        url, expect_platform_auth, expected_media = platform.url("/media/a.mp4"), TOKEN, MEDIA[::-1]
    if not token:
        expect_platform_auth = None

    resp = b.create(payload(sourceMediaUrl=url))

    assert resp.status == 201, resp
    assert (b.handoffs_dir / "h-1001" / "source" / "a.mp4").read_bytes() == expected_media
    for r in platform.requests:
        expected = [f"Bearer {expect_platform_auth}"] if expect_platform_auth else []
        assert r.header_all("Authorization") == expected, r.headers
    for r in other_platform.requests:
        assert r.header_all("Authorization") == [], r.headers
    assert len(platform.requests) + len(other_platform.requests) == \
        (2 if case == "redirect-to-other-origin" else 1)


@pytest.mark.parametrize("form", ["absolute", "relative"])
@pytest.mark.parametrize("literal, sent", [
    ("/media/a b/clip 1.mp4", "/media/a%20b/clip%201.mp4"),
    ("/media/镜头/片段 1.mp4", "/media/%E9%95%9C%E5%A4%B4/%E7%89%87%E6%AE%B5%201.mp4"),
], ids=["space", "chinese"])
def test_bearer_goes_to_the_platforms_own_file_whatever_its_path_holds(bridge, platform, form,
                                                                       literal, sent):
    """JSON lets a platform send its file's address with spaces and Chinese as they are: it is
    still the platform's own, and the download carries the token."""
    b = bridge({"platform_base_url": platform.origin, "access_token": TOKEN})
    platform.serve_media(sent, MEDIA)
    url = platform.origin + literal if form == "absolute" else literal
    resp = b.create(payload(sourceMediaUrl=url))
    assert resp.status == 201, resp
    [got] = platform.requests
    assert got.path == sent
    assert got.header_all("Authorization") == [f"Bearer {TOKEN}"]
    [source] = list((b.handoffs_dir / "h-1001" / "source").iterdir())
    assert source.read_bytes() == MEDIA


@pytest.mark.parametrize("base_suffix, requested", [
    ("/", "/media/x.mp4"),
    ("", "/media/x.mp4"),
    ("///", "/media/x.mp4"),
    ("/base/", "/base/media/x.mp4"),
])
def test_relative_source_url_is_joined_to_the_base(bridge, platform, base_suffix, requested):
    platform.serve_media(requested, MEDIA)
    b = bridge({"platform_base_url": platform.origin + base_suffix, "access_token": TOKEN})
    resp = b.create(payload(sourceMediaUrl="/media/x.mp4"))
    assert resp.status == 201, resp
    [got] = platform.requests
    assert got.path == requested
    assert got.header_all("Authorization") == [f"Bearer {TOKEN}"]
    assert (b.handoffs_dir / "h-1001" / "source" / "x.mp4").read_bytes() == MEDIA


@pytest.mark.parametrize("url_path, source_name, expected", [
    ("/media/clip.mp4?sig=1#frag", None, "clip.mp4"),
    ("/media/clips/", None, "clips.mp4"),
    ("/a/clip.mp4;v=2", None, "clip.mp4"),
    ("/", None, "source.mp4"),
    ("/media/x.MOV", "C:\\media\\clip", "clip.MOV"),
    ("/media/v", "a/b", "b.mp4"),
    ("/media/a.mp4", " .take.. ", "take.mp4"),
    ("/media/a.mp4", 'bad<>:name?.mov', "bad_name_.mov"),
    ("/media/%E7%89%87.mp4", None, "%E7%89%87.mp4"),
    ("/media/a.webm", "剪辑 01", "剪辑 01.webm"),
])
def test_source_file_naming(hb, platform, url_path, source_name, expected):
    platform.route(url_path.split("?")[0].split("#")[0], media_reply(MEDIA))
    p = payload(sourceMediaUrl=url_path)
    if source_name is not None:
        p["sourceFileName"] = source_name
    resp = hb.create(p)
    assert resp.status == 201, resp
    source_dir = hb.handoffs_dir / "h-1001" / "source"
    assert [f.name for f in source_dir.iterdir()] == [expected]
    assert resp.json()["sourcePath"] == str(source_dir / expected)
    assert (source_dir / expected).read_bytes() == MEDIA


def test_base_without_scheme_is_refused_before_any_request(bridge):
    b = bridge({"platform_base_url": "platform.example/", "access_token": TOKEN})
    resp = b.create(payload(sourceMediaUrl="/media/x.mp4"))
    assert_json_reply(resp, 400, {"error": "unknown url type: platform.example/media/x.mp4"})
    # A creation that fails takes away the folders it made.
    assert not (b.handoffs_dir / "h-1001").exists()


@pytest.mark.parametrize("base, source", [
    ("{origin}", "D:\\footage\\clip.mp4"),
    ("{origin}", "media/clip.mp4"),
    ("", "/media/clip.mp4"),
    ("{origin}", "HTTP://127.0.0.1:{port}/media/clip.mp4"),
    ("{origin}", "ftp://127.0.0.1:{port}/media/clip.mp4"),
], ids=["windows-path", "relative-path", "slash-without-base", "upper-case-scheme", "ftp"])
def test_source_that_is_not_downloaded(bridge, platform, base, source):
    platform.serve_media("/media/clip.mp4", MEDIA)
    b = bridge({"platform_base_url": base.format(origin=platform.origin), "access_token": TOKEN})
    p = payload(sourceMediaUrl=source.format(port=platform.port))
    resp = b.create(p)
    assert_json_reply(resp, 201, creation(b, p, None))
    folder = b.handoffs_dir / "h-1001"
    assert tree(folder) == ["manifest.json", "source"]
    assert (folder / "manifest.json").read_bytes() == file_form(manifest_of(p))
    assert platform.requests == []


READABLE = {"projectName": "Show: Part 1", "projectId": "a1b2c3d4-e5f6", "taskNo": "T-07"}


@pytest.mark.parametrize("members, folder, manifest, export_in_folder", [
    (READABLE, "Show_ Part 1__a1b2c3d4/EP00/SC00/T-07", "manifest.json", True),
    (dict(READABLE, canvasKey="cv"), "Show_ Part 1__a1b2c3d4/EP00/SC00/T-07",
     "manifests/h-1001.json", True),
    ({"projectName": "...", "projectId": "p", "taskNo": "...", "taskId": "task-9",
      "episodeCode": "   ", "sceneCode": "SC:\u300003"},
     "未命名项目__p/EP00/SC_ 03/task-9", "manifest.json", True),
    ({"projectName": "Long  \t name", "projectId": "x" * 20, "taskNo": "7",
      "episodeCode": "EP01", "sceneCode": "SC02"},
     "Long name__xxxxxxxx/EP01/SC02/7", "manifest.json", True),
    ({"canvasKey": "Scene #1/A"}, "Scene_1_A", "manifests/h-1001.json", False),
    ({"canvasKey": "画布 1"}, "画布_1", "manifests/h-1001.json", False),
    ({"canvasKey": " ..."}, "h-1001", "manifests/h-1001.json", False),
    ({"canvasKey": "k" * 200}, "k" * 180, "manifests/h-1001.json", False),
    ({}, "h-1001", "manifest.json", False),
], ids=["readable", "readable-canvas", "readable-fallbacks", "readable-whitespace", "canvas",
        "canvas-non-ascii", "canvas-cleans-empty", "canvas-cut", "by-id"])
def test_handoff_layout(hb, platform, members, folder, manifest, export_in_folder):
    platform.serve_media("/media/clip.mp4", MEDIA)
    p = payload(sourceMediaUrl="/media/clip.mp4", **members)
    resp = hb.create(p)
    handoff_dir = hb.handoffs_dir / folder
    export_dir = handoff_dir / "exports" if export_in_folder else hb.exports_dir
    source = handoff_dir / "source" / "clip.mp4"
    assert_json_reply(resp, 201, creation(hb, p, source, export_dir=export_dir))
    assert (handoff_dir / manifest).read_bytes() == file_form(manifest_of(p))
    assert source.read_bytes() == MEDIA
    assert export_dir.is_dir()


# --------------------------------------------------------------------------
# payload mapping and refusals
# --------------------------------------------------------------------------

NOW = object()


@pytest.mark.parametrize("members, fields", [
    ({"projectId": 42}, {"project_id": "42"}),
    ({"projectId": 42.0}, {"project_id": "42.0"}),
    ({"projectId": 1e16}, {"project_id": "1e+16"}),
    ({"projectId": "  p-1 \t"}, {"project_id": "p-1"}),
    ({"editor": ""}, {"editor": "jianying"}),
    ({"editor": "   "}, {"editor": ""}),
    ({"editor": " capcut "}, {"editor": "capcut"}),
    ({"exportVersion": 2.9}, {"export_version": 2}),
    ({"exportVersion": -2.9}, {"export_version": -2}),
    ({"exportVersion": "7"}, {"export_version": 7}),
    ({"exportVersion": {}}, {"export_version": 0}),
    ({"createdAt": "1700000000.25"}, {"created_at": 1700000000.25}),
    ({"createdAt": 5}, {"created_at": 5.0}),
    ({"createdAt": 0}, {"created_at": NOW}),
    ({"createdAt": None}, {"created_at": NOW}),
    ({"createdAt": []}, {"created_at": NOW}),
    ({"sourceFileName": "  clip.mov  ", "taskNo": 7, "sceneCode": False},
     {"source_file_name": "clip.mov", "task_no": "7", "scene_code": ""}),
])
def test_payload_mapping(hb, members, fields):
    p = payload(**members)
    before = time.time()
    resp = hb.create(p)
    after = time.time()
    assert resp.status == 201, resp
    path = hb.handoffs_dir / "h-1001" / "manifest.json"
    written = json.loads(path.read_text())
    expected = manifest_of(payload(), **fields)
    if fields.get("created_at") is NOW:
        assert before - 1 <= written["created_at"] <= after + 1
        expected["created_at"] = written["created_at"]
    assert written == expected
    assert path.read_bytes() == file_form(expected)
    assert resp.json()["handoff"] == expected


@pytest.mark.parametrize("members, error", [
    ({"handoffId": "   ", "createdBy": None}, "Missing handoff fields: handoffId, createdBy"),
    ({"createdBy": None}, "Missing handoff fields: createdBy"),
    ({"projectId": 0, "taskId": [], "sourceNodeId": {}, "sourceVersionId": False,
      "sourceMediaUrl": None},
     "Missing handoff fields: projectId, taskId, sourceNodeId, sourceVersionId, sourceMediaUrl"),
    ({"createdAt": "yesterday"}, "createdAt must be a number"),
    ({"exportVersion": "2.5"}, "exportVersion must be an integer"),
    ({"exportVersion": "two"}, "exportVersion must be an integer"),
])
def test_bad_payload_is_refused_and_nothing_is_created(hb, members, error):
    resp = hb.create(payload(**members))
    assert_json_reply(resp, 400, {"error": error})
    assert tree(hb.handoffs_dir) == []


@pytest.mark.parametrize("members, name", [
    ({"exportVersion": [1]}, "exportVersion"),
    ({"createdAt": {"t": 1}}, "createdAt"),
])
def test_array_or_object_number_members_are_refused(hb, members, name):
    resp = hb.create(payload(**members))
    assert_json_reply(resp, 400)
    assert name in resp.json()["error"]
    assert list(resp.json()) == ["error"]
    assert tree(hb.handoffs_dir) == []


@pytest.mark.parametrize("members", [
    {"handoffId": "../x"},
    {"handoffId": ".."},
    {"handoffId": "a/../../x"},
    {"handoffId": "/tmp/escape"},
    {"projectName": "P", "taskNo": "...", "taskId": "../../../../../escape"},
    {"projectName": "P", "taskNo": "...", "taskId": "../../../victim"},
    {"projectName": "P", "taskNo": "...", "taskId": "t\\..\\..\\x"},
    {"handoffId": "a\\b"},
    {"handoffId": "C:x"},
    {"handoffId": "a*b"},
    {"handoffId": "a<b"},
    {"handoffId": "a|b"},
    {"handoffId": "a\"b"},
    {"handoffId": "a\x01b"},
    {"handoffId": "a\x7fb"},
    {"handoffId": "h-1."},
    {"handoffId": "CON"},
    {"handoffId": "con.mp4"},
    {"handoffId": "Nul.tar.gz"},
    {"handoffId": "aux"},
    {"handoffId": "PRN"},
    {"handoffId": "COM1"},
    {"handoffId": "lpt9.txt"},
    {"projectName": "P", "taskNo": "...", "taskId": "LPT1"},
    {"projectName": "P", "taskNo": "...", "taskId": "t1."},
    {"canvasKey": "c", "handoffId": "COM3"},
], ids=["dotdot-x", "dotdot", "nested-dotdot", "absolute", "task-id-fallback",
        "task-id-into-another-handoff", "task-id-backslashes", "backslash", "drive", "star",
        "less-than", "bar", "quote", "control", "delete", "trailing-dot", "con", "con-ext",
        "nul-two-ext", "aux-lower", "prn", "com1", "lpt9-ext", "task-id-device",
        "task-id-trailing-dot", "canvas-manifest-device"])
def test_identifiers_that_are_not_single_portable_names_are_refused(hb, platform, members):
    platform.serve_media("/media/clip.mp4", MEDIA)
    resp = hb.create(payload(sourceMediaUrl="/media/clip.mp4", **members))
    assert_json_reply(resp, 400, {"error": "Handoff identifiers cannot be used as folder names"})
    assert tree(hb.handoffs_dir) == []
    assert sorted(p.name for p in hb.root.iterdir()) == ["exports", "handoffs", "logs"]
    assert platform.requests == []


@pytest.mark.parametrize("handoff_id", ["CONSOLE", "COM10", "com0", "NUL_1", "a.b", "任务 7"])
def test_names_that_only_resemble_reserved_ones_are_accepted(hb, handoff_id):
    resp = hb.create(payload(handoffId=handoff_id, sourceMediaUrl="local/clip.mp4"))
    assert resp.status == 201, resp
    assert (hb.handoffs_dir / handoff_id / "manifest.json").is_file()


def test_handoff_token_with_a_line_break_is_refused(hb):
    """It would become a header of its own in every return upload."""
    resp = hb.create(payload(handoffToken="t\r\nX-Injected: 1"))
    assert_json_reply(resp, 400, {"error": "handoffToken must not contain a line break"})
    assert tree(hb.handoffs_dir) == []


@pytest.mark.parametrize("route, members, name", [
    ("/v1/handoffs", {"sourceFileName": "a\x00b.mp4"}, "sourceFileName"),
    ("/v1/handoffs", {"projectName": "P\x00", "taskNo": "T1"}, "projectName"),
    ("/v1/handoffs", {"handoffId": "h\x00"}, "handoffId"),
    ("/v1/handoffs", {"extra": "\x00"}, "extra"),
    ("/v1/handoffs/check", {"canvasKey": "c", "sourceFileName": "a\x00b.mp4"}, "sourceFileName"),
], ids=["source-name", "project-name", "handoff-id", "other-member", "check"])
def test_nul_in_any_text_member_is_refused(hb, platform, route, members, name):
    platform.serve_media("/media/clip.mp4", MEDIA)
    body = payload(sourceMediaUrl="/media/clip.mp4", **members) if route == "/v1/handoffs" \
        else members
    resp = hb.post_json(route, body)
    assert_json_reply(resp, 400, {"error": f"{name} must not contain a NUL character"})
    assert tree(hb.handoffs_dir) == []
    assert platform.requests == []


# --------------------------------------------------------------------------
# conflicts and repeats
# --------------------------------------------------------------------------

def test_canvas_name_conflict_and_source_check(hb, platform):
    platform.serve_media("/media/b.mp4", MEDIA)
    platform.serve_media("/media/a.mp4", MEDIA[:1000])
    platform.serve_media("/media/c.mp4", MEDIA[:2000])
    source_dir = hb.handoffs_dir / "Scene_1_A" / "source"
    canvas = "Scene #1/A"

    check = hb.post_json("/v1/handoffs/check", {"canvasKey": canvas, "sourceFileName": "b.mp4"})
    assert_json_reply(check, 200, {"available": True, "sourcePath": str(source_dir / "b.mp4"),
                                   "sourceFileName": "b.mp4"})

    first = payload(handoffId="h-1", canvasKey=canvas, sourceMediaUrl="/media/b.mp4")
    assert hb.create(first).status == 201
    manifest1 = (hb.handoffs_dir / "Scene_1_A" / "manifests" / "h-1.json").read_bytes()

    check = hb.post_json("/v1/handoffs/check", {"canvasKey": canvas, "sourceFileName": "b.mp4"})
    assert_json_reply(check, 200, {"available": False, "sourcePath": str(source_dir / "b.mp4"),
                                   "sourceFileName": "b.mp4"})

    # same name in the same canvas: refused before any download
    second = payload(handoffId="h-2", canvasKey=canvas, sourceMediaUrl="/media/other.mp4",
                     sourceFileName="b.mp4")
    resp = hb.create(second)
    assert_json_reply(resp, 409, {"error": f"Source file already exists: {source_dir / 'b.mp4'}",
                                  "code": "source_name_conflict"})
    assert platform.requests_to("/media/other.mp4") == []
    assert not (hb.handoffs_dir / "Scene_1_A" / "manifests" / "h-2.json").exists()
    assert (source_dir / "b.mp4").read_bytes() == MEDIA
    assert (hb.handoffs_dir / "Scene_1_A" / "manifests" / "h-1.json").read_bytes() == manifest1

    # sourcePath names the file this creation downloaded, not the folder's first
    resp = hb.create(payload(handoffId="h-3", canvasKey=canvas, sourceMediaUrl="/media/a.mp4"))
    assert resp.json()["sourcePath"] == str(source_dir / "a.mp4")
    resp = hb.create(payload(handoffId="h-4", canvasKey=canvas, sourceMediaUrl="/media/c.mp4"))
    assert resp.status == 201
    assert resp.json()["sourcePath"] == str(source_dir / "c.mp4")
    # and, when nothing was downloaded, the folder's first entry
    resp = hb.create(payload(handoffId="h-5", canvasKey=canvas, sourceMediaUrl="D:\\x.mp4",
                             sourceFileName="x.mp4"))
    assert resp.json()["sourcePath"] == str(source_dir / "a.mp4")


@pytest.mark.parametrize("body, expected", [
    ({"canvasKey": "", "sourceFileName": "x.mp4"}, {"available": True, "sourcePath": ""}),
    ({"sourceFileName": "x.mp4"}, {"available": True, "sourcePath": ""}),
    ({"canvasKey": " ... "}, {"available": True, "sourcePath": ""}),
    ({"canvasKey": "cv"}, {"available": True, "sourcePath": "{h}/cv/source/source.mp4",
                           "sourceFileName": "source.mp4"}),
    ({"canvasKey": "画布 1", "sourceFileName": "take"},
     {"available": True, "sourcePath": "{h}/画布_1/source/take.mp4",
      "sourceFileName": "take.mp4"}),
    ({"canvasKey": 12, "sourceFileName": "C:\\x\\a<b>.mov"},
     {"available": True, "sourcePath": "{h}/12/source/a_b_.mov", "sourceFileName": "a_b_.mov"}),
])
def test_source_check_answers(hb, body, expected):
    expected = {k: v.replace("{h}", str(hb.handoffs_dir)) if isinstance(v, str) else v
                for k, v in expected.items()}
    resp = hb.post_json("/v1/handoffs/check", body)
    assert_json_reply(resp, 200, expected)
    assert tree(hb.handoffs_dir) == []


def test_same_id_twice_without_download_replaces_the_manifest(hb):
    p = payload()
    assert hb.create(p).status == 201
    path = hb.handoffs_dir / "h-1001" / "manifest.json"
    # mark it as returned by hand; a new creation starts afresh
    m = json.loads(path.read_text())
    m.update(status="returned", returned_file="x.mp4", returned_sha256="ab" * 32,
             returned_exports={"x.mp4": "ab" * 32})
    path.write_bytes(file_form(m))
    p2 = payload(createdAt=1700000100.0, handoffToken="ht-new")
    resp = hb.create(p2)
    assert_json_reply(resp, 201, creation(hb, p2, None))
    assert path.read_bytes() == file_form(manifest_of(p2))


def test_same_id_twice_with_download_conflicts(hb, platform):
    platform.serve_media("/media/clip.mp4", MEDIA)
    assert hb.create(payload(sourceMediaUrl="/media/clip.mp4")).status == 201
    path = hb.handoffs_dir / "h-1001" / "manifest.json"
    before = path.read_bytes()
    platform.serve_media("/media/clip.mp4", b"other content")
    resp = hb.create(payload(sourceMediaUrl="/media/clip.mp4", createdAt=1700000200.0))
    source = hb.handoffs_dir / "h-1001" / "source" / "clip.mp4"
    assert_json_reply(resp, 409, {"error": f"Source file already exists: {source}",
                                  "code": "source_name_conflict"})
    assert path.read_bytes() == before
    assert source.read_bytes() == MEDIA
    assert tree(hb.handoffs_dir / "h-1001") == ["manifest.json", "source", "source/clip.mp4"]


# --------------------------------------------------------------------------
# failed downloads
# --------------------------------------------------------------------------

def _failing(kind, platform, other_platform):
    """Sets up a failing source; returns its URL."""
    path = "/media/clip.mp4"
    if kind == "refused":
        return f"http://127.0.0.1:{free_port()}{path}"
    replies = {
        "404": Reply(status=404, body=b"gone"),
        "500": Reply(status=500, body=b"boom"),
        "short": Reply(kind="short", body=MEDIA[:5000], declared_length=len(MEDIA)),
        "dropped": Reply(kind="drop"),
        "redirect-to-file": redirect_reply("file:///etc/hostname"),
        "redirect-to-404": redirect_reply(other_platform.url("/missing.mp4")),
    }
    platform.route(path, replies[kind])
    return path


@pytest.mark.parametrize("kind, layout", [
    ("404", "canvas"), ("500", "canvas"), ("short", "canvas"), ("dropped", "canvas"),
    ("refused", "canvas"), ("redirect-to-file", "canvas"), ("redirect-to-404", "canvas"),
    ("404", "id"), ("short", "id"),
])
def test_failed_download_leaves_no_file_and_a_retry_succeeds(hb, platform, other_platform, kind,
                                                             layout):
    canvas = {"canvasKey": "cv"} if layout == "canvas" else {}
    url = _failing(kind, platform, other_platform)
    p = payload(sourceMediaUrl=url, sourceFileName="clip.mp4", **canvas)
    resp = hb.create(p)
    assert_json_reply(resp, 502)
    body = resp.json()
    assert list(body) == ["error", "code"]
    assert body["code"] == "download_failed"
    assert isinstance(body["error"], str) and body["error"]

    # Nothing is left: no partial file, no manifest, no folder the creation made.
    folder = hb.handoffs_dir / ("cv" if canvas else "h-1001")
    assert not folder.exists()

    platform.serve_media("/media/clip.mp4", MEDIA)
    retry = payload(sourceMediaUrl="/media/clip.mp4", sourceFileName="clip.mp4", **canvas)
    if canvas:
        retry["handoffId"] = "h-1002"  # the same name in the canvas, another handoff
    resp = hb.create(retry)
    assert resp.status == 201, resp
    assert (folder / "source" / "clip.mp4").read_bytes() == MEDIA


def test_manifest_that_cannot_be_written_takes_the_downloaded_source_with_it(hb, platform):
    # A folder where the manifest file must go makes the write fail after the download.
    folder = hb.handoffs_dir / "h-1001"
    (folder / "manifest.json").mkdir(parents=True)
    platform.serve_media("/media/clip.mp4", MEDIA)
    p = payload(sourceMediaUrl="/media/clip.mp4", sourceFileName="clip.mp4")
    resp = hb.create(p)
    assert_json_reply(resp, 500)
    assert resp.json()["code"] == "workspace_error"
    assert not (folder / "source").exists()

    (folder / "manifest.json").rmdir()
    assert hb.create(p).status == 201
    assert (folder / "source" / "clip.mp4").read_bytes() == MEDIA


def test_stalled_download_does_not_hold_up_other_requests(hb, platform):
    release = threading.Event()
    platform.route("/media/slow.mp4", Reply(kind="stall", body=MEDIA, stall_after=4096,
                                            release=release))
    result = {}
    creator = threading.Thread(
        target=lambda: result.setdefault("resp", hb.create(payload(sourceMediaUrl="/media/slow.mp4"))))
    creator.start()
    try:
        platform.wait_for(lambda reqs: reqs, what="the source request")
        assert hb.get("/health").status == 200
        check = hb.post_json("/v1/handoffs/check", {"canvasKey": "cv", "sourceFileName": "z.mp4"})
        assert check.status == 200
    finally:
        release.set()
        creator.join(60)
    assert result["resp"].status == 201, result["resp"]
    assert (hb.handoffs_dir / "h-1001" / "source" / "slow.mp4").read_bytes() == MEDIA


def test_creations_download_side_by_side(hb, platform):
    """A held transfer holds up neither a creation without download nor another download."""
    release = threading.Event()
    platform.route("/media/slow.mp4", Reply(kind="stall", body=MEDIA, stall_after=4096,
                                            release=release))
    platform.serve_media("/media/quick.mp4", MEDIA[:5000])
    slow = {}
    creator = threading.Thread(target=lambda: slow.setdefault(
        "resp", hb.create(payload(handoffId="h-slow", sourceMediaUrl="/media/slow.mp4"))))
    creator.start()
    try:
        platform.wait_for(lambda reqs: reqs, what="the slow source request")
        local = hb.create(payload(handoffId="h-local"))
        assert local.status == 201, local
        quick = hb.create(payload(handoffId="h-quick", sourceMediaUrl="/media/quick.mp4"))
        assert quick.status == 201, quick
        assert creator.is_alive(), "the slow download ended before the others were made"
    finally:
        release.set()
        creator.join(60)
    assert slow["resp"].status == 201, slow["resp"]
    assert (hb.handoffs_dir / "h-slow" / "source" / "slow.mp4").read_bytes() == MEDIA
    assert (hb.handoffs_dir / "h-quick" / "source" / "quick.mp4").read_bytes() == MEDIA[:5000]


@pytest.mark.parametrize("canvas", [None, "cv-race"], ids=["same-id", "same-canvas-name"])
def test_simultaneous_creations_of_one_name_give_one_201_and_one_409(hb, platform, canvas):
    release = threading.Event()
    platform.route("/media/race.mp4", Reply(kind="stall", body=MEDIA, stall_after=4096,
                                            release=release))
    payloads = [payload(handoffId="h-race" if canvas is None else f"h-race-{n}",
                        canvasKey=canvas, handoffToken=f"token-{n}",
                        sourceMediaUrl="/media/race.mp4") for n in range(2)]
    results = [None, None]

    def create(n):
        results[n] = hb.create(payloads[n])

    threads = [threading.Thread(target=create, args=(n,)) for n in range(2)]
    for t in threads:
        t.start()
    # The one that comes second is refused while the first still downloads, before a request.
    try:
        wait_until(lambda: [r for r in results if r is not None], what="the first answer")
        assert [r.status for r in results if r is not None] == [409], results
    finally:
        release.set()
    for t in threads:
        t.join(60)
    statuses = sorted(r.status for r in results)
    assert statuses == [201, 409], results
    assert len(platform.requests_to("/media/race.mp4")) == 1
    [winner] = [n for n in range(2) if results[n].status == 201]
    folder = hb.handoffs_dir / ("h-race" if canvas is None else canvas)
    manifest = folder / ("manifest.json" if canvas is None else f"manifests/h-race-{winner}.json")
    assert read_manifest(manifest)["handoff_token"] == f"token-{winner}"
    assert (folder / "source" / "race.mp4").read_bytes() == MEDIA
    assert [p.name for p in (folder / "source").iterdir()] == ["race.mp4"]
    if canvas:
        assert not (folder / "manifests" / f"h-race-{1 - winner}.json").exists()


# --------------------------------------------------------------------------
# request frame of the POST routes
# --------------------------------------------------------------------------

ROUTES = ["/v1/handoffs", "/v1/handoffs/check"]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("length, body, error", [
    (None, b"", "Invalid request body"),
    ("", b"", "Invalid request body"),
    ("0", b"", "Invalid request body"),
    ("-1", b"", "Invalid request body"),
    ("1000001", b"", "Invalid request body"),
    ("abc", b"{}", "Content-Length must be an integer"),
    ("12abc", b"{}", "Content-Length must be an integer"),
], ids=["absent", "empty", "zero", "negative", "too-long", "text", "digits-then-text"])
def test_content_length_limits(hb, route, length, body, error):
    headers = [("Content-Type", "application/json")]
    if length is not None:
        headers.append(("Content-Length", length))
    resp = hb.request("POST", route, headers, body, add_content_length=False)
    assert_json_reply(resp, 400, {"error": error})
    assert tree(hb.handoffs_dir) == []


@pytest.mark.parametrize("route, status", [("/v1/handoffs", 201), ("/v1/handoffs/check", 200)])
def test_body_of_exactly_one_million_bytes_is_accepted(hb, route, status):
    body = json.dumps(payload()).encode()
    body = body[:-1] + b" " * (1000000 - len(body)) + b"}"
    assert len(body) == 1000000
    resp = hb.request("POST", route, {"Content-Type": "application/json"}, body)
    assert resp.status == status, resp


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("body, error", [
    (b'{"handoffId": "\xff\xfe"}', "Request body is not valid UTF-8"),
    (b"{not json", None),
    (b'{"a": 1} trailing', None),
    (b"[1, 2]", "Request body must be a JSON object"),
    (b"null", "Request body must be a JSON object"),
    (b'"text"', "Request body must be a JSON object"),
    (b"42", "Request body must be a JSON object"),
], ids=["not-utf8", "not-json", "trailing-garbage", "array", "null", "string", "number"])
def test_body_must_be_a_utf8_json_object(hb, route, body, error):
    resp = hb.request("POST", route, {"Content-Type": "application/json"}, body)
    assert_json_reply(resp, 400)
    got = resp.json()
    assert list(got) == ["error"]
    if error is None:
        assert got["error"].startswith("Request body is not valid JSON: "), got
        assert len(got["error"]) > len("Request body is not valid JSON: ")
    else:
        assert got["error"] == error
    assert tree(hb.handoffs_dir) == []


@pytest.mark.parametrize("path", ["/v1/handoffs/", "/v1/handoffs?x=1", "/v1/handoffs/check/",
                                  "/v1/Handoffs", "/v1/handoffs/other"])
def test_post_to_other_paths_is_not_found(hb, path):
    resp = hb.post_json(path, payload())
    assert_json_reply(resp, 404, {"error": "not_found"})
    assert tree(hb.handoffs_dir) == []


@pytest.mark.parametrize("route", ROUTES)
def test_post_from_a_foreign_origin_is_forbidden(hb, route):
    resp = hb.post_json(route, payload(), origin="https://evil.example")
    assert_json_reply(resp, 403, {"error": "origin_forbidden"})
    # the origin is judged before the length
    resp = hb.request("POST", route, [("Origin", "https://evil.example"),
                                      ("Content-Length", "abc")], b"", add_content_length=False)
    assert_json_reply(resp, 403, {"error": "origin_forbidden"})
    assert tree(hb.handoffs_dir) == []


def test_post_from_an_allowed_origin_gets_cors_headers(hb):
    p = payload()
    resp = hb.create(p, origin="http://localhost:8787/")
    assert_json_reply(resp, 201, creation(hb, p, None), origin="http://localhost:8787/")


# --------------------------------------------------------------------------
# the editor
# --------------------------------------------------------------------------

EDITOR_SCRIPT = """#!/bin/sh
out="{out}/run-$$"
{{ pwd -P; echo "$#"; for f in /proc/$$/fd/*; do readlink "$f"; done; }} > "$out.tmp"
mv "$out.tmp" "$out"
"""


def _editor(tmp_path, mode=0o755):
    folder = tmp_path / "editor bin"
    runs = tmp_path / "runs"
    folder.mkdir()
    runs.mkdir()
    script = folder / "JianyingPro.sh"
    script.write_text(EDITOR_SCRIPT.format(out=runs))
    script.chmod(mode)
    return folder, script, runs


@pytest.mark.parametrize("form", ["absolute", "tilde"])
def test_editor_is_started_in_its_own_folder_without_arguments(bridge, tmp_path, platform, form):
    folder, script, runs = _editor(tmp_path)
    home = tmp_path / "home"
    home.mkdir()
    exe = str(script) if form == "absolute" else "~/" + str(script.relative_to(tmp_path))
    env = {"HOME": str(tmp_path)} if form == "tilde" else {"HOME": str(home)}
    b = bridge({"jianying_executable": exe, "platform_base_url": platform.origin}, env=env)
    platform.serve_media("/media/clip.mp4", MEDIA)

    p = payload(sourceMediaUrl="/media/clip.mp4")
    resp = b.create(p)
    source = b.handoffs_dir / "h-1001" / "source" / "clip.mp4"
    assert_json_reply(resp, 201, creation(b, p, source, launch="launched"))

    run = wait_until(lambda: sorted(runs.glob("run-*[0-9]")), what="the editor to run")
    lines = run[0].read_text().splitlines()
    assert lines[0] == os.path.realpath(folder)
    assert lines[1] == "0"
    assert not [fd for fd in lines[2:] if fd.startswith("socket:")], \
        f"the editor inherited sockets of the bridge: {lines[2:]}"

    # not running on this system as far as the bridge can tell: started again
    resp = b.create(payload(handoffId="h-1002"))
    assert resp.json()["jianyingLaunchStatus"] == "launched"
    wait_until(lambda: len(list(runs.glob("run-*[0-9]"))) == 2, what="the second editor run")


def test_editor_starts_while_the_source_still_downloads(bridge, tmp_path, platform):
    folder, script, runs = _editor(tmp_path)
    b = bridge({"jianying_executable": str(script), "platform_base_url": platform.origin})
    release = threading.Event()
    platform.route("/media/clip.mp4", Reply(kind="stall", body=MEDIA, stall_after=1000,
                                            release=release))
    p = payload(sourceMediaUrl="/media/clip.mp4")
    outcome = {}
    poster = threading.Thread(target=lambda: outcome.update(resp=b.create(p, timeout=60)))
    poster.start()
    try:
        # The source is held at its first 1,000 bytes until the editor has run.
        wait_until(lambda: sorted(runs.glob("run-*[0-9]")), what="the editor to run")
        assert poster.is_alive() and "resp" not in outcome, "the reply came before the source"
    finally:
        release.set()
        poster.join(timeout=60)
    source = b.handoffs_dir / "h-1001" / "source" / "clip.mp4"
    assert_json_reply(outcome["resp"], 201, creation(b, p, source, launch="launched"))
    assert source.read_bytes() == MEDIA


@pytest.mark.parametrize("kind, status", [
    ("missing", "not_configured"),
    ("folder", "not_configured"),
    ("empty", "not_configured"),
    ("not-executable", "launch_failed"),
])
def test_editor_launch_status(bridge, tmp_path, kind, status):
    folder, script, runs = _editor(tmp_path, mode=0o644)
    exe = {"missing": str(folder / "nope.exe"), "folder": str(folder), "empty": "",
           "not-executable": str(script)}[kind]
    b = bridge({"jianying_executable": exe})
    p = payload()
    resp = b.create(p)
    assert_json_reply(resp, 201, creation(b, p, None, launch=status))
    assert (b.handoffs_dir / "h-1001" / "manifest.json").exists()
