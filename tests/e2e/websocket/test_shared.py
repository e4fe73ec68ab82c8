#!/usr/bin/python3
"""Shared pattern subscriptions (redis.shared_subscriptions: true): one subscription on the
master per distinct pattern in use, counted over every live view of every connection; each client
still sees "Subscribing", its snapshot and then every event of its pattern, in order; a client
that stops reading is closed alone once its queue passes ws.send_queue_bytes; a lost subscription
closes every live view of its pattern with 1011, and clients that come back start afresh."""

import asyncio
import json
import re
import struct
import sys
import threading
import time
import unittest

import wscommon as wc

SHARED = {"redis.shared_subscriptions": True}
# The control task's own subscription: one connection holding "trunks:*" and "users:*".
CONTROL_CONNECTIONS, CONTROL_PATTERNS = 1, 2
# A live view closed for its queue (ws.send_queue_bytes).
QUEUE_LINE = r'level=info msg="Live view \(.*ws\.send_queue_bytes'


class Publisher:
    """One connection to the current master; a batch of PUBLISH goes out pipelined and the
    receiver counts come back in order."""

    def __init__(self, svc):
        self.conn = wc.harness.RespConnection(svc.rc.current_master_port())

    def publish(self, pairs):
        for channel, payload in pairs:
            self.conn.send("PUBLISH", channel, payload)
        return [self.conn.read() for _ in pairs]

    def close(self):
        self.conn.close()


def address(ws):
    return "%s:%d" % ws.local_address[:2]


class SharedTestBase(wc.ServiceTest):
    settings = SHARED

    def subscriptions(self):
        """(the server's subscribed connections on the master, distinct patterns on the master)."""
        svc = self.svc
        return svc.pubsub_clients(), svc.rc.master("PUBSUB", "NUMPAT")

    def wait_patterns(self, n, timeout=20):
        """Until the server holds exactly one subscription per pattern for `n` patterns beside the
        control task's."""
        want = (CONTROL_CONNECTIONS + n, CONTROL_PATTERNS + n)
        seen = []

        def exact():
            seen.append(self.subscriptions())
            return seen[-1] == want

        try:
            wc.poll(exact, timeout, "subscriptions for %d patterns" % n, interval=0.1)
        except AssertionError:
            raise AssertionError("want (connections, patterns) %r beside nothing else, last seen %r"
                                 % (want, seen[-1]))

    def assert_patterns(self, n):
        self.assertEqual(self.subscriptions(), (CONTROL_CONNECTIONS + n, CONTROL_PATTERNS + n))

    def wait_gone(self, *addresses):
        """Until the server holds no socket to these client addresses: their clean-up has run."""
        addrs = set(addresses)
        wc.poll(lambda: not addrs & {remote for _, remote in self.svc.tcp_sockets()}, 20,
                "the server to let go of %s" % sorted(addrs), interval=0.1)

    def stored_pattern(self):
        """A fresh pattern, a token for it and the one record stored under it."""
        prefix = wc.unique()
        token = self.svc.tokens.mint(pattern=prefix + ":*")
        stored = wc.record(prefix + ":stored", 1)
        self.svc.store(prefix + ":stored", stored)
        return prefix, token, stored

    async def open_view(self, token, snapshot=None):
        ws = await self.svc.connect(open_timeout=30)
        await wc.subscribe(ws, token, timeout=30)
        if snapshot is not None:
            self.assertEqual(json.loads(await wc.recv(ws, 30)), snapshot)
        return ws

    async def recv_n(self, ws, n, timeout=20):
        return [await wc.recv(ws, timeout) for _ in range(n)]

    def setUp(self):
        super().setUp()
        # Every test starts from the control subscription alone.
        self.wait_patterns(0)

    def tearDown(self):
        super().tearDown()
        self.wait_patterns(0)


class FanOutTest(SharedTestBase):
    def test_one_subscription_per_pattern_whatever_the_clients(self):
        svc = self.svc
        prefixes = [wc.unique() for _ in range(3)]
        sizes = [34, 33, 33]
        tokens = {p: svc.tokens.mint(pattern=p + ":*") for p in prefixes}
        stored = {p: wc.record(p + ":stored", 1) for p in prefixes}
        for p in prefixes:
            svc.store(p + ":stored", stored[p])

        def events_for(p, tag, n):
            return [json.dumps(wc.record("%s:c%d" % (p, i % 4), 100 + i, event=tag)) for i in range(n)]

        async def run():
            views = {p: [] for p in prefixes}

            async def one(p):
                views[p].append(await self.open_view(tokens[p], stored[p]))

            pub = Publisher(svc)
            try:
                await asyncio.gather(*(one(p) for p, n in zip(prefixes, sizes) for _ in range(n)))
                self.wait_patterns(3)

                # Interleaved over the patterns, one pipeline: each PUBLISH reaches exactly one
                # subscriber (the pattern's shared subscription), each client gets all of its own
                # pattern's, in order, and then the marker published last: nothing of the others.
                per = {p: events_for(p, "Ringing", 20) for p in prefixes}
                mixed = [(json.loads(per[p][i])["ID"], p, per[p][i]) for i in range(20) for p in prefixes]
                counts = pub.publish([("%s:%s" % (p, cid), e) for cid, p, e in mixed])
                self.assertEqual(counts, [1] * len(mixed))
                markers = {p: events_for(p, "Marker", 1)[0] for p in prefixes}
                self.assertEqual(pub.publish([(p + ":marker", markers[p]) for p in prefixes]), [1] * 3)
                for p in prefixes:
                    got = await asyncio.gather(*(self.recv_n(ws, 21) for ws in views[p]))
                    for g in got:
                        self.assertEqual(g, per[p] + [markers[p]])

                # All but one client of the first pattern leave: its subscription stays and the
                # one left still gets every event.
                first, rest = prefixes[0], prefixes[1:]
                leaving, last = views[first][:-1], views[first][-1]
                gone = [address(ws) for ws in leaving]
                await asyncio.gather(*(ws.close() for ws in leaving))
                views[first] = [last]
                self.wait_gone(*gone)
                self.assert_patterns(3)
                e = events_for(first, "Answer", 1)[0]
                self.assertEqual(pub.publish([(first + ":c0", e)]), [1])
                self.assertEqual(await wc.recv(last), e)

                # The last one leaves: that pattern's subscription goes, the others' stay.
                await last.close()
                views[first] = []
                self.wait_patterns(2)
                self.assertEqual(pub.publish([(first + ":c0", e)]), [0])
                later = {p: events_for(p, "Hangup", 3) for p in rest}
                self.assertEqual(pub.publish([(p + ":c1", x) for p in rest for x in later[p]]), [1] * 6)
                for p in rest:
                    got = await asyncio.gather(*(self.recv_n(ws, 3) for ws in views[p]))
                    self.assertEqual(got, [later[p]] * len(views[p]))
            finally:
                pub.close()
                await asyncio.gather(*(ws.close() for vs in views.values() for ws in vs),
                                     return_exceptions=True)

        asyncio.run(run())

    def test_reference_counted_over_views_and_connections(self):
        """A connection with two live views of a pattern (two credentials messages) and two
        other clients of it: whoever leaves, the others keep every event (the two-view
        connection each one twice), and the subscription goes with the last view only, however
        each one leaves. A client that comes after that gets a subscription afresh."""
        svc = self.svc

        async def close_frame(ws):
            await ws.close()

        async def drop(ws):
            ws.transport.abort()
            await ws.wait_closed()  # the socket goes on the loop's next turn

        async def refused(ws):
            await ws.send("not a credentials message")
            await wc.closed_code(ws)

        ways = [close_frame, drop, refused]
        orders = [("double", "b", "c"), ("b", "double", "c"), ("b", "c", "double")]
        for turn, order in enumerate(orders):
            leave = {name: ways[(turn + i) % len(ways)] for i, name in enumerate(order)}
            with self.subTest(leaving=[(name, leave[name].__name__) for name in order]):
                prefix = wc.unique()
                token = svc.tokens.mint(pattern=prefix + ":*")
                seq = iter(range(1000))

                def event():
                    return json.dumps(wc.record(prefix + ":a", next(seq), event="Ringing"))

                async def run():
                    clients = {}
                    pub = Publisher(svc)
                    try:
                        clients["double"] = await self.open_view(token)
                        await clients["double"].send(wc.credentials(token))
                        self.assertEqual(await wc.recv(clients["double"]), "Subscribing")
                        clients["b"] = await self.open_view(token)
                        clients["c"] = await self.open_view(token)
                        self.wait_patterns(1)
                        for name in order:
                            e = event()
                            self.assertEqual(pub.publish([(prefix + ":a", e)]), [1])
                            for other, ws in clients.items():
                                times = 2 if other == "double" else 1
                                self.assertEqual(await self.recv_n(ws, times), [e] * times, other)
                            ws = clients.pop(name)
                            gone = address(ws)
                            await leave[name](ws)
                            self.wait_gone(gone)
                            if clients:
                                self.assert_patterns(1)
                        self.wait_patterns(0)
                        self.assertEqual(pub.publish([(prefix + ":a", event())]), [0])

                        # Afresh: a new client of the same pattern is live again.
                        clients["new"] = await self.open_view(token)
                        self.wait_patterns(1)
                        e = event()
                        self.assertEqual(pub.publish([(prefix + ":a", e)]), [1])
                        self.assertEqual(await wc.recv(clients["new"]), e)
                        await wc.expect_silence(clients["new"], 0.3)  # once, not more
                    finally:
                        pub.close()
                        await asyncio.gather(*(ws.close() for ws in clients.values()), return_exceptions=True)

                asyncio.run(run())
                self.wait_patterns(0)

    def test_no_event_lost_between_snapshot_and_live(self):
        """The snapshot is read after the pattern's subscription is confirmed: whatever is
        published once the first snapshot message arrived reaches the client live, after the
        snapshot, whether it is the pattern's first view or joins one already subscribed."""
        svc = self.svc
        for name, others in [("first view of its pattern", 0), ("joining a subscribed pattern", 2)]:
            with self.subTest(name):
                prefix = wc.unique()
                # Larger than a small receive window: the server is still writing the snapshot
                # while the events are published.
                count, pad = 400, "p" * 4000
                args = []
                for i in range(count):
                    key = "%s:%04d" % (prefix, i)
                    args += [key, json.dumps(wc.record(key, (i * 7919) % count, Party=pad))]
                svc.rc.master("MSET", *args)
                token = svc.tokens.mint(pattern=prefix + ":*")
                events = [json.dumps(wc.record(prefix + ":live", 100000 + i, event="Ringing")) for i in range(200)]

                async def run():
                    earlier = []
                    pub = Publisher(svc)
                    raw = None
                    try:
                        for _ in range(others):
                            ws = await self.open_view(token)
                            await self.recv_n(ws, count)
                            earlier.append(ws)
                        raw = wc.RawClient(svc.port, rcvbuf=8192)
                        self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
                        raw.send_text(wc.credentials(token))
                        self.assertEqual(raw.read_frame(), (0x1, b"Subscribing"))
                        got = [raw.read_frame()]
                        self.assertEqual(pub.publish([(prefix + ":live", e) for e in events]), [1] * len(events))
                        got += [raw.read_frame() for _ in range(count - 1 + len(events))]
                        self.assertTrue(all(op == 0x1 for op, _ in got))
                        times = [json.loads(p)["Time"] for _, p in got[:count]]
                        self.assertEqual(times, sorted(times))
                        self.assertEqual(len(set(times)), count)
                        self.assertEqual([p.decode() for _, p in got[count:]], events)
                        for ws in earlier:
                            self.assertEqual(await self.recv_n(ws, len(events)), events)
                        self.wait_patterns(1)
                    finally:
                        pub.close()
                        if raw:
                            raw.close()
                        await asyncio.gather(*(ws.close() for ws in earlier), return_exceptions=True)

                asyncio.run(run())
                svc.rc.master("DEL", *args[::2])
                self.wait_patterns(0)


    def test_clients_joining_while_events_flow(self):
        """Clients of a new pattern arrive at once while its events flow: the first of them makes
        the subscription, the others join it, pending or confirmed. Each gets its snapshot
        first, and then a gapless run of the events that lasts to the end and holds every event
        published after its snapshot arrived."""
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        stored = wc.record(prefix + ":stored", 1)
        svc.store(prefix + ":stored", stored)
        clients = 20
        done = [0]  # publishes whose reply came back
        stop = threading.Event()

        def publisher():
            conn = wc.harness.RespConnection(svc.rc.current_master_port())
            try:
                while not stop.is_set() and done[0] < 20000:
                    conn.call("PUBLISH", prefix + ":live", json.dumps(wc.record(prefix + ":live", done[0])))
                    done[0] += 1
                    time.sleep(0.001)
            finally:
                conn.close()

        async def run():
            thread = threading.Thread(target=publisher, daemon=True)
            views = []

            async def one():
                ws = await self.open_view(token, stored)
                views.append((ws, done[0]))

            thread.start()
            try:
                await asyncio.gather(*(one() for _ in range(clients)))
                await asyncio.sleep(0.2)
            finally:
                stop.set()
                thread.join(10)
            try:
                end = done[0]
                pub = Publisher(svc)
                try:
                    marker = json.dumps(wc.record(prefix + ":live", end))
                    self.assertEqual(pub.publish([(prefix + ":live", marker)]), [1])
                finally:
                    pub.close()
                for ws, seen_at in views:
                    times = []
                    while not times or times[-1] != end:
                        times.append(json.loads(await wc.recv(ws))["Time"])
                    # `seen_at` publishes had their reply when the snapshot arrived; the next one
                    # may have been in flight, any later one was sent after it.
                    self.assertLessEqual(times[0], seen_at + 1, "events published after the snapshot arrived are missing")
                    self.assertEqual(times, list(range(times[0], end + 1)))
            finally:
                await asyncio.gather(*(ws.close() for ws, _ in views), return_exceptions=True)

        asyncio.run(run())


class SlowReaderTest(SharedTestBase):
    QUEUE = 65536
    settings = dict(SHARED, **{"ws.send_queue_bytes": QUEUE})

    def read_to_the_end(self, raw):
        """Every whole frame the server sent until it cut the connection, and whether the
        stream ended between frames."""
        frames = []
        try:
            while True:
                frames.append(raw.read_frame())
        except (EOFError, ConnectionResetError):
            return frames, raw.buf == b""

    def peak_rss_reset(self):
        """Resets the server's peak RSS (VmHWM); False where the kernel does not let us."""
        try:
            with open("/proc/%d/clear_refs" % self.svc.pid, "w") as f:
                f.write("5")
            return True
        except OSError:
            return False

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.svc.pid) as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))

    def test_client_that_stops_reading_is_closed_alone(self):
        svc = self.svc
        prefix, token, stored = self.stored_pattern()
        queue_line = QUEUE_LINE
        lines_before = len(svc.log_lines(queue_line))
        pad = "x" * 2000
        batch = 16  # ~32 KiB: below the queue bound, so a reader that keeps up never nears it
        least, most = 8 << 20, 48 << 20  # bytes: past the bound and any kernel buffers; a cap

        slow = wc.RawClient(svc.port, rcvbuf=4096)
        slow_addr = slow.local_address()
        try:
            self.assertEqual(slow.read_frame(), (0x1, b"Challenge"))
            slow.send_text(wc.credentials(token))
            self.assertEqual(slow.read_frame(), (0x1, b"Subscribing"))
            op, snap = slow.read_frame()
            self.assertEqual((op, json.loads(snap)), (0x1, stored))
            # From here on the slow client reads nothing until the server has let it go.

            async def run():
                fast = [await self.open_view(token, stored) for _ in range(3)]
                received = [[] for _ in fast]

                async def reader(ws, into):
                    async for msg in ws:
                        into.append(msg)

                readers = [asyncio.create_task(reader(ws, into)) for ws, into in zip(fast, received)]
                pub = Publisher(svc)
                try:
                    self.wait_patterns(1)
                    measure = not svc.sanitized() and self.peak_rss_reset()
                    rss_before = svc.rss_kib()
                    sent, total, closed_at, seq = [], 0, None, 0

                    async def caught_up(timeout=20):
                        deadline = time.monotonic() + timeout
                        while min(len(r) for r in received) < len(sent):
                            for t in readers:
                                if t.done():
                                    raise AssertionError("a reader that keeps up was closed (%r), after %d of %d"
                                                         % (t.exception(), len(received[readers.index(t)]), len(sent)))
                            if time.monotonic() > deadline:
                                raise AssertionError("readers stuck at %r of %d" % ([len(r) for r in received], len(sent)))
                            await asyncio.sleep(0.002)

                    # Batches paced by the readers that keep up, until the slow one was closed
                    # for its queue and at least `least` bytes went out; then more still.
                    extra = 0
                    while extra < 50:
                        self.assertLess(total, most, "the slow client was never closed for its queue")
                        out = []
                        for _ in range(batch):
                            out.append(json.dumps(wc.record(prefix + ":a", seq, event="Ringing", Party=pad)))
                            seq += 1
                        self.assertEqual(pub.publish([(prefix + ":a", e) for e in out]), [1] * batch)
                        sent += out
                        total += sum(len(e) for e in out)
                        await caught_up()
                        if closed_at is None and len(svc.log_lines(queue_line)) > lines_before:
                            closed_at = total
                        if closed_at is not None and total >= least:
                            extra += 1
                    peak = self.peak_rss_kib() if measure else None
                    sys.stderr.write("[shared] slow client closed after %d KiB published; %d KiB in all; "
                                        "VmRSS %d KiB before, peak %s KiB\n"
                                        % (closed_at >> 10, total >> 10, rss_before, peak))

                    for r in received:
                        self.assertEqual(len(r), len(sent))
                        self.assertTrue(r == sent, "a reader that keeps up missed or reordered events")
                    self.assertTrue(all(ws.open for ws in fast))
                    if measure:
                        # Memory held for the client that does not read is bounded by its queue,
                        # not by what was published.
                        self.assertLess((peak - rss_before) << 10, total // 4)
                finally:
                    pub.close()
                    await asyncio.gather(*(ws.close() for ws in fast), return_exceptions=True)
                    await asyncio.gather(*readers, return_exceptions=True)

            asyncio.run(run())
            self.assertEqual(len(svc.log_lines(queue_line)) - lines_before, 1, "only the slow view closed for its queue")
            # The close frame could not get through a full window; 2 s later the connection is cut.
            svc.wait_log(r'msg="Connection closed from %s"' % re.escape(slow_addr), 20)
            self.wait_gone(slow_addr)
            frames, between = self.read_to_the_end(slow)
        finally:
            slow.close()
        data = [payload.decode() for op, payload in frames if op == 0x1]
        others = [(op, payload) for op, payload in frames if op != 0x1]
        self.assertIn(others, ([], [(0x8, struct.pack(">H", 1011))]))
        if others:
            self.assertEqual(frames[-1][0], 0x8, "nothing after the close frame")
            self.assertTrue(between)
        # What did reach it is the stream from its start, in order.
        self.assertEqual([json.loads(d)["Time"] for d in data], list(range(len(data))))


class LargeEventTest(SharedTestBase):
    QUEUE = 65536
    settings = dict(SHARED, **{"ws.send_queue_bytes": QUEUE})

    def test_an_event_larger_than_the_queue_bound_reaches_readers_that_keep_up(self):
        svc = self.svc
        prefix, token, stored = self.stored_pattern()
        lines_before = len(svc.log_lines(QUEUE_LINE))

        async def run():
            views = [await self.open_view(token, stored) for _ in range(4)]
            pub = Publisher(svc)
            try:
                self.wait_patterns(1)
                for i, size in enumerate((self.QUEUE + 1, 4 * self.QUEUE, 16 * self.QUEUE)):
                    event = json.dumps(wc.record(prefix + ":big", 10 + i, event="Ringing", Party="x" * size))
                    self.assertEqual(pub.publish([(prefix + ":big", event)]), [1])
                    for ws in views:
                        self.assertEqual(await wc.recv(ws, 20), event)
                # What waits behind a large one is still bounded: small ones go through too.
                small = [json.dumps(wc.record(prefix + ":small", 20 + i)) for i in range(8)]
                self.assertEqual(pub.publish([(prefix + ":small", e) for e in small]), [1] * len(small))
                for ws in views:
                    self.assertEqual(await self.recv_n(ws, len(small)), small)
                    self.assertTrue(ws.open)
            finally:
                pub.close()
                await asyncio.gather(*(ws.close() for ws in views), return_exceptions=True)

        asyncio.run(run())
        self.assertEqual(len(svc.log_lines(QUEUE_LINE)), lines_before, "a view that keeps up was closed for its queue")


class LostSubscriptionTest(SharedTestBase):
    def _lose_and_return(self, breaker, needs_replica):
        svc = self.svc
        prefixes = [wc.unique() for _ in range(2)]
        tokens = {p: svc.tokens.mint(pattern=p + ":*") for p in prefixes}
        stored = {p: wc.record(p + ":stored", 5) for p in prefixes}
        for p in prefixes:
            svc.store(p + ":stored", stored[p])
        if needs_replica:
            for p in prefixes:
                wc.poll(lambda: svc.rc.replica("GET", p + ":stored") is not None, 20, "the record on the replica")
        lost_line = r'level=error msg="Error receiving message from Redis: '
        per_pattern = 10

        async def run():
            views = []
            both = None
            try:
                for p in prefixes:
                    views += [await self.open_view(tokens[p], stored[p]) for _ in range(per_pattern)]
                # One connection with a live view on each pattern: one close for both.
                both = await self.open_view(tokens[prefixes[0]], stored[prefixes[0]])
                await both.send(wc.credentials(tokens[prefixes[1]]))
                self.assertEqual(await wc.recv(both), "Subscribing")
                self.assertEqual(json.loads(await wc.recv(both)), stored[prefixes[1]])
                views.append(both)
                self.wait_patterns(2)
                addresses = [address(ws) for ws in views]
                before = len(svc.log_lines(lost_line))
                breaker()
                results = await asyncio.gather(*(wc.closed_code(ws, 30) for ws in views))
                self.assertEqual(results, [(1011, [])] * len(views))
                # A line for each view of one pattern, and at least one for the connection with
                # both: it is closed at the loss it sees first, and when its clean-up runs before
                # the other pattern's reader has met the end of its own subscription, that view
                # has already left and has nothing more to lose.
                singles = len(views) - 1
                wc.poll(lambda: len(svc.log_lines(lost_line)) - before >= singles + 1, 20,
                        "an \"Error receiving message from Redis\" line for each of %d connections" % len(views))
            finally:
                await asyncio.gather(*(ws.close() for ws in views), return_exceptions=True)
            self.wait_gone(*addresses)
            self.assertLessEqual(len(svc.log_lines(lost_line)) - before, singles + 2, "a view's loss logged twice")

            # Back: a fresh snapshot from whatever master serves now, then live events, on one
            # new subscription per pattern.
            wc.poll(lambda: all(svc.rc.master("EXISTS", p + ":stored") == 1 for p in prefixes), 30,
                    "the records on the current master")
            back = {p: [] for p in prefixes}
            pub = None
            try:
                for p in prefixes:
                    back[p] = await asyncio.gather(*(self.open_view(tokens[p], stored[p]) for _ in range(per_pattern)))
                self.wait_patterns(2)
                pub = Publisher(svc)
                events = {p: [json.dumps(wc.record(p + ":stored", 6 + i, event="Ringing")) for i in range(5)]
                          for p in prefixes}
                self.assertEqual(pub.publish([(p + ":stored", e) for i in range(5) for p in prefixes
                                              for e in [events[p][i]]]), [1] * 10)
                for p in prefixes:
                    got = await asyncio.gather(*(self.recv_n(ws, 5) for ws in back[p]))
                    self.assertEqual(got, [events[p]] * per_pattern)
            finally:
                if pub:
                    pub.close()
                await asyncio.gather(*(ws.close() for vs in back.values() for ws in vs), return_exceptions=True)

        asyncio.run(run())
        for p in prefixes:
            svc.rc.master("DEL", p + ":stored")

    def test_killed_subscription_connections(self):
        self._lose_and_return(lambda: self.svc.rc.master("CLIENT", "KILL", "TYPE", "pubsub"), False)

    def test_failover(self):
        self._lose_and_return(lambda: self.svc.rc.failover(timeout=30), True)


if __name__ == "__main__":
    unittest.main()
