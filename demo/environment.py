#!/usr/bin/python3
"""Brings up the whole demo on loopback and keeps it running until Ctrl-C:
a Redis master, a replica and a Sentinel; the demo platform API, which also serves the dashboard;
the service, in a private mount namespace with the demo's configuration over its fixed
configuration directory; and the publisher of synthetic calls. All state lives in one folder.

Ports come from the environment (DEMO_HTTP_PORT, DEMO_WS_PORT, DEMO_REDIS_PORT,
DEMO_REPLICA_PORT, DEMO_SENTINEL_PORT, DEMO_METRICS_PORT); a default port that is taken is replaced by a free one.
DEMO_RATE (events/s, 0 for no publisher) and DEMO_CALLS set the publisher's pace."""
import ctypes
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

DEMO_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, DEMO_DIR)
sys.path.insert(0, os.path.join(os.path.dirname(DEMO_DIR), "scripts"))
import freeport  # noqa: E402
import redislab  # noqa: E402

CONFIG_DIR = "/opt/corvane/palendrix/microservices/realtime/configs"
MASTER_NAME = "demo-master"
PYTHON = "/usr/bin/python3"
DEFAULT_PORTS = {"http": 8380, "ws": 8381, "redis": 6390, "replica": 6391, "sentinel": 26390, "metrics": 8382}

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def dieWithParent():
    # A demo left behind by a killed orchestrator would hold its ports: children go with it.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    os.setpgrp()


def portTaken(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


def freePort():
    # Below the outgoing-connection range and held for this process: the helper every test shares.
    return freeport.free_port()


def choosePorts(env):
    ports = {}
    for name, default in DEFAULT_PORTS.items():
        var = "DEMO_%s_PORT" % name.upper()
        if env.get(var):
            port = int(env[var])
            if portTaken(port):
                raise SystemExit("demo: port %d (%s) is taken; choose another" % (port, var))
        else:
            port = default
            while portTaken(port) or port in ports.values():
                port = freePort()
        ports[name] = port
    return ports


def waitFor(what, check, timeout, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("%s exited with status %s" % (what, proc.returncode))
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("%s not ready after %d s" % (what, timeout))


def listening(port):
    with socket.create_connection(("127.0.0.1", port), timeout=1):
        return True


class Environment:
    """The demo's processes. start() brings them up in order; stop() ends them by pid, last first."""

    def __init__(self, stateDir, server, ports, rate=4.0, calls=12, logLevel=4):
        self.stateDir = os.path.abspath(stateDir)
        self.server = os.path.abspath(server)
        self.ports = ports
        self.rate = rate
        self.calls = calls
        self.logLevel = logLevel
        self.procs = []  # (name, Popen), in start order
        self.logs = os.path.join(self.stateDir, "logs")

    @property
    def pageUrl(self):
        return "http://127.0.0.1:%d/" % self.ports["http"]

    @property
    def metricsUrl(self):
        return "http://127.0.0.1:%d/" % self.ports["metrics"]

    @property
    def wsUrl(self):
        return "ws://127.0.0.1:%d/" % self.ports["ws"]

    def path(self, *parts):
        return os.path.join(self.stateDir, *parts)

    def spawn(self, name, argv, cwd=None):
        log = open(os.path.join(self.logs, name + ".log"), "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                cwd=cwd or self.stateDir, preexec_fn=dieWithParent)
        log.close()
        self.procs.append((name, proc))
        return proc

    def prepare(self):
        if self.stateDir.startswith("/opt/") or self.stateDir == "/opt":
            raise SystemExit("demo: the demo folder must not lie under /opt, which the service's namespace hides")
        marker = self.path(".demo-state")
        if os.path.isdir(self.stateDir) and os.listdir(self.stateDir):
            # Only a folder that an earlier demo made is wiped, never one that was named by mistake.
            if not os.path.exists(marker):
                raise SystemExit("demo: %s is not empty and holds no earlier demo; not touching it" % self.stateDir)
            shutil.rmtree(self.stateDir)
        os.makedirs(self.stateDir, exist_ok=True)
        open(marker, "w").close()
        for d in ("logs", "keys", "redis", "opt" + CONFIG_DIR[len("/opt"):]):
            os.makedirs(self.path(d), exist_ok=True)
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", self.path("keys", "private.pem")], check=True, capture_output=True)
        os.chmod(self.path("keys", "private.pem"), 0o600)
        subprocess.run(["openssl", "pkey", "-in", self.path("keys", "private.pem"), "-pubout",
                        "-out", self.path("keys", "public.pem")], check=True, capture_output=True)
        api = "http://127.0.0.1:%d" % self.ports["http"]
        config = "\n".join([
            "ws:",
            "  listen: \"127.0.0.1:%d\"" % self.ports["ws"],
            "  jwt_public: \"%s\"" % self.path("keys", "public.pem"),
            "log:",
            "  level: %d" % self.logLevel,
            "redis:",
            "  sentinel_host: 127.0.0.1",
            "  sentinel_port: %d" % self.ports["sentinel"],
            "  master: %s" % MASTER_NAME,
            # DEMO_SHARED=1: one pattern subscription per pattern, shared by the dashboards.
            "  shared_subscriptions: %s" % ("true" if os.environ.get("DEMO_SHARED") == "1" else "false"),
            # /metrics, /ready and /live, as an operator's Prometheus and load balancer see them.
            "metrics:",
            "  listen: \"127.0.0.1:%d\"" % self.ports["metrics"],
            "http:",
            "  api:",
            "    brand: \"%s/brand\"" % api,
            "    platform: \"%s/platform\"" % api,
            "    client: \"%s/client\"" % api,
            ""])
        with open(self.path("opt" + CONFIG_DIR[len("/opt"):], "config.yaml"), "w") as f:
            f.write(config)

    def startRedis(self):
        p = self.ports
        self.redis = redislab.RedisLab(MASTER_NAME, sentinels=1, quorum=1, down_after_ms=2000,
                                       failover_timeout_ms=10000, ports=(p["redis"], p["replica"], p["sentinel"]),
                                       directory=self.path("redis"), spawn=self.spawn)
        self.redis.start()

    def startApi(self):
        proc = self.spawn("api", [PYTHON, os.path.join(DEMO_DIR, "api.py"),
                                  "--listen", "127.0.0.1:%d" % self.ports["http"],
                                  "--keys", self.path("keys"), "--ws-url", self.wsUrl])
        waitFor("demo API", lambda: listening(self.ports["http"]), 10, proc)

    def startServer(self):
        # The service reads its configuration from a fixed directory: in a mount namespace of its
        # own, the demo's folder is bound over /opt, so the machine's /opt is left as it is.
        script = 'mount --bind "$1" /opt && exec "$2"'
        proc = self.spawn("server", ["unshare", "--mount", "--propagation", "private", "--",
                                     "/bin/sh", "-c", script, "sh", self.path("opt"), self.server])
        waitFor("service", lambda: listening(self.ports["ws"]), 20, proc)
        return proc

    def stopServer(self):
        for i, (name, proc) in enumerate(self.procs):
            if name == "server":
                self.end(proc)
                del self.procs[i]
                return

    def startPublisher(self):
        if self.rate > 0:
            self.spawn("publisher", [PYTHON, os.path.join(DEMO_DIR, "publisher.py"),
                                     "--sentinel", "127.0.0.1:%d" % self.ports["sentinel"],
                                     "--master", MASTER_NAME, "--rate", str(self.rate),
                                     "--calls", str(self.calls)])

    def start(self):
        self.prepare()
        self.startRedis()
        self.startApi()
        self.startServer()
        self.startPublisher()

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def stop(self):
        while self.procs:
            _, proc = self.procs.pop()
            self.end(proc)

    def exited(self):
        """The first process that has ended by itself, as (name, status), or None."""
        for name, proc in self.procs:
            if proc.poll() is not None:
                return name, proc.returncode
        return None

    def tail(self, name, lines=10):
        try:
            with open(os.path.join(self.logs, name + ".log"), "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""


def main():
    if os.geteuid() != 0:
        raise SystemExit("demo: run as root (sudo): the service runs in a private mount namespace")
    root = os.path.dirname(DEMO_DIR)
    env = os.environ
    ports = choosePorts(env)
    demo = Environment(env.get("DEMO_STATE", os.path.join(DEMO_DIR, "run")),
                       env.get("DEMO_SERVER", os.path.join(root, "build", "realtime-server")), ports,
                       rate=float(env.get("DEMO_RATE", "4")), calls=int(env.get("DEMO_CALLS", "12")))
    # A second demo on the same folder would wipe the first one's state from under it.
    lock = os.open(os.path.dirname(demo.stateDir), os.O_RDONLY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise SystemExit("demo: another demo is running on %s" % demo.stateDir)
    if not os.access(demo.server, os.X_OK):
        raise SystemExit("demo: no service binary at %s (run scripts/setup.sh)" % demo.server)
    # Ctrl-C and kill both end up in the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with SIGINT ignored
    status = 0
    try:
        demo.start()
        print("\nDashboard: %s\n" % demo.pageUrl, flush=True)
        print("  WebSocket endpoint  %s" % demo.wsUrl)
        print("  Metrics and health  %smetrics  %sready  %slive" % ((demo.metricsUrl,) * 3))
        print("  Redis master 127.0.0.1:%d, replica :%d, Sentinel :%d (master name %s)" % (
            ports["redis"], ports["replica"], ports["sentinel"], MASTER_NAME))
        print("  Roles: %s?role=ROLE_BRAND_ADMIN&b=1, ?role=ROLE_COMPANY_ADMIN" % demo.pageUrl)
        print("  Logs in %s\n\nPress Ctrl-C to stop." % demo.logs, flush=True)
        while True:
            gone = demo.exited()
            if gone:
                print("demo: %s exited with status %s; its last log lines:\n%s" % (
                    gone[0], gone[1], demo.tail(gone[0])), file=sys.stderr)
                status = 1
                break
            time.sleep(0.5)
    except KeyboardInterrupt:
        print("\ndemo: stopping")
    except (RuntimeError, TimeoutError, subprocess.CalledProcessError) as e:
        print("demo: %s" % e, file=sys.stderr)
        for name, _ in demo.procs:
            if demo.tail(name):
                print("--- %s log:\n%s" % (name, demo.tail(name)), file=sys.stderr)
        status = 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        demo.stop()
        print("demo: everything stopped", flush=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
