"""The fake platform as pytest fixtures, shared by the end-to-end suites of both builds.

A conftest imports the fixtures it uses by name.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from fake_platform import FakePlatform, TestCA


@pytest.fixture
def platform():
    p = FakePlatform().start()
    yield p
    p.stop()


@pytest.fixture
def other_platform():
    """A second server: another origin than the platform's."""
    p = FakePlatform().start()
    yield p
    p.stop()


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """A throwaway CA trusted by the system store for the session (needs root)."""
    if os.geteuid() != 0:
        pytest.skip("HTTPS tests install a test CA into the system trust store and need root")
    if not Path(TestCA.SYSTEM_DIR).is_dir():
        pytest.skip(f"{TestCA.SYSTEM_DIR} is missing: no Debian-style system trust store")
    ca = TestCA(str(tmp_path_factory.mktemp("ca"))).generate()
    ca.install()
    yield ca
    ca.uninstall()


@pytest.fixture
def https_platform(test_ca):
    p = FakePlatform(tls=test_ca).start()
    yield p
    p.stop()
