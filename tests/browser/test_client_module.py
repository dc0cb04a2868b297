"""The client module's rules (client_module.test.mjs) under Node's own test runner, with a
stand-in fetch: what a real browser cannot be made to answer on cue (an HTTP-date Retry-After,
a bridge that stays busy, each kind of unanswered request)."""

import shutil
import subprocess
from pathlib import Path

import pytest


def test_the_client_module_follows_its_rules():
    node = shutil.which("node")
    if node is None:
        pytest.fail("node is missing: run scripts/install-deps.sh")
    here = Path(__file__).resolve().parent
    done = subprocess.run([node, "--test", str(here / "client_module.test.mjs")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    assert "# fail 0" in done.stdout, done.stdout[-4000:]
