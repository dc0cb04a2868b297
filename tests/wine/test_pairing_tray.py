"""Pairing on a Windows desktop, under Wine's desktop (see test_desktop.py): a page's new
request raises one notification per origin an hour, and the icon's menu shows each pending
request with Allow and Deny, in English and in Chinese; the person's choice there decides it
as the status page's buttons do."""

import json

from test_desktop import (QUIT, desktop, desktop_calls, menu_groups,  # noqa: F401 (fixture)
                          wait_for_call)
from conftest import wait_until

NEW = "https://new-platform.example"
SECOND = "http://localhost:3000"
ALLOW_1, ALLOW_2, ALLOW_3, DENY_1, DENY_2, DENY_3 = range(0x108, 0x10E)
TEXTS = {
    "en": {"env": {}, "title": "A page asks to send work",
           "allow": "Allow {} (code {})", "deny": "Deny {}", "first": "Open the status page"},
    "zh": {"env": {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}, "title": "有网页请求发送工作",
           "allow": "允许 {}（验证码 {}）", "deny": "拒绝 {}", "first": "打开状态页"},
}


def ask(b, origin: str) -> dict:
    reply = b.request("POST", "/v1/pairing", b"{}",
                      {"Content-Type": "application/json", "Origin": origin})
    assert reply.status == 202, reply
    return reply.json()


def notices(b) -> list[str]:
    return [c for c in desktop_calls(b) if c.startswith("notify")]


def state_of(b, request: dict, origin: str) -> str:
    reply = b.request("GET", f"/v1/pairing/{request['id']}", headers={"Origin": origin})
    return reply.json()["state"]


def test_a_request_is_told_once_and_decided_from_the_menu(desktop, bridge, platform):
    for language, texts in TEXTS.items():
        b = bridge({"platform_base_url": platform.origin}, env={**desktop.env, **texts["env"]})
        wait_for_call(b, "add ok=1")
        first = ask(b, NEW)
        wait_for_call(b, f"notify ok=1 title={texts['title']}")
        # Asked again (the same pending request), then another page: one notice each.
        assert ask(b, NEW) == first
        second = ask(b, SECOND)
        wait_until(lambda: len(notices(b)) == 2, timeout=30, what="the second page's notice")

        groups = menu_groups(b, desktop)
        assert groups[0] == [texts["allow"].format(NEW, first["code"]), texts["deny"].format(NEW),
                             texts["allow"].format(SECOND, second["code"]),
                             texts["deny"].format(SECOND)], (language, groups)
        assert groups[1][0] == texts["first"], groups
        # The second line's Allow, then, on the menu opened again, the only one left's Deny.
        desktop.command(ALLOW_2)
        wait_until(lambda: json.loads(b.config_path.read_text(encoding="utf-8"))
                   ["allowed_origins"] == [SECOND], timeout=30, what="the origin in the file")
        assert state_of(b, second, SECOND) == "allowed"
        assert menu_groups(b, desktop)[0] == [texts["allow"].format(NEW, first["code"]),
                                              texts["deny"].format(NEW)]
        desktop.command(DENY_1)
        wait_until(lambda: state_of(b, first, NEW) == "denied", timeout=30, what="the denial")
        # Nothing waits: the menu is as it always was, and a place shown no more does nothing.
        assert menu_groups(b, desktop)[0][0] == texts["first"]
        desktop.command(DENY_3)
        assert json.loads(b.config_path.read_text(encoding="utf-8"))["allowed_origins"] == \
            [SECOND]
        assert len(notices(b)) == 2
        desktop.command(QUIT)
        assert b.wait_exit(15) == 0
