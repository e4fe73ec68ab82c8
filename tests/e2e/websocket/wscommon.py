"""Shared pieces of the WebSocket end-to-end tests: the platform API stand-in, token minting, the
server with its configuration, a raw RFC 6455 client for what a library will not send, and
bounded polling."""

import asyncio
import base64
import hashlib
import http.server
import json
import os
import re
import socket
import struct
import sys
import threading
import time
import unittest
import urllib.parse
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

import jwt  # noqa: E402
import websockets  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

ROLE = "ROLE_SUPER_ADMIN"

# REALTIME_TEST_SHARED=1 runs a suite with shared pattern subscriptions: what clients see must
# not change with the mode.
SHARED = os.environ.get("REALTIME_TEST_SHARED") == "1"


def poll(pred, timeout=15, what="condition", interval=0.05):
    """Waits until pred() is truthy (and returns it), at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def unique(prefix="calls"):
    return "%s:%s" % (prefix, uuid.uuid4().hex[:10])


def publish_burst(port, events):
    """PUBLISHes every (channel, payload) of `events` on one connection, pipelined in one write,
    and waits for Redis's replies: the control task then has them all to apply at once."""
    conn = harness.redislab.RespConnection(port, timeout=60)
    try:
        out = []
        for channel, payload in events:
            args = [b"PUBLISH", channel.encode(), payload.encode()]
            out.append(b"*3\r\n" + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args))
        conn.sock.sendall(b"".join(out))
        for _ in events:
            conn.read()
    finally:
        conn.close()


def record(channel, time_, event="Trying", **extra):
    rec = {"Event": event, "Time": time_, "ID": channel.rsplit(":", 1)[-1], "Call-ID": "cid-" + channel,
           "Brand": "b1", "Company": "c1", "Direction": "inbound"}
    rec.update(extra)
    return rec


class Tokens:
    """A key pair made for this run; tokens signed with it, and its public half as PEM."""

    def __init__(self):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.public_pem = self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)

    def mint(self, pattern="", roles=(ROLE,), exp_in=3600, key=None, **claims):
        now = int(time.time())
        body = {"username": "tester", "iat": now, "exp": now + exp_in, "pattern": pattern}
        if roles is not None:
            body["roles"] = list(roles)
        body.update(claims)
        return jwt.encode(body, key or self.key, algorithm="RS256")


class PlatformApi:
    """Answers the criteria lookup: by default {"criteria": the token's own "pattern" claim};
    `answers[token] = (status, body)` overrides. Records every request."""

    def __init__(self):
        self.answers = {}
        self.requests = []
        self.lock = threading.Lock()
        api = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                auth = self.headers.get("Authorization", "")
                with api.lock:
                    api.requests.append({"path": self.path, "authorization": auth})
                token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
                status, body = api.answers.get(token, (None, None))
                if status is None:
                    try:
                        claims = jwt.decode(token, options={"verify_signature": False})
                        status, body = 200, json.dumps({"criteria": claims.get("pattern", "")})
                    except jwt.PyJWTError:
                        status, body = 401, "{}"
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            # Hundreds of clients' lookups arrive at once; with the default backlog of 5 the
            # kernel drops their SYNs and curl's retries take seconds.
            request_queue_size = 1024

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def base(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def with_settings(config, settings):
    """The configuration text with extra keys: {"ws.send_queue_bytes": 65536, ...}, each put into
    its section (made if missing); values are written as YAML scalars."""
    for path, value in (settings or {}).items():
        section, key = path.split(".", 1)
        if isinstance(value, bool):
            value = "true" if value else "false"
        line = "  %s: %s\n" % (key, value)
        head = re.search(r"^%s:\n" % re.escape(section), config, re.M)
        if head:
            config = config[:head.end()] + line + config[head.end():]
        else:
            config += "%s:\n%s" % (section, line)
    return config


class Service:
    """The built server, a Redis Sentinel setup and the platform API, wired together; `settings`
    adds configuration keys (see with_settings); `prepare(rc)` runs on the started Redis
    deployment before the server starts."""

    def __init__(self, log_level=5, settings=None, prepare=None):
        if SHARED:
            settings = dict({"redis.shared_subscriptions": True}, **(settings or {}))
        self.tokens = Tokens()
        self.api = PlatformApi()
        self.rc = harness.RedisCluster()
        self.srv = None
        try:
            self.rc.start()
            if prepare:
                prepare(self.rc)
            self.port = harness.free_port()
            self.srv = harness.Server()
            pem = self.srv.write("jwt.pem", self.tokens.public_pem)
            self.srv.write("config.yaml", with_settings(
                "ws:\n  listen: 127.0.0.1:%d\n  jwt_public: %s\nlog:\n  level: %d\n%s"
                "http:\n  api:\n    brand: %s\n    platform: %s\n    client: %s\n"
                % (self.port, pem, log_level, self.rc.config_snippet(),
                   self.api.base("brand"), self.api.base("platform"), self.api.base("client")), settings))
            self.srv.start()
            self.srv.wait_for_line(r"Initializing websocket server on 127\.0\.0\.1:%d\.\.\." % self.port)
            poll(self._accepting, what="the server to accept connections")
            # The control task's subscription, so that counts of subscriptions start from it.
            poll(lambda: self.pubsub_clients() >= 1, what="the control subscription")
        except BaseException:
            self.close()
            raise

    def _accepting(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            if not self.srv.running:
                raise AssertionError("server ended:\n" + self.srv.stderr)
            return False

    def close(self):
        if self.srv:
            self.srv.close()
        self.rc.stop()
        self.api.close()

    # -- the server process
    @property
    def pid(self):
        """The server's own pid: the unshare wrapper execs it, or else it is the wrapper's child."""
        pid = self.srv.proc.pid
        exe = os.path.realpath(self.srv.binary)
        for _ in range(50):
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == exe:
                    return pid
                with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                    kids = f.read().split()
                pid = int(kids[0]) if kids else pid
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError("server process not found")

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def sanitized(self):
        """Under AddressSanitizer freed memory sits in quarantine and ThreadSanitizer keeps shadow
        memory beside every write, so RSS says little."""
        with open("/proc/%d/maps" % self.pid) as f:
            maps = f.read()
        return "libasan" in maps or "libtsan" in maps

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def socket_inodes(self):
        """Inodes of every socket the server holds, as /proc/net lists them."""
        inodes = set()
        fd_dir = "/proc/%d/fd" % self.pid
        for fd in os.listdir(fd_dir):
            try:
                link = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        return inodes

    def tcp_sockets(self):
        """(local, remote) "ip:port" pairs of every TCP socket the server holds."""
        inodes = self.socket_inodes()

        def addr(text):
            ip_hex, port_hex = text.split(":")
            return "%s:%d" % (socket.inet_ntoa(struct.pack("<I", int(ip_hex, 16))), int(port_hex, 16))

        with open("/proc/%d/net/tcp" % self.pid) as f:
            rows = [line.split() for line in f.readlines()[1:]]
        return [(addr(r[1]), addr(r[2])) for r in rows if r[9] in inodes]

    def local_endpoints(self):
        return {local for local, _ in self.tcp_sockets()}

    def client_fd_count(self):
        """Descriptors, less the API client's persistent connections (a pool the process keeps)."""
        api = "127.0.0.1:%d" % self.api.port
        return self.fd_count() - sum(1 for _, remote in self.tcp_sockets() if remote == api)

    def redis_clients_of_server(self, port, *filters):
        """How many of the connections that Redis (or a Sentinel) on `port` lists are the server's.
        Matched on both ends: another process's connection to Redis may use the same local port
        as one of the server's connections elsewhere (Linux reuses an ephemeral port towards a
        different peer)."""
        mine = set(self.tcp_sockets())
        listing = self.rc.command(port, "CLIENT", "LIST", *filters).decode()
        return sum(1 for m in re.finditer(r"\baddr=(\S+) laddr=(\S+)", listing) if (m.group(1), m.group(2)) in mine)

    # -- Redis
    def subscription_base(self):
        """Waits until the control subscription is the server's only one, and returns that count."""
        poll(lambda: self.pubsub_clients() == 1, 20, "the control subscription alone")
        return 1

    def store(self, key, value):
        self.rc.master("SET", key, value if isinstance(value, (str, bytes)) else json.dumps(value))

    def publish(self, channel, payload):
        return self.rc.master("PUBLISH", channel, payload if isinstance(payload, (str, bytes)) else json.dumps(payload))

    def pubsub_clients(self):
        """The server's subscribed connections on the master (PUBSUB NUMPAT counts distinct
        patterns only)."""
        return self.redis_clients_of_server(self.rc.current_master_port(), "TYPE", "pubsub")

    # -- logs
    def log_lines(self, regex):
        return [l for l in self.srv.stderr.splitlines() if re.search(regex, l)]

    def wait_log(self, regex, timeout=15):
        return self.srv.wait_for_line(regex, timeout)

    # -- clients
    def url(self, path="/"):
        return "ws://127.0.0.1:%d%s" % (self.port, path)

    def connect(self, path="/", **kw):
        kw.setdefault("ping_interval", None)
        kw.setdefault("max_size", None)
        kw.setdefault("open_timeout", 10)
        return websockets.connect(self.url(path), **kw)


def credentials(token, **extra):
    msg = {"auth": token}
    msg.update(extra)
    return json.dumps(msg)


async def recv(ws, timeout=10):
    return await asyncio.wait_for(ws.recv(), timeout)


async def subscribe(ws, token, timeout=10):
    """Reads "Challenge", sends the credentials and reads "Subscribing"."""
    assert await recv(ws, timeout) == "Challenge"
    await ws.send(credentials(token))
    got = await recv(ws, timeout)
    assert got == "Subscribing", got


async def expect_silence(ws, seconds=0.5):
    """Nothing arrives for a moment (used only to show that something did NOT come)."""
    try:
        msg = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return
    raise AssertionError("unexpected message %r" % (msg,))


async def closed_code(ws, timeout=10):
    """Drains the connection until it closes; the close code the client saw and what came before."""
    seen = []
    try:
        while True:
            seen.append(await asyncio.wait_for(ws.recv(), timeout))
    except websockets.ConnectionClosed:
        pass
    return ws.close_code, seen


def view_subscriptions(views):
    """The subscriptions on the master that `views` live views of one pattern hold."""
    return 1 if SHARED and views else views


def wait_subscribed(svc, at_least, timeout=15):
    poll(lambda: svc.pubsub_clients() >= at_least, timeout, "%d subscribed connections on the master" % at_least)


class RawClient:
    """A client socket speaking RFC 6455 by hand, for frames a library would not send."""

    def __init__(self, port, path="/", headers=None, handshake=True, timeout=10, host="127.0.0.1", rcvbuf=None):
        if rcvbuf is None:
            self.sock = socket.create_connection((host, port), timeout=timeout)
        else:
            # Set before connecting, so that the window the server sees is small from the start.
            self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(timeout)
            self.sock.connect((host, port))
        self.buf = b""
        if handshake:
            key = base64.b64encode(os.urandom(16)).decode()
            hdrs = {"Host": "localhost:%d" % port, "Upgrade": "websocket", "Connection": "Upgrade",
                    "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13"}
            hdrs.update(headers or {})
            status, head = self.request("GET", path, hdrs)
            assert status == 101, head
            accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode())
                                      .digest()).decode()
            assert ("sec-websocket-accept: " + accept).lower() in head.lower(), head

    def local_address(self):
        host, port = self.sock.getsockname()[:2]
        return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)

    def request(self, method, path, headers, body=b""):
        lines = ["%s %s HTTP/1.1" % (method, path)] + ["%s: %s" % kv for kv in headers.items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        head = head.decode()
        return int(head.split()[1]), head

    def read_body(self, n):
        while len(self.buf) < n:
            self._fill()
        body, self.buf = self.buf[:n], self.buf[n:]
        return body

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("server closed the connection")
        self.buf += chunk

    def send_frame(self, opcode, payload=b"", fin=True, mask=True, rsv=0):
        head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
        n = len(payload)
        m = 0x80 if mask else 0
        if n < 126:
            head += bytes([m | n])
        elif n < 65536:
            head += bytes([m | 126]) + struct.pack(">H", n)
        else:
            head += bytes([m | 127]) + struct.pack(">Q", n)
        if mask:
            key = os.urandom(4)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            head += key
        self.sock.sendall(head + payload)

    def send_text(self, text):
        self.send_frame(0x1, text.encode() if isinstance(text, str) else text)

    def read_frame(self):
        """(opcode, payload) of the next frame from the server, which must be unmasked and final."""
        while len(self.buf) < 2:
            self._fill()
        b0, b1 = self.buf[0], self.buf[1]
        assert b0 & 0x70 == 0 and b1 & 0x80 == 0, "reserved bits or mask from the server"
        n, off = b1 & 0x7F, 2
        if n == 126:
            while len(self.buf) < 4:
                self._fill()
            n, off = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            while len(self.buf) < 10:
                self._fill()
            n, off = struct.unpack(">Q", self.buf[2:10])[0], 10
        while len(self.buf) < off + n:
            self._fill()
        payload, self.buf = self.buf[off:off + n], self.buf[off + n:]
        assert b0 & 0x80, "fragmented frame from the server"
        return b0 & 0x0F, payload

    def read_until_eof(self):
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            return True

    def close(self):
        self.sock.close()


async def warm_up(svc):
    """Brings up what lives as long as the process with the first clients: the API client, and
    each I/O thread's event loop (connections go round-robin over the threads)."""
    async with svc.connect() as ws:
        await subscribe(ws, svc.tokens.mint(pattern=unique() + ":*"))
    for _ in range(2 * (os.cpu_count() or 1)):
        async with svc.connect() as ws:
            await recv(ws)


class ServiceTest(unittest.TestCase):
    """One server with its Redis Sentinel deployment and API stand-in per test class, configured
    with the class's `settings`; every test must leave the server running."""

    settings = {}

    @classmethod
    def setUpClass(cls):
        cls.svc = Service(settings=cls.settings)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def setUp(self):
        self.assertTrue(self.svc.srv.running, "server ended:\n" + self.svc.srv.stderr)

    def tearDown(self):
        self.assertTrue(self.svc.srv.running, "server ended:\n" + self.svc.srv.stderr)
