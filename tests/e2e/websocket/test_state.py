#!/usr/bin/python3
"""The snapshot and the live view: order, no gap between them, bad items and failing reads that
do not end the service, bad payloads, and a live view that dies (failover) being reported."""

import asyncio
import json
import re
import struct
import unittest

import wscommon as wc


class StateTest(wc.ServiceTest):
    def test_no_event_lost_between_snapshot_and_live(self):
        svc = self.svc
        prefix = wc.unique()
        # A snapshot far larger than the socket buffers: while the client does not read, the
        # server is stuck sending it, and events published now fall between snapshot and live.
        count, pad = 1500, "p" * 8000
        args = []
        for i in range(count):
            key = "%s:%05d" % (prefix, i)
            args += [key, json.dumps(wc.record(key, (i * 7919) % count, Party=pad))]
        svc.rc.master("MSET", *args)
        # More live events than go out in one write, with bad ones among them: those that piled up
        # come out over several batches, in order, the bad ones dropped.
        events = [json.dumps(wc.record(prefix + ":live", 100000 + i, event="Ringing")) for i in range(300)]
        published = []
        for i, e in enumerate(events):
            published.append(e)
            if i % 37 == 5:
                published.append('{"Time":"not a number"}')

        raw = wc.RawClient(svc.port)
        try:
            self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
            base = svc.subscription_base()
            raw.send_text(wc.credentials(svc.tokens.mint(pattern=prefix + ":*")))
            self.assertEqual(raw.read_frame(), (0x1, b"Subscribing"))
            wc.wait_subscribed(svc, base + 1)
            for e in published:
                svc.publish(prefix + ":live", e)
            got = [raw.read_frame() for _ in range(count + len(events))]
        finally:
            raw.close()
        self.assertTrue(all(op == 0x1 for op, _ in got))
        times = [json.loads(p)["Time"] for _, p in got[:count]]
        self.assertEqual(times, sorted(times))
        self.assertEqual(len(set(times)), count)
        self.assertEqual([p.decode() for _, p in got[count:]], events)

    def test_call_published_in_a_burst_reaches_a_client_that_joins_behind_it(self):
        # The control task is thousands of events behind when the client's snapshot is read: the
        # call published last, just before the client subscribes, is neither in the store yet nor
        # in the client's live subscription, unless the snapshot waits for the store.
        svc = self.svc
        prefix = wc.unique("trunks")
        target = prefix + ":joined"
        burst = [("%s:burst:%d" % (prefix, i % 500), json.dumps(wc.record(prefix + ":burst", i)))
                 for i in range(30000)]
        wc.publish_burst(svc.rc.current_master_port(), burst + [(target, json.dumps(wc.record(target, 1)))])

        async def run():
            async with svc.connect() as ws:
                await wc.subscribe(ws, svc.tokens.mint(pattern=target))
                return json.loads(await wc.recv(ws, 30))

        got = asyncio.run(run())
        self.assertEqual(got["ID"], "joined")
        self.assertEqual(got["Event"], "Trying")

    def test_snapshot_skips_items_that_are_not_records(self):
        svc = self.svc
        prefix = wc.unique()
        for name, t in [("c", 30), ("a", 10), ("b", 20)]:
            svc.store("%s:%s" % (prefix, name), wc.record("%s:%s" % (prefix, name), t))
        svc.rc.master("RPUSH", prefix + ":list", "not a string key")  # MGET gives nil for it
        svc.store(prefix + ":bad", "abc")
        token = svc.tokens.mint(pattern=prefix + ":*")

        async def run():
            async with svc.connect() as ws:
                await wc.subscribe(ws, token)
                self.assertEqual([json.loads(await wc.recv(ws))["Time"] for _ in range(3)], [10, 20, 30])
                await wc.expect_silence(ws)

        asyncio.run(run())
        svc.wait_log(r'level=warning msg="Unexpected type for item in itemStr"')
        svc.wait_log(r'level=error msg="Error unmarshalling JSON data: .+"')

    def test_failing_reads_of_the_store_leave_live_view(self):
        svc = self.svc
        cases = [
            # (name, ACL rule on the master, expected log line)
            ("no key matches", None, r'level=info msg="No call info found on redis"'),
            ("KEYS fails", "-keys", r"level=error msg=\"NOPERM.*keys"),
            ("MGET fails", "-mget", r'level=info msg="No call info found on redis"'),
        ]
        for name, rule, line in cases:
            with self.subTest(name):
                prefix = wc.unique()
                if rule:
                    svc.store(prefix + ":a", wc.record(prefix + ":a", 1))
                    svc.rc.master("ACL", "SETUSER", "default", rule)
                token = svc.tokens.mint(pattern=prefix + ":*")
                event = json.dumps(wc.record(prefix + ":b", 2, event="Answer"))
                before = len(svc.log_lines(line))

                async def run():
                    base = svc.subscription_base()
                    async with svc.connect() as ws:
                        await wc.subscribe(ws, token)
                        wc.wait_subscribed(svc, base + 1)
                        svc.publish(prefix + ":b", event)
                        self.assertEqual(await wc.recv(ws), event)  # no snapshot before it

                try:
                    asyncio.run(run())
                finally:
                    svc.rc.master("ACL", "SETUSER", "default", "+@all")
                wc.poll(lambda: len(svc.log_lines(line)) > before, what=line)

    def test_bad_payload_dropped_and_forwarding_goes_on(self):
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        good = json.dumps(wc.record(prefix + ":a", 3, event="Hangup"))

        async def run():
            base = svc.subscription_base()
            async with svc.connect() as ws:
                await wc.subscribe(ws, token)
                wc.wait_subscribed(svc, base + 1)
                for payload in ["abc", '{"Time":"not a number"}', good]:
                    svc.publish(prefix + ":a", payload)
                self.assertEqual(await wc.recv(ws), good)
                await wc.expect_silence(ws)

        asyncio.run(run())
        self.assertGreaterEqual(len(self.svc.log_lines(r'level=error msg="Error: .+"')), 2)

    def test_invalid_utf8_payload_repaired(self):
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        # A caller name published in Latin-1 is not UTF-8; a text frame must be.
        latin1 = json.dumps(wc.record(prefix + ":a", 4, event="Ringing", Party="Jos\xe9 M\xfcller"),
                            ensure_ascii=False).encode("latin-1")
        valid = json.dumps(wc.record(prefix + ":a", 5, event="Ringing", Party="Jos\xe9 \U0001F600"),
                           ensure_ascii=False)
        after = json.dumps(wc.record(prefix + ":a", 6, event="Hangup"))

        async def run():
            base = svc.subscription_base()
            async with svc.connect() as ws:
                await wc.subscribe(ws, token)
                wc.wait_subscribed(svc, base + 1)
                for payload in (latin1, valid.encode(), after):
                    svc.publish(prefix + ":a", payload)
                repaired = await wc.recv(ws)
                self.assertEqual(repaired, latin1.decode("utf-8", errors="replace"))
                self.assertIn("Jos\ufffd M\ufffdller", repaired)
                self.assertEqual(await wc.recv(ws), valid)  # valid UTF-8 byte for byte
                self.assertEqual(await wc.recv(ws), after)
                self.assertTrue(ws.open)

        asyncio.run(run())


class DeadLiveViewTest(unittest.TestCase):
    """A subscription that ends while the client stays is reported with close 1011."""

    @classmethod
    def setUpClass(cls):
        cls.svc = wc.Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def tearDown(self):
        self.assertTrue(self.svc.srv.running, "server ended:\n" + self.svc.srv.stderr)

    def _stream_then(self, breaker):
        svc = self.svc
        prefix = wc.unique()
        svc.store(prefix + ":a", wc.record(prefix + ":a", 1))
        token = svc.tokens.mint(pattern=prefix + ":*")
        event = json.dumps(wc.record(prefix + ":a", 2, event="Ringing"))
        before = len(svc.log_lines(r"Error receiving message from Redis: "))

        async def run():
            base = svc.subscription_base()
            async with svc.connect() as ws:
                local = "%s:%d" % ws.local_address[:2]
                await wc.subscribe(ws, token)
                self.assertEqual(json.loads(await wc.recv(ws))["Time"], 1)
                wc.wait_subscribed(svc, base + 1)
                svc.publish(prefix + ":a", event)
                self.assertEqual(await wc.recv(ws), event)
                breaker()
                code, seen = await wc.closed_code(ws, timeout=30)
                self.assertEqual((code, seen), (1011, []))
            svc.wait_log(r'msg="Connection closed from %s"' % re.escape(local))

        asyncio.run(run())
        self.assertGreater(len(svc.log_lines(r'level=error msg="Error receiving message from Redis: ')), before)

        # The client comes back and gets a fresh snapshot from whatever master serves now.
        async def again():
            async with svc.connect() as ws:
                await wc.subscribe(ws, token, timeout=30)
                self.assertEqual(json.loads(await wc.recv(ws, 30))["Time"], 1)

        wc.poll(lambda: svc.rc.master("EXISTS", prefix + ":a") == 1, 30, "the key on the current master")
        asyncio.run(again())

    def test_two_live_views_lost_at_once_one_close(self):
        """Both live views of a connection lose Redis together: one close frame, and when the client
        answers it during the grace period the clean-up runs at once, once."""
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        base = svc.subscription_base()
        raw = wc.RawClient(svc.port)
        local = raw.local_address()
        try:
            self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
            for _ in range(2):
                raw.send_text(wc.credentials(token))
                self.assertEqual(raw.read_frame(), (0x1, b"Subscribing"))
            wc.wait_subscribed(svc, base + wc.view_subscriptions(2))
            svc.rc.master("CLIENT", "KILL", "TYPE", "pubsub")
            self.assertEqual(raw.read_frame(), (0x8, struct.pack(">H", 1011)))
            raw.send_frame(0x8, struct.pack(">H", 1011))
            self.assertTrue(raw.read_until_eof())
            self.assertEqual(raw.buf, b"")  # nothing after the one close frame
        finally:
            raw.close()
        svc.wait_log(r'msg="Connection closed from %s"' % re.escape(local))
        self.assertEqual(len(svc.log_lines(r'msg="Connection closed from %s"' % re.escape(local))), 1)
        svc.subscription_base()

    def test_killed_subscription_connection(self):
        self._stream_then(lambda: self.svc.rc.master("CLIENT", "KILL", "TYPE", "pubsub"))

    def test_failover_while_streaming(self):
        def failover():
            self.svc.rc.failover(timeout=30)

        self._stream_then(failover)


if __name__ == "__main__":
    unittest.main()
