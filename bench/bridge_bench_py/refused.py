"""One 100 MiB export that the return endpoint refuses (503, after reading the whole body),
followed through one hour of the watcher's time on a clock that bench/bridge_bench moves by
hand one second per pass: how often it was sent, and how many bytes went out."""

import shutil

from .common import GiB, log
from .servers import Receiver

WHAT = "one refused 100 MiB export over one hour"


def run(ctx, media=None):
    log(f"{WHAT} ...")
    refusing = Receiver(503, b'{"error": "storage unavailable"}')
    try:
        out = ctx.bench_json(["--benchmark_filter=refused_export",
                              f"--refused_dir={ctx.data}/refused",
                              f"--refused_url={refusing.url}/return"], 900)
    finally:
        refusing.close()
        shutil.rmtree(f"{ctx.data}/refused", ignore_errors=True)
    runs = [b for b in out.get("benchmarks", [])
            if b.get("name", "").startswith("refused_export")
            and b.get("run_type", "iteration") == "iteration"]
    if not runs or runs[0].get("error_occurred"):
        raise RuntimeError(runs[0].get("error_message", "failed") if runs else "not run")
    attempts, sent = runs[0]["attempts"], runs[0]["bytes_sent"]
    ctx.table.add(WHAT, f"{attempts:.0f} attempts, {sent / GiB:.2f} GiB sent",
                  "≤ 12 attempts, ≤ 1.2 GiB sent", attempts <= 12 and sent <= 1.2 * GiB,
                  runs="1")
    ctx.table.note(
        "Refused export: one run, as the hour passes on a clock moved by hand one second per "
        "watcher pass: the attempts follow the return schedule, not the machine's speed, so "
        "a second run would count the same.")
