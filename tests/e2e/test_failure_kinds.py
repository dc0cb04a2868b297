"""A failed transfer is told by its kind, decided where the transfer failed: the feed's
download_failed and export_failed events carry it (the page words it), beside the system's own
text. An export failing again and again is one line of the feed."""

import pytest

from conftest import create, drop_export, feed_entry, free_port, payload, return_path, wait_until
from fake_platform import FakePlatform, Reply, TestCA
from fake_proxy import AuthProxy


@pytest.fixture
def refusing_proxy():
    proxy = AuthProxy("studio", "pass word")
    yield proxy
    proxy.stop()


def failed_download(b, url: str) -> dict:
    resp = b.create(payload(handoffId="h-k", sourceMediaUrl=url))
    assert resp.status == 502, resp
    [event] = [e for e in b.get("/v1/activity").json()["events"]
               if e["event"] == "download_failed"]
    return event["fields"]


@pytest.fixture
def untrusted_platform(tmp_path):
    """An HTTPS server whose authority this computer has never heard of."""
    (tmp_path / "ca").mkdir()
    p = FakePlatform(tls=TestCA(str(tmp_path / "ca")).generate()).start()
    yield p
    p.stop()


@pytest.mark.parametrize("case", ["cannot_connect", "name_not_found", "refused",
                                  "proxy_refused", "certificate"])
def test_each_failure_is_told_by_its_kind(bridge, platform, refusing_proxy, tmp_path, request,
                                          case):
    env = {}
    if case == "cannot_connect":
        url = f"http://127.0.0.1:{free_port()}/media/clip.mp4"
    elif case == "name_not_found":
        url = "http://no-such-host.invalid/media/clip.mp4"
    elif case == "refused":
        url = platform.url("/media/missing.mp4")
    elif case == "proxy_refused":
        url = platform.url("/media/clip.mp4")
        env = {"http_proxy": refusing_proxy.address(credentials=False)}
    else:
        server = request.getfixturevalue("untrusted_platform")
        server.serve_media("/media/clip.mp4", b"x")
        url = server.url("/media/clip.mp4")
    b = bridge({}, env=env)
    fields = failed_download(b, url)
    assert fields["kind"] == case, fields
    assert fields["error"], "the system's own words stay beside the kind"
    assert fields["status"] == {"refused": "404", "proxy_refused": "407"}.get(case, ""), fields


# --------------------------------------------------------------------------
# an export's return, failing again and again
# --------------------------------------------------------------------------

STORAGE_DOWN = b'{"error":"storage unavailable"}'


def failed_lines(b, export) -> list[dict]:
    return [e["fields"] for e in b.get("/v1/activity").json()["events"]
            if e["event"] == "export_failed" and e["fields"]["path"] == str(export)]


@pytest.mark.parametrize("case,kind,status,reply", [
    ("nothing_listens", "cannot_connect", "", ""),
    ("unknown_name", "name_not_found", "", ""),
    ("server_error", "refused", "503", "storage unavailable"),
    ("not_found", "refused", "404", "storage unavailable"),
    ("proxy_wants_credentials", "proxy_refused", "407", ""),
])
def test_a_failing_return_is_one_line_told_by_its_kind(bridge, platform, refusing_proxy, case,
                                                       kind, status, reply):
    """The export's every attempt fails the same way: the feed keeps one line for it, with the
    attempts so far, the kind and the system's own words; the export's row tells the kind too."""
    base, env = platform.origin, {}
    if case == "nothing_listens":
        base = f"http://127.0.0.1:{free_port()}"
    elif case == "unknown_name":
        base = "http://no-such-host.invalid"
    elif case == "proxy_wants_credentials":
        env = {"http_proxy": refusing_proxy.address(credentials=False)}
    elif status:
        platform.route(return_path("proj-77", "h-k"),
                       Reply(status=int(status), body=STORAGE_DOWN,
                             headers=[("Content-Type", "application/json")]))
    b = bridge({"export_poll_seconds": 0.5, "export_stable_seconds": 0.3,
                "platform_base_url": base, "access_token": "tok"}, env=env)
    create(b, handoffId="h-k")
    export = drop_export(b, b.exports_dir, "h-k__cut.mp4", b"k" * 4000)
    # The first attempts follow one another quickly; then the pauses begin.
    wait_until(lambda: any(f["attempts"] == "3" for f in failed_lines(b, export)), timeout=30,
               what="the third failed attempt")
    [line] = failed_lines(b, export)
    assert line["attempts"] == "3" and line["kind"] == kind, line
    assert line.get("status", "") == status, line
    assert line.get("reply", "") == reply, line
    assert line["reason"], "the system's own words stay beside the kind"
    failure = feed_entry(b, export)["lastFailure"]
    assert failure["kind"] == kind and failure["attempts"] == 3, failure
