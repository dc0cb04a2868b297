"""Waiting for a condition, finding a free port and the project's version: shared by every
black-box suite."""

from __future__ import annotations

import os
import random
import socket
import time
from pathlib import Path
from typing import Callable


def wait_until(predicate: Callable[[], object], timeout: float = 20.0, what: str = "condition",
               interval: float = 0.05):
    """Polls predicate until it returns something truthy; fails at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def _ephemeral_ports() -> tuple[int, int]:
    """The range the system takes local ports of outgoing connections (and of bind to port 0)
    from."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


_LISTEN_PORTS = random.Random(os.getpid() ^ time.time_ns())


def free_port() -> int:
    """A port on 127.0.0.1 that nothing uses now, for a server a test is about to start.

    Taken below the system's range for outgoing connections: a port handed out by bind(0)
    is one that any client connection of this machine (the load of another suite running
    beside this one, say) may take as its own before the server binds it."""
    low, _ = _ephemeral_ports()
    first = 10000 if low > 12000 else 1024
    for _ in range(200):
        port = _LISTEN_PORTS.randrange(first, low)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError(f"no free port between {first} and {low}")


def project_version() -> str:
    """The version CMakeLists.txt gives the project: the one every build carries."""
    cmake = Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    return next(line.split("VERSION")[1].split()[0] for line in cmake.read_text().splitlines()
                if line.startswith("project("))
