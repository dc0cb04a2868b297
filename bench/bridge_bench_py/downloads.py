"""Four 256 MiB handoffs posted together while the platform throttles each connection to
50 MB/s, against four parallel curl transfers of the same files."""

import concurrent.futures
import os
import time

from .common import MiB, RUNS, free_port, log
from .servers import post_handoff
from .table import Runs, ratio

WHAT = "4 × 256 MiB handoffs posted together, platform throttled to 50 MB/s per connection"


def run(ctx, media):
    log(f"{WHAT} ...")
    names = [f"part-{i}.bin" for i in range(4)]
    for n in names:
        media.file(n, 256 * MiB)
    nginx, base = ctx.file_server(
        "nginx-throttled", media.www,
        f"location /slow/ {{ alias {media.www}/; limit_rate 50m; }}")
    port = free_port()
    config, workspace = ctx.bridge_config("parallel", port)
    bridge, _ = ctx.start_bridge(config, port)
    ours, theirs = [], []

    def curls():
        t0 = time.perf_counter()
        procs = [ctx.start(["curl", "-sS", "--fail", "-o", "/dev/null", f"{base}/slow/{n}"])
                 for n in names]
        for p in procs:
            if p.wait() != 0:
                raise RuntimeError(f"curl ended with status {p.returncode}")
            ctx.processes.remove(p)
        theirs.append(4 * 256 * MiB / (time.perf_counter() - t0) / 1e6)

    def creations():
        run_no = len(ours)

        def create(i):
            return post_handoff(port, f"big-{run_no}-{i}", f"{base}/slow/{names[i]}", 300)

        t0 = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            replies = list(pool.map(create, range(4)))
        took = time.perf_counter() - t0
        if [s for s, _ in replies] != [201] * 4:
            raise RuntimeError(f"creations answered {[s for s, _ in replies]}")
        for _, created in replies:
            os.remove(created["sourcePath"])
        ours.append(4 * 256 * MiB / took / 1e6)

    try:
        for i in range(RUNS):
            for step in ((curls, creations) if i % 2 == 0 else (creations, curls)):
                step()
    finally:
        ctx.stop(bridge)
        ctx.stop(nginx)
        for n in names:
            media.drop(n)
    a, b = Runs(ours), Runs(theirs)
    r = ratio(a, b)
    ctx.table.add(WHAT, a.show("{:.0f}", " MB/s"), "≥ 0.8 ×", r >= 0.8,
                  f"4 parallel curl {b.show('{:.0f}', ' MB/s')}", f"{r:.2f}", RUNS)
