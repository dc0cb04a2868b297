"""The Windows executable's support file: --diagnose writes a zip that opens, made by minizip
compiled for Windows, with nothing secret in it."""

import json
import re
import zipfile

from conftest import unix, win

ACCESS_TOKEN = "ACC-SECRET-wine-support"
SIGNATURE = "SIG-SECRET-wine-support"
NAME = re.compile(r"^tevak-bridge-support-\d{8}-\d{6}\.zip$")


def opened(path):
    archive = zipfile.ZipFile(path)
    assert archive.testzip() is None, "a member's checksum does not match"
    for name in archive.namelist():
        data = archive.read(name)
        for secret in (ACCESS_TOKEN, SIGNATURE, "sig="):
            assert secret.encode() not in data, f"{secret} in {name}"
    return archive


def test_diagnose_writes_a_zip_that_opens(bridge, tmp_path):
    running = bridge({"access_token": ACCESS_TOKEN, "platform_base_url": ""})
    logs = tmp_path / "bridge-0" / "workspace" / "logs"
    (logs / "bridge.1.log").write_text(
        f"INFO download url=https://cdn.example/a.mp4?sig={SIGNATURE}\r\n", encoding="utf-8")

    # Asked while the bridge runs: the running bridge makes it, its activity included.
    target = tmp_path / "asked.zip"
    asked = bridge(None, args=["--config", win(running.config_path), "--diagnose", win(target)],
                   wait=False)
    assert asked.wait_exit(120) == 0, asked.stderr()
    assert unix(asked.stdout().strip()) == target
    archive = opened(target)
    names = set(archive.namelist())
    assert {"README.txt", "about.json", "config.json", "check.txt", "state.json",
            "activity.json", "logs/bridge.log", "logs/bridge.1.log"} <= names, sorted(names)
    about = json.loads(archive.read("about.json"))
    assert about["madeBy"] == "bridge"
    assert about["system"].startswith("Windows ") and about["cores"] >= 1, about
    assert about["locale"] != "unknown", about
    assert json.loads(archive.read("config.json"))["access_token"] == "(set)"
    assert archive.read("logs/bridge.1.log") == b"INFO download url=https://cdn.example/a.mp4\r\n"

    # Once it has stopped: made by the command line alone, named by default in its folder.
    assert running.close_window() == 0
    alone = bridge(None, args=["--config", win(running.config_path), "--diagnose"], wait=False)
    assert alone.wait_exit(120) == 0, alone.stderr()
    written = unix(alone.stdout().strip())
    assert written.parent == alone.folder and NAME.match(written.name), written
    archive = opened(written)
    assert "activity.json" not in archive.namelist()
    assert json.loads(archive.read("about.json"))["madeBy"] == "command line"
