"""The bridge among the programs it meets: curl, Python's and Node's HTTP clients as a
platform's tools call it, and nginx as the web server in front of a platform (proxying to the
platform's application, and serving its media files itself)."""

import hashlib
import json
import shutil
import subprocess
import textwrap
import time
from http.client import HTTPConnection
from pathlib import Path

import pytest

from conftest import drop_export, free_port, payload, return_path, wait_until
from fake_platform import port_accepts

TOKEN = "peer-token"
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}
MEDIA = bytes(range(256)) * 4096  # 1 MiB


def payload_bytes(**members) -> bytes:
    return json.dumps(payload(**members), ensure_ascii=False).encode()


# --------------------------------------------------------------------------
# clients calling the bridge
# --------------------------------------------------------------------------

def curl(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["curl", "-sS", "--noproxy", "", *args], capture_output=True,
                          timeout=60)


def test_curl_asks_by_head_through_a_proxy_and_sends_chunked(bridge):
    b = bridge({})
    base = f"http://127.0.0.1:{b.port}"
    head = curl("-I", f"{base}/health")
    assert head.returncode == 0, head.stderr
    assert head.stdout.startswith(b"HTTP/1.0 200"), head.stdout
    assert b"content-length:" in head.stdout.lower()

    # A client set to use a proxy names the server in the request line: the bridge serves it.
    proxied = curl("-x", base, f"{base}/health")
    assert proxied.returncode == 0 and json.loads(proxied.stdout)["ok"] is True, proxied

    # A body from a pipe, whose length curl does not know, goes in chunks.
    created = subprocess.run(
        ["curl", "-sS", "-w", "\n%{http_code}", "-H", "Content-Type: application/json", "-H",
         "Transfer-Encoding: chunked", "--data-binary", "@-", f"{base}/v1/handoffs"],
        input=payload_bytes(handoffId="h-curl"), capture_output=True, timeout=60)
    body, _, status = created.stdout.rpartition(b"\n")
    assert status == b"201", created
    assert json.loads(body)["handoff"]["handoff_id"] == "h-curl"


def test_python_sends_a_body_in_chunks(bridge):
    b = bridge({})
    data = payload_bytes(handoffId="h-python")
    conn = HTTPConnection("127.0.0.1", b.port, timeout=30)
    conn.request("POST", "/v1/handoffs", body=iter([data[:10], data[10:50], data[50:]]),
                 headers={"Content-Type": "application/json"}, encode_chunked=True)
    reply = conn.getresponse()
    assert reply.status == 201, reply.read()
    assert json.loads(reply.read())["handoff"]["handoff_id"] == "h-python"
    conn.close()


NODE_CLIENT = textwrap.dedent("""
    const http = require("node:http");
    const [port, body] = [Number(process.argv[2]), process.argv[3]];
    function post(pieces) {
      return new Promise((resolve, reject) => {
        // No length given: Node sends the body in chunks, as it does for a stream.
        const req = http.request({host: "127.0.0.1", port, method: "POST", path: "/v1/handoffs",
                                  headers: {"Content-Type": "application/json"}}, (res) => {
          let text = "";
          res.on("data", (c) => text += c);
          res.on("end", () => resolve({status: res.statusCode, body: text}));
        });
        req.on("error", reject);
        for (const p of pieces) req.write(p);
        req.end();
      });
    }
    (async () => {
      const created = await post([body.slice(0, 7), body.slice(7)]);
      const health = await fetch(`http://127.0.0.1:${port}/health`, {method: "HEAD"});
      const config = await fetch(`http://127.0.0.1:${port}/v1/config`);
      console.log(JSON.stringify({created, head: health.status,
                                  headLength: health.headers.get("content-length"),
                                  config: config.status}));
    })().catch((e) => { console.error(e); process.exit(1); });
""")


def test_node_sends_chunks_and_asks_by_head(bridge, tmp_path):
    node = shutil.which("node") or shutil.which("nodejs")
    assert node, "Node.js is installed by scripts/install-deps.sh"
    b = bridge({})
    script = tmp_path / "client.js"
    script.write_text(NODE_CLIENT)
    done = subprocess.run([node, str(script), str(b.port),
                           payload_bytes(handoffId="h-node").decode()],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["created"]["status"] == 201, got
    assert json.loads(got["created"]["body"])["handoff"]["handoff_id"] == "h-node"
    assert got["head"] == 200 and int(got["headLength"]) > 0
    assert got["config"] == 200


# --------------------------------------------------------------------------
# nginx in front of the platform
# --------------------------------------------------------------------------

class Nginx:
    """nginx on a port of its own: /media/ from a folder, the rest proxied to `upstream`."""

    def __init__(self, folder: Path, upstream: str):
        self.port = free_port()
        self.folder = folder
        self.files = folder / "files"
        (self.files / "media").mkdir(parents=True)
        conf = folder / "nginx.conf"
        conf.write_text(textwrap.dedent(f"""
            # The files of the test are the test user's: the workers read them as that user.
            user root;
            worker_processes 1;
            daemon off;
            pid {folder}/nginx.pid;
            error_log {folder}/error.log;
            events {{ worker_connections 64; }}
            http {{
              access_log {folder}/access.log;
              client_body_temp_path {folder}/body;
              proxy_temp_path {folder}/proxy;
              fastcgi_temp_path {folder}/fastcgi;
              uwsgi_temp_path {folder}/uwsgi;
              scgi_temp_path {folder}/scgi;
              server {{
                listen 127.0.0.1:{self.port};
                client_max_body_size 64m;
                location /media/ {{ root {self.files}; }}
                location / {{
                  proxy_pass {upstream};
                  proxy_set_header Host $http_host;
                  proxy_http_version 1.1;
                }}
              }}
            }}
        """))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.process = subprocess.Popen([nginx, "-c", str(conf), "-p", str(folder)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(lambda: port_accepts(self.port) or self.process.poll() is not None,
                   timeout=20, what="nginx listening")
        assert self.process.poll() is None, self.process.stderr.read()

    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)


@pytest.fixture
def nginx(tmp_path, platform):
    server = Nginx(tmp_path / "nginx", platform.origin)
    yield server
    server.stop()


def test_nginx_in_front_of_the_platform(bridge, platform, nginx):
    """The source comes from nginx's own files (with its Range and validators) or through it
    from the application; the return goes through it. The token reaches the platform behind."""
    (nginx.files / "media" / "镜头 1.mp4").write_bytes(MEDIA)
    platform.serve_media("/app/clip.mp4", MEDIA[::-1])
    b = bridge(dict(FAST, platform_base_url=nginx.origin, access_token=TOKEN))

    served = b.create(payload(handoffId="h-static", sourceMediaUrl="/media/镜头 1.mp4"))
    assert served.status == 201, served
    assert Path(served.json()["sourcePath"]).read_bytes() == MEDIA
    proxied = b.create(payload(handoffId="h-proxied", sourceMediaUrl="/app/clip.mp4"))
    assert proxied.status == 201, proxied
    assert Path(proxied.json()["sourcePath"]).read_bytes() == MEDIA[::-1]
    [got] = platform.requests_to("/app/clip.mp4")
    assert got.header_all("Authorization") == [f"Bearer {TOKEN}"]

    export = drop_export(b, b.exports_dir, "h-proxied__cut.mp4", b"e" * 300000)
    path = return_path("proj-77", "h-proxied")
    [upload] = platform.wait_for(
        lambda reqs: [r for r in reqs if r.method == "POST" and r.path == path] or None,
        timeout=30, what="the return through nginx")
    sent = export.read_bytes()
    assert upload.body_sha256 == hashlib.sha256(sent).hexdigest()
    assert upload.header_all("Authorization") == [f"Bearer {TOKEN}"]
    wait_until(lambda: any(e.get("state") == "returned"
                           for e in b.get("/v1/activity").json()["exports"]),
               timeout=30, what="the export shown as returned")
