"""The platform's page, in a real headless Chromium, talking to the bridge with fetch().

A page served from http://127.0.0.1:8787 (a built-in allowed origin) reads health, checks a
source name and creates a handoff; the JSON POSTs force real CORS preflights. The same page
served from a port that is not allowed can read nothing and creates nothing.
"""

import html
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BRIDGE_EXE = Path(os.environ.get("BRIDGE_EXE") or REPO / "build" / "tevak-jianying-bridge")
CHROMIUM = shutil.which("chromium")

PAGE = """<!doctype html>
<html><body><pre id="out">pending</pre>
<script>
const bridge = "http://127.0.0.1:%(port)d";
async function call(method, path, body) {
  try {
    const init = {method};
    if (body !== undefined) {
      init.headers = {"Content-Type": "application/json"};
      init.body = JSON.stringify(body);
    }
    const reply = await fetch(bridge + path, init);
    return {status: reply.status, body: await reply.json()};
  } catch (e) {
    return {blocked: String(e)};
  }
}
(async () => {
  const results = {};
  results.health = await call("GET", "/health");
  results.check = await call("POST", "/v1/handoffs/check",
                             {canvasKey: "Scene #1", sourceFileName: "clip.mov"});
  results.create = await call("POST", "/v1/handoffs", {
    handoffId: "browser-1", projectId: "p1", taskId: "t1", sourceNodeId: "n1",
    sourceVersionId: "v1", sourceMediaUrl: "local/clip.mp4", createdBy: "page"});
  document.getElementById("out").textContent = "RESULT " + JSON.stringify(results);
})();
</script></body></html>
"""


# Any site can embed a sandboxed frame: its requests carry the origin "null". The frame
# reports what it got to the page's own server (a no-cors POST reaches it whatever the frame's
# origin), since a frame's document is not part of the dumped page.
SANDBOXED_PAGE = """<!doctype html>
<html><body>
<iframe sandbox="allow-scripts" srcdoc="%(frame)s"></iframe>
</body></html>
"""


def sandboxed_page(port: int, report_url: str) -> str:
    script = PAGE % {"port": port}
    script = script.replace(
        'document.getElementById("out").textContent = "RESULT " + JSON.stringify(results);',
        f'fetch("{report_url}", {{method: "POST", mode: "no-cors", '
        'body: JSON.stringify(results)});')
    return SANDBOXED_PAGE % {"frame": html.escape(script, quote=True)}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_for_port(port: int, deadline_s: float = 10.0) -> None:
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on port {port}")


class Quiet(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Reporting(Quiet):
    """Serves the page and keeps the body of every POST as a report."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.server.reports.append(body)
        self.send_response(204)
        self.end_headers()


@pytest.fixture
def bridge(tmp_path):
    port = free_port()
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"workspace_dir": str(tmp_path / "ws"), "listen_port": port,
                                  "jianying_executable": "", "export_poll_seconds": 5}))
    env = dict(os.environ, HOME=str(tmp_path), LOCALAPPDATA="")
    proc = subprocess.Popen([str(BRIDGE_EXE), "--config", str(config)], env=env, cwd=tmp_path)
    try:
        wait_for_port(port)
        yield port, tmp_path / "ws"
    finally:
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0


def serve_page(folder: Path, port: int):
    server = ThreadingHTTPServer(("127.0.0.1", port), partial(Quiet, directory=str(folder)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run_page(url: str, tmp_path: Path) -> dict:
    profile = tempfile.mkdtemp(dir=tmp_path)
    out = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-quic", f"--user-data-dir={profile}", "--virtual-time-budget=15000",
         "--dump-dom", url],
        capture_output=True, text=True, timeout=90)
    text = html.unescape(out.stdout)
    # The result stands in the page's first element; the scripts below it name the marker too.
    marker = '<pre id="out">RESULT '
    start = text.find(marker)
    assert start >= 0, f"the page did not finish: {out.stdout[-2000:]} {out.stderr[-2000:]}"
    return json.loads(text[start + len(marker):text.index("</pre>", start)])


pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")


def test_allowed_page_reads_health_checks_and_creates(bridge, tmp_path):
    port, workspace = bridge
    if not port_is_free(8787):
        pytest.skip("port 8787, the allowed page origin, is taken on this machine")
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text(PAGE % {"port": port})
    server = serve_page(site, 8787)
    try:
        results = run_page("http://127.0.0.1:8787/index.html", tmp_path)
    finally:
        server.shutdown()

    assert results["health"] == {"status": 200, "body": {
        "name": "TEVAK Jianying Bridge", "version": "0.1.1", "ok": True,
        "workspaceDir": str(workspace)}}
    assert results["check"]["status"] == 200
    assert results["check"]["body"]["available"] is True
    assert results["check"]["body"]["sourceFileName"] == "clip.mov"
    assert results["create"]["status"] == 201
    assert results["create"]["body"]["handoff"]["handoff_id"] == "browser-1"
    assert results["create"]["body"]["jianyingLaunchStatus"] == "not_configured"
    assert (workspace / "handoffs" / "browser-1" / "manifest.json").is_file()


def test_page_of_another_origin_reads_nothing_and_creates_nothing(bridge, tmp_path):
    port, workspace = bridge
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text(PAGE % {"port": port})
    page_port = free_port()
    server = serve_page(site, page_port)
    try:
        results = run_page(f"http://127.0.0.1:{page_port}/index.html", tmp_path)
    finally:
        server.shutdown()

    for name in ("health", "check", "create"):
        assert "blocked" in results[name], (name, results[name])
    assert list((workspace / "handoffs").iterdir()) == []


def test_sandboxed_frame_of_any_site_reads_nothing_and_creates_nothing(bridge, tmp_path):
    """The frame's requests carry Origin "null", which is allowed only when configured."""
    port, workspace = bridge
    site = tmp_path / "site"
    site.mkdir()
    page_port = free_port()
    (site / "index.html").write_text(
        sandboxed_page(port, f"http://127.0.0.1:{page_port}/report"))
    server = ThreadingHTTPServer(("127.0.0.1", page_port), partial(Reporting, directory=str(site)))
    server.reports = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(dir=tmp_path)
    browser = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-quic", f"--user-data-dir={profile}", "--remote-debugging-port=0",
         f"http://127.0.0.1:{page_port}/index.html"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not server.reports and time.monotonic() < deadline and browser.poll() is None:
            time.sleep(0.05)
    finally:
        browser.kill()
        browser.wait(10)
        server.shutdown()
    assert server.reports, "the frame did not report"
    results = json.loads(server.reports[0])
    for name in ("health", "check", "create"):
        assert "blocked" in results[name], (name, results[name])
    assert list((workspace / "handoffs").iterdir()) == []
