"""Where to export, as the page learns it: each task's creation names the task, its export
folder and the suggested file name in the feed, and the page's "Open folder" shows a folder of
the workspace in the desktop's file manager (xdg-open here, a stand-in that writes down what it
was asked)."""

import os
import stat

from conftest import create, payload, wait_until

ALLOWED = "https://platform.example"


def fake_opener(folder):
    """A stand-in xdg-open in `folder` that appends its argument to `folder`/opened.txt."""
    folder.mkdir(parents=True, exist_ok=True)
    script = folder / "xdg-open"
    script.write_text('#!/bin/sh\nprintf "%s\\n" "$1" >> "$(dirname "$0")/opened.txt"\n')
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return folder / "opened.txt"


def created_events(b) -> dict:
    events = b.get("/v1/activity").json()["events"]
    return {e["fields"]["handoff"]: e["fields"] for e in events if e["event"] == "handoff_created"}


def test_each_task_names_its_export_folder_and_file(bridge, tmp_path):
    opened = fake_opener(tmp_path / "bin")
    b = bridge({"allowed_origins": [ALLOWED]},
               env={"PATH": f"{tmp_path / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}"})
    named = create(b, handoffId="h-named", projectName="春天", episodeCode="EP01",
                   sceneCode="SC03", taskNo="7", suggestedExportFileName="第1集 v2.mp4")
    plain = create(b, handoffId="h-plain")
    events = created_events(b)
    for reply in (named, plain):
        fields = events[reply["handoff"]["handoff_id"]]
        assert fields["export_dir"] == reply["exportDir"]
        assert fields["export_name"] == reply["suggestedExportFileName"]
    assert {k: events["h-named"][k] for k in ("project", "episode", "scene", "task_no")} == {
        "project": "春天", "episode": "EP01", "scene": "SC03", "task_no": "7"}
    assert events["h-plain"]["project"] == "" and events["h-plain"]["task_no"] == ""

    own = f"http://127.0.0.1:{b.port}"
    folder = named["exportDir"]
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    # Only the page, and only folders where the bridge keeps work.
    for origin, path, status in [
        ("http://evil.test", folder, 403),
        (ALLOWED, folder, 403),
        (own, str(outside), 404),
        (own, str(b.root / "nowhere"), 404),
        (own, str(b.root / ".." / "elsewhere"), 404),
        (own, "exports", 404),
        (own, str(b.root / "logs" / "bridge.log"), 404),
        (own, "", 400),
    ]:
        resp = b.post_json("/v1/folders/open", {"path": path}, origin=origin)
        assert resp.status == status, (origin, path, resp)
    assert not opened.exists()

    resp = b.post_json("/v1/folders/open", {"path": folder}, origin=own)
    assert resp.status == 200, resp
    assert resp.json() == {"path": folder}
    wait_until(lambda: opened.exists() and opened.read_text().splitlines() == [folder],
               what="the file manager asked to show the export folder")


def test_without_a_file_manager_the_page_is_told(bridge, tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    b = bridge({}, env={"PATH": str(empty)})
    reply = create(b, handoffId="h-1")
    resp = b.post_json("/v1/folders/open", {"path": reply["exportDir"]},
                       origin=f"http://127.0.0.1:{b.port}")
    assert resp.status == 500, resp
    assert "xdg-open" in resp.json()["error"]
