#!/usr/bin/python3
"""Slow clients cost Redis nothing, in both subscription modes: the server reads every live view's
subscription whatever its client does, so Redis keeps no output for it (CLIENT LIST omem); a view
whose unsent bytes pass ws.send_queue_bytes is closed with 1011, live or still in its snapshot;
a client that hangs up during its snapshot is noticed; clients that keep up get every event."""

import asyncio
import json
import re
import socket
import struct
import time
import unittest

import wscommon as wc

QUEUE = 65536
# What Redis may hold for a subscriber that the server reads: a reply or two in flight.
OMEM_CEILING = 1 << 20
# A live view closed for its queue (ws.send_queue_bytes).
QUEUE_LINE = r'level=info msg="Live view \(%s\) of %s ended: more than %d bytes waiting to be sent \(ws\.send_queue_bytes\)"'


class SlowClients(wc.ServiceTest):
    shared = False

    @classmethod
    def setUpClass(cls):
        cls.settings = {"ws.send_queue_bytes": QUEUE}
        if cls.shared:
            cls.settings["redis.shared_subscriptions"] = True
        super().setUpClass()

    def pubsub_omem(self):
        """The largest output buffer Redis holds for one of the server's subscribed connections."""
        svc = self.svc
        mine = set(svc.tcp_sockets())
        listing = svc.rc.command(svc.rc.current_master_port(), "CLIENT", "LIST", "TYPE", "pubsub").decode()
        most = 0
        for line in listing.splitlines():
            f = dict(kv.split("=", 1) for kv in line.split() if "=" in kv)
            if (f.get("addr"), f.get("laddr")) in mine:
                most = max(most, int(f["omem"]))
        return most

    def wait_gone(self, addr):
        wc.poll(lambda: all(remote != addr for _, remote in self.svc.tcp_sockets()), 20,
                "the server to let go of %s" % addr, interval=0.1)

    def read_to_the_end(self, raw):
        """Every whole frame the server sent until it cut the connection."""
        frames = []
        raw.sock.settimeout(10)
        try:
            while True:
                frames.append(raw.read_frame())
        except (EOFError, ConnectionResetError):
            return frames

    def flood_until_closed(self, prefix, slow_addr, pattern, readers):
        """Publishes ~2 KB events in batches, paced by the clients in `readers` (lists that their
        tasks fill), until the slow client's view was closed for its queue and at least 8 MiB went
        out; returns (events sent, largest omem seen). Runs in a thread of its own."""
        svc = self.svc
        line = QUEUE_LINE % (re.escape(pattern), re.escape(slow_addr), QUEUE)
        pub = wc.harness.RespConnection(svc.rc.current_master_port())
        sent, total, after, seq, omem = [], 0, None, 0, 0
        try:
            while after is None or total < (8 << 20):
                self.assertLess(total, 48 << 20, "the slow client was never closed for its queue")
                out = [json.dumps(wc.record(prefix + ":live", seq + i, event="Ringing", Party="x" * 2000))
                       for i in range(16)]
                seq += len(out)
                for e in out:
                    pub.send("PUBLISH", prefix + ":live", e)
                for _ in out:
                    pub.read()
                sent += out
                total += sum(map(len, out))
                if (seq // len(out)) % 4 == 0:  # what Redis would hold back only grows: a sample in 4 will do
                    omem = max(omem, self.pubsub_omem())
                wc.poll(lambda: min(len(r) for r in readers) >= len(sent), 20, "the readers to keep up",
                        interval=0.002)
                if after is None and svc.log_lines(line):
                    after = total
        finally:
            pub.close()
        return sent, max(omem, self.pubsub_omem())

    def run_case(self, stored, read_snapshot):
        """A raw client with a tiny window subscribes and stops reading (after its snapshot, or
        before it); a client that reads subscribes to the same pattern. Events flow until the slow
        one is closed for its queue; the reader gets everything, Redis holds nothing back."""
        svc = self.svc
        prefix = wc.unique()
        pattern = prefix + ":*"
        token = svc.tokens.mint(pattern=pattern)
        args = []
        for i in range(stored):
            key = "%s:%05d" % (prefix, i)
            args += [key, json.dumps(wc.record(key, i, Party="p" * 8000))]
        if args:
            svc.rc.master("MSET", *args)
        base = svc.subscription_base()

        slow = wc.RawClient(svc.port, rcvbuf=4096)
        slow_addr = slow.local_address()
        try:
            self.assertEqual(slow.read_frame(), (0x1, b"Challenge"))
            slow.send_text(wc.credentials(token))
            self.assertEqual(slow.read_frame(), (0x1, b"Subscribing"))
            if read_snapshot:
                for _ in range(stored):
                    slow.read_frame()
            # From here on the slow client reads nothing until the server has let it go.

            async def run():
                received = []
                async with svc.connect() as ws:
                    await wc.subscribe(ws, token)
                    snapshot = [json.loads(await wc.recv(ws))["Time"] for _ in range(stored)]
                    self.assertEqual(snapshot, list(range(stored)))
                    wc.wait_subscribed(svc, base + (1 if self.shared else 2))

                    async def reader():
                        async for msg in ws:
                            received.append(msg)

                    task = asyncio.create_task(reader())
                    try:
                        sent, omem = await asyncio.to_thread(self.flood_until_closed, prefix, slow_addr,
                                                             pattern, [received])
                        self.assertFalse(task.done(), "the client that keeps up was closed")
                    finally:
                        task.cancel()
                        await asyncio.gather(task, return_exceptions=True)
                self.assertTrue(received == sent, "the client that keeps up missed or reordered events")
                return sent, omem

            sent, omem = asyncio.run(run())
            self.assertLess(omem, OMEM_CEILING, "Redis held output for a subscription of the server")
            self.assertGreaterEqual(sum(map(len, sent)), 8 * OMEM_CEILING)
            # The close frame cannot get through the full window: 2 s later the connection is cut,
            # while the client still has not read.
            svc.wait_log(r'msg="Connection closed from %s"' % re.escape(slow_addr), 20)
            self.wait_gone(slow_addr)
            frames = self.read_to_the_end(slow)
        finally:
            slow.close()
        texts = [p for op, p in frames if op == 0x1]
        others = [(op, p) for op, p in frames if op != 0x1]
        self.assertIn(others, ([], [(0x8, struct.pack(">H", 1011))]))
        # What did reach it is its stream from the start, in order: the rest of its snapshot,
        # then the live events from the first.
        unread = 0 if read_snapshot else stored
        times = [json.loads(p)["Time"] for p in texts]
        self.assertEqual(times[:unread], list(range(len(times[:unread]))))
        self.assertEqual(times[unread:], list(range(len(times) - unread)))
        wc.poll(lambda: svc.pubsub_clients() == base, 20, "the slow client's subscription gone")

    def test_live_view_that_stops_reading_is_closed_for_its_queue(self):
        self.run_case(stored=1, read_snapshot=True)

    def test_client_that_does_not_read_its_snapshot_is_closed_for_its_queue(self):
        # ~4.8 MB of snapshot, far more than the queue's bound and the socket buffers: a client
        # that reads gets it whole, the one that does not is held only by what follows it.
        self.run_case(stored=600, read_snapshot=False)

    def test_hang_up_during_the_snapshot_is_noticed(self):
        """The client stops reading in its snapshot and then hangs up (its FIN waits behind the
        unread data); nothing is published meanwhile. The server notices and cleans up."""
        svc = self.svc
        prefix = wc.unique()
        args = []
        for i in range(600):
            key = "%s:%05d" % (prefix, i)
            args += [key, json.dumps(wc.record(key, i, Party="p" * 8000))]
        svc.rc.master("MSET", *args)
        token = svc.tokens.mint(pattern=prefix + ":*")
        base = svc.subscription_base()
        raw = wc.RawClient(svc.port, rcvbuf=4096)
        addr = raw.local_address()
        try:
            self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
            raw.send_text(wc.credentials(token))
            self.assertEqual(raw.read_frame(), (0x1, b"Subscribing"))
            raw.read_frame()  # the snapshot has begun; most of it is still to be written
            raw.sock.shutdown(socket.SHUT_WR)
            svc.wait_log(r'level=info msg="Connection from %s gone during the snapshot"' % re.escape(addr), 20)
            svc.wait_log(r'msg="Connection closed from %s"' % re.escape(addr), 20)
            self.wait_gone(addr)
        finally:
            raw.close()
        wc.poll(lambda: svc.pubsub_clients() == base, 20, "the view's subscription gone")


class SlowClientsShared(SlowClients):
    shared = True


if __name__ == "__main__":
    unittest.main()
