"""A forward proxy on 127.0.0.1 that asks for credentials, as a studio's does."""

import base64
import http.server
import select
import socket
import threading
import urllib.parse
from http.client import HTTPConnection as Upstream


class AuthProxy:
    """A forward proxy on 127.0.0.1 as a studio's would be: plain requests in absolute form and
    CONNECT tunnels, each only with Basic credentials `user:password` (407 otherwise)."""

    def __init__(self, user: str, password: str):
        expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        self.seen = []  # (method, target, Proxy-Authorization or None)
        seen = self.seen

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def allowed(self) -> bool:
                got = self.headers.get("Proxy-Authorization")
                seen.append((self.command, self.path, got))
                if got == expected:
                    return True
                self.send_response(407)
                self.send_header("Proxy-Authenticate", 'Basic realm="studio"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return False

            def do_CONNECT(self):
                if not self.allowed():
                    return
                host, port = self.path.rsplit(":", 1)
                upstream = socket.create_connection((host, int(port)), timeout=30)
                self.send_response(200)
                self.end_headers()
                ends = [self.connection, upstream]
                while True:
                    ready, _, _ = select.select(ends, [], [], 30)
                    if not ready:
                        break
                    data = b""
                    for end in ready:
                        data = end.recv(65536)
                        if not data:
                            break
                        (upstream if end is self.connection else self.connection).sendall(data)
                    if not data:
                        break
                upstream.close()
                self.close_connection = True

            def forward(self):
                if not self.allowed():
                    return
                target = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("proxy-authorization", "proxy-connection")}
                conn = Upstream(target.hostname, target.port, timeout=30)
                conn.request(self.command, target.path + (f"?{target.query}" if target.query
                                                          else ""), body=body, headers=headers)
                reply = conn.getresponse()
                data = reply.read()
                self.send_response(reply.status)
                for k, v in reply.getheaders():
                    if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                conn.close()

            do_GET = do_POST = do_HEAD = forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def address(self, credentials: bool = True) -> str:
        return f"http://{'studio:pass%20word@' if credentials else ''}127.0.0.1:{self.port}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
