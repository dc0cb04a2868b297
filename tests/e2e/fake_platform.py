"""A stand-in for the production platform, served on the loopback address.

It plays both roles the bridge talks to: it serves source media (GET) and it
receives returned exports (POST).  Every request is recorded with its method,
path, headers in the order they arrived, body length and body SHA-256, so that
tests can check exactly what the bridge sent.

Replies are configured per path as a queue: each request takes the next reply,
and the last reply of a queue is repeated for any further request.
"""

from __future__ import annotations

import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional
from urllib.parse import urlsplit


@dataclass
class Reply:
    """One configured answer of the fake platform.

    kind:
      "normal"  - status, headers and body as given (Content-Length set);
      "short"   - announces `declared_length` bytes, sends `body`, then closes;
      "stall"   - sends the headers and the first `stall_after` bytes of body,
                  waits until `release` is set (or 60 s), then sends the rest;
      "drop"    - closes the connection without any reply;
      "hold"    - reads the whole request, then sends nothing at all until `release`
                  is set (or `hold_seconds` pass), and then answers as "normal"; when
                  the platform stops first, the connection is closed without a reply.
      "trickle" - sends the body in pieces of `piece` bytes with `pause` seconds after
                  each, a slow sender; stops when the platform stops or the peer goes.

    A medium may carry a validator (`etag`, `last_modified`) and, with `ranges`, answer a
    "Range: bytes=N-" as a server with byte ranges does: 206 with the rest and its
    Content-Range when "If-Range" is absent or names its validator, the whole body (200)
    otherwise, 416 when N lies beyond the end. `cut_after` closes the connection once that
    many bytes of the body went out (the head still announces the whole length).
    Misbehaving as real servers do: `ignore_if_range` answers a Range with 206 whatever
    "If-Range" names; `range_length` sends at most that many bytes of the range asked for
    (a 206 whose Content-Range ends early).
    """

    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)
    kind: str = "normal"
    declared_length: Optional[int] = None
    stall_after: int = 0
    release: Optional[threading.Event] = None
    hold_seconds: float = 300.0
    piece: int = 64 * 1024
    pause: float = 0.0
    etag: Optional[str] = None
    last_modified: Optional[str] = None
    ranges: bool = False
    cut_after: Optional[int] = None
    ignore_if_range: bool = False
    range_length: Optional[int] = None


@dataclass
class Recorded:
    method: str
    path: str
    headers: list  # [(name, value)] in arrival order, names as sent
    body_length: int
    body_sha256: str
    body: bytes  # kept in full only when small (<= 8 MiB)
    chunked: bool
    # when the whole request had arrived: time.monotonic() and time.time()
    arrived: float = 0.0
    arrived_wall: float = 0.0

    def header(self, name: str) -> Optional[str]:
        values = self.header_all(name)
        return values[0] if values else None

    def header_all(self, name: str) -> list:
        return [v for (k, v) in self.headers if k.lower() == name.lower()]

    def header_names(self) -> list:
        return [k for (k, _) in self.headers]

    @property
    def range(self) -> Optional[str]:
        """The "Range" the request asked for, if any."""
        return self.header("Range")


def json_reply(obj, status: int = 200) -> Reply:
    return Reply(status=status, body=json.dumps(obj).encode(),
                 headers=[("Content-Type", "application/json")])


def media_reply(data: bytes) -> Reply:
    return Reply(status=200, body=data, headers=[("Content-Type", "video/mp4")])


def resumable_reply(data: bytes, etag: Optional[str] = '"v1"', cut_after: Optional[int] = None,
                    ranges: bool = True, headers: Optional[list] = None, **kw) -> Reply:
    """A medium served as a server with validators and byte ranges serves it."""
    return Reply(status=200, body=data, headers=[("Content-Type", "video/mp4")] + (headers or []),
                 etag=etag, ranges=ranges, cut_after=cut_after, **kw)


def redirect_reply(location: str, status: int = 302) -> Reply:
    return Reply(status=status, body=b"", headers=[("Location", location)])


class _Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1 so that "Expect: 100-continue" is answered at once; every reply
    # still closes its connection.
    protocol_version = "HTTP/1.1"
    server_version = "FakePlatform/1.0"

    def log_message(self, format, *args):  # noqa: A002 - keep the test output clean
        pass

    def setup(self):
        # TLS handshakes run on the connection's own thread, so that one slow
        # client cannot hold up the accept loop.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
        super().setup()

    def _read_body(self):
        digest = hashlib.sha256()
        kept = bytearray()
        total = 0
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        pacing = self.server.platform.body_pacing
        most = pacing[0] if pacing else 1 << 20

        def paced_read(n: int) -> bytes:
            piece = self.rfile.read(min(n, most))
            if pacing and piece:
                time.sleep(pacing[1])
            return piece

        def take(data: bytes):
            nonlocal total
            total += len(data)
            digest.update(data)
            if len(kept) <= 8 * 1024 * 1024:
                kept.extend(data)

        if chunked:
            while True:
                line = self.rfile.readline()
                if not line:
                    break
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    # trailer section up to the empty line
                    while True:
                        trailer = self.rfile.readline()
                        if trailer in (b"\r\n", b"\n", b""):
                            break
                    break
                remaining = size
                while remaining:
                    piece = paced_read(remaining)
                    if not piece:
                        break
                    take(piece)
                    remaining -= len(piece)
                self.rfile.readline()
        else:
            length = int(self.headers.get("Content-Length") or 0)
            remaining = length
            while remaining > 0:
                piece = paced_read(remaining)
                if not piece:
                    break
                take(piece)
                remaining -= len(piece)
        body = bytes(kept) if total <= 8 * 1024 * 1024 else b""
        return total, digest.hexdigest(), body, chunked

    def _handle(self):
        platform: FakePlatform = self.server.platform
        with platform._lock:
            platform.heads.append((self.command, self.path, list(self.headers.items())))
            platform._changed.notify_all()
        length, sha, body, chunked = self._read_body()
        record = Recorded(
            method=self.command,
            path=self.path,
            headers=list(self.headers.items()),
            body_length=length,
            body_sha256=sha,
            body=body,
            chunked=chunked,
            arrived=time.monotonic(),
            arrived_wall=time.time(),
        )
        hook = platform.on_request
        if hook is not None:
            try:
                hook(record)
            except Exception as exc:  # a failing hook must not hide the request
                platform.hook_errors.append(exc)
        reply = platform._next_reply(self.command, self.path)
        with platform._lock:
            platform.requests.append(record)
            platform._changed.notify_all()
        self._send(reply)

    def _ranged(self, reply: Reply) -> Reply:
        """The reply a request with "Range" gets from a medium that serves ranges."""
        asked = self.headers.get("Range")
        match = re.fullmatch(r"bytes=(\d+)-", asked or "")
        if not reply.ranges or reply.status != 200 or not match:
            return reply
        condition = self.headers.get("If-Range")
        if condition is not None and condition not in (reply.etag, reply.last_modified) \
                and not reply.ignore_if_range:
            return reply
        first, size = int(match.group(1)), len(reply.body)
        if first >= size:
            return Reply(status=416, body=b"", headers=[("Content-Range", f"bytes */{size}")])
        last = size - 1 if reply.range_length is None else min(size, first + reply.range_length) - 1
        return Reply(status=206, body=reply.body[first:last + 1],
                     headers=reply.headers + [("Content-Range", f"bytes {first}-{last}/{size}")],
                     kind=reply.kind, etag=reply.etag, last_modified=reply.last_modified,
                     ranges=True, cut_after=reply.cut_after, stall_after=reply.stall_after,
                     release=reply.release)

    def _send(self, reply: Reply):
        self.close_connection = True
        reply = self._ranged(reply)
        if reply.kind == "drop":
            return
        if reply.kind == "hold":
            platform: FakePlatform = self.server.platform
            deadline = time.monotonic() + reply.hold_seconds
            while not (reply.release is not None and reply.release.is_set()):
                if platform._stopping.is_set():
                    return  # closed unanswered
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                if reply.release is not None:
                    reply.release.wait(min(left, 0.05))
                else:
                    platform._stopping.wait(min(left, 0.05))
        self.send_response(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        if reply.etag is not None:
            self.send_header("ETag", reply.etag)
        if reply.last_modified is not None:
            self.send_header("Last-Modified", reply.last_modified)
        if reply.ranges:
            self.send_header("Accept-Ranges", "bytes")
        if reply.kind == "short":
            declared = reply.declared_length
        else:
            declared = len(reply.body)
        self.send_header("Content-Length", str(declared))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if reply.cut_after is not None and reply.kind == "normal":
            self.wfile.write(reply.body[: reply.cut_after])
            self.wfile.flush()
            # An abrupt end: the peer sees the connection go before the announced length.
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if reply.kind == "stall":
            self.wfile.write(reply.body[: reply.stall_after])
            self.wfile.flush()
            if reply.release is not None:
                reply.release.wait(60)
            self.wfile.write(reply.body[reply.stall_after:])
        elif reply.kind == "trickle":
            platform = self.server.platform
            for start in range(0, len(reply.body), max(1, reply.piece)):
                if platform._stopping.is_set():
                    return
                self.wfile.write(reply.body[start:start + max(1, reply.piece)])
                self.wfile.flush()
                if reply.pause:
                    time.sleep(reply.pause)
        else:
            self.wfile.write(reply.body)
        self.wfile.flush()

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_HEAD = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that goes away mid-reply is expected in some tests


class FakePlatform:
    """A threaded HTTP or HTTPS server on 127.0.0.1 with scripted replies."""

    def __init__(self, tls: Optional["TestCA"] = None):
        self.tls = tls
        self.requests: list[Recorded] = []
        # (method, path, headers) of every request as soon as its head arrived, in arrival
        # order, whether or not its body was read to the end
        self.heads: list[tuple] = []
        self.routes: dict[str, list[Reply]] = {}
        self.default_post = json_reply({"ok": True})
        self.on_request: Optional[Callable[[Recorded], None]] = None
        # (piece bytes, pause seconds): request bodies are read in pieces of at most that
        # size with that pause after each, a slow receiver; None reads at full speed.
        self.body_pacing: Optional[tuple] = None
        self.hook_errors: list = []
        self._stopping = threading.Event()  # ends every "hold" reply still waiting
        self._lock = threading.RLock()  # predicates of wait_for may inspect the platform
        self._changed = threading.Condition(self._lock)
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.platform = self
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls.server_cert, tls.server_key)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True,
                                                     do_handshake_on_connect=False)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)

    # -- lifetime ---------------------------------------------------------
    def start(self) -> "FakePlatform":
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()

    # -- addresses --------------------------------------------------------
    @property
    def scheme(self) -> str:
        return "https" if self.tls else "http"

    @property
    def origin(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def url(self, path: str, host: str = "127.0.0.1") -> str:
        return f"{self.scheme}://{host}:{self.port}{path}"

    # -- configuration ----------------------------------------------------
    def route(self, path: str, *replies: Reply):
        """Replies for `path` (with query when the request has one, else without)."""
        with self._lock:
            self.routes[path] = list(replies)

    def serve_media(self, path: str, data: bytes):
        self.route(path, media_reply(data))

    def _next_reply(self, method: str, path: str) -> Reply:
        with self._lock:
            queue = self.routes.get(path)
            if queue is None:
                queue = self.routes.get(urlsplit(path).path)
            if queue:
                return queue.pop(0) if len(queue) > 1 else queue[0]
        if method == "POST":
            return self.default_post
        return Reply(status=404, body=b"no such media", headers=[("Content-Type", "text/plain")])

    # -- inspection -------------------------------------------------------
    def requests_to(self, path: str, method: Optional[str] = None) -> list[Recorded]:
        with self._lock:
            return [r for r in self.requests
                    if (r.path == path or urlsplit(r.path).path == path)
                    and (method is None or r.method == method)]

    def posts(self) -> list[Recorded]:
        with self._lock:
            return [r for r in self.requests if r.method == "POST"]

    def wait_for(self, predicate: Callable[[list], object], timeout: float = 20.0, what: str = "requests"):
        """Waits until predicate(list of requests) is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                value = predicate(list(self.requests))
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [(r.method, r.path) for r in self.requests]
                    raise AssertionError(f"timed out waiting for {what}; platform saw {seen}")
                self._changed.wait(min(left, 0.2))


class TestCA:
    """A throwaway certificate authority and a server certificate for 127.0.0.1."""

    __test__ = False  # not a pytest test class

    # One name per test session: sessions run side by side on one machine (the Linux suites,
    # the Wine suite, another checkout), and one's clean-up must not untrust another's CA.
    INSTALLED_NAME = f"tevak-test-ca-{os.getpid()}.crt"
    SYSTEM_DIR = "/usr/local/share/ca-certificates"

    def __init__(self, folder: str):
        self.folder = folder
        self.ca_cert = os.path.join(folder, "ca.crt")
        self.ca_key = os.path.join(folder, "ca.key")
        self.server_cert = os.path.join(folder, "server.crt")
        self.server_key = os.path.join(folder, "server.key")
        self.installed = False

    def generate(self) -> "TestCA":
        def openssl(*args):
            subprocess.run(["openssl", *args], cwd=self.folder, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)

        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "3",
                "-subj", "/CN=TEVAK Bridge Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=127.0.0.1")
        with open(os.path.join(self.folder, "server.ext"), "w") as ext:
            ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                      "basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.crt", "-days", "3", "-extfile", "server.ext")
        return self

    # The bridge trusts what the system trusts, so the CA goes into the
    # system store for the length of the test session.
    @classmethod
    def _update_store(cls):
        subprocess.run(["update-ca-certificates"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def install(self):
        # A session that was killed could not take its CA out again: do it for it.
        for name in os.listdir(self.SYSTEM_DIR):
            match = re.fullmatch(r"tevak-test-ca-(\d+)\.crt", name)
            if match and not os.path.exists(f"/proc/{match.group(1)}"):
                os.remove(os.path.join(self.SYSTEM_DIR, name))
        shutil.copyfile(self.ca_cert, os.path.join(self.SYSTEM_DIR, self.INSTALLED_NAME))
        self.installed = True
        self._update_store()

    def uninstall(self):
        if not self.installed:
            return
        try:
            os.remove(os.path.join(self.SYSTEM_DIR, self.INSTALLED_NAME))
        except FileNotFoundError:
            pass
        self._update_store()
        self.installed = False


def port_accepts(port: int, host: str = "127.0.0.1") -> bool:
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False
