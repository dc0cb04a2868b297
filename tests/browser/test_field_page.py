"""What the status page says of a studio's workstation, in a real headless Chromium set to
Chinese or English: a sync client's conflict copy beside an export, with the button that sends
it all the same; a workspace on a network share (a local folder the bridge is told to take for
one); and, browser by browser, what the policies decide for the platform's page."""

import threading
from http.server import ThreadingHTTPServer

import pytest

from test_browser import CHROMIUM, media, poll, post_json, start_bridge, stop_bridge
from test_status_page import PAGE_STATE, Pages, Platform, row_of

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

HELP_STATE = """(() => ({
  shown: !document.getElementById("gate").hidden,
  gate: [...document.querySelectorAll("#gate-list li")].map(
      (li) => [li.dataset.browser, li.className, li.textContent]),
  workspace: [...document.querySelectorAll("#workspace-help li")].map((li) => li.textContent),
}))()"""

WORDS = {
    "zh-CN": {"copy": "冲突副本", "returned": "已回传到平台", "send": [["retry", "回传"]],
              "hint": "这是同步程序在冲突时生成的副本，不会自动回传。",
              "share": "工作区位于网络共享上（a test share）",
              "asks": "{b} 没有策略决定 {o}：{b} 会询问您一次是否允许该网页连接这台电脑"},
    "en-US": {"copy": "Conflict copy", "returned": "Back on the platform",
              "send": [["retry", "Send it"]],
              "hint": "A sync program made this copy in a conflict, so it does not go back by "
                      "itself.",
              "share": "The workspace is on a network share (a test share)",
              "asks": "No policy of {b} decides for {o}: {b} asks you once whether the page may "
                      "reach this computer"},
}


def test_conflict_copy_share_and_browser_policies_on_the_page(tmp_path):
    platform = ThreadingHTTPServer(("127.0.0.1", 0), Platform)
    platform.lock = threading.Lock()
    platform.returns = 0
    platform.answer = (200, b'{"ok": true}')
    platform.release = threading.Event()
    threading.Thread(target=platform.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{platform.server_address[1]}"
    workspace = tmp_path / "ws"
    bridge, port = start_bridge(tmp_path, env={"TEVAK_BRIDGE_TEST_NETWORK_FOLDER": str(workspace)},
                                export_poll_seconds=0.5, export_stable_seconds=0.3,
                                platform_base_url=base)
    pages = None
    try:
        pages = Pages(tmp_path, f"http://127.0.0.1:{port}/")
        assert post_json(port, "/v1/handoffs", {
            "handoffId": "cut-1", "projectId": "p1", "taskId": "t1", "sourceNodeId": "n1",
            "sourceVersionId": "v1", "createdBy": "page", "handoffToken": "tok",
            "sourceMediaUrl": "local/clip.mp4", "returnUrl": f"{base}/ret/cut-1"}) == 201
        exports = workspace / "exports"
        (exports / "cut-1__final.mp4").write_bytes(media(b"edit" * 1000, ".mp4"))
        copy = exports / "cut-1__final (1).mp4"
        copy.write_bytes(media(b"copy" * 1000, ".mp4"))
        for lang, tab in pages.tabs.items():
            words = WORDS[lang]
            seen = poll(lambda: (s := tab.evaluate(PAGE_STATE)) and (r := row_of(s, copy.name))
                        and r["state"] == words["copy"] and r, 30, f"the {lang} conflict copy")
            assert seen["cls"] == "state-conflict_copy", seen
            assert seen["lines"][0].startswith(words["hint"]), seen
            assert seen["buttons"] == words["send"], seen
            original = poll(lambda: (s := tab.evaluate(PAGE_STATE))
                            and (r := row_of(s, "cut-1__final.mp4"))
                            and r["state"] == words["returned"] and r, 30, f"the {lang} export")
            assert original["buttons"] == [], original
            # The help, looked up as the page opened.
            help = poll(lambda: (h := tab.evaluate(HELP_STATE)) and h["shown"] and h, 20,
                        f"the {lang} help")
            assert [b for b, _, _ in help["gate"]][:3] == ["Chrome", "Edge", "Firefox"], help
            for browser, cls, text in help["gate"]:
                if cls == "gate-asks":
                    assert text.startswith(words["asks"].format(b=browser, o=base)), text
            assert len(help["workspace"]) == 1 and help["workspace"][0].startswith(
                words["share"]), help
        assert platform.returns == 1, "the copy did not go by itself"
        pages.shoot("conflict-copy")

        pages.tabs["en-US"].evaluate(
            f"document.querySelector('#exports tr[data-path$=\"{copy.name}\"] button').click()")
        poll(lambda: platform.returns == 2, 20, "the copy sent by the button")
        for lang, tab in pages.tabs.items():
            poll(lambda: (s := tab.evaluate(PAGE_STATE)) and (r := row_of(s, copy.name))
                 and r["state"] == WORDS[lang]["returned"], 20, f"the {lang} copy returned")
    finally:
        if pages is not None:
            pages.close()
        stop_bridge(bridge)
        platform.shutdown()
