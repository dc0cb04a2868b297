"""What the bridge shows people never carries a secret or a trick, and no web page can flush
what it shows: URLs with user information or signed queries whatever characters they hold,
names with terminal escapes and line separators, and floods of refused requests, through every
outlet (the log file, the activity feed the status page reads, the error reply, --check)."""

import json
import os
import shutil
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import BRIDGE_EXE, assert_json_reply, drop_export, payload, send_raw, wait_until
from fake_platform import Reply

SECRETS = ("PASSWORD", "SIG1", "SIG2", "SIG3")
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}


def log_of(b) -> str:
    return "".join(p.read_text(encoding="utf-8", errors="replace")
                   for p in sorted((b.root / "logs").glob("bridge*.log")))


def outlets(b) -> dict:
    """Every text people see; an export's "path" in the feed names it for the page's actions
    and is not shown (the page shows "shownPath")."""
    feed = b.get("/v1/activity").json()
    for export in feed["exports"]:
        export.pop("path")
    return {"log": log_of(b), "feed": json.dumps(feed, ensure_ascii=False),
            "page": b.get("/").body.decode("utf-8")}


def assert_clean(texts: dict):
    for where, text in texts.items():
        for secret in SECRETS:
            assert secret not in text, f"{secret} reached the {where}"
        assert "\x1b" not in text, f"a raw escape reached the {where}"
        assert "\u2028" not in text and "\u202e" not in text, f"a raw separator reached the {where}"


def test_signed_and_credentialed_urls_reach_no_outlet(bridge, platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token="acc"))
    port = platform.port
    sources = [
        f"http://bob:PASSWORD@127.0.0.1:{port}/m/clip(1).mp4?sig=SIG1",
        f"http://127.0.0.1:{port}/m/it's.mp4?X-Amz-Signature=SIG2",
        f"http://127.0.0.1:{port}/m/<a>.mp4#token=SIG3",
    ]
    for n, url in enumerate(sources):
        resp = b.create(payload(handoffId=f"g-{n}", sourceMediaUrl=url))
        assert resp.status == 502, resp
        for secret in SECRETS:
            assert secret not in resp.body.decode("utf-8"), f"{secret} in the error reply"
    texts = outlets(b)
    assert "download_failed" in texts["log"]
    assert f"http://127.0.0.1:{port}/m/clip(1).mp4" in texts["log"]
    assert_clean(texts)


def test_names_that_trick_a_terminal_or_a_page_are_shown_escaped(bridge, platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token="acc"))
    name = "h-x__\x1b[2J\x1b]0;owned\x07cut\u2028\u202egpj.mp4"
    assert b.create(payload(handoffId="h-x")).status == 201
    drop_export(b, b.exports_dir, name, b"cut")
    wait_until(lambda: "\\u001B[2J" in log_of(b), what="the export in the log")
    texts = outlets(b)
    assert "\\u2028" in texts["log"] and "\\u202E" in texts["log"]
    assert_clean(texts)
    # A header with a control character is no HTTP: refused before anything is written.
    resp = b.request("GET", "/nowhere", headers=[("Origin", "\x1b[31mred")])
    assert_json_reply(resp, 400, {"error": "bad_request"})
    # What HTTP lets through (line and bidi controls as UTF-8) is written escaped.
    resp = b.send_raw(b"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://a\xe2\x80\xa8b\xe2\x80\xaec\r\n\r\n")
    assert resp.status == 404, resp
    wait_until(lambda: "http://a\\u2028b\\u202Ec" in log_of(b), what="the origin in the log")
    assert_clean({"log": log_of(b)})


def test_check_shows_the_platform_without_its_secrets(bridge, platform, tmp_path):
    config = tmp_path / "config.json"
    base = f"http://bob:PASSWORD@127.0.0.1:{platform.port}/base?sig=SIG1#SIG2"
    config.write_text(json.dumps({"platform_base_url": base, "workspace_dir": str(tmp_path / "ws")}))
    done = subprocess.run([str(BRIDGE_EXE), "--config", str(config), "--check"],
                          capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, HOME=str(tmp_path)))
    out = done.stdout + done.stderr
    assert f"http://127.0.0.1:{platform.port}/base" in out, out
    assert_clean({"--check": out})


def test_a_flood_of_refused_requests_leaves_the_log_and_the_feed(bridge, platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token="acc"))
    assert b.create(payload(handoffId="before-flood")).status == 201
    long_path = "/" + "a" * 60000
    started = time.monotonic()
    for _ in range(500):
        resp = send_raw(b.port, (f"GET {long_path} HTTP/1.1\r\nHost: 127.0.0.1:{b.port}\r\n"
                                 "Origin: https://evil.example\r\nConnection: close\r\n\r\n").encode())
        assert resp.status in (403, 404, 414, 431), resp
    assert time.monotonic() - started < 120
    texts = outlets(b)
    assert "handoff=before-flood" in texts["log"], "the flood pushed the creation out of the log"
    assert "before-flood" in texts["feed"], "the flood pushed the creation out of the feed"
    assert sum(p.stat().st_size for p in (b.root / "logs").glob("bridge*.log")) < 256 * 1024
    assert not (b.root / "logs" / "bridge.1.log").exists(), "the log was rotated by the flood"
    # Its count is written when the bridge stops (or when its minute is over).
    assert b.stop() == 0
    assert "requests_refused origin=https://evil.example count=" in log_of(b)


def test_twenty_thousand_requests_a_page_cannot_read_leave_the_start_in_the_log(bridge, platform):
    """HEAD, preflights and config requests from origins the bridge does not serve, requests
    without a Host and methods it does not know: each kind is counted, none is written by the
    thousand, so the start-up line stays in the log's first file."""
    b = bridge(dict(FAST, platform_base_url=platform.origin))
    port = b.port
    kinds = [
        (f"HEAD /v1/config HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: https://a.example\r\n\r\n",
         200),
        (f"GET /v1/config HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: https://b.example\r\n\r\n",
         200),
        (f"OPTIONS /v1/handoffs HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: https://c.example\r\n"
         "Access-Control-Request-Method: POST\r\n\r\n", 403),
        ("GET /health HTTP/1.1\r\n\r\n", 400),
        (f"DELETE /v1/handoffs HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 501),
    ]
    total = 20000
    failures = []

    def send(worker: int, workers: int):
        for i in range(worker, total, workers):
            raw, status = kinds[i % len(kinds)]
            method = raw.split(" ", 1)[0]
            resp = send_raw(port, raw.encode(), method)
            if resp.status != status:
                failures.append((raw, resp.status))

    threads = [threading.Thread(target=send, args=(w, 8)) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    logs = b.root / "logs"
    first = (logs / "bridge.log").read_text(encoding="utf-8").splitlines()[0]
    assert " start " in first, first
    assert not (logs / "bridge.1.log").exists(), "the log was rotated by the flood"
    assert (logs / "bridge.log").stat().st_size < 64 * 1024
    assert b.stop() == 0
    text = log_of(b)
    for origin in ("https://a.example", "https://b.example", "https://c.example"):
        assert f"requests_refused origin={origin} count=" in text, origin
    assert "requests_refused origin=(none) count=" in text


def test_slow_downloads_beyond_eight_are_told_to_come_back(bridge, platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token="acc"))
    release = threading.Event()
    for n in range(8):
        platform.route(f"/m/slow-{n}.mp4", Reply(kind="stall", body=b"x" * 100000,
                                                 stall_after=1000, release=release))
    results = {}
    threads = [threading.Thread(target=lambda n=n: results.setdefault(n, b.create(payload(
        handoffId=f"slow-{n}", sourceMediaUrl=f"/m/slow-{n}.mp4")))) for n in range(8)]
    for t in threads:
        t.start()
    try:
        platform.wait_for(lambda reqs: len(reqs) >= 8 or None, what="eight source requests")
        resp = b.create(payload(handoffId="ninth", sourceMediaUrl="/m/ninth.mp4"))
        assert resp.status == 503, resp
        assert resp.json() == {"error": "busy"}
        assert int(resp.header("Retry-After")) > 0
        assert resp.header("Access-Control-Expose-Headers") is None, "no page asked"
        # A page may read when to come back (every reply to an allowed origin says so).
        paged = b.create(payload(handoffId="ninth", sourceMediaUrl="/m/ninth.mp4"),
                         origin=platform.origin)
        assert paged.status == 503, paged
        assert paged.header("Access-Control-Allow-Origin") == platform.origin
        assert paged.header("Access-Control-Expose-Headers") == "Retry-After"
        assert int(paged.header("Retry-After")) > 0
        assert platform.requests_to("/m/ninth.mp4") == [], "refused before fetching"
        assert not (b.handoffs_dir / "ninth").exists()
        started = time.monotonic()
        assert b.get("/health").status == 200
        assert time.monotonic() - started < 1.0
        assert b.create(payload(handoffId="local", sourceMediaUrl="D:\\x.mp4")).status == 201
    finally:
        release.set()
        for t in threads:
            t.join(60)
    assert sorted(r.status for r in results.values()) == [201] * 8


def as_other_user(port: int, path: str) -> str:
    """The reply to GET `path` sent by a process of another account (nobody), as text."""
    client = ("import socket,sys\n"
              "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=30)\n"
              "s.sendall(('GET '+sys.argv[2]+' HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n').encode())\n"
              "data=b''\n"
              "while True:\n"
              "    c=s.recv(65536)\n"
              "    if not c: break\n"
              "    data+=c\n"
              "sys.stdout.write(data.decode('utf-8','replace'))\n")
    done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           sys.executable, "-c", client, str(port), path],
                          capture_output=True, text=True, timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="needs root and setpriv to run a client as another user")
def test_a_process_of_another_user_gets_nothing(bridge, platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token="acc"))
    assert b.create(payload(handoffId="mine")).status == 201
    for path in ("/health", "/v1/activity", "/"):
        reply = as_other_user(b.port, path)
        assert reply.startswith("HTTP/1.0 403") or reply.startswith("HTTP/1.1 403"), reply[:200]
        assert '{"error": "wrong_user"}' in reply
        assert "mine" not in reply
    # The same user is served as ever.
    assert b.get("/health").status == 200
    assert "mine" in json.dumps(b.get("/v1/activity").json())
    assert "status=403" in log_of(b)


def test_what_the_bridge_makes_is_its_users_alone(bridge, platform):
    b = bridge(dict(FAST, platform_base_url=platform.origin, access_token="acc"))
    platform.serve_media("/m/clip.mp4", b"media")
    reply = b.post_json("/v1/handoffs", payload(handoffId="own", projectName="Demo", taskNo="1",
                                                 sourceMediaUrl="/m/clip.mp4")).json()
    source = Path(reply["sourcePath"])
    for folder in (source.parent, source.parent.parent, Path(reply["exportDir"]),
                   b.handoffs_dir / "Demo__proj-77"):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700, folder
    assert stat.S_IMODE(source.stat().st_mode) == 0o600
    assert stat.S_IMODE((source.parent.parent / "manifest.json").stat().st_mode) == 0o600
