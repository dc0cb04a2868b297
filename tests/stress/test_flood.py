"""A flood of slow connections against the real bridge.

A local process (or a page opening connections in a loop) can hold thousands
of connections that never finish their request.  The bridge must go on
answering the page that needs it now, keep its memory bounded while bodies
arrive slowly, never spin when descriptors run out, and return to idle once
the flood is gone.
"""

import os
import resource
import socket
import time

import pytest

from conftest import build_request, proc_status, read_reply, wait_idle, wait_proc

FLOOD = 2000
BODY = 1000000           # the largest body the bridge accepts
SENT_OF_BODY = 600000    # what each slow client sends of it before it stalls
RSS_LIMIT_KIB = 256 * 1024
# Beyond what the allocator gives back, the C library keeps the stacks of ended threads for
# reuse (up to 40 MiB), with the pages that they touched.
RSS_SLACK_KIB = 12 * 1024


@pytest.fixture
def many_descriptors():
    """This process holds every connection of the flood."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = FLOOD + 256
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.skip(f"this process may open only {hard} descriptors")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_slow(port: int, n: int) -> socket.socket:
    """Half the clients stall inside their request head, half inside a large body."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setblocking(False)
    if n % 2:
        data = b"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Slow: "
    else:
        data = build_request("POST", "/v1/handoffs", port,
                             [("Content-Length", str(BODY))], b"{" + b" " * (SENT_OF_BODY - 1),
                             add_content_length=False)
    try:
        sock.send(data)
    except BlockingIOError:
        pass  # the bridge closed it already, or its buffers are full: either way it is slow
    return sock


@pytest.mark.parametrize("limit", [1024, 200], ids=["fd-limit-1024", "fd-limit-below-cap"])
def test_flood_of_slow_connections(bridge, many_descriptors, limit):
    b = bridge({})
    pid = b.proc.pid
    idle_threads, idle_rss = wait_idle(pid)
    # The descriptor limit of a desktop session; "below-cap" lowers it under the bridge's own
    # connection cap, so that accepting meets EMFILE.
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))

    flood = []
    try:
        for n in range(FLOOD):
            flood.append(open_slow(b.port, n))
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", b.port), timeout=15) as sock:
            sock.sendall(b"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            resp = read_reply(sock, "GET", 15)
        assert resp.status == 200, resp
        print(f"/health under a flood of {FLOOD}: {time.monotonic() - started:.3f} s")
        threads, rss = proc_status(pid)
        print(f"threads {threads}, resident {rss} KiB")
        if not os.environ.get("BRIDGE_SANITIZER"):
            assert rss < RSS_LIMIT_KIB, f"{rss} KiB resident while the flood is held"
    finally:
        for sock in flood:
            sock.close()

    wait_proc(pid, lambda threads, rss: threads <= idle_threads,
              f"the thread count back at its idle {idle_threads}")
    if not os.environ.get("BRIDGE_SANITIZER"):
        wait_proc(pid, lambda threads, rss: rss <= idle_rss + RSS_SLACK_KIB,
                  f"resident memory back within {RSS_SLACK_KIB} KiB of its idle {idle_rss} KiB")
    assert b.get("/health").status == 200
