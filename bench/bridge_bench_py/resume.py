"""A 4 GiB source whose connection is cut at 3 GiB; the platform then refuses connections
until the page posts the handoff again: how much is fetched again after the cut."""

import os
import shutil
import time

from .common import GiB, free_port, log
from .servers import CuttingProxy, post_handoff

WHAT = "a 4 GiB download cut at 3 GiB, then re-posted"


def run(ctx, media):
    log(f"{WHAT} ...")
    name = "four-gib.bin"
    media.file(name, 4 * GiB)
    nginx, base = ctx.file_server("nginx-resume", media.www)
    proxy = CuttingProxy(int(base.rsplit(":", 1)[1]), 3 * GiB)
    port = free_port()
    config, workspace = ctx.bridge_config("resume", port)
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
        ctx.stop(nginx)
        media.drop(name)
    target = os.path.join(workspace, "handoffs", "resume-1", "source", name)
    size = os.path.getsize(target) if os.path.exists(target) else -1
    shutil.rmtree(os.path.dirname(workspace), ignore_errors=True)
    if (first, second) != (502, 201) or size != 4 * GiB:
        raise RuntimeError(f"creations answered {first}, {second}; the source has {size} bytes")
    after = proxy.after_cut / GiB
    ctx.table.add(WHAT, f"{after:.2f} GiB after the cut", "< 1.4 GiB transferred after the cut",
                  after < 1.4, runs="1")
    ctx.table.note(
        "Resume: one run (it moves 7 GiB and holds 8 GiB on disk; what is fetched again is set "
        "by the bridge's rule, not by the machine's noise). The bridge downloads through a "
        "proxy in front of nginx that cuts the first reply at 3 GiB and then refuses "
        "connections (so the creation answers 502 after its immediate retry finds no server); "
        "the handoff is posted again and the proxy counts the reply bytes it forwards after "
        f"the cut; the re-post took {took:.1f} s.")
