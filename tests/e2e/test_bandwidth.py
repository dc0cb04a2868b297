"""Bandwidth limits: downloads together and uploads together keep to their configured bytes a
second, and a limit changed from the status page holds running transfers within a second and is
saved to the configuration file.

Times are wall times around the transfer alone: the POST that downloads the source, or an
upload from its head's arrival at the platform to its body's end.
"""

import os
import threading
import time

import pytest

from conftest import create, drop_export, payload, wait_until
from fake_platform import media_reply

TOKEN = "acc-tok"
MIB = 1 << 20
PATH = "/media/big.mp4"
FAST = {"export_poll_seconds": 0.5, "export_stable_seconds": 0.5}
ROUTE = "/v1/config/bandwidth"
# How far a measured time may stray from what the limit asks.
SLACK = 0.15


def own_origin(b) -> str:
    return f"http://127.0.0.1:{b.port}"


def start(bridge, platform, **members):
    return bridge(dict(FAST, platform_base_url=platform.origin + "/", access_token=TOKEN,
                       **members))


def limits(b) -> dict:
    resp = b.get(ROUTE)
    assert resp.status == 200, resp
    return resp.json()


def change(b, **members) -> dict:
    resp = b.post_json(ROUTE, members, origin=own_origin(b))
    assert resp.status == 200, resp
    return resp.json()


def return_path(handoff_id: str) -> str:
    return f"/api/projects/proj-77/jianying-handoffs/{handoff_id}/return"


class HeadWatch:
    """Notes when the head of each POST to the platform arrived (to 5 ms), by path."""

    def __init__(self, platform):
        self.platform = platform
        self.seen: dict[str, float] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            with self.platform._lock:
                heads = list(self.platform.heads)
            now = time.monotonic()
            for method, path, _ in heads:
                if method == "POST":
                    self.seen.setdefault(path, now)
            time.sleep(0.005)

    def close(self):
        self._stop.set()
        self._thread.join(5)


@pytest.fixture
def heads(platform):
    watch = HeadWatch(platform)
    yield watch
    watch.close()


def download_bytes_done(b):
    """Bytes done of the running download, or None while there is none."""
    got = [x for x in b.get("/v1/activity").json()["transfers"] if x["kind"] == "download"]
    return got[0]["bytesDone"] if got else None


def timed_create(b, p) -> tuple:
    began = time.monotonic()
    resp = b.create(p, timeout=120)
    return resp, time.monotonic() - began


# --------------------------------------------------------------------------
# the limits hold
# --------------------------------------------------------------------------

def test_a_limited_download_takes_as_long_as_its_limit_asks(bridge, platform):
    data = os.urandom(32 * MIB)
    platform.serve_media(PATH, data)
    b = start(bridge, platform, max_download_bytes_per_second=8 * MIB)
    resp, took = timed_create(b, payload(sourceMediaUrl=PATH))
    assert resp.status == 201, resp
    assert (b.handoffs_dir / "h-1001" / "source" / "big.mp4").read_bytes() == data
    assert 4 * (1 - SLACK) <= took <= 4 * (1 + SLACK), f"32 MiB at 8 MiB/s took {took:.2f} s"


def test_a_limited_upload_takes_as_long_as_its_limit_asks(bridge, platform, heads):
    b = start(bridge, platform, max_upload_bytes_per_second=8 * MIB)
    create(b, handoffId="h-up")
    sent = drop_export(b, b.exports_dir, "h-up__cut.mp4", os.urandom(32 * MIB - 4096))
    path = return_path("h-up")
    [got] = platform.wait_for(lambda reqs: [r for r in reqs if r.path == path], timeout=30,
                              what="the upload")
    assert got.body_length == sent.stat().st_size
    took = got.arrived - heads.seen[path]
    expected = got.body_length / (8 * MIB)
    assert expected * (1 - SLACK) <= took <= expected * (1 + SLACK), \
        f"{got.body_length} bytes at 8 MiB/s took {took:.2f} s"


def test_uploads_running_together_share_one_limit(bridge, platform, heads):
    b = start(bridge, platform, max_upload_bytes_per_second=8 * MIB)
    names = [f"h-{n}" for n in "abc"]
    for name in names:
        create(b, handoffId=name)
    for name in names:
        drop_export(b, b.exports_dir, f"{name}__cut.mp4", os.urandom(8 * MIB))
    paths = [return_path(name) for name in names]
    got = platform.wait_for(
        lambda reqs: (done := [r for r in reqs if r.path in paths]) and len(done) == 3 and done,
        timeout=40, what="three uploads")
    first_head = min(heads.seen[p] for p in paths)
    first_end = min(r.arrived for r in got)
    last_end = max(r.arrived for r in got)
    # They did run together: every one had begun before the first was through.
    assert all(heads.seen[p] < first_end for p in paths), "the uploads ran one after another"
    total = sum(r.body_length for r in got)
    rate = total / (last_end - first_head)
    assert rate <= 8 * MIB * (1 + SLACK), f"three uploads together moved {rate / MIB:.2f} MiB/s"
    # Sharing is no starving: together they still come near the limit.
    assert rate >= 8 * MIB * (1 - 2 * SLACK), f"three uploads together moved {rate / MIB:.2f} MiB/s"


# --------------------------------------------------------------------------
# changed while the bridge runs
# --------------------------------------------------------------------------

def test_a_limit_lifted_on_the_page_speeds_a_running_download(bridge, platform):
    platform.serve_media(PATH, os.urandom(16 * MIB))
    b = start(bridge, platform, max_download_bytes_per_second=MIB)
    outcome = {}
    creating = threading.Thread(target=lambda: outcome.update(zip(
        ("resp", "took"), timed_create(b, payload(sourceMediaUrl=PATH)))))
    creating.start()
    try:
        wait_until(lambda: (download_bytes_done(b) or 0) >= MIB, timeout=20,
                   what="the download under way")
        assert change(b, max_download_bytes_per_second=0) == {
            "max_download_bytes_per_second": 0, "max_upload_bytes_per_second": 0}
        lifted = time.monotonic()
    finally:
        creating.join(60)
    # At 1 MiB/s the 15 MiB left would take 15 s more.
    assert outcome["resp"].status == 201, outcome["resp"]
    finished_after = time.monotonic() - lifted
    assert finished_after < 2, f"the download went on for {finished_after:.2f} s after the lift"


def test_a_limit_lowered_on_the_page_slows_a_running_download(bridge, platform):
    platform.serve_media(PATH, os.urandom(32 * MIB))
    b = start(bridge, platform, max_download_bytes_per_second=4 * MIB)
    creating = threading.Thread(target=lambda: b.create(payload(sourceMediaUrl=PATH), timeout=120))
    creating.start()
    try:
        wait_until(lambda: (download_bytes_done(b) or 0) >= 2 * MIB, timeout=20,
                   what="the download under way")
        change(b, max_download_bytes_per_second=256 * 1024)
        # Within a second the new limit holds: measured over the three seconds after it.
        time.sleep(1)
        before, began = download_bytes_done(b), time.monotonic()
        time.sleep(3)
        after, ended = download_bytes_done(b), time.monotonic()
        # The pieces were cut for the limit the download began under: one may be in flight.
        most = 256 * 1024 * (ended - began) * (1 + SLACK) + 512 * 1024
        assert after - before <= most, f"{after - before} bytes in {ended - began:.2f} s"
        assert after > before, "the download stopped instead of slowing"
    finally:
        change(b, max_download_bytes_per_second=0)
        creating.join(60)


def test_a_change_on_the_page_is_saved_and_kept_over_a_restart(bridge, platform):
    b = start(bridge, platform, max_upload_bytes_per_second=5000)
    assert limits(b) == {"max_download_bytes_per_second": 0, "max_upload_bytes_per_second": 5000}
    assert change(b, max_download_bytes_per_second=3 * MIB) == {
        "max_download_bytes_per_second": 3 * MIB, "max_upload_bytes_per_second": 5000}
    config = b.read_config()
    assert (config["max_download_bytes_per_second"], config["max_upload_bytes_per_second"]) == \
        (3 * MIB, 5000)
    assert b.stop() == 0
    again = bridge(args=["--config", str(b.config_path)], wait=False)
    again.port = b.port
    again.config_path = b.config_path
    again.wait_ready()
    assert limits(again) == {"max_download_bytes_per_second": 3 * MIB,
                             "max_upload_bytes_per_second": 5000}


@pytest.mark.parametrize("label, body, origin, status, names", [
    ("another origin, even an allowed one", {"max_upload_bytes_per_second": 1}, "platform", 403,
     None),
    ("a foreign origin", {"max_upload_bytes_per_second": 1}, "http://evil.test", 403, None),
    ("negative", {"max_upload_bytes_per_second": -1}, "own", 400, "max_upload_bytes_per_second"),
    ("a fraction", {"max_download_bytes_per_second": 1.5}, "own", 400,
     "max_download_bytes_per_second"),
    ("text", {"max_download_bytes_per_second": "8M"}, "own", 400,
     "max_download_bytes_per_second"),
    ("no limit named", {}, "own", 400, "max_download_bytes_per_second"),
    ("another setting", {"listen_port": 1}, "own", 400, "listen_port"),
    ("one good, one bad", {"max_download_bytes_per_second": 7, "max_upload_bytes_per_second": -7},
     "own", 400, "max_upload_bytes_per_second"),
])
def test_a_change_that_is_refused_changes_nothing(bridge, platform, label, body, origin, status,
                                                  names):
    b = start(bridge, platform, allowed_origins=[platform.origin])
    before = b.read_config()
    sender = {"own": own_origin(b), "platform": platform.origin}.get(origin, origin)
    resp = b.post_json(ROUTE, body, origin=sender)
    assert resp.status == status, (label, resp)
    if names:
        assert names in resp.json()["error"], (label, resp.json())
    assert limits(b) == {"max_download_bytes_per_second": 0, "max_upload_bytes_per_second": 0}
    assert b.read_config() == before, label
