"""The status page as people see it, in a real headless Chromium set to Chinese or English.

One bridge and one platform go through the states a person meets: all well, a source being
downloaded, a return the platform refuses, files that match no task (renamed, then removed),
and a platform that cannot be reached. At each, the page of each language is read through the
DevTools protocol (banner, rows, their texts and colours) and photographed; the screenshots
land in the build folder's test-artifacts for a person to look at.
"""

import base64
import json
import os
import threading
import time
from http.server import ThreadingHTTPServer

import pytest

from test_browser import (BRIDGE_EXE, CHROMIUM, DevTools, SlowPlatform, activity, media, poll,
                          post_json, start_bridge, stop_bridge)

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")

ARTIFACTS = BRIDGE_EXE.parent / "test-artifacts"

# What each language shows; the texts come from the bridge's tables, so these are the checks
# that the page picked the right one.
TEXTS = {
    "zh-CN": {
        "banner": {"ok": "一切正常", "returns": "有成片尚未回传到平台",
                   "platform": "无法连接到平台 {}"},
        "failed": "尚未回传", "unmatched": "找不到对应的任务", "returned": "已回传到平台",
        "replied": "平台答复：storage unavailable (500)", "attempts": "已尝试 3 次",
        "buttons": [["retry", "立即重试"], ["skip", "跳过"]], "task": "春天的故事 · 第 EP01 集 · 第 SC03 场 · 任务 7",
        "sending": "正在回传到平台", "unreached": "该地址没有响应（请检查地址，以及服务器是否在运行）", "hint": "<交接编号>__stray.mp4", "downloading": "正在下载",
        "of": "3.0 MiB / 8.0 MiB", "per_second": "/秒", "left": "还需 ",
    },
    "en-US": {
        "banner": {"ok": "All is well", "returns": "Some videos have not gone back to the platform yet",
                   "platform": "The platform at {} cannot be reached"},
        "failed": "Not sent yet", "unmatched": "No task found for this file",
        "returned": "Back on the platform",
        "replied": "The platform replied: storage unavailable (500)", "attempts": "Attempts: 3",
        "buttons": [["retry", "Retry now"], ["skip", "Skip"]],
        "task": "春天的故事 · episode EP01 · scene SC03 · task 7",
        "sending": "Sending to the platform",
        "unreached": "nothing answers at the address (check it, and that the server runs)", "hint": "<handoff number>__stray.mp4",
        "downloading": "Downloading", "of": "3.0 MiB of 8.0 MiB", "per_second": "/s",
        "left": " left",
    },
}
LANG_TAG = {"zh-CN": "zh-CN", "en-US": "en"}

# The page as it stands: banner, rows of each table by their cells' classes.
PAGE_STATE = """(() => {
  if (!document.body || !document.body.dataset.shown) return null;
  const rows = (id) => [...document.querySelectorAll("#" + id + " tr")].map((tr) => {
    const row = {cls: tr.className, path: tr.dataset.path || ""};
    for (const td of tr.cells) row[td.className.split(" ")[0]] = td.textContent;
    row.lines = [...tr.querySelectorAll("td.details div")].map((d) => d.textContent);
    row.buttons = [...tr.querySelectorAll("button")].map((b) => [b.className, b.textContent]);
    return row;
  });
  const banner = document.getElementById("banner");
  return {lang: document.documentElement.lang, shown: document.body.dataset.shown || "",
          banner: banner.className, title: document.getElementById("banner-title").textContent,
          todo: document.getElementById("banner-do").textContent,
          colour: getComputedStyle(banner).backgroundColor,
          exports: rows("exports"), transfers: rows("transfers"), events: rows("events")};
})()"""

BANNER_COLOURS = {"banner ok": "rgb(231, 246, 236)", "banner warn": "rgb(255, 244, 224)",
                  "banner bad": "rgb(253, 236, 234)"}


class Platform(SlowPlatform):
    """Serves a source that stops after 3 MiB until `release` is set, and answers returns with
    what `answer` holds."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        status, body = self.server.answer
        with self.server.lock:
            self.server.returns += 1
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Pages:
    """The status page open in one browser per language."""

    def __init__(self, tmp_path, url):
        self.browsers, self.tabs = {}, {}
        for lang in TEXTS:
            tools = DevTools(tmp_path, [f"--lang={lang}", f"--accept-lang={lang}"])
            self.browsers[lang] = tools
            self.tabs[lang] = tools.open(url)

    def state(self, lang):
        return self.tabs[lang].evaluate(PAGE_STATE)

    def wait(self, what, holds, timeout=20):
        """Each language's page once holds(page, texts) is true; fails with what it shows."""
        seen = {}
        for lang, texts in TEXTS.items():
            def probe():
                seen[lang] = self.state(lang)
                return seen[lang] if seen[lang] and holds(seen[lang], texts) else None
            try:
                seen[lang] = poll(probe, timeout, f"the {lang} page to show {what}")
            except AssertionError as e:
                raise AssertionError(f"{e}: {json.dumps(seen.get(lang), ensure_ascii=False)}")
        return seen

    def shoot(self, name):
        ARTIFACTS.mkdir(exist_ok=True)
        for lang, tab in self.tabs.items():
            shot = tab.call("Page.captureScreenshot", {"format": "png"})["data"]
            (ARTIFACTS / f"status-page-{lang}-{name}.png").write_bytes(base64.b64decode(shot))

    def close(self):
        for tools in self.browsers.values():
            tools.close()


def row_of(page, file_name):
    return next((r for r in page["exports"] if r.get("file") == file_name), None)


def test_status_page_in_both_languages_through_its_states(tmp_path):
    platform = ThreadingHTTPServer(("127.0.0.1", 0), Platform)
    platform.release = threading.Event()
    platform.lock = threading.Lock()
    platform.returns = 0
    platform.answer = (500, b'{"error":"storage unavailable"}')
    threading.Thread(target=platform.serve_forever, daemon=True).start()
    platform_port = platform.server_address[1]
    base = f"http://127.0.0.1:{platform_port}"
    bridge, port = start_bridge(tmp_path, env={"TZ": "UTC"}, export_poll_seconds=0.5,
                                export_stable_seconds=0.3, platform_base_url=base)
    workspace = tmp_path / "ws"
    pages = None
    creation = None
    try:
        pages = Pages(tmp_path, f"http://127.0.0.1:{port}/")

        # All is well: green, in the browser's language, <html lang> to match
        shown = pages.wait("all is well", lambda p, t: p["title"] == t["banner"]["ok"])
        for lang, page in shown.items():
            assert page["lang"] == LANG_TAG[lang]
            assert page["banner"] == "banner ok" and page["colour"] == BANNER_COLOURS["banner ok"]
            assert page["todo"], page
        pages.shoot("idle")

        # A source on its way: sizes in MiB, the rate and the time left
        common = {"projectId": "p1", "taskId": "t1", "sourceNodeId": "n1", "sourceVersionId": "v1",
                  "createdBy": "page", "handoffToken": "tok", "projectName": "春天的故事",
                  "episodeCode": "EP01", "sceneCode": "SC03", "taskNo": "7"}
        creation = threading.Thread(target=post_json, args=(port, "/v1/handoffs", dict(
            common, handoffId="ep-3", sourceMediaUrl=f"{base}/media/take3.mp4")))
        creation.start()

        def downloading(p, t):
            x = p["transfers"]
            return len(x) == 1 and x[0].get("file") == "take3.mp4" and t["left"] in x[0]["details"]
        shown = pages.wait("the download", downloading)
        for lang, page in shown.items():
            t = TEXTS[lang]
            x = page["transfers"][0]
            assert x["task"] == t["task"] and x["state"] == t["downloading"], x
            assert x["details"].startswith(t["of"]) and t["per_second"] in x["details"], x
        pages.shoot("downloading")
        platform.release.set()
        creation.join(60)
        creation = None
        pages.wait("the download done", lambda p, t: p["transfers"][0].get("file") is None)

        # A return the platform refuses: amber, the platform's own words, attempts, buttons;
        # while it is tried again the row never turns to "sending"
        assert post_json(port, "/v1/handoffs", dict(
            common, handoffId="ep-1", sourceMediaUrl="local/clip.mp4",
            returnUrl=f"{base}/ret/ep-1")) == 201
        for tab in pages.tabs.values():
            tab.evaluate("""(() => {
              window.statesSeen = [];
              new MutationObserver(() => {
                const cell = document.querySelector('#exports tr[data-path$="ep-1__final.mp4"] .state');
                if (cell) window.statesSeen.push(cell.textContent);
              }).observe(document.getElementById("exports"), {childList: true});
            })()""")
        (workspace / "exports" / "ep-1__final.mp4").write_bytes(media(b"1" * 4096, ".mp4"))
        poll(lambda: platform.returns >= 3, 20, "three refused returns")

        def refused(p, t):
            row = row_of(p, "ep-1__final.mp4")
            return (p["title"] == t["banner"]["returns"] and row is not None
                    and t["attempts"] in " ".join(row["lines"]))
        shown = pages.wait("the refused return", refused)
        for lang, page in shown.items():
            t = TEXTS[lang]
            row = row_of(page, "ep-1__final.mp4")
            assert page["banner"] == "banner warn", page
            assert page["colour"] == BANNER_COLOURS["banner warn"]
            assert row["task"] == t["task"] and row["state"] == t["failed"], row
            assert row["cls"] == "state-failed" and t["replied"] in row["lines"], row
            assert row["buttons"] == t["buttons"], row
            seen = pages.tabs[lang].evaluate("window.statesSeen")
            first_failure = seen.index(t["failed"])
            assert t["sending"] not in seen[first_failure:], seen
        for lang, page in shown.items():
            # The task that arrived is named as people know it.
            arrived = {"zh-CN": "收到平台的任务：", "en-US": "A task arrived from the platform: "}
            assert arrived[lang] + TEXTS[lang]["task"] in [e.get("what") for e in page["events"]]
            # Three refusals of one export are one line: its attempts and the last reason.
            failed = {"zh-CN": ("回传失败：ep-1__final.mp4（已尝试 ", "平台拒绝了请求（状态 500）"),
                      "en-US": ("Could not send ep-1__final.mp4 (", "the platform refused it (status 500)")}
            start, reason = failed[lang]
            lines = [e["what"] for e in page["events"] if (e.get("what") or "").startswith(start)]
            assert len(lines) == 1 and reason in lines[0], page["events"]
        pages.shoot("failing")

        # A file that matches no task: how to name it; renamed, it is listed under its new
        # name only; removed, it is gone
        stray = workspace / "exports" / "stray.mp4"
        stray.write_bytes(media(b"s" * 100, ".mp4"))
        shown = pages.wait("the unmatched file", lambda p, t: row_of(p, "stray.mp4") is not None)
        for lang, page in shown.items():
            t = TEXTS[lang]
            row = row_of(page, "stray.mp4")
            assert row["state"] == t["unmatched"] and t["hint"] in row["lines"][0], row
            assert row["buttons"] == [] and row["task"] == "—", row
        stray.rename(workspace / "exports" / "stray-2.mp4")
        pages.wait("the renamed file under its new name only",
                   lambda p, t: row_of(p, "stray-2.mp4") and not row_of(p, "stray.mp4"))
        (workspace / "exports" / "stray-2.mp4").unlink()
        pages.wait("the removed file gone", lambda p, t: not row_of(p, "stray-2.mp4"))

        # The platform cannot be reached: red, and the row and the feed say so by the kind of
        # failure, the system's words behind the feed line's toggle
        platform.shutdown()
        platform.server_close()
        export = str(workspace / "exports" / "ep-1__final.mp4")
        assert post_json(port, "/v1/exports/retry", {"path": export}) == 200
        def unreachable(p, t):
            row = row_of(p, "ep-1__final.mp4")
            return (p["title"] == t["banner"]["platform"].format(base) and row
                    and t["unreached"] in row["lines"])
        shown = pages.wait("the platform down", unreachable)
        for lang, page in shown.items():
            assert page["banner"] == "banner bad", page
            assert page["colour"] == BANNER_COLOURS["banner bad"]
            assert page["todo"], page
            # The system's words for the failed connection are no sentence for an editor.
            row = row_of(page, "ep-1__final.mp4")
            assert not any("connect" in line.lower() for line in row["lines"]), row
            start = failed[lang][0]
            lines = [e["what"] for e in page["events"] if (e.get("what") or "").startswith(start)]
            assert len(lines) == 1 and TEXTS[lang]["unreached"] in lines[0], page["events"]
            said = pages.tabs[lang].evaluate(
                "[...document.querySelectorAll('#events details code')].map((c) => c.textContent)")
            assert any("127.0.0.1" in text for text in said), said
        assert activity(port)["platform"]["reached"] is False
        pages.shoot("platform-down")
    finally:
        platform.release.set()
        if creation is not None:
            creation.join(60)
        if pages is not None:
            pages.close()
        stop_bridge(bridge)
        platform.shutdown()


def test_sizes_durations_and_times_read_well_in_both_languages(tmp_path):
    """The page's own formatting, as a table of cases run in the page of each language."""
    bridge, port = start_bridge(tmp_path)
    cases = [
        ("size(0)", "0 B", "0 B"),
        ("size(1023)", "1023 B", "1023 B"),
        ("size(1536)", "1.5 KiB", "1.5 KiB"),
        ("size(3 * 1048576)", "3.0 MiB", "3.0 MiB"),
        ("size(30 * 1073741824)", "30.0 GiB", "30.0 GiB"),
        ("size(1073741823)", "1024.0 MiB", "1024.0 MiB"),
        ("size(null)", "", ""),
        ("duration(0)", "0 s", "0 秒"),
        ("duration(59.4)", "59 s", "59 秒"),
        ("duration(90)", "2 min", "2 分钟"),
        ("duration(3600)", "1 h", "1 小时"),
        ("duration(5400)", "1 h 30 min", "1 小时 30 分钟"),
        ("duration(-5)", "0 s", "0 秒"),
        # The bridge gives the platform's reply as one line already: the page shows it as is.
        ("replyText('storage unavailable', 500)", "storage unavailable (500)",
         "storage unavailable (500)"),
        ('replyText(\'{"error":"x"}\', 413)', '{"error":"x"} (413)', '{"error":"x"} (413)'),
        ("replyText('Bad Gateway', 502)", "Bad Gateway (502)", "Bad Gateway (502)"),
        ("replyText('', 503)", "503", "503"),
        ('t("episode_scene", "EP01", "SC03")', "episode EP01 · scene SC03", "第 EP01 集 · 第 SC03 场"),
        ('t("of_size", "1")', "1 of {2}", "1 / {2}"),
        # Which handoff of a task sent again an export went to.
        ('t("handoff_current", "g2")', "g2 · the task's current one", "g2 · 该任务当前的交接"),
        ('t("handoff_earlier", "g1", "g2")', "g1 · sent before the task's current g2",
         "g1 · 早于该任务当前的 g2"),
        ("when(0)", "", ""),
    ]
    browsers = []
    try:
        for lang, column in (("en-US", 1), ("zh-CN", 2)):
            tools = DevTools(tmp_path, [f"--lang={lang}", f"--accept-lang={lang}"])
            browsers.append(tools)
            tab = tools.open(f"http://127.0.0.1:{port}/")
            poll(lambda: tab.evaluate("typeof when === 'function'"), 20, "the page's script")
            for case in cases:
                assert tab.evaluate(case[0]) == case[column], (lang, case)
            # A time today shows no date; another day's shows it, another year's the year too
            now = tab.evaluate("new Date(2026, 11, 16, 14, 5).getTime() / 1000")
            today = tab.evaluate(f"when({now} - 3600, {now})")
            other_day = tab.evaluate(f"when({now} - 3 * 86400, {now})")
            other_year = tab.evaluate(f"when({now} - 400 * 86400, {now})")
            day = {"en-US": "Dec 13", "zh-CN": "12月13日"}[lang]
            assert ":05" in today and "Dec" not in today and "月" not in today, (lang, today)
            assert other_day.startswith(day) and ":05" in other_day, (lang, other_day)
            assert "2025" in other_year and "2025" not in other_day, (lang, other_year)
    finally:
        for tools in browsers:
            tools.close()
        stop_bridge(bridge)


# An export cut inside its media data: the start of an MP4 whose media box runs past its end.
CUT_MP4 = (b"\0\0\0\x10ftypisom\0\0\0\0" + (100000).to_bytes(4, "big") + b"mdat"
           + b"m" * 4000)
UNFINISHED = {
    "zh-CN": {"writing": "正在写入", "incomplete": "不完整",
              "why": "文件在媒体数据中间结束：编码器可能已停止。", "send": [["retry", "回传"]],
              "returned": "已回传到平台"},
    "en-US": {"writing": "Still being written", "incomplete": "Incomplete",
              "why": "The file ends inside its media data: the encoder may have stopped.",
              "send": [["retry", "Send it"]], "returned": "Back on the platform"},
}


def test_an_unfinished_export_on_the_page_and_its_send_button(tmp_path):
    platform = ThreadingHTTPServer(("127.0.0.1", 0), Platform)
    platform.lock = threading.Lock()
    platform.returns = 0
    platform.answer = (200, b'{"ok": true}')
    platform.release = threading.Event()
    threading.Thread(target=platform.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{platform.server_address[1]}"
    bridge, port = start_bridge(tmp_path, export_poll_seconds=0.5, export_stable_seconds=0.3)
    workspace = tmp_path / "ws"
    pages = None
    try:
        pages = Pages(tmp_path, f"http://127.0.0.1:{port}/")
        assert post_json(port, "/v1/handoffs", {
            "handoffId": "cut-1", "projectId": "p1", "taskId": "t1", "sourceNodeId": "n1",
            "sourceVersionId": "v1", "createdBy": "page", "handoffToken": "tok",
            "sourceMediaUrl": "local/clip.mp4", "returnUrl": f"{base}/ret/cut-1"}) == 201
        export = workspace / "exports" / "cut-1__final.mp4"
        export.write_bytes(CUT_MP4)
        for lang, tab in pages.tabs.items():
            words = UNFINISHED[lang]
            seen = poll(lambda: (s := tab.evaluate(PAGE_STATE)) and (r := row_of(s, export.name))
                        and r["state"] == words["writing"] and r, 20, f"the {lang} row writing")
            assert seen["lines"] == [words["why"]] and seen["buttons"] == [], seen
            assert seen["cls"] == "state-writing", seen
        pages.shoot("still-written")

        # Unchanged for an hour: incomplete, with the button that sends it as it stands.
        hour_ago = time.time() - 3700
        os.utime(export, (hour_ago, hour_ago))
        for lang, tab in pages.tabs.items():
            words = UNFINISHED[lang]
            seen = poll(lambda: (s := tab.evaluate(PAGE_STATE)) and (r := row_of(s, export.name))
                        and r["state"] == words["incomplete"] and r, 20,
                        f"the {lang} row incomplete")
            assert seen["lines"][0] == words["why"] and len(seen["lines"]) == 2, seen
            assert seen["buttons"] == words["send"] and seen["cls"] == "state-incomplete", seen
        assert platform.returns == 0
        pages.shoot("incomplete")

        pages.tabs["en-US"].evaluate(
            f"document.querySelector('#exports tr[data-path$=\"{export.name}\"] button').click()")
        poll(lambda: platform.returns == 1, 20, "the export sent by the button")
        for lang, tab in pages.tabs.items():
            poll(lambda: (s := tab.evaluate(PAGE_STATE)) and (r := row_of(s, export.name))
                 and r["state"] == UNFINISHED[lang]["returned"], 20, f"the {lang} row returned")
    finally:
        if pages is not None:
            pages.close()
        stop_bridge(bridge)
        platform.shutdown()
