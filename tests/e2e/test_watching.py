"""How the export watcher finds out what changed: notification instead of walking every
handoff, a walk when changes were lost, and digests that outlive a restart."""

import json
import os
import time
from pathlib import Path

import pytest

from conftest import drop_export, file_form, manifest_of, payload, read_manifest, wait_manifest
from fake_platform import json_reply

HANDOFFS = 10000


def populate(handoffs_dir: Path, count: int):
    """`count` handoffs written straight to disk, a third each in id, canvas and readable
    folders, as a workstation collects them over the years."""
    for n in range(count):
        hid = f"old-{n}"
        if n % 3 == 0:
            folder, name = handoffs_dir / hid, "manifest.json"
            p = payload(handoffId=hid)
        elif n % 3 == 1:
            folder, name = handoffs_dir / f"canvas-{n // 30}", f"manifests/{hid}.json"
            p = payload(handoffId=hid, canvasKey=f"canvas-{n // 30}")
        else:
            folder = handoffs_dir / f"Show__proj-77/EP{n % 7:02d}/SC{n % 11:02d}/T-{n}"
            name = "manifest.json"
            p = payload(handoffId=hid, projectName="Show", taskNo=f"T-{n}",
                        episodeCode=f"EP{n % 7:02d}", sceneCode=f"SC{n % 11:02d}")
            (folder / "exports").mkdir(parents=True, exist_ok=True)
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        (folder / "source").mkdir(exist_ok=True)
        path.write_bytes(file_form(manifest_of(p)))


def arrivals(platform):
    """Records when each request reached the platform."""
    seen = {}
    platform.on_request = lambda r: seen.setdefault(r.path, time.monotonic())
    return seen


def wait_arrival(seen: dict, path: str, timeout: float = 30.0) -> float:
    deadline = time.monotonic() + timeout
    while path not in seen:
        assert time.monotonic() < deadline, f"no request to {path}"
        time.sleep(0.01)
    return seen[path]


def test_export_in_a_large_workspace_is_returned_within_the_stability_wait(bridge, platform,
                                                                           tmp_path):
    workspace = tmp_path / "ws"
    populate(workspace / "handoffs", HANDOFFS)
    stable = 1.0
    b = bridge({"workspace_dir": str(workspace), "export_stable_seconds": stable,
                "platform_base_url": platform.origin})
    seen = arrivals(platform)
    # the first walk has ended once an export it could not have known is returned
    first = b.create(payload(handoffId="h-first", returnUrl=platform.url("/first")))
    assert first.status == 201, first
    drop_export(b, b.exports_dir, "h-first__a.mp4", b"first")
    wait_arrival(seen, "/first", timeout=60)

    for hid, layout in [("h-id", {}), ("h-readable", {"projectName": "New", "taskNo": "T1"})]:
        resp = b.create(payload(handoffId=hid, returnUrl=platform.url(f"/{hid}"), **layout))
        assert resp.status == 201, resp
        folder = Path(resp.json()["exportDir"])
        dropped = time.monotonic()
        drop_export(b, folder, f"{hid}__cut.mp4", hid.encode() * 100)
        waited = wait_arrival(seen, f"/{hid}") - dropped
        # The upload begins about a tenth of a second after the wait (bench: "finished export
        # to its upload").
        assert waited < stable + 1.0, f"{hid}: upload began {waited:.2f} s after the export"


def test_export_waiting_for_its_handoff_is_returned_once_the_handoff_arrives(bridge, platform):
    b = bridge({"export_poll_seconds": 0.5, "export_stable_seconds": 0.3})
    drop_export(b, b.exports_dir, "h-late__cut.mp4", b"late")
    seen = arrivals(platform)
    resp = b.create(payload(handoffId="h-late", returnUrl=platform.url("/late")))
    assert resp.status == 201, resp
    wait_arrival(seen, "/late")
    wait_manifest(b.handoffs_dir / "h-late" / "manifest.json",
                  lambda m: m["status"] == "returned", "the late export recorded")


@pytest.fixture
def tiny_event_queue():
    """The system's queue of change events cut to 16, so that it overflows (needs root)."""
    knob = Path("/proc/sys/fs/inotify/max_queued_events")
    if os.geteuid() != 0 or not knob.exists():
        pytest.skip("changing the event queue's length needs root")
    before = knob.read_text()
    knob.write_text("16")
    yield
    knob.write_text(before)


def test_lost_changes_are_found_by_a_walk(tiny_event_queue, bridge, platform):
    b = bridge({"export_poll_seconds": 0.5, "export_stable_seconds": 0.3})
    resp = b.create(payload(handoffId="h-lost", returnUrl=platform.url("/lost")))
    assert resp.status == 201, resp
    # far more changes than the queue holds, the export among them
    for n in range(200):
        (b.exports_dir / f"noise-{n}.txt").write_bytes(b"x")
    drop_export(b, b.exports_dir, "h-lost__cut.mp4", b"lost")
    wait_manifest(b.handoffs_dir / "h-lost" / "manifest.json",
                  lambda m: m["status"] == "returned", "the export recorded after the overflow")


def read_chars(pid: int) -> int:
    """Bytes the process has read through read() so far."""
    for line in Path(f"/proc/{pid}/io").read_text().splitlines():
        if line.startswith("rchar:"):
            return int(line.split()[1])
    raise AssertionError("no rchar in /proc/<pid>/io")


def test_restart_reads_no_returned_export_again(bridge, platform):
    config = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}
    b = bridge(config)
    size = 16 * 1024 * 1024
    for n in range(3):
        hid = f"h-big-{n}"
        assert b.create(payload(handoffId=hid, returnUrl=platform.url(f"/big/{n}"))).status == 201
        drop_export(b, b.exports_dir, f"{hid}__cut.mp4", bytes([n]) * size)
    for n in range(3):
        wait_manifest(b.handoffs_dir / f"h-big-{n}" / "manifest.json",
                      lambda m: m["status"] == "returned", "returned before the restart")
    assert b.stop() == 0

    again = bridge(args=["--config", str(b.config_path)], wait=False)
    again.port = b.port
    again.config_path = b.config_path
    again.wait_ready()
    # an export returned after the restart proves that scans ran over everything
    assert again.create(payload(handoffId="h-after", returnUrl=platform.url("/after"))).status == 201
    drop_export(again, again.exports_dir, "h-after__cut.mp4", b"after")
    wait_manifest(again.handoffs_dir / "h-after" / "manifest.json",
                  lambda m: m["status"] == "returned", "an export after the restart")
    assert read_chars(again.proc.pid) < size, "a returned export was read again"
    assert len([r for r in platform.posts() if r.path.startswith("/big/")]) == 3
