"""The platform's page on a public HTTPS origin reaching the bridge on 127.0.0.1, under
Chromium's Local Network Access rules, through the client module the platform's page uses
(clients/bridge-client.js).

Chromium is told to treat the page's address as public (--ip-address-space-overrides) and to
trust the page's test certificate by its key (--ignore-certificate-errors-spki-list), so the
page is a secure public context, exactly as the platform's real page is. A request from it to
127.0.0.1 then needs the person's permission, or an enterprise policy that grants it. With the
permission granted (through the DevTools protocol, as a person's click would) or granted by
policy, the page finds the bridge and creates a handoff; with it denied, or blocked by policy,
the page is told it was blocked and nothing is created.
"""

import base64
import hashlib
import json
import shutil
import ssl
import subprocess
import threading
import urllib.request
from functools import partial
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from test_browser import (CHROMIUM, DevTools, Quiet, free_port, poll, start_bridge,
                          stop_bridge)

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

CLIENT = Path(__file__).resolve().parents[2] / "clients" / "bridge-client.js"

# The page imports the module as the platform's page would; each run() makes a client with the
# options the test gives (JSON) and reports every outcome.
PAGE = """<!doctype html>
<html><body>
<script type="module">
import {createBridgeClient} from "./bridge-client.js";
const payload = {
  handoffId: "lna-1", projectId: "p1", taskId: "t1", sourceNodeId: "n1",
  sourceVersionId: "v1", sourceMediaUrl: "local/clip.mp4", createdBy: "page"};
window.run = async (options) => {
  const bridge = createBridgeClient({baseUrl: "http://127.0.0.1:%(port)d", ...options});
  const results = {};
  results.probe = await bridge.probe();
  results.check = await bridge.check({canvasKey: "Scene #1", sourceFileName: "clip.mov"});
  results.create = await bridge.createHandoff(payload);
  return results;
};
window.createOnce = async (options, body) => {
  const bridge = createBridgeClient({baseUrl: "http://127.0.0.1:%(port)d", ...options});
  const started = performance.now();
  const result = await bridge.createHandoff(body);
  return {result, elapsedMs: performance.now() - started};
};
</script></body></html>
"""

# A call written by hand, to pin which address space Chromium takes for 127.0.0.1.
RAW_PAGE = """<!doctype html>
<html><body>
<script>
async function run() {
  try {
    const reply = await fetch("http://127.0.0.1:%(port)d/health",
                              {targetAddressSpace: "%(space)s"});
    return {status: reply.status, body: await reply.json()};
  } catch (e) {
    return {blocked: String(e)};
  }
}
</script></body></html>
"""


def make_certificate(folder):
    """A certificate for 127.0.0.1 and the base64 SHA-256 of its public key."""
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    public = subprocess.run(["openssl", "x509", "-in", str(cert), "-pubkey", "-noout"],
                            check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public,
                         check=True, capture_output=True).stdout
    return cert, key, base64.b64encode(hashlib.sha256(der).digest()).decode()


@pytest.fixture
def setting(tmp_path):
    """The bridge, allowing the page's origin, and the page on its public HTTPS origin."""
    cert, key, spki = make_certificate(tmp_path)
    site = tmp_path / "site"
    site.mkdir()
    page_server = ThreadingHTTPServer(("127.0.0.1", 0), partial(Quiet, directory=str(site)))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    page_server.socket = context.wrap_socket(page_server.socket, server_side=True)
    threading.Thread(target=page_server.serve_forever, daemon=True).start()
    page_port = page_server.server_address[1]
    origin = f"https://127.0.0.1:{page_port}"

    bridge, port = start_bridge(tmp_path, allowed_origins=[origin])
    workspace = tmp_path / "ws"
    try:
        flags = [f"--ip-address-space-overrides=127.0.0.1:{page_port}=public",
                 f"--ignore-certificate-errors-spki-list={spki}"]
        yield {"site": site, "origin": origin, "port": port, "workspace": workspace,
               "flags": flags, "tmp": tmp_path}
    finally:
        stop_bridge(bridge)
        page_server.shutdown()


def policy_launcher(folder: Path, policies: dict):
    """A command that runs Chromium with `policies` as its managed enterprise policies, the way
    IT deploys them (a JSON file in /etc/chromium/policies/managed), seen only by that Chromium:
    the folder is bound over /etc/chromium in a mount namespace of its own."""
    etc = folder / "etc-chromium"
    (etc / "policies" / "managed").mkdir(parents=True)
    for name in ("master_preferences", "initial_preferences"):
        if (Path("/etc/chromium") / name).is_file():
            shutil.copy(Path("/etc/chromium") / name, etc / name)
    (etc / "policies" / "managed" / "bridge.json").write_text(json.dumps(policies))
    return ("unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
            'mount --bind "$0" /etc/chromium && exec "$@"', str(etc))


def namespaces_work() -> bool:
    if not Path("/etc/chromium").is_dir() or shutil.which("unshare") is None:
        return False
    done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                           "mount --bind /tmp /etc/chromium"], capture_output=True)
    return done.returncode == 0


class Browser:
    """Chromium with the page open; `permission` is the loopback permission set as a person's
    click would ("granted", "denied" or None: not decided, as for a person never asked)."""

    def __init__(self, setting, permission, page=PAGE, launcher=(), **fields):
        (setting["site"] / "index.html").write_text(page % dict(port=setting["port"], **fields))
        shutil.copy(CLIENT, setting["site"] / "bridge-client.js")
        self.setting = setting
        self.tools = DevTools(setting["tmp"], setting["flags"], launcher=launcher)
        try:
            if permission is not None:
                # Chromium here gates 127.0.0.1 behind the finer "loopback network"
                # permission; the older "local network access" one alone does not open it.
                self.tools.call("Browser.setPermission", {
                    "permission": {"name": "loopback-network"}, "setting": permission,
                    "origin": setting["origin"]})
            self.tab = self.tools.open(setting["origin"] + "/index.html")
            poll(lambda: self.tab.evaluate("typeof window.run === 'function'"), 20,
                 "the page's script")
            assert self.tab.evaluate("window.isSecureContext") is True
        except BaseException:
            self.tools.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.tools.close()

    def call(self, function: str, *args):
        return self.tab.evaluate(f"{function}({', '.join(json.dumps(a) for a in args)})")

    def bridge_requests(self) -> list:
        """The headers of every request that reached for the bridge, preflights included."""
        bridge = f"http://127.0.0.1:{self.setting['port']}/"
        ids = {e["requestId"] for e in self.tab.event("Network.requestWillBeSent")
               if e["request"]["url"].startswith(bridge)}
        return [{k.lower(): v for k, v in e["headers"].items()}
                for e in self.tab.event("Network.requestWillBeSentExtraInfo")
                if e["requestId"] in ids]


def run_page(setting, permission, launcher=(), options=None):
    with Browser(setting, permission, launcher=launcher) as browser:
        return browser.call("run", options or {}), browser.bridge_requests()


def nothing_created(setting):
    handoffs = setting["workspace"] / "handoffs"
    return not handoffs.exists() or list(handoffs.iterdir()) == []


def assert_found_and_created(setting, results):
    assert results["probe"] == {"state": "running", "name": "TEVAK Jianying Bridge",
                                "version": "0.1.1",
                                "workspaceDir": str(setting["workspace"])}, results
    assert results["check"]["ok"] is True and results["check"]["status"] == 200, results
    assert results["check"]["body"]["available"] is True, results
    assert results["create"]["ok"] is True and results["create"]["status"] == 201, results
    assert results["create"]["body"]["handoff"]["handoff_id"] == "lna-1", results
    assert (setting["workspace"] / "handoffs" / "lna-1" / "manifest.json").is_file()


def test_granted_page_on_a_public_origin_finds_the_bridge_and_creates(setting):
    results, headers = run_page(setting, "granted")
    assert_found_and_created(setting, results)
    # Every request went out from the page's public origin, the JSON POSTs after a preflight
    # the bridge answered from its origin policy.
    assert headers and all(h.get("origin") == setting["origin"] for h in headers), headers
    assert any(h.get("access-control-request-method") == "POST" for h in headers), headers


# The permission refused, and never decided: headless Chromium has no one to ask and takes the
# prompt as dismissed, which the page reads as "denied".
@pytest.mark.parametrize("permission, state", [("denied", "blocked"), (None, "blocked")])
def test_page_without_the_permission_is_told_and_creates_nothing(setting, permission, state):
    results, _ = run_page(setting, permission)
    assert results["probe"]["state"] == state, results
    for call in ("check", "create"):
        assert results[call]["ok"] is False and results[call]["status"] == 0, results
        assert results[call]["error"] == state, results
    assert nothing_created(setting)


def test_granted_page_tells_a_bridge_not_running_from_one_that_refuses_its_origin(setting):
    nobody = free_port()
    (setting["tmp"] / "other").mkdir()
    other, other_port = start_bridge(setting["tmp"] / "other", allowed_origins=[])
    try:
        with Browser(setting, "granted") as browser:
            gone = browser.call("run", {"baseUrl": f"http://127.0.0.1:{nobody}"})
            refused = browser.call("run", {"baseUrl": f"http://127.0.0.1:{other_port}"})
    finally:
        stop_bridge(other)
    assert gone["probe"]["state"] == "not_running", gone
    assert gone["create"]["error"] == "not_running", gone
    assert refused["probe"]["state"] == "origin_not_allowed", refused
    assert refused["create"]["error"] == "origin_not_allowed", refused
    assert nothing_created(setting)
    assert not list((setting["tmp"] / "other" / "ws" / "handoffs").glob("*"))


# IT grants the page the permission by policy: no prompt, no click. The older policy and the
# loopback one from Chrome 146 both open 127.0.0.1; a matching "...BlockedForUrls" of the same
# kind wins.
@pytest.mark.skipif(not namespaces_work(), reason="no mount namespace for Chromium's policies")
@pytest.mark.parametrize("policies, granted", [
    ({"LocalNetworkAccessAllowedForUrls": ["{origin}"]}, True),
    ({"LoopbackNetworkAllowedForUrls": ["{origin}"]}, True),
    ({"LoopbackNetworkAllowedForUrls": ["{origin}"],
      "LoopbackNetworkBlockedForUrls": ["{origin}"]}, False),
    ({"LocalNetworkAccessAllowedForUrls": ["{origin}"],
      "LocalNetworkAccessBlockedForUrls": ["{origin}"]}, False),
    # The loopback policies come first: their grant outranks the older policy's block.
    ({"LoopbackNetworkAllowedForUrls": ["{origin}"],
      "LocalNetworkAccessBlockedForUrls": ["{origin}"]}, True),
], ids=["local-network-access", "loopback-network", "loopback-blocked-wins",
        "local-blocked-wins", "loopback-grant-outranks-local-block"])
def test_page_granted_by_policy_finds_the_bridge_and_creates(setting, policies, granted):
    policies = {name: [o.replace("{origin}", setting["origin"]) for o in origins]
                for name, origins in policies.items()}
    results, _ = run_page(setting, None, launcher=policy_launcher(setting["tmp"], policies))
    if granted:
        assert_found_and_created(setting, results)
    else:
        assert results["probe"]["state"] == "blocked", results
        assert results["create"]["error"] == "blocked", results
        assert nothing_created(setting)


def test_the_address_space_to_name_for_the_bridge_is_loopback(setting):
    """Why the module names "loopback": "local" names another address space than
    127.0.0.1's, and Chromium refuses the request even with the permission."""
    results = {}
    for space in ("loopback", "local"):
        with Browser(setting, "granted", page=RAW_PAGE, space=space) as browser:
            results[space] = browser.call("run")
    assert results["loopback"]["status"] == 200, results
    assert "blocked" in results["local"], results


class StallingSource(BaseHTTPRequestHandler):
    """A source that sends its first bytes and then nothing until `release` is set."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        size = 200000
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.write(b"\0" * 1000)
        self.wfile.flush()
        with self.server.lock:
            self.server.started += 1
        self.server.release.wait(60)
        try:
            self.wfile.write(b"\0" * (size - 1000))
        except OSError:
            pass


def test_page_reads_retry_after_of_a_busy_bridge_and_comes_back_then(setting):
    """Eight downloads fill the bridge: the page's creation gets 503 busy, reads Retry-After
    (exposed to its origin), waits that long and, once the downloads are done, creates."""
    source = ThreadingHTTPServer(("127.0.0.1", 0), StallingSource)
    source.lock, source.started, source.release = threading.Lock(), 0, threading.Event()
    threading.Thread(target=source.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{source.server_address[1]}"
    bridge = f"http://127.0.0.1:{setting['port']}"

    def create_slow(n):
        body = json.dumps({"handoffId": f"slow-{n}", "projectId": "p1", "taskId": "t1",
                           "sourceNodeId": "n1", "sourceVersionId": "v1", "createdBy": "x",
                           "sourceMediaUrl": f"{base}/m/slow-{n}.mp4"}).encode()
        request = urllib.request.Request(bridge + "/v1/handoffs", data=body, method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=90) as reply:
            statuses.append(reply.status)

    statuses = []
    slow = [threading.Thread(target=create_slow, args=(n,)) for n in range(8)]
    ninth = {"handoffId": "ninth", "projectId": "p1", "taskId": "t1", "sourceNodeId": "n1",
             "sourceVersionId": "v1", "sourceMediaUrl": f"{base}/m/ninth.mp4", "createdBy": "page"}
    try:
        for t in slow:
            t.start()
        poll(lambda: source.started >= 8, 30, "eight downloads under way")
        with Browser(setting, "granted") as browser:
            told = browser.call("createOnce", {"busyRetries": 0}, ninth)
            assert told["result"]["ok"] is False, told
            assert told["result"]["status"] == 503 and told["result"]["error"] == "busy", told
            assert told["result"]["retryAfter"] == 5, told
            assert told["result"]["attempts"] == 1, told

            # Released once the page has been told to wait: its next attempt, a Retry-After
            # later, finds the downloads done.
            def release_after_the_second_busy():
                poll(lambda: len([e for e in browser.tab.event("Network.responseReceived")
                                  if e["response"]["url"] == bridge + "/v1/handoffs"
                                  and e["response"]["status"] == 503]) >= 2,
                     30, "the page's second busy reply")
                source.release.set()

            waiting = threading.Thread(target=release_after_the_second_busy)
            waiting.start()
            came_back = browser.call("createOnce", {"busyRetries": 3}, ninth)
            waiting.join(30)
    finally:
        source.release.set()
        for t in slow:
            t.join(90)
        source.shutdown()
    assert came_back["result"]["ok"] is True, came_back
    assert came_back["result"]["status"] == 201, came_back
    assert came_back["result"]["attempts"] >= 2, came_back
    assert came_back["elapsedMs"] >= 5000 * (came_back["result"]["attempts"] - 1) - 50, came_back
    assert sorted(statuses) == [201] * 8
    assert (setting["workspace"] / "handoffs" / "ninth" / "manifest.json").is_file()


FRAME = """<!doctype html>
<html><body>
<script type="module">
import {createBridgeClient} from "./bridge-client.js";
const bridge = createBridgeClient({baseUrl: "http://127.0.0.1:%(port)d"});
const results = {probe: await bridge.probe()};
results.create = await bridge.createHandoff({
  handoffId: new URLSearchParams(location.search).get("id"), projectId: "p1", taskId: "t1",
  sourceNodeId: "n1", sourceVersionId: "v1", sourceMediaUrl: "local/clip.mp4",
  createdBy: "frame"});
parent.postMessage({name: location.search, results}, "*");
</script></body></html>
"""

EMBEDDING_PAGE = """<!doctype html>
<html><body>
<script>
window.frames_reported = {};
addEventListener("message", (e) => { window.frames_reported[e.data.name] = e.data.results; });
window.run = () => true;
</script>
<iframe src="%(frame)s/frame.html?id=allowed" allow="loopback-network"></iframe>
</body></html>
"""


def test_a_frame_of_another_origin_given_the_permission_by_its_page_creates(setting):
    """The platform's page inside another site's iframe, handed the embedding page's permission
    with allow="loopback-network", as the README shows it. (Chromium here lets a frame without
    the attribute through too; the feature's declared default is the page's own origin only,
    so the README asks for the attribute.)"""
    tmp = setting["tmp"]
    frame_site = tmp / "frame-site"
    frame_site.mkdir()
    frame_server = ThreadingHTTPServer(("127.0.0.1", 0),
                                       partial(Quiet, directory=str(frame_site)))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tmp / "cert.pem", tmp / "key.pem")
    frame_server.socket = context.wrap_socket(frame_server.socket, server_side=True)
    threading.Thread(target=frame_server.serve_forever, daemon=True).start()
    frame_port = frame_server.server_address[1]
    frame_origin = f"https://127.0.0.1:{frame_port}"
    (tmp / "framed").mkdir()
    framed, framed_port = start_bridge(tmp / "framed", allowed_origins=[frame_origin])
    (frame_site / "frame.html").write_text(FRAME % {"port": framed_port})
    shutil.copy(CLIENT, frame_site / "bridge-client.js")
    page_port = int(setting["origin"].rsplit(":", 1)[1])
    flags = [f"--ip-address-space-overrides=127.0.0.1:{page_port}=public,"
             f"127.0.0.1:{frame_port}=public", setting["flags"][1]]
    try:
        with Browser(dict(setting, flags=flags), "granted", page=EMBEDDING_PAGE,
                     frame=frame_origin) as browser:
            reported = poll(lambda: browser.tab.evaluate("window.frames_reported"), 30,
                            "the frame to report")
    finally:
        stop_bridge(framed)
        frame_server.shutdown()
    allowed = reported["?id=allowed"]
    assert allowed["probe"]["state"] == "running", allowed
    assert allowed["create"]["status"] == 201, allowed
    handoffs = tmp / "framed" / "ws" / "handoffs"
    assert sorted(p.name for p in handoffs.iterdir()) == ["allowed"]
