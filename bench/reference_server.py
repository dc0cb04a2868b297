"""The Python reference for the bridge's HTTP benchmarks: the standard library's
ThreadingHTTPServer on 127.0.0.1, answering GET /health with the bridge's own reply bytes and
POST /v1/handoffs/check by the same rules as the bridge (clean the canvas key and the source
name, look for the file), each connection carrying one request.

Usage: reference_server.py PORT HEALTH_BODY_FILE HANDOFFS_DIR
"""

import json
import os
import re
import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RESERVED_RUNS = re.compile(r'[<>:"/\\|?*]+')
CANVAS_RUNS = re.compile(r"[^A-Za-z0-9._-]+")


def clean_canvas_key(value):
    key = CANVAS_RUNS.sub("_", str(value or "").strip()).strip(" .")
    return key[:180]


def clean_source_name(value):
    base = re.split(r"[\\/]", str(value or ""))[-1] if value else "source.mp4"
    if len(base) >= 2 and base[1] == ":":
        base = base[2:]
    name = RESERVED_RUNS.sub("_", base).strip(" .") or "source"
    dot = name.rfind(".")
    if dot <= 0 or dot == len(name) - 1:
        name += ".mp4"
    return name


class Handler(BaseHTTPRequestHandler):
    health_body = b""
    handoffs_dir = ""

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/health":
            self.reply(200, self.health_body)
        else:
            self.reply(404, b'{"error": "not_found"}')

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        payload = json.loads(self.rfile.read(length).decode("utf-8"))
        canvas = clean_canvas_key(payload.get("canvasKey"))
        if not canvas:
            out = {"available": True, "sourcePath": ""}
        else:
            name = clean_source_name(payload.get("sourceFileName"))
            target = os.path.join(self.handoffs_dir, canvas, "source", name)
            out = {"available": not os.path.lexists(target), "sourcePath": target,
                   "sourceFileName": name}
        self.reply(200, json.dumps(out, ensure_ascii=False, separators=(", ", ": ")).encode())


class Server(ThreadingHTTPServer):
    # The same listen backlog as the bridge, so that neither drops connections the other keeps.
    request_queue_size = socket.SOMAXCONN
    daemon_threads = True


def main():
    port, body_file, handoffs_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(body_file, "rb") as f:
        Handler.health_body = f.read()
    Handler.handoffs_dir = handoffs_dir
    with Server(("127.0.0.1", port), Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
