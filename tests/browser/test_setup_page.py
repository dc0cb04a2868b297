"""The status page of a bridge that is not set up, in a real headless Chromium in Chinese and
English: a misspelled member with its "Use it" (pressed in the page, which starts the bridge
again with the setting), a task's export folder and file name with copy and open buttons, and
a failed download told in the page's words, the system's own words behind a toggle.
Screenshots land in the build folder's test-artifacts."""

import base64
import json
import urllib.request

import pytest

from test_browser import (BRIDGE_EXE, CHROMIUM, DevTools, free_port, poll, start_bridge,
                          stop_bridge)

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

ARTIFACTS = BRIDGE_EXE.parent / "test-artifacts"

TEXTS = {
    "zh-CN": {
        "banner": "配置文件中有设置项名称写错了",
        "member": "platform_base_ur 不是设置项；您是想写 platform_base_url 吗？它的值保存在 config.json.bak",
        "use_it": "使用它", "copy": "复制", "open": "打开文件夹",
        "task": "春天的故事 · 第 EP01 集 · 第 SC03 场 · 任务 7",
        "download": "素材下载失败：该地址没有响应（请检查地址，以及服务器是否在运行）",
        "details": "详情",
    },
    "en-US": {
        "banner": "A setting in the configuration file is misspelled",
        "member": "platform_base_ur is not a setting; did you mean platform_base_url? Its value "
                  "was kept in config.json.bak",
        "use_it": "Use it", "copy": "Copy", "open": "Open folder",
        "task": "春天的故事 · episode EP01 · scene SC03 · task 7",
        "download": "A source could not be downloaded: nothing answers at the address (check it, "
                    "and that the server runs)",
        "details": "details",
    },
}

PAGE_STATE = """(() => {
  if (!document.body || !document.body.dataset.shown) return null;
  const text = (el) => el ? el.textContent : null;
  return {
    banner: document.getElementById("banner").className,
    title: text(document.getElementById("banner-title")),
    members: [...document.querySelectorAll("#members .member")].map((m) => ({
      text: text(m.querySelector(".text")),
      buttons: [...m.querySelectorAll("button")].map((b) => b.textContent)})),
    handoffs: [...document.querySelectorAll("#handoffs tr")].map((tr) => ({
      task: text(tr.querySelector("td.task")),
      folder: text(tr.querySelector("td.folder code")),
      name: text(tr.querySelector("td.name code")),
      buttons: [...tr.querySelectorAll("button")].map((b) => b.textContent)})),
    events: [...document.querySelectorAll("#events td.what")].map((td) => ({
      line: td.firstChild ? td.firstChild.textContent : "",
      summary: text(td.querySelector("details summary")),
      detail: text(td.querySelector("details code"))})),
  };
})()"""


REQUIRED = {"sourceNodeId": "n-1", "sourceVersionId": "v-1", "createdBy": "Lin"}


def post(port, path, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=60) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"{}")


def config_of(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/v1/config", timeout=5) as reply:
            return json.loads(reply.read())
    except OSError:
        return None


def test_a_bridge_not_set_up_in_both_languages(tmp_path):
    dead = free_port()
    platform = f"http://127.0.0.1:{dead}"
    bridge, port = start_bridge(tmp_path, platform_base_ur=platform)
    browsers = {}
    try:
        status, created = post(port, "/v1/handoffs", {
            "handoffId": "h-7", "projectId": "p-1", "taskId": "t-7", "projectName": "春天的故事",
            "episodeCode": "EP01", "sceneCode": "SC03", "taskNo": "7",
            "sourceMediaUrl": str(tmp_path / "clip.mp4"),
            "suggestedExportFileName": "第1集 v2.mp4", "handoffToken": "ht", **REQUIRED})
        assert status == 201, created
        status, _ = post(port, "/v1/handoffs", {
            "handoffId": "h-8", "projectId": "p-1", "taskId": "t-8", "handoffToken": "ht",
            "sourceMediaUrl": f"http://127.0.0.1:{dead}/media/clip.mp4", **REQUIRED})
        assert status == 502

        url = f"http://127.0.0.1:{port}/"
        tabs = {}
        for lang in TEXTS:
            (tmp_path / lang).mkdir()
            browsers[lang] = DevTools(tmp_path / lang, [f"--lang={lang}", f"--accept-lang={lang}"])
            tabs[lang] = browsers[lang].open(url)
        for lang, texts in TEXTS.items():
            def shown():
                page = tabs[lang].evaluate(PAGE_STATE)
                return page if page and page["title"] == texts["banner"] and page["handoffs"] \
                    and page["events"] else None
            page = poll(shown, 20, f"the {lang} page not set up")
            assert page["banner"] == "banner warn", page
            assert page["members"] == [{"text": texts["member"], "buttons": [texts["use_it"]]}]
            named = next(h for h in page["handoffs"] if h["task"] == texts["task"])
            assert named["folder"] == created["exportDir"]
            assert named["name"] == created["suggestedExportFileName"]
            assert named["buttons"] == [texts["copy"], texts["copy"], texts["open"]]
            [failed] = [e for e in page["events"] if e["summary"]]
            # The page's words on the line; the library's only behind the toggle.
            assert failed["line"] == texts["download"], failed
            assert "connect" not in failed["line"].lower()
            assert failed["summary"] == texts["details"] and failed["detail"], failed
        ARTIFACTS.mkdir(exist_ok=True)
        for lang, tab in tabs.items():
            shot = tab.call("Page.captureScreenshot", {"format": "png"})["data"]
            (ARTIFACTS / f"setup-page-{lang}.png").write_bytes(base64.b64decode(shot))

        # "Use it", pressed in the English page: the bridge starts again with the setting.
        tabs["en-US"].evaluate('document.querySelector("#members .use-it").click()')
        poll(lambda: (c := config_of(port)) and c["platform_base_url"] == platform, 20,
             "the bridge serving with the setting")
        for lang, texts in TEXTS.items():
            page = poll(lambda: (p := tabs[lang].evaluate(PAGE_STATE)) and not p["members"]
                        and p["title"] != texts["banner"] and p, 20,
                        f"the {lang} page without the member")
            assert page["members"] == []
        assert bridge.poll() is None, "started again within the same process"
    finally:
        for tools in browsers.values():
            tools.close()
        stop_bridge(bridge)
