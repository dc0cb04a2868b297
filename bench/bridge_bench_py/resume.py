"""A 4 GiB source whose connection is cut at 3 GiB; the platform then refuses connections
until the page posts the handoff again: how much is fetched again after the cut."""

import os
import shutil
import time

from .common import GiB, RUNS, free_port, log
from .servers import CuttingProxy, post_handoff
from .table import Runs

WHAT = "a 4 GiB download cut at 3 GiB, then re-posted"


def once(ctx, base, name, run_no):
    """One cut and re-post; returns (GiB fetched after the cut, seconds of the re-post)."""
    proxy = CuttingProxy(int(base.rsplit(":", 1)[1]), 3 * GiB)
    port = free_port()
    config, workspace = ctx.bridge_config(f"resume-{run_no}", port)
    bridge, _ = ctx.start_bridge(config, port)
    try:
        def create():
            return post_handoff(port, "resume-1",
                                f"http://127.0.0.1:{proxy.port}/media/{name}", 600)[0]

        first = create()
        proxy.refusing = False
        t0 = time.perf_counter()
        second = create()
        took = time.perf_counter() - t0
    finally:
        ctx.stop(bridge)
        proxy.close()
    target = os.path.join(workspace, "handoffs", "resume-1", "source", name)
    size = os.path.getsize(target) if os.path.exists(target) else -1
    shutil.rmtree(os.path.dirname(workspace), ignore_errors=True)
    if (first, second) != (502, 201) or size != 4 * GiB:
        raise RuntimeError(f"creations answered {first}, {second}; the source has {size} bytes")
    return proxy.after_cut / GiB, took


def run(ctx, media):
    log(f"{WHAT} ...")
    name = "four-gib.bin"
    media.file(name, 4 * GiB)
    nginx, base = ctx.file_server("nginx-resume", media.www)
    try:
        got = [once(ctx, base, name, i) for i in range(RUNS)]
    finally:
        ctx.stop(nginx)
        media.drop(name)
    after, took = Runs(a for a, _ in got), Runs(t for _, t in got)
    ctx.table.add(WHAT, after.show("{:.2f}", " GiB after the cut"),
                  "< 1.4 GiB transferred after the cut", after.median < 1.4, runs=RUNS)
    ctx.table.note(
        "Resume: the 4 GiB file written once, each run a fresh bridge and workspace. The "
        "bridge downloads through a proxy in front of nginx that cuts the first reply at 3 GiB "
        "and then refuses connections (so the creation answers 502 after its immediate retry "
        "finds no server); the handoff is posted again and the proxy counts the reply bytes it "
        f"forwards after the cut; the re-post took {took.show('{:.1f}', ' s')}.")
