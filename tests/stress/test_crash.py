"""The bridge killed (SIGKILL) over and over while it returns exports and while it creates
handoffs, restarted each time on the same configuration.

What must hold whatever moment a kill lands on: every file the bridge keeps is whole JSON;
a return is recorded only for content the platform received in full; every export reaches
the platform whole in the end and is recorded with its digest; a repeated upload of the same
content carries the same Idempotency-Key as its first copy, so the platform can tell it is a
repeat; and what a killed bridge left half-written (temporaries, partial downloads, folders)
is gone once a later bridge has started, or the same handoff has been posted again.

An upload counts as an attempt from the moment it begins, so one cut short by a kill counts
(an export that keeps bringing the bridge down pauses like one the platform refuses), while
an export still waiting for an upload thread has not been tried; after a restart the exports
tried least recently go first.

CRASH_KILLS (default 20) sets the number of kills of the return test, CRASH_EXPORTS the
number of exports (default: twice the kills, at least 40), CRASH_SEED the random seed (the
summary line names the one used), for a long run such as CRASH_KILLS=200.
"""

import base64
import hashlib
import json
import math
import os
import random
import re
import signal
import socket
import threading
import time
from pathlib import Path
from urllib.parse import unquote

import pytest

from conftest import (FAST, MiB, Reply, build_request, drop_export, file_form, kill, media,
                      manifest_of, payload, read_reply, sha256_bytes, wait_until)

KILLS = int(os.environ.get("CRASH_KILLS", "20"))
EXPORTS = int(os.environ.get("CRASH_EXPORTS", "0")) or max(40, 2 * KILLS)
SEED = int(os.environ.get("CRASH_SEED", "0")) or random.SystemRandom().randrange(1, 10**9)
HANDOFFS = 4

# A temporary of the bridge's own: ".<target file name>.<digits>-<digits>.tmp".
OWN_TEMPORARY = re.compile(r"^\..+\.\d+-\d+\.tmp$")
KEY_FORM = re.compile(r'^"[0-9a-f]{64}"$')
DIGEST_FORM = re.compile(r"^sha-256=:([A-Za-z0-9+/]+=*):$")


def idempotency_key(handoff_id: str, content_sha256: str) -> str:
    return '"' + hashlib.sha256(f"{handoff_id}\n{content_sha256}".encode()).hexdigest() + '"'


def return_path(handoff_id: str) -> str:
    return f"/returns/{handoff_id}"


def start_again(bridge_factory, old, wait: bool = True):
    """A bridge on the configuration file (so the workspace and port) of `old`."""
    new = bridge_factory(args=["--config", str(old.config_path)], wait=False)
    new.port = old.port
    new.config_path = old.config_path
    return new.wait_ready() if wait else new


def temporaries(roots) -> list:
    """Every hidden file ending in .tmp below the workspace, or beside the configuration
    file: (path, mtime)."""
    ws, config_dir = roots
    found = []
    for f in list(ws.rglob(".*.tmp")) + list(config_dir.glob(".*.tmp")):
        try:
            found.append((f, f.stat().st_mtime))
        except FileNotFoundError:
            pass  # renamed meanwhile
    return found


def broken_json(roots) -> list:
    """Every JSON file the bridge keeps that does not read back."""
    ws, config_dir = roots
    broken = []
    for f in [*ws.rglob("*.json"), config_dir / "config.json"]:
        try:
            json.loads(f.read_text(encoding="utf-8"))
        except FileNotFoundError:
            pass
        except (OSError, ValueError) as e:
            broken.append(f"{f}: {e}")
    return broken


# --------------------------------------------------------------------------
# killed while returning exports
# --------------------------------------------------------------------------

class Killer:
    """Kills the bridge it is armed with from the platform's side, the moment the platform
    has read a whole return body and before it answers."""

    def __init__(self):
        self._lock = threading.Lock()
        self._target = None
        self.fired = threading.Event()

    def arm(self, b):
        with self._lock:
            self._target = b
            self.fired.clear()

    def disarm(self) -> bool:
        """True when the kill had been made."""
        with self._lock:
            self._target = None
            return self.fired.is_set()

    def on_request(self, record):
        if record.method != "POST" or not record.path.startswith("/returns/"):
            return
        record.body = b""  # the digest is all the test needs; keeps a long run small
        if record.body_length != int(record.header("Content-Length") or -1):
            return
        with self._lock:
            if self._target is not None:
                self._target.proc.kill()
                self._target = None
                self.fired.set()


class Exports:
    """The exports the test drops, every version of each, and what the manifests say."""

    def __init__(self, rng: random.Random, folder: Path):
        self.rng = rng
        self.folder = folder  # the shared export folder
        self.versions: dict = {}  # name -> [sha256 of each content dropped, in order]
        self.pending: list = []
        for i in range(EXPORTS):
            hid = f"h-{i % HANDOFFS + 1}"
            self.pending.append(f"{hid}__cut-{i // HANDOFFS}.mp4")
        rng.shuffle(self.pending)

    def content(self) -> bytes:
        size = int(math.exp(self.rng.uniform(math.log(64 * 1024), math.log(2 * MiB))))
        return os.urandom(size)

    def drop(self, b, count: int):
        for _ in range(min(count, len(self.pending))):
            name = self.pending.pop()
            data = self.content()
            self.versions[name] = [sha256_bytes(media(data, name))]
            drop_export(b, self.folder, name, data)

    def rewrite(self, b, name: str):
        data = self.content()
        self.versions[name].append(sha256_bytes(media(data, name)))
        drop_export(b, self.folder, name, data)

    @staticmethod
    def handoff_of(name: str) -> str:
        return name.split("__", 1)[0]


def uploads(platform) -> list:
    """(handoff id, file name, record, whole) of every return that reached the platform."""
    found = []
    for r in platform.posts():
        if not r.path.startswith("/returns/"):
            continue
        whole = r.body_length == int(r.header("Content-Length") or -1)
        found.append((r.path.rsplit("/", 1)[1], unquote(r.header("X-Jianying-Filename") or ""),
                      r, whole))
    return found


def recorded(ws: Path) -> dict:
    """handoff id -> the manifest as it reads now (None when it does not read)."""
    result = {}
    for n in range(1, HANDOFFS + 1):
        hid = f"h-{n}"
        try:
            result[hid] = json.loads((ws / "handoffs" / hid / "manifest.json").read_text("utf-8"))
        except (OSError, ValueError):
            result[hid] = None
    return result


def untrue_records(ws: Path, platform) -> list:
    """Returns recorded in a manifest for content the platform did not receive whole, and
    manifests whose last return disagrees with their list."""
    received = {(hid, name, r.body_sha256) for hid, name, r, whole in uploads(platform) if whole}
    wrong = []
    for hid, m in recorded(ws).items():
        if m is None:
            continue  # a manifest that does not read is reported with the JSON files
        returns = m.get("returned_exports", {})
        for name, digest in returns.items():
            if (hid, name, digest) not in received:
                wrong.append(f"{hid}: {name} recorded as {digest[:12]}… but never received whole")
        if m.get("returned_file") and returns.get(m["returned_file"]) != m.get("returned_sha256"):
            wrong.append(f"{hid}: returned_file/returned_sha256 disagree with returned_exports")
    return wrong


def feed_exports(b) -> list:
    try:
        resp = b.get("/v1/activity")
        return json.loads(resp.body)["exports"] if resp.status == 200 else []
    except (OSError, AssertionError, ValueError):
        return []


def begun(platform) -> dict:
    """(handoff id, file name) -> the uploads of that export whose head reached the
    platform, whole or cut short."""
    counts = {}
    for method, path, headers in list(platform.heads):
        if method == "POST" and path.startswith("/returns/"):
            name = unquote(next((v for k, v in headers if k.lower() == "x-jianying-filename"), ""))
            key = (path.rsplit("/", 1)[1], name)
            counts[key] = counts.get(key, 0) + 1
    return counts


def overcounted(entries: list, platform) -> list:
    """Exports counted as tried more often than they were sent. An attempt counts as it
    begins, so a kill may land between the count and the request's head: one such each."""
    sent = begun(platform)
    wrong = []
    for e in entries:
        attempts = e.get("attempts")
        name = Path(e.get("path", "")).name
        n = sent.get((e.get("handoffId") or Exports.handoff_of(name), name), 0)
        if isinstance(attempts, int) and attempts > n + 1:
            wrong.append(f"{name}: {attempts} attempts counted, {n} begun")
    return wrong


def nudge_paused(b, nudged: set, entries=None):
    """Asks for every export paused after its quick attempts to be sent at once (the page's
    "Retry now"): an upload cut short by a kill counts as an attempt, so an export hit by
    three kills waits out the growing pauses, which the test does not sit through."""
    for e in feed_exports(b) if entries is None else entries:
        nxt = e.get("nextAttempt")
        if e.get("state") != "returned" and (e.get("attempts") or 0) >= 3 \
                and isinstance(nxt, (int, float)) and nxt - time.time() > 3:
            try:
                resp = b.post_json("/v1/exports/retry", {"path": e["path"]},
                                   origin=f"http://127.0.0.1:{b.port}")
            except (OSError, AssertionError):
                return
            if resp.status == 200:
                nudged.add(e["path"])


def all_recorded(ws: Path, exports: Exports) -> list:
    """The exports whose latest content is not yet recorded."""
    manifests = recorded(ws)
    missing = []
    for name, shas in exports.versions.items():
        m = manifests[exports.handoff_of(name)]
        if m is None or m.get("returned_exports", {}).get(name) != shas[-1]:
            missing.append(name)
    return sorted(missing)


def plant(folder: Path, name: str, text: str, age: float = 120.0) -> Path:
    """A file as an earlier run would have left it, `age` seconds old."""
    f = folder / name
    f.write_text(text, encoding="utf-8")
    then = time.time() - age
    os.utime(f, (then, then))
    return f


def test_killed_over_and_over_while_returning(bridge, platform, capsys):
    started = time.monotonic()
    rng = random.Random(SEED)
    ws = bridge.folder / "ws"
    killer = Killer()
    platform.on_request = killer.on_request
    platform.body_pacing = (16 * 1024, 0.01)  # about 1.6 MB/s per upload

    b = bridge(dict(FAST, platform_base_url=platform.origin, workspace_dir=str(ws)))
    config_dir = b.config_path.parent
    roots = (ws, config_dir)
    for n in range(1, HANDOFFS + 1):
        hid = f"h-{n}"
        resp = b.create(payload(handoffId=hid, returnUrl=platform.url(return_path(hid))))
        assert resp.status == 201, resp

    exports = Exports(rng, b.exports_dir)
    exports.drop(b, int(EXPORTS * 0.3))
    drop_rounds = max(1, int(KILLS * 0.7))
    per_round = math.ceil(len(exports.pending) / drop_rounds)
    rewrite_round = KILLS // 2

    problems = []
    kinds = {"early": 0, "random": 0, "aimed": 0}
    left_by_kills = set()  # temporaries of the bridge's own found after kills
    nudged = set()
    overcounts = []  # (start, exports counted as tried more often than sent)

    for i in range(KILLS):
        kind = rng.choices(["early", "random", "aimed"], weights=[15, 45, 40])[0]
        if i > 0:
            b = start_again(bridge, b, wait=kind != "early")
            if kind != "early":
                entries = feed_exports(b)
                wrong = overcounted(entries, platform)
                if wrong:
                    overcounts.append((i + 1, wrong))
                nudge_paused(b, nudged, entries)  # keeps uploads under way for kills to cut
        if kind == "early":
            # still starting: completing the configuration, clearing leftovers, walking
            time.sleep(rng.uniform(0.0, 0.06))
            kill(b)
        elif kind == "random":
            time.sleep(rng.choice([rng.uniform(0.0, 0.3), rng.uniform(0.3, 2.5)]))
            kill(b)
        else:
            killer.arm(b)
            killer.fired.wait(4)
            if not killer.disarm():
                kind = "random"  # no whole body arrived in time
            kill(b)
        kinds[kind] += 1

        # the bridge is dead: what it left must be consistent
        for text in broken_json(roots):
            problems.append(f"after kill {i + 1} ({kind}): does not read: {text}")
        for text in untrue_records(ws, platform):
            problems.append(f"after kill {i + 1} ({kind}): {text}")
        left_by_kills |= {f for f, _ in temporaries(roots) if OWN_TEMPORARY.match(f.name)}

        if i < drop_rounds:
            exports.drop(b, per_round)
        if i == rewrite_round:
            # a new render under a name already returned, found by the next start's walk
            done = [name for name in exports.versions if name not in all_recorded(ws, exports)]
            for name in rng.sample(done, min(2, len(done))):
                exports.rewrite(b, name)
    exports.drop(b, len(exports.pending))
    kill_seconds = time.monotonic() - started

    # What an earlier run might have left, beside near-misses that are no temporaries of the
    # bridge's (a person's files): the first must go at the next start, the others stay.
    h1 = ws / "handoffs" / "h-1"
    planted = [
        plant(config_dir, ".config.json.482913-7.tmp", '{"workspace_dir": "/'),
        plant(ws, ".export-returns.json.77-0.tmp", '{"entries": ['),
        plant(h1, ".manifest.json.9-12.tmp", '{"handoff_id": "h-1", "sta'),
    ]
    near_misses = [
        plant(config_dir, ".config.json.12.tmp", "keep"),
        plant(ws, ".export-returns.json.tmp", "keep"),
        plant(h1, ".manifest.json.12-ab.tmp", "keep"),
        plant(h1, "manifest.json.12-34.tmp", "keep"),
    ]
    before_start = time.time()
    time.sleep(0.05)  # file times are coarser than the clock
    b = start_again(bridge, b)
    wrong = overcounted(feed_exports(b), platform)
    if wrong:
        overcounts.append(("last", wrong))
    if overcounts:
        (at, first), (_, most) = overcounts[0], max(overcounts, key=lambda o: len(o[1]))
        problems.append(f"at {len(overcounts)} start(s) exports were counted as tried more often "
                        f"than sent; first at start {at}: {first[:3]}; at worst {len(most)} "
                        "exports at once")

    def stale():
        return sorted(str(f) for f, mtime in temporaries(roots)
                      if OWN_TEMPORARY.match(f.name) and mtime < before_start)
    try:
        wait_until(lambda: not stale(), timeout=10, what="temporaries of earlier runs cleared")
    except AssertionError:
        problems.append(f"temporaries left from before the last start: {stale()}")

    # everything returned and recorded (exports in a long pause are asked for at once)
    deadline = time.monotonic() + 60 + EXPORTS * 0.5
    missing = all_recorded(ws, exports)
    while missing and time.monotonic() < deadline:
        time.sleep(0.5)
        nudge_paused(b, nudged)
        missing = all_recorded(ws, exports)
    if missing:
        shown = {Path(e["path"]).name: {k: e.get(k) for k in ("state", "attempts", "reason")}
                 for e in feed_exports(b) if Path(e.get("path", "")).name in missing[:8]}
        problems.append(f"{len(missing)} export(s) never recorded: {shown or missing[:8]}")

    # what the platform received
    got = uploads(platform)
    whole = [(hid, name, r) for hid, name, r, w in got if w]
    for name, shas in exports.versions.items():
        hid = exports.handoff_of(name)
        for sha in shas:
            if not any(h == hid and n == name and r.body_sha256 == sha for h, n, r in whole):
                problems.append(f"{name} ({sha[:12]}…) never reached the platform whole")
    for hid, name, r in whole:
        if r.body_sha256 not in exports.versions.get(name, []):
            problems.append(f"{hid}/{name}: the platform received content never dropped "
                            f"({r.body_length} bytes)")
    for text in untrue_records(ws, platform):
        problems.append(f"at the end: {text}")
    manifests = recorded(ws)
    for hid, m in manifests.items():
        expected = {n: s[-1] for n, s in exports.versions.items() if exports.handoff_of(n) == hid}
        if m is not None and m.get("returned_exports") != expected:
            extra = sorted(set(m.get("returned_exports", {})) - set(expected))
            problems.append(f"{hid}: returned_exports differ from the exports (extra: {extra})")

    # the headers of every upload, whole or cut short
    bad_keys, bad_digests = [], []
    for hid, name, r, w in got:
        digest = r.header("Repr-Digest") or ""
        match = DIGEST_FORM.match(digest)
        sent_sha = base64.b64decode(match.group(1)).hex() if match else None
        if sent_sha is None or sent_sha not in exports.versions.get(name, []) \
                or (w and sent_sha != r.body_sha256):
            bad_digests.append(f"{name}: Repr-Digest {digest!r}")
            continue
        key = r.header("Idempotency-Key")
        if key is None or not KEY_FORM.match(key) or key != idempotency_key(hid, sent_sha):
            bad_keys.append(f"{name}: Idempotency-Key {key!r}, expected "
                            f"{idempotency_key(hid, sent_sha)!r}")
    if bad_digests:
        problems.append(f"{len(bad_digests)} upload(s) with a wrong Repr-Digest: {bad_digests[:3]}")
    if bad_keys:
        problems.append(f"{len(bad_keys)} of {len(got)} upload(s) with a wrong Idempotency-Key: "
                        f"{bad_keys[:3]}")

    # repeats of the same content carry the key of its first copy
    first_key, repeats, same_key = {}, 0, 0
    for hid, name, r in whole:
        key = r.header("Idempotency-Key")
        content = (hid, name, r.body_sha256)
        if content not in first_key:
            first_key[content] = key
            continue
        repeats += 1
        if key is not None and key == first_key[content]:
            same_key += 1
    if same_key != repeats:
        problems.append(f"{repeats - same_key} of {repeats} repeat(s) without the key of "
                        "their first copy")
    keys_by_content = {}
    for content, key in first_key.items():
        if key is not None:
            keys_by_content.setdefault(key, set()).add(content)
    shared = [sorted(c) for c in keys_by_content.values() if len(c) > 1]
    if shared:
        problems.append(f"one Idempotency-Key for different content: {shared[:2]}")

    for text in broken_json(roots):
        problems.append(f"at the end: does not read: {text}")
    if platform.hook_errors:
        problems.append(f"errors in the kill hook: {platform.hook_errors[:3]}")

    # a clean stop leaves no temporary at all; the near-misses are a person's files
    rc = b.stop(signal.SIGINT)
    if rc != 0:
        problems.append(f"the last bridge exited with {rc} after SIGINT: {b.stderr()[-500:]!r}")
    own_left = sorted(str(f) for f, _ in temporaries(roots) if OWN_TEMPORARY.match(f.name))
    if own_left:
        problems.append(f"temporaries left after the last run: {own_left[:8]}")
    for f in near_misses:
        if not f.exists() or f.read_text() != "keep":
            problems.append(f"{f} is not a temporary of the bridge's but was removed or changed")

    natural = len(left_by_kills - set(planted))
    summary = (f"crash: exports={sum(len(v) for v in exports.versions.values())} "
               f"kills={KILLS} (early {kinds['early']}, random {kinds['random']}, "
               f"at a whole body {kinds['aimed']}) uploads={len(got)} (whole {len(whole)}) "
               f"repeats={repeats} same-key={same_key} leftovers={natural} nudged={len(nudged)} "
               f"kill-phase={kill_seconds:.1f}s total={time.monotonic() - started:.1f}s "
               f"seed={SEED} problems={len(problems)}")
    with capsys.disabled():
        print("\n" + summary)
    assert not problems, summary + "\n" + "\n".join(problems[:30])


# --------------------------------------------------------------------------
# what a kill does to the count of attempts
# --------------------------------------------------------------------------

def start_returning(bridge, platform, killer):
    platform.on_request = killer.on_request
    b = bridge(dict(FAST, platform_base_url=platform.origin))
    resp = b.create(payload(handoffId="h-1", returnUrl=platform.url(return_path("h-1"))))
    assert resp.status == 201, resp
    return b


def kill_at_a_whole_body(b, killer, timeout: float = 15.0):
    killer.arm(b)
    fired = killer.fired.wait(timeout)
    killer.disarm()
    kill(b)
    assert fired, "no upload reached the platform whole"


def test_uploads_cut_by_kills_count_as_attempts(bridge, platform):
    """Three uploads of one export, each killed the moment the platform has its whole body and
    before it answers: the export has had its three quick attempts and pauses, and is sent
    again at once when a person asks."""
    killer = Killer()
    b = start_returning(bridge, platform, killer)
    name, data = "h-1__cut.mp4", os.urandom(512 * 1024)
    drop_export(b, b.exports_dir, name, data)
    for life in range(3):
        if life:
            b = start_again(bridge, b)
        kill_at_a_whole_body(b, killer)
    assert len(begun(platform)) == 1 and begun(platform)[("h-1", name)] == 3

    b = start_again(bridge, b)
    export = str(b.exports_dir / name)

    def counted():
        return next((e for e in feed_exports(b) if e["path"] == export and e.get("attempts")),
                    None) or begun(platform)[("h-1", name)] > 3
    entry = wait_until(counted, timeout=5, what="the export's attempts in the feed")
    assert entry is not True, "an export tried three times was sent at once"
    assert entry.get("attempts") == 3, entry
    assert 15 < entry["nextAttempt"] - time.time() <= 31, entry
    # a quick attempt would come after the stability wait and one scan
    time.sleep(2 * (FAST["export_stable_seconds"] + FAST["export_poll_seconds"]) + 1)
    assert begun(platform)[("h-1", name)] == 3, "an export tried three times was sent at once"

    resp = b.post_json("/v1/exports/retry", {"path": export}, origin=f"http://127.0.0.1:{b.port}")
    assert resp.status == 200, resp
    manifest = b.handoffs_dir / "h-1" / "manifest.json"
    wait_until(lambda: json.loads(manifest.read_text("utf-8"))["returned_exports"]
               == {name: sha256_bytes(media(data, name))}, what="the return recorded")
    keys = {r.header("Idempotency-Key") for r in platform.posts()}
    assert keys == {idempotency_key("h-1", sha256_bytes(media(data, name)))}


def test_after_a_kill_the_exports_tried_least_recently_go_first(bridge, platform):
    """Six exports, three upload threads, a kill at the first whole body in each run: the
    exports that were waiting for a thread were not tried, so they go first in the next run,
    and are not counted as tried."""
    platform.body_pacing = (16 * 1024, 0.01)  # about 1.6 MB/s per upload
    killer = Killer()
    b = start_returning(bridge, platform, killer)
    names = [f"h-1__cut-{k}.mp4" for k in range(6)]
    contents = {n: os.urandom((1024 + 160 * k) * 1024) for k, n in enumerate(names)}

    def heads_since(index: int) -> list:
        return [unquote(next(v for k, v in h if k.lower() == "x-jianying-filename"))
                for m, p, h in platform.heads[index:] if m == "POST"]

    last_tried = {}  # name -> the run that sent it last
    for n in names:
        drop_export(b, b.exports_dir, n, contents[n])
    for run in range(3):
        first = len(platform.heads)
        if run:
            b = start_again(bridge, b)
            wrong = overcounted(feed_exports(b), platform)
            assert not wrong, f"run {run + 1}: counted as tried more often than sent: {wrong}"
        wait_until(lambda: len(heads_since(first)) >= 3, what="three uploads under way")
        started = heads_since(first)[:3]
        rank = {n: last_tried.get(n, -1) for n in names}  # -1: never tried
        waiting = [n for n in names if n not in started]
        assert max(rank[n] for n in started) <= min(rank[n] for n in waiting), \
            f"run {run + 1}: began with {started}; last tried in run (0-based): {rank}"
        kill_at_a_whole_body(b, killer)
        time.sleep(0.2)  # heads the platform was still parsing belong to this run
        for n in heads_since(first):
            last_tried[n] = run

    b = start_again(bridge, b)
    manifest = b.handoffs_dir / "h-1" / "manifest.json"
    expected = {n: sha256_bytes(media(d, n)) for n, d in contents.items()}
    wait_until(lambda: json.loads(manifest.read_text("utf-8"))["returned_exports"] == expected,
               timeout=30, what="all six returns recorded")


# --------------------------------------------------------------------------
# killed while creating a handoff
# --------------------------------------------------------------------------

SOURCE = "/media/big.mp4"
SOURCE_SIZE = 20 * MiB
LAYOUTS = {
    "id-folder": {},
    "project": {"projectName": "Crash Show", "taskNo": "T-1"},
}
# When the kill lands: the POST's last byte just sent; the handoff's first folder made;
# the bridge asking the platform for the source; 8 MiB of the source on disk.
MOMENTS = ["posted", "laid-out", "asked", "downloading"]


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("moment", MOMENTS)
def test_killed_while_creating_a_handoff_then_posted_again(bridge, platform, moment, layout):
    data = os.urandom(SOURCE_SIZE)
    # about 25 MB/s: a download takes the better part of a second
    platform.route(SOURCE, Reply(kind="trickle", body=data, piece=256 * 1024, pause=0.01,
                                 headers=[("Content-Type", "video/mp4")]))
    ws = bridge.folder / "ws"
    b = bridge({"platform_base_url": platform.origin, "workspace_dir": str(ws)})
    roots = (ws, b.config_path.parent)
    handoffs = ws / "handoffs"
    p = payload(handoffId="h-dl", sourceMediaUrl=SOURCE, **LAYOUTS[layout])
    body = json.dumps(p).encode()
    request = build_request("POST", "/v1/handoffs", b.port,
                            [("Content-Type", "application/json")], body)

    sent, asked = threading.Event(), threading.Event()

    def on_request(record):
        if record.method == "GET" and record.path == SOURCE and not asked.is_set():
            if moment == "asked":
                b.proc.kill()
            asked.set()
    platform.on_request = on_request

    def post():
        try:
            with socket.create_connection(("127.0.0.1", b.port), timeout=30) as sock:
                sock.sendall(request)
                sent.set()
                read_reply(sock, "POST", 30)
        except (OSError, AssertionError):
            pass  # the bridge was killed under it
    client = threading.Thread(target=post, daemon=True)
    before = set(handoffs.rglob("*")) if handoffs.exists() else set()
    client.start()

    if moment == "posted":
        assert sent.wait(10)
    elif moment == "laid-out":
        wait_until(lambda: handoffs.exists() and set(handoffs.rglob("*")) - before,
                   timeout=10, what="the handoff's first folder", interval=0.001)
    elif moment == "asked":
        assert asked.wait(10), "the bridge never asked for the source"
    else:
        def partial():
            for f in handoffs.rglob(".big.mp4.*.part"):
                try:
                    if f.stat().st_size >= 8 * MiB:
                        return f
                except FileNotFoundError:
                    pass
            return None
        wait_until(partial, timeout=15, what="8 MiB of the source on disk", interval=0.002)
    kill(b)
    client.join(30)
    platform.on_request = None

    # what the killed bridge left: whole JSON files, and no partial source under its name
    assert broken_json(roots) == []
    assert [f for f in handoffs.rglob("big.mp4")] == [], "a partial source stands under its name"

    b2 = start_again(bridge, b)
    resp = b2.create(p)
    assert resp.status == 201, resp
    reply = resp.json()
    source = Path(reply["sourcePath"])
    assert source.name == "big.mp4" and source.is_relative_to(handoffs), reply
    assert sha256_bytes(source.read_bytes()) == sha256_bytes(data)

    manifests = sorted(handoffs.rglob("*.json"))
    assert len(manifests) == 1, manifests
    assert manifests[0].read_bytes() == file_form(manifest_of(p))
    assert json.loads(manifests[0].read_text("utf-8")) == reply["handoff"]

    # only the folders this handoff uses, none of them empty but the export folder it names
    export_dir = Path(reply["exportDir"])
    used = {d for f in (source, manifests[0]) for d in f.parents if d.is_relative_to(handoffs)}
    used |= {d for d in [export_dir, *export_dir.parents] if d.is_relative_to(handoffs)}
    folders = {d for d in handoffs.rglob("*") if d.is_dir()} | {handoffs}
    assert sorted(map(str, folders - used)) == [], "folders left from the killed attempt"
    empty = [str(d) for d in folders if not any(d.iterdir()) and d != export_dir]
    assert empty == [], "empty folders left"

    # the partial download is gone with the re-post; no temporary stays behind
    assert [str(f) for f in ws.rglob("*.part")] == []

    def strays():
        return sorted(str(f) for f, _ in temporaries(roots))
    try:
        wait_until(lambda: not strays(), timeout=5, what="no temporaries")
    except AssertionError:
        pytest.fail(f"temporaries left: {strays()}")
