"""Runs the bridge's benchmarks, each beside its reference measured in the same run, and prints
one table with the ratios, the targets and PASS or MISS.

Usage: bench.py --build BUILD_DIR [--data DATA_DIR] [--only SECTION,...]
                [--watcher-handoffs N,...]

BUILD_DIR is the release build (bench/bridge_bench and tevak-jianying-bridge); DATA_DIR an empty
scratch folder on a disk with about 5 GiB free, which bench/run.sh creates and removes (without
it, one is made inside BUILD_DIR and removed at the end). `--only watcher` runs one section
alone (Bench.SECTIONS names them all); `--watcher-handoffs 1000` measures the watcher over that
workspace size only, the rows of the largest size then standing for it. Every
server listens on 127.0.0.1 only, every load is bounded in count and time, and every process
started here is stopped before the script ends, also on failure or SIGTERM.
"""

import argparse
import datetime
import hashlib
import json
import os
import resource
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

KiB = 1 << 10
MiB = 1 << 20
GiB = 1 << 30

HERE = os.path.dirname(os.path.abspath(__file__))
WRK_SECONDS = 5
WRK_ROUNDS = 2
WRK_CONNECTIONS = (1, 16, 128)
# The connection counts that the throughput targets of the HTTP interface are set for.
TARGET_CONNECTIONS = (16, 128)
CHECK_BODY = '{"canvasKey": "bench-canvas", "sourceFileName": "clip.mp4"}'
# What a studio's workspace holds after years besides its handoffs: returned exports spread
# over the handoffs, one handoff with many returns, and exports that match no handoff.
HISTORY_SPREAD = 5000
HISTORY_BIG = 1000
HISTORY_UNMATCHED = 1000
# Once the bridge's first walk is over, the time given to it to come to rest before CPU is
# measured.
SETTLE_SECONDS = 5
# The workspace sizes the watcher is measured over; the rows of a held upload, memory and start
# belong to the largest.
WATCHER_HANDOFFS = (1000, 10000, 50000)
# Rounds of the 1 GiB transfers, each side once per round.
TRANSFER_ROUNDS = 5
# The editor stand-in's start, and the pace of the source it is started beside (about as long).
EDITOR_START_SECONDS = 5
EDITOR_SOURCE_MIB_PER_S = 30
# How long an export dropped beside an unanswered upload is waited for.
BESIDE_HELD_TIMEOUT = 30
# The longest a return endpoint holds an upload unanswered, should the row never release it.
HOLD_LIMIT_SECONDS = 600


def log(text):
    print(text, file=sys.stderr, flush=True)


def child_env():
    """The environment for every child: nothing may reach 127.0.0.1 through a proxy."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    return env


def bridge_manifest(**members):
    """A manifest with every member the bridge writes, in its order; `members` set some."""
    manifest = {
        "handoff_id": "", "project_id": "", "task_id": "", "source_node_id": "",
        "source_version_id": "", "source_media_url": "", "created_by": "",
        "source_file_name": "", "canvas_key": "", "project_name": "", "task_no": "",
        "episode_code": "", "scene_code": "", "editor": "jianying", "status": "sent",
        "created_at": 0.0, "returned_file": "", "returned_sha256": "", "returned_exports": {},
        "handoff_token": "", "return_url": "", "export_version": 0,
        "suggested_export_filename": "",
    }
    for key, value in members.items():
        if key not in manifest:
            raise KeyError(f"the bridge writes no manifest member {key}")
        manifest[key] = value
    return manifest


def export_bytes(index):
    """1 to 4 KiB of bytes of their own, so that no two exports share a digest."""
    return os.urandom(KiB + (index * 7919) % (3 * KiB + 1))


def history_plan(count):
    """Which handoffs hold returned exports after years of work: HISTORY_SPREAD exports spread
    evenly over all handoffs but one, and HISTORY_BIG held by that one (the first readable
    handoff). Returns {handoff number: number of its exports}."""
    big = 2
    others = [n for n in range(count) if n != big]
    plan = {big: HISTORY_BIG}
    for e in range(HISTORY_SPREAD):
        n = others[e * len(others) // HISTORY_SPREAD]
        plan[n] = plan.get(n, 0) + 1
    return plan


def populate_handoffs(handoffs, count, return_url=None, history=False):
    """`count` handoffs written straight to disk, a third each id, canvas and readable.

    With `history`, the workspace also holds what years of work leave behind: the exports of
    `history_plan`, each where the bridge's layout puts a handoff's exports (a readable
    handoff's own exports/ folder; the shared export folder for id and canvas handoffs), under
    a name that ties it to its handoff, and recorded in the manifest as returned, as the
    bridge records a return (returned_exports, returned_file, returned_sha256, status); and
    HISTORY_UNMATCHED exports in the shared export folder that match no handoff. Returns
    (returned exports, unmatched exports)."""
    shared = os.path.join(os.path.dirname(handoffs), "exports")
    plan = history_plan(count) if history else {}
    written = 0
    for n in range(count):
        hid = f"old-{n}"
        manifest = bridge_manifest(
            handoff_id=hid, project_id="p1", task_id=f"t{n}", source_node_id="n",
            source_version_id="v", source_media_url="D:\\clip.mp4", created_by="bench",
            created_at=1700000000.0, handoff_token="tok",
            return_url=f"{return_url}/{hid}" if return_url else "")
        if n % 3 == 0 or return_url:
            kind, folder, name = "id", os.path.join(handoffs, hid), "manifest.json"
        elif n % 3 == 1:
            kind, folder = "canvas", os.path.join(handoffs, f"canvas-{n // 30}")
            name = os.path.join("manifests", f"{hid}.json")
            manifest["canvas_key"] = f"canvas-{n // 30}"
        else:
            kind = "readable"
            folder = os.path.join(handoffs, "Show__p1", f"EP{n % 7:02d}", f"SC{n % 11:02d}",
                                  f"T-{n}")
            name = "manifest.json"
            manifest.update(project_name="Show", task_no=f"T-{n}", episode_code=f"EP{n % 7:02d}",
                            scene_code=f"SC{n % 11:02d}")
            os.makedirs(os.path.join(folder, "exports"), exist_ok=True)
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.makedirs(os.path.join(folder, "source"), exist_ok=True)
        exports = plan.get(n, 0)
        if exports:
            if kind == "canvas":
                # Found by the global search: the first by the name the platform suggested,
                # the others by an episode and scene that only this handoff has.
                manifest.update(episode_code=f"EP{9000 + n}", scene_code="SC01",
                                suggested_export_filename=f"EP{9000 + n}_SC01_V001.mp4")
            returned = {}
            for k in range(1, exports + 1):
                if kind == "readable":
                    where = os.path.join(folder, "exports")
                    export = (f"{hid}__cut-v{k:04d}.mp4" if exports > 999 else
                              f"{manifest['episode_code']}_{manifest['scene_code']}_V{k:03d}.mp4")
                elif kind == "canvas":
                    where, export = shared, f"EP{9000 + n}_SC01_V{k:03d}.mp4"
                else:
                    where, export = shared, f"{hid}__cut-v{k:03d}.mp4"
                os.makedirs(where, exist_ok=True)
                content = export_bytes(written)
                with open(os.path.join(where, export), "wb") as f:
                    f.write(content)
                returned[export] = hashlib.sha256(content).hexdigest()
                written += 1
            manifest.update(returned_exports=returned, returned_file=export,
                            returned_sha256=returned[export], status="returned")
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(manifest, indent=2, ensure_ascii=False) + "\n")
    unmatched = HISTORY_UNMATCHED if history else 0
    if unmatched:
        os.makedirs(shared, exist_ok=True)
        for i in range(1, unmatched + 1):
            with open(os.path.join(shared, f"unmatched-{i:04d}.mp4"), "wb") as f:
                f.write(export_bytes(written + i))
    return written, unmatched


def drop_and_wait(receiver, handoffs, workspace, hid, timeout):
    """Creates a handoff on disk, renames a finished export for it into the shared export
    folder, and returns the seconds until its upload arrived."""
    folder = os.path.join(handoffs, hid)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"handoff_id": hid, "project_id": "p1", "task_id": "t", "source_node_id": "n",
                   "source_version_id": "v", "source_media_url": "x", "created_by": "bench",
                   "status": "sent", "handoff_token": "tok",
                   "return_url": f"{receiver.url}/{hid}"}, f)
    exports = os.path.join(workspace, "exports")
    os.makedirs(exports, exist_ok=True)
    staging = os.path.join(workspace, f".staging-{hid}")
    with open(staging, "wb") as f:
        f.write(hid.encode() * 1000)
    t0 = time.monotonic()
    os.replace(staging, os.path.join(exports, f"{hid}__cut.mp4"))
    return receiver.wait_for(f"/{hid}", timeout) - t0


class NoUpload(RuntimeError):
    """An upload that did not arrive within the time waited."""


class Receiver:
    """A return endpoint on 127.0.0.1 that answers {} and notes when each upload arrived (its
    whole body read). An upload to a path given to `hold` is read but left unanswered until
    `release`."""

    def __init__(self, status=200, body=b"{}"):
        import http.server
        arrived = self.arrived = {}
        changed = self.changed = threading.Condition()
        self.held = set()
        self.released = threading.Event()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                while length > 0:
                    piece = self.rfile.read(min(length, 1 << 20))
                    if not piece:
                        return  # the sender gave up
                    length -= len(piece)
                with changed:
                    arrived.setdefault(self.path, time.monotonic())
                    changed.notify_all()
                    released = receiver.released if self.path in receiver.held else None
                if released is not None:
                    released.wait(HOLD_LIMIT_SECONDS)
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the sender is gone, as a stopped bridge is

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def hold(self, path):
        with self.changed:
            self.held.add(path)

    def release(self):
        """Answers every upload held, and holds none from now on."""
        with self.changed:
            self.held.clear()
            released, self.released = self.released, threading.Event()
        released.set()

    def wait_for(self, path, timeout):
        with self.changed:
            if not self.changed.wait_for(lambda: path in self.arrived, timeout):
                raise NoUpload(f"no upload to {path} within {timeout} s")
            return self.arrived[path]

    def wait_count(self, count, timeout):
        with self.changed:
            if not self.changed.wait_for(lambda: len(self.arrived) >= count, timeout):
                raise NoUpload(f"{len(self.arrived)} of {count} uploads within {timeout} s")

    def close(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()


def proc_read_chars(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def proc_status(pid):
    """(threads, resident KiB) of a process."""
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, rss


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post_handoff(port, handoff_id, source, timeout, **members):
    """POST /v1/handoffs to the bridge on `port` (never through a proxy the environment
    names); gives the status and the reply's JSON (None when it is no 2xx)."""
    payload = {"handoffId": handoff_id, "projectId": "p", "taskId": "t", "sourceNodeId": "n",
               "sourceVersionId": "v", "sourceMediaUrl": source, "createdBy": "bench"}
    payload.update(members)
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/v1/handoffs", data=json.dumps(payload).encode(),
        method="POST", headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=timeout) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as e:
        return e.code, None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def make_file(path, size):
    """A file of `size` bytes of random content, written out to disk so that no write-back
    runs during the measurements; its pages stay in the page cache."""
    block = os.urandom(64 * MiB)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            piece = block[: min(left, len(block))]
            f.write(piece)
            left -= len(piece)
        f.flush()
        os.fsync(f.fileno())


def warm(path):
    with open(path, "rb", buffering=0) as f:
        while f.read(MiB):
            pass


def mib_per_s(size, seconds):
    return size / seconds / MiB


class Table:
    def __init__(self):
        self.rows = []
        self.notes = []
        self.misses = []
        self.failures = []

    def add(self, what, bridge, reference="—", ratio="—", target="—", ok=None):
        result = "info" if ok is None else ("PASS" if ok else "MISS")
        if ok is False:
            against = f"vs {reference.split(':')[0]}" if ratio != "—" else ""
            self.misses.append(f"{what} {against} ({bridge}; target {target})".replace("  ", " "))
        self.rows.append((what, bridge, reference, ratio, target, result))

    def fail(self, what, reason):
        self.misses.append(what)
        self.failures.append(what)
        self.rows.append((what, "FAILED: " + reason, "", "", "", "MISS"))

    def note(self, text):
        self.notes.append(text)

    def print(self, header):
        head = ("what", "bridge", "reference (same run)", "ratio", "target", "result")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(len(head))]
        line = "  ".join("-" * w for w in widths)
        print()
        print(header)
        print(line)
        print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
        print(line)
        for row in self.rows:
            print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
        print(line)
        for text in self.notes:
            print("* " + text)
        if self.misses:
            print("MISSED: " + "; ".join(self.misses))
        else:
            print("all targets met")


class CuttingProxy:
    """Forwards each connection to nginx on `upstream`. The first reply is cut (the
    connection closed) after `cut` bytes; from then on, while `refusing`, connections are
    closed at once. Counts the reply bytes forwarded after the cut."""

    def __init__(self, upstream, cut):
        self.upstream = upstream
        self.cut = cut
        self.refusing = False
        self.cut_done = False
        self.after_cut = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.closing = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            if self.refusing:
                return
            head = b""
            while b"\r\n\r\n" not in head:
                piece = conn.recv(65536)
                if not piece:
                    return
                head += piece
            first = not self.cut_done
            with socket.create_connection(("127.0.0.1", self.upstream)) as up:
                up.sendall(head)
                buffer = bytearray(1 << 20)
                view = memoryview(buffer)
                sent = 0
                while True:
                    n = up.recv_into(buffer)
                    if n == 0:
                        return
                    if first and sent + n >= self.cut:
                        conn.sendall(view[:self.cut - sent])
                        self.cut_done = True
                        self.refusing = True
                        conn.shutdown(socket.SHUT_RDWR)
                        return
                    conn.sendall(view[:n])
                    sent += n
                    if not first:
                        self.after_cut += n

    def close(self):
        self.closing = True
        self.sock.close()


class Bench:
    def __init__(self, build, data):
        self.build = build
        self.data = data
        self.bench_bin = os.path.join(build, "bench", "bridge_bench")
        self.bridge_exe = os.path.join(build, "tevak-jianying-bridge")
        self.env = child_env()
        self.processes = []
        self.table = Table()

    # --- processes ---------------------------------------------------------------------

    def start(self, argv, **kwargs):
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, **kwargs)
        self.processes.append(p)
        return p

    def stop(self, p, timeout=10):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.processes:
            self.processes.remove(p)

    def stop_all(self):
        for p in reversed(list(self.processes)):
            self.stop(p)

    def wait_listening(self, p, port, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if p.poll() is not None:
                raise RuntimeError(f"{p.args[0]} ended with status {p.returncode} before listening")
            if accepts(port):
                return
            time.sleep(0.01)
        raise RuntimeError(f"{p.args[0]} did not listen on port {port} within {timeout} s")

    def run(self, argv, timeout, **kwargs):
        return subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, check=True,
                              timeout=timeout, capture_output=True, text=True, **kwargs)

    def start_nginx(self, name, server_block, workers):
        prefix = os.path.join(self.data, name)
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        user = ""
        if os.geteuid() == 0:
            # The workers run as this user, who owns the scratch folder.
            user = f"user {pwd.getpwuid(os.geteuid()).pw_name};"
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process on;
worker_processes {workers};
{user}
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/client_body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  {server_block}
}}
""")
        p = self.start(["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return p

    def write_bridge_config(self, name, port, **members):
        workspace = os.path.join(self.data, name, "workspace")
        config = {
            "workspace_dir": workspace,
            "platform_base_url": "",
            "access_token": "",
            "listen_host": "127.0.0.1",
            "listen_port": port,
            "export_poll_seconds": 2.0,
            "max_upload_bytes": 4 * GiB,
            "export_stable_seconds": 2.0,
            "jianying_export_dir": "",
            "jianying_executable": "",
            "allowed_origins": [],
        }
        config.update(members)
        path = os.path.join(self.data, name, "config.json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(config, f, indent=2)
        return path, workspace

    def start_bridge(self, config_path, port):
        with open(config_path + ".stderr", "wb") as err:
            p = self.start([self.bridge_exe, "--config", config_path],
                           stdout=subprocess.DEVNULL, stderr=err)
        try:
            self.wait_listening(p, port)
        except RuntimeError as e:
            with open(config_path + ".stderr", errors="replace") as err:
                raise RuntimeError(f"{e}: {err.read()[-300:]}") from None
        return p

    def bench_json(self, args, timeout):
        out = self.run([self.bench_bin, "--benchmark_format=json", *args], timeout).stdout
        return json.loads(out)

    # --- 1. sha256_file ----------------------------------------------------------------

    def sha256(self, path, size):
        log("sha256_file vs openssl dgst -sha256 ...")
        empty = os.path.join(self.data, "empty")
        open(empty, "wb").close()
        start_cost = []
        for _ in range(3):
            t0 = time.perf_counter()
            self.run(["openssl", "dgst", "-sha256", "-r", empty], 30)
            start_cost.append(time.perf_counter() - t0)
        openssl_start = min(start_cost)
        warm(path)
        ours, theirs, digests = [], [], set()
        for _ in range(3):
            t0 = time.perf_counter()
            out = self.run(["openssl", "dgst", "-sha256", "-r", path], 120).stdout
            theirs.append(time.perf_counter() - t0 - openssl_start)
            digests.add(out.split()[0])
            result = self.bench_json([f"--sha256_file={path}", "--benchmark_repetitions=1"], 120)
            run = result["benchmarks"][0]
            if run.get("error_occurred"):
                raise RuntimeError(run.get("error_message", "sha256_file failed"))
            ours.append(run["real_time"] / 1e3)  # unit: ms
            digests.add(run["label"])
        if len(digests) != 1:
            raise RuntimeError(f"digests differ: {sorted(digests)}")
        a, b = mib_per_s(size, min(ours)), mib_per_s(size, min(theirs))
        self.table.add("sha256_file, 1 GiB", f"{a:.0f} MiB/s", f"openssl dgst: {b:.0f} MiB/s",
                       f"{a / b:.2f}", ">= 0.95", a / b >= 0.95)
        self.table.note(
            "sha256_file: Google Benchmark in bench/bridge_bench; openssl dgst -sha256 timed "
            f"around its process, minus its start-up ({openssl_start * 1e3:.1f} ms on an empty "
            "file); same cached file, best of 3, interleaved; digests equal.")

    # --- 2. transfers ------------------------------------------------------------------

    def transfers(self, base, www_name, path, size):
        log("source download and return upload vs curl ...")
        url = f"{base}/media/{www_name}"
        return_url = f"{base}/api/projects/bench-project/jianying-handoffs/bench-transfer/return"
        workspace = os.path.join(self.data, "transfer-workspace")
        target = os.path.join(workspace, "handoffs", "bench-transfer", "source", www_name)
        curl_target = os.path.join(self.data, "curl-download.bin")
        warm(path)
        times = {k: [] for k in ("curl_get", "curl_sync_get", "bridge_get", "curl_post",
                                 "bridge_post")}

        def curl_get():
            out = self.run(["curl", "-sS", "--fail", "-o", curl_target, "-w",
                            "%{time_total} %{size_download}", url], 300).stdout.split()
            os.remove(curl_target)
            if int(out[1]) != size:
                raise RuntimeError(f"curl downloaded {out[1]} bytes")
            times["curl_get"].append(float(out[0]))

        def curl_sync_get():
            # The command line's download made as durable as the bridge's: the file synced.
            t0 = time.perf_counter()
            out = self.run(["sh", "-c", 'curl -sS --fail -o "$1" -w "%{size_download}" "$2" '
                            '&& sync "$1"', "sh", curl_target, url], 300).stdout.split()
            took = time.perf_counter() - t0
            os.remove(curl_target)
            if int(out[0]) != size:
                raise RuntimeError(f"curl downloaded {out[0]} bytes")
            times["curl_sync_get"].append(took)

        def bridge_get():
            out = json.loads(self.run([self.bench_bin, "download", workspace, base,
                                       f"/media/{www_name}"], 300).stdout)
            os.remove(target)
            if out["bytes"] != size:
                raise RuntimeError(f"the bridge downloaded {out['bytes']} bytes")
            times["bridge_get"].append(out["seconds"])

        def curl_post():
            out = self.run(["curl", "-sS", "--fail", "-o", os.devnull, "-w",
                            "%{time_total} %{size_upload}", "-X", "POST", "-T", path,
                            "-H", "Authorization: Bearer bench-token",
                            "-H", "X-Jianying-Handoff-Token: bench-token",
                            "-H", "Content-Type: video/*", "-H", "Expect:", return_url],
                           300).stdout.split()
            if int(out[1]) != size:
                raise RuntimeError(f"curl uploaded {out[1]} bytes")
            times["curl_post"].append(float(out[0]))

        def bridge_post():
            out = json.loads(self.run([self.bench_bin, "upload", workspace, base, path],
                                      300).stdout)
            times["bridge_post"].append(out["seconds"])

        # Interleaved, each pair in alternating order, so that drift in the machine's load
        # falls on both sides; five rounds, as a shared machine's loopback speed varies by half
        # from one second to the next.
        for round_ in range(TRANSFER_ROUNDS):
            pairs = [(curl_get, bridge_get), (curl_sync_get, bridge_get),
                     (curl_post, bridge_post)]
            for first, second in pairs:
                if round_ % 2:
                    first, second = second, first
                first()
                second()
        for what, ours, theirs, reference, target in (
            ("source download, 1 GiB", "bridge_get", "curl_get", "curl", 0.9),
            ("source download, 1 GiB, durable", "bridge_get", "curl_sync_get",
             "curl -o && sync", 1.0),
            ("return upload, 1 GiB", "bridge_post", "curl_post", "curl", 0.9),
        ):
            a, b = mib_per_s(size, min(times[ours])), mib_per_s(size, min(times[theirs]))
            self.table.add(what, f"{a:.0f} MiB/s", f"{reference}: {b:.0f} MiB/s", f"{a / b:.2f}",
                           f">= {target}", a / b >= target)
        shutil.rmtree(workspace, ignore_errors=True)
        self.table.note(
            "Transfers: Intake::download_source (its fsync included) and "
            "Uploader::upload_returned_file called from bench/bridge_bench and timed around the "
            "call, against curl's time_total (the durable reference: `curl -o f && sync f` "
            "timed around the command); all to the "
            "same nginx on 127.0.0.1 (GET of the file; POST body read and discarded, reply {}); "
            f"best of {TRANSFER_ROUNDS}, interleaved.")

    def resume_after_cut(self, base, www):
        """A 4 GiB source whose connection is cut at 3 GiB; the platform then refuses
        connections until the page posts the handoff again."""
        log("4 GiB download cut at 3 GiB, then re-posted ...")
        name = "four-gib.bin"
        path = os.path.join(www, name)
        make_file(path, 4 * GiB)
        upstream = int(base.rsplit(":", 1)[1])
        proxy = CuttingProxy(upstream, 3 * GiB)
        port = free_port()
        config, workspace = self.write_bridge_config("resume", port)
        bridge = self.start_bridge(config, port)
        try:
            def create():
                return post_handoff(port, "resume-1",
                                    f"http://127.0.0.1:{proxy.port}/media/{name}", 600)[0]

            first = create()
            proxy.refusing = False
            t0 = time.perf_counter()
            second = create()
            took = time.perf_counter() - t0
        finally:
            self.stop(bridge)
            proxy.close()
            os.remove(path)
        target = os.path.join(workspace, "handoffs", "resume-1", "source", name)
        size = os.path.getsize(target) if os.path.exists(target) else -1
        shutil.rmtree(os.path.dirname(workspace), ignore_errors=True)
        if (first, second) != (502, 201) or size != 4 * GiB:
            raise RuntimeError(f"creations answered {first}, {second}; the source has {size} bytes")
        after = proxy.after_cut / GiB
        self.table.add("4 GiB download cut at 3 GiB, then re-posted", f"{after:.2f} GiB after the cut",
                       "—", "—", "< 1.4 GiB", after < 1.4)
        self.table.note(
            "Resume: the bridge downloads through a proxy in front of nginx that cuts the first "
            "reply at 3 GiB and then refuses connections (so the creation answers 502 after its "
            "immediate retry finds no server); the handoff is then posted again and the proxy "
            f"counts the reply bytes it forwards after the cut; the re-post took {took:.1f} s.")

    def editor_beside_download(self, base, www):
        """A creation whose source takes about as long as the editor takes to start: the
        user can work once both the reply has come and the editor is up."""
        log("150 MiB download beside a 5 s editor start ...")
        name = "editor-source.bin"
        make_file(os.path.join(www, name), 150 * MiB)
        stamps = os.path.join(self.data, "editor-stamps")
        os.makedirs(stamps)
        editor = os.path.join(self.data, "JianyingPro.sh")
        with open(editor, "w") as f:
            # Up EDITOR_START_SECONDS after it was started, as the editor's window is.
            f.write(f'#!/bin/sh\ndate +%s.%N > "{stamps}/started"\n'
                    f'sleep {EDITOR_START_SECONDS}\ndate +%s.%N > "{stamps}/up"\n')
        os.chmod(editor, 0o755)

        def create(editor_path, handoff):
            port = free_port()
            config, workspace = self.write_bridge_config(
                f"editor-{handoff}", port, platform_base_url=base,
                jianying_executable=editor_path)
            bridge = self.start_bridge(config, port)
            try:
                t0 = time.time()
                status, created = post_handoff(port, handoff, f"/paced/{name}", 120)
                replied = time.time() - t0
                if status != 201:
                    raise RuntimeError(f"the creation answered {status}")
            finally:
                self.stop(bridge)
            size = os.path.getsize(created["sourcePath"])
            shutil.rmtree(os.path.dirname(workspace), ignore_errors=True)
            if size != 150 * MiB:
                raise RuntimeError(f"the source has {size} bytes")
            return t0, replied, created["jianyingLaunchStatus"]

        try:
            _, download, _ = create("", "alone")
            t0, replied, status = create(editor, "beside")
            deadline = time.monotonic() + 60
            up_file = os.path.join(stamps, "up")
            while not os.path.exists(up_file) and time.monotonic() < deadline:
                time.sleep(0.05)
            with open(os.path.join(stamps, "started")) as f:
                started = float(f.read()) - t0
        finally:
            os.remove(os.path.join(www, name))
        if status != "launched":
            raise RuntimeError(f"the editor's launch status was {status}")
        ready = max(replied, started + EDITOR_START_SECONDS)
        bound = max(download, EDITOR_START_SECONDS)
        self.table.add("150 MiB download with a 5 s editor start: reply and editor up",
                       f"{ready:.2f} s", f"max(download {download:.2f} s, 5 s)",
                       f"+{ready - bound:.2f} s", "< +0.5 s", ready - bound < 0.5)
        self.table.note(
            "Editor beside a download: POST /v1/handoffs of a 150 MiB source that nginx paces "
            f"at {EDITOR_SOURCE_MIB_PER_S} MiB/s, the editor a script that is up "
            f"{EDITOR_START_SECONDS} s after it was started; figure: the later of the reply "
            f"({replied:.2f} s) and the editor up (started at {started:.2f} s), from the "
            "request; reference: the same creation without an editor (download alone), and "
            "the editor's start.")

    # --- 3. peak memory ----------------------------------------------------------------

    def memory(self, base, www_name, size):
        log("peak resident memory of the executable moving 2 GiB each way ...")
        port = free_port()
        config, workspace = self.write_bridge_config(
            "memory", port, platform_base_url=base, export_poll_seconds=0.5,
            export_stable_seconds=0.5)
        bridge = self.start_bridge(config, port)
        try:
            t0 = time.monotonic()
            status, created = post_handoff(port, "mem-2g", f"/media/{www_name}", 300,
                                           projectId="bench-project", taskId="task-1",
                                           sourceNodeId="node-1", sourceVersionId="version-1",
                                           handoffToken="bench-token")
            download_s = time.monotonic() - t0
            if status != 201:
                raise RuntimeError(f"the creation answered {status}")
            source = created["sourcePath"]
            if os.path.getsize(source) != size:
                raise RuntimeError("the downloaded source has the wrong size")
            # The export is the downloaded file itself under an export name: a second link, so
            # the 2 GiB lie on the disk only once.
            manifest_path = os.path.join(workspace, "handoffs", "mem-2g", "manifest.json")
            t0 = time.monotonic()
            os.link(source, os.path.join(workspace, "exports", "mem-2g__export.mp4"))
            deadline = time.monotonic() + 300
            while True:
                with open(manifest_path, encoding="utf-8") as f:
                    if json.load(f)["status"] == "returned":
                        break
                if bridge.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the export was not returned within 300 s")
                time.sleep(0.1)
            upload_s = time.monotonic() - t0
            with open(f"/proc/{bridge.pid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            hwm_kib = int(status["VmHWM"].split()[0])
        finally:
            self.stop(bridge)
            shutil.rmtree(os.path.dirname(workspace), ignore_errors=True)
        hwm = hwm_kib / KiB
        self.table.add("peak RSS, 2 GiB down + 2 GiB up", f"{hwm:.1f} MiB", "—", "—",
                       "< 32 MiB", hwm < 32)
        self.table.note(
            "Peak RSS: the executable's VmHWM after POST /v1/handoffs fetched a 2 GiB source "
            f"({download_s:.1f} s) and its watcher returned that file from the exports folder "
            f"({upload_s:.1f} s, 0.5 s stability wait included).")

    # --- 4. HTTP interface -------------------------------------------------------------

    def wrk(self, url, connections, body=None):
        env = dict(self.env)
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
        r["errors"] = sum(r[k] for k in ("connect_errors", "read_errors", "write_errors",
                                         "status_errors", "timeouts"))
        return r

    def best_of_rounds(self, urls, path, connections, body=None):
        """WRK_ROUNDS runs of each server, the order reversed every round so that a burst of
        outside load does not fall on one side only; each server's best figures."""
        best = {}
        for round_ in range(WRK_ROUNDS):
            names = list(urls) if round_ % 2 == 0 else list(reversed(urls))
            for name in names:
                r = self.wrk(urls[name] + path, connections, body)
                if name not in best:
                    best[name] = r
                    continue
                b = best[name]
                b["p99_us"] = min(b["p99_us"], r["p99_us"])
                if r["rps"] > b["rps"]:
                    b["rps"], b["errors"] = r["rps"], r["errors"]
        return best

    def http(self):
        log("GET /health and POST /v1/handoffs/check under wrk ...")
        port = free_port()
        config, workspace = self.write_bridge_config("http", port)
        bridge = self.start_bridge(config, port)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{port}/health", timeout=10) as reply:
            health = reply.read()
        body_file = os.path.join(self.data, "http", "health.json")
        with open(body_file, "wb") as f:
            f.write(health)

        nginx_port = free_port()
        if b"$" in health or b"'" in health:
            answer = f"alias {body_file};"  # bytes nginx's text syntax cannot carry
        else:
            answer = f"return 200 '{health.decode()}';"
        nginx = self.start_nginx("nginx-health", f"""
  keepalive_timeout 0;
  server {{
    listen 127.0.0.1:{nginx_port} backlog=4096;
    location = /health {{
      default_type "application/json; charset=utf-8";
      {answer}
    }}
  }}""", "auto")
        self.wait_listening(nginx, nginx_port)

        py_port = free_port()
        python = self.start([sys.executable, os.path.join(HERE, "reference_server.py"),
                             str(py_port), body_file, os.path.join(workspace, "handoffs")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_listening(python, py_port)

        urls = {
            "bridge": f"http://127.0.0.1:{port}",
            "nginx": f"http://127.0.0.1:{nginx_port}",
            "python": f"http://127.0.0.1:{py_port}",
        }
        for name in ("bridge", "python"):
            with opener.open(urllib.request.Request(
                    urls[name] + "/v1/handoffs/check", data=CHECK_BODY.encode(),
                    headers={"Content-Type": "application/json"}), timeout=10) as reply:
                check = json.loads(reply.read())
            if not check.get("available"):
                raise RuntimeError(f"{name}: unexpected check reply {check}")
        with opener.open(urls["nginx"] + "/health", timeout=10) as reply:
            if reply.read() != health:
                raise RuntimeError("nginx does not serve the bridge's health bytes")

        def rps(r):
            errors = f" ({r['errors']} errors)" if r["errors"] else ""
            return f"{r['rps']:.0f} req/s{errors}"

        def p99(r):
            return f"{r['p99_us'] / 1e3:.2f} ms"

        try:
            for name in urls:  # warm-up, not counted
                self.wrk(urls[name] + "/health", 16)
            for c in WRK_CONNECTIONS:
                log(f"  {c} connection(s)")
                binding = c in TARGET_CONNECTIONS
                r = self.best_of_rounds(urls, "/health", c)
                b, n, p = r["bridge"], r["nginx"], r["python"]
                what = f"GET /health, {c} conn"
                self.table.add(what, rps(b), "nginx: " + rps(n), f"{b['rps'] / n['rps']:.2f}",
                               ">= 0.5", b["rps"] / n["rps"] >= 0.5 and not b["errors"]
                               if binding else None)
                self.table.add(what, rps(b), "Python: " + rps(p), f"{b['rps'] / p['rps']:.1f}",
                               ">= 10", b["rps"] / p["rps"] >= 10 if binding else None)
                self.table.add(what + ", p99", p99(b), f"nginx {p99(n)}, Python {p99(p)}", "—",
                               "< 5 ms", b["p99_us"] < 5000 if binding else None)
            for c in WRK_CONNECTIONS:
                binding = c in TARGET_CONNECTIONS
                r = self.best_of_rounds({k: urls[k] for k in ("bridge", "python")},
                                        "/v1/handoffs/check", c, CHECK_BODY)
                b, p = r["bridge"], r["python"]
                what = f"POST /v1/handoffs/check, {c} conn"
                self.table.add(what, rps(b), "Python: " + rps(p), f"{b['rps'] / p['rps']:.1f}")
                self.table.add(what + ", p99", p99(b), f"Python {p99(p)}", "—", "< 5 ms",
                               b["p99_us"] < 5000 and not b["errors"] if binding else None)
            self.table.note(
                f"HTTP: the executable under wrk, best of {WRK_ROUNDS} runs of {WRK_SECONDS} s, "
                "interleaved, -H 'Connection: close', "
                "2 threads (1 for 1 connection); nginx answers `return 200` with the bridge's "
                "/health bytes, keepalive_timeout 0, worker_processes auto; Python is a "
                "ThreadingHTTPServer (bench/reference_server.py) with the bridge's listen backlog. "
                "Targets bind at 16 and 128 connections; 1 connection is for information.")
        finally:
            self.stop(python)
            self.stop(nginx)
            self.stop(bridge)

    # --- 5. export scan ----------------------------------------------------------------

    def scan(self):
        log("export scans over 1,000 and 10,000 handoffs ...")
        scan_dir = os.path.join(self.data, "scan")
        os.makedirs(scan_dir)
        try:
            result = self.bench_json([f"--scan_dir={scan_dir}", "--scan_handoffs=1000,10000",
                                      "--benchmark_repetitions=3"], 300)
        finally:
            shutil.rmtree(scan_dir, ignore_errors=True)
        for n in (1000, 10000):
            runs = [b for b in result["benchmarks"]
                    if b["run_name"].startswith(f"scan_exports/{n}/")
                    and b["run_type"] == "iteration"]
            what = f"one full export walk, {n:,} handoffs"
            errors = [b["error_message"] for b in runs if b.get("error_occurred")]
            if errors or not runs:
                self.table.fail(what, errors[0] if errors else "no result")
                continue
            ms = statistics.median(b["real_time"] for b in runs)
            if n == 10000:
                self.table.add(what, f"{ms:.0f} ms", "—", "—", "< 1 s", ms < 1000)
            else:
                self.table.add(what, f"{ms:.0f} ms")
        self.table.note(
            "Export scan: Google Benchmark in bench/bridge_bench, median of 3 repetitions after "
            "one warm scan; handoffs a third each readable, canvas and id folders; 100 returned "
            "1 MiB exports + 10 that match no handoff; export_stable_seconds 0; the upload "
            "callback was never called.")

    # --- 6. start-up -------------------------------------------------------------------

    def startup(self):
        log("start to listening ...")
        best = None
        for i in range(5):
            port = free_port()
            config, _ = self.write_bridge_config("startup", port)
            t0 = time.perf_counter()
            p = self.start([self.bridge_exe, "--config", config],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = t0 + 10
                while True:
                    try:
                        with socket.create_connection(("127.0.0.1", port), timeout=1):
                            break
                    except OSError:
                        if p.poll() is not None or time.perf_counter() > deadline:
                            raise RuntimeError("the bridge did not start listening")
                        time.sleep(0.0002)
                elapsed = time.perf_counter() - t0
            finally:
                self.stop(p)
            best = elapsed if best is None else min(best, elapsed)
        self.table.add("start to listening", f"{best * 1e3:.1f} ms", "—", "—", "< 50 ms",
                       best < 0.05)
        self.table.note("Start to listening: the executable, from spawn to the first accepted "
                        "connection, best of 5.")

    # --- 8. downloads side by side ------------------------------------------------------

    def parallel_downloads(self, www):
        log("4 x 256 MiB handoffs posted together, 50 MB/s per connection ...")
        files_port = free_port()
        nginx = self.start_nginx("nginx-throttled", f"""
  server {{
    listen 127.0.0.1:{files_port} backlog=4096;
    location /media/ {{ alias {www}/; limit_rate 50m; }}
  }}""", 1)
        names = []
        try:
            self.wait_listening(nginx, files_port)
            for i in range(4):
                names.append(f"part-{i}.bin")
                make_file(os.path.join(www, names[-1]), 256 * MiB)
            base = f"http://127.0.0.1:{files_port}/media"

            t0 = time.perf_counter()
            curls = [self.start(["curl", "-s", "-o", "/dev/null", f"{base}/{n}"]) for n in names]
            for c in curls:
                c.wait()
                self.processes.remove(c)
            reference = time.perf_counter() - t0

            port = free_port()
            config, _ = self.write_bridge_config("parallel", port)
            bridge = self.start_bridge(config, port)
            try:
                def create(i):
                    return post_handoff(port, f"big-{i}", f"{base}/{names[i]}", 300)[0]

                import concurrent.futures
                t0 = time.perf_counter()
                with concurrent.futures.ThreadPoolExecutor(4) as pool:
                    statuses = list(pool.map(create, range(4)))
                took = time.perf_counter() - t0
            finally:
                self.stop(bridge)
            if statuses != [201] * 4:
                raise RuntimeError(f"creations answered {statuses}")
        finally:
            self.stop(nginx)
            for n in names:
                os.remove(os.path.join(www, n))
        ratio = reference / took
        self.table.add("4 x 256 MiB handoffs posted together, 50 MB/s per connection",
                       f"{took:.1f} s", f"4 x curl {reference:.1f} s", f"{ratio:.2f}", ">= 0.8",
                       ratio >= 0.8)

    # --- 7. the watcher over a long history ---------------------------------------------

    def watcher(self):
        receiver = Receiver()
        first_walks = []
        try:
            # One size that cannot be measured must not hide the others.
            for n in WATCHER_HANDOFFS:
                self.section(f"watcher at rest, {n:,} handoffs + their exports",
                             lambda n=n: first_walks.append(self.watcher_at_rest(n, receiver)))
            self.section("restart with returned exports", self.restart_reads, receiver)
        finally:
            receiver.close()
        self.table.note(
            "Watcher: workspaces of handoffs written to disk beforehand (a third each id, canvas "
            f"and readable folders) with the exports of years: {HISTORY_SPREAD:,} returned "
            f"exports of 1-4 KiB spread over the handoffs, {HISTORY_BIG:,} more returned by one "
            "handoff, each where the layout puts it and recorded in its manifest as the bridge "
            f"records a return, and {HISTORY_UNMATCHED:,} in the shared export folder that match "
            "no handoff; default export_poll_seconds 2.0. CPU is the bridge's user + system "
            "time over 60 s once its first walk has hashed and set aside every export (its log "
            "and digest store checked; " + ", ".join(first_walks) + "), an export dropped then "
            f"was uploaded, and {SETTLE_SECONDS} s more passed; beside inotifywait -m -r over "
            "the same handoff and export folders. Export to upload: from the rename of a "
            "finished export into the shared export folder to the arrival of its whole upload "
            "at a local return endpoint; beside a held upload: the same, while the endpoint of "
            "another handoff has read that handoff's upload and does not answer.")

    def watcher_at_rest(self, n, receiver, history=True):
        """The watcher over `n` handoffs at rest; with `history`, the workspace holds the exports
        of years as well (see populate_handoffs). Returns, for the note, how long the bridge's
        first walk took."""
        log(f"watcher at rest over {n:,} handoffs{' and their exports' if history else ''} ...")
        port = free_port()
        name = f"watch-{n}"
        stable = 2.0
        config, workspace = self.write_bridge_config(name, port, export_stable_seconds=stable)
        try:
            return self.measure_at_rest(n, receiver, history, port, config, workspace, stable)
        finally:
            shutil.rmtree(os.path.join(self.data, name), ignore_errors=True)

    def measure_at_rest(self, n, receiver, history, port, config, workspace, stable):
        """The measurements of watcher_at_rest in a workspace made for them."""
        handoffs = os.path.join(workspace, "handoffs")
        t0 = time.monotonic()
        returned, unmatched = populate_handoffs(handoffs, n, history=history)
        log(f"  workspace written in {time.monotonic() - t0:.0f} s")
        exports = returned + unmatched
        what = f"{n:,} handoffs" + (f" + {exports:,} exports" if exports else "")
        t0 = time.perf_counter()
        p = self.start_bridge(config, port)
        listening = time.perf_counter() - t0
        beside_held = None
        try:
            first_walk = self.wait_first_walk(p, port, workspace, returned, unmatched, 600)
            log(f"  first walk over in {first_walk:.1f} s")
            # The watcher answers changes: an export dropped now is uploaded.
            drop_and_wait(receiver, handoffs, workspace, f"first-{n}", 60)
            self.wait_passes(p, port, 2, 120)
            time.sleep(SETTLE_SECONDS)
            cpu0 = proc_cpu_seconds(p.pid)
            time.sleep(60)
            cpu = (proc_cpu_seconds(p.pid) - cpu0) / 60
            _, rss = proc_status(p.pid)
            latencies = [drop_and_wait(receiver, handoffs, workspace, f"late-{n}-{i}", 60) - stable
                         for i in range(3)]
            if n == max(WATCHER_HANDOFFS):
                beside_held = self.beside_held_upload(receiver, handoffs, workspace, n, stable)
        finally:
            receiver.release()
            self.stop(p)
        reference = self.inotify_reference([handoffs, os.path.join(workspace, "exports")])
        self.table.add(f"watcher CPU at rest, {what}", f"{cpu * 100:.3f} % of a core",
                       f"inotifywait {reference * 100:.3f} %", "—", "< 0.5 % of one core",
                       cpu < 0.005)
        if n == max(WATCHER_HANDOFFS):
            worst = max(latencies)
            self.table.add(f"finished export to its upload, {what}",
                           f"stability wait + {worst:.2f} s (worst of 3)", "—", "—",
                           "wait + < 0.5 s", worst < 0.5)
            if None in beside_held:
                figure, ok = f"none within {BESIDE_HELD_TIMEOUT} s of the drop", False
            else:
                worst = max(beside_held)
                figure, ok = f"stability wait + {worst:.2f} s (worst of 3)", worst < 0.5
            self.table.add("a finished export to its upload while another endpoint holds its "
                           "upload unanswered", figure, f"stability wait {stable:.1f} s", "—",
                           "wait + < 0.5 s", ok)
            self.table.add(f"resident memory at rest, {what}", f"{rss * 1024 / 1e6:.1f} MB",
                           "—", "—", "< 40 MB", rss * 1024 < 40e6)
            self.table.add(f"start to listening, {what}", f"{listening * 1e3:.1f} ms",
                           "—", "—", "< 100 ms", listening < 0.1)
        return f"{what}: first walk {first_walk:.1f} s"

    def activity(self, port):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{port}/v1/activity", timeout=30) as reply:
            return json.loads(reply.read())

    def wait_passes(self, p, port, count, timeout):
        """Waits until `count` watcher passes have ended after this call."""
        deadline = time.monotonic() + timeout
        last = self.activity(port)["watcher"]["lastScan"]
        while count > 0:
            if p.poll() is not None:
                raise RuntimeError(f"the bridge ended with status {p.returncode}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{count} watcher passes still to end after {timeout} s")
            time.sleep(0.1)
            now = self.activity(port)["watcher"]["lastScan"]
            if now != last:
                count, last = count - 1, now

    @staticmethod
    def logged_paths(workspace, seen):
        """Adds to `seen` ({event name: set of paths}) the path each event of the bridge's log
        files names. The log rotates, so a caller that polls keeps `seen` between calls."""
        logs = os.path.join(workspace, "logs")
        for name in os.listdir(logs) if os.path.isdir(logs) else ():
            if not re.fullmatch(r"bridge(\.\d+)?\.log", name):
                continue
            with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    parts = line.split(" ", 3)
                    if len(parts) < 4:
                        continue
                    path = re.search(r'(?:^| )path=("(?:[^"\\]|\\.)*"|\S+)', parts[3])
                    seen.setdefault(parts[2], set()).add(path.group(1) if path else "")
        return seen

    def wait_first_walk(self, p, port, workspace, returned, unmatched, timeout):
        """Waits until the bridge's first walk has found every export of the workspace: each of
        the `returned` ones hashed and seen to be returned already (none offered for upload,
        all in the digest store) and each of the `unmatched` ones set aside, and two more passes
        have ended. Returns the seconds since the bridge started listening."""
        t0 = time.monotonic()
        deadline = t0 + timeout
        seen = {}
        while True:
            if p.poll() is not None:
                raise RuntimeError(f"the bridge ended with status {p.returncode}")
            self.logged_paths(workspace, seen)
            offered = {e: len(seen[e]) for e in ("export_uploading", "export_failed",
                                                 "upload_started", "scan_failed") if e in seen}
            if offered:
                raise RuntimeError(f"the first walk offered or failed on exports: {offered}")
            done = (len(seen.get("export_returned", ())), len(seen.get("export_unmatched", ())))
            if done == (returned, unmatched):
                break
            if done[0] > returned or done[1] > unmatched or time.monotonic() > deadline:
                raise RuntimeError(
                    f"the first walk found {done[0]} of {returned} exports returned and "
                    f"{done[1]} of {unmatched} matching no handoff (within {timeout} s)")
            time.sleep(0.5)
        took = time.monotonic() - t0
        # The pass that saw the last export returned saves the digests at its end.
        self.wait_passes(p, port, 2, 120)
        store = os.path.join(workspace, ".export-digests.json")
        if returned:
            with open(store, encoding="utf-8") as f:
                kept = len(json.load(f)["digests"])
            if kept != returned:
                raise RuntimeError(f"the digest store holds {kept} of {returned} exports")
        return took

    def beside_held_upload(self, receiver, handoffs, workspace, n, stable):
        """While the return endpoint of one handoff has read its upload and does not answer,
        the seconds from the drop of another handoff's export to the arrival of its upload,
        less the stability wait, for three exports one after the other; None for one that did
        not arrive within BESIDE_HELD_TIMEOUT (the later ones are not tried)."""
        log("  an export beside an upload held unanswered ...")
        held = f"held-{n}"
        receiver.hold(f"/{held}")
        latencies = []
        try:
            # Its upload has been sent whole once this returns; the answer never comes.
            drop_and_wait(receiver, handoffs, workspace, held, 60)
            for i in range(3):
                try:
                    latencies.append(drop_and_wait(receiver, handoffs, workspace,
                                                   f"beside-{held}-{i}", BESIDE_HELD_TIMEOUT)
                                     - stable)
                except NoUpload:
                    latencies.append(None)
                    break
        finally:
            receiver.release()
        return latencies

    def inotify_reference(self, trees):
        if shutil.which("inotifywait") is None:
            return float("nan")
        p = self.start(["inotifywait", "-m", "-r", *trees], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
        try:
            # Watching begins once it says so.
            for line in p.stderr:
                if "established" in line:
                    break
            cpu0 = proc_cpu_seconds(p.pid)
            time.sleep(60)
            return (proc_cpu_seconds(p.pid) - cpu0) / 60
        finally:
            self.stop(p)

    def restart_reads(self, receiver):
        log("restart with 100 returned exports ...")
        port = free_port()
        config, workspace = self.write_bridge_config("restart", port, export_stable_seconds=0.5,
                                                     export_poll_seconds=0.5)
        handoffs = os.path.join(workspace, "handoffs")
        populate_handoffs(handoffs, 100, return_url=receiver.url)
        exports = os.path.join(workspace, "exports")
        os.makedirs(exports, exist_ok=True)
        p = self.start_bridge(config, port)
        try:
            for i in range(100):
                with open(os.path.join(exports, f"old-{i}__cut.mp4"), "wb") as f:
                    f.write(os.urandom(MiB))
            receiver.wait_count(100, 120)
            # Returned means recorded: an upload whose answer the bridge has not read yet when it
            # stops is offered again, as it must be.
            deadline = time.monotonic() + 60
            seen = {}
            while len(self.logged_paths(workspace, seen).get("export_returned", ())) < 100:
                if time.monotonic() > deadline:
                    raise RuntimeError("the 100 returns were not all recorded within 60 s")
                time.sleep(0.2)
        finally:
            self.stop(p)
        p = self.start_bridge(config, port)
        try:
            drop_and_wait(receiver, handoffs, workspace, "after-restart", 60)
            read = proc_read_chars(p.pid)
        finally:
            self.stop(p)
        self.table.add("restart with 100 returned 1 MiB exports: bytes read by the bridge",
                       f"{read / 1024:.0f} KiB", "—", "—", "< 1 MiB (no export read)",
                       read < MiB)

    # --- 7. a flood of slow connections ------------------------------------------------

    def flood(self):
        log("300 slow creations and 2,000 slow connections ...")
        count = 2000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < count + 256:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
        port = free_port()
        config, _ = self.write_bridge_config("flood", port)
        p = self.start([self.bridge_exe, "--config", config],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Sources that trickle at 1 KiB/s, for creations that hold on to their connections.
        www = os.path.join(self.data, "flood-www")
        os.makedirs(www, exist_ok=True)
        make_file(os.path.join(www, "slow.bin"), 16 * MiB)
        files_port = free_port()
        nginx = self.start_nginx("nginx-trickle", f"""
  server {{
    listen 127.0.0.1:{files_port} backlog=4096;
    location /media/ {{ alias {www}/; limit_rate 1k; }}
  }}""", 1)
        socks = []
        creators = []
        try:
            self.wait_listening(p, port)
            self.wait_listening(nginx, files_port)
            # The descriptor limit of a common desktop session.
            resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (1024, 1024))
            idle_threads, idle_rss = proc_status(p.pid)
            statuses = []

            def create(handoff_id, source, timeout):
                body = json.dumps({"handoffId": handoff_id, "projectId": "p", "taskId": "t",
                                   "sourceNodeId": "n", "sourceVersionId": "v",
                                   "sourceMediaUrl": source, "createdBy": "bench"}).encode()
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
                        s.sendall(b"POST /v1/handoffs HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n"
                                  + body)
                        reply = b""
                        while True:
                            piece = s.recv(65536)
                            if not piece:
                                break
                            reply += piece
                    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else 0
                except OSError:
                    return 0

            slow_url = f"http://127.0.0.1:{files_port}/media/slow.bin"
            for n in range(300):
                creators.append(threading.Thread(
                    target=lambda n=n: statuses.append(create(f"slow-{n}", slow_url, 60)),
                    daemon=True))
                creators[-1].start()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and len(statuses) < 300 - 8:
                time.sleep(0.05)
            busy = sum(1 for code in statuses if code == 503)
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
            t0 = time.perf_counter()
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                sock.sendall(b"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                while sock.recv(65536):
                    pass
            answered = time.perf_counter() - t0
            t0 = time.perf_counter()
            normal = create("normal", "D:\\footage\\clip.mp4", 30)
            normal_seconds = time.perf_counter() - t0
            cpu0 = proc_cpu_seconds(p.pid)
            time.sleep(2)
            cpu = (proc_cpu_seconds(p.pid) - cpu0) / 2
            _, rss = proc_status(p.pid)
            for sock in socks:
                sock.close()
            socks = []
            # The trickling sources go too, and with them the creations that waited on them.
            self.stop(nginx)
            for creator in creators:
                creator.join(30)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and proc_status(p.pid)[0] > idle_threads:
                time.sleep(0.1)
            # The bridge gives memory back at its next second's tidy-up once it is idle.
            time.sleep(1.5)
            threads_after, rss_after = proc_status(p.pid)
        finally:
            for sock in socks:
                sock.close()
            self.stop(p)
            self.stop(nginx)
            for creator in creators:
                creator.join(5)
        self.table.add("new /health while 300 slow creations and 2,000 slow connections run",
                       f"{answered * 1e3:.0f} ms", "—", "—", "< 1 s", answered < 1)
        self.table.add("a normal creation meanwhile", f"{normal} in {normal_seconds * 1e3:.0f} ms",
                       "—", "—", "201", normal == 201)
        self.table.add("slow creations told to come back (503 busy)", f"{busy} of 300", "—", "—",
                       "all beyond 8", busy >= 300 - 8)
        self.table.add("resident memory while they are held", f"{rss / 1024:.0f} MiB", "—", "—",
                       "< 256 MiB", rss < 256 * 1024)
        self.table.add("CPU while they are held", f"{cpu * 100:.1f} % of a core")
        self.table.add("after they are gone: threads, resident memory",
                       f"{threads_after} (idle {idle_threads}), {rss_after / 1024:.0f} MiB "
                       f"(idle {idle_rss / 1024:.0f} MiB)", "—", "—", "back to idle",
                       threads_after <= idle_threads)
        self.table.note("Flood: 300 creations whose sources trickle at 1 KiB/s are posted at once, "
                        "then one process opens 2,000 connections to a bridge whose descriptor "
                        "limit is 1,024; half stop inside their request head, half after 600 kB "
                        "of a 1 MB body. A normal creation names a local source.")

    # --- 9. a refused export over one hour ----------------------------------------------

    def refused_export(self):
        """One 100 MiB export that the return endpoint refuses (503, after reading the whole body),
        followed through one hour of the watcher's time on a clock that bridge_bench moves by hand
        one second per pass: how often it was sent, and how many bytes went out."""
        what = "one refused 100 MiB export over one hour"
        log(f"{what} ...")
        refusing = Receiver(503, b'{"error": "storage unavailable"}')
        try:
            url = f"{refusing.url}/return"
            out = self.bench_json(["--benchmark_filter=refused_export",
                                   f"--refused_dir={self.data}/refused",
                                   f"--refused_url={url}"], 900)
        finally:
            refusing.close()
        runs = [b for b in out.get("benchmarks", [])
                if b.get("name", "").startswith("refused_export")
                and b.get("run_type", "iteration") == "iteration"]
        if not runs or runs[0].get("error_occurred"):
            self.table.fail(what, runs[0].get("error_message", "failed") if runs else "not run")
            return
        attempts, sent = runs[0]["attempts"], runs[0]["bytes_sent"]
        self.table.add(what, f"{attempts:.0f} attempts, {sent / GiB:.2f} GiB sent", "—", "—",
                       "≤ 12 attempts, ≤ 1.2 GiB", attempts <= 12 and sent <= 1.2 * GiB)
        shutil.rmtree(f"{self.data}/refused", ignore_errors=True)

    # --- the whole run -----------------------------------------------------------------

    # Every section, in the order of the run; `--only` picks some by these names.
    SECTIONS = ("sha256", "transfers", "memory", "downloads", "http", "scan", "refused-export",
                "startup", "flood", "watcher")

    def section(self, what, fn, *args):
        try:
            fn(*args)
        except (Exception, subprocess.SubprocessError) as e:  # one failure must not hide the rest
            detail = getattr(e, "stderr", None) or ""
            self.table.fail(what, f"{e} {detail.strip()[-300:]}".strip())

    def main(self, only=None):
        started = time.monotonic()

        def wanted(name):
            return only is None or name in only

        big_files = wanted("sha256") or wanted("transfers") or wanted("memory")
        free = shutil.disk_usage(self.data).free
        # The resumed 4 GiB download holds the served file and its copy at once.
        needed = 9 if wanted("transfers") else 5
        if big_files and free < needed * GiB:
            raise SystemExit(f"bench: {free / GiB:.1f} GiB free in {self.data}; "
                             f"{needed} GiB needed")

        www = os.path.join(self.data, "www")
        os.makedirs(www)
        if big_files:
            self.big_files(www, wanted)
        if wanted("downloads"):
            self.section("downloads side by side", self.parallel_downloads, www)
        if wanted("http"):
            self.section("HTTP interface under wrk", self.http)
        if wanted("scan"):
            self.section("export scan", self.scan)
        if wanted("refused-export"):
            self.section("one refused 100 MiB export over one hour", self.refused_export)
        if wanted("startup"):
            self.section("start to listening", self.startup)
        if wanted("flood"):
            self.section("flood of slow connections", self.flood)
        if wanted("watcher"):
            self.section("watcher over a long history", self.watcher)

        took = time.monotonic() - started
        self.table.print(
            f"TEVAK Jianying Bridge benchmarks — {datetime.datetime.now():%Y-%m-%d %H:%M}, "
            f"{os.cpu_count()} cores, {took:.0f} s"
            + (f" (only {', '.join(s for s in self.SECTIONS if s in only)})" if only else ""))
        # A missed target is a result; only a figure that could not be measured fails the run.
        return 1 if self.table.failures else 0

    def big_files(self, www, wanted):
        """The sections that move a 1 or 2 GiB file."""
        files_port = free_port()
        base = f"http://127.0.0.1:{files_port}"
        # The platform's side of the transfers: files served from `www`, and a return
        # endpoint that reads the whole body, discards it and answers {}.
        nginx = self.start_nginx("nginx-files", f"""
  server {{
    listen 127.0.0.1:{files_port} backlog=4096;
    sendfile on;
    tcp_nopush on;
    client_max_body_size 0;
    lingering_time 600s;
    location /media/ {{ alias {www}/; }}
    location /paced/ {{ alias {www}/; limit_rate {EDITOR_SOURCE_MIB_PER_S}m; }}
    location ~ /return$ {{ default_type application/json; return 200 '{{}}'; }}
  }}""", 1)
        try:
            self.wait_listening(nginx, files_port)
            if wanted("sha256") or wanted("transfers"):
                log("writing a 1 GiB file ...")
                one = os.path.join(www, "one-gib.bin")
                make_file(one, GiB)
                if wanted("sha256"):
                    self.section("sha256_file, 1 GiB", self.sha256, one, GiB)
                if wanted("transfers"):
                    self.section("source download / return upload, 1 GiB", self.transfers, base,
                                 "one-gib.bin", one, GiB)
                os.remove(one)
                if wanted("transfers"):
                    self.section("4 GiB download cut at 3 GiB, then re-posted",
                                 self.resume_after_cut, base, www)
                    self.section("150 MiB download with a 5 s editor start",
                                 self.editor_beside_download, base, www)
            if wanted("memory"):
                log("writing a 2 GiB file ...")
                two = os.path.join(www, "two-gib.bin")
                make_file(two, 2 * GiB)
                self.section("peak resident memory, 2 GiB each way", self.memory, base,
                             "two-gib.bin", 2 * GiB)
                os.remove(two)
        finally:
            self.stop(nginx)


def main():
    global WATCHER_HANDOFFS
    parser = argparse.ArgumentParser(
        description="Runs the bridge's benchmarks and prints one table (see bench/run.sh).")
    parser.add_argument("--build", required=True, help="the release build folder")
    parser.add_argument("--data", help="an empty scratch folder; without it, one is made in "
                        "the build folder and removed at the end")
    parser.add_argument("--only", help="a comma-separated list of the sections to run, of: "
                        + ", ".join(Bench.SECTIONS))
    parser.add_argument("--watcher-handoffs", help="comma-separated workspace sizes for the "
                        "watcher section, instead of "
                        + ",".join(str(n) for n in WATCHER_HANDOFFS))
    args = parser.parse_args()
    only = None
    if args.only:
        only = {s.strip() for s in args.only.split(",") if s.strip()}
        unknown = only - set(Bench.SECTIONS)
        if unknown:
            parser.error(f"unknown sections {sorted(unknown)}; known: {', '.join(Bench.SECTIONS)}")
    if args.watcher_handoffs:
        WATCHER_HANDOFFS = tuple(int(n) for n in args.watcher_handoffs.split(","))

    def on_term(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data) if args.data else tempfile.mkdtemp(prefix="bench-data.",
                                                                         dir=build)
    bench = Bench(build, data)
    try:
        return bench.main(only)
    finally:
        bench.stop_all()
        if not args.data:
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
