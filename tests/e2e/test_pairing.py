"""Pairing a new platform origin: a page the bridge does not serve asks, the person at the
workstation allows or denies it from the status page (never from another page), and the
answer holds at once: in config.json, in the next creation's reply, in the refusal of a
denied origin for an hour. The limits hold against pages that ask too often."""

import re
import time

import pytest

from conftest import payload, send_raw

NEW = "https://new-platform.example"
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.3}


def own(b) -> str:
    return f"http://127.0.0.1:{b.port}"


def log_of(b) -> str:
    return "".join(p.read_text(encoding="utf-8", errors="replace")
                   for p in sorted((b.root / "logs").glob("bridge*.log")))


def ask(b, origin: str):
    return b.post_json("/v1/pairing", {}, origin=origin)


def asked(b, origin: str) -> dict:
    """A request that must be pending now, readable by its page."""
    resp = ask(b, origin)
    assert resp.status == 202, resp
    assert resp.header("Access-Control-Allow-Origin") == origin, resp
    assert resp.header("Vary") == "Origin"
    body = resp.json()
    assert set(body) == {"id", "code", "state"}, body
    assert body["state"] == "pending"
    assert re.fullmatch(r"[0-9]{6}", body["code"]), body
    assert re.fullmatch(r"[0-9a-f]{32}", body["id"]), body
    return body


def state_of(b, request_id: str, origin: str) -> str:
    resp = b.get(f"/v1/pairing/{request_id}", origin=origin)
    assert resp.status == 200, resp
    assert resp.header("Access-Control-Allow-Origin") == origin, resp
    return resp.json()["state"]


def decide(b, request_id: str, verb: str, origin=None):
    return b.post_json(f"/v1/pairing/{request_id}/{verb}", {},
                       origin=own(b) if origin is None else origin)


def overview(b) -> dict:
    resp = b.get("/v1/pairing")
    assert resp.status == 200, resp
    return resp.json()


@pytest.fixture
def paired_bridge(bridge, platform):
    return bridge(dict(FAST, platform_base_url=platform.origin, access_token="acc",
                       allowed_origins=["https://listed.example"]))


def test_an_allowed_origin_is_in_the_configuration_and_creates_at_once(paired_bridge):
    b = paired_bridge
    before = b.read_config()
    assert b.create(payload(handoffId="p-0"), origin=NEW).status == 403

    # The page's preflight is answered, so its POST with a JSON body may follow.
    pre = b.request("OPTIONS", "/v1/pairing", {"Origin": NEW,
                                                "Access-Control-Request-Method": "POST",
                                                "Access-Control-Request-Headers": "content-type"})
    assert pre.status == 204, pre
    assert pre.header("Access-Control-Allow-Origin") == NEW
    request = asked(b, NEW)
    # Asked again (the page reloaded): the same request, not a second one.
    assert asked(b, NEW) == request
    assert state_of(b, request["id"], NEW) == "pending"
    shown = overview(b)["requests"]
    assert [(r["id"], r["origin"], r["code"]) for r in shown] == \
        [(request["id"], NEW, request["code"])]
    assert 0 < shown[0]["secondsLeft"] <= 300

    resp = decide(b, request["id"], "allow")
    assert resp.status == 200, resp
    assert resp.json() == {"id": request["id"], "origin": NEW, "state": "allowed"}
    after = b.read_config()
    assert after["allowed_origins"] == ["https://listed.example", NEW]
    assert {k: v for k, v in after.items() if k != "allowed_origins"} == \
        {k: v for k, v in before.items() if k != "allowed_origins"}
    assert state_of(b, request["id"], NEW) == "allowed"

    created = b.create(payload(handoffId="p-1"), origin=NEW)
    assert created.status == 201, created
    assert created.header("Access-Control-Allow-Origin") == NEW
    again = ask(b, NEW)
    assert (again.status, again.json()) == (200, {"state": "allowed"})
    assert {"origin": NEW, "source": "paired"} in overview(b)["origins"]
    assert overview(b)["requests"] == []
    assert f"pairing_allowed origin={NEW}" in log_of(b)
    # Decided once: a second decision changes nothing.
    late = decide(b, request["id"], "deny")
    assert (late.status, late.json()) == (409, {"error": "pairing_decided", "state": "allowed"})


def test_a_denied_origin_stays_refused_and_may_not_ask_again_within_the_hour(paired_bridge):
    b = paired_bridge
    request = asked(b, NEW)
    resp = decide(b, request["id"], "deny")
    assert resp.status == 200, resp
    assert resp.json() == {"id": request["id"], "origin": NEW, "state": "denied"}
    assert state_of(b, request["id"], NEW) == "denied"
    late = decide(b, request["id"], "allow")
    assert (late.status, late.json()) == (409, {"error": "pairing_decided", "state": "denied"})
    assert b.create(payload(handoffId="d-1"), origin=NEW).status == 403
    assert b.read_config()["allowed_origins"] == ["https://listed.example"]

    again = ask(b, NEW)
    assert again.status == 403, again
    assert again.json() == {"error": "pairing_refused"}
    assert again.header("Access-Control-Allow-Origin") == NEW, "its page may read why"
    assert 3500 <= int(again.header("Retry-After")) <= 3600
    assert f"pairing_denied origin={NEW}" in log_of(b)


@pytest.mark.parametrize("decider", [
    NEW,                                  # the asking page itself
    "https://listed.example",             # an origin the configuration allows
    "https://platform.tevak.example",     # a built-in one
    "https://other.example",              # neither
    "null",
    "http://localhost:8787",
])
def test_no_page_but_the_status_page_decides_or_sees_the_codes(paired_bridge, decider):
    b = paired_bridge
    request = asked(b, NEW)
    for verb in ("allow", "deny"):
        resp = decide(b, request["id"], verb, origin=decider)
        assert (resp.status, resp.json()) == (403, {"error": "origin_forbidden"}), (verb, resp)
    listed = b.get("/v1/pairing", origin=decider)
    assert listed.status == 403, listed
    removal = b.post_json("/v1/origins/remove", {"origin": "https://listed.example"},
                          origin=decider)
    assert removal.status == 403, removal
    assert state_of(b, request["id"], NEW) == "pending"
    assert b.read_config()["allowed_origins"] == ["https://listed.example"]


def test_a_request_is_seen_only_by_the_page_that_asked(paired_bridge):
    b = paired_bridge
    request = asked(b, NEW)
    for origin, target in [("https://other.example", request["id"]),
                           (None, request["id"]),
                           (NEW, "0" * 32)]:
        resp = b.get(f"/v1/pairing/{target}", origin=origin)
        assert (resp.status, resp.json()) == (404, {"error": "unknown_pairing"}), (origin, resp)
    below = b.get(f"/v1/pairing/{request['id']}/x", origin=NEW)
    assert (below.status, below.json()) == (404, {"error": "not_found"})
    for verb in ("allow", "deny"):
        resp = decide(b, "0" * 32, verb)
        assert (resp.status, resp.json()) == (404, {"error": "unknown_pairing"}), verb
    assert decide(b, request["id"], "maybe").status == 404


@pytest.mark.parametrize("origin", [
    "http://new-platform.example",        # plain HTTP from elsewhere
    "http://192.168.1.20:8080",
    "HTTPS://NEW-PLATFORM.EXAMPLE",       # no browser writes an origin so
    "https://user@new-platform.example",
    "https://new-platform.example/path",
    "https://new-platform.example?x=1",
    "https://",
    "https://new-platform.example:0",
    "http://localhost.evil.example",
    "http://127.0.0.1.evil.example:80",
    "null",
    "file://",
])
def test_only_https_and_this_computers_pages_may_ask(paired_bridge, origin):
    b = paired_bridge
    resp = ask(b, origin)
    assert (resp.status, resp.json()) == (403, {"error": "origin_forbidden"}), resp
    assert resp.header("Access-Control-Allow-Origin") is None
    pre = b.request("OPTIONS", "/v1/pairing", {"Origin": origin,
                                                "Access-Control-Request-Method": "POST"})
    assert pre.status == 403, pre
    assert overview(b)["requests"] == []


def test_one_request_per_origin_and_three_at_once(paired_bridge):
    b = paired_bridge
    pages = ["http://localhost:3000", "http://127.0.0.1:5173", "https://a.example:8443"]
    first = [asked(b, page) for page in pages]
    assert len({r["id"] for r in first}) == 3
    assert [asked(b, page) for page in pages] == first, "one pending request per origin"

    full = ask(b, NEW)
    assert full.status == 503, full
    assert full.json() == {"error": "busy"}
    assert full.header("Access-Control-Allow-Origin") == NEW, "its page may read when to return"
    assert 1 <= int(full.header("Retry-After")) <= 300
    # The person decides one: room for the next.
    assert decide(b, first[0]["id"], "deny").status == 200
    fourth = asked(b, NEW)
    assert [r["id"] for r in overview(b)["requests"]] == \
        [first[1]["id"], first[2]["id"], fourth["id"]]
    without = b.post_json("/v1/pairing", {})
    assert (without.status, without.json()) == (400, {"error": "origin_required"})


def test_a_paired_origin_is_removed_by_the_person_and_only_a_paired_one(bridge, paired_bridge):
    b = paired_bridge
    request = asked(b, NEW)
    assert decide(b, request["id"], "allow").status == 200
    # Still paired after a restart: the workspace remembers which origins were.
    assert b.stop() == 0
    b = bridge(args=["--config", str(b.config_path)], wait=False)
    b.port = paired_bridge.port
    b.config_path = paired_bridge.config_path
    b.wait_ready()
    origins = overview(b)["origins"]
    assert {"origin": NEW, "source": "paired"} in origins
    assert {"origin": "https://listed.example", "source": "configured"} in origins
    assert {"origin": "https://platform.tevak.example", "source": "built_in"} in origins

    for origin in ("https://listed.example", "https://platform.tevak.example", "https://x.example"):
        resp = b.post_json("/v1/origins/remove", {"origin": origin}, origin=own(b))
        assert (resp.status, resp.json()) == (404, {"error": "unknown_origin"}), origin
    resp = b.post_json("/v1/origins/remove", {"origin": NEW}, origin=own(b))
    assert (resp.status, resp.json()) == (200, {"origin": NEW, "removed": True})
    assert b.read_config()["allowed_origins"] == ["https://listed.example"]
    assert b.create(payload(handoffId="r-1"), origin=NEW).status == 403
    assert {"origin": NEW, "source": "paired"} not in overview(b)["origins"]
    # It may ask again, as any new origin may.
    asked(b, NEW)
    assert f"origin_removed origin={NEW}" in log_of(b)


def test_a_flood_of_pairing_requests_leaves_the_log(paired_bridge):
    b = paired_bridge
    request = asked(b, NEW)
    assert decide(b, request["id"], "deny").status == 200
    started = time.monotonic()
    for n in range(300):
        origin = NEW if n % 2 else "https://flood.example"
        data = (f"POST /v1/pairing HTTP/1.1\r\nHost: 127.0.0.1:{b.port}\r\nOrigin: {origin}\r\n"
                "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}").encode()
        resp = send_raw(b.port, data, "POST")
        assert resp.status in (202, 403), resp
    assert time.monotonic() - started < 120
    log = log_of(b)
    assert log.count("pairing_requested") == 2, "one line per request, none per ask"
    assert log.count(" request ") < 20, "the refused asks are counted, not written"
    assert b.stop() == 0
    assert f"requests_refused origin={NEW} count=" in log_of(b)


def test_the_persons_routes_take_a_json_object_and_head_answers_as_get(paired_bridge):
    b = paired_bridge
    request = asked(b, NEW)
    for path, body in [(f"/v1/pairing/{request['id']}/allow", b"[]"),
                       (f"/v1/pairing/{request['id']}/deny", b"not json"),
                       ("/v1/origins/remove", b"{}"),
                       ("/v1/origins/remove", b'{"origin": 7}')]:
        resp = b.request("POST", path, [("Content-Type", "application/json"),
                                        ("Origin", own(b))], body)
        assert resp.status == 400, (path, body, resp)
    assert state_of(b, request["id"], NEW) == "pending"
    for path, origin, status in [("/v1/pairing", None, 200),
                                 ("/v1/pairing", "https://other.example", 403),
                                 (f"/v1/pairing/{request['id']}", NEW, 200),
                                 (f"/v1/pairing/{request['id']}", "https://other.example", 404)]:
        headers = {"Origin": origin} if origin else None
        resp = b.request("HEAD", path, headers)
        assert (resp.status, resp.body) == (status, b""), (path, origin, resp)
