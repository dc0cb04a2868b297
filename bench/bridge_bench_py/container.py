"""The check of whether an export's writer has finished it: what one costs, and that exports
at rest cost none.

One check: timed inside bench/bridge_bench (the check is the watcher's own call, not reachable
alone from outside the process) on media that ffmpeg makes here, one file of each kind the
bridge returns. At rest: the real executable with whole exports it has returned and cut ones
it shows as still being written, watched by inotifywait (IN_OPEN) over several passes."""

import os
import shutil
import subprocess
import time

from .common import RUNS, free_port, log
from .servers import Receiver, create_many, handoff_payload
from .table import Runs

WHAT = "the container check of one export"
TARGET = "< 1 ms; nothing at rest"

# name: (seconds, picture, frame rate, codec); the long one has many more samples in its
# index, which the check does not read.
MEDIA = {
    "index-last.mp4": (2, "160x120", 10, ["-c:v", "libx264", "-pix_fmt", "yuv420p"]),
    "fast-start.mp4": (2, "160x120", 10,
                       ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"]),
    "long.mov": (120, "320x240", 25, ["-c:v", "libx264", "-preset", "ultrafast",
                                       "-pix_fmt", "yuv420p"]),
    "clip.webm": (2, "160x120", 10, ["-c:v", "libvpx", "-b:v", "200k"]),
    "clip.mxf": (2, "160x120", 25, ["-c:v", "mpeg2video", "-b:v", "1M"]),
}
PASSES_AT_REST = 8


def make_media(folder):
    os.makedirs(folder, exist_ok=True)
    paths = {}
    for name, (seconds, picture, rate, codec) in MEDIA.items():
        path = os.path.join(folder, name)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc=duration={seconds}:size={picture}:rate={rate}", *codec, path],
                       check=True, timeout=300)
        paths[name] = path
    return paths


def one_check(ctx, paths):
    result = ctx.bench_json([*(f"--container_file={p}" for p in paths.values()),
                             f"--benchmark_repetitions={RUNS}"], 300)
    runs = [b for b in result["benchmarks"]
            if b["run_name"].startswith("container_check/") and b["run_type"] == "iteration"]
    errors = [b["error_message"] for b in runs if b.get("error_occurred")]
    if errors or not runs:
        raise RuntimeError(errors[0] if errors else "no result")
    by_file = {}
    for b in runs:
        by_file.setdefault(b["run_name"].split("/")[1], []).append(b["real_time"])
    return {name: Runs(times) for name, times in by_file.items()}


def opens_at_rest(ctx, paths):
    """Opens of returned and of still-being-written exports while the bridge is at rest, one
    count per run."""
    receiver = Receiver()
    port = free_port()
    config, workspace = ctx.bridge_config("container", port, export_stable_seconds=0.5,
                                          export_poll_seconds=0.5)
    exports = os.path.join(workspace, "exports")
    whole, cut = [], []
    counts = []
    try:
        p, _ = ctx.start_bridge(config, port)
        try:
            hids = [f"c{i}" for i in range(len(paths))]
            create_many(port, [handoff_payload(hid, "D:\\footage\\clip.mp4", handoffToken="tok",
                                               returnUrl=f"{receiver.url}/{hid}")
                               for hid in hids + [h + "-cut" for h in hids]])
            for hid, (name, path) in zip(hids, paths.items()):
                target = os.path.join(exports, f"{hid}__{name}")
                shutil.copyfile(path, target + ".tmp")
                os.replace(target + ".tmp", target)
                whole.append(target)
                with open(path, "rb") as f:
                    data = f.read()
                target = os.path.join(exports, f"{hid}-cut__{name}")
                with open(target, "wb") as f:
                    f.write(data[:len(data) // 2])
                cut.append(target)
            receiver.wait_total(len(whole), 60)
            ctx.wait_passes(p, port, 3, 60)
            feed = {e["path"]: e["state"] for e in ctx.get_json(port, "/v1/activity")["exports"]}
            for path in cut:
                if feed.get(path) != "writing":
                    raise RuntimeError(f"{os.path.basename(path)} is {feed.get(path)}, "
                                       "not still being written")
            if receiver.total != len(whole):
                raise RuntimeError(f"{receiver.total} uploads for {len(whole)} whole exports")
            for i in range(RUNS):
                events_file = os.path.join(ctx.data, "container", f"opens-{i}")
                with open(events_file, "w") as out:
                    watch = ctx.start(["inotifywait", "-m", "-e", "open", "--format", "%e %w",
                                       *whole, *cut], stdout=out, stderr=subprocess.PIPE,
                                      text=True)
                try:
                    for line in watch.stderr:
                        if "established" in line:
                            break
                    ctx.wait_passes(p, port, PASSES_AT_REST, 60)
                    time.sleep(0.2)  # the last events on their way
                finally:
                    ctx.stop(watch)
                with open(events_file) as f:
                    counts.append(sum(1 for line in f if "OPEN" in line))
        finally:
            ctx.stop(p)
    finally:
        receiver.close()
    return Runs(counts), len(whole), len(cut)


def run(ctx, media=None):
    if shutil.which("ffmpeg") is None:
        ctx.table.fail(WHAT, "ffmpeg is missing (scripts/install-deps.sh installs it)", TARGET)
        return
    log(f"{WHAT} ...")
    paths = make_media(os.path.join(ctx.data, "container", "media"))
    checks = one_check(ctx, paths)
    worst_name, worst = max(checks.items(), key=lambda item: item[1].median)
    opens, whole, cut = opens_at_rest(ctx, paths)
    figure = (f"{worst.show('{:.1f}', ' µs')} (slowest kind, {worst_name}); "
              f"{opens.show('{:.0f}')} opens at rest")
    ok = worst.median < 1000 and opens.hi == 0
    ctx.table.add(WHAT, figure, TARGET, ok, runs=RUNS)
    kinds = ", ".join(f"{name} {r.median:.1f} µs" for name, r in sorted(checks.items()))
    ctx.table.note(
        f"Container check: bench/bridge_bench times the watcher's check of one export "
        f"(Google Benchmark, {RUNS} repetitions, the median of each) on files ffmpeg made: "
        f"{kinds}. At rest: the executable with {whole} whole exports it returned and {cut} cut "
        f"ones it shows as still being written; inotifywait counts the opens of those files "
        f"over {PASSES_AT_REST} watcher passes, each run. PASS needs a median under 1 ms for "
        f"every kind and no open in any run.")
