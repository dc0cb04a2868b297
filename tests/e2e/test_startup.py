"""Start-up, configuration file, command line and shutdown of the bridge."""

import json
import os
import signal
import socket
import stat
from pathlib import Path

import pytest

from conftest import Bridge, file_form, free_port, port_is_free
from polling import project_version, wait_until

DEFAULT_PORT = 18787


def default_config(data_root: Path, **members) -> dict:
    config = {
        "workspace_dir": str(data_root / "workspace"),
        "platform_base_url": "",
        "access_token": "",
        "listen_host": "127.0.0.1",
        "listen_port": DEFAULT_PORT,
        "export_poll_seconds": 2.0,
        "max_upload_bytes": 4294967296,
        "export_stable_seconds": 2.0,
        "jianying_export_dir": "",
        "jianying_executable": "",
        "allowed_origins": [],
        "desktop_notifications": True,
        "max_download_bytes_per_second": 0,
        "max_upload_bytes_per_second": 0,
    }
    config.update(members)
    return config


def mode_of(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def health_root(b: Bridge) -> str:
    return b.get("/health").json()["workspaceDir"]


@pytest.mark.parametrize("localappdata", ["set", "empty"])
def test_first_start_writes_the_complete_default_config(bridge, localappdata):
    if not port_is_free(DEFAULT_PORT):
        pytest.skip(f"port {DEFAULT_PORT}, the bridge's default, is in use on this machine")
    env = {} if localappdata == "set" else {"LOCALAPPDATA": ""}
    b = bridge(use_config_arg=False, env=env)
    if localappdata == "set":
        assert b.data_root == b.localappdata / "TEVAK" / "JianyingBridge"
    else:
        assert b.data_root == b.home / ".tevak" / "jianying-bridge"

    text = b.config_path.read_bytes()
    assert text == file_form(default_config(b.data_root))
    assert b'\n  "export_poll_seconds": 2.0,\n' in text
    assert text.endswith(b"}\n") and b"\r" not in text
    assert mode_of(b.config_path) == 0o600

    workspace = b.data_root / "workspace"
    for name in ("handoffs", "exports", "logs"):
        assert (workspace / name).is_dir(), name
    # the log and nothing else: its first line tells how the bridge started
    assert [p.name for p in (workspace / "logs").iterdir()] == ["bridge.log"]
    assert " INFO start version=0.1.1 " in (workspace / "logs" / "bridge.log").read_text()
    assert health_root(b) == os.path.realpath(workspace)


def test_partial_config_is_completed_and_rewritten(bridge):
    # the test writes the file with the usual umask (0644); the bridge's rewrite is owner-only
    port = free_port()
    b = bridge(wait=False, raw_config=json.dumps(
        {"listen_port": port, "foo": {"bar": [1, 2]}}).encode())
    b.port = port
    b.wait_ready()

    assert b.config_path.read_bytes() == file_form(default_config(b.data_root, listen_port=port))
    assert mode_of(b.config_path) == 0o600
    # the rewrite leaves no temporary file behind
    assert sorted(p.name for p in b.config_path.parent.iterdir() if p.name.startswith(".")) == []


@pytest.mark.parametrize("members, written", [
    ({"max_upload_bytes": 2 ** 40 + 3}, {"max_upload_bytes": 2 ** 40 + 3}),
    ({"export_poll_seconds": 1, "export_stable_seconds": 0.25},
     {"export_poll_seconds": 1.0, "export_stable_seconds": 0.25}),
    ({"export_stable_seconds": 1e-05}, {"export_stable_seconds": 1e-05}),
    ({"access_token": "tök-€", "platform_base_url": "https://platform.example/app/"},
     {"access_token": "tök-€", "platform_base_url": "https://platform.example/app/"}),
    ({"allowed_origins": ["https://a.example/", "https://b.example"]},
     {"allowed_origins": ["https://a.example/", "https://b.example"]}),
    ({"workspace_dir": "~/ws", "jianying_executable": "~/bin/editor"},
     {"workspace_dir": "~/ws", "jianying_executable": "~/bin/editor"}),
], ids=["max-upload-64bit", "reals", "tiny-real", "non-ascii", "origins", "tilde-kept"])
def test_config_values_survive_the_rewrite(bridge, members, written):
    b = bridge(members)
    expected = default_config(b.data_root, listen_port=b.port, **written)
    assert b.config_path.read_bytes() == file_form(expected)
    config = b.get("/v1/config").json()
    for name, value in written.items():
        if name != "access_token":
            assert config[name] == value


def _make_file(path: Path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"MZ")


@pytest.mark.parametrize("files, dirs, programfiles, member, expected", [
    (["lad/JianyingPro/Apps/JianyingPro.exe", "lad/JianyingPro/JianyingPro.exe"], [], False,
     None, "lad/JianyingPro/Apps/JianyingPro.exe"),
    (["lad/JianyingPro/JianyingPro.exe"], ["lad/JianyingPro/Apps/JianyingPro.exe"], False,
     None, "lad/JianyingPro/JianyingPro.exe"),
    (["pf/JianyingPro/JianyingPro.exe"], [], True, None, "pf/JianyingPro/JianyingPro.exe"),
    (["lad/JianyingPro/Apps/JianyingPro.exe"], [], False, "", ""),
    (["lad/JianyingPro/Apps/JianyingPro.exe"], [], False, "/opt/editor", "/opt/editor"),
], ids=["first-candidate", "folder-is-not-a-file", "program-files", "empty-member-stays",
        "member-wins"])
def test_editor_detection_only_fills_a_missing_member(bridge, tmp_path, files, dirs, programfiles,
                                                      member, expected):
    for f in files:
        _make_file(tmp_path / f)
    for d in dirs:
        (tmp_path / d).mkdir(parents=True)
    env = {"LOCALAPPDATA": str(tmp_path / "lad")}
    if programfiles:
        env["PROGRAMFILES"] = str(tmp_path / "pf")
    members = {} if member is None else {"jianying_executable": member}
    b = bridge(members, env=env)
    if expected and not expected.startswith("/"):
        expected = str(tmp_path / expected)
    assert b.read_config()["jianying_executable"] == expected
    assert b.get("/v1/config").json()["jianyingExecutable"] == expected


@pytest.mark.parametrize("raw, member", [
    (b"", None),
    (b'{"listen_port": ', None),
    (b'{"workspace_dir": "\xff\xfe"}', None),
    (b"[1, 2]", None),
    (b'"config"', None),
    (b'{"listen_port": "18787"}', "listen_port"),
    (b'{"export_poll_seconds": "fast"}', "export_poll_seconds"),
    (b'{"workspace_dir": 5}', "workspace_dir"),
    (b'{"max_upload_bytes": "lots"}', "max_upload_bytes"),
    (b'{"jianying_executable": false}', "jianying_executable"),
], ids=["empty", "truncated", "not-utf8", "array", "string", "port-as-text",
        "poll-as-text", "workspace-as-number", "upload-as-text", "editor-as-bool"])
def test_unusable_config_stops_start_up_and_is_left_alone(bridge, raw, member):
    b = bridge(raw_config=raw, wait=False)
    rc = b.wait_exit(15)
    assert rc is not None, "the bridge kept running with an unusable configuration"
    assert rc != 0
    assert b.config_path.read_bytes() == raw
    assert not (b.data_root / "workspace").exists()
    if member:
        assert member in b.stderr()


def test_a_hand_edited_config_is_forgiven_or_explained(bridge, tmp_path):
    # A byte-order mark (older Notepad, PowerShell) and a misspelled member: the bridge starts,
    # keeps the file as written in config.json.bak, and says what it dropped and what was meant.
    port = free_port()
    raw = ('\ufeff{"listen_port": %d, "acces_token": "secret"}' % port).encode("utf-8")
    b = bridge(raw_config=raw, wait=False)
    b.port = port
    b.wait_ready()
    assert b.config_path.with_name(b.config_path.name + ".bak").read_bytes() == raw
    rewritten = b.read_config()
    assert "acces_token" not in rewritten and rewritten["listen_port"] == port
    log = (b.data_root / "workspace" / "logs" / "bridge.log").read_text(encoding="utf-8")
    assert "config_unknown_member" in log and "did you mean access_token?" in log
    assert "secret" not in log
    assert b.stop() == 0

    # A syntax error is placed, and a Windows path written as is gets its remedy.
    bad = bridge(raw_config=b'{\n  "workspace_dir": "C:\\Users\\ana"\n}', wait=False)
    assert bad.wait_exit(15) not in (None, 0)
    assert "line 2, column" in bad.stderr() and "or / in a path" in bad.stderr(), bad.stderr()


@pytest.mark.parametrize("kind", ["fifo", "device", "folder", "over-1-MiB"])
def test_config_that_is_not_a_small_regular_file_stops_start_up(bridge, tmp_path, kind):
    """A FIFO would hold start-up for ever, /dev/zero would fill the memory."""
    path = tmp_path / "special-config.json"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        path.symlink_to("/dev/zero")
    elif kind == "folder":
        path.mkdir()
    else:
        path.write_bytes(b'{"listen_port": 18787, "x": "' + b"a" * (1 << 20) + b'"}')
    b = bridge(args=["--config", str(path)], wait=False)
    rc = b.wait_exit(15)
    assert rc not in (0, None), "start-up went on with the configuration file"
    assert str(path) in b.stderr()
    if kind == "over-1-MiB":
        assert "larger than 1048576 bytes" in b.stderr()
    else:
        assert "not a regular file" in b.stderr()


@pytest.mark.parametrize("host", ["::1", "192.0.2.1"])
def test_listen_host_that_cannot_be_bound_stops_start_up(bridge, host):
    b = bridge({"listen_host": host}, wait=False)
    rc = b.wait_exit(15)
    assert rc not in (0, None)


def test_port_in_use_stops_start_up(bridge):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        b = bridge({"listen_port": port}, wait=False)
        rc = b.wait_exit(15)
    assert rc not in (0, None)
    assert (f"cannot listen on 127.0.0.1:{port}: the port is already in use by another program; "
            "stop that program or choose another listen_port\n") in b.stderr()
    assert "Bridge" not in b.stderr(), "another program is not a bridge"


def test_port_held_by_another_bridge_names_it(bridge):
    first = bridge({})
    second = bridge({"listen_port": first.port}, wait=False)
    assert second.wait_exit(15) not in (0, None)
    assert (f"cannot listen on 127.0.0.1:{first.port}: the port is already in use, by another "
            f"TEVAK Jianying Bridge: its status page is http://127.0.0.1:{first.port}/") \
        in second.stderr()
    assert first.get("/health").status == 200


def test_help_prints_usage_and_name(bridge):
    b = bridge(args=["--help"], wait=False)
    assert b.wait_exit(15) == 0
    out = b.stdout()
    assert "usage" in out.lower()
    assert "TEVAK Jianying Bridge" in out
    assert "--config" in out
    assert not b.data_root.exists()


@pytest.mark.parametrize("args", [["--bogus"], ["stray"], ["--config", "{config}", "--verbose"],
                                  ["--c", "{config}"]],
                         ids=["unknown-option", "positional", "extra-after-config",
                              "ambiguous-prefix"])
def test_unrecognised_argument_exits_2_with_usage(bridge, args):
    b = bridge(args=args, wait=False)
    assert b.wait_exit(15) == 2
    assert "usage" in b.stderr().lower()
    assert not (b.data_root / "workspace").exists()


@pytest.mark.parametrize("args", [["--conf", "{config}"], ["--config={config}"],
                                  ["--co", "{config}"]],
                         ids=["abbreviated", "equals-form", "shortest-prefix"])
def test_config_option_forms(bridge, args):
    port = free_port()
    b = bridge({"listen_port": port}, args=args)
    assert b.port == port
    assert b.read_config()["listen_port"] == port
    # Every member written back, whichever form named the file.
    assert set(b.read_config()) == set(default_config(b.data_root))


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_signal_stops_cleanly_even_with_a_stalled_client(bridge, sig):
    b = bridge()
    stalled = socket.create_connection(("127.0.0.1", b.port))
    try:
        stalled.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")  # never finished
        assert b.get("/health").status == 200
        assert b.stop(sig, timeout=10) == 0
    finally:
        stalled.close()


def test_says_where_it_listens_once_and_nothing_while_serving(bridge):
    """One line for whoever started it from a terminal: the address, the status page and the
    log; then nothing, whatever the requests."""
    b = bridge()
    b.get("/health")
    b.get("/missing")
    b.send_raw(b"NONSENSE\r\n\r\n")
    b.request("OPTIONS", "/health", {"Origin": "https://evil.example"})
    b.post_json("/v1/handoffs", {"handoffId": "x"})
    assert b.stop() == 0
    assert b.stdout() == ""
    base = f"http://127.0.0.1:{b.port}"
    assert b.stderr() == (f"listening on {base} \u2014 status page {base}/ \u2014 "
                          f"log {b.root / 'logs' / 'bridge.log'}\n")


@pytest.mark.parametrize("option", ["--version", "--vers"])
def test_version_is_printed_and_nothing_is_made(bridge, option):
    b = bridge(args=[option], wait=False)
    assert b.wait_exit(15) == 0
    version = project_version()
    assert b.stdout() == f"tevak-jianying-bridge {version}\n"
    assert b.stderr() == ""
    assert not b.data_root.exists()


def test_export_dir_elsewhere_replaces_the_workspace_exports(bridge, tmp_path):
    elsewhere = tmp_path / "editor-exports"
    elsewhere.mkdir()
    b = bridge({"jianying_export_dir": str(elsewhere)})
    assert (b.root / "handoffs").is_dir()
    assert (b.root / "logs").is_dir()
    assert not (b.root / "exports").exists()
    assert b.get("/v1/config").json()["exportDir"] == os.path.realpath(elsewhere)


@pytest.mark.parametrize("workspace, expected", [
    ("ws", "cwd/ws"),
    ("", "cwd"),
    ("~/ws", "home/ws"),
    ("link/ws", "real/ws"),
], ids=["relative", "empty-is-cwd", "tilde", "symlink-resolved"])
def test_workspace_dir_forms(bridge, tmp_path, workspace, expected):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    (tmp_path / "real").mkdir()
    (cwd / "link").symlink_to(tmp_path / "real")
    b = bridge({"workspace_dir": workspace}, cwd=cwd,
               env={"HOME": str(tmp_path / "home")})
    root = tmp_path / expected
    for name in ("handoffs", "exports", "logs"):
        assert (root / name).is_dir(), name
    assert health_root(b) == os.path.realpath(root)
    assert b.read_config()["workspace_dir"] == workspace


def test_open_prints_the_status_page_where_no_browser_is_opened(bridge):
    # Linux has no desktop presence: --open says where the page is, starting the bridge first
    # when none serves the port, and a second start without it still fails on the port.
    first = bridge(args=["--open", "--config", "{config}"])
    url = f"http://127.0.0.1:{first.port}/"
    wait_until(lambda: f"status page: {url}" in first.stdout(), what="the page's address")
    again = bridge({"listen_port": first.port}, args=["--open", "--config", "{config}"],
                   wait=False)
    assert again.wait_exit(15) == 0
    assert f"status page: {url}" in again.stdout()
    third = bridge({"listen_port": first.port}, wait=False)
    assert third.wait_exit(15) == 1
    assert "already in use" in third.stderr()
    assert first.get("/health").status == 200
