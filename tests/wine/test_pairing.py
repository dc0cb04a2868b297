"""Pairing with the Windows executable under Wine: codes drawn from the system's generator,
the origin allowed into config.json by the rewrite Windows' files get (CR LF), its next
creation served at once, and the paired origin removed again."""

import json
import re

from conftest import win

NEW = "https://new-platform.example"


def post(b, path, origin, body=b"{}"):
    return b.request("POST", path, body, {"Content-Type": "application/json", "Origin": origin})


def test_an_origin_paired_and_removed_on_windows(bridge, tmp_path):
    b = bridge({"platform_base_url": "http://127.0.0.1:9", "allowed_origins": [],
                "jianying_executable": ""})
    own = f"http://127.0.0.1:{b.port}"
    codes = set()
    for origin in (NEW, "http://localhost:3000", "https://third.example"):
        asked = post(b, "/v1/pairing", origin)
        assert asked.status == 202, asked
        body = json.loads(asked.body)
        assert re.fullmatch(r"[0-9]{6}", body["code"]) and re.fullmatch(r"[0-9a-f]{32}", body["id"])
        codes.add(body["code"])
        if origin == NEW:
            request = body
    assert len(codes) >= 2, "three codes drawn, nearly never all alike"

    allowed = post(b, f"/v1/pairing/{request['id']}/allow", own)
    assert allowed.status == 200, allowed
    text = b.config_path.read_bytes()
    assert b"\r\n" in text and b"\n" not in text.replace(b"\r\n", b""), "Windows line ends"
    assert json.loads(text)["allowed_origins"] == [NEW]
    source = tmp_path / "clip.mp4"
    source.write_bytes(b"not really a video")
    created = post(b, "/v1/handoffs", NEW, json.dumps({
        "handoffId": "w-1", "projectId": "p", "taskId": "t", "sourceNodeId": "n",
        "sourceVersionId": "v", "createdBy": "Lin", "sourceMediaUrl": win(source)}).encode())
    assert created.status == 201, created

    removed = post(b, "/v1/origins/remove", own, json.dumps({"origin": NEW}).encode())
    assert removed.status == 200, removed
    assert b.read_config()["allowed_origins"] == []
    assert (b.folder / "workspace" / ".paired-origins.json").exists()
