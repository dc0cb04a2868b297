"""The platform's page, in a real headless Chromium, talking to the bridge through the client
module (clients/bridge-client.js).

A page served from http://127.0.0.1:8787 (a built-in allowed origin) finds the bridge, checks
a source name and creates a handoff; the JSON POSTs force real CORS preflights. The same page
served from a port that is not allowed, or in a sandboxed frame, is told the bridge does not
allow its origin, reads nothing and creates nothing.

The bridge's own status page is looked at, and its buttons are clicked with the mouse, through
Chromium's DevTools protocol over the pipe Chromium opens for it (no extra package needed).
"""

import fcntl
import hashlib
import html
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
if str(REPO / "tests" / "e2e") not in sys.path:
    sys.path.insert(0, str(REPO / "tests" / "e2e"))
from containers import media  # noqa: E402
BRIDGE_EXE = Path(os.environ.get("BRIDGE_EXE") or REPO / "build" / "tevak-jianying-bridge")
CHROMIUM = shutil.which("chromium")

CLIENT = REPO / "clients" / "bridge-client.js"

# The platform's page, calling through the client module as the README shows it; the result
# goes where `report` says (the page's first element, or a POST to the page's server).
PAGE = """<!doctype html>
<html><body><pre id="out">pending</pre>
<script type="module">
import {createBridgeClient} from "%(client)s";
const bridge = createBridgeClient({baseUrl: "http://127.0.0.1:%(port)d"});
const results = {};
results.probe = await bridge.probe();
results.check = await bridge.check({canvasKey: "Scene #1", sourceFileName: "clip.mov"});
results.create = await bridge.createHandoff({
  handoffId: "browser-1", projectId: "p1", taskId: "t1", sourceNodeId: "n1",
  sourceVersionId: "v1", sourceMediaUrl: "local/clip.mp4", createdBy: "page"});
%(report)s
</script></body></html>
"""
IN_PAGE = 'document.getElementById("out").textContent = "RESULT " + JSON.stringify(results);'


def page(port: int, client: str = "./bridge-client.js", report: str = IN_PAGE) -> str:
    return PAGE % {"port": port, "client": client, "report": report}


def put_site(folder: Path, text: str):
    folder.mkdir(exist_ok=True)
    (folder / "index.html").write_text(text)
    shutil.copy(CLIENT, folder / "bridge-client.js")


# Any site can embed a sandboxed frame: its requests carry the origin "null". The frame
# reports what it got to the page's own server (a no-cors POST reaches it whatever the frame's
# origin), since a frame's document is not part of the dumped page.
SANDBOXED_PAGE = """<!doctype html>
<html><body>
<iframe sandbox="allow-scripts" srcdoc="%(frame)s"></iframe>
</body></html>
"""


def sandboxed_page(port: int, page_url: str) -> str:
    # The frame's origin is opaque: it takes the module by its whole address, which the page's
    # server offers to any origin.
    script = page(port, client=f"{page_url}/bridge-client.js",
                  report=f'fetch("{page_url}/report", {{method: "POST", mode: "no-cors", '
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
    """Serves the page (its files to any origin) and keeps the body of every POST as a
    report."""

    def end_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        super().end_headers()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.server.reports.append(body)
        self.send_response(204)
        self.end_headers()


def start_bridge(tmp_path: Path, env=None, **members):
    """Starts the executable with its configuration in `tmp_path` (workspace `ws`, no editor,
    the members given on top) and waits until it listens; gives the process and its port."""
    port = free_port()
    config = {"workspace_dir": str(tmp_path / "ws"), "listen_port": port,
              "jianying_executable": "", "export_poll_seconds": 5}
    config.update(members)
    (tmp_path / "config.json").write_text(json.dumps(config))
    env = dict(os.environ, HOME=str(tmp_path), LOCALAPPDATA="", **(env or {}))
    proc = subprocess.Popen([str(BRIDGE_EXE), "--config", str(tmp_path / "config.json")],
                            env=env, cwd=tmp_path)
    try:
        wait_for_port(port)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return proc, port


def stop_bridge(proc):
    """Stops a bridge as Ctrl+C does; it must end cleanly."""
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=10) == 0


@pytest.fixture
def bridge(tmp_path):
    proc, port = start_bridge(tmp_path)
    try:
        yield port, tmp_path / "ws"
    finally:
        stop_bridge(proc)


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


def test_allowed_page_finds_the_bridge_checks_and_creates(bridge, tmp_path):
    port, workspace = bridge
    if not port_is_free(8787):
        pytest.skip("port 8787, the allowed page origin, is taken on this machine")
    site = tmp_path / "site"
    put_site(site, page(port))
    server = serve_page(site, 8787)
    try:
        results = run_page("http://127.0.0.1:8787/index.html", tmp_path)
    finally:
        server.shutdown()

    assert results["probe"] == {"state": "running", "name": "TEVAK Jianying Bridge",
                                "version": "0.1.1", "workspaceDir": str(workspace)}, results
    assert results["check"]["ok"] is True and results["check"]["status"] == 200, results
    assert results["check"]["body"]["available"] is True
    assert results["check"]["body"]["sourceFileName"] == "clip.mov"
    assert results["create"]["status"] == 201, results
    assert results["create"]["body"]["handoff"]["handoff_id"] == "browser-1"
    assert results["create"]["body"]["jianyingLaunchStatus"] == "not_configured"
    assert (workspace / "handoffs" / "browser-1" / "manifest.json").is_file()


def assert_refused_origin(results: dict):
    """The bridge answers, but not to this origin: the page is told so, and gets nothing."""
    assert results["probe"]["state"] == "origin_not_allowed", results
    for name in ("check", "create"):
        assert results[name]["ok"] is False and results[name]["status"] == 0, (name, results)
        assert results[name]["error"] == "origin_not_allowed", (name, results)
        assert "body" not in results[name], (name, results)


def test_page_of_another_origin_reads_nothing_and_creates_nothing(bridge, tmp_path):
    port, workspace = bridge
    site = tmp_path / "site"
    put_site(site, page(port))
    page_port = free_port()
    server = serve_page(site, page_port)
    try:
        results = run_page(f"http://127.0.0.1:{page_port}/index.html", tmp_path)
    finally:
        server.shutdown()

    assert_refused_origin(results)
    assert list((workspace / "handoffs").iterdir()) == []


def test_sandboxed_frame_of_any_site_reads_nothing_and_creates_nothing(bridge, tmp_path):
    """The frame's requests carry Origin "null", which is allowed only when configured."""
    port, workspace = bridge
    site = tmp_path / "site"
    page_port = free_port()
    put_site(site, sandboxed_page(port, f"http://127.0.0.1:{page_port}"))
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
    assert_refused_origin(json.loads(server.reports[0]))
    assert list((workspace / "handoffs").iterdir()) == []


class SlowPlatform(Quiet):
    """Serves a source that stops after 3 MiB until `release` is set, and refuses returns."""

    def do_GET(self):
        size = 8 * 1024 * 1024
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.write(b"\0" * (3 * 1024 * 1024))
        self.wfile.flush()
        self.server.release.wait(60)
        try:
            self.wfile.write(b"\0" * (size - 3 * 1024 * 1024))
        except OSError:
            pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(500)
        self.send_header("Content-Length", "0")
        self.end_headers()


def post_json(port: int, path: str, body: dict) -> int:
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=60) as reply:
            return reply.status
    except urllib.error.HTTPError as e:
        return e.code


def activity(port: int) -> dict:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/v1/activity", timeout=10) as reply:
        return json.loads(reply.read())


def test_status_page_shows_progress_and_failures(tmp_path):
    """The page at "/" in a real browser: a download's progress and an export's failure reason
    are on it. A screenshot is kept in the build folder's test-artifacts for people to see."""
    platform = ThreadingHTTPServer(("127.0.0.1", 0), SlowPlatform)
    platform.release = threading.Event()
    threading.Thread(target=platform.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{platform.server_address[1]}"
    bridge, port = start_bridge(tmp_path, export_poll_seconds=0.5, export_stable_seconds=0.3)
    creation = None
    try:
        common = {"projectId": "p1", "taskId": "t1", "sourceNodeId": "n1",
                  "sourceVersionId": "v1", "createdBy": "page", "handoffToken": "tok"}
        for hid in ("ep-101", "ep-102"):
            assert post_json(port, "/v1/handoffs", dict(
                common, handoffId=hid, sourceMediaUrl="local/clip.mp4",
                returnUrl=f"{base}/ret/{hid}")) == 201
        exports = tmp_path / "ws" / "exports"
        (exports / "ep-101__final.mp4").write_bytes(media(b"x" * 4096, ".mp4"))
        creation = threading.Thread(target=post_json, args=(port, "/v1/handoffs", dict(
            common, handoffId="ep-103", sourceMediaUrl=f"{base}/media/take3.mp4")))
        creation.start()

        def ready():
            feed = activity(port)
            return feed["transfers"] and any(e["state"] == "failed" for e in feed["exports"])
        deadline = time.monotonic() + 30
        while not ready():
            assert time.monotonic() < deadline, activity(port)
            time.sleep(0.1)

        artifacts = BRIDGE_EXE.parent / "test-artifacts"
        artifacts.mkdir(exist_ok=True)
        shot = artifacts / "status-page.png"
        profile = tempfile.mkdtemp(dir=tmp_path)
        chromium = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-quic", f"--user-data-dir={profile}",
                    "--virtual-time-budget=4000", "--hide-scrollbars"]
        dom = subprocess.run([*chromium, "--dump-dom", f"http://127.0.0.1:{port}/"],
                             capture_output=True, text=True, timeout=90).stdout
        subprocess.run([*chromium, "--window-size=1280,1000", f"--screenshot={shot}",
                        f"http://127.0.0.1:{port}/"], capture_output=True, timeout=90)
    finally:
        platform.release.set()
        if creation is not None:
            creation.join(60)
        stop_bridge(bridge)
        platform.shutdown()

    assert "version 0.1.1" in dom, dom[-2000:]
    assert "<progress" in dom and "take3.mp4" in dom, dom[-3000:]
    assert "3.0 MiB of 8.0 MiB" in dom, dom[-3000:]
    # The platform's reply, not the bridge's own wording of it; the state in plain words.
    assert "The platform replied: 500" in dom and 'class="state-failed"' in dom, dom[-3000:]
    assert "Not sent yet" in dom, dom[-3000:]
    assert shot.exists() and shot.stat().st_size > 10000


# --------------------------------------------------------------------------
# the status page's buttons, clicked in a browser that the test steers
# --------------------------------------------------------------------------

def poll(probe, timeout: float, what: str):
    """Calls probe until it returns something truthy; fails at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


class DevTools:
    """A headless Chromium steered over --remote-debugging-pipe: the browser reads commands
    from its fd 3 and writes replies and events to its fd 4, each a JSON text ended by NUL.
    `launcher` is a command that runs Chromium (its arguments follow), e.g. in a namespace."""

    def __init__(self, tmp_path: Path, flags: tuple = (), launcher: tuple = ()):
        to_browser, self._to = os.pipe()
        self._from, from_browser = os.pipe()
        # Above fd 9 and closed on exec, so that moving them to 3 and 4 cannot overwrite them.
        child_in = fcntl.fcntl(to_browser, fcntl.F_DUPFD_CLOEXEC, 10)
        child_out = fcntl.fcntl(from_browser, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(to_browser)
        os.close(from_browser)

        def as_fds_3_and_4():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        profile = tempfile.mkdtemp(dir=tmp_path)
        # close_fds=False keeps the two moved fds; every other fd of this process is
        # close-on-exec already.
        self.process = subprocess.Popen(
            [*launcher, CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-quic", "--disable-background-timer-throttling",
             "--disable-renderer-backgrounding", "--window-size=1600,1000",
             f"--user-data-dir={profile}", *flags, "--remote-debugging-pipe", "about:blank"],
            preexec_fn=as_fds_3_and_4, close_fds=False,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(child_in)
        os.close(child_out)
        self._next_id = 0
        self._replies = {}
        self.events = []
        self._ended = False
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        pending = b""
        try:
            while True:
                try:
                    chunk = os.read(self._from, 1 << 16)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                pending += chunk
                *messages, pending = pending.split(b"\0")
                with self._changed:
                    for raw in messages:
                        message = json.loads(raw)
                        if "id" in message:
                            self._replies[message["id"]] = message
                        else:
                            self.events.append(message)
                    self._changed.notify_all()
        finally:  # a waiting call fails at once instead of at its deadline
            with self._changed:
                self._ended = True
                self._changed.notify_all()

    def call(self, method: str, params: dict = None, session: str = None,
             timeout: float = 30.0) -> dict:
        with self._changed:
            self._next_id += 1
            ident = self._next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        os.write(self._to, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._changed:
            while ident not in self._replies:
                left = deadline - time.monotonic()
                assert left > 0 and not self._ended, f"Chromium did not answer {method}"
                self._changed.wait(left)
            reply = self._replies.pop(ident)
        assert "error" not in reply, (method, reply["error"])
        return reply["result"]

    def open(self, url: str) -> "Tab":
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget",
                            {"targetId": target, "flatten": True})["sessionId"]
        tab = Tab(self, session)
        tab.call("Network.enable")
        tab.call("Page.enable")
        tab.call("Page.navigate", {"url": url})
        # From here on, scripts run in the new document, though it may still be parsing.
        poll(lambda: any(e["frame"]["url"] == url and "parentId" not in e["frame"]
                         for e in tab.event("Page.frameNavigated")), 30, f"Chromium to open {url}")
        return tab

    def close(self):
        try:
            if self.process.poll() is None and not self._ended:
                self.call("Browser.close", timeout=10)
            self.process.wait(10)
        except (AssertionError, OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait(10)
        finally:
            os.close(self._to)
            self._reader.join(10)  # the browser has gone, so its end of the pipe is closed
            if not self._reader.is_alive():
                os.close(self._from)


class Tab:
    def __init__(self, tools: DevTools, session: str):
        self.tools = tools
        self.session = session

    def call(self, method: str, params: dict = None) -> dict:
        return self.tools.call(method, params, session=self.session)

    def evaluate(self, expression: str):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        assert "exceptionDetails" not in result, result["exceptionDetails"]
        return result["result"].get("value")

    def click(self, x: float, y: float):
        """A left click with the mouse, as a person makes it."""
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                                   "buttons": 1 if kind == "mousePressed" else 0,
                                                   "clickCount": 1})

    def event(self, method: str, **params):
        """The events of this tab named `method` whose params hold `params`."""
        with self.tools._changed:
            return [e["params"] for e in self.tools.events
                    if e.get("sessionId") == self.session and e["method"] == method
                    and all(e["params"].get(k) == v for k, v in params.items())]


# Reads the exports table as the page shows it: each row by its export's path, each cell by
# its class (the same in both languages).
EXPORT_ROWS = """(() => {
  const rows = {};
  for (const tr of document.querySelectorAll("#exports tr[data-path]")) {
    const row = {stateClass: tr.className};
    for (const td of tr.cells) row[td.className] = td.textContent;
    row.detailLines = [...tr.querySelectorAll("td.details div")].map((d) => d.textContent);
    row.buttons = [...tr.querySelectorAll("button")].map((b) => [b.className, b.textContent]);
    rows[tr.dataset.path] = row;
  }
  return rows;
})()"""

# Waits for the page's next redraw of the exports table, then gives where the button of class
# %(cls)s in the row of file %(path)s is on screen. Right after a redraw the next one is about a
# second away, so the button clicked is the button measured.
BUTTON_AT = """new Promise((resolve) => {
  const body = document.getElementById("exports");
  const redraw = new MutationObserver(() => {
    redraw.disconnect();
    const row = [...body.rows].find((tr) => tr.dataset.path === %(path)s);
    const button = row && row.querySelector("button." + %(cls)s);
    if (!button) return resolve(null);
    button.scrollIntoView({block: "center", inline: "center"});
    const box = button.getBoundingClientRect();
    resolve({x: box.left + box.width / 2, y: box.top + box.height / 2,
             text: button.textContent, disabled: button.disabled});
  });
  redraw.observe(body, {childList: true});
})"""


class ReturnPlatform(Quiet):
    """Takes returned exports: keeps each upload and answers what its path is set to answer."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        server = self.server
        with server.lock:
            server.uploads.append({"path": self.path, "arrived": time.monotonic(),
                                   "arrived_wall": time.time(),
                                   "sha256": hashlib.sha256(body).hexdigest()})
            status, answer = server.answers.get(self.path, server.refusal)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


STORAGE_DOWN = b'{"error":"storage unavailable"}'
ACCEPTED = b'{"ok": true}'


def test_status_page_retries_and_skips_a_refused_export(tmp_path):
    """An export the platform refuses pauses after three attempts; the page's "Retry now" sends
    it at once. Another one, refused too, is held back with "Skip" and then sent with
    "Send it". Every button is clicked with the mouse in the real page."""
    platform = ThreadingHTTPServer(("127.0.0.1", 0), ReturnPlatform)
    platform.lock = threading.Lock()
    platform.uploads = []
    platform.answers = {}
    platform.refusal = (500, STORAGE_DOWN)
    threading.Thread(target=platform.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{platform.server_address[1]}"
    # With its platform configured: without one the page would tell that first.
    bridge, port = start_bridge(tmp_path, export_poll_seconds=0.5, export_stable_seconds=0.3,
                                platform_base_url=base)
    own = f"http://127.0.0.1:{port}"
    workspace = tmp_path / "ws"
    browser = None

    def uploads(hid: str) -> list:
        with platform.lock:
            return [u for u in platform.uploads if u["path"] == f"/ret/{hid}"]

    def answer(hid: str, status: int, body: bytes):
        with platform.lock:
            platform.answers[f"/ret/{hid}"] = (status, body)

    def entry(export: str):
        return next((e for e in activity(port)["exports"] if e["path"] == export), None)

    def returned(hid: str) -> dict:
        manifest = workspace / "handoffs" / hid / "manifest.json"
        return json.loads(manifest.read_text(encoding="utf-8")).get("returned_exports", {})

    def row(export: str, what: str, holds):
        """The export's row on the page, once holds(row) is true."""
        def probe():
            shown = page.evaluate(EXPORT_ROWS).get(export)
            return shown if shown is not None and holds(shown) else None
        try:
            return poll(probe, 10, f"the page to show {what}")
        except AssertionError as e:
            raise AssertionError(f"{e}; it shows {page.evaluate(EXPORT_ROWS)}") from None

    def refused_three_times(hid: str, data: bytes):
        staging = tmp_path / "staging"
        staging.mkdir(exist_ok=True)
        (staging / hid).write_bytes(media(data, ".mp4"))
        (workspace / "exports").mkdir(parents=True, exist_ok=True)
        export = workspace / "exports" / f"{hid}__final.mp4"
        os.replace(staging / hid, export)  # all at once, as a renderer's last rename
        export = str(export)
        poll(lambda: len(uploads(hid)) >= 3, 20, f"three uploads of {hid}")
        paused = poll(lambda: (e := entry(export)) is not None and e["attempts"] == 3 and e,
                      10, f"{export} in the feed with three attempts")
        assert paused["state"] == "failed", paused
        assert paused["nextAttempt"] - time.time() > 15, f"the export is not paused: {paused}"
        shown = row(export, "the refusal",
                    lambda r: any(line.startswith("Attempts: 3 · next attempt")
                                  for line in r["detailLines"]))
        assert shown["state"] == "Not sent yet" and shown["stateClass"] == "state-failed", shown
        assert shown["file"] == f"{hid}__final.mp4", shown
        assert "The platform replied: storage unavailable (500)" in shown["detailLines"], shown
        assert shown["buttons"] == [["retry", "Retry now"], ["skip", "Skip"]], shown
        assert len(uploads(hid)) == 3
        return export

    def click(export: str, cls: str, text: str, action: str) -> float:
        """Clicks the button; checks the page posted the export's path from its own origin
        and the bridge took it. Gives the moment of the click."""
        spot = page.evaluate(BUTTON_AT % {"path": json.dumps(export), "cls": json.dumps(cls)})
        assert spot and spot["text"] == text and not spot["disabled"], spot
        clicked = time.monotonic()
        page.click(spot["x"], spot["y"])
        url = f"{own}/v1/exports/{action}"

        def posted():
            return [e for e in page.event("Network.requestWillBeSent")
                    if e["request"]["url"] == url
                    and json.loads(e["request"].get("postData") or "null") == {"path": export}]
        sent = poll(posted, 10, f"the page to post to {url}")
        assert len(sent) == 1 and sent[0]["request"]["method"] == "POST", sent
        rid = sent[0]["requestId"]
        poll(lambda: page.event("Network.loadingFinished", requestId=rid), 10, "the reply")
        headers = poll(lambda: page.event("Network.requestWillBeSentExtraInfo", requestId=rid),
                       10, "the headers sent")[0]["headers"]
        assert {k.lower(): v for k, v in headers.items()}.get("origin") == own, headers
        status = page.event("Network.responseReceived", requestId=rid)[0]["response"]["status"]
        body = page.call("Network.getResponseBody", {"requestId": rid})["body"]
        assert (status, json.loads(body)) == (200, {"path": export, "action": action})
        return clicked

    try:
        common = {"projectId": "p1", "taskId": "t1", "sourceNodeId": "n1",
                  "sourceVersionId": "v1", "createdBy": "page", "handoffToken": "tok",
                  "sourceMediaUrl": "local/clip.mp4"}
        for hid in ("ep-201", "ep-202"):
            assert post_json(port, "/v1/handoffs",
                             dict(common, handoffId=hid, returnUrl=f"{base}/ret/{hid}")) == 201
        # The page is open before anything is refused, so a slow browser start costs no time
        # between the pause and the clicks.
        browser = DevTools(tmp_path)
        page = browser.open(f"{own}/")
        # The document may still be parsing: no banner yet is not yet.
        poll(lambda: page.evaluate('document.getElementById("banner")?.className')
             == "banner ok", 30, "the page to show the bridge running")

        # "Retry now": sent at once, not when the pause ends; the return is recorded
        first = b"1" * 4096
        export = refused_three_times("ep-201", first)
        answer("ep-201", 200, ACCEPTED)
        clicked = click(export, "retry", "Retry now", "retry")
        fourth = poll(lambda: uploads("ep-201")[3:], 5, "a fourth upload after the click")[0]
        assert fourth["arrived"] - clicked < 5
        assert fourth["sha256"] == hashlib.sha256(media(first, ".mp4")).hexdigest()
        poll(lambda: returned("ep-201").get("ep-201__final.mp4") == fourth["sha256"], 10,
             "the manifest to record the return")
        shown = row(export, "it returned", lambda r: r["state"] == "Back on the platform")
        assert shown["buttons"] == [], shown

        # "Skip": held back, nothing more is sent and nothing recorded; "Send it" sends it
        second = b"2" * 4096
        export = refused_three_times("ep-202", second)
        click(export, "skip", "Skip", "skip")
        poll(lambda: entry(export)["state"] == "skipped", 10, "the feed to show it skipped")
        shown = row(export, "it skipped", lambda r: r["state"] == "Held back")
        assert shown["stateClass"] == "state-skipped", shown
        assert shown["buttons"] == [["retry", "Send it"]], shown
        quiet_until = time.monotonic() + 3
        while time.monotonic() < quiet_until:
            assert len(uploads("ep-202")) == 3, "a skipped export was sent again"
            time.sleep(0.05)
        assert entry(export)["state"] == "skipped"
        assert "ep-202__final.mp4" not in returned("ep-202")

        answer("ep-202", 200, ACCEPTED)
        clicked = click(export, "retry", "Send it", "retry")
        fourth = poll(lambda: uploads("ep-202")[3:], 5, "an upload after \"Send it\"")[0]
        assert fourth["arrived"] - clicked < 5
        assert fourth["sha256"] == hashlib.sha256(media(second, ".mp4")).hexdigest()
        poll(lambda: returned("ep-202").get("ep-202__final.mp4") == fourth["sha256"], 10,
             "the manifest to record the return")
        row(export, "it returned",
            lambda r: r["state"] == "Back on the platform" and r["buttons"] == [])
    finally:
        if browser is not None:
            browser.close()
        stop_bridge(bridge)
        platform.shutdown()
