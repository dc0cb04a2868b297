"""A workspace on a network drive under Wine: a drive letter whose type Wine is told is
"network" is what GetDriveTypeW reports as remote, as a mapped drive on Windows is. The bridge
says so in --check and in its feed, and returns an export put there."""

import json
import string
import subprocess
from pathlib import Path

import pytest

from conftest import BRIDGE_EXE, free_port, wait_until, win, wine_env
from test_field import FAST, RETURN, whole_mp4
from test_windows import TOKEN, payload


def restart_wineserver(env: dict):
    """Wine's mount manager reads the drives' types when its server starts."""
    subprocess.run(["wineserver", "-k"], env=env, check=False)
    # The first program of a fresh server starts Wine's services, which keep the pipes they
    # are given: they get none.
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


@pytest.fixture
def network_drive(tmp_path):
    """A free drive letter mapped to a folder of the test, of the type "network"; removed
    after."""
    env = wine_env()
    devices = Path(env["WINEPREFIX"]) / "dosdevices"
    letter = next(l for l in reversed(string.ascii_lowercase[13:25])
                  if not (devices / f"{l}:").exists() and not (devices / f"{l}:").is_symlink())
    share = tmp_path / "share"
    share.mkdir()
    (devices / f"{letter}:").symlink_to(share)
    key = r"HKLM\Software\Wine\Drives"
    subprocess.run(["wine", "reg", "add", key, "/v", f"{letter}:", "/d", "network", "/f"],
                   env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=True)
    restart_wineserver(env)
    try:
        yield letter.upper() + ":", share
    finally:
        subprocess.run(["wine", "reg", "delete", key, "/v", f"{letter}:", "/f"], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        (devices / f"{letter}:").unlink()
        restart_wineserver(env)


def test_a_workspace_on_a_network_drive_is_told_and_its_exports_returned(network_drive, bridge,
                                                                         platform, tmp_path):
    drive, share = network_drive
    config = tmp_path / "check.json"
    config.write_text(json.dumps({"workspace_dir": drive + "\\ws", "listen_port": free_port()}))
    done = subprocess.run(["wine", str(BRIDGE_EXE), "--config", win(config), "--check"],
                          env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120)
    out = done.stdout.decode("utf-8", errors="replace")
    assert (f"warn  workspace: {drive}\\ws lies on a network share (a network drive)" in out), out

    b = bridge(dict(FAST, workspace_dir=drive + "\\ws", platform_base_url=platform.origin,
                    access_token=TOKEN))
    told = wait_until(lambda: [e for e in b.get("/v1/activity").json()["events"]
                               if e["event"] == "workspace_on_network"], timeout=30,
                      what="the network drive told in the feed")
    assert told[0]["fields"]["kind"] == "a network drive", told
    assert b.create(payload()).status == 201
    (share / "ws" / "exports" / "h-1__cut.mp4").write_bytes(whole_mp4(b"n" * 4000))
    platform.wait_for(lambda reqs: [r for r in reqs if r.path == RETURN] or None, timeout=30,
                      what="the export on the network drive returned")


def test_a_workspace_on_a_local_drive_is_not_taken_for_a_share(tmp_path):
    config = tmp_path / "check.json"
    config.write_text(json.dumps({"workspace_dir": win(tmp_path / "ws"),
                                  "listen_port": free_port()}))
    done = subprocess.run(["wine", str(BRIDGE_EXE), "--config", win(config), "--check"],
                          env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120)
    assert "network share" not in done.stdout.decode("utf-8", errors="replace")
