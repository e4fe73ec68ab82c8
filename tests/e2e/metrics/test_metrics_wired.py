#!/usr/bin/python3
"""What the recorders report once the service calls them: readiness following the control
subscription, and the counters after a known sequence of clients, events and a failover."""

import asyncio
import json
import socket
import struct
import unittest

import metricscommon as mc
from metricscommon import wc


class Readiness(unittest.TestCase):
    def test_ready_once_the_control_subscription_is_up(self):
        svc = mc.MetricsService(start_redis=False)
        try:
            for _ in range(10):  # nothing at the Sentinel's address yet
                self.assertEqual(svc.ready(), 503)
                self.assertEqual(svc.get("/live")[0], 200)
            svc.rc.start()
            wc.poll(lambda: svc.ready() == 200, 30, "/ready to answer 200")
            self.assertGreaterEqual(svc.scrape()["realtime_redis_master_dials_total"], 1)

            # The master goes away: not ready until the control task is subscribed to the new one.
            old = svc.rc.current_master_port()
            svc.rc.kill(old)
            wc.poll(lambda: svc.ready() == 503, 10, "/ready to answer 503 without a master")
            wc.poll(lambda: svc.rc.current_master_port() != old, 30, "the sentinels to switch")
            wc.poll(lambda: svc.ready() == 200, 30, "/ready to answer 200 on the new master")
            samples = svc.scrape()
            self.assertGreaterEqual(samples["realtime_redis_master_switches_total"], 1)
            self.assertGreaterEqual(samples["realtime_redis_control_resubscribes_total"], 1)
            self.assertTrue(svc.srv.running, svc.srv.stderr)
        finally:
            svc.close()


class BeforeTheUpgradeAndProtocolErrors(unittest.TestCase):
    """Refused upgrades by status, a request head that does not arrive, and the closes that the
    frame reader sends itself (1002, 1009) under the code the client gets."""

    def test_counted_by_status_and_code(self):
        svc = mc.MetricsService(start_redis=False, ws="  handshake_timeout: 500ms\n")
        try:
            def answer(request):
                raw = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
                try:
                    raw.sendall(request)
                    return raw.recv(4096).split(b" ", 2)[1].decode()
                finally:
                    raw.close()

            upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n"
            for request, status in [(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "400"),
                                    (b"NOT HTTP\r\n\r\n", "400"),
                                    (("POST / HTTP/1.1\r\nHost: x\r\n%s\r\n" % upgrade).encode(), "405"),
                                    (b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 70000 + b"\r\n\r\n", "431")]:
                self.assertEqual(answer(request), status, request[:40])

            silent = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
            try:
                self.assertEqual(silent.recv(1), b"")  # closed without an answer at the time limit
            finally:
                silent.close()

            unmasked = wc.RawClient(svc.port)
            self.assertEqual(unmasked.read_frame(), (0x1, b"Challenge"))
            unmasked.send_frame(0x1, b"hello", mask=False)
            self.assertEqual(unmasked.read_frame()[1][:2], struct.pack(">H", 1002))
            unmasked.close()
            large = wc.RawClient(svc.port)
            self.assertEqual(large.read_frame(), (0x1, b"Challenge"))
            large.sock.sendall(bytes([0x81, 0xFF]) + struct.pack(">Q", 70000) + b"mask")
            self.assertEqual(large.read_frame()[1][:2], struct.pack(">H", 1009))
            large.close()

            mc.wait_values(svc, {
                'realtime_ws_upgrades_refused_total{status="400"}': 2,
                'realtime_ws_upgrades_refused_total{status="405"}': 1,
                'realtime_ws_upgrades_refused_total{status="431"}': 1,
                'realtime_ws_upgrades_refused_total{status="other"}': 0,
                "realtime_ws_handshake_timeouts_total": 1,
                'realtime_ws_closes_total{cause="read_error",code="1002"}': 1,
                'realtime_ws_closes_total{cause="read_limit",code="1009"}': 1,
                'realtime_ws_closes_total{cause="read_error",code="1000"}': 0,
                'realtime_ws_closes_total{cause="read_limit",code="1000"}': 0,
            })
            self.assertTrue(svc.srv.running, svc.srv.stderr)
        finally:
            svc.close()


class ClientSequence(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = mc.MetricsService()
        wc.poll(lambda: cls.svc.ready() == 200, 30, "/ready to answer 200")

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def test_counters_follow_a_known_sequence(self):
        svc = self.svc
        prefix = "trunks:" + wc.unique("m")
        svc.store(prefix + ":old", wc.record(prefix + ":old", 1))  # one record in each snapshot
        refused_by_api = svc.tokens.mint(pattern=prefix + ":*", username="refused")
        svc.api.answers[refused_by_api] = (404, "{}")

        async def scenario():
            async with svc.connect() as a, svc.connect() as b:
                for ws in (a, b):
                    await wc.subscribe(ws, svc.tokens.mint(pattern=prefix + ":*"))
                    self.assertEqual(json.loads(await wc.recv(ws))["Time"], 1)
                # Refused: a token that does not verify, then one the API turns down.
                for token in ("not-a-token", refused_by_api):
                    async with svc.connect() as bad:
                        self.assertEqual(await wc.recv(bad), "Challenge")
                        await bad.send(wc.credentials(token))
                        self.assertEqual(await wc.recv(bad), "Challenge")
                        code, _ = await wc.closed_code(bad)
                        self.assertEqual(code, 1008)
                mc.wait_values(svc, {
                    "realtime_ws_clients": 2,
                    "realtime_ws_pending": 0,
                    "realtime_live_views": 2,
                    "realtime_snapshots_total": 2,
                    "realtime_snapshot_duration_seconds_count": 2,
                    'realtime_api_lookups_total{status="200"}': 2,
                    'realtime_api_lookups_total{status="404"}': 1,
                    "realtime_api_lookup_duration_seconds_count": 3,
                    'realtime_credentials_refused_total{reason="token"}': 1,
                    'realtime_credentials_refused_total{reason="lookup"}': 1,
                    'realtime_credentials_refused_total{reason="claims"}': 0,
                    'realtime_ws_closes_total{cause="refused",code="1008"}': 2,
                })
                # One published event: applied once by the control task, delivered to both.
                wc.wait_subscribed(svc, 3)
                svc.publish(prefix + ":new", wc.record(prefix + ":new", 2))
                for ws in (a, b):
                    self.assertEqual(json.loads(await wc.recv(ws))["Time"], 2)
                mc.wait_values(svc, {
                    "realtime_messages_delivered_total": 2,
                    "realtime_control_events_applied_total": 1,
                    "realtime_control_lag_seconds_count": 1,
                })
            mc.wait_values(svc, {"realtime_ws_clients": 0, "realtime_live_views": 0, "realtime_ws_pending": 0})

        asyncio.run(scenario())
        body = svc.get("/metrics")[2]
        self.assertNotIn(prefix, body)  # never a pattern or a channel as a label
        self.assertNotIn("eyJ", body)   # nor a token


if __name__ == "__main__":
    unittest.main()
