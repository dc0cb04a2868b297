"""The platform's side of the bench, on 127.0.0.1: a return endpoint that notes each upload,
a proxy that cuts a download, and the client of the bridge's creation route."""

import concurrent.futures
import http.server
import json
import socket
import threading
import time
import urllib.error
import urllib.request

# The longest a return endpoint holds an upload unanswered, should a row never release it.
HOLD_LIMIT_SECONDS = 600


class NoUpload(RuntimeError):
    """An upload that did not arrive within the time waited."""


class Receiver:
    """A return endpoint that answers {} and notes when each upload arrived (its whole body
    read) and how many arrived in all. An upload to a path given to `hold` is read but left
    unanswered until `release`."""

    def __init__(self, status=200, body=b"{}"):
        arrived = self.arrived = {}
        changed = self.changed = threading.Condition()
        self.total = 0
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
                    receiver.total += 1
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

        class Server(http.server.ThreadingHTTPServer):
            request_queue_size = socket.SOMAXCONN
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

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

    def wait_total(self, count, timeout):
        with self.changed:
            if not self.changed.wait_for(lambda: self.total >= count, timeout):
                raise NoUpload(f"{self.total} of {count} uploads within {timeout} s")

    def close(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()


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
        self.threads = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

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
                    try:
                        conn.sendall(view[:n])
                    except OSError:
                        return
                    sent += n
                    if not first:
                        self.after_cut += n

    def close(self):
        self.closing = True
        self.sock.close()
        for t in self.threads:
            t.join(5)


def handoff_payload(handoff_id, source, **members):
    payload = {"handoffId": handoff_id, "projectId": "p", "taskId": "t", "sourceNodeId": "n",
               "sourceVersionId": "v", "sourceMediaUrl": source, "createdBy": "bench"}
    payload.update(members)
    return payload


def post_handoff(port, handoff_id, source, timeout, **members):
    """POST /v1/handoffs to the bridge on `port` (never through a proxy the environment
    names); gives the status and the reply's JSON (None when it is no 2xx)."""
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/v1/handoffs",
        data=json.dumps(handoff_payload(handoff_id, source, **members)).encode(),
        method="POST", headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=timeout) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as e:
        return e.code, None


def exchange(port, request, timeout):
    """Sends `request` (whole bytes) on a connection of its own and returns every byte of the
    reply, read until the bridge closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        reply = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                return reply
            reply += piece


def raw_post(port, path, body, timeout):
    """One POST on its own connection, as HTTP/1.0; gives the status (0 when the connection
    failed or gave no reply)."""
    try:
        reply = exchange(port, f"POST {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                         f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
                         .encode() + body, timeout)
        return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else 0
    except OSError:
        return 0


def create_many(port, payloads, connections=8, timeout=60):
    """Posts every payload to POST /v1/handoffs, `connections` at a time; fails unless each
    was answered 201. Returns the seconds it took."""
    def create(payload):
        return raw_post(port, "/v1/handoffs", json.dumps(payload).encode(), timeout)

    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(connections) as pool:
        statuses = list(pool.map(create, payloads, chunksize=64))
    refused = [(p["handoffId"], s) for p, s in zip(payloads, statuses) if s != 201]
    if refused:
        raise RuntimeError(f"{len(refused)} creations refused, first {refused[:3]}")
    return time.monotonic() - t0
