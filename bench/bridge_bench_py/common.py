"""Units, small helpers and the figures read from /proc that every section shares."""

import glob
import os
import socket
import struct
import sys
import time

KiB = 1 << 10
MiB = 1 << 20
GiB = 1 << 30

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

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


# What goes around media data for an export to be a whole MP4 to the bridge: a file type box
# and a 64-bit media box before it, an index box after it.
MP4_HEAD_BYTES = 32
MP4_TAIL = struct.pack(">I4s", 8, b"moov")


def mp4_head(media_bytes):
    return (struct.pack(">I4s4sI", 16, b"ftyp", b"isom", 0)
            + struct.pack(">I4sQ", 1, b"mdat", media_bytes + 16))


def mp4(media):
    """`media` as the media data of a whole MP4."""
    return mp4_head(len(media)) + media + MP4_TAIL


def make_file(path, size):
    """A file of `size` bytes of random content (inside the boxes of a whole MP4 when it is
    large enough, so that it can be returned as an export), written out to disk so that no
    write-back runs during the measurements; its pages stay in the page cache."""
    block = os.urandom(64 * MiB)
    wrapped = size > MP4_HEAD_BYTES + len(MP4_TAIL)
    with open(path, "wb") as f:
        left = size
        if wrapped:
            left -= MP4_HEAD_BYTES + len(MP4_TAIL)
            f.write(mp4_head(left))
        while left > 0:
            piece = block[: min(left, len(block))]
            f.write(piece)
            left -= len(piece)
        if wrapped:
            f.write(MP4_TAIL)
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
