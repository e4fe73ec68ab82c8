#!/usr/bin/python3
"""Local matching (redis.local_matching): views whose patterns lie under "trunks:" or "users:"
are matched in the process against the control subscription's events. What they receive must be
exactly what Redis's own PSUBSCRIBE of the pattern delivers; they must cost Redis no pattern
subscription; and a standby under the updater lease serves them the same way."""

import asyncio
import json
import random
import re
import urllib.request
import unittest

import wscommon as wc
import harness


def metric(port, name, labels):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
        text = r.read().decode()
    m = re.search(r"^%s\{%s\} (\S+)$" % (re.escape(name), re.escape(labels)), text, re.M)
    return float(m.group(1)) if m else None


class RawSubscriber:
    """A RESP client of our own on the master: PSUBSCRIBE of the same patterns, and a SUBSCRIBE
    of a marker channel published last, so that it knows when it has everything."""

    MARKER = b"local-test-done"

    def __init__(self, port, patterns):
        self.conn = harness.redislab.RespConnection(port, timeout=30)
        self.conn.send(b"PSUBSCRIBE", *patterns)
        for _ in patterns:
            self.conn.read()
        self.conn.send(b"SUBSCRIBE", self.MARKER)
        self.conn.read()

    def received(self):
        """{pattern: [payload, ...]} in arrival order, up to the marker."""
        got = {}
        while True:
            item = self.conn.read()
            if item[0] == b"message" and item[1] == self.MARKER:
                return got
            if item[0] == b"pmessage":
                got.setdefault(item[1], []).append(item[3].decode())

    def close(self):
        self.conn.close()


class LocalMatchingTest(wc.ServiceTest):
    metrics_port = harness.free_port()
    settings = {"redis.local_matching": True, "metrics.listen": "127.0.0.1:%d" % metrics_port}

    async def _join(self, pattern):
        ws = await self.svc.connect()
        await wc.subscribe(ws, self.svc.tokens.mint(pattern=pattern))
        return ws

    def test_views_receive_exactly_what_redis_delivers_for_their_pattern(self):
        svc = self.svc
        tag = wc.unique("t")[2:]  # a run of its own: hex only
        # Classes (ranges either way round, negated, escaped bracket, unterminated), escapes, ?,
        # UTF-8, and bytes >= 0x80 compared as Redis compares them (signed, within ranges).
        local = [
            "trunks:%s:b[0-9]:*" % tag,
            "trunks:%s:b[9-5]?:*" % tag,
            "trunks:%s:b[^0-4]*" % tag,
            "trunks:%s:\\*lit:*" % tag,
            "trunks:%s:q?" % tag,
            "trunks:%s:[\\]x]*" % tag,
            "trunks:%s:[ab" % tag,
            "trunks:%s:a\\" % tag,
            "users:%s:caf\u00e9*" % tag,
            "users:%s:[\u00c0-\u00ff]*" % tag,
            "users:%s:?\u00e9" % tag,
            "users:%s:*:c[1-3]" % tag,
            "trunks:%s:" % tag,
        ]
        # Not local: their shared subscriptions serve them, the same way.
        fallback = ["[tu]*:%s:b1:*" % tag, "*%s:q?" % tag]
        patterns = local + fallback

        rnd = random.Random(7)
        heads = [b"trunks:", b"users:", b"trunkz:", b"t:"]
        pieces = [b"b1:", b"b7:", b"b5x", b"b0", b"*lit:", b"xlit:", b"q1", b"q\xff", b"qq:", b"]", b"x", b"[ab",
                 b"a\\", b"a", b"caf\xc3\xa9", b"cafe", b"\xc3\xa9", b"\xc3\x80z", b"\xff", b"\x80",
                 b"z\xc3\xa9", b":c2", b"n:c3", b"n:c4", b""]
        channels = []
        for head in heads:
            for piece in pieces:
                channels.append(head + tag.encode() + b":" + piece)
        while len(channels) < 300:
            channels.append(rnd.choice(heads[:2]) + tag.encode() + b":" + rnd.choice(pieces) + rnd.choice(pieces))
        rnd.shuffle(channels)

        raw = RawSubscriber(svc.rc.current_master_port(), [p.encode() for p in patterns])

        async def run():
            views_before = svc.local_views()
            clients = [await self._join(p) for p in patterns]
            try:
                wc.poll(lambda: svc.local_views() >= views_before + len(local), what="the local views")
                wc.wait_subscribed(svc, 1 + len(fallback))
                for i, ch in enumerate(channels):
                    svc.publish(ch, json.dumps(wc.record("x", i, event="Ringing")))
                svc.publish(RawSubscriber.MARKER, "done")
                want = raw.received()
                total = 0
                for pattern, ws in zip(patterns, clients):
                    expected = want.get(pattern.encode(), [])
                    total += len(expected)
                    got = [await wc.recv(ws) for _ in expected]
                    self.assertEqual(got, expected, pattern)
                    await wc.expect_silence(ws, 0.2)
                self.assertGreater(total, 100)
                for pattern in local:
                    self.assertTrue(want.get(pattern.encode()), "no channel matched " + pattern)
            finally:
                for ws in clients:
                    await ws.close()

        try:
            asyncio.run(run())
        finally:
            raw.close()
        svc.subscription_base()
        wc.poll(lambda: svc.local_views() == 0, what="the local views to leave the index")

    def test_local_dashboards_cost_no_pattern_subscription(self):
        svc = self.svc
        master = svc.rc.current_master_port()
        svc.subscription_base()
        base_numpat = svc.rc.command(master, "PUBSUB", "NUMPAT")
        self.assertEqual(base_numpat, 2)  # "trunks:*" and "users:*"
        prefix = wc.unique("trunks")
        patterns = ["%s:b%d:*" % (prefix, i) for i in range(30)]

        async def run():
            clients = [await self._join(p) for p in patterns]
            try:
                wc.poll(lambda: metric(self.metrics_port, "realtime_shared_live_views", 'matched="process"') == 30,
                        what="30 live views matched in the process")
                self.assertEqual(svc.rc.command(master, "PUBSUB", "NUMPAT"), base_numpat)
                self.assertEqual(svc.redis_clients_of_server(master, "TYPE", "pubsub"), 1)
                for i in range(30):
                    svc.publish("%s:b%d:call" % (prefix, i), json.dumps(wc.record("c", i, event="Ringing")))
                for i, ws in enumerate(clients):
                    self.assertEqual(json.loads(await wc.recv(ws))["Time"], i)
                # A pattern outside the control subscription's channels takes a shared one.
                other = await self._join(prefix.replace("trunks:", "[t]runks:") + ":*")
                wc.poll(lambda: svc.rc.command(master, "PUBSUB", "NUMPAT") == base_numpat + 1,
                        what="the fallback subscription")
                await other.close()
            finally:
                for ws in clients:
                    await ws.close()

        asyncio.run(run())
        svc.subscription_base()
        wc.poll(lambda: metric(self.metrics_port, "realtime_shared_live_views", 'matched="process"') == 0,
                what="the local views to end")
        self.assertEqual(svc.rc.command(master, "PUBSUB", "NUMPAT"), base_numpat)


class LocalStandbyTest(unittest.TestCase):
    """Under the updater lease, held by another instance: the standby applies nothing, so the
    event published just before a view joined reaches it after its snapshot, and live events
    follow."""

    @classmethod
    def setUpClass(cls):
        def foreign_lease(rc):
            rc.master("SET", "realtime:updater:lease", "another-instance", "PX", 600000)

        cls.svc = wc.Service(settings={"redis.local_matching": True, "updater.lease": True},
                             prepare=foreign_lease)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def test_standby_view_gets_unapplied_event_then_live(self):
        svc = self.svc
        prefix = wc.unique("trunks")
        svc.store(prefix + ":stored", wc.record(prefix + ":stored", 1))
        early = json.dumps(wc.record(prefix + ":early", 2))
        live = json.dumps(wc.record(prefix + ":live", 3, event="Ringing"))
        # Received by the standby before the view joins, or after: either way it comes after the
        # snapshot, never in it.
        svc.publish(prefix + ":early", early)

        async def run():
            async with svc.connect() as ws:
                await wc.subscribe(ws, svc.tokens.mint(pattern=prefix + ":*"))
                self.assertEqual(json.loads(await wc.recv(ws))["Time"], 1)  # the snapshot
                self.assertEqual(await wc.recv(ws), early)  # not in the store: nobody applies
                wc.poll(lambda: svc.local_views() == 1, what="the local view")
                svc.publish(prefix + ":live", live)
                self.assertEqual(await wc.recv(ws), live)

        asyncio.run(run())
        self.assertEqual(svc.rc.master("EXISTS", prefix + ":early"), 0)
        wc.poll(lambda: svc.local_views() == 0, what="the local view to leave the index")


if __name__ == "__main__":
    unittest.main()
