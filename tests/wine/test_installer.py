"""The per-user installer, run silently under Wine: what it installs and starts, the settings
IT gives it, an upgrade over a running bridge, and what its uninstaller removes and leaves."""

import json
import shutil
import socket
import subprocess
import urllib.request

import pytest

from conftest import BRIDGE_EXE, local_app_data, wait_until, wine_env

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
DEFAULT_PORT = 18787


def wine(*args, timeout=120) -> int:
    # No pipes: the bridge the installer starts would hold them open.
    return subprocess.run(["wine", *args], env=wine_env(), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout).returncode


def run_value():
    done = subprocess.run(["wine", "reg", "query", RUN_KEY, "/v", "TevakJianyingBridge"],
                          env=wine_env(), capture_output=True, timeout=60)
    return done.stdout.decode(errors="replace") if done.returncode == 0 else None


def health():
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{DEFAULT_PORT}/health", timeout=2) as r:
            return r.status == 200
    except OSError:
        return False


@pytest.fixture
def install(setup_exe):
    """Where the installer puts things, with no data root before the test and nothing
    installed or running after it."""
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", DEFAULT_PORT)) == 0:
            pytest.skip(f"port {DEFAULT_PORT} is in use on this machine")
    programs = local_app_data() / "Programs" / "TEVAK Jianying Bridge"
    data_root = local_app_data() / "TEVAK" / "JianyingBridge"
    shutil.rmtree(data_root, ignore_errors=True)
    try:
        yield setup_exe, programs, data_root
    finally:
        if (programs / "uninstall.exe").exists():
            wine(str(programs / "uninstall.exe"), "/S")
            wait_until(lambda: not health(), timeout=30, what="the bridge to stop")
            # The uninstaller runs on from a copy of itself after `wine` returns, asking every
            # window of the bridge's class to close until it sees none: a bridge the next test
            # starts meanwhile would be closed too. Its own file goes only once that is over.
            wait_until(lambda: not (programs / "uninstall.exe").exists(), timeout=60,
                       what="the uninstaller to finish")
        shutil.rmtree(data_root, ignore_errors=True)


def test_silent_install_and_uninstall(install):
    setup, programs, data_root = install
    start_menu = (local_app_data().parent / "Roaming" / "Microsoft" / "Windows" / "Start Menu"
                  / "Programs" / "TEVAK Jianying Bridge")

    assert wine(str(setup), "/S") == 0
    assert (programs / "tevak-jianying-bridge.exe").read_bytes() == BRIDGE_EXE.read_bytes()
    assert (programs / "uninstall.exe").is_file()
    assert "Programs\\TEVAK Jianying Bridge\\tevak-jianying-bridge.exe" in run_value()
    # The Start-menu entry runs the bridge with --open (the shortcut keeps its arguments
    # in UTF-16).
    shortcut = (start_menu / "TEVAK Jianying Bridge.lnk").read_bytes()
    assert "--open".encode("utf-16-le") in shortcut
    assert "tevak-jianying-bridge.exe".encode("utf-16-le") in shortcut.lower()
    # Started when installation ends, with its configuration at the data root.
    wait_until(health, timeout=30, what="the installed bridge to answer")
    assert (data_root / "config.json").is_file()
    kept = data_root / "workspace" / "handoffs" / "kept.txt"
    kept.write_text("the user's work")

    assert wine(str(programs / "uninstall.exe"), "/S") == 0
    # The uninstaller runs on from a copy of itself: wait for its work to be done.
    wait_until(lambda: not programs.exists(), timeout=30, what="the program folder to go")
    wait_until(lambda: not health(), timeout=15, what="the bridge to stop")
    assert run_value() is None
    assert not start_menu.exists()
    assert kept.read_text() == "the user's work"
    assert (data_root / "config.json").is_file()


def started_bridges(data_root) -> int:
    log = data_root / "workspace" / "logs" / "bridge.log"
    return log.read_text(encoding="utf-8").count(" start version=") if log.exists() else 0


def test_settings_from_it_and_an_upgrade_over_a_running_bridge(install):
    setup, programs, data_root = install
    data_root.mkdir(parents=True)
    config = data_root / "config.json"
    # What the person set before: kept, but for the members IT gives.
    config.write_text(json.dumps({"export_stable_seconds": 7.5, "access_token": "old",
                                  "allowed_origins": ["https://old.example"]}))
    assert wine(str(setup), "/S", "/PLATFORM=https://platform.studio.example",
                "/TOKEN=tok-1", "/ORIGINS=https://a.example, https://b.example") == 0
    wait_until(health, timeout=30, what="the installed bridge to answer")
    written = json.loads(config.read_text(encoding="utf-8"))
    assert written["platform_base_url"] == "https://platform.studio.example"
    assert written["access_token"] == "tok-1"
    assert written["allowed_origins"] == ["https://a.example", "https://b.example"]
    assert written["export_stable_seconds"] == 7.5
    wait_until(lambda: started_bridges(data_root) == 1, what="the first start in the log")

    # Over the running bridge: stopped, replaced, started again with the new token only.
    assert wine(str(setup), "/S", "/TOKEN=tok-2") == 0
    wait_until(lambda: started_bridges(data_root) == 2, timeout=30,
               what="the bridge to start again")
    wait_until(health, timeout=30, what="the upgraded bridge to answer")
    log = (data_root / "workspace" / "logs" / "bridge.log").read_text(encoding="utf-8")
    assert " stop" in log.split(" start version=")[1]
    written = json.loads(config.read_text(encoding="utf-8"))
    assert written["access_token"] == "tok-2"
    assert written["platform_base_url"] == "https://platform.studio.example"
    assert written["export_stable_seconds"] == 7.5


POLICIES = r"HKCU\Software\Policies"
CHROME_LOOPBACK = POLICIES + r"\Google\Chrome\LoopbackNetworkAllowedForUrls"


def reg_values(key: str) -> dict:
    """The text values of a registry key, by name; None when the key does not exist."""
    done = subprocess.run(["wine", "reg", "query", key], env=wine_env(), capture_output=True,
                          timeout=60)
    if done.returncode != 0:
        return None
    values = {}
    for line in done.stdout.decode(errors="replace").splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] == "REG_SZ":
            values[parts[0]] = parts[2].strip()
    return values


def test_browser_policies_from_it_and_exactly_those_removed(install):
    """/BROWSERPOLICY=1 lets the given origins through Chrome's and Edge's Local Network Access
    by the user's own policies, --check reads them back, and the uninstaller removes exactly
    what was added: an entry IT had made stays."""
    setup, programs, data_root = install
    lists = [POLICIES + rf"\{browser}\{name}"
             for browser in (r"Google\Chrome", r"Microsoft\Edge")
             for name in ("LoopbackNetworkAllowedForUrls", "LocalNetworkAccessAllowedForUrls")]
    subprocess.run(["wine", "reg", "delete", POLICIES + r"\Microsoft\Edge", "/f"], env=wine_env(),
                   capture_output=True, timeout=60)
    subprocess.run(["wine", "reg", "delete", POLICIES + r"\Google\Chrome", "/f"], env=wine_env(),
                   capture_output=True, timeout=60)
    assert subprocess.run(["wine", "reg", "add", CHROME_LOOPBACK, "/v", "1", "/d",
                           "https://it.example", "/f"], env=wine_env(), capture_output=True,
                          timeout=60).returncode == 0
    try:
        assert wine(str(setup), "/S", "/ORIGINS=https://a.example, https://it.example",
                    "/BROWSERPOLICY=1") == 0
        wait_until(health, timeout=30, what="the installed bridge to answer")
        for key in lists:
            assert sorted(reg_values(key).values()) == ["https://a.example", "https://it.example"], \
                key
        assert reg_values(CHROME_LOOPBACK)["1"] == "https://it.example", "IT's entry stays first"

        done = subprocess.run(["wine", str(programs / "tevak-jianying-bridge.exe"), "--config",
                               str(data_root / "config.json"), "--check"], env=wine_env(),
                              capture_output=True, timeout=120)
        out = done.stdout.decode("utf-8", errors="replace")
        assert ("browser policy: Chrome lets https://a.example reach this computer "
                "(LoopbackNetworkAllowedForUrls: https://a.example, HKCU\\Software\\Policies\\"
                "Google\\Chrome\\LoopbackNetworkAllowedForUrls)") in out, out
        assert "browser policy: Edge lets https://a.example" in out, out

        assert wine(str(programs / "uninstall.exe"), "/S") == 0
        wait_until(lambda: not programs.exists(), timeout=60, what="the program folder to go")
        assert reg_values(CHROME_LOOPBACK) == {"1": "https://it.example"}
        for key in lists[1:]:
            assert reg_values(key) is None, f"{key} was the installer's alone"
        assert reg_values(r"HKCU\Software\TEVAK\JianyingBridge\BrowserPolicy") is None
    finally:
        subprocess.run(["wine", "reg", "delete", POLICIES + r"\Google\Chrome", "/f"],
                       env=wine_env(), capture_output=True, timeout=60)
