"""The bridge at rest over a studio's workspace, restarted on it for every run: watcher CPU
(beside a bare inotify loop over the same tree), resident memory, start to listening,
wakeups, and how fast a finished export is returned, also while another handoff's endpoint
holds its upload unanswered; and the same at rest at 200,000 handoffs.

The section runs in a child process of its own as an unprivileged user, with every bridge and
client it starts: the system's limit on inotify watches is per user, and the folders of the
largest workspace reach it, which must not take the watches of the other programs of the
bench's own user. (The bridge answers only clients of its own user, so the clients go too.)"""

import argparse
import json
import os
import pwd
import signal
import subprocess
import sys
import time

from .common import (RUNS, free_port, inotify_watches, log, media, proc_cpu_seconds,
                     proc_status, voluntary_switches)
from .processes import Context, as_user
from .servers import NoUpload, Receiver, create_many, handoff_payload
from .table import Runs
from .workspaces import History, build

USER = "nobody"

SIZES = (1000, 10000, 50000)
SCALE = 200000
HISTORIES = {n: History(5000, 1000, 1000) for n in SIZES}
HISTORIES[SCALE] = History(19000, 1000, 1000)
# A small stand-in for trying the section out (--quick); its rows are not the table's.
QUICK_SIZES, QUICK_SCALE = (300, 600, 900), 1200
QUICK_HISTORY = History(300, 50, 50)
QUICK_REST_SECONDS = 5
REST_SECONDS = 60
# Once the bridge's first walk is over, the time given to it to come to rest.
SETTLE_SECONDS = 5
STABLE_SECONDS = 2.0
BESIDE_HELD_TIMEOUT = 30
CPU_TARGET = "< 0.5 % of one core at every size"


def at_rest_window(pid, seconds, also=()):
    """CPU (fraction of a core) and voluntary context switches per second of the whole
    process over `seconds`, and the CPU of each pid in `also` over the same window. Every
    thread's count is sampled each second, so that a thread ending in the window keeps what
    it did up to its last sample."""
    cpu0 = proc_cpu_seconds(pid)
    others0 = [proc_cpu_seconds(o) for o in also]
    first = voluntary_switches(pid)
    last = dict(first)
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        time.sleep(max(0.01, min(1.0, seconds - (time.monotonic() - t0))))
        for tid, n in voluntary_switches(pid).items():
            last[tid] = max(last.get(tid, 0), n)
    elapsed = time.monotonic() - t0
    cpu = (proc_cpu_seconds(pid) - cpu0) / elapsed
    others = [(proc_cpu_seconds(o) - c) / elapsed for o, c in zip(also, others0)]
    switches = sum(n - first.get(tid, 0) for tid, n in last.items())
    return cpu, switches / elapsed, others


def drop_export(receiver, port, ws, hid, timeout):
    """Creates handoff `hid` through the bridge, renames a finished export for it into the
    shared export folder, and returns the seconds until its upload arrived."""
    create_many(port, [handoff_payload(hid, "D:\\footage\\late.mp4", handoffToken="tok",
                                       returnUrl=f"{receiver.url}/{hid}")], 1)
    staging = os.path.join(ws.workspace, f".staging-{hid}")
    with open(staging, "wb") as f:
        f.write(media(hid.encode() * 1000, ".mp4"))
    t0 = time.monotonic()
    os.replace(staging, os.path.join(ws.exports, f"{hid}__cut.mp4"))
    return receiver.wait_for(f"/{hid}", timeout) - t0


# Endpoints that take an upload and never answer: as many as uploads run side by side.
HELD_ENDPOINTS = 3


def beside_held(receiver, port, ws, tag):
    """While the return endpoints of HELD_ENDPOINTS handoffs have read their uploads and do not
    answer, the seconds from the drop of another handoff's export to the arrival of its upload,
    less the stability wait; None when it did not arrive within BESIDE_HELD_TIMEOUT."""
    held = [f"held-{tag}-{n}" for n in range(HELD_ENDPOINTS)]
    for hid in held:
        receiver.hold(f"/{hid}")
    try:
        # Each upload has been sent whole once this returns; the answers never come.
        for hid in held:
            drop_export(receiver, port, ws, hid, 60)
        try:
            return drop_export(receiver, port, ws, f"beside-{tag}", BESIDE_HELD_TIMEOUT) \
                - STABLE_SECONDS
        except NoUpload:
            return None
    finally:
        receiver.release()


def start_reference(ctx, ws):
    """A bare inotify loop over the same folders, as the bridge's user; returns it once its
    watches are in place."""
    p = ctx.start(["inotifywait", "-m", "-r", "-q", ws.handoffs, ws.exports],
                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # Without -q it says so; -q keeps its per-event output away, so wait on its watches.
    previous, still = -1, 0
    deadline = time.monotonic() + 300
    while still < 3:
        if p.poll() is not None:
            raise RuntimeError("inotifywait ended: " + p.stderr.read()[-300:])
        if time.monotonic() > deadline:
            raise RuntimeError("inotifywait did not set up its watches within 300 s")
        time.sleep(0.5)
        now = inotify_watches(p.pid)
        still = still + 1 if now == previous else 0
        previous = now
    return p


def rest_once(ctx, ws, receiver, run_no, reference=False, latency=False,
              seconds=REST_SECONDS):
    """One restart of the bridge on `ws` and what it shows at rest over `seconds`."""
    port = free_port()
    p, listening = ctx.start_bridge(ws.config(ctx, port), port, timeout=60)
    figures = {"listening": listening}
    ref = None
    try:
        t0 = time.monotonic()
        ctx.wait_passes(p, port, 2, 900)
        figures["first_walk"] = time.monotonic() - t0
        if reference:
            ref = start_reference(ctx, ws)
        time.sleep(SETTLE_SECONDS)
        cpu, wakeups, others = at_rest_window(p.pid, seconds, [ref.pid] if ref else [])
        figures.update(cpu=cpu * 100, wakeups=wakeups, rss=proc_status(p.pid)[1] * 1024 / 1e6,
                       watches=inotify_watches(p.pid))
        if ref:
            figures["reference"] = others[0] * 100
            ctx.stop(ref)
            ref = None
        if latency:
            figures["latency"] = drop_export(receiver, port, ws, f"late-{run_no}", 60) \
                - STABLE_SECONDS
            figures["beside"] = beside_held(receiver, port, ws, str(run_no))
    finally:
        if ref:
            ctx.stop(ref)
        receiver.release()
        ctx.stop(p)
    return figures


def measure(ctx, quick):
    """Builds the workspaces and measures every run; returns what `report` needs, as JSON."""
    sizes, scale = (QUICK_SIZES, QUICK_SCALE) if quick else (SIZES, SCALE)
    histories = ({n: QUICK_HISTORY for n in sizes + (scale,)} if quick else HISTORIES)
    log(f"at rest over {', '.join(f'{n:,}' for n in sizes + (scale,))} handoffs ...")
    receiver = Receiver()
    try:
        t0 = time.monotonic()
        spaces = build(ctx, receiver, sizes + (scale,), histories)
        built = time.monotonic() - t0
        results, errors = {}, {n: w.error for n, w in spaces.items() if w.error}
        for n in sizes + (scale,):
            if n in errors:
                continue
            log(f"  at rest, {n:,} handoffs ...")
            try:
                results[n] = [rest_once(ctx, spaces[n], receiver, i,
                                        reference=(i == 0 and n != scale),
                                        latency=(n == sizes[-1]),
                                        seconds=QUICK_REST_SECONDS if quick else REST_SECONDS)
                              for i in range(RUNS)]
            except (Exception, subprocess.SubprocessError) as e:
                errors[n] = str(e)
                log(f"  {n:,} handoffs: {e}")
    finally:
        receiver.close()
    return {"sizes": list(sizes), "scale": scale, "built": built,
            "spaces": {n: {"size": n, "spread": w.history.spread, "big": w.history.big,
                           "unmatched": w.history.unmatched, "returned": w.returned,
                           "created_seconds": w.created_seconds,
                           "returned_seconds": w.returned_seconds}
                       for n, w in spaces.items()},
            "results": results, "errors": errors}


def run(ctx, media=None, quick=False, nginx_start_ms=None):
    """Runs `measure` in a child process as USER and reports its figures."""
    folder = os.path.join(ctx.data, "at-rest")
    os.makedirs(folder)
    entry = pwd.getpwnam(USER)
    os.chown(folder, entry.pw_uid, entry.pw_gid)
    # USER must reach the folder through the scratch folder.
    os.chmod(ctx.data, 0o755)
    out = os.path.join(folder, "figures.json")
    env = dict(ctx.env, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
               HOME=folder)
    child = subprocess.Popen(
        [sys.executable, "-u", "-m", "bridge_bench_py.at_rest", "--build", ctx.build, "--data",
         folder, "--out", out] + (["--quick"] if quick else []),
        env=env, stdin=subprocess.DEVNULL, cwd=folder, **as_user(USER))
    ctx.processes.append(child)
    try:
        if child.wait() != 0:
            raise RuntimeError(f"the at-rest measurements ended with status {child.returncode}")
    finally:
        ctx.stop(child)
    with open(out) as f:
        figures = json.load(f)
    report(ctx, figures, nginx_start_ms, quick)


def describe(ws):
    return (f"{ws['size']:,} handoffs, {ws['spread']:,} returned exports spread over them, "
            f"{ws['big']:,} returned by one, {ws['unmatched']:,} unmatched")


def report(ctx, figures, nginx_start_ms, quick):
    table = ctx.table
    sizes, scale, built = figures["sizes"], figures["scale"], figures["built"]
    spaces = {int(n): w for n, w in figures["spaces"].items()}
    results = {int(n): r for n, r in figures["results"].items()}
    errors = {int(n): e for n, e in figures["errors"].items()}
    tag = " (quick stand-in sizes)" if quick else ""

    def runs(n, key):
        return Runs(r[key] for r in results[n])

    for n in sizes:
        if n in errors:
            table.fail(f"watcher CPU at rest, {n:,} handoffs with exports{tag}", errors[n],
                       CPU_TARGET)
            continue
        cpu = runs(n, "cpu")
        ref = results[n][0].get("reference")
        table.add(f"watcher CPU at rest, default poll, nothing changing, with exports present: "
                  f"{describe(spaces[n])}{tag}", cpu.show("{:.3f}", " % of a core"), CPU_TARGET,
                  cpu.median < 0.5,
                  f"inotifywait -m -r {ref:.3f} % (1 run)" if ref is not None else "—",
                  "—", RUNS)
    big = sizes[-1]
    if big in errors:
        table.fail(f"export to upload, memory, start, beside a held upload, wakeups: {big:,} "
                   f"handoffs{tag}", errors[big])
    else:
        report_big(table, big, results, runs, tag, nginx_start_ms)
    if scale in errors:
        table.fail(f"{scale:,} handoffs and their returned exports{tag}", errors[scale])
    else:
        report_scale(table, scale, spaces[scale], results, runs, tag)
    made = "; ".join(
        f"{n:,}: {spaces[n]['created_seconds']:.0f} s to create, "
        f"{spaces[n]['returned_seconds']:.0f} s to return"
        + (f", first walk {runs(n, 'first_walk').median:.1f} s, "
           f"{results[n][0]['watches']:,} inotify watches" if n in results else "")
        for n in sizes + [scale])
    table.note(
        "At rest: workspaces made once per run through the bridge's own POST /v1/handoffs "
        "(8 connections; a third each id, canvas and readable folders), exports then dropped "
        "where the editor writes them and returned by the bridge to a local endpoint, the "
        f"unmatched left in the shared folder ({built:.0f} s in all; {made}). Each run "
        "restarts the executable on its workspace (as user nobody: inotify's watch limit is "
        "per user), waits for two watcher passes, "
        f"{SETTLE_SECONDS} s more, then measures {REST_SECONDS} s: CPU as user + system time, "
        "wakeups as the sum over /proc/PID/task/*/status of voluntary_ctxt_switches, sampled "
        "each second so that threads ending in the window keep their count; RSS at its end. "
        "The watcher rows without and with exports are one measurement, as a workspace without "
        "exports does not count; the inotifywait reference watches the same tree in the first "
        "run's window. Export to upload: from the rename of a finished export into the shared "
        "export folder to the arrival of its whole upload at the local endpoint, after each "
        "run's window.")


def report_big(table, big, results, runs, tag, nginx_start_ms):
    lat = runs(big, "latency")
    table.add(f"a finished export to the start of its upload, {big:,} handoffs{tag}",
              "stability wait + " + lat.show("{:.2f}", " s"), "stability wait + < 0.5 s",
              lat.median < 0.5, f"stability wait {STABLE_SECONDS:.1f} s", "—", RUNS)
    rss = runs(big, "rss")
    table.add(f"resident memory at rest, {big:,} handoffs with exports{tag}",
              rss.show("{:.1f}", " MB"), "< 40 MB", rss.median < 40, runs=RUNS)
    start = Runs(r["listening"] * 1e3 for r in results[big])
    table.add(f"start to listening, {big:,} handoffs with exports{tag}",
              start.show("{:.1f}", " ms"), "< 100 ms; the first full walk may go on after "
              "listening", start.median < 100,
              f"nginx, one worker {nginx_start_ms:.1f} ms" if nginx_start_ms else "—", "—", RUNS)
    beside = [r["beside"] for r in results[big]]
    arrived = [b for b in beside if b is not None]
    if len(arrived) * 2 > len(beside):
        b = Runs(arrived + [float("inf")] * (len(beside) - len(arrived)))
        figure, ok = "stability wait + " + b.show("{:.2f}", " s"), b.median < 0.5
    else:
        figure, ok = f"{len(beside) - len(arrived)} of {len(beside)} not within " \
                     f"{BESIDE_HELD_TIMEOUT} s", False
    table.add(f"a finished export to its upload while {HELD_ENDPOINTS} other handoffs' endpoints "
              f"hold their uploads unanswered, {big:,} handoffs{tag}", figure,
              "stability wait + < 0.5 s",
              ok, f"stability wait {STABLE_SECONDS:.1f} s", "—", RUNS)
    wake = runs(big, "wakeups")
    table.add(f"wakeups at rest: voluntary context switches per second over {REST_SECONDS} s, "
              f"{big:,} handoffs with exports{tag}", wake.show("{:.2f}", " per s"),
              "≤ 2 per second", wake.median <= 2, runs=RUNS)


def report_scale(table, scale, s, results, runs, tag):
    start, cpu, rss = (Runs(r["listening"] * 1e3 for r in results[scale]), runs(scale, "cpu"),
                       runs(scale, "rss"))
    what = f"{scale:,} handoffs and {s['returned']:,} returned exports{tag}"
    table.add(f"{what}: start to listening", start.show("{:.1f}", " ms"), "< 200 ms",
              start.median < 200, runs=RUNS)
    table.add(f"{what}: at rest", cpu.show("{:.3f}", " % of a core"), "< 0.5 % of a core",
              cpu.median < 0.5, runs=RUNS)
    table.add(f"{what}: resident memory", rss.show("{:.1f}", " MB"), "< 64 MB",
              rss.median < 64, runs=RUNS)


def main():
    parser = argparse.ArgumentParser(description="The at-rest measurements (see run).")
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    def on_term(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    ctx = Context(args.build, args.data)
    try:
        figures = measure(ctx, args.quick)
    finally:
        ctx.stop_all()
    with open(args.out, "w") as f:
        json.dump(figures, f)


if __name__ == "__main__":
    main()
