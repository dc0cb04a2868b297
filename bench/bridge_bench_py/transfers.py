"""The 1 GiB source download through a real POST /v1/handoffs to the running bridge, against
`curl -o` and `curl -o f && sync f` of the same file from the same nginx; and the 1 GiB return
upload against `curl -T` to the same endpoint."""

import json
import os
import time

from .common import GiB, RUNS, free_port, log, mib_per_s, warm
from .servers import post_handoff
from .table import Runs, ratio

NAME = "one-gib.bin"


def run(ctx, media):
    log("1 GiB source download through POST /v1/handoffs and return upload vs curl ...")
    path = media.file(NAME, GiB)
    nginx, base = ctx.file_server(
        "nginx-transfers", media.www,
        "location ~ /return$ { default_type application/json; return 200 '{}'; }")
    port = free_port()
    config, workspace = ctx.bridge_config("transfers", port, platform_base_url=base)
    bridge, _ = ctx.start_bridge(config, port)
    curl_target = os.path.join(ctx.data, "curl-download.bin")
    upload_workspace = os.path.join(ctx.data, "upload-workspace")
    return_url = f"{base}/api/projects/bench-project/jianying-handoffs/bench-transfer/return"
    runs = {k: [] for k in ("curl", "curl_sync", "bridge", "curl_post", "bridge_post")}

    def curl():
        out = ctx.run(["curl", "-sS", "--fail", "-o", curl_target, "-w",
                       "%{time_total} %{size_download}", f"{base}/media/{NAME}"],
                      300).stdout.split()
        os.remove(curl_target)
        if int(out[1]) != GiB:
            raise RuntimeError(f"curl downloaded {out[1]} bytes")
        runs["curl"].append(mib_per_s(GiB, float(out[0])))

    def curl_sync():
        # The command line's download made as durable as the bridge's: the file synced.
        t0 = time.perf_counter()
        out = ctx.run(["sh", "-c", 'curl -sS --fail -o "$1" -w "%{size_download}" "$2" '
                       '&& sync "$1"', "sh", curl_target, f"{base}/media/{NAME}"],
                      300).stdout.split()
        took = time.perf_counter() - t0
        os.remove(curl_target)
        if int(out[0]) != GiB:
            raise RuntimeError(f"curl downloaded {out[0]} bytes")
        runs["curl_sync"].append(mib_per_s(GiB, took))

    def bridge_get():
        handoff = f"download-{len(runs['bridge'])}"
        t0 = time.perf_counter()
        status, created = post_handoff(port, handoff, f"/media/{NAME}", 300)
        took = time.perf_counter() - t0
        if status != 201:
            raise RuntimeError(f"the creation answered {status}")
        source = created["sourcePath"]
        size = os.path.getsize(source)
        os.remove(source)
        if size != GiB:
            raise RuntimeError(f"the bridge downloaded {size} bytes")
        runs["bridge"].append(mib_per_s(GiB, took))

    def curl_post():
        out = ctx.run(["curl", "-sS", "--fail", "-o", os.devnull, "-w",
                       "%{time_total} %{size_upload}", "-X", "POST", "-T", path,
                       "-H", "Authorization: Bearer bench-token",
                       "-H", "X-Jianying-Handoff-Token: bench-token",
                       "-H", "Content-Type: video/*", "-H", "Expect:", return_url],
                      300).stdout.split()
        if int(out[1]) != GiB:
            raise RuntimeError(f"curl uploaded {out[1]} bytes")
        runs["curl_post"].append(mib_per_s(GiB, float(out[0])))

    def bridge_post():
        out = json.loads(ctx.run([ctx.bench_bin, "upload", upload_workspace, base, path],
                                 300).stdout)
        runs["bridge_post"].append(mib_per_s(GiB, out["seconds"]))

    try:
        warm(path)
        # Interleaved, the order turned round every run, so that drift in the machine's load
        # falls on both sides.
        steps = [curl, bridge_get, curl_sync, curl_post, bridge_post]
        for i in range(RUNS):
            for step in (steps if i % 2 == 0 else list(reversed(steps))):
                step()
    finally:
        ctx.stop(bridge)
        ctx.stop(nginx)
    figures = {k: Runs(v) for k, v in runs.items()}
    mibs = "{:.0f}"
    down, up = figures["bridge"], figures["bridge_post"]
    r = ratio(down, figures["curl"])
    ctx.table.add("source download of a 1 GiB file over loopback (POST /v1/handoffs)",
                  down.show(mibs, " MiB/s"), "≥ 0.9 × its throughput", r >= 0.9,
                  f"curl {figures['curl'].show(mibs, ' MiB/s')}", f"{r:.2f}", RUNS)
    r = ratio(up, figures["curl_post"])
    ctx.table.add("return upload of a 1 GiB file over loopback", up.show(mibs, " MiB/s"),
                  "≥ 0.9 × its throughput", r >= 0.9,
                  f"curl -T {figures['curl_post'].show(mibs, ' MiB/s')}", f"{r:.2f}", RUNS)
    r1, r2 = ratio(down, figures["curl"]), ratio(down, figures["curl_sync"])
    ctx.table.add("1 GiB source download through POST /v1/handoffs, durable",
                  down.show(mibs, " MiB/s"), "≥ 0.9 × the first, ≥ 1.0 × the second",
                  r1 >= 0.9 and r2 >= 1.0,
                  f"curl -o {figures['curl'].show(mibs)}; curl -o && sync "
                  f"{figures['curl_sync'].show(mibs)} MiB/s", f"{r1:.2f}; {r2:.2f}", RUNS)
    ctx.table.note(
        "Transfers: the download is POST /v1/handoffs to the running executable, its source on "
        "the same nginx, timed from the request to the 201 (the bridge syncs the file before it "
        "replies); references curl's time_total, and `curl -o f && sync f` timed around the "
        "command. The upload is Uploader::upload_returned_file called from bench/bridge_bench "
        "(a drop into the watched folder would time the stability wait too) against curl -T "
        "to the same nginx endpoint (body read and discarded, reply {}). Each figure's runs "
        "interleaved with its references'.")
