"""The bridge's replies checked against docs/openapi.yaml.

`check(method, target, status, headers, body)` finds what the document says of the request
(its operation, else the replies to a path the document does not list, plus the replies any
request may get) and gives the list of ways the reply differs from every reply described for
its status; an empty list means it matches one of them. `ReplyLog` keeps the replies of a
run, so the suite can say which described replies it never saw.
"""

from __future__ import annotations

import json
import re
import threading
from pathlib import Path
from typing import Optional
from urllib.parse import urlsplit

import yaml
from jsonschema import Draft202012Validator, RefResolver

DOCUMENT = Path(__file__).resolve().parents[2] / "docs" / "openapi.yaml"
METHODS = ("get", "head", "post", "options")

_loaded = None
_lock = threading.Lock()


def document() -> dict:
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = yaml.safe_load(DOCUMENT.read_text(encoding="utf-8"))
        return _loaded


def _resolve(doc: dict, node):
    """Follows a Reference Object (and references to references) within the document."""
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        assert ref.startswith("#/"), f"only local references: {ref}"
        node = doc
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def route_path(target: str) -> str:
    """The route a request target names, as the bridge matches it: an absolute form's
    authority dropped, leading slashes folded into one, the query kept (a route with a query
    is another path, so not found)."""
    if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", target):
        parts = urlsplit(target)
        target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    if target.startswith("//"):
        target = "/" + target.lstrip("/")
    return target


def _templated(doc: dict, path: str):
    """(the template, its path item) of the path with parameters (`/v1/pairing/{id}`) that
    `path` fills, each parameter one segment; (path, None) when none does."""
    for template, item in doc["paths"].items():
        if "{" not in template:
            continue
        pattern = "".join("[^/]+" if part.startswith("{") else re.escape(part)
                          for part in re.split(r"(\{[^}]+\})", template))
        if re.fullmatch(pattern, path):
            return template, item
    return path, None


def described(method: str, target: str) -> tuple[str, dict]:
    """(a name for the route, {status: [response objects]}) for a request."""
    doc = document()
    method = method.lower()
    path = route_path(target)
    responses: dict[str, list] = {}

    def add(name, table):
        for status, response in table.items():
            responses.setdefault(str(status), []).append((name, _resolve(doc, response)))

    item = doc["paths"].get(path)
    if item is None:
        path, item = _templated(doc, path)
    if item is not None and method in item:
        name = f"{method.upper()} {path}"
        add(name, item[method]["responses"])
    else:
        served = method if method in METHODS else "other"
        name = f"{method.upper()} (any other path)" if served != "other" else \
            f"{method.upper()} (a method the bridge does not serve)"
        add(name, doc["x-other-paths"][served]["responses"])
    add("any request", doc["x-every-request"]["responses"])
    return name, responses


def _schema_errors(schema, value) -> list[str]:
    validator = Draft202012Validator(schema, resolver=RefResolver("", document()))
    return [f"{'/'.join(map(str, e.absolute_path)) or '(body)'}: {e.message}"
            for e in sorted(validator.iter_errors(value), key=str)]


def _differences(method: str, response: dict, headers: list, body: bytes) -> list[str]:
    doc = document()
    problems = []
    present = {}
    for name, value in headers:
        present.setdefault(name.lower(), value)
    for name, header in (response.get("headers") or {}).items():
        header = _resolve(doc, header)
        value = present.get(name.lower())
        if value is None:
            if header.get("required"):
                problems.append(f"header {name} is missing")
            continue
        problems += [f"header {name}: {p}" for p in _schema_errors(header["schema"], value)]
    content = response.get("content")
    media = (present.get("content-type") or "").split(";", 1)[0].strip().lower()
    if method == "HEAD" or not content:
        if body:
            problems.append(f"a body where none is described ({len(body)} bytes)")
        return problems
    if media not in content:
        return problems + [f"Content-Type {present.get('content-type')!r}, described: "
                           f"{', '.join(content)}"]
    schema = content[media].get("schema", {})
    if media == "application/json":
        try:
            value = json.loads(body.decode("utf-8"))
        except ValueError as e:
            return problems + [f"the body is not JSON: {e}"]
    else:
        value = body.decode("utf-8", errors="replace")
    return problems + _schema_errors(schema, value)


def check(method: str, target: str, status: int, headers: list, body: bytes):
    """(the route's name, the matched response name or None, the differences)."""
    name, responses = described(method, target)
    candidates = responses.get(str(status)) or responses.get("default") or []
    if not candidates:
        return name, None, [f"status {status} is not described for {name} "
                            f"(described: {', '.join(sorted(responses))})"]
    all_problems = []
    for source, response in candidates:
        problems = _differences(method.upper(), response, headers, body)
        if not problems:
            return name, (source, str(status)), []
        all_problems.append(f"as {source} {status}: " + "; ".join(problems))
    return name, None, all_problems


def parse_request_line(data: bytes) -> Optional[tuple[str, str]]:
    line = data.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        return None
    return parts[0], parts[1]


class ReplyLog:
    """Every reply of a run, checked as it arrives; the mismatches of the running test."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen: set = set()
        self.mismatches: list[str] = []
        # Only while a test of this suite runs: other suites borrow its helpers.
        self.active = False

    def record(self, request: bytes, status: int, headers: list, body: bytes):
        if not self.active:
            return
        line = parse_request_line(request)
        method, target = line if line else ("(no request line)", "")
        name, matched, problems = check(method, target, status, headers, body)
        with self.lock:
            if matched is not None:
                self.seen.add((name.split(" ", 1)[0], matched))
            else:
                shown = request.split(b"\r\n", 1)[0][:200]
                self.mismatches.append(f"{shown!r} -> {status}: " + " | ".join(problems))

    def take_mismatches(self) -> list[str]:
        with self.lock:
            taken, self.mismatches = self.mismatches, []
            return taken

    def never_seen(self) -> list[str]:
        """Every (operation, status) of the document no reply of the run matched."""
        doc = document()
        missing = []
        # A preflight is answered alike on every path: seen on one, it is seen.
        preflights = {status for method, (_, status) in self.seen if method == "OPTIONS"}
        for status in doc["x-other-paths"]["options"]["responses"]:
            if str(status) not in preflights:
                missing.append(f"OPTIONS (any path) {status}")
        for path, item in doc["paths"].items():
            for method in METHODS:
                if method not in item or method == "options":
                    continue
                name = f"{method.upper()} {path}"
                for status in item[method]["responses"]:
                    if (method.upper(), (name, str(status))) not in self.seen:
                        missing.append(f"{name} {status}")
        return missing
