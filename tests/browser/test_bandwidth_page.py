"""The status page's bandwidth form in a real headless Chromium, in Chinese and English: it
shows the limits in force in MiB/s, and a limit typed and applied in the page is in force in
the bridge at once and saved in its configuration file."""

import json
import urllib.request

import pytest

from test_browser import CHROMIUM, DevTools, poll, start_bridge, stop_bridge

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

MIB = 1 << 20
LABELS = {
    "zh-CN": ["下载，MiB/s（0：不限制）", "上传，MiB/s（0：不限制）", "应用", "已生效并保存。"],
    "en-US": ["Downloads, MiB/s (0: no limit)", "Uploads, MiB/s (0: no limit)", "Apply",
              "In force and saved."],
}

FORM = """(() => {
  const form = document.getElementById("bandwidth");
  if (!form) return null;
  return {
    labels: [...form.querySelectorAll("label")].map((l) => l.firstChild.textContent.trim()),
    values: [...form.querySelectorAll("input")].map((i) => i.value),
    button: form.querySelector("button").textContent,
    said: document.getElementById("bandwidth-said").textContent,
  };
})()"""


def limits(port: int) -> dict:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/v1/config/bandwidth", timeout=5) as r:
        return json.loads(r.read())


def test_the_page_shows_the_limits_and_changes_them(tmp_path):
    proc, port = start_bridge(tmp_path, max_download_bytes_per_second=2 * MIB)
    browsers = {}
    try:
        tabs = {}
        for lang in LABELS:
            (tmp_path / lang).mkdir()
            browsers[lang] = DevTools(tmp_path / lang, [f"--lang={lang}", f"--accept-lang={lang}"])
            tabs[lang] = browsers[lang].open(f"http://127.0.0.1:{port}/")
        for lang, (download, upload, apply, _) in LABELS.items():
            form = poll(lambda: (f := tabs[lang].evaluate(FORM)) and f["values"][0] and f, 20,
                        f"the {lang} form filled")
            assert form["labels"] == [download, upload], lang
            assert form["button"] == apply, lang
            assert form["values"] == ["2", "0"], lang

        tab = tabs["en-US"]
        tab.evaluate('document.getElementById("limit-upload").value = "1.5"')
        tab.evaluate('document.querySelector("#bandwidth button").click()')
        form = poll(lambda: (f := tab.evaluate(FORM)) and f["said"] and f, 10, "the change told")
        assert form["said"] == LABELS["en-US"][3]
        assert limits(port) == {"max_download_bytes_per_second": 2 * MIB,
                                "max_upload_bytes_per_second": 3 * MIB // 2}
        config = json.loads((tmp_path / "config.json").read_text())
        assert config["max_upload_bytes_per_second"] == 3 * MIB // 2
    finally:
        for tools in browsers.values():
            tools.close()
        stop_bridge(proc)
