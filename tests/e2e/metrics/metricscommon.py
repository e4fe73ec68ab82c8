"""Shared pieces of the metrics end-to-end tests: the server with a metrics listener (or none),
scrapes through http.client, and the server's listening ports."""

import http.client
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "websocket"))
import wscommon as wc  # noqa: E402
import harness  # noqa: E402  (on the path through wscommon)

SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) (\S+)$")


class MetricsService(wc.Service):
    """The built server with the API stand-in and a Redis Sentinel deployment that is started
    only when `start_redis` (else its ports are known but nothing listens on them yet).
    `metrics` is the YAML text of the "metrics" section, or None for none; `ws` more lines of the
    "ws" section."""

    def __init__(self, metrics="listen", start_redis=True, log_level=5, ws=""):  # noqa: super not called on purpose
        self.tokens = wc.Tokens()
        self.api = wc.PlatformApi()
        self.rc = harness.RedisCluster()
        self.srv = None
        try:
            if start_redis:
                self.rc.start()
            self.port = harness.free_port()
            self.metrics_port = harness.free_port()
            if metrics == "listen":
                metrics = "metrics:\n  listen: 127.0.0.1:%d\n" % self.metrics_port
            self.srv = harness.Server()
            pem = self.srv.write("jwt.pem", self.tokens.public_pem)
            self.srv.write("config.yaml", (
                "ws:\n  listen: 127.0.0.1:%d\n  jwt_public: %s\n%slog:\n  level: %d\n%s%s"
                "http:\n  api:\n    brand: %s\n    platform: %s\n    client: %s\n"
                % (self.port, pem, ws, log_level, self.rc.config_snippet(), metrics or "",
                   self.api.base("brand"), self.api.base("platform"), self.api.base("client"))))
            self.srv.start()
            self.srv.wait_for_line(r"Initializing websocket server on 127\.0\.0\.1:%d\.\.\." % self.port)
            wc.poll(self._accepting, what="the server to accept connections")
        except BaseException:
            self.close()
            raise

    def listening_ports(self):
        """TCP ports the server process listens on (IPv4 and IPv6)."""
        inodes = self.socket_inodes()
        ports = set()
        for table in ("tcp", "tcp6"):
            try:
                with open("/proc/%d/net/%s" % (self.pid, table)) as f:
                    rows = [line.split() for line in f.readlines()[1:]]
            except OSError:
                continue
            for r in rows:
                if r[3] == "0A" and r[9] in inodes:  # LISTEN
                    ports.add(int(r[1].rsplit(":", 1)[1], 16))
        return ports

    # -- the metrics listener
    def http(self):
        return http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=10)

    def get(self, path, conn=None, method="GET"):
        """(status, headers, body text) of one request (on `conn` when given, kept alive)."""
        own = conn is None
        conn = conn or self.http()
        try:
            conn.request(method, path)
            res = conn.getresponse()
            return res.status, res.headers, res.read().decode()
        finally:
            if own:
                conn.close()

    def scrape(self):
        """Every sample of /metrics as {series: value}; also checks each line's form."""
        status, headers, body = self.get("/metrics")
        assert status == 200, (status, body)
        assert headers["Content-Type"].startswith("text/plain; version=0.0.4"), headers["Content-Type"]
        samples = {}
        for line in body.splitlines():
            if not line or line.startswith("#"):
                continue
            m = SAMPLE.match(line)
            assert m, "malformed sample line %r" % line
            samples[m.group(1)] = float(m.group(2))
        return samples

    def ready(self):
        return self.get("/ready")[0]


def wait_values(svc, expected, timeout=15):
    """Polls /metrics until every series in `expected` has its value; the last scrape."""
    last = {}

    def match():
        last.clear()
        last.update(svc.scrape())
        return all(last.get(k) == v for k, v in expected.items())

    try:
        wc.poll(match, timeout, "metric values")
    except AssertionError:
        diff = {k: (last.get(k), v) for k, v in expected.items() if last.get(k) != v}
        raise AssertionError("metrics (got, expected): %r" % diff)
    return last
