"""Units, small helpers and the figures read from /proc that every section shares."""

import glob
import os
import socket
import sys
import time

KiB = 1 << 10
MiB = 1 << 20
GiB = 1 << 30

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The bridge returns an export only once its container is whole: the bench's exports are the
# same finished containers the tests drop, from the tests' one helper (appended, so that none of
# its neighbours' module names can shadow the bench's own).
sys.path.append(os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from containers import frame, media  # noqa: E402,F401 (the sections take them from here)

# How many times a cheap row is measured; its median judges it. BENCH_RUNS may lower it to
# try sections out; the table's "runs" column shows what was taken.
RUNS = int(os.environ.get("BENCH_RUNS", "5"))


def log(text):
    print(text, file=sys.stderr, flush=True)


def child_env():
    """The environment for every child: nothing may reach 127.0.0.1 through a proxy."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    return env


def cores():
    """The cores this run may use (the bench is meant to run under taskset)."""
    return len(os.sched_getaffinity(0))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def poll_until(condition, timeout, what, interval=0.1):
    """Calls `condition` until it gives a true value, which is returned; fails after
    `timeout` seconds naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not within {timeout:.0f} s")
        time.sleep(interval)


def make_file(path, size):
    """A file of `size` bytes of random content (inside the boxes of a whole MP4 when it is
    large enough, so that it can be returned as an export), written out to disk so that no
    write-back runs during the measurements; its pages stay in the page cache."""
    block = os.urandom(64 * MiB)
    head, tail = frame(0, ".mp4")
    wrapped = size > len(head) + len(tail)
    if wrapped:
        head, tail = frame(size - len(head) - len(tail), ".mp4")
    with open(path, "wb") as f:
        left = size
        if wrapped:
            left -= len(head) + len(tail)
            f.write(head)
        while left > 0:
            piece = block[: min(left, len(block))]
            f.write(piece)
            left -= len(piece)
        if wrapped:
            f.write(tail)
        f.flush()
        os.fsync(f.fileno())


def warm(path):
    with open(path, "rb", buffering=0) as f:
        while f.read(MiB):
            pass


def mib_per_s(size, seconds):
    return size / seconds / MiB


# --- figures of a running process ------------------------------------------------------

def proc_status(pid):
    """(threads, resident KiB, peak resident KiB) of a process."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["Threads"][0]), int(fields["VmRSS"][0]), int(fields["VmHWM"][0])


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def voluntary_switches(pid):
    """{thread id: voluntary context switches} of every thread of a process. A thread that
    ends between two readings takes its count with it, so callers compare per thread."""
    counts = {}
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        tid = int(status.split("/")[4])
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[tid] = int(line.split()[1])
        except FileNotFoundError:
            pass  # the thread ended while the folder was listed
    return counts


def switches_between(before, after):
    """Voluntary switches made between two readings of `voluntary_switches`: threads alive at
    both count their difference, threads born in between count all of theirs. A thread that
    ended in between is lost with what it did after `before`; `ended` tells how many did."""
    made = sum(n - before.get(tid, 0) for tid, n in after.items())
    ended = len(set(before) - set(after))
    return made, ended


def inotify_watches(pid):
    """How many inotify watches a process holds (all its inotify descriptors)."""
    count = 0
    for fd in glob.glob(f"/proc/{pid}/fdinfo/*"):
        try:
            with open(fd) as f:
                count += sum(1 for line in f if line.startswith("inotify wd:"))
        except OSError:
            pass
    return count
