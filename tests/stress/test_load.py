"""Many clients at once against the real bridge.

200 threads mix health requests, source-name checks and handoff creations
(most with local sources, a few downloaded from the fake platform), each
request on a connection of its own; their first requests are held open all
at once, so that the bridge serves 200 connections side by side.  Meanwhile
the export watcher returns exports whose handoffs sit among the manifests
being written.  Every reply must be exactly the one its request calls for,
every creation must leave exactly one manifest with the right content, and
once the clients are gone the bridge must come back to its idle thread count
and close to its idle memory.
"""

import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import (FAST, assert_json_reply, build_request, drop_export, file_form,
                      manifest_of, media, payload, proc_status, read_reply, settle,
                      sha256_bytes, wait_idle, wait_manifest, wait_proc)

CLIENTS = 200
ROUNDS = 6                 # requests per client
LOAD_SECONDS = 35          # no client starts a request after this
KINDS = ["create", "health", "check", "create", "check", "health"]
DOWNLOAD_EVERY = 25        # client i downloads its first source when i % this == 0
EXPORTS = 20               # exports returned while the load runs
RSS_SLACK_KIB = 8 * 1024   # allocators may keep some freed memory


def send(port: int, data: bytes, timeout: float = 50.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        return read_reply(sock, "POST" if data.startswith(b"POST") else "GET", timeout)


class Plan:
    """The requests of every client, each with the reply it must get."""

    def __init__(self, b, platform):
        self.b = b
        self.platform = platform
        self.busy_source = b.handoffs_dir / "busy" / "source"
        self.creations = {}  # manifest path -> payload
        self.downloads = {}  # source path -> bytes

    def health(self):
        b = self.b
        return (build_request("GET", "/health", b.port),
                200, {"name": "TEVAK Jianying Bridge", "version": "0.1.1", "ok": True,
                      "workspaceDir": str(b.root)})

    def check(self, i: int, k: int):
        name = "taken.mp4" if (i + k) % 2 == 0 else f"free-{i}-{k}"
        answer = name if name.endswith(".mp4") else name + ".mp4"
        body = support_json({"canvasKey": "busy", "sourceFileName": name})
        return (build_request("POST", "/v1/handoffs/check", self.b.port,
                              [("Content-Type", "application/json")], body),
                200, {"available": answer != "taken.mp4",
                      "sourcePath": str(self.busy_source / answer), "sourceFileName": answer})

    def create(self, i: int, k: int):
        b = self.b
        hid = f"ld-{i:03d}-{k}"
        members = {"handoffId": hid, "createdAt": 1700000000.25 + i * 10 + k,
                   "taskId": f"task-{i}"}
        source_path = ""
        layout = (i + k) % 3
        if i % DOWNLOAD_EVERY == 0 and k == 0:
            layout = 0
            data = os.urandom(256 * 1024)
            self.platform.serve_media(f"/media/ld-{i}.mp4", data)
            members["sourceMediaUrl"] = f"/media/ld-{i}.mp4"
            source_path = b.handoffs_dir / hid / "source" / f"ld-{i}.mp4"
            self.downloads[source_path] = data
        if layout == 0:
            folder = b.handoffs_dir / hid
            manifest, export_dir = folder / "manifest.json", b.exports_dir
        elif layout == 1:
            members["canvasKey"] = f"cv {i % 8}"
            folder = b.handoffs_dir / f"cv_{i % 8}"
            manifest, export_dir = folder / "manifests" / f"{hid}.json", b.exports_dir
        else:
            # One task per client: a readable folder holds the handoffs of one task.
            members.update(projectName=f"Load {i % 4}", taskNo=f"T-{i}", canvasKey=f"rc{i % 4}")
            folder = b.handoffs_dir / f"Load {i % 4}__proj-77" / "EP00" / "SC00" / f"T-{i}"
            manifest, export_dir = folder / "manifests" / f"{hid}.json", folder / "exports"
        p = payload(**members)
        self.creations[manifest] = p
        body = support_json(p)
        return (build_request("POST", "/v1/handoffs", b.port,
                              [("Content-Type", "application/json")], body),
                201, {"handoff": manifest_of(p), "workspaceDir": str(b.root),
                      "sourcePath": str(source_path) if source_path else "",
                      "exportDir": str(export_dir), "exportFilePrefix": hid + "__",
                      "suggestedExportFileName": hid + "__export.mp4",
                      "jianyingLaunchStatus": "not_configured"})

    def build(self):
        clients = []
        for i in range(CLIENTS):
            requests, counters = [], {"create": 0, "check": 0}
            for r in range(ROUNDS):
                kind = KINDS[(r + i) % len(KINDS)]
                if kind == "health":
                    requests.append(self.health())
                else:
                    k = counters[kind]
                    counters[kind] += 1
                    requests.append(getattr(self, kind)(i, k))
            clients.append(requests)
        return clients


def support_json(obj) -> bytes:
    return json.dumps(obj, ensure_ascii=False).encode("utf-8")


def test_many_clients_get_their_replies_and_every_handoff_once(bridge, platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin))
    pid = b.proc.pid
    plan = Plan(b, platform)
    plan.busy_source.mkdir(parents=True)
    (plan.busy_source / "taken.mp4").write_bytes(b"x")

    # Warm-up: every kind of work once, so that lazily made state is part of
    # the idle level.
    platform.serve_media("/media/warm.mp4", b"w" * 4096)
    warm = payload(handoffId="warm", sourceMediaUrl="/media/warm.mp4")
    assert b.create(warm).status == 201
    assert b.post_json("/v1/handoffs/check", {"canvasKey": "busy"}).status == 200
    settle(b, platform, rounds=1)
    idle_threads, idle_rss = wait_idle(pid)

    # Handoffs whose exports are returned while the load runs; they share the
    # manifest search with the handoffs being created.
    exports = {}
    for j in range(EXPORTS):
        hid = f"ex-{j:02d}"
        p = payload(handoffId=hid, canvasKey="ex cv", suggestedExportFileName=f"Cut {j}.mp4",
                    returnUrl=platform.url(f"/ret/{hid}"))
        assert b.create(p).status == 201
        exports[hid] = (p, f"Cut {j}.mp4", os.urandom(64 * 1024 + j))

    clients = plan.build()
    results = [[] for _ in clients]
    skipped = [0]
    # Every client first sends all of its first request but the last byte,
    # so that the bridge holds all of them open at once; then they go.
    held = threading.Barrier(CLIENTS + 1, timeout=30)
    go = threading.Event()
    stop_at = [0.0]

    def first(n: int, data: bytes):
        try:
            with socket.create_connection(("127.0.0.1", b.port), timeout=50) as sock:
                sock.sendall(data[:-1])
                held.wait()
                go.wait(60)
                sock.sendall(data[-1:])
                return read_reply(sock, "POST" if data.startswith(b"POST") else "GET", 50)
        except Exception as exc:  # reported below with the request
            if not held.broken:
                held.abort()
            return exc

    def client(n: int):
        (data, status, obj), *rest = clients[n]
        results[n].append((data, status, obj, first(n, data)))
        for data, status, obj in rest:
            if time.monotonic() > stop_at[0]:
                skipped[0] += 1
                continue
            try:
                results[n].append((data, status, obj, send(b.port, data)))
            except Exception as exc:
                results[n].append((data, status, obj, exc))

    threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(CLIENTS)]
    for t in threads:
        t.start()
    try:
        held.wait()
        wait_proc(pid, lambda threads, rss: threads >= idle_threads + CLIENTS,
                  f"a thread for each of the {CLIENTS} open connections")
    finally:
        stop_at[0] = time.monotonic() + LOAD_SECONDS
        go.set()
    for hid, (p, name, data) in exports.items():
        drop_export(b, b.exports_dir, name, data)
    for t in threads:
        t.join(LOAD_SECONDS + 60)
    assert not any(t.is_alive() for t in threads), "a client is still waiting for its reply"

    # every request got its own reply
    failures = []
    answered = set()
    for n, done in enumerate(results):
        for data, status, obj, resp in done:
            if isinstance(resp, Exception):
                failures.append(f"client {n}: {data[:60]!r}: {resp!r}")
                continue
            try:
                assert_json_reply(resp, status, obj)
            except AssertionError as exc:
                failures.append(f"client {n}: {data[:60]!r}: {exc}")
                continue
            if status == 201:
                answered.add(obj["handoff"]["handoff_id"])
    assert not failures, f"{len(failures)} wrong replies, first ones:\n" + "\n".join(failures[:5])
    assert sum(len(done) for done in results) + skipped[0] == CLIENTS * ROUNDS
    assert answered, "no creation was answered within the time given to the load"

    # downloaded sources arrived whole
    for path, data in plan.downloads.items():
        if path.parent.parent.name in answered:
            assert sha256_bytes(path.read_bytes()) == sha256_bytes(data), path

    # the exports were returned once each, and recorded
    for hid, (p, name, data) in exports.items():
        digest = sha256_bytes(media(data, name))
        m = b.handoffs_dir / "ex_cv" / "manifests" / f"{hid}.json"
        wait_manifest(m, lambda got: got["returned_exports"] == {name: digest}, "return recorded")
        assert m.read_bytes() == file_form(manifest_of(
            p, status="returned", returned_file=name, returned_sha256=digest,
            returned_exports={name: digest}))
    settle(b, platform)
    for hid, (p, name, data) in exports.items():
        posts = [r for r in platform.posts() if r.path == f"/ret/{hid}"]
        assert [(r.body_length, r.body_sha256) for r in posts] == \
            [(len(media(data, name)), sha256_bytes(media(data, name)))], hid

    # exactly one manifest per answered creation, none lost, none extra
    expected = {path: p for path, p in plan.creations.items() if p["handoffId"] in answered}
    found = {path for path in b.handoffs_dir.rglob("*.json")
             if path.name == "manifest.json" or path.parent.name == "manifests"}
    ours = {path for path in found
            if not path.parent.name.startswith(("zz-sentinel-", "warm", "ex_cv"))
            and not path.parent.parent.name.startswith(("zz-sentinel-", "ex_cv"))}
    assert sorted(map(str, ours)) == sorted(map(str, expected))
    for path, p in expected.items():
        assert path.read_bytes() == file_form(manifest_of(p)), path
    assert not [str(h) for h in b.handoffs_dir.rglob(".*")], "temporary files were left behind"

    # back to idle: the connection threads are gone and their memory given back
    wait_proc(pid, lambda threads, rss: threads <= idle_threads,
              f"the thread count back at its idle {idle_threads}")
    # A sanitizer's shadow memory never shrinks, so memory is judged on plain builds only.
    if not os.environ.get("BRIDGE_SANITIZER"):
        wait_proc(pid, lambda threads, rss: rss <= idle_rss + RSS_SLACK_KIB,
                  f"resident memory back within {RSS_SLACK_KIB} KiB of its idle {idle_rss} KiB")
    assert b.get("/health").status == 200



STREAM_CONNECTIONS = 16
STREAM_SECONDS = 3
WRK_POST = """
wrk.method = "POST"
wrk.body = '{"canvasKey": "busy", "sourceFileName": "clip.mp4"}'
wrk.headers["Content-Type"] = "application/json"
"""


@pytest.mark.parametrize("route", ["/health", "/v1/handoffs/check"])
def test_a_stream_of_requests_loses_none(bridge, tmp_path, route):
    """wrk's clients send their next request as soon as the last is answered, each on a
    connection of its own: every request is answered, none reset or closed unanswered,
    while the log and the feed take a line for each (a line that waits must not get other
    connections closed to make room)."""
    b = bridge(dict(FAST))
    script = tmp_path / "post.lua"
    script.write_text(WRK_POST)
    args = ["wrk", "-t2", f"-c{STREAM_CONNECTIONS}", f"-d{STREAM_SECONDS}s",
            "-H", "Connection: close"]
    if route != "/health":
        args += ["-s", str(script)]
    out = subprocess.run(args + [f"http://127.0.0.1:{b.port}{route}"], capture_output=True,
                         text=True, timeout=STREAM_SECONDS + 60, check=True).stdout
    answered = int(re.search(r"(\d+) requests in", out).group(1))
    assert answered > 0, out
    assert "Socket errors" not in out, out
    assert "Non-2xx" not in out, out
    assert b.get("/health").status == 200
