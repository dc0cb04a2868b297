"""One full export walk over 10,000 handoffs (a third each readable, canvas and id folders),
100 returned 1 MiB exports and 10 unmatched, timed inside bench/bridge_bench."""

import os
import shutil

from .common import RUNS, log
from .table import Runs

WHAT = ("one full export walk: 10,000 handoffs, 100 returned 1 MiB exports, 10 unmatched")


def run(ctx, media=None):
    log("one full export walk over 10,000 handoffs ...")
    scan_dir = os.path.join(ctx.data, "scan")
    os.makedirs(scan_dir)
    try:
        result = ctx.bench_json([f"--scan_dir={scan_dir}", "--scan_handoffs=10000",
                                 f"--benchmark_repetitions={RUNS}"], 600)
    finally:
        shutil.rmtree(scan_dir, ignore_errors=True)
    runs = [b for b in result["benchmarks"]
            if b["run_name"].startswith("scan_exports/10000/") and b["run_type"] == "iteration"]
    errors = [b["error_message"] for b in runs if b.get("error_occurred")]
    if errors or not runs:
        raise RuntimeError(errors[0] if errors else "no result")
    ms = Runs(b["real_time"] for b in runs)
    ctx.table.add(WHAT, ms.show("{:.0f}", " ms"), "< 1 s", ms.median < 1000, runs=len(ms))
    ctx.table.note(
        "Export walk: Google Benchmark in bench/bridge_bench (the walk is the service's own "
        "call, not reachable from outside the process), each repetition the mean of the walks "
        "that fit in 1 s, after one warm walk; export_stable_seconds 0; no upload offered.")
