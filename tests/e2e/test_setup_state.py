"""A bridge that cannot work is never shown as well: no platform, a platform that does not
answer, or a misspelled member of the configuration file; and a misspelled member's value can
be put to use from the status page."""

import json
import os

import pytest

from conftest import create, drop_export, free_port, payload, wait_until
from fake_platform import media_reply

TOKEN = "ACC-SECRET-9"
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}


def box(kind: bytes, body: bytes) -> bytes:
    return (8 + len(body)).to_bytes(4, "big") + kind + body


def finished_mp4() -> bytes:
    """The smallest file a writer has finished: its boxes end where the file does."""
    return (box(b"ftyp", b"isom\0\0\2\0isom") + box(b"moov", box(b"mvhd", bytes(100)))
            + box(b"mdat", b"e" * 2000))


def feed(b) -> dict:
    resp = b.get("/v1/activity")
    assert resp.status == 200, resp
    return resp.json()


def own_origin(b) -> str:
    return f"http://127.0.0.1:{b.port}"


def answers(b):
    """The bridge's /v1/config, or nothing while it does not answer (it starts again)."""
    try:
        resp = b.get("/v1/config")
    except OSError:
        return None
    return resp.json() if resp.status == 200 else None


def test_no_platform_is_not_ok(bridge):
    b = bridge({"workspace_dir": str(bridge.folder / "ws")})
    got = feed(b)
    assert got["attention"]["level"] == "warn"
    assert got["attention"]["reason"] == "no_platform"
    assert got["platform"]["address"] == "" and got["keptMembers"] == []


def test_a_silent_platform_is_named_without_its_secrets(bridge):
    dead = free_port()
    b = bridge({"platform_base_url": f"http://ana:PASSWORD@127.0.0.1:{dead}/api?sig=SIGSECRET",
                "access_token": TOKEN, **FAST})
    assert feed(b)["platform"]["address"] == f"http://127.0.0.1:{dead}/api"
    create(b)
    drop_export(b, b.exports_dir, "h-1001__cut.mp4", finished_mp4())

    def bad():
        got = feed(b)
        return got if got["attention"]["level"] == "bad" else None

    got = wait_until(bad, what="the platform told as unreachable")
    assert got["attention"]["reason"] == "platform"
    assert f"127.0.0.1:{dead}" in got["attention"]["detail"]
    text = json.dumps(got)
    for secret in ("PASSWORD", "SIGSECRET", TOKEN):
        assert secret not in text


def test_a_misspelled_member_is_shown_and_its_value_used(bridge, platform):
    platform.serve_media("/media/clip.mp4", b"the source")
    port = free_port()
    raw = json.dumps({"listen_port": port, "platform_base_ur": platform.origin,
                      "acces_token": TOKEN, "notasetting": 1}).encode()
    b = bridge(raw_config=raw, wait=False)
    b.port = port
    b.wait_ready()
    backup = str(b.config_path) + ".bak"
    got = feed(b)
    assert got["attention"] == {"level": "warn", "reason": "member", "detail": "platform_base_ur"}
    assert got["keptMembers"] == [
        {"name": "platform_base_ur", "suggestion": "platform_base_url", "keptIn": backup},
        {"name": "acces_token", "suggestion": "access_token", "keptIn": backup},
        {"name": "notasetting", "suggestion": "", "keptIn": backup},
    ]
    # Only the status page may ask; a member without a near setting, or unknown, is not there.
    for origin, member, status in [
        ("http://evil.test", "platform_base_ur", 403),
        (platform.origin, "platform_base_ur", 403),
        (own_origin(b), "notasetting", 404),
        (own_origin(b), "listen_port", 404),
        (own_origin(b), "", 400),
    ]:
        resp = b.post_json("/v1/config/use-kept", {"member": member}, origin=origin)
        assert resp.status == status, (origin, member, resp)
    assert "platform_base_url" not in b.read_config() or not b.read_config()["platform_base_url"]

    resp = b.post_json("/v1/config/use-kept", {"member": "platform_base_ur"}, origin=own_origin(b))
    assert resp.status == 200, resp
    assert resp.json() == {"member": "platform_base_ur", "setting": "platform_base_url",
                           "restarting": True}
    config = wait_until(lambda: (c := answers(b)) and c["platform_base_url"] and c,
                        what="the bridge serving with the setting")
    assert config["platform_base_url"] == platform.origin
    assert b.read_config()["platform_base_url"] == platform.origin
    assert b.running, "the bridge starts again within its own process"
    # The other kept members are still offered; the used one is not.
    assert [m["name"] for m in feed(b)["keptMembers"]] == ["acces_token", "notasetting"]

    resp = b.post_json("/v1/config/use-kept", {"member": "acces_token"}, origin=own_origin(b))
    assert resp.status == 200, resp
    wait_until(lambda: (c := answers(b)) and c["accessTokenConfigured"],
               what="the bridge serving with the token")
    got = feed(b)
    assert got["keptMembers"] == [{"name": "notasetting", "suggestion": "", "keptIn": backup}]
    assert TOKEN not in json.dumps(got)

    # The next creation downloads from the platform, with the token.
    resp = b.create(payload(sourceMediaUrl="/media/clip.mp4"))
    assert resp.status == 201, resp
    [got] = platform.requests_to("/media/clip.mp4")
    assert got.header_all("Authorization") == [f"Bearer {TOKEN}"]
    assert b.stop() == 0


def test_a_kept_value_that_does_not_fit_is_refused(bridge):
    port = free_port()
    raw = json.dumps({"listen_port": port, "export_pol_seconds": "soon"}).encode()
    b = bridge(raw_config=raw, wait=False)
    b.port = port
    b.wait_ready()
    before = b.config_path.read_bytes()
    resp = b.post_json("/v1/config/use-kept", {"member": "export_pol_seconds"},
                       origin=own_origin(b))
    assert resp.status == 400, resp
    assert "export_poll_seconds" in resp.json()["error"]
    assert b.config_path.read_bytes() == before
    assert [m["name"] for m in feed(b)["keptMembers"]] == ["export_pol_seconds"]
