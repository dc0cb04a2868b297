"""A restart of the bridge over 100 exports it has returned: whether it reads any of them
again. Reads are counted on exactly those files, by an inotify watch (IN_OPEN, IN_ACCESS) on
each of them from a process of the bench's own; IN_ACCESS comes with every read that returns
data, so none means no byte read."""

import json
import os
import subprocess
import time

from .common import MiB, RUNS, free_port, log, poll_until
from .common import media as finished_media
from .servers import Receiver, create_many, handoff_payload
from .table import Runs

COUNT = 100
WHAT = f"restart with {COUNT} returned exports in the folders"


def run(ctx, media=None):
    log(f"{WHAT} ...")
    receiver = Receiver()
    port = free_port()
    config, workspace = ctx.bridge_config("restart", port, export_stable_seconds=0.5,
                                          export_poll_seconds=0.5)
    exports = os.path.join(workspace, "exports")
    files = [os.path.join(exports, f"r{i:03d}__cut.mp4") for i in range(COUNT)]
    reads, opens = [], []
    try:
        p, _ = ctx.start_bridge(config, port)
        try:
            create_many(port, [handoff_payload(f"r{i:03d}", "D:\\footage\\clip.mp4",
                                               handoffToken="tok",
                                               returnUrl=f"{receiver.url}/r{i:03d}")
                               for i in range(COUNT)])
            for path in files:
                with open(path, "wb") as f:
                    f.write(finished_media(os.urandom(MiB), ".mp4"))
            receiver.wait_total(COUNT, 120)

            def recorded():
                for i in range(COUNT):
                    with open(os.path.join(workspace, "handoffs", f"r{i:03d}", "manifest.json"),
                              encoding="utf-8") as f:
                        if json.load(f)["status"] != "returned":
                            return False
                return True
            # Returned means recorded: an upload whose answer the bridge has not read yet when
            # it stops is offered again, as it must be.
            poll_until(recorded, 60, f"the {COUNT} returns recorded", 0.2)
            ctx.wait_passes(p, port, 2, 60)
        finally:
            ctx.stop(p)
        for i in range(RUNS):
            events_file = os.path.join(ctx.data, "restart", f"events-{i}")
            with open(events_file, "w") as out:
                watch = ctx.start(["inotifywait", "-m", "-e", "open", "-e", "access",
                                   "--format", "%e %w", *files],
                                  stdout=out, stderr=subprocess.PIPE, text=True)
            try:
                for line in watch.stderr:
                    if "established" in line:
                        break
                p, _ = ctx.start_bridge(config, port)
                try:
                    ctx.wait_passes(p, port, 2, 60)
                    # The watcher is at work: an export dropped now is returned.
                    hid = f"after-{i}"
                    create_many(port, [handoff_payload(hid, "D:\\footage\\clip.mp4",
                                                       handoffToken="tok",
                                                       returnUrl=f"{receiver.url}/{hid}")], 1)
                    with open(os.path.join(exports, f"{hid}__cut.mp4"), "wb") as f:
                        f.write(finished_media(os.urandom(MiB), ".mp4"))
                    receiver.wait_for(f"/{hid}", 60)
                    ctx.wait_passes(p, port, 2, 60)
                finally:
                    ctx.stop(p)
                time.sleep(0.5)  # the last events on their way
            finally:
                ctx.stop(watch)
            with open(events_file) as f:
                events = [line.split()[0] for line in f if line.strip()]
            reads.append(sum(1 for e in events if "ACCESS" in e))
            opens.append(sum(1 for e in events if "OPEN" in e))
    finally:
        receiver.close()
    r, o = Runs(reads), Runs(opens)
    ctx.table.add(WHAT, f"{r.show('{:.0f}')} reads, {o.show('{:.0f}')} opens of them",
                  "0 bytes of them read", r.median == 0 and r.hi == 0, runs=RUNS)
    ctx.table.note(
        f"Restart: {COUNT} handoffs created through POST /v1/handoffs, {COUNT} exports of 1 MiB "
        "returned by the bridge and recorded; then each run restarts the executable, waits for "
        "two watcher passes, sees a new export returned and two more passes, while inotifywait "
        f"watches the {COUNT} files (IN_ACCESS: a read that returned data; IN_OPEN: an open). "
        "PASS needs no read in any run.")
