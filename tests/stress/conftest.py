"""Fixtures of the bridge's load and fault tests.

These tests build on the end-to-end support in ../e2e: the bridge factory,
the raw HTTP client, the payload builders and the fake platform.  That
folder's conftest.py is loaded here under a name of its own, so that it does
not clash with this file, and the pieces used here are re-exported.

Added here: a TCP relay that stands between the bridge and the fake platform
and can take the platform away at a chosen moment, a look into the bridge's
/proc status, restarting a bridge on the configuration file of an earlier
one, and helpers around exports and manifests.
"""

from __future__ import annotations

import itertools
import socket
import struct
import sys
import threading
import time
import types
from pathlib import Path
from typing import Optional

import pytest

_E2E = Path(__file__).resolve().parent.parent / "e2e"
if str(_E2E) not in sys.path:
    sys.path.insert(0, str(_E2E))


def _load_e2e_support():
    """The end-to-end suite's fixtures and helpers under a module name of their own: both
    folders' conftest files would otherwise compete for the one name `conftest`."""
    name = "bridge_e2e_support"
    if name in sys.modules:
        return sys.modules[name]
    path = _E2E / "conftest.py"
    module = types.ModuleType(name)
    module.__file__ = str(path)
    sys.modules[name] = module
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), module.__dict__)
    return module


support = _load_e2e_support()

# fixtures
bridge = support.bridge
platform = support.platform

# helpers
assert_json_reply = support.assert_json_reply
build_request = support.build_request
drop_export = support.drop_export
file_form = support.file_form
free_port = support.free_port
manifest_of = support.manifest_of
media = support.media
payload = support.payload
read_manifest = support.read_manifest
read_reply = support.read_reply
reply_form = support.reply_form
sha256_bytes = support.sha256_bytes
wait_manifest = support.wait_manifest
wait_until = support.wait_until

from fake_platform import Reply, json_reply  # noqa: E402,F401 (re-exported)

FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}
MiB = 1024 * 1024


# --------------------------------------------------------------------------
# the bridge process
# --------------------------------------------------------------------------

def restart(bridge_factory, old) -> "support.Bridge":
    """Starts a new bridge process on the configuration file of `old`.

    The file was rewritten by the first start, so it names the same
    workspace and port; the new process gets its own log files.
    """
    assert not old.running, "the earlier bridge still runs"
    new = bridge_factory(args=["--config", str(old.config_path)], wait=False)
    new.port = old.port
    new.config_path = old.config_path
    return new.wait_ready()


def kill(b):
    """SIGKILL: no shutdown code of the bridge runs."""
    b.proc.kill()
    b.wait_exit(10)


def proc_status(pid: int) -> tuple[int, int]:
    """(threads, resident set in KiB) of a process, from /proc/<pid>/status."""
    threads = rss = None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, rss


# The longest a thread of the bridge waits for work before it ends: an upload thread (a
# connection's thread waits 2 s).
LONGEST_THREAD_IDLE_SECONDS = 5.0


def wait_idle(pid: int) -> tuple[int, int]:
    """(threads, resident KiB) once the bridge is idle: its thread count has held still for
    longer than any of its threads waits for work before it ends, so that no thread of
    earlier work is still counted."""
    since = [None, time.monotonic()]
    steady_for = LONGEST_THREAD_IDLE_SECONDS + 1.0

    def settled():
        now = proc_status(pid)
        if now[0] != since[0]:
            since[0], since[1] = now[0], time.monotonic()
        return now if time.monotonic() - since[1] >= steady_for else None
    return support.wait_until(settled, timeout=steady_for + 30, what="a steady thread count",
                              interval=0.2)


def wait_proc(pid: int, ok, what: str, timeout: float = 30.0):
    """Polls /proc until ok(threads, rss_kib) holds; the failure shows the last reading."""
    last = [None]

    def probe():
        last[0] = proc_status(pid)
        return ok(*last[0])
    try:
        wait_until(probe, timeout=timeout, what=what, interval=0.1)
    except AssertionError as exc:
        raise AssertionError(f"{exc}; last reading (threads, VmRSS KiB): {last[0]}") from None


# --------------------------------------------------------------------------
# manifests and exports
# --------------------------------------------------------------------------

def complete_posts(platform, path: str, size: int, digest: str) -> list:
    """Uploads to path that the platform received whole."""
    return [r for r in platform.posts()
            if r.path == path and r.body_length == size and r.body_sha256 == digest]


_sentinels = itertools.count()


def settle(b, platform, rounds: int = 2):
    """Returns once the watcher has run complete scans over everything dropped before.

    Each round creates a handoff of its own, drops its export into the shared
    export folder and waits until the return is recorded; a later round can
    only be returned by a scan that starts after the one that returned the
    earlier round ended.
    """
    for _ in range(rounds):
        hid = f"zz-sentinel-{next(_sentinels)}"
        p = payload(handoffId=hid, returnUrl=platform.url(f"/sentinel/{hid}"))
        resp = b.create(p)
        assert resp.status == 201, resp
        drop_export(b, b.exports_dir, f"{hid}__s.mp4", hid.encode())
        wait_manifest(b.handoffs_dir / hid / "manifest.json",
                      lambda m: m["status"] == "returned", "sentinel returned")


def hidden_entries(folder: Path) -> list:
    """Every entry below folder whose name begins with a dot."""
    return sorted(str(p) for p in folder.rglob(".*"))


# --------------------------------------------------------------------------
# a platform that can go away
# --------------------------------------------------------------------------

class _Pipe:
    def __init__(self, client: socket.socket, upstream: socket.socket, limits: dict, action: str):
        self.client = client
        self.upstream = upstream
        self.limits = dict(limits)  # direction -> bytes, or None
        self.action = action
        self.passed = {"up": 0, "down": 0}
        self.dead = False
        self.ended = 0


class Relay:
    """A TCP relay on 127.0.0.1 between the bridge and the fake platform.

    "up" is the direction from the bridge to the platform (request bodies),
    "down" the way back (replies, source media).  For connections accepted
    after a call of `limit(direction, n, action)`, once n bytes have passed in
    that direction the relay either resets both sides ("reset") or stops
    passing that direction until `release()` ("hold"), so the sender's
    buffers fill and it blocks.  `vanish()` resets every open connection and
    stops listening; `come_back()` listens again on the same port.
    """

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.port = 0
        self.accepted = 0
        self.passed = {"up": 0, "down": 0}  # by all connections
        self.most = {"up": 0, "down": 0}    # by the busiest connection
        self._limits = {"up": None, "down": None}
        self._action = "reset"
        self._released = threading.Event()
        self._changed = threading.Condition()
        self._pipes: set = set()
        self._listener: Optional[socket.socket] = None
        self._listening = False
        self._accept_thread: Optional[threading.Thread] = None
        self.come_back()

    # -- addresses --------------------------------------------------------
    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def url(self, path: str) -> str:
        return self.origin + path

    # -- control ----------------------------------------------------------
    def limit(self, direction: str, nbytes: Optional[int], action: str = "reset"):
        assert direction in ("up", "down") and action in ("reset", "hold")
        with self._changed:
            self._limits = {"up": None, "down": None}
            self._limits[direction] = nbytes
            self._action = action
            self._released.clear()

    def unlimited(self):
        with self._changed:
            self._limits = {"up": None, "down": None}

    def release(self):
        self._released.set()

    def come_back(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(64)
        listener.settimeout(0.05)
        self.port = listener.getsockname()[1]
        self._listener = listener
        self._listening = True
        self._accept_thread = threading.Thread(target=self._accept_loop, args=(listener,),
                                               daemon=True)
        self._accept_thread.start()

    def vanish(self):
        """Stops listening and resets every open connection."""
        self._listening = False
        if self._accept_thread is not None:
            self._accept_thread.join(5)
            self._accept_thread = None
        if self._listener is not None:
            self._listener.close()
            self._listener = None
        with self._changed:
            pipes = list(self._pipes)
        for pipe in pipes:
            self._reset(pipe)

    def close(self):
        self._released.set()
        self.vanish()

    def wait_passed(self, direction: str, nbytes: int, timeout: float = 30.0):
        """Waits until one connection has passed nbytes in direction."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while self.most[direction] < nbytes:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {nbytes} bytes {direction} "
                                         f"through the relay (passed in all: {self.passed})")
                self._changed.wait(min(left, 0.2))

    def wait_accepted(self, count: int, timeout: float = 30.0):
        wait_until(lambda: self.accepted >= count, timeout, f"{count} relay connection(s)")

    # -- inside -----------------------------------------------------------
    def _accept_loop(self, listener: socket.socket):
        while self._listening:
            try:
                client, _ = listener.accept()
            except (socket.timeout, TimeoutError):
                continue
            except OSError:
                return
            client.settimeout(None)
            with self._changed:
                self.accepted += 1
                limits, action = dict(self._limits), self._action
                self._changed.notify_all()
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
                upstream.settimeout(None)
            except OSError:
                _abort(client)
                continue
            pipe = _Pipe(client, upstream, limits, action)
            with self._changed:
                self._pipes.add(pipe)
            for direction, src, dst in (("up", client, upstream), ("down", upstream, client)):
                threading.Thread(target=self._pump, args=(pipe, direction, src, dst),
                                 daemon=True).start()

    def _pump(self, pipe: _Pipe, direction: str, src: socket.socket, dst: socket.socket):
        try:
            while not pipe.dead:
                limit = pipe.limits[direction]
                room = None if limit is None else limit - pipe.passed[direction]
                if room is not None and room <= 0:
                    if pipe.action == "reset":
                        self._reset(pipe)
                        return
                    while not self._released.wait(0.05):
                        if pipe.dead:
                            return
                    pipe.limits[direction] = None
                    continue
                data = src.recv(65536 if room is None else min(65536, room))
                if pipe.dead:
                    return
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    break
                dst.sendall(data)
                with self._changed:
                    pipe.passed[direction] += len(data)
                    self.passed[direction] += len(data)
                    self.most[direction] = max(self.most[direction], pipe.passed[direction])
                    self._changed.notify_all()
        except OSError:
            self._reset(pipe)
            return
        with self._changed:
            pipe.ended += 1
            done = pipe.ended == 2
        if done:
            self._finish(pipe)

    def _reset(self, pipe: _Pipe):
        with self._changed:
            if pipe.dead:
                return
            pipe.dead = True
            self._pipes.discard(pipe)
            self._changed.notify_all()
        _abort(pipe.client)
        _abort(pipe.upstream)

    def _finish(self, pipe: _Pipe):
        with self._changed:
            if pipe.dead:
                return
            pipe.dead = True
            self._pipes.discard(pipe)
            self._changed.notify_all()
        pipe.client.close()
        pipe.upstream.close()


def _abort(sock: socket.socket):
    """Closes with a reset, waking a thread blocked reading the socket."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.shutdown(socket.SHUT_RD)
    except OSError:
        pass
    sock.close()


@pytest.fixture
def relay(platform):
    """A relay in front of the fake platform."""
    r = Relay(platform.port)
    yield r
    r.close()
