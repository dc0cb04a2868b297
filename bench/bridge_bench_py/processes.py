"""Every process the bench starts goes through one `Context`: it knows the build, the scratch
folder and the table, starts and stops servers, and stops whatever is left when the run ends,
also on failure or SIGTERM."""

import json
import os
import pwd
import signal
import subprocess
import time
import urllib.request

from .common import GiB, accepts, child_env, cores, free_port, poll_until
from .table import Table


def as_user(user):
    """Popen's arguments that run a child as `user` with that user's group only."""
    entry = pwd.getpwnam(user)
    return {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}


class Context:
    def __init__(self, build, data):
        self.build = build
        self.data = data
        self.bench_bin = os.path.join(build, "bench", "bridge_bench")
        self.bridge_exe = os.path.join(build, "tevak-jianying-bridge")
        self.env = child_env()
        self.processes = []
        self.table = Table()
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    # --- processes -----------------------------------------------------------------------

    def start(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(argv, env=self.env, **kwargs)
        self.processes.append(p)
        return p

    def stop(self, p, timeout=10):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.processes:
            self.processes.remove(p)

    def stop_all(self):
        for p in reversed(list(self.processes)):
            self.stop(p)

    def wait_listening(self, p, port, timeout=30):
        def up():
            if p.poll() is not None:
                raise RuntimeError(f"{p.args[0]} ended with status {p.returncode} before "
                                   "listening")
            return accepts(port)
        poll_until(up, timeout, f"{p.args[0]} listening on port {port}", 0.01)

    def run(self, argv, timeout, **kwargs):
        return subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, check=True,
                              timeout=timeout, capture_output=True, text=True, **kwargs)

    def bench_json(self, args, timeout):
        out = self.run([self.bench_bin, "--benchmark_format=json", *args], timeout).stdout
        return json.loads(out)

    # --- nginx -----------------------------------------------------------------------------

    def nginx_conf(self, name, server_block, workers):
        prefix = os.path.join(self.data, name)
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        user = ""
        if os.geteuid() == 0:
            # The workers run as this user, who owns the scratch folder.
            user = f"user {pwd.getpwuid(os.geteuid()).pw_name};"
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process on;
worker_processes {workers};
{user}
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/client_body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  {server_block}
}}
""")
        return ["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")]

    def start_nginx(self, name, server_block, workers=1, port=None):
        """nginx with `server_block`; `workers` "cores" means one per core this run may use
        (nginx's own "auto" counts the machine's, not the run's)."""
        if workers == "cores":
            workers = cores()
        p = self.start(self.nginx_conf(name, server_block, workers),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if port is not None:
            self.wait_listening(p, port)
        return p

    def file_server(self, name, www, extra=""):
        """nginx serving `www` below /media/, with `extra` locations; returns (process, base
        URL)."""
        port = free_port()
        p = self.start_nginx(name, f"""
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    sendfile on;
    tcp_nopush on;
    client_max_body_size 0;
    lingering_time 600s;
    location /media/ {{ alias {www}/; }}
    {extra}
  }}""", 1, port)
        return p, f"http://127.0.0.1:{port}"

    # --- the bridge ------------------------------------------------------------------------

    def bridge_config(self, name, port, **members):
        """A configuration file for a bridge on `port` with its workspace in the scratch
        folder `name`; returns (config path, workspace)."""
        workspace = members.pop("workspace", None) or os.path.join(self.data, name, "workspace")
        config = {
            "workspace_dir": workspace,
            "platform_base_url": "",
            "access_token": "",
            "listen_host": "127.0.0.1",
            "listen_port": port,
            "export_poll_seconds": 2.0,
            "max_upload_bytes": 4 * GiB,
            "export_stable_seconds": 2.0,
            "jianying_export_dir": "",
            "jianying_executable": "",
            "allowed_origins": [],
        }
        config.update(members)
        path = os.path.join(self.data, name, "config.json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(config, f, indent=2)
        return path, workspace

    def start_bridge(self, config_path, port, timeout=30):
        """Starts the bridge and returns (process, seconds from spawn to its first accepted
        connection)."""
        with open(config_path + ".stderr", "wb") as err:
            t0 = time.perf_counter()
            p = self.start([self.bridge_exe, "--config", config_path],
                           stdout=subprocess.DEVNULL, stderr=err)
        try:
            listening = self.time_to_listen(p, port, t0, timeout)
        except RuntimeError as e:
            self.stop(p)
            with open(config_path + ".stderr", errors="replace") as err:
                raise RuntimeError(f"{e}: {err.read()[-300:]}") from None
        return p, listening

    @staticmethod
    def time_to_listen(p, port, t0, timeout):
        """Seconds from `t0` (the spawn) to the first connection `port` accepts."""
        import socket
        deadline = t0 + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return time.perf_counter() - t0
            except OSError:
                if p.poll() is not None:
                    raise RuntimeError(f"{p.args[0]} ended with status {p.returncode}")
                if time.perf_counter() > deadline:
                    raise RuntimeError(f"{p.args[0]} did not listen within {timeout} s")
                time.sleep(0.0002)

    def get_json(self, port, path, timeout=30):
        with self.opener.open(f"http://127.0.0.1:{port}{path}", timeout=timeout) as reply:
            return json.loads(reply.read())

    def wait_passes(self, p, port, count, timeout):
        """Waits until `count` watcher passes have ended after this call."""
        deadline = time.monotonic() + timeout
        last = self.get_json(port, "/v1/activity")["watcher"]["lastScan"]
        while count > 0:
            if p.poll() is not None:
                raise RuntimeError(f"the bridge ended with status {p.returncode}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{count} watcher passes still to end after {timeout} s")
            time.sleep(0.1)
            now = self.get_json(port, "/v1/activity")["watcher"]["lastScan"]
            if now != last:
                count, last = count - 1, now
