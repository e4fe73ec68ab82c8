#!/usr/bin/python3
"""The metrics listener of the built server, scraped over HTTP: off unless configured, the three
endpoints, the families it exposes (every one the operations guide names, in a scrape that a
Prometheus text parser takes), the Redis layer's counters, and a listen failure."""

import os
import re
import socket
import unittest

from prometheus_client.parser import text_string_to_metric_families

import metricscommon as mc
from metricscommon import harness, wc

# Exposed from the start.
FAMILIES = {
    "realtime_build_info": "gauge",
    "realtime_ws_handshake_timeouts_total": "counter",
    "realtime_ws_upgrades_refused_total": "counter",
    "realtime_ws_closes_total": "counter",
    "realtime_api_lookups_total": "counter",
    "process_open_fds": "gauge",
    "process_max_fds": "gauge",
    "process_resident_memory_bytes": "gauge",
    "process_virtual_memory_bytes": "gauge",
    "process_cpu_seconds_total": "counter",
    "process_start_time_seconds": "gauge",
    "realtime_ws_clients": "gauge",
    "realtime_ws_pending": "gauge",
    "realtime_ws_pending_refused_total": "counter",
    "realtime_live_views": "gauge",
    "realtime_snapshots_total": "counter",
    "realtime_snapshot_duration_seconds": "histogram",
    "realtime_messages_delivered_total": "counter",
    "realtime_payloads_repaired_total": "counter",
    "realtime_credentials_refused_total": "counter",
    "realtime_api_lookup_duration_seconds": "histogram",
    "realtime_redis_master_dials_total": "counter",
    "realtime_redis_master_dial_failures_total": "counter",
    "realtime_redis_sentinel_dials_total": "counter",
    "realtime_redis_master_switches_total": "counter",
    "realtime_redis_control_resubscribes_total": "counter",
    "realtime_redis_subscriptions_lost_total": "counter",
    "realtime_control_events_applied_total": "counter",
    "realtime_control_lag_seconds": "histogram",
    "realtime_control_queue_drops_total": "counter",
}


HERE = os.path.dirname(os.path.abspath(__file__))


def guide_series():
    """The series the operations guide's metrics tables name: each backticked name in a row's first
    column, without its labels, prefixed "realtime_" unless it is a process_ one."""
    text = open(os.path.join(HERE, "..", "..", "..", "docs", "operations.md")).read()
    section = text[text.index("## Metrics and health"):]
    names = set()
    for row in re.findall(r"(?m)^\| (`[^|]*) \|", section):
        for name in re.findall(r"`([a-z_]+)(?:\{[a-z,]*\})?`", row):
            names.add(name if name.startswith("process_") else "realtime_" + name)
    return names


class WithoutListener(unittest.TestCase):
    def test_no_port_but_the_websocket_one(self):
        for name, section in [("absent", None), ("empty", "metrics:\n  listen: \"\"\n"),
                              ("null", "metrics:\n  listen:\n")]:
            with self.subTest(name):
                svc = mc.MetricsService(metrics=section, start_redis=False)
                try:
                    self.assertEqual(svc.listening_ports(), {svc.port})
                    self.assertNotIn("metrics", svc.srv.stderr)
                    self.assertTrue(svc.srv.running, svc.srv.stderr)
                finally:
                    svc.close()


class WhileRedisIsDown(unittest.TestCase):
    """Nothing listens at the configured Sentinel: the service runs, but is not ready."""

    @classmethod
    def setUpClass(cls):
        cls.svc = mc.MetricsService(start_redis=False)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def tearDown(self):
        self.assertTrue(self.svc.srv.running, self.svc.srv.stderr)

    def test_start_line_and_ports(self):
        line = self.svc.srv.wait_for_line(r"Initializing metrics server")
        self.assertIn('level=info msg="Initializing metrics server on 127.0.0.1:%d..."' % self.svc.metrics_port, line)
        self.assertEqual(self.svc.listening_ports(), {self.svc.port, self.svc.metrics_port})

    def test_live_but_not_ready(self):
        for _ in range(10):
            self.assertEqual(self.svc.get("/live")[0], 200)
            self.assertEqual(self.svc.ready(), 503)

    def test_routes_and_methods_on_one_kept_alive_connection(self):
        conn = self.svc.http()
        try:
            for method, path, status in [("GET", "/live", 200), ("GET", "/ready", 503), ("GET", "/metrics", 200),
                                         ("GET", "/nothing", 404), ("POST", "/metrics", 405), ("HEAD", "/live", 200),
                                         ("HEAD", "/ready", 503), ("HEAD", "/metrics", 200), ("GET", "/live", 200)]:
                got, headers, body = self.svc.get(path, conn, method)
                self.assertEqual(got, status, (method, path))
                if status == 405:
                    self.assertEqual(headers["Allow"], "GET, HEAD")
                if method == "HEAD":
                    # The head of the GET answer, its length included, without the body.
                    self.assertEqual(body, "")
                    self.assertGreater(int(headers["Content-Length"]), 0)
                    self.assertEqual(headers["Content-Type"], self.svc.get(path)[1]["Content-Type"])
        finally:
            conn.close()

    def test_every_family_exposed_with_its_type(self):
        status, _, body = self.svc.get("/metrics")
        self.assertEqual(status, 200)
        for name, kind in FAMILIES.items():
            self.assertIn("\n# TYPE %s %s\n" % (name, kind), "\n" + body)
        samples = self.svc.scrape()
        self.assertEqual(samples["realtime_ws_clients"], 0)
        self.assertEqual(samples["realtime_live_views"], 0)
        self.assertEqual(samples["realtime_snapshot_duration_seconds_count"], 0)
        for reason in ("token", "claims", "no_role", "lookup", "other"):
            self.assertEqual(samples['realtime_credentials_refused_total{reason="%s"}' % reason], 0)
        # Present at zero before their first event, so that rate() sees it.
        for series in ('realtime_ws_closes_total{cause="read_error",code="1002"}',
                       'realtime_ws_closes_total{cause="read_limit",code="1009"}',
                       'realtime_ws_closes_total{cause="refused",code="1008"}',
                       'realtime_ws_upgrades_refused_total{status="431"}',
                       'realtime_api_lookups_total{status="200"}', "realtime_ws_handshake_timeouts_total"):
            self.assertEqual(samples[series], 0, series)

    def test_process_series(self):
        samples = self.svc.scrape()
        with open("/proc/%d/limits" % self.svc.pid) as f:
            soft = next(line.split()[3] for line in f if line.startswith("Max open files"))
        self.assertEqual(samples["process_max_fds"], float(soft))
        self.assertAlmostEqual(samples["process_open_fds"], self.svc.fd_count(), delta=5)
        self.assertGreater(samples["process_resident_memory_bytes"], 1 << 20)
        self.assertGreaterEqual(samples["process_virtual_memory_bytes"], samples["process_resident_memory_bytes"])
        self.assertGreaterEqual(samples["process_cpu_seconds_total"], 0)
        started = os.stat("/proc/%d" % self.svc.pid).st_mtime  # about when the process was made
        self.assertAlmostEqual(samples["process_start_time_seconds"], started, delta=30)

    def test_build_info(self):
        version = open(os.path.join(HERE, "..", "..", "..", "CMakeLists.txt")).read()
        version = re.search(r'set\(REALTIME_VERSION "([^"]+)"', version).group(1)
        self.assertEqual(self.svc.scrape()['realtime_build_info{version="%s"}' % version], 1)

    def test_every_series_of_the_guide_in_a_scrape_that_parses(self):
        body = self.svc.get("/metrics")[2]
        # The text parser of the Prometheus client library: it refuses what a scraper would.
        families = {f.name: f.type for f in text_string_to_metric_families(body)}
        scraped = {n + "_total" if families[n] == "counter" else n for n in families}
        documented = guide_series()
        self.assertGreater(len(documented), 20)
        self.assertEqual(sorted(documented - scraped), [], "named in the guide, not in a scrape")
        self.assertEqual(sorted(scraped - documented), [], "in a scrape, not named in the guide")
        for line in body.splitlines():
            if line.startswith("# TYPE "):
                self.assertIn(line.split()[3], ("counter", "gauge", "histogram"), line)

    def test_clients_in_the_handshake_are_counted_as_pending_not_connected(self):
        # Connections that get no further than the upgrade move no connected-client count.
        raw = socket.create_connection(("127.0.0.1", self.svc.port), timeout=5)
        try:
            raw.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")  # no upgrade: refused
            raw.recv(4096)
        finally:
            raw.close()
        self.assertEqual(self.svc.scrape()["realtime_ws_clients"], 0)


class ListenFailure(unittest.TestCase):
    def test_fatal_with_the_reason(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = "127.0.0.1:%d" % holder.getsockname()[1]
        try:
            for address, message in [(taken, "listen tcp %s: bind: Address already in use" % taken),
                                     ("nonsense", "listen tcp: address nonsense: missing port in address")]:
                with self.subTest(address):
                    tokens = wc.Tokens()
                    with harness.Server() as srv:
                        pem = srv.write("jwt.pem", tokens.public_pem)
                        srv.write("config.yaml", "ws:\n  listen: 127.0.0.1:%d\n  jwt_public: %s\nlog:\n  level: 4\n"
                                  "metrics:\n  listen: %s\n" % (harness.free_port(), pem, address))
                        srv.start()
                        self.assertEqual(srv.wait_exit(10), 1, srv.stderr)
                        self.assertIn('level=fatal msg="%s"' % message, srv.stderr)
                        self.assertNotIn("Initializing websocket server", srv.stderr)
        finally:
            holder.close()


if __name__ == "__main__":
    unittest.main()
