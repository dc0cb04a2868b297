#!/usr/bin/env python3
"""Fails when the folders under agent/ include each other in a cycle, or when code outside
agent/platform asks which system it is built for.

Each folder is a module, and so is each folder of agent/platform (the system seam is split by
concern: platform/files, platform/net, ...; its own top level, the seam's collection, is
"platform"). An include of another module's header is an edge. Prints the graph, then every cycle and every system test found (exit 1), or nothing
more (exit 0)."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent / "agent"
include = re.compile(r'^\s*#\s*include\s+"agent/([^"]+)"', re.M)


def module_of(relative: pathlib.PurePath) -> str:
    parts = relative.parts
    if parts[0] == "platform" and len(parts) > 2:
        return "platform/" + parts[1]
    return parts[0]


edges: dict[str, set[str]] = {}
for source in sorted(root.rglob("*")):
    if source.suffix not in {".h", ".cpp", ".inc"} or source.parent == root:
        continue
    folder = module_of(source.relative_to(root))
    for header in include.findall(source.read_text(encoding="utf-8")):
        target = module_of(pathlib.PurePath(header))
        if target != folder:
            edges.setdefault(folder, set()).add(target)
        edges.setdefault(target, set())
    edges.setdefault(folder, set())

for folder in sorted(edges):
    print(f"{folder:17} -> {', '.join(sorted(edges[folder])) or '(nothing)'}")

system_tests = []
system_test = re.compile(r'^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|__linux__|__APPLE__|__MINGW\w*)', re.M)
for source in sorted(root.rglob("*")):
    if source.suffix in {".h", ".cpp"} and source.relative_to(root).parts[0] != "platform":
        if system_test.search(source.read_text(encoding="utf-8")):
            system_tests.append(str(source.relative_to(root.parent)))

cycles = []
state: dict[str, int] = {}
stack: list[str] = []


def visit(node: str) -> None:
    state[node] = 1
    stack.append(node)
    for nxt in sorted(edges[node]):
        if state.get(nxt) == 1:
            cycles.append(stack[stack.index(nxt):] + [nxt])
        elif nxt not in state:
            visit(nxt)
    stack.pop()
    state[node] = 2


for folder in sorted(edges):
    if folder not in state:
        visit(folder)
for cycle in cycles:
    print("cycle: " + " -> ".join(cycle), file=sys.stderr)
for source in system_tests:
    print(f"system test outside agent/platform: {source}", file=sys.stderr)
sys.exit(1 if cycles or system_tests else 0)
