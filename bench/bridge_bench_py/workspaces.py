"""The workspaces of the at-rest rows, made as a studio's are: every handoff created through
the bridge's own POST /v1/handoffs (a third each id, canvas and readable folders), then
exports dropped into the folders where the editor writes them, returned by the bridge to a
local endpoint, and exports that match no handoff left in the shared folder.

Each workspace is built once per run. Creation runs through the sizes in order on one bridge,
and each smaller workspace is a `cp -a` of that bridge's workspace taken when it held that many
handoffs."""

import json
import os
import subprocess
import time

from .common import KiB, free_port, log, media, poll_until
from .servers import create_many, handoff_payload

class History:
    """What years of work leave in a workspace besides its handoffs: `spread` returned exports
    spread evenly over the handoffs, `big` more returned by one handoff (a readable one, in its
    own export folder), and `unmatched` exports in the shared folder that match no handoff."""

    def __init__(self, spread, big, unmatched):
        self.spread, self.big, self.unmatched = spread, big, unmatched

    @property
    def returned(self):
        return self.spread + self.big

    def plan(self, count):
        """{handoff number: how many of its exports were returned}."""
        big = 2
        others = [n for n in range(count) if n != big]
        plan = {big: self.big} if self.big else {}
        for e in range(self.spread):
            n = others[e * len(others) // self.spread]
            plan[n] = plan.get(n, 0) + 1
        return plan


def handoff_id(n):
    return f"h{n:06d}"


def kind(n):
    return ("id", "canvas", "readable")[n % 3]


def payload(n, return_base):
    hid = handoff_id(n)
    members = {"taskId": f"task-{n}", "handoffToken": f"token-{n}",
               "returnUrl": f"{return_base}/{hid}", "createdAt": 1700000000.0 + n}
    if kind(n) == "canvas":
        # Ten handoffs share a canvas folder; an episode and scene of its own ties each one's
        # exports to it through the global search.
        members.update(canvasKey=f"canvas-{n // 30}", episodeCode=f"EP{9000 + n}",
                       sceneCode="SC01")
    elif kind(n) == "readable":
        members.update(projectName="Show", taskNo=f"T-{n}", episodeCode=f"EP{n % 7:02d}",
                       sceneCode=f"SC{n % 11:02d}")
    return handoff_payload(hid, f"D:\\footage\\clip-{n}.mp4", **members)


def export_bytes(index):
    """1 to 4 KiB of bytes of their own, so that no two exports share a digest."""
    return media(os.urandom(KiB + (index * 7919) % (3 * KiB + 1)), ".mp4")


class Workspace:
    def __init__(self, root, size, history):
        self.root = root  # the folder holding config.json and workspace/
        self.workspace = os.path.join(root, "workspace")
        self.size = size
        self.history = history
        self.returned = 0
        self.unmatched = 0
        self.created_seconds = 0.0
        self.returned_seconds = 0.0
        self.error = None  # why it could not be made

    @property
    def handoffs(self):
        return os.path.join(self.workspace, "handoffs")

    @property
    def exports(self):
        return os.path.join(self.workspace, "exports")

    def config(self, ctx, port, **members):
        """The configuration of a bridge on this workspace."""
        path = os.path.join(self.root, "config.json")
        config = {"workspace_dir": self.workspace, "listen_host": "127.0.0.1",
                  "listen_port": port, "export_poll_seconds": 2.0,
                  "export_stable_seconds": 2.0, "jianying_executable": ""}
        config.update(members)
        with open(path, "w") as f:
            json.dump(config, f, indent=2)
        return path


def readable_folders(handoffs):
    """{handoff number: its folder below `handoffs`} of the readable handoffs, found in one
    walk."""
    folders = {}
    for top, dirs, files in os.walk(handoffs):
        name = os.path.basename(top)
        if name.startswith("T-") and "manifest.json" in files:
            folders[int(name[2:])] = os.path.relpath(top, handoffs)
            dirs[:] = []
        elif name in ("source", "exports", "manifests"):
            dirs[:] = []
    return folders


def build(ctx, receiver, sizes, histories, connections=8):
    """Workspaces of each size in `sizes` (ascending), with the exports of `histories[size]`,
    under ctx.data. Returns {size: Workspace}."""
    base = ctx.data
    spaces = {n: Workspace(os.path.join(base, f"ws-{n}"), n, histories[n]) for n in sizes}
    builder = spaces[sizes[-1]]
    os.makedirs(builder.root)
    port = free_port()
    p, _ = ctx.start_bridge(builder.config(ctx, port), port)
    try:
        made = 0
        for n in sizes:
            log(f"  creating handoffs {made:,} to {n:,} through POST /v1/handoffs ...")
            took = create_many(port, [payload(i, receiver.url) for i in range(made, n)],
                               connections)
            spaces[n].created_seconds = took + (spaces[sizes[sizes.index(n) - 1]].created_seconds
                                                if made else 0.0)
            log(f"  {n - made:,} created in {took:.0f} s ({(n - made) / took:.0f} per s)")
            made = n
            if n != sizes[-1]:
                os.makedirs(spaces[n].root)
                subprocess.run(["cp", "-a", builder.workspace, spaces[n].workspace], check=True)
    finally:
        ctx.stop(p)
    folders = readable_folders(builder.handoffs)
    for n in sizes:
        # One size that cannot be made must not hide the others.
        try:
            return_history(ctx, receiver, spaces[n], folders)
        except (Exception, subprocess.SubprocessError) as e:
            spaces[n].error = f"its workspace: {e}"
    return spaces


def manifest_path(ws, n, folders):
    hid = handoff_id(n)
    if kind(n) == "id":
        return os.path.join(ws.handoffs, hid, "manifest.json")
    if kind(n) == "canvas":
        return os.path.join(ws.handoffs, f"canvas-{n // 30}", "manifests", f"{hid}.json")
    return os.path.join(ws.handoffs, folders[n], "manifest.json")


def return_history(ctx, receiver, ws, folders):
    """Drops the exports of the workspace's history where the editor writes them, lets the
    bridge return them, and waits until every return is recorded in its manifest."""
    log(f"  {ws.size:,} handoffs: {ws.history.returned:,} exports returned by the bridge, "
        f"{ws.history.unmatched:,} unmatched ...")
    plan = ws.history.plan(ws.size)
    expected = {}
    written = 0
    os.makedirs(ws.exports, exist_ok=True)
    for n, count in sorted(plan.items()):
        hid = handoff_id(n)
        names = []
        for k in range(1, count + 1):
            if kind(n) == "id":
                where, name = ws.exports, f"{hid}__cut-v{k:03d}.mp4"
            elif kind(n) == "canvas":
                where, name = ws.exports, f"EP{9000 + n}_SC01_V{k:03d}.mp4"
            else:
                where = os.path.join(ws.handoffs, folders[n], "exports")
                name = f"{hid}__cut-v{k:04d}.mp4"
            names.append((where, name))
        expected[n] = names
    port = free_port()
    before = receiver.total
    p, _ = ctx.start_bridge(ws.config(ctx, port), port)
    try:
        t0 = time.monotonic()
        for names in expected.values():
            for where, name in names:
                with open(os.path.join(where, name), "wb") as f:
                    f.write(export_bytes(written))
                written += 1
        for i in range(1, ws.history.unmatched + 1):
            with open(os.path.join(ws.exports, f"unmatched-{i:05d}.mp4"), "wb") as f:
                f.write(export_bytes(written + i))
        receiver.wait_total(before + written, 120 + written / 20)

        def recorded():
            if p.poll() is not None:
                raise RuntimeError(f"the bridge ended with status {p.returncode}")
            for n, names in expected.items():
                with open(manifest_path(ws, n, folders), encoding="utf-8") as f:
                    got = json.load(f)["returned_exports"]
                if any(name not in got for _, name in names):
                    return False
            return True
        poll_until(recorded, 300, "every return recorded in its manifest", 2)
        ws.returned_seconds = time.monotonic() - t0
        ctx.wait_passes(p, port, 2, 300)
    finally:
        ctx.stop(p)
    ws.returned, ws.unmatched = written, ws.history.unmatched
    log(f"  returned in {ws.returned_seconds:.0f} s")
