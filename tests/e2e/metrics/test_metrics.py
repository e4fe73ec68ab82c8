#!/usr/bin/python3
"""The metrics listener of the built server, scraped over HTTP: off unless configured, the three
endpoints, the families it exposes, the Redis layer's counters, and a listen failure."""

import socket
import unittest

import metricscommon as mc
from metricscommon import harness, wc

# Exposed from the start; realtime_ws_closes_total and realtime_api_lookups_total only have a series
# (code and cause, status) once one happened.
FAMILIES = {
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
                                         ("GET", "/nothing", 404), ("POST", "/metrics", 405), ("HEAD", "/live", 405),
                                         ("GET", "/live", 200)]:
                got, headers, _ = self.svc.get(path, conn, method)
                self.assertEqual(got, status, (method, path))
                if status == 405:
                    self.assertEqual(headers["Allow"], "GET")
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
