"""A failed transfer is told by its kind, decided where the transfer failed: the feed's
download_failed event carries it (the page words it), beside the system's own text."""

import pytest

from conftest import free_port, payload
from fake_platform import FakePlatform, TestCA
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
