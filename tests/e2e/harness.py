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

RedisCluster(master_name=None)
    master + replica + 3 sentinels (quorum 2, down-after 1000 ms, failover-timeout 5000 ms,
    no persistence): scripts/redislab.py's RedisLab, the helper the demo and the benchmarks
    start Redis with too. Use `with RedisCluster() as rc:` or .start()/.stop().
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
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import weakref

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import freeport  # noqa: E402
import redislab  # noqa: E402
from redislab import RedisError, RespConnection  # noqa: E402,F401  (part of this module's API)

CONFIG_SUBDIR = "corvane/palendrix/microservices/realtime/configs"


def free_port():
    """A free loopback port below the outgoing-connection range, held for this process (see
    scripts/freeport.py, the one helper that tests, the demo and the benchmarks share)."""
    return freeport.free_port()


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


class RedisCluster(redislab.RedisLab):
    """The tests' setup: free ports, three Sentinels with quorum 2, fast failure detection."""

    def __init__(self, master_name=None):
        _live.add(self)
        # A name of its own (.master_name): Sentinels of other deployments on the machine that
        # reach one of our servers (a port they once knew) then ignore each other's hellos, where
        # a shared name would merge them into one deployment under the higher epoch's master.
        master_name = master_name or "mymaster-" + uuid.uuid4().hex[:8]
        super().__init__(master_name, sentinels=3, quorum=2, down_after_ms=1000, failover_timeout_ms=5000,
                         options={"maxclients": 10000})
