"""The status page's "Save a support file" in a real headless Chromium: the browser's own
request (its Origin and Sec-Fetch-Site) is let through, and what it saves is the zip."""

import re
import zipfile

import pytest

from test_browser import CHROMIUM, DevTools, poll, start_bridge, stop_bridge

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

TOKEN = "ACC-SECRET-browser-support"
LABELS = {"en-US": "Save a support file", "zh-CN": "保存支持文件"}


@pytest.mark.parametrize("lang", LABELS)
def test_the_pages_button_saves_the_support_file(tmp_path, lang):
    bridge, port = start_bridge(tmp_path, access_token=TOKEN)
    tools = None
    try:
        tools = DevTools(tmp_path, [f"--lang={lang}", f"--accept-lang={lang}"])
        downloads = tmp_path / "downloads"
        downloads.mkdir()
        tools.call("Browser.setDownloadBehavior",
                   {"behavior": "allow", "downloadPath": str(downloads)})
        tab = tools.open(f"http://127.0.0.1:{port}/")
        label = poll(lambda: tab.evaluate(
            "document.querySelector('#support-file')?.textContent"), 20, "the button")
        assert label == LABELS[lang]
        tab.evaluate("document.querySelector('#support-file').click()")
        saved = poll(lambda: [p for p in downloads.iterdir() if p.suffix == ".zip"], 60,
                     "the support file in the downloads folder")
        assert re.fullmatch(r"tevak-bridge-support-\d{8}-\d{6}\.zip", saved[0].name), saved
        archive = zipfile.ZipFile(saved[0])
        assert archive.testzip() is None
        assert {"README.txt", "config.json", "activity.json"} <= set(archive.namelist())
        for name in archive.namelist():
            assert TOKEN.encode() not in archive.read(name), name
    finally:
        if tools is not None:
            tools.close()
        stop_bridge(bridge)
