"""Windows paths beyond 260 characters, on a system whose long-path policy is off (Wine
has none): a workspace nested deep under long Chinese names takes a creation, its download,
and an export returned to the platform. What people and manifests see keeps the ordinary
form."""

import hashlib
import json

from conftest import wait_until, win
from test_field import whole_mp4
from test_windows import TOKEN, payload

FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}
RETURN = "/api/projects/proj-7/jianying-handoffs/h-1/return"
MEDIA = bytes(range(256)) * 4096


def deep_workspace(tmp_path):
    """A workspace whose Windows path is well past 300 characters: project / episode / scene /
    task folders named as studios name them."""
    folder = tmp_path
    for level in range(8):
        folder = folder / f"项目第{level}层-长篇连续剧《山河故人》第二季-第十二集-外景拍摄素材-镜头组"
    folder = folder / "工作区"
    assert len(win(folder)) > 300, len(win(folder))
    return folder


def test_a_workspace_past_300_characters_takes_a_creation_and_returns_an_export(bridge, platform,
                                                                                tmp_path):
    platform.serve_media("/media/clip.mp4", MEDIA)
    workspace = deep_workspace(tmp_path)
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token=TOKEN,
                    workspace_dir=win(workspace)))

    resp = b.create(payload(sourceMediaUrl="/media/clip.mp4", sourceFileName="片段 1"))

    assert resp.status == 201, resp
    reply = resp.json()
    source = workspace / "handoffs" / "h-1" / "source" / "片段 1.mp4"
    assert source.read_bytes() == MEDIA
    # What people see is the ordinary form, never the one handed to the file functions.
    assert reply["sourcePath"] == win(source)
    assert reply["workspaceDir"] == win(workspace)
    assert "\\\\?\\" not in json.dumps(reply, ensure_ascii=False)
    assert sorted(p.name for p in source.parent.iterdir()) == [source.name], \
        "a partial file or its note was left"

    export = workspace / "exports" / "h-1__cut.mp4"
    export.write_bytes(whole_mp4(b"x" * 5000))
    [got] = platform.wait_for(lambda reqs: [r for r in reqs if r.path == RETURN] or None,
                              timeout=60, what="the export returned")
    assert got.body_sha256 == hashlib.sha256(export.read_bytes()).hexdigest()
    manifest = workspace / "handoffs" / "h-1" / "manifest.json"

    def recorded():
        text = manifest.read_text(encoding="utf-8")
        return "h-1__cut.mp4" in text and text

    text = wait_until(recorded, timeout=30, what="the return recorded in the manifest")
    assert "\\\\?\\" not in text and "\\\\\\\\?\\\\" not in text, text
