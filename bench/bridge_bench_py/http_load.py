"""GET /health and POST /v1/handoffs/check under wrk, a connection per request, beside nginx
serving the same reply bytes with keepalive_timeout 0; runs interleaved so that noise hits
both. A Python server answering by the same rules is shown for context only."""

import json
import os
import re
import subprocess
import sys
import urllib.request

from .common import HERE, RUNS, free_port, log
from .table import Runs, ratio

WRK_SECONDS = 5
CONNECTIONS = (16, 128)
CHECK_BODY = '{"canvasKey": "bench-canvas", "sourceFileName": "clip.mp4"}'
ROUTES = (("GET /health", "/health", None), ("POST /v1/handoffs/check", "/v1/handoffs/check",
                                              CHECK_BODY))


def wrk(ctx, url, connections, body=None):
    env = dict(ctx.env)
    if body:
        env["BENCH_WRK_BODY"] = body
    out = subprocess.run(
        ["wrk", f"-t{min(2, connections)}", f"-c{connections}", f"-d{WRK_SECONDS}s",
         "--timeout", "2s", "-H", "Connection: close", "-s",
         os.path.join(HERE, "wrk_report.lua"), url],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True,
        timeout=WRK_SECONDS + 60).stdout
    match = re.search(r"^BENCH_WRK (.*)$", out, re.M)
    if not match:
        raise RuntimeError("wrk gave no result: " + out[-500:])
    r = json.loads(match.group(1))
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
    # Every request that did not end in a 2xx: socket errors of any kind and other statuses.
    r["failed"] = sum(r[k] for k in ("connect_errors", "read_errors", "write_errors",
                                     "status_errors", "timeouts"))
    return r


def fetch(ctx, url, body=None):
    request = urllib.request.Request(url, data=body.encode() if body else None,
                                     headers={"Content-Type": "application/json"})
    with ctx.opener.open(request, timeout=10) as reply:
        return reply.read()


def run(ctx, media=None):
    log("GET /health and POST /v1/handoffs/check under wrk ...")
    port = free_port()
    config, workspace = ctx.bridge_config("http", port)
    bridge, _ = ctx.start_bridge(config, port)
    replies = {route: fetch(ctx, f"http://127.0.0.1:{port}{route}", body)
               for _, route, body in ROUTES}
    if not json.loads(replies["/v1/handoffs/check"]).get("available"):
        raise RuntimeError("unexpected check reply " + replies["/v1/handoffs/check"].decode())
    locations = []
    for _, route, _ in ROUTES:
        body_file = os.path.join(ctx.data, "http", route.strip("/").replace("/", "-") + ".json")
        with open(body_file, "wb") as f:
            f.write(replies[route])
        text = replies[route].decode()
        # The reply's own bytes, unless they hold what nginx's text syntax cannot carry.
        answer = (f"alias {body_file};" if "$" in text or "'" in text
                  else f"return 200 '{text}';")
        locations.append(f'location = {route} {{ default_type "application/json; '
                         f'charset=utf-8"; {answer} }}')
    nginx_port = free_port()
    nginx = ctx.start_nginx("nginx-http", f"""
  keepalive_timeout 0;
  server {{
    listen 127.0.0.1:{nginx_port} backlog=4096;
    {" ".join(locations)}
  }}""", "cores", nginx_port)
    py_port = free_port()
    python = ctx.start([sys.executable, os.path.join(HERE, "reference_server.py"), str(py_port),
                        os.path.join(ctx.data, "http", "health.json"),
                        os.path.join(workspace, "handoffs")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx.wait_listening(python, py_port)
    urls = {"bridge": f"http://127.0.0.1:{port}", "nginx": f"http://127.0.0.1:{nginx_port}",
            "python": f"http://127.0.0.1:{py_port}"}
    try:
        for _, route, body in ROUTES:
            for name in ("nginx", "python"):
                if fetch(ctx, urls[name] + route, body) != replies[route]:
                    raise RuntimeError(f"{name} does not answer {route} with the bridge's bytes")
        for name in urls:  # warm-up, not counted
            wrk(ctx, urls[name] + "/health", 16)
        for label, route, body in ROUTES:
            for c in CONNECTIONS:
                log(f"  {label}, {c} connections")
                got = {"bridge": [], "nginx": []}
                for i in range(RUNS):
                    for name in (("bridge", "nginx") if i % 2 == 0 else ("nginx", "bridge")):
                        got[name].append(wrk(ctx, urls[name] + route, c, body))
                py = wrk(ctx, urls["python"] + route, c, body)
                judge(ctx, f"{label}, {c} connections", got, py)
    finally:
        ctx.stop(python)
        ctx.stop(nginx)
        ctx.stop(bridge)
    ctx.table.note(
        f"HTTP: wrk runs of {WRK_SECONDS} s with -H 'Connection: close', 2 threads, the bridge's "
        f"and nginx's runs interleaved ({RUNS} each); nginx answers each route with `return "
        "200` and the bridge's own reply bytes, keepalive_timeout 0, one worker per core of "
        "this run; failed = wrk's connect, read, write and time-out errors plus non-2xx "
        "replies, summed over the runs. Python (bench/reference_server.py, one run) is context.")


def judge(ctx, what, got, py):
    b_rps, n_rps = Runs(r["rps"] for r in got["bridge"]), Runs(r["rps"] for r in got["nginx"])
    b_p99 = Runs(r["p99_us"] / 1e3 for r in got["bridge"])
    n_p99 = Runs(r["p99_us"] / 1e3 for r in got["nginx"])
    failed = sum(r["failed"] for r in got["bridge"])
    nginx_failed = sum(r["failed"] for r in got["nginx"])
    r = ratio(b_rps, n_rps)
    ctx.table.add(f"{what}: requests per second", b_rps.show("{:.0f}", " req/s"),
                  "≥ 0.6 × nginx in requests per second", r >= 0.6,
                  f"nginx {n_rps.show('{:.0f}')}; Python {py['rps']:.0f}", f"{r:.2f}", RUNS)
    r = ratio(b_p99, n_p99)
    # Three places, so that a ratio just above the bound does not print as the bound.
    ctx.table.add(f"{what}: p99", b_p99.show("{:.2f}", " ms"), "p99 ≤ 1.2 × nginx's p99",
                  r <= 1.2, f"nginx {n_p99.show('{:.2f}')} ms; Python {py['p99_us'] / 1e3:.2f}",
                  f"{r:.3f}", RUNS)
    ctx.table.add(f"{what}: failed requests", f"{failed}", "0 failed", failed == 0,
                  f"nginx {nginx_failed}", "—", RUNS)
