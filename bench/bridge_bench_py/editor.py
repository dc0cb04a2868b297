"""A creation whose source takes about as long as the editor takes to start: the user can
work once both the reply has come and the editor is up."""

import os
import shutil
import time

from .common import MiB, RUNS, free_port, log, poll_until
from .servers import post_handoff
from .table import Runs

EDITOR_START_SECONDS = 5
# The pace of the source, so that its download takes about as long as the editor's start.
SOURCE_MIB_PER_S = 30
WHAT = "a creation with a 150 MiB download and a 5 s editor start"


def run(ctx, media):
    log(f"{WHAT} ...")
    name = "editor-source.bin"
    media.file(name, 150 * MiB)
    nginx, base = ctx.file_server(
        "nginx-editor", media.www,
        f"location /paced/ {{ alias {media.www}/; limit_rate {SOURCE_MIB_PER_S}m; }}")
    editor = os.path.join(ctx.data, "JianyingPro.sh")
    stamps = os.path.join(ctx.data, "editor-stamps")

    def create(editor_path, handoff):
        port = free_port()
        config, workspace = ctx.bridge_config(f"editor-{handoff}", port, platform_base_url=base,
                                              jianying_executable=editor_path)
        bridge, _ = ctx.start_bridge(config, port)
        try:
            t0 = time.time()
            status, created = post_handoff(port, handoff, f"/paced/{name}", 120)
            replied = time.time() - t0
            if status != 201:
                raise RuntimeError(f"the creation answered {status}")
        finally:
            ctx.stop(bridge)
        size = os.path.getsize(created["sourcePath"])
        shutil.rmtree(os.path.dirname(workspace), ignore_errors=True)
        if size != 150 * MiB:
            raise RuntimeError(f"the source has {size} bytes")
        return t0, replied, created["jianyingLaunchStatus"]

    alone, ready, over = [], [], []
    try:
        for i in range(RUNS):
            shutil.rmtree(stamps, ignore_errors=True)
            os.makedirs(stamps)
            with open(editor, "w") as f:
                # Up EDITOR_START_SECONDS after it was started, as the editor's window is.
                f.write(f'#!/bin/sh\ndate +%s.%N > "{stamps}/started"\n'
                        f'sleep {EDITOR_START_SECONDS}\ndate +%s.%N > "{stamps}/up"\n')
            os.chmod(editor, 0o755)
            _, download, _ = create("", f"alone-{i}")
            t0, replied, status = create(editor, f"beside-{i}")
            if status != "launched":
                raise RuntimeError(f"the editor's launch status was {status}")
            poll_until(lambda: os.path.exists(os.path.join(stamps, "up")), 60, "the editor up")
            with open(os.path.join(stamps, "started")) as f:
                started = float(f.read()) - t0
            alone.append(download)
            ready.append(max(replied, started + EDITOR_START_SECONDS))
            over.append(ready[-1] - max(download, EDITOR_START_SECONDS))
    finally:
        ctx.stop(nginx)
        media.drop(name)
    late = Runs(over)
    ctx.table.add(WHAT, f"reply and editor up after {Runs(ready).show('{:.2f}', ' s')}",
                  "reply after max(download, editor start) + < 0.5 s", late.median < 0.5,
                  f"download alone {Runs(alone).show('{:.2f}', ' s')}; editor start 5 s",
                  "+" + late.show("{:.2f}", " s"), RUNS)
    ctx.table.note(
        "Editor beside a download: POST /v1/handoffs of a 150 MiB source that nginx paces at "
        f"{SOURCE_MIB_PER_S} MiB/s, the editor a script that is up {EDITOR_START_SECONDS} s "
        "after it was started; figure: the later of the reply and the editor up, from the "
        "request; reference: the same creation without an editor (download alone) in each run.")
