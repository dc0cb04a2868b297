"""The platform's page on a public HTTPS origin reaching the bridge on 127.0.0.1, under
Chromium's Local Network Access rules.

Chromium is told to treat the page's address as public (--ip-address-space-overrides) and to
trust the page's test certificate by its key (--ignore-certificate-errors-spki-list), so the
page is a secure public context, exactly as the platform's real page is. A request from it to
127.0.0.1 then needs the person's permission. With the permission granted (through the
DevTools protocol, as a person's click would) the page reads /health and creates a handoff;
with it denied, the page sees the failure and nothing is created.
"""

import base64
import hashlib
import ssl
import subprocess
import threading
from functools import partial
from http.server import ThreadingHTTPServer

import pytest

from test_browser import CHROMIUM, DevTools, Quiet, poll, start_bridge, stop_bridge

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

# The platform's call as the README shows it: `targetAddressSpace` tells Chromium the request
# is meant for this machine, so it asks for the permission instead of blocking it unasked.
PAGE = """<!doctype html>
<html><body><pre id="out">pending</pre>
<script>
const bridge = "http://127.0.0.1:%(port)d";
async function call(method, path, body) {
  try {
    const init = {method, targetAddressSpace: "%(space)s"};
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
async function run() {
  const results = {};
  results.health = await call("GET", "/health");
  results.create = await call("POST", "/v1/handoffs", {
    handoffId: "lna-1", projectId: "p1", taskId: "t1", sourceNodeId: "n1",
    sourceVersionId: "v1", sourceMediaUrl: "local/clip.mp4", createdBy: "page"});
  return results;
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


def run_page(setting, permission, space="loopback"):
    """Runs the page's calls with the loopback permission `permission` ("granted", "denied"
    or None: not decided, as for a person who was never asked); gives the page's results and
    the headers of every request that reached for the bridge, preflights included."""
    (setting["site"] / "index.html").write_text(PAGE % {"port": setting["port"], "space": space})
    tools = DevTools(setting["tmp"], setting["flags"])
    try:
        if permission is not None:
            # Chromium here gates 127.0.0.1 behind the finer "loopback network" permission;
            # the older "local network access" one alone does not open it.
            tools.call("Browser.setPermission", {"permission": {"name": "loopback-network"},
                                                 "setting": permission,
                                                 "origin": setting["origin"]})
        tab = tools.open(setting["origin"] + "/index.html")
        poll(lambda: tab.evaluate("typeof run === 'function'"), 20, "the page's script")
        assert tab.evaluate("window.isSecureContext") is True
        results = tab.evaluate("run()")
        bridge = f"http://127.0.0.1:{setting['port']}/"
        ids = {e["requestId"] for e in tab.event("Network.requestWillBeSent")
               if e["request"]["url"].startswith(bridge)}
        headers = [{k.lower(): v for k, v in e["headers"].items()}
                   for e in tab.event("Network.requestWillBeSentExtraInfo")
                   if e["requestId"] in ids]
        return results, headers
    finally:
        tools.close()


def nothing_created(setting):
    handoffs = setting["workspace"] / "handoffs"
    return not handoffs.exists() or list(handoffs.iterdir()) == []


def test_granted_page_on_a_public_origin_reads_health_and_creates(setting):
    results, headers = run_page(setting, "granted")
    assert results["health"]["status"] == 200, results
    assert results["health"]["body"]["ok"] is True
    assert results["create"]["status"] == 201, results
    assert (setting["workspace"] / "handoffs" / "lna-1" / "manifest.json").is_file()
    # Every request went out from the page's public origin, the JSON POST after a preflight
    # the bridge answered from its origin policy.
    assert headers and all(h.get("origin") == setting["origin"] for h in headers), headers
    assert any(h.get("access-control-request-method") == "POST" for h in headers), headers


@pytest.mark.parametrize("permission", ["denied", None])
def test_page_without_the_permission_sees_the_failure_and_creates_nothing(setting, permission):
    results, _ = run_page(setting, permission)
    assert "blocked" in results["health"] and "blocked" in results["create"], results
    assert nothing_created(setting)


def test_the_address_space_to_name_for_the_bridge_is_loopback(setting):
    """What the README tells the platform's developers: "local" names another address space
    than 127.0.0.1's, and Chromium refuses the request even with the permission."""
    results, _ = run_page(setting, "granted", space="local")
    assert "blocked" in results["health"] and "blocked" in results["create"], results
    assert nothing_created(setting)
