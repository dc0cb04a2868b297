"""One 100 MiB export that the return endpoint refuses (503, after reading the whole body),
followed through one hour of the watcher's time on a clock that bench/bridge_bench moves by
hand one second per pass: how often it was sent, and how many bytes went out."""

import shutil

from .common import GiB, RUNS, log
from .servers import Receiver
from .table import Runs

WHAT = "one refused 100 MiB export over one hour"


def run(ctx, media=None):
    log(f"{WHAT} ...")
    refusing = Receiver(503, b'{"error": "storage unavailable"}')
    try:
        out = ctx.bench_json(["--benchmark_filter=refused_export",
                              f"--benchmark_repetitions={RUNS}",
                              f"--refused_dir={ctx.data}/refused",
                              f"--refused_url={refusing.url}/return"], 900)
    finally:
        refusing.close()
        shutil.rmtree(f"{ctx.data}/refused", ignore_errors=True)
    runs = [b for b in out.get("benchmarks", [])
            if b.get("name", "").startswith("refused_export")
            and b.get("run_type", "iteration") == "iteration"]
    errors = [b.get("error_message", "failed") for b in runs if b.get("error_occurred")]
    if not runs or errors:
        raise RuntimeError(errors[0] if errors else "not run")
    attempts = Runs(b["attempts"] for b in runs)
    sent = Runs(b["bytes_sent"] / GiB for b in runs)
    ctx.table.add(WHAT, f"{attempts.show('{:.0f}')} attempts, {sent.show('{:.2f}')} GiB sent",
                  "≤ 12 attempts, ≤ 1.2 GiB sent",
                  attempts.median <= 12 and sent.median <= 1.2, runs=len(runs))
    ctx.table.note(
        "Refused export: the hour passes on a clock that bench/bridge_bench moves by hand one "
        "second per watcher pass, so a run takes seconds; each run a fresh workspace and "
        "service.")
