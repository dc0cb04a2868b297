"""From spawn to the first accepted connection: the bridge on an empty workspace, beside nginx
with one worker, runs interleaved. The same figure at 50,000 and 200,000 handoffs comes from
the at-rest section, which restarts the bridge on those workspaces."""

import time

from .common import RUNS, free_port, log
from .table import Runs

TARGET = "< 100 ms; the first full walk may go on after listening"
# nginx's median start in this run, for the row of the 50,000 handoffs.
LAST_NGINX_MS = None


def nginx_start(ctx):
    port = free_port()
    argv = ctx.nginx_conf("nginx-start", f"server {{ listen 127.0.0.1:{port}; }}", 1)
    t0 = time.perf_counter()
    p = ctx.start(argv)
    try:
        return ctx.time_to_listen(p, port, t0, 10)
    finally:
        ctx.stop(p)


def bridge_start(ctx, i):
    port = free_port()
    config, _ = ctx.bridge_config(f"startup-{i}", port)
    p, listening = ctx.start_bridge(config, port)
    ctx.stop(p)
    return listening


def run(ctx, media=None):
    log("start to listening, 0 handoffs ...")
    ours, theirs = [], []
    for i in range(RUNS):
        steps = ((lambda: ours.append(bridge_start(ctx, i))),
                 (lambda: theirs.append(nginx_start(ctx))))
        for step in (steps if i % 2 == 0 else reversed(steps)):
            step()
    global LAST_NGINX_MS
    a, b = Runs(v * 1e3 for v in ours), Runs(v * 1e3 for v in theirs)
    LAST_NGINX_MS = b.median
    ctx.table.add("start to listening, 0 handoffs", a.show("{:.1f}", " ms"), TARGET,
                  a.median < 100, f"nginx, one worker {b.show('{:.1f}', ' ms')}",
                  f"{a.median / b.median:.2f}", RUNS)
