#!/usr/bin/python3
"""What many subscribed dashboards cost: their WebSocket and their subscription each, and a
constant per I/O thread for the rest (Sentinel connections, command pool). A failover still
closes every live view with 1011, and clients that come back get a fresh snapshot. A master that
stops answering holds no connection task for ever."""

import asyncio
import json
import os
import re
import signal
import sys
import time
import unittest

import wscommon as wc

CPUS = os.cpu_count() or 1


def note(text):
    sys.stderr.write("[scale] %s\n" % text)


class ScaleTest(wc.ServiceTest):
    def footprint(self):
        """Descriptors (less the API client's own pool) and the server's connections on the
        master and the Sentinels; one look at the server's sockets for all of them."""
        svc = self.svc
        sockets = svc.tcp_sockets()
        # Both ends: another process's connection to Redis may use the same local port as one of
        # the server's connections to another peer.
        mine = set(sockets)
        api = "127.0.0.1:%d" % svc.api.port

        def listed(port, *filters):
            listing = svc.rc.command(port, "CLIENT", "LIST", *filters).decode()
            return sum(1 for m in re.finditer(r"\baddr=(\S+) laddr=(\S+)", listing)
                       if (m.group(1), m.group(2)) in mine)

        master = svc.rc.current_master_port()
        pubsub = listed(master, "TYPE", "pubsub")
        return {
            "fds": svc.fd_count() - sum(1 for _, remote in sockets if remote == api),
            "pubsub": pubsub,
            "master_other": listed(master) - pubsub,
            "sentinel": sum(listed(p) for p in svc.rc.sentinel_ports),
        }

    def settled(self):
        prints = []

        def stable():
            prints.append(self.footprint())
            return len(prints) >= 4 and all(p == prints[-1] for p in prints[-4:])

        try:
            wc.poll(stable, 60, "a stable footprint", interval=0.25)
        except AssertionError:
            note("footprints: %r" % prints[-6:])
            raise
        return prints[-1]

    async def open_views(self, n, token, into):
        async def one():
            ws = await self.svc.connect(open_timeout=30)
            await wc.subscribe(ws, token, timeout=30)
            into.append(ws)

        await asyncio.gather(*(one() for _ in range(n)))

    def test_many_views_cost_their_own_sockets_only(self):
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        first, total = max(50, 2 * CPUS), 200
        base = svc.subscription_base()

        async def run():
            views = []
            try:
                await self.open_views(first, token, views)
                wc.wait_subscribed(svc, base + first, 30)
                small = self.settled()
                small_rss = svc.rss_kib()
                await self.open_views(total - first, token, views)
                wc.wait_subscribed(svc, base + total, 30)
                big = self.settled()
                note("%d views: %r, VmRSS %d KiB; %d views: %r, VmRSS %d KiB; %d CPUs"
                     % (first, small, small_rss, total, big, svc.rss_kib(), CPUS))
                added = total - first
                # One subscription connection per view and no more.
                self.assertEqual(big["pubsub"], base + total)
                # Sentinel connections: a constant (lookup and switch watch per I/O thread, and
                # the control task's), the same for 50 views as for 200.
                # (Room for one pair more: a thread's machinery replaced meanwhile may still be
                # listed by a Sentinel for a moment.)
                for footprint in (small, big):
                    self.assertLessEqual(footprint["sentinel"], 2 * (CPUS + 1) + 2)
                # Command connections: the pools' bound, whatever the number of views.
                self.assertLessEqual(big["master_other"], 10 * CPUS + 10 * CPUS)
                # Descriptors: a WebSocket and a subscription per view, beyond what the pools
                # and the per-thread Sentinel connections (bounded above) opened meanwhile.
                pool_growth = big["master_other"] - small["master_other"]
                sentinel_growth = big["sentinel"] - small["sentinel"]
                self.assertEqual(big["fds"] - small["fds"] - pool_growth - sentinel_growth, 2 * added)
                # And every view is live.
                event = json.dumps(wc.record(prefix + ":live", 1, event="Ringing"))
                svc.publish(prefix + ":live", event)
                got = await asyncio.gather(*(wc.recv(ws, 20) for ws in views))
                self.assertEqual(set(got), {event})
            finally:
                await asyncio.gather(*(ws.close() for ws in views), return_exceptions=True)

        asyncio.run(run())
        wc.poll(lambda: svc.pubsub_clients() == base, 30, "the views' subscriptions to go")

    def test_failover_closes_every_view_and_returning_clients_get_a_snapshot(self):
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        stored = wc.record(prefix + ":a", 7)
        svc.store(prefix + ":a", stored)
        wc.poll(lambda: svc.rc.replica("GET", prefix + ":a") is not None, 20, "the record on the replica")
        n = 40
        base = svc.subscription_base()

        async def run():
            views = []
            await self.open_views(n, token, views)
            for ws in views:
                self.assertEqual(json.loads(await wc.recv(ws)), stored)
            wc.wait_subscribed(svc, base + n, 30)
            svc.rc.failover()
            results = await asyncio.gather(*(wc.closed_code(ws, 30) for ws in views))
            self.assertEqual([code for code, _ in results], [1011] * n)
            # Back again: a fresh snapshot from the new master, and live events from it.
            back = []
            try:
                async def one():
                    ws = await svc.connect()
                    await wc.subscribe(ws, token)
                    self.assertEqual(json.loads(await wc.recv(ws)), stored)
                    back.append(ws)

                await asyncio.gather(*(one() for _ in range(n)))
                wc.wait_subscribed(svc, base + n, 30)
                event = json.dumps(wc.record(prefix + ":a", 8, event="Ringing"))
                svc.publish(prefix + ":a", event)
                for ws in back:
                    self.assertEqual(await wc.recv(ws), event)
            finally:
                await asyncio.gather(*(ws.close() for ws in back), return_exceptions=True)

        asyncio.run(run())


class SlowFailoverCluster(wc.harness.RedisCluster):
    """Sentinels that take ten minutes to call a master down: a stopped master stays master."""

    def _sentinel_argv(self, port):
        argv = super()._sentinel_argv(port)
        with open(argv[1]) as f:
            conf = f.read()
        conf = conf.replace("down-after-milliseconds %s 1000" % self.master_name,
                            "down-after-milliseconds %s 600000" % self.master_name)
        with open(argv[1], "w") as f:
            f.write(conf)
        return argv


class HungMasterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        plain = wc.harness.RedisCluster
        wc.harness.RedisCluster = SlowFailoverCluster
        try:
            cls.svc = wc.Service()
        finally:
            wc.harness.RedisCluster = plain

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def test_close_answered_while_the_master_does_not_answer(self):
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        master = svc.rc.procs[svc.rc.master_port]

        async def run():
            ws = await svc.connect(close_timeout=60)
            self.assertEqual(await wc.recv(ws), "Challenge")
            addr = "%s:%d" % ws.local_address[:2]
            master.send_signal(signal.SIGSTOP)
            try:
                await ws.send(wc.credentials(token))
                self.assertEqual(await wc.recv(ws), "Subscribing")
                await asyncio.sleep(0.5)  # the server waits for the subscription's confirmation
                started = time.monotonic()
                # The confirmation's read limit (3 s), then the snapshot's commands with their
                # limits and retries (4 x 3 s): far from for ever.
                await asyncio.wait_for(ws.close(), 30)
                took = time.monotonic() - started
                note("close answered %.1f s after it was sent, with the master stopped" % took)
                self.assertIsNotNone(ws.close_rcvd, "the server never answered the close")
                svc.wait_log(r"Connection closed from " + re.escape(addr), 10)
                svc.wait_log(r"Error receiving message from Redis: .*i/o timeout", 10)
            finally:
                master.send_signal(signal.SIGCONT)

        asyncio.run(run())
        self.assertTrue(svc.srv.running, svc.srv.stderr)


if __name__ == "__main__":
    unittest.main()
