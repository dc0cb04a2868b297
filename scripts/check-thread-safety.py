#!/usr/bin/env python3
"""Clang's thread-safety analysis over every product source, as built for Linux (build/) and for
Windows (build-windows/, parsed for the MinGW-w64 target): a member touched without the lock
that guards it, or a function called without the lock it requires, fails the check (exit 1).

Compiles nothing: each file is only parsed (-fsyntax-only) with its own build's definitions and
include paths, so the check costs a fraction of a build. Usage: check-thread-safety.py [JOBS]."""
import concurrent.futures
import json
import pathlib
import shlex
import subprocess
import sys

repo = pathlib.Path(__file__).resolve().parent.parent
jobs = int(sys.argv[1]) if len(sys.argv) > 1 else 2
checks = ["-fsyntax-only", "-Wthread-safety", "-Werror", "-Wno-unknown-warning-option"]


def mingw_includes() -> list[str]:
    # Clang finds MinGW's C headers by the target, but not the C++ library of the cross GCC
    # the Windows build uses (its posix-threads flavour).
    gcc = pathlib.Path("/usr/lib/gcc/x86_64-w64-mingw32")
    versions = sorted(gcc.glob("*-posix/include/c++")) if gcc.is_dir() else []
    if not versions:
        return []
    return ["-isystem", str(versions[-1]), "-isystem", str(versions[-1] / "x86_64-w64-mingw32")]


def commands(build: pathlib.Path, extra: list[str]) -> list[tuple[pathlib.Path, list[str]]]:
    database = build / "compile_commands.json"
    if not database.is_file():
        return []
    found = []
    for entry in json.loads(database.read_text()):
        source = pathlib.Path(entry["file"])
        if repo / "agent" not in source.parents:
            continue
        words = shlex.split(entry["command"])
        kept = []
        skip = False
        for word in words[1:]:
            if skip:
                skip = False
                continue
            if word in ("-o", "-c"):
                skip = True
                continue
            if word.startswith(("-O", "-g", "-f")) or word == str(source):
                continue
            kept.append(word)
        found.append((pathlib.Path(entry["directory"]),
                      ["clang++", *extra, *kept, *checks, str(source)]))
    return found


def run(item: tuple[pathlib.Path, list[str]]) -> tuple[str, int, str]:
    directory, command = item
    done = subprocess.run(command, cwd=directory, capture_output=True, text=True)
    return command[-1], done.returncode, done.stdout + done.stderr


work = commands(repo / "build", [])
work += commands(repo / "build-windows", ["--target=x86_64-w64-mingw32", *mingw_includes()])
if not work:
    sys.exit("no compile_commands.json in build/ or build-windows/: configure a build first")
failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for source, code, output in pool.map(run, work):
        if code != 0:
            failed += 1
            sys.stderr.write(output)
print(f"thread-safety analysis: {len(work)} sources, {failed} failed")
sys.exit(1 if failed else 0)
