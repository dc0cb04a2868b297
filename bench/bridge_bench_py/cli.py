"""The command line of the bench: which sections run, in which order, and the table at the
end. Usage (bench/run.sh passes --build and --data):

  python3 -m bridge_bench_py --build BUILD_DIR [--data DATA_DIR] [--only SECTION,...] [--quick]

BUILD_DIR is the release build (bench/bridge_bench and tevak-jianying-bridge); DATA_DIR an
empty scratch folder on a disk with about 10 GiB free (without it, one is made inside BUILD_DIR
and removed at the end). `--quick` builds the at-rest workspaces at stand-in sizes, to try the
section out; its rows say so. Exits 1 when any row does not pass (missed, failed or not built
yet), after the table is printed."""

import argparse
import datetime
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import (at_rest, container, downloads, editor, flood, http_load, memory, refused,
               restart, resume, scan, sha256, startup, transfers)
from .common import GiB, cores, log
from .media import Media
from .processes import Context

# Every section in the order of the run: (name for --only, what it measures, function).
SECTIONS = (
    ("sha256", sha256.WHAT, sha256.run),
    ("transfers", "1 GiB download and upload", transfers.run),
    ("memory", memory.WHAT, memory.run),
    ("downloads", downloads.WHAT, downloads.run),
    ("resume", resume.WHAT, resume.run),
    ("editor", editor.WHAT, editor.run),
    ("http", "HTTP interface under wrk", http_load.run),
    ("startup", "start to listening", startup.run),
    ("scan", scan.WHAT, scan.run),
    ("refused-export", refused.WHAT, refused.run),
    ("flood", "2,000 slow connections", flood.slow_connections),
    ("busy", "300 slow creations and 2,000 slow clients", flood.busy),
    ("restart", restart.WHAT, restart.run),
    ("watcher", "at rest over a studio's workspaces", None),
    ("container", container.WHAT, container.run),
)
NAMES = tuple(name for name, _, _ in SECTIONS)


def main():
    parser = argparse.ArgumentParser(
        description="Runs the bridge's benchmarks and prints one table (see bench/run.sh).")
    parser.add_argument("--build", required=True, help="the release build folder")
    parser.add_argument("--data", help="an empty scratch folder; without it, one is made in "
                        "the build folder and removed at the end")
    parser.add_argument("--only", help="a comma-separated list of the sections to run, of: "
                        + ", ".join(NAMES))
    parser.add_argument("--quick", action="store_true",
                        help="the at-rest workspaces at stand-in sizes")
    args = parser.parse_args()
    only = None
    if args.only:
        only = {s.strip() for s in args.only.split(",") if s.strip()}
        unknown = only - set(NAMES)
        if unknown:
            parser.error(f"unknown sections {sorted(unknown)}; known: {', '.join(NAMES)}")

    def on_term(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    build = os.path.abspath(args.build)
    data = (os.path.abspath(args.data) if args.data
            else tempfile.mkdtemp(prefix="bench-data.", dir=build))
    ctx = Context(build, data)
    try:
        return run(ctx, only, args.quick)
    finally:
        ctx.stop_all()
        if not args.data:
            shutil.rmtree(data, ignore_errors=True)


def run(ctx, only, quick):
    started = time.monotonic()
    free = shutil.disk_usage(ctx.data).free
    if free < 10 * GiB:
        raise SystemExit(f"bench: {free / GiB:.1f} GiB free in {ctx.data}; 10 GiB needed")
    media = Media(ctx.data)
    nginx_start_ms = None
    took = {}
    for name, what, fn in SECTIONS:
        if only is not None and name not in only:
            continue
        t0 = time.monotonic()
        try:
            if name == "watcher":
                at_rest.run(ctx, media, quick=quick, nginx_start_ms=nginx_start_ms)
            else:
                fn(ctx, media)
            if name == "startup":
                nginx_start_ms = startup.LAST_NGINX_MS
        except (Exception, subprocess.SubprocessError) as e:  # one failure must not hide the rest
            detail = getattr(e, "stderr", None) or ""
            ctx.table.fail(what, f"{e} {str(detail).strip()[-300:]}".strip())
        took[name] = time.monotonic() - t0
        log(f"  ({name}: {took[name]:.0f} s)")
    total = time.monotonic() - started
    ctx.table.note("Seconds per section: " + ", ".join(f"{k} {v:.0f}" for k, v in took.items()))
    ctx.table.print(
        f"TEVAK Jianying Bridge benchmarks — {datetime.datetime.now():%Y-%m-%d %H:%M}, "
        f"{cores()} cores of {os.cpu_count()}, {total:.0f} s"
        + (f" (only {', '.join(n for n in NAMES if n in only)})" if only else "")
        + (" — quick at-rest sizes" if quick else ""))
    return 1 if ctx.table.unmet() else 0


if __name__ == "__main__":
    sys.exit(main())
