"""Peak resident memory of the executable while it moves a 2 GiB file each way."""

import json
import os
import shutil
import time

from .common import GiB, KiB, RUNS, free_port, log, poll_until, proc_status
from .servers import post_handoff
from .table import Runs

WHAT = "peak resident memory while moving a 2 GiB file each way"


def run(ctx, media):
    log(f"{WHAT} ...")
    name = "two-gib.bin"
    media.file(name, 2 * GiB)
    nginx, base = ctx.file_server(
        "nginx-memory", media.www,
        "location ~ /return$ { default_type application/json; return 200 '{}'; }")
    peaks, took = [], []
    try:
        for i in range(RUNS):
            port = free_port()
            config, workspace = ctx.bridge_config("memory", port, platform_base_url=base,
                                                  export_poll_seconds=0.5,
                                                  export_stable_seconds=0.5)
            bridge, _ = ctx.start_bridge(config, port)
            try:
                t0 = time.monotonic()
                status, created = post_handoff(port, "mem-2g", f"/media/{name}", 300,
                                               projectId="bench-project", taskId="task-1",
                                               handoffToken="bench-token")
                if status != 201:
                    raise RuntimeError(f"the creation answered {status}")
                source = created["sourcePath"]
                if os.path.getsize(source) != 2 * GiB:
                    raise RuntimeError("the downloaded source has the wrong size")
                # The export is the downloaded file itself under an export name: a second
                # link, so the 2 GiB lie on the disk only once.
                manifest = os.path.join(workspace, "handoffs", "mem-2g", "manifest.json")
                # The media files are whole MP4s already (make_file), as only a whole
                # container is returned.
                os.link(source, os.path.join(workspace, "exports", "mem-2g__export.mp4"))

                def returned():
                    if bridge.poll() is not None:
                        raise RuntimeError("the bridge ended")
                    with open(manifest, encoding="utf-8") as f:
                        return json.load(f)["status"] == "returned"
                poll_until(returned, 300, "the 2 GiB export returned")
                took.append(time.monotonic() - t0)
                peaks.append(proc_status(bridge.pid)[2] / KiB)
            finally:
                ctx.stop(bridge)
                shutil.rmtree(os.path.dirname(workspace), ignore_errors=True)
    finally:
        ctx.stop(nginx)
        media.drop(name)
    peak = Runs(peaks)
    ctx.table.add(WHAT, peak.show("{:.1f}", " MiB"), "< 32 MiB", peak.median < 32, runs=RUNS)
    ctx.table.note(
        "Peak memory: the executable's VmHWM, a fresh process each run, after POST "
        "/v1/handoffs fetched a 2 GiB source and its watcher returned that file from the "
        f"exports folder ({Runs(took).show('{:.1f}', ' s')} for both, 0.5 s stability wait "
        "included).")
