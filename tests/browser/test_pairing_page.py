"""Pairing in real headless Chromium: a page of an origin the bridge does not allow asks
through the client module's pair() (real preflights, its replies read through CORS) and shows
its code; the status page, in Chinese and in English, shows "Allow … ? Code …" with the same
code; Allow pressed there lets the page reach the bridge at once, and Remove takes it back.
Screenshots land in the build folder's test-artifacts."""

import base64
import json

import pytest

from test_browser import (BRIDGE_EXE, CHROMIUM, DevTools, free_port, poll, put_site,
                          serve_page, start_bridge, stop_bridge)

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

ARTIFACTS = BRIDGE_EXE.parent / "test-artifacts"

ASKING_PAGE = """<!doctype html>
<html><body><pre id="code"></pre><pre id="out">pending</pre>
<script type="module">
import {createBridgeClient} from "./bridge-client.js";
const bridge = createBridgeClient({baseUrl: "http://127.0.0.1:%(port)d"});
const results = {before: await bridge.probe()};
results.pair = await bridge.pair({onCode: (code) => {
  document.getElementById("code").textContent = code;
}});
results.after = await bridge.probe();
document.getElementById("out").textContent = "RESULT " + JSON.stringify(results);
</script></body></html>
"""

TEXTS = {
    "zh-CN": {"ask": "允许 {} 向此桥接程序发送工作吗？验证码 {}", "allow": "允许", "deny": "拒绝",
              "paired": "已配对", "built_in": "内置", "remove": "移除"},
    "en-US": {"ask": "Allow {} to send work to this bridge? Code {}", "allow": "Allow",
              "deny": "Deny", "paired": "paired", "built_in": "built in", "remove": "Remove"},
}

PAGE_STATE = """(() => {
  if (!document.body || !document.body.dataset.shown) return null;
  return {
    requests: [...document.querySelectorAll("#pairing .pairing")].map((div) => ({
      text: div.querySelector(".text").textContent,
      buttons: [...div.querySelectorAll("button")].map((b) => b.textContent)})),
    shown: !document.getElementById("pairing").hidden,
    origins: [...document.querySelectorAll("#origins tr")].map((tr) => ({
      origin: tr.querySelector("td.origin").textContent,
      source: tr.querySelector("td.source").textContent,
      buttons: [...tr.querySelectorAll("button")].map((b) => b.textContent)})),
  };
})()"""


def test_a_page_paired_from_the_status_page_in_both_languages(tmp_path):
    bridge, port = start_bridge(tmp_path)
    site_port = free_port()
    origin = f"http://localhost:{site_port}"
    put_site(tmp_path / "site", ASKING_PAGE % {"port": port})
    site = serve_page(tmp_path / "site", site_port)
    browsers = {}
    try:
        (tmp_path / "page-browser").mkdir()
        browsers["page"] = DevTools(tmp_path / "page-browser")
        asking = browsers["page"].open(f"{origin}/index.html")
        code = poll(lambda: asking.evaluate('document.getElementById("code").textContent'), 20,
                    "the asking page's code")
        tabs = {}
        for lang in TEXTS:
            (tmp_path / lang).mkdir()
            browsers[lang] = DevTools(tmp_path / lang, [f"--lang={lang}", f"--accept-lang={lang}"])
            tabs[lang] = browsers[lang].open(f"http://127.0.0.1:{port}/")
        for lang, texts in TEXTS.items():
            page = poll(lambda: (p := tabs[lang].evaluate(PAGE_STATE)) and p["requests"] and p,
                        20, f"the {lang} page's request")
            assert page["shown"]
            assert page["requests"] == [{"text": texts["ask"].format(origin, code),
                                         "buttons": [texts["allow"], texts["deny"]]}], page
            assert {"origin": "https://platform.tevak.example", "source": texts["built_in"],
                    "buttons": []} in page["origins"]
        ARTIFACTS.mkdir(exist_ok=True)
        for lang, tab in tabs.items():
            shot = tab.call("Page.captureScreenshot", {"format": "png"})["data"]
            (ARTIFACTS / f"pairing-page-{lang}.png").write_bytes(base64.b64decode(shot))

        tabs["en-US"].evaluate('document.querySelector("#pairing .pairing .allow").click()')
        out = poll(lambda: (t := asking.evaluate('document.getElementById("out").textContent'))
                   .startswith("RESULT ") and t, 20, "the asking page's outcome")
        results = json.loads(out[len("RESULT "):])
        assert results["before"]["state"] == "origin_not_allowed", results
        assert results["pair"]["ok"] is True and results["pair"]["state"] == "allowed", results
        assert results["after"]["state"] == "running", results
        config = json.loads((tmp_path / "config.json").read_text())
        assert config["allowed_origins"] == [origin]

        for lang, texts in TEXTS.items():
            page = poll(lambda: (p := tabs[lang].evaluate(PAGE_STATE)) and not p["shown"] and
                        any(o["origin"] == origin for o in p["origins"]) and p,
                        20, f"the {lang} page with the paired origin")
            assert {"origin": origin, "source": texts["paired"],
                    "buttons": [texts["remove"]]} in page["origins"], page
        # Remove, pressed in the Chinese page: the origin goes from the file and both pages.
        tabs["zh-CN"].evaluate(
            f'document.querySelector(\'#origins tr[data-origin="{origin}"] .remove\').click()')
        poll(lambda: json.loads((tmp_path / "config.json").read_text())["allowed_origins"] == [],
             20, "the origin taken out of the configuration")
        for lang in TEXTS:
            poll(lambda: (p := tabs[lang].evaluate(PAGE_STATE)) and
                 all(o["origin"] != origin for o in p["origins"]), 20,
                 f"the {lang} page without the origin")
    finally:
        for tools in browsers.values():
            tools.close()
        site.shutdown()
        stop_bridge(bridge)
