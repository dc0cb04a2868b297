"""sha256_file on a 1 GiB file against `openssl dgst -sha256` on the same cached file."""

import os
import time

from .common import GiB, RUNS, log, mib_per_s, warm
from .table import Runs, ratio

WHAT = "sha256_file on a 1 GiB file"
TARGET = "≥ 0.95 × its throughput"


def run(ctx, media):
    log("sha256_file vs openssl dgst -sha256 ...")
    path = media.file("one-gib.bin", GiB)
    empty = os.path.join(ctx.data, "empty")
    open(empty, "wb").close()
    start_cost = []
    for _ in range(3):
        t0 = time.perf_counter()
        ctx.run(["openssl", "dgst", "-sha256", "-r", empty], 30)
        start_cost.append(time.perf_counter() - t0)
    openssl_start = min(start_cost)
    warm(path)
    ours, theirs, digests = [], [], set()

    def openssl():
        t0 = time.perf_counter()
        out = ctx.run(["openssl", "dgst", "-sha256", "-r", path], 120).stdout
        theirs.append(mib_per_s(GiB, time.perf_counter() - t0 - openssl_start))
        digests.add(out.split()[0])

    def bridge():
        result = ctx.bench_json([f"--sha256_file={path}", "--benchmark_repetitions=1"], 120)
        one = result["benchmarks"][0]
        if one.get("error_occurred"):
            raise RuntimeError(one.get("error_message", "sha256_file failed"))
        ours.append(mib_per_s(GiB, one["real_time"] / 1e3))  # unit: ms
        digests.add(one["label"])

    for i in range(RUNS):
        for step in ((openssl, bridge) if i % 2 == 0 else (bridge, openssl)):
            step()
    if len(digests) != 1:
        raise RuntimeError(f"digests differ: {sorted(digests)}")
    a, b = Runs(ours), Runs(theirs)
    r = ratio(a, b)
    ctx.table.add(WHAT, a.show("{:.0f}", " MiB/s"), TARGET, r >= 0.95,
                  f"openssl dgst {b.show('{:.0f}', ' MiB/s')}", f"{r:.2f}", RUNS)
    ctx.table.note(
        "sha256_file: Google Benchmark in bench/bridge_bench, one pass per run; openssl dgst "
        f"-sha256 timed around its process less its start ({openssl_start * 1e3:.1f} ms on an "
        "empty file); same cached file, interleaved; digests equal.")
