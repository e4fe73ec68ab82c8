#!/usr/bin/python3
"""A Redis master, its replica and Sentinels on loopback: the one way the end-to-end tests, the
demo and the benchmarks start them (the C++ integration tests have theirs in
tests/integration/redis/cluster.cpp). No persistence; every wait is bounded; processes are
ended by pid.

    sys.path.insert(0, "<repo>/scripts"); import redislab
    with redislab.RedisLab() as lab: ...      # free ports, 3 Sentinels, quorum 2

RedisLab(master_name="mymaster", *, sentinels=3, quorum=2, down_after_ms=1000,
         failover_timeout_ms=5000, ports=None, directory=None, options=None, log_dir=None,
         spawn=None)
    ports       (master, replica, sentinel, ...) to use as given; default: free ones, picked
                again when a server exits at once (its port was taken in between)
    directory   working folder (Sentinel configs); default a temporary one, removed by stop()
    options     {setting: value} for every server and Sentinel (e.g. maxclients, tcp-backlog)
    log_dir     each process logs to <log_dir>/<name>.log; default: to its standard output
    spawn       spawn(name, argv) -> Popen, to run the processes the caller's way (the demo's
                logs and parent-death signal); default: output discarded, cwd the directory
    .master_port, .replica_port, .sentinel_ports   as started; see current_master_port()
    .procs {port: Popen}, .names {port: name}
    .slaveof                           the name SLAVEOF has on these servers (REPLICAOF: it plus
                                       "-R"), known to their Sentinels alone
    .start() / .stop() (SIGKILL) / with RedisLab() as lab
    .command(port, *args, timeout=5)   one command on a fresh connection, decoded reply
    .master(*args) / .replica(*args)   on the current master / the other node
    .current_master_port() -> int      as the first Sentinel reports it
    .failover(timeout=20) -> int       SENTINEL FAILOVER; waits until every Sentinel and the new
                                       master agree; returns the new master's port
    .kill(port) / .restart(port)       SIGKILL one process / start it again
    .add_replica() -> int              one more replica of the current master, linked
    .wait_replication(timeout=20)      until the replica's link to the master is up
    .config_snippet(db=0) -> str       the service's "redis:" section for this setup
RespConnection(port, timeout=5)
    .send(*args) / .read(timeout=None) / .call(*args) / .close(); replies decoded as str
    (simple), bytes (bulk), int, list, None; error replies raised as RedisError.

From a shell (bench/run.sh), processes that outlive the command, ended by `down`:
    scripts/redislab.py up --dir DIR --ports MASTER REPLICA SENTINEL... [--master-name NAME]
        [--quorum Q] [--down-after-ms MS] [--set SETTING VALUE]... [--log-dir DIR]
        prints "NAME PORT PID" for each process once all are ready (NAME: master, replica,
        sentinel-1, ...), and keeps the pids in DIR/pids
    scripts/redislab.py down --dir DIR
        ends those processes (SIGTERM, then SIGKILL after 10 s)
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import freeport  # noqa: E402

PID_FILE = "pids"


class RedisError(Exception):
    pass


class _Exited(RuntimeError):
    pass


def wait_until(pred, timeout, what):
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


class RedisLab:
    def __init__(self, master_name="mymaster", *, sentinels=3, quorum=2, down_after_ms=1000,
                 failover_timeout_ms=5000, ports=None, directory=None, options=None, log_dir=None,
                 spawn=None):
        self.master_name = master_name
        self.sentinel_count = sentinels
        self.quorum = quorum
        self.down_after_ms = down_after_ms
        self.failover_timeout_ms = failover_timeout_ms
        self.fixed_ports = list(ports) if ports else None
        if self.fixed_ports and len(self.fixed_ports) != 2 + sentinels:
            raise ValueError("ports: a master, a replica and %d sentinels" % sentinels)
        self.own_dir = directory is None
        self.dir = tempfile.mkdtemp(prefix="realtime-redis-") if self.own_dir else directory
        os.makedirs(self.dir, exist_ok=True)
        self.options = dict(options or {})
        self.log_dir = log_dir
        self.spawn = spawn or self._spawn_quiet
        # Sentinels of other deployments on this machine (a neighbour's, or one a killed test left
        # behind) keep the addresses of replicas long gone and send SLAVEOF to whatever server binds
        # such a port later: only our Sentinels know the names that these commands have here.
        secret = uuid.uuid4().hex
        self.slaveof = "SLAVEOF-" + secret
        self.procs = {}
        self.argv = {}
        self.names = {}
        self._pick_ports()

    def _pick_ports(self):
        ports = self.fixed_ports or [freeport.free_port() for _ in range(2 + self.sentinel_count)]
        self.master_port, self.replica_port = ports[0], ports[1]
        self.sentinel_ports = list(ports[2:])
        self.names = {self.master_port: "redis-master", self.replica_port: "redis-replica"}
        for i, p in enumerate(self.sentinel_ports):
            self.names[p] = "redis-sentinel" if self.sentinel_count == 1 else "redis-sentinel-%d" % (i + 1)

    # -- processes
    def _spawn_quiet(self, name, argv):
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd=self.dir)

    def _start(self, port, argv):
        self.argv[port] = argv
        proc = self.procs[port] = self.spawn(self.names[port], argv)

        def up():
            if proc.poll() is not None:
                raise _Exited("%s on port %d exited with status %d" % (argv[0], port, proc.returncode))
            return self.command(port, "PING", timeout=1) == "PONG"
        wait_until(up, 10, "redis on port %d" % port)

    def _logfile(self, port):
        return os.path.join(self.log_dir, self.names[port] + ".log") if self.log_dir else ""

    def _server_argv(self, port, replica_of=None):
        argv = ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                "--protected-mode", "no", "--repl-diskless-sync-delay", "0"]
        for key, value in self.options.items():
            argv += ["--" + key, str(value)]
        argv += ["--dir", self.dir, "--logfile", self._logfile(port)]
        argv += ["--rename-command", "SLAVEOF", self.slaveof, "--rename-command", "REPLICAOF", self.slaveof + "-R"]
        if replica_of:
            argv += ["--replicaof", "127.0.0.1", str(replica_of)]
        return argv

    def _sentinel_argv(self, port):
        conf = os.path.join(self.dir, "sentinel-%d.conf" % port)
        name = self.master_name
        lines = ["port %d" % port, "bind 127.0.0.1", "protected-mode no", "dir %s" % self.dir,
                 'logfile "%s"' % self._logfile(port)]
        lines += ["%s %s" % (key, value) for key, value in self.options.items()]
        lines += ["sentinel monitor %s 127.0.0.1 %d %d" % (name, self.master_port, self.quorum),
                  "sentinel down-after-milliseconds %s %d" % (name, self.down_after_ms),
                  "sentinel failover-timeout %s %d" % (name, self.failover_timeout_ms),
                  "sentinel parallel-syncs %s 1" % name,
                  "sentinel rename-command %s SLAVEOF %s" % (name, self.slaveof)]
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return ["redis-sentinel", conf]

    def start(self):
        # A server that exits at once lost its port to someone else (EADDRINUSE): new ports, again
        # (unless the caller chose them).
        attempts = 1 if self.fixed_ports else 3
        for attempt in range(attempts):
            try:
                self._start(self.master_port, self._server_argv(self.master_port))
                self._start(self.replica_port, self._server_argv(self.replica_port, replica_of=self.master_port))
                self.wait_replication()
                for p in self.sentinel_ports:
                    self._start(p, self._sentinel_argv(p))
                self._wait_sentinels_agree(self.master_port, 30)
                return self
            except _Exited:
                self._kill_all()
                if attempt == attempts - 1:
                    self.stop()
                    raise
                self._pick_ports()
            except BaseException:
                self.stop()
                raise

    def stop(self):
        self._kill_all()
        if self.own_dir:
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
        self._start(port, self.argv[port])

    def add_replica(self, timeout=20):
        """One more replica of the current master, on a free port; returns its port once its link
        to the master is up (Sentinel learns of it by itself)."""
        master = self.current_master_port() if self.sentinel_ports else self.master_port
        port = freeport.free_port()
        self.names[port] = "redis-replica-%d" % (len(self.names) - len(self.sentinel_ports))
        self._start(port, self._server_argv(port, replica_of=master))

        def linked():
            info = self._info(port, "replication")
            return info.get("master_link_status") == "up"
        wait_until(linked, timeout, "replica link of port %d" % port)
        return port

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
        wait_until(up, timeout, "replica link")

    def _wait_sentinels_agree(self, master, timeout):
        def agreed():
            for p in self.sentinel_ports:
                if self.current_master_port(p) != master:
                    return False
                if len(self.command(p, "SENTINEL", "SENTINELS", self.master_name)) != len(self.sentinel_ports) - 1:
                    return False
                replicas = self.command(p, "SENTINEL", "REPLICAS", self.master_name)
                if not any(b"s_down" not in _field(r, b"flags") for r in replicas):
                    return False
            return self._info(master, "replication").get("role") == "master"
        wait_until(agreed, timeout, "sentinels to agree on master %d" % master)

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


# -- command line
def _up(args):
    sentinels = len(args.ports) - 2
    if sentinels < 1:
        raise SystemExit("redislab: --ports needs a master, a replica and at least one sentinel")
    lab = RedisLab(args.master_name, sentinels=sentinels, quorum=args.quorum, down_after_ms=args.down_after_ms,
                   failover_timeout_ms=args.failover_timeout_ms, ports=args.ports, directory=args.dir,
                   options=dict(args.set or []), log_dir=args.log_dir)
    lab.start()
    # What `down` ends: the processes outlive this command.
    names = {lab.master_port: "master", lab.replica_port: "replica"}
    names.update({p: "sentinel-%d" % (i + 1) for i, p in enumerate(lab.sentinel_ports)})
    lines = ["%s %d %d" % (names[port], port, proc.pid) for port, proc in lab.procs.items()]
    with open(os.path.join(args.dir, PID_FILE), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines), flush=True)


def _alive(pid):
    """Whether pid is still a running redis process (not gone, not a zombie, not reused)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmd = f.read()
    except (OSError, IndexError):
        return False
    return state != "Z" and b"redis-" in cmd


def _down(args):
    try:
        with open(os.path.join(args.dir, PID_FILE)) as f:
            pids = [int(line.split()[2]) for line in f if line.strip()]
    except FileNotFoundError:
        return
    for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
        for pid in pids:
            if _alive(pid):
                os.kill(pid, sig)
        deadline = time.monotonic() + grace
        while any(_alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
    os.unlink(os.path.join(args.dir, PID_FILE))


def main():
    parser = argparse.ArgumentParser(description="Redis master, replica and Sentinels on loopback.")
    sub = parser.add_subparsers(dest="action", required=True)
    up = sub.add_parser("up", help="start them; print NAME PORT PID once ready")
    up.add_argument("--dir", required=True, help="working folder; holds the pid file")
    up.add_argument("--ports", type=int, nargs="+", required=True, metavar="PORT",
                    help="master, replica, then one per sentinel")
    up.add_argument("--master-name", default="mymaster")
    up.add_argument("--quorum", type=int, default=1)
    up.add_argument("--down-after-ms", type=int, default=1000)
    up.add_argument("--failover-timeout-ms", type=int, default=5000)
    up.add_argument("--set", nargs=2, action="append", metavar=("SETTING", "VALUE"),
                    help="a setting for every server and sentinel (e.g. maxclients 10000)")
    up.add_argument("--log-dir", help="one log file per process here (default: none)")
    down = sub.add_parser("down", help="end what `up` started in DIR")
    down.add_argument("--dir", required=True)
    args = parser.parse_args()
    (_up if args.action == "up" else _down)(args)


if __name__ == "__main__":
    main()
