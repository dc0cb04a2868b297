"""Slow clients: 2,000 connections held by one local process, and the same beside 300
creations whose sources trickle. The bridge's descriptor limit is that of a common desktop
session (1,024), below the number of connections."""

import json
import os
import resource
import socket
import threading
import time

from .common import MiB, RUNS, free_port, log, make_file, proc_cpu_seconds, proc_status
from .servers import exchange, handoff_payload, raw_post
from .table import Runs

SLOW = 2000
CREATIONS = 300
# What a bridge may keep above its idle resident memory once a flood is gone: allocator pages
# not yet given back.
RSS_SLACK_MIB = 4
# How long the thread count must hold still for the bridge to count as idle: longer than any
# of its threads waits for work before it ends.
IDLE_STILL_SECONDS = 6


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < SLOW + 512:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, SLOW + 512), hard))


def wait_idle(p, timeout=120):
    """(threads, resident KiB) once the thread count has held still IDLE_STILL_SECONDS."""
    deadline = time.monotonic() + timeout
    threads, since = proc_status(p.pid)[0], time.monotonic()
    while time.monotonic() - since < IDLE_STILL_SECONDS:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the thread count did not hold still within {timeout} s")
        time.sleep(0.2)
        now = proc_status(p.pid)[0]
        if now != threads:
            threads, since = now, time.monotonic()
    return proc_status(p.pid)[:2]


def hold_slow(port, count):
    """`count` connections, half stopped inside their request head, half after 600 kB of a
    1 MB body."""
    socks = []
    for n in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.setblocking(False)
        head = (b"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Slow: " if n % 2 else
                b"POST /v1/handoffs HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                b"Content-Length: 1000000\r\n\r\n{" + b" " * 599999)
        try:
            sock.send(head)
        except BlockingIOError:
            pass
        socks.append(sock)
    return socks


def health_seconds(port):
    t0 = time.perf_counter()
    reply = exchange(port, b"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 30)
    if not reply.startswith(b"HTTP/1.0 200"):
        raise RuntimeError(f"/health answered {reply[:40]!r}")
    return time.perf_counter() - t0


def start_bridge(ctx, name):
    port = free_port()
    config, _ = ctx.bridge_config(name, port)
    p, _ = ctx.start_bridge(config, port)
    resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (1024, 1024))
    return p, port


def slow_connections(ctx, media=None):
    """2,000 slow connections: a new /health within 1 s, RSS < 256 MiB, back to idle after."""
    what = "2,000 slow connections held by one local process"
    log(f"{what} ...")
    raise_descriptor_limit()
    p, port = start_bridge(ctx, "slow")
    answered, held_rss, idle, after = [], [], [], []
    try:
        for i in range(RUNS):
            idle_threads, idle_rss = wait_idle(p)
            socks = hold_slow(port, SLOW)
            try:
                answered.append(health_seconds(port))
                held_rss.append(proc_status(p.pid)[1] / 1024)
            finally:
                for sock in socks:
                    sock.close()
            deadline = time.monotonic() + 60

            def back():
                threads, rss = proc_status(p.pid)[:2]
                return threads <= idle_threads and rss <= idle_rss + RSS_SLACK_MIB * 1024
            while not back() and time.monotonic() < deadline:
                time.sleep(0.2)
            idle.append((idle_threads, idle_rss / 1024))
            after.append(tuple(proc_status(p.pid)[:2]))
    finally:
        ctx.stop(p)
    ms = Runs(s * 1e3 for s in answered)
    rss = Runs(held_rss)
    ctx.table.add(f"{what}: a new /health", ms.show("{:.0f}", " ms"), "answered within 1 s",
                  ms.median < 1000, runs=RUNS)
    ctx.table.add(f"{what}: resident memory while held", rss.show("{:.0f}", " MiB"),
                  "RSS < 256 MiB", rss.median < 256, runs=RUNS)
    back_runs = [t <= it and r / 1024 <= ir + RSS_SLACK_MIB
                 for (it, ir), (t, r) in zip(idle, after)]
    shown = "; ".join(f"{t} thr ≤ {it}, {r / 1024:.1f} MiB vs {ir:.1f}"
                      for (it, ir), (t, r) in zip(idle, after))
    ctx.table.add(f"{what}: afterwards (threads; RSS vs idle)",
                  f"{sum(back_runs)} of {RUNS} runs back: {shown}",
                  f"back to idle after (threads ≤ idle, RSS ≤ idle + {RSS_SLACK_MIB} MiB)",
                  sum(back_runs) * 2 > RUNS, runs=RUNS)
    ctx.table.note(
        f"Slow connections: one process opens {SLOW:,} connections to a bridge whose descriptor "
        "limit is 1,024; half stop inside their request head, half after 600 kB of a 1 MB body. "
        f"Idle: threads and RSS once the thread count held still > {IDLE_STILL_SECONDS} s, "
        "before each run; afterwards: the first moment within 60 s of closing them that both "
        f"are back (threads ≤ idle, RSS ≤ idle + {RSS_SLACK_MIB} MiB), else the figures at 60 s; "
        "a majority of runs must be back.")


def busy(ctx, media):
    """/health while 300 slow creations and 2,000 slow clients run; a normal creation then."""
    what = "/health while 300 slow creations and 2,000 slow clients run"
    log(f"{what} ...")
    raise_descriptor_limit()
    www = os.path.join(ctx.data, "flood-www")
    os.makedirs(www, exist_ok=True)
    make_file(os.path.join(www, "slow.bin"), 16 * MiB)
    p, port = start_bridge(ctx, "busy")
    answered, normal, busy_counts, cpu = [], [], [], []
    try:
        for i in range(RUNS):
            files_port = free_port()
            # Sources that trickle at 1 KiB/s, for creations that hold on to their connections.
            nginx = ctx.start_nginx(f"nginx-trickle-{i}", f"""
  server {{
    listen 127.0.0.1:{files_port} backlog=4096;
    location /media/ {{ alias {www}/; limit_rate 1k; }}
  }}""", 1, files_port)
            statuses, creators, socks = [], [], []
            try:
                slow_url = f"http://127.0.0.1:{files_port}/media/slow.bin"
                for n in range(CREATIONS):
                    body = json.dumps(handoff_payload(f"slow-{i}-{n}", slow_url)).encode()
                    creators.append(threading.Thread(
                        target=lambda b=body: statuses.append(
                            raw_post(port, "/v1/handoffs", b, 60)), daemon=True))
                    creators[-1].start()
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and len(statuses) < CREATIONS - 8:
                    time.sleep(0.05)
                busy_counts.append(sum(1 for code in statuses if code == 503))
                socks = hold_slow(port, SLOW)
                answered.append(health_seconds(port))
                t0 = time.perf_counter()
                code = raw_post(port, "/v1/handoffs", json.dumps(
                    handoff_payload(f"normal-{i}", "D:\\footage\\clip.mp4")).encode(), 30)
                normal.append((code, time.perf_counter() - t0))
                cpu0 = proc_cpu_seconds(p.pid)
                time.sleep(2)
                cpu.append((proc_cpu_seconds(p.pid) - cpu0) / 2 * 100)
            finally:
                for sock in socks:
                    sock.close()
                # The trickling sources go, and with them the creations that waited on them.
                ctx.stop(nginx)
                for creator in creators:
                    creator.join(30)
    finally:
        ctx.stop(p)
    ms = Runs(s * 1e3 for s in answered)
    ctx.table.add(f"{what}: a new /health", ms.show("{:.0f}", " ms"), "answered within 1 s",
                  ms.median < 1000, runs=RUNS)
    ok = sum(1 for code, _ in normal if code == 201)
    took = Runs(s * 1e3 for _, s in normal)
    ctx.table.add(f"{what}: a normal creation", f"{ok} of {RUNS} answered 201 in "
                  f"{took.show('{:.0f}', ' ms')}", "a normal creation succeeds", ok == RUNS,
                  runs=RUNS)
    ctx.table.add(f"{what}: slow creations told to come back (503)",
                  Runs(busy_counts).show("{:.0f}", f" of {CREATIONS}"), "—", None, runs=RUNS)
    ctx.table.add(f"{what}: CPU while held", Runs(cpu).show("{:.1f}", " % of a core"), "—",
                  None, runs=RUNS)
    ctx.table.note(
        f"Busy: {CREATIONS} creations whose sources trickle at 1 KiB/s are posted at once, then "
        f"{SLOW:,} slow connections as above; a normal creation names a local source. One bridge "
        "for all runs, the trickling nginx new each run.")
