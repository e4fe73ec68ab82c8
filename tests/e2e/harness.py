"""End-to-end test helpers: the built server in a private mount namespace, and a real Redis
Sentinel setup on loopback. Import from a test next to this folder with

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
    import harness

API (kept stable; everything is bounded in time and stopped by pid):

free_port() -> int
    A TCP port on 127.0.0.1 that was free a moment ago, below the outgoing-connection range, and
    not handed to any other test while this process lives.

Server(files=None, *, as_nobody=False, cwd=None, preexec_fn=None)
    files: {name: text or bytes} written into the configuration directory before start
    (e.g. {"config.yaml": "ws:\\n  listen: 127.0.0.1:8080\\n"}). as_nobody runs the server as uid
    65534; preexec_fn is passed to subprocess (e.g. to lower resource limits).
    .root        temporary directory (removed by close()); bound over /opt for the server
    .config_dir  real path of the configuration directory inside .root
    .write(name, data, mode=None)   another file in the configuration directory
    .start()     runs $SERVER_BIN with `unshare -m` + `mount --bind`; stderr captured
    .wait_exit(timeout=10) -> int   exit status (negative: killed by that signal)
    .wait_for_line(regex, timeout=10) -> str   first stderr line matching regex
    .stderr -> str                  everything written to stderr so far
    .running -> bool
    .stop()      SIGKILL by pid (the service has no clean stop), then reaps it
    .close()     stop() and remove .root; also via `with Server(...) as srv:`
run_server(files, timeout=10, **kw) -> (status, stderr)
    For start-ups that must end by themselves.

RedisCluster(master_name="mymaster")
    master + replica + 3 sentinels (quorum 2, down-after 1000 ms, failover-timeout 5000 ms,
    no persistence). Use `with RedisCluster() as rc:` or .start()/.stop().
    .sentinel_ports [3], .master_port, .replica_port (as started; see current_master_port())
    .command(port, *args, timeout=5)   one command on a fresh connection, decoded reply
    .master(*args) / .replica(*args)   command on the current master / the other node
    .current_master_port() -> int      as the first sentinel reports it
    .failover(timeout=20) -> int       SENTINEL FAILOVER, waits until every sentinel and the
                                       new master agree; returns the new master's port
    .kill(port) / .restart(port)       SIGKILL a redis-server or sentinel / start it again
    .wait_replication(timeout=20)      until the replica's link to the master is up
    .config_snippet() -> str           YAML "redis:" section for the server's config file
RespConnection(port, timeout=5)
    .send(*args) / .read(timeout=None) / .call(*args) / .close(); replies decoded as
    str (simple), bytes (bulk), int, list, None; errors raised as RedisError.
"""

import atexit
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import weakref

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import freeport  # noqa: E402

CONFIG_SUBDIR = "corvane/palendrix/microservices/realtime/configs"


def free_port():
    """A free loopback port below the outgoing-connection range, held for this process (see
    scripts/freeport.py, the one helper that tests, the demo and the benchmarks share)."""
    return freeport.free_port()


def _wait_until(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if pred():
                return
        except (OSError, RedisError):
            pass
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(0.05)


_live = weakref.WeakSet()


@atexit.register
def _stop_leftovers():
    for obj in list(_live):
        obj.stop()


class Server:
    def __init__(self, files=None, *, as_nobody=False, cwd=None, preexec_fn=None):
        _live.add(self)
        self.preexec_fn = preexec_fn
        self.binary = os.environ["SERVER_BIN"]
        self.root = tempfile.mkdtemp(prefix="realtime-e2e-")
        os.chmod(self.root, 0o755)
        self.config_dir = os.path.join(self.root, CONFIG_SUBDIR)
        os.makedirs(self.config_dir)
        for name, data in (files or {}).items():
            self.write(name, data)
        self.as_nobody = as_nobody
        self.cwd = cwd or self.root
        self.proc = None
        self._lines = []
        self._cond = threading.Condition()
        self._reader = None

    def write(self, name, data, mode=None):
        path = os.path.join(self.config_dir, name)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def start(self):
        run = 'exec "$@"'
        if self.as_nobody:
            run = 'exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"'
        script = 'mount --bind "$1" /opt && shift && ' + run
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", self.root, self.binary],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=self.cwd,
            preexec_fn=self.preexec_fn)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self._lines.append(raw.decode(errors="replace"))
                self._cond.notify_all()
        self.proc.stderr.close()
        with self._cond:
            self._lines.append(None)  # end of output
            self._cond.notify_all()

    @property
    def stderr(self):
        with self._cond:
            return "".join(l for l in self._lines if l is not None)

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_for_line(self, regex, timeout=10):
        pat = re.compile(regex)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self._lines[seen:]:
                    if line is None:
                        raise AssertionError("server ended without a line matching %r:\n%s" % (regex, self.stderr))
                    if pat.search(line):
                        return line
                seen = len(self._lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no stderr line matching %r:\n%s" % (regex, self.stderr))
                self._cond.wait(left)

    def wait_exit(self, timeout=10):
        rc = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return rc

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait(timeout=10)
            if self._reader:
                self._reader.join(timeout=5)

    def close(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run_server(files, timeout=10, **kw):
    with Server(files, **kw) as srv:
        srv.start()
        try:
            rc = srv.wait_exit(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("server still running after %ss:\n%s" % (timeout, srv.stderr))
        return rc, srv.stderr


class RedisError(Exception):
    pass


class _Exited(Exception):
    pass


class RespConnection:
    def __init__(self, port, timeout=5, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.timeout = timeout
        self.buf = b""

    def send(self, *args):
        out = [b"*%d\r\n" % len(args)]
        for a in args:
            b = a if isinstance(a, bytes) else str(a).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(b), b))
        self.sock.sendall(b"".join(out))

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("redis closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n + 2:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("redis closed the connection")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RedisError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self._exact(n)
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._reply() for _ in range(n)]
        raise RedisError("bad reply line %r" % line)

    def read(self, timeout=None):
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        return self._reply()

    def call(self, *args):
        self.send(*args)
        return self.read()

    def close(self):
        self.sock.close()


class RedisCluster:
    def __init__(self, master_name="mymaster"):
        _live.add(self)
        self.master_name = master_name
        self.dir = tempfile.mkdtemp(prefix="realtime-redis-")
        self.procs = {}
        self.argv = {}
        self._pick_ports()

    def _pick_ports(self):
        self.master_port = free_port()
        self.replica_port = free_port()
        self.sentinel_ports = [free_port() for _ in range(3)]

    # -- processes
    def _spawn(self, port, argv):
        self.argv[port] = argv
        proc = self.procs[port] = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL, cwd=self.dir)

        def up():
            if proc.poll() is not None:
                raise _Exited("%s on port %d exited with status %d" % (argv[0], port, proc.returncode))
            return self.command(port, "PING", timeout=1) == "PONG"
        _wait_until(up, 10, "redis on port %d" % port)

    def _server_argv(self, port, replica_of=None):
        argv = ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                "--protected-mode", "no", "--repl-diskless-sync-delay", "0", "--maxclients", "10000",
                "--dir", self.dir, "--logfile", ""]
        if replica_of:
            argv += ["--replicaof", "127.0.0.1", str(replica_of)]
        return argv

    def _sentinel_argv(self, port):
        conf = os.path.join(self.dir, "sentinel-%d.conf" % port)
        with open(conf, "w") as f:
            f.write("port %d\nbind 127.0.0.1\nprotected-mode no\ndir %s\nlogfile \"\"\n"
                    "sentinel monitor %s 127.0.0.1 %d 2\n"
                    "sentinel down-after-milliseconds %s 1000\n"
                    "sentinel failover-timeout %s 5000\n"
                    "sentinel parallel-syncs %s 1\n"
                    % (port, self.dir, self.master_name, self.master_port, self.master_name,
                       self.master_name, self.master_name))
        return ["redis-sentinel", conf]

    def start(self):
        # A server that exits at once lost its port to someone else (EADDRINUSE): new ports, again.
        for attempt in range(3):
            try:
                self._spawn(self.master_port, self._server_argv(self.master_port))
                self._spawn(self.replica_port, self._server_argv(self.replica_port, replica_of=self.master_port))
                self.wait_replication()
                for p in self.sentinel_ports:
                    self._spawn(p, self._sentinel_argv(p))
                self._wait_sentinels_agree(self.master_port, 30)
                return self
            except _Exited:
                self._kill_all()
                if attempt == 2:
                    self.stop()
                    raise
                self._pick_ports()
            except BaseException:
                self.stop()
                raise

    def stop(self):
        self._kill_all()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _kill_all(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
        for proc in self.procs.values():
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.procs.clear()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def kill(self, port):
        proc = self.procs[port]
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)

    def restart(self, port):
        self._spawn(port, self.argv[port])

    # -- commands
    def command(self, port, *args, timeout=5):
        conn = RespConnection(port, timeout=timeout)
        try:
            return conn.call(*args)
        finally:
            conn.close()

    def current_master_port(self, sentinel_port=None):
        addr = self.command(sentinel_port or self.sentinel_ports[0], "SENTINEL", "GET-MASTER-ADDR-BY-NAME",
                            self.master_name)
        return int(addr[1])

    def _other(self, port):
        return self.replica_port if port == self.master_port else self.master_port

    def master(self, *args):
        return self.command(self.current_master_port(), *args)

    def replica(self, *args):
        return self.command(self._other(self.current_master_port()), *args)

    def _info(self, port, section):
        text = self.command(port, "INFO", section).decode()
        return dict(l.split(":", 1) for l in text.splitlines() if ":" in l)

    def wait_replication(self, timeout=20):
        def up():
            master = self.current_master_port() if self.procs.get(self.sentinel_ports[0]) else self.master_port
            info = self._info(self._other(master), "replication")
            return info.get("role") == "slave" and info.get("master_link_status") == "up" \
                and int(info.get("master_port", 0)) == master
        _wait_until(up, timeout, "replica link")

    def _wait_sentinels_agree(self, master, timeout):
        def agreed():
            for p in self.sentinel_ports:
                if self.current_master_port(p) != master:
                    return False
                if len(self.command(p, "SENTINEL", "SENTINELS", self.master_name)) != 2:
                    return False
                replicas = self.command(p, "SENTINEL", "REPLICAS", self.master_name)
                if not any(b"s_down" not in _field(r, b"flags") for r in replicas):
                    return False
            return self._info(master, "replication").get("role") == "master"
        _wait_until(agreed, timeout, "sentinels to agree on master %d" % master)

    def failover(self, timeout=20):
        old = self.current_master_port()
        deadline = time.monotonic() + timeout
        while True:
            # Right after an earlier switch the sentinels may not yet rate the old master a good replica.
            try:
                self.command(self.sentinel_ports[0], "SENTINEL", "FAILOVER", self.master_name)
                break
            except RedisError as e:
                if not str(e).startswith(("NOGOODSLAVE", "INPROG")) or time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        new = self._other(old)
        self._wait_sentinels_agree(new, timeout)
        return new

    def config_snippet(self, db=0):
        return ("redis:\n  sentinel_host: 127.0.0.1\n  sentinel_port: %d\n  master: %s\n  db: %d\n"
                % (self.sentinel_ports[0], self.master_name, db))


def _field(flat, name):
    """A field of a flat [name, value, ...] Sentinel reply."""
    for i in range(0, len(flat) - 1, 2):
        if flat[i] == name:
            return flat[i + 1]
    return b""
