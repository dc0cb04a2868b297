"""The HTTP frame of the bridge: reply form, origin policy, status routes."""

import json
import os
import signal
import socket
import time

import pytest

from conftest import (DATE_RE, SERVER_HEADER, BridgeStarter, assert_json_reply, build_request,
                      payload, read_reply)

PLATFORM_BASE = "http://127.0.0.1:9999/app/"
CONFIG = {
    "platform_base_url": PLATFORM_BASE,
    "access_token": "secret-token",
    "allowed_origins": ["https://studio.example.com/", "  https://edit.example.org  ", ""],
}


@pytest.fixture(scope="module")
def b(tmp_path_factory):
    starter = BridgeStarter(tmp_path_factory.mktemp("frame"))
    yield starter(CONFIG)
    starter.close()


def health_of(b):
    return {"name": "TEVAK Jianying Bridge", "version": "0.1.1", "ok": True,
            "workspaceDir": str(b.root)}


def config_of(b, token_configured=True):
    cfg = b.read_config()
    expected = {k: v for k, v in cfg.items() if k != "access_token"}
    expected["accessTokenConfigured"] = token_configured
    expected["handoffDir"] = str(b.handoffs_dir)
    expected["exportDir"] = str(b.exports_dir)
    expected["jianyingExecutable"] = cfg["jianying_executable"]
    return expected


def test_health_reply_byte_for_byte(b):
    resp = b.get("/health")
    assert_json_reply(resp, 200, health_of(b))
    assert resp.body == (b'{"name": "TEVAK Jianying Bridge", "version": "0.1.1", "ok": true, '
                         b'"workspaceDir": "' + str(b.root).encode() + b'"}')
    # an HTTP/1.0 request without Host gets the same answer
    resp10 = b.send_raw(b"GET /health HTTP/1.0\r\n\r\n")
    assert_json_reply(resp10, 200, health_of(b))


def test_reply_to_an_allowed_origin_carries_cors_headers(b):
    resp = b.get("/health", origin="http://localhost:8787")
    assert_json_reply(resp, 200, health_of(b), origin="http://localhost:8787")


def test_reply_to_a_foreign_origin_has_no_cors_headers(b):
    resp = b.get("/health", origin="https://evil.example")
    assert_json_reply(resp, 200, health_of(b))


@pytest.mark.parametrize("token, configured", [("secret-token", True), ("", False)],
                         ids=["token", "no-token"])
def test_config_route_hides_the_access_token(bridge, token, configured):
    b = bridge(dict(CONFIG, access_token=token))
    resp = b.get("/v1/config")
    assert_json_reply(resp, 200, config_of(b, configured))
    assert b"access_token" not in resp.body
    if token:
        assert token.encode() not in resp.body


def test_config_route_shows_no_credentials_of_an_address(bridge):
    b = bridge(dict(CONFIG, platform_base_url="https://studio:pa55@platform.example/base/",
                    allowed_origins=["https://u:p@studio.example", "https://edit.example"]))
    resp = b.get("/v1/config")
    assert resp.status == 200, resp
    shown = resp.json()
    assert shown["platform_base_url"] == "https://platform.example/base/"
    assert shown["allowed_origins"] == ["https://studio.example", "https://edit.example"]
    assert b"pa55" not in resp.body and b"u:p@" not in resp.body
    # The file keeps what the person wrote.
    assert b.read_config()["platform_base_url"] == "https://studio:pa55@platform.example/base/"


@pytest.mark.parametrize("origin, echoed", [
    ("http://127.0.0.1:8787", None),
    ("http://localhost:8787", None),
    ("http://localhost:8787/", None),
    ("http://localhost:8787//", None),
    ("https://platform.tevak.example", None),
    ("https://staging.platform.tevak.example", None),
    ("https://studio.example.com", None),
    ("https://studio.example.com/", None),
    ("https://edit.example.org", None),
    ("http://127.0.0.1:9999", None),
    ("  http://localhost:8787  ", "http://localhost:8787"),
])
def test_preflight_allowed(b, origin, echoed):
    resp = b.request("OPTIONS", "/v1/handoffs", [
        ("Origin", origin), ("Access-Control-Request-Method", "POST"),
        ("Access-Control-Request-Headers", "content-type")])
    assert resp.status_line == "HTTP/1.0 204 No Content"
    assert resp.header_names() == [
        "Server", "Date", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
        "Access-Control-Allow-Headers", "Access-Control-Max-Age", "Vary"], resp
    assert resp.header("Server") == SERVER_HEADER
    assert DATE_RE.match(resp.header("Date"))
    assert resp.header("Access-Control-Allow-Origin") == (echoed or origin)
    assert resp.header("Access-Control-Allow-Methods") == "GET, POST, OPTIONS"
    assert resp.header("Access-Control-Allow-Headers") == \
        "Content-Type, Authorization, X-Jianying-Handoff-Token, X-Jianying-Filename"
    assert resp.header("Access-Control-Max-Age") == "600"
    assert resp.header("Vary") == "Origin"
    assert resp.body == b""
    assert resp.closed


@pytest.mark.parametrize("origin", [
    "HTTP://LOCALHOST:8787",
    "http://localhost:8788",
    "https://localhost:8787",
    "http://127.0.0.1:9999/app",
    "http://127.0.0.1:9999.evil.example",
    "https://platform.tevak.example.evil",
    "https://evil.example",
    "NULL",
    "null",
    "",
    None,
], ids=lambda o: repr(o))
def test_preflight_refused(b, origin):
    headers = [("Access-Control-Request-Method", "POST")]
    if origin is not None:
        headers.insert(0, ("Origin", origin))
    resp = b.request("OPTIONS", "/v1/handoffs", headers)
    assert_json_reply(resp, 403, {"error": "origin_forbidden"})


def test_preflight_answers_any_path(b):
    resp = b.request("OPTIONS", "/no/such/route?x=1", {"Origin": "http://localhost:8787"})
    assert resp.status == 204
    assert resp.header("Access-Control-Allow-Origin") == "http://localhost:8787"


def test_null_origin_only_when_listed(bridge):
    """Pages without an origin of their own (sandboxed frames of any site) send "null"."""
    listed = bridge(dict(CONFIG, allowed_origins=["null"]))
    resp = listed.request("OPTIONS", "/v1/handoffs", {"Origin": "null"})
    assert resp.status == 204
    assert resp.header("Access-Control-Allow-Origin") == "null"
    assert_json_reply(listed.get("/v1/config", origin="null"), 200, None, origin="null")


@pytest.mark.parametrize("method", ["GET", "OPTIONS", "POST"])
def test_foreign_host_is_refused_before_anything_is_read(b, method):
    body = json.dumps({"canvasKey": "c", "sourceFileName": "x.mp4"}).encode()
    for host, served in [("evil.example:%d" % b.port, False), ("localhost:%d" % b.port, True),
                         ("[::1]:%d" % b.port, True), ("127.0.0.1", True)]:
        resp = b.send_raw(build_request(method, "/v1/handoffs/check", b.port,
                                        [("Host", host), ("Origin", "http://localhost:8787")],
                                        body))
        if served:
            assert resp.status != 403, (host, resp)
        else:
            assert_json_reply(resp, 403, {"error": "host_forbidden"}, origin="http://localhost:8787")


@pytest.mark.parametrize("method, path, expected", [
    ("GET", "/health?probe=1", "not_found"),
    ("GET", "/health/", "not_found"),
    ("GET", "/HEALTH", "not_found"),
    ("GET", "/%68ealth", "not_found"),
    ("GET", "/v1/handoffs", "not_found"),
    ("GET", "//health", "health"),
    ("GET", "///v1/config", "config"),
    ("POST", "/health", "not_found"),
    ("POST", "/v1/config", "not_found"),
    ("POST", "//v1/missing", "not_found"),
])
def test_routes(b, method, path, expected):
    body = b"{}" if method == "POST" else None
    resp = b.request(method, path, body=body)
    if expected == "not_found":
        assert_json_reply(resp, 404, {"error": "not_found"})
    elif expected == "health":
        assert_json_reply(resp, 200, health_of(b))
    else:
        assert_json_reply(resp, 200, config_of(b))


@pytest.mark.parametrize("method", ["PUT", "DELETE", "PATCH"])
def test_other_methods_are_not_implemented(b, method):
    resp = b.request(method, "/health", body=b"{}")
    assert_json_reply(resp, 501, {"error": "not_implemented"})


@pytest.mark.parametrize("path", ["/health", "/v1/config", "/v1/activity", "/", "/missing"])
def test_head_gets_the_headers_of_the_get_without_its_body(b, path):
    """Uptime checks and load balancers ask HEAD: the GET's status and headers, no body."""
    got = b.request("GET", path)
    resp = b.request("HEAD", path)
    assert resp.status_line == got.status_line, path
    same = [(k, v) for k, v in got.headers if k not in ("Date", "Content-Length")]
    assert [(k, v) for k, v in resp.headers if k not in ("Date", "Content-Length")] == same, path
    if path not in ("/v1/activity",):  # the feed may change between the two requests
        assert resp.header("Content-Length") == got.header("Content-Length"), path
    assert resp.body == b"", path
    assert resp.closed


@pytest.mark.parametrize("raw", [
    b"hello\r\n\r\n",
    b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nthis line has no colon\r\n\r\n",
    b"GET /health HTTP/x.y\r\nHost: x\r\n\r\n",
    b"\x16\x03\x01\x00\x2e\x01\x00\x00\x2a\x03\x03" + b"\x00" * 40 + b"\r\n\r\n",
], ids=["not-http", "bad-header", "bad-version", "tls-hello"])
def test_unparseable_request_gets_400(b, raw):
    resp = b.send_raw(raw)
    assert_json_reply(resp, 400, {"error": "bad_request"})


def test_stalled_clients_do_not_hold_up_others(b):
    stalled = []
    try:
        for partial in (b"GET /health HTTP/1.1\r\nHost: x\r\n",
                        b"POST /v1/handoffs/check HTTP/1.1\r\nHost: x\r\n"
                        b"Content-Length: 60\r\n\r\n{\"canvasKey\"",
                        b"G"):
            s = socket.create_connection(("127.0.0.1", b.port))
            s.sendall(partial)
            stalled.append(s)
        for _ in range(3):
            assert_json_reply(b.get("/health"), 200, health_of(b))
        resp = b.post_json("/v1/handoffs/check", {"canvasKey": ""})
        assert_json_reply(resp, 200, {"available": True, "sourcePath": ""})
    finally:
        for s in stalled:
            s.close()


@pytest.mark.parametrize("silent_seconds", [0.5, 3.0])
def test_a_connection_silent_at_first_is_answered_when_it_asks(b, silent_seconds):
    # As a browser's connection opened ahead of its request: the bridge takes connections once
    # their first bytes arrive, and one that stays silent a while is taken all the same.
    with socket.create_connection(("127.0.0.1", b.port)) as s:
        time.sleep(silent_seconds)
        s.sendall(build_request("GET", "/health", b.port))
        assert_json_reply(read_reply(s), 200, health_of(b))


@pytest.mark.skipif(not os.environ.get("BRIDGE_E2E_SLOW"),
                    reason="waits out the 30 s request read time-out; set BRIDGE_E2E_SLOW=1")
def test_stalled_connection_is_closed_without_reply_after_30_seconds(b):
    conns = []
    # A host the bridge serves: one it does not is refused as soon as the head is in.
    for partial in (b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                    b"POST /v1/handoffs/check HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Length: 60\r\n\r\n{"):
        s = socket.create_connection(("127.0.0.1", b.port))
        s.sendall(partial)
        s.settimeout(45)
        conns.append(s)
    started = time.monotonic()
    try:
        for s in conns:
            data = b""
            try:
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except ConnectionResetError:
                pass
            assert data == b"", "a stalled request must be closed without a reply"
        # closed by the time-out, not at once
        assert time.monotonic() - started > 20
    finally:
        for s in conns:
            s.close()


def test_status_page_is_self_contained_and_for_local_hosts_only(b):
    resp = b.get("/")
    assert resp.status == 200
    assert resp.header("Content-Type") == "text/html; charset=utf-8"
    csp = resp.header("Content-Security-Policy")
    assert csp.startswith("default-src 'none'; script-src 'sha256-"), csp
    assert "connect-src 'self'" in csp and "http" not in csp, csp
    assert "frame-ancestors 'none'" in csp and resp.header("X-Frame-Options") == "DENY"
    assert b"<script>" in resp.body and b"src=" not in resp.body.lower()
    assert resp.header("Access-Control-Allow-Origin") is None
    refused = b.request("GET", "/", {"Host": "evil.example"})
    assert refused.status == 403


def allowed_preflight(b, name, value):
    """A preflight for a creation from an allowed origin, asking `name: value` when given."""
    headers = [("Origin", "http://localhost:8787"), ("Access-Control-Request-Method", "POST")]
    if value is not None:
        headers.append((name, value))
    return b.request("OPTIONS", "/v1/handoffs", headers)


BRIDGE_HEADERS = "Content-Type, Authorization, X-Jianying-Handoff-Token, X-Jianying-Filename"


@pytest.mark.parametrize("asked, allowed", [
    (None, BRIDGE_HEADERS),
    ("content-type", BRIDGE_HEADERS),
    ("Content-Type, AUTHORIZATION", BRIDGE_HEADERS),
    # What client libraries add of their own.
    ("idempotency-key, x-request-id", BRIDGE_HEADERS + ", idempotency-key, x-request-id"),
    ("content-type,Idempotency-Key,idempotency-key", BRIDGE_HEADERS + ", idempotency-key"),
    # Not header names: left out.
    ("x-ok, bad name, (x), , x\u00e9", BRIDGE_HEADERS + ", x-ok"),
], ids=["none", "content-type", "own-in-other-case", "client-library", "each-once", "malformed"])
def test_preflight_allows_the_header_names_a_page_asks_for(b, asked, allowed):
    resp = allowed_preflight(b, "Access-Control-Request-Headers", asked)
    assert resp.status == 204
    assert resp.header("Access-Control-Allow-Headers") == allowed


@pytest.mark.parametrize("asked, answered", [("true", "true"), ("TRUE", "true"), (None, None),
                                             ("false", None)])
def test_private_network_preflight_is_answered_for_allowed_origins(b, asked, answered):
    resp = allowed_preflight(b, "Access-Control-Request-Private-Network", asked)
    assert resp.status == 204
    assert resp.header("Access-Control-Allow-Private-Network") == answered
    # The opt-in comes after the usual headers, which keep their order.
    names = resp.header_names()
    assert names[:7] == ["Server", "Date", "Access-Control-Allow-Origin",
                         "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                         "Access-Control-Max-Age", "Vary"], names
    refused = b.request("OPTIONS", "/v1/handoffs", [
        ("Origin", "https://evil.example"), ("Access-Control-Request-Method", "POST"),
        ("Access-Control-Request-Private-Network", "true")])
    assert refused.status == 403
    assert refused.header("Access-Control-Allow-Private-Network") is None


@pytest.mark.parametrize("accept, lang", [
    ("zh-CN,zh;q=0.9", "zh-CN"), ("en-US,en;q=0.9", "en"), (None, "en"),
    ("fr-FR,zh;q=0.5", "zh-CN"), ("en-GB,zh-CN;q=0.8", "en")])
def test_status_page_speaks_the_language_the_browser_asks_for(b, accept, lang):
    headers = {} if accept is None else {"Accept-Language": accept}
    resp = b.request("GET", "/", headers)
    assert resp.status == 200
    assert resp.header("Content-Language") == lang
    assert resp.header("Vary") == "Accept-Language"
    assert f'<html lang="{lang}">'.encode() in resp.body
    title = "TEVAK 剪映桥接" if lang == "zh-CN" else "TEVAK Jianying Bridge"
    assert f"<title>{title}</title>".encode() in resp.body


# --------------------------------------------------------------------------
# framing as HTTP/1.1 says: chunked bodies, codings, Host, the absolute form
# --------------------------------------------------------------------------

def chunked(body: bytes, sizes=(7, 1, 64)) -> bytes:
    """body as a client that does not know its length sends it: chunks of the given sizes in
    turn, an extension on one, a trailer at the end."""
    out, at, i = bytearray(), 0, 0
    while at < len(body):
        piece = body[at:at + sizes[i % len(sizes)]]
        ext = b";note=x" if i == 1 else b""
        out += b"%x%s\r\n%s\r\n" % (len(piece), ext, piece)
        at, i = at + len(piece), i + 1
    return bytes(out) + b"0\r\nX-Trailer: t\r\n\r\n"


def handoff_folders(b) -> set:
    return {p.name for p in b.handoffs_dir.rglob("*")} if b.handoffs_dir.exists() else set()


def test_a_chunked_body_is_read_like_any_body(b):
    body = json.dumps(payload(handoffId="h-chunked")).encode()
    resp = b.request("POST", "/v1/handoffs", [("Transfer-Encoding", "chunked")], chunked(body),
                     add_content_length=False)
    assert resp.status == 201, resp
    assert resp.json()["handoff"]["handoff_id"] == "h-chunked"
    assert resp.closed
    check = json.dumps({"canvasKey": "画布 9"}).encode()
    resp = b.request("POST", "/v1/handoffs/check", [("Transfer-Encoding", "chunked")],
                     chunked(check, sizes=(1,)), add_content_length=False)
    assert resp.status == 200, resp
    # A body that stops short of its last chunk is waited for like a short Content-Length.
    empty = b.request("POST", "/v1/handoffs/check", [("Transfer-Encoding", "chunked")],
                      b"0\r\n\r\n", add_content_length=False)
    assert empty.status == 400, empty


@pytest.mark.parametrize("fields, body", [
    ([("Transfer-Encoding", "gzip"), ("Content-Length", "{n}")], "{json}"),
    ([("Content-Length", "{n}"), ("Transfer-Encoding", "gzip")], "{json}"),
    ([("Transfer-Encoding", "chunked"), ("Content-Length", "{n}")], "{chunked}"),
    ([("Transfer-Encoding", "gzip, chunked")], "{chunked}"),
    ([("Transfer-Encoding", "chunked, identity")], "{chunked}"),
    ([("Transfer-Encoding", "chunked")], "{too long}"),
], ids=["unknown coding then length", "length then unknown coding", "chunked and a length",
        "a coding before chunked", "chunked not last", "chunked over the body limit"])
def test_a_body_two_readers_could_frame_differently_is_refused(b, fields, body):
    hid = "h-smuggled-" + str(abs(hash(str(fields) + body)) % 10**8)
    raw_json = json.dumps(payload(handoffId=hid)).encode()
    data = {"{json}": raw_json, "{chunked}": chunked(raw_json),
            "{too long}": chunked(b" " * 1_000_001 + raw_json, sizes=(65536,))}[body]
    headers = [(k, v.replace("{n}", str(len(data)))) for k, v in fields]
    before = handoff_folders(b)
    resp = b.request("POST", "/v1/handoffs", headers, data, add_content_length=False)
    assert_json_reply(resp, 400, {"error": "bad_request"})
    assert resp.closed
    assert handoff_folders(b) == before
    assert not any(hid in name for name in handoff_folders(b))


@pytest.mark.parametrize("raw", [
    b"GET /health HTTP/1.1\r\n\r\n",
    b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n",
    b"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nhost: localhost\r\n\r\n",
    b"POST /v1/handoffs/check HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
], ids=["no Host", "two Host fields", "two Host fields in HTTP/1.0", "chunked in HTTP/1.0"])
def test_a_head_without_one_host_or_with_a_coding_in_http_1_0_is_refused(b, raw):
    resp = b.send_raw(raw)
    assert_json_reply(resp, 400, {"error": "bad_request"})
    assert resp.closed


def test_an_absolute_target_is_its_path_for_the_host_it_names(b):
    resp = b.request("GET", f"http://127.0.0.1:{b.port}/health", [("Host", "ignored.example")])
    assert_json_reply(resp, 200, health_of(b))
    resp = b.request("HEAD", f"HTTP://localhost:{b.port}/v1/config")
    assert resp.status == 200 and resp.body == b""
    resp = b.request("GET", "http://evil.example/health", [("Host", f"127.0.0.1:{b.port}")])
    assert_json_reply(resp, 403, {"error": "host_forbidden"})
    resp = b.request("GET", f"http://user@127.0.0.1:{b.port}/health")
    assert_json_reply(resp, 400, {"error": "bad_request"})


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def settled_thread_count(pid, steady_for=3.0, timeout=30.0):
    """The thread count once it has stayed the same for `steady_for` seconds (longer than a
    connection thread stays idle)."""
    deadline = time.monotonic() + timeout
    last, since = thread_count(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = thread_count(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= steady_for:
            return now
    raise AssertionError(f"thread count still changing after {timeout} s (now {last})")


def burst(b, count):
    """`count` connections at once, each asking for /health; their replies."""
    conns = [socket.create_connection(("127.0.0.1", b.port)) for _ in range(count)]
    try:
        for s in conns:
            s.sendall(build_request("GET", "/health", b.port))
        return [read_reply(s) for s in conns]
    finally:
        for s in conns:
            s.close()


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="counts threads in /proc")
def test_connection_threads_end_when_idle_and_the_next_request_is_answered(bridge):
    # Counted before any connection has been made: the threads of a bridge at rest.
    one = bridge(CONFIG, wait=False)
    deadline = time.monotonic() + 15
    while "listening on" not in one.stderr():
        assert one.running and time.monotonic() < deadline, one.stderr()
        time.sleep(0.05)
    one._learn_paths()
    at_rest = settled_thread_count(one.proc.pid)
    for resp in burst(one, 24):
        assert_json_reply(resp, 200, health_of(one))
    # Back to the threads it had before the burst: nothing waits on the listener but the
    # listening thread, which must take the next connection.
    assert settled_thread_count(one.proc.pid) == at_rest
    for resp in burst(one, 3):
        assert_json_reply(resp, 200, health_of(one))
    assert_json_reply(one.get("/health"), 200, health_of(one))


def test_stopping_while_connection_threads_wait_for_connections(bridge):
    # Right after a burst, threads wait on the listener; stopping wakes them, and the bridge
    # exits cleanly (checked by the fixture) with a request held open meanwhile.
    one = bridge(CONFIG)
    for resp in burst(one, 16):
        assert_json_reply(resp, 200, health_of(one))
    with socket.create_connection(("127.0.0.1", one.port)) as held:
        held.sendall(b"GET /health HTTP/1.1\r\n")
        assert one.stop(signal.SIGINT) == 0
