"""docs/openapi.yaml: a valid OpenAPI 3.1 document that lists every route the bridge serves,
and a reply checker (used on every reply of this suite, see conftest.py) that refuses what the
document does not describe."""

import json
import re
import shutil
import subprocess

import pytest

from api_description import DOCUMENT, check, document
from conftest import REPO_ROOT, payload

SERVER = [("Server", "tevak-jianying-bridge/0.1.1"), ("Date", "Fri, 01 Jan 2027 00:00:00 GMT")]
JSON = ("Content-Type", "application/json; charset=utf-8")


def test_the_document_is_valid_openapi_3_1():
    validator = shutil.which("validate-api")
    if validator is None:
        pytest.fail("validate-api (npm @seriousme/openapi-schema-validator) is missing: "
                    "run scripts/install-deps.sh")
    done = subprocess.run([validator, str(DOCUMENT)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads(done.stdout)["valid"] is True, done.stdout
    assert document()["openapi"].startswith("3.1.")


def served_routes() -> set:
    """(method, path) of every route the bridge's route tables declare; a path ending in "/"
    is a route under that folder."""
    text = "".join((REPO_ROOT / "agent" / "api" / name).read_text(encoding="utf-8")
                   for name in ("routes.cpp", "pairing_routes.cpp"))
    routes = {("get", path) for path in re.findall(r'\bget_route\("(/[^"]*)"', text)}
    routes |= {(method.lower(), path) for method, path in
               re.findall(r'\.method = "(GET|POST)",\s*\.path = "(/[^"]*)"', text)}
    assert routes, "no route found in routes.cpp"
    return routes


def test_every_route_served_is_described_and_nothing_else():
    paths = document()["paths"]
    described = {(method, path) for path, item in paths.items()
                 for method in ("get", "post") if method in item}
    served = served_routes()
    # A route under a folder answers the described paths with parameters below it, and some.
    folders = {(method, path) for method, path in served if path != "/" and path.endswith("/")}
    below = {(method, path) for method, path in described
             if "{" in path and any(method == m and path.startswith(f) for m, f in folders)}
    assert described - below == served - folders
    for method, folder in folders:
        assert any(m == method and p.startswith(folder) for m, p in below), (method, folder)
    for path, item in paths.items():
        # HEAD answers every GET route, and a preflight every path.
        assert ("head" in item) == ("get" in item), path
        assert "options" in item, path


def reply(status, *headers, body=b""):
    return status, [*SERVER, *headers], body


def json_reply(status, obj, *headers):
    body = json.dumps(obj).encode()
    return reply(status, *headers, JSON, ("Content-Length", str(len(body))), body=body)


HEALTH = {"name": "TEVAK Jianying Bridge", "version": "0.1.1", "ok": True, "workspaceDir": "/w"}
CONFIG = {"platform_base_url": "https://platform.example", "allowed_origins": [],
          "listen_port": 18787, "workspace_dir": "/w", "accessTokenConfigured": True,
          "handoffDir": "/w/handoffs", "exportDir": "/w/exports", "jianyingExecutable": ""}
PREFLIGHT = [("Access-Control-Allow-Origin", "https://platform.example"),
             ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
             ("Access-Control-Allow-Headers", "Content-Type, Authorization, "
              "X-Jianying-Handoff-Token, X-Jianying-Filename, idempotency-key"),
             ("Access-Control-Max-Age", "600"), ("Vary", "Origin")]


# What the checker must take, and what it must refuse: each fault is one a bridge could make.
@pytest.mark.parametrize("method, target, answer, fits", [
    ("GET", "/health", json_reply(200, HEALTH), True),
    ("GET", "/health", json_reply(200, dict(HEALTH, token="x")), False),
    ("GET", "/health", json_reply(200, dict(HEALTH, ok="yes")), False),
    ("GET", "/health", reply(200, ("Content-Type", "text/plain"), ("Content-Length", "2"),
                             body=b"ok"), False),
    ("GET", "/health", json_reply(418, {"error": "teapot"}), False),
    ("HEAD", "/health", reply(200, JSON, ("Content-Length", "90")), True),
    ("HEAD", "/health", reply(200, JSON, ("Content-Length", "2"), body=b"{}"), False),
    # A path with an id is matched by its template, one segment for the id.
    ("GET", "/v1/pairing/" + "a" * 32, json_reply(200, {"state": "pending"}), True),
    ("GET", "/v1/pairing/" + "a" * 32, json_reply(200, {"state": "maybe"}), False),
    ("POST", "/v1/pairing/x/deny", json_reply(200, {"id": "a" * 32, "origin": "https://n.example",
                                                    "state": "denied"}), True),
    ("GET", "/v1/pairing/x/y", json_reply(404, {"error": "unknown_pairing"}), False),
    ("GET", "/v1/pairing/x/y", json_reply(404, {"error": "not_found"}), True),
    ("GET", "/v1/config", json_reply(200, CONFIG), True),
    ("GET", "/v1/config", json_reply(200, dict(CONFIG, access_token="secret")), False),
    ("GET", "/v1/config", json_reply(200, dict(CONFIG, platform_base_url="https://u:p@h")),
     False),
    ("POST", "/v1/handoffs", json_reply(503, {"error": "busy"}, ("Retry-After", "5")), True),
    ("POST", "/v1/handoffs", json_reply(503, {"error": "busy"}), False),
    ("POST", "/v1/handoffs", json_reply(409, {"error": "exists", "code": "source_name_conflict"}),
     True),
    ("POST", "/v1/handoffs", json_reply(409, {"error": "exists"}), False),
    ("POST", "/v1/handoffs", json_reply(502, {"error": "x", "code": "workspace_error"}), False),
    ("POST", "/v1/handoffs", json_reply(400, {"error": "bad", "message": "extra"}), False),
    ("OPTIONS", "/v1/handoffs", reply(204, *PREFLIGHT), True),
    ("OPTIONS", "/v1/handoffs", reply(204, *PREFLIGHT[:3]), False),
    ("OPTIONS", "/anything", reply(204, *PREFLIGHT[:2], ("Access-Control-Max-Age", "600"),
                                   ("Vary", "Origin"),
                                   ("Access-Control-Allow-Headers", "Content-Type, Bad Name")),
     False),
    ("OPTIONS", "/", json_reply(403, {"error": "origin_forbidden"}), True),
    ("GET", "/nowhere", json_reply(404, {"error": "not_found"}), True),
    ("GET", "/health?probe=1", json_reply(404, {"error": "not_found"}), True),
    ("GET", "/v1/handoffs", json_reply(404, {"error": "not_found"}), True),
    ("GET", "/nowhere", json_reply(200, HEALTH), False),
    ("PUT", "/health", json_reply(501, {"error": "not_implemented"}), True),
    ("PUT", "/health", json_reply(404, {"error": "not_found"}), False),
    ("GET", "/health", json_reply(400, {"error": "bad_request"}), True),
    ("GET", "/health", json_reply(403, {"error": "host_forbidden"}), True),
    ("GET", "http://127.0.0.1:18787/health", json_reply(200, HEALTH), True),
])
def test_the_checker_takes_described_replies_and_refuses_the_rest(method, target, answer, fits):
    status, headers, body = answer
    name, matched, problems = check(method, target, status, headers, body)
    assert (matched is not None) == fits, (name, problems)
    assert bool(problems) != fits, problems


def test_a_live_bridge_answers_each_route_as_described(bridge):
    """One request of each kind; the suite's check of every reply does the rest."""
    b = bridge({})
    allowed = "https://platform.tevak.example"
    for path in ("/health", "/v1/config", "/v1/activity", "/"):
        for method in ("GET", "HEAD"):
            assert b.request(method, path, [("Origin", allowed)]).status == 200
    preflight = [("Origin", allowed), ("Access-Control-Request-Method", "POST"),
                 ("Access-Control-Request-Headers", "content-type, idempotency-key")]
    assert b.request("OPTIONS", "/v1/handoffs", preflight).status == 204
    assert b.request("OPTIONS", "/v1/handoffs", [("Origin", "https://evil.example")]).status == 403
    assert b.post_json("/v1/handoffs/check", {"canvasKey": "c", "sourceFileName": "a.mov"},
                       origin=allowed).status == 200
    assert b.post_json("/v1/handoffs/check", {}, origin="https://evil.example").status == 403
    assert b.create(payload(handoffId="described"), origin=allowed).status == 201
    assert b.create(payload(handoffId=""), origin=allowed).status == 400
    assert b.post_json("/v1/exports/retry", {"path": "/nowhere.mp4"}).status == 404
    assert b.request("DELETE", "/health").status == 501
