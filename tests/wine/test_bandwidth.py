"""The Windows executable under Wine holds a download to its bandwidth limit (WinHTTP's body
loop waits for the shared limit as libcurl's callbacks do)."""

import os
import time

from conftest import win  # noqa: F401 (the suite's fixtures come from its conftest)

TOKEN = "acc-tok"
MIB = 1 << 20
DATA = os.urandom(4 * MIB)


def payload(**members) -> dict:
    base = {"handoffId": "h-1", "projectId": "proj-7", "taskId": "task-5",
            "sourceNodeId": "node-1", "sourceVersionId": "ver-3",
            "sourceMediaUrl": "/media/clip.mp4", "createdBy": "Lin",
            "createdAt": 1700000000.5, "handoffToken": "ht-secret"}
    base.update(members)
    return base


def test_a_limited_download_keeps_to_its_limit(bridge, platform):
    platform.serve_media("/media/clip.mp4", DATA)
    b = bridge({"platform_base_url": platform.origin, "access_token": TOKEN,
                "max_download_bytes_per_second": 2 * MIB})
    began = time.monotonic()
    resp = b.create(payload())
    took = time.monotonic() - began
    assert resp.status == 201, resp
    assert (b.folder / "workspace" / "handoffs" / "h-1" / "source" / "clip.mp4").read_bytes() == DATA
    # 4 MiB at 2 MiB/s: two seconds, less at most the eighth of a second the limit saves up.
    assert took >= 1.75, f"4 MiB at 2 MiB/s came in {took:.2f} s"
    assert took <= 6, f"4 MiB at 2 MiB/s took {took:.2f} s"
