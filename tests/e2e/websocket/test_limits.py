#!/usr/bin/python3
"""What bounds a client before and after its credentials: the deadline for the first credentials
message, the bound on pending connections (in all and per source address), and the cap on
subscriptions per connection."""

import asyncio
import json
import re
import socket
import struct
import time
import unittest

import websockets

import wscommon as wc


class SettingsService(wc.Service):
    """The usual service, with extra "ws:" settings in its configuration file."""

    def __init__(self, **ws_settings):
        extra = "".join("  %s: %s\n" % kv for kv in ws_settings.items())
        base = wc.harness.Server

        class Server(base):
            def write(self, name, data, mode=None):
                if name == "config.yaml":
                    data = data.replace("ws:\n", "ws:\n" + extra, 1)
                return super().write(name, data, mode)

        wc.harness.Server = Server
        try:
            super().__init__()
        finally:
            wc.harness.Server = base


class LimitsTestBase(wc.ServiceTest):
    settings = {}

    @classmethod
    def setUpClass(cls):
        cls.svc = SettingsService(**cls.settings)


class AuthDeadlineTest(LimitsTestBase):
    settings = {"auth_timeout": "1s", "max_subscriptions": 2}

    def test_no_credentials_in_time_closes_with_1008(self):
        """Silence, binary messages only, or a credentials message that never completes: the
        deadline counts from "Challenge" and is not moved by anything but a text message."""

        def silent(raw):
            pass

        def binary_only(raw):
            for _ in range(4):
                raw.send_frame(0x2, b"keepalive")
                time.sleep(0.3)

        def trickled(raw):
            # A frame head announcing 1000 bytes, then a few of them, slowly.
            raw.sock.sendall(bytes([0x81, 0xFE]) + struct.pack(">H", 1000) + b"mask")
            for _ in range(4):
                raw.sock.sendall(b"x")
                time.sleep(0.3)

        for case in (silent, binary_only, trickled):
            with self.subTest(case.__name__):
                raw = wc.RawClient(self.svc.port)
                local = raw.local_address()
                try:
                    self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
                    case(raw)
                    self.assertEqual(raw.read_frame(), (0x8, struct.pack(">H", 1008)))
                    self.assertTrue(raw.read_until_eof())
                finally:
                    raw.close()
                line = 'level=info msg="Connection from %s closed: no credentials within 1s"' % re.escape(local)
                self.svc.wait_log(line)
                closed = self.svc.wait_log(r'msg="Connection closed from %s"' % re.escape(local))
                self.assertEqual(len(self.svc.log_lines(line)), 1)
                # Ended by us, not by a failed read.
                self.assertNotIn("Error reading message", closed)

    def test_accepted_client_stays_past_the_deadline(self):
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        event = json.dumps(wc.record(prefix + ":a", 7, event="Ringing"))

        async def run():
            base = svc.subscription_base()
            async with svc.connect() as ws:
                await wc.subscribe(ws, token)
                wc.wait_subscribed(svc, base + 1)
                await asyncio.sleep(2.5)  # well past the deadline of 1 s
                svc.publish(prefix + ":a", event)
                self.assertEqual(await wc.recv(ws), event)

        asyncio.run(run())

    def test_subscriptions_past_the_cap_are_refused(self):
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        event = json.dumps(wc.record(prefix + ":a", 8, event="Ringing"))

        async def run():
            base = svc.subscription_base()
            async with svc.connect() as ws:
                local = "%s:%d" % ws.local_address[:2]
                await wc.subscribe(ws, token)
                await ws.send(wc.credentials(token))
                self.assertEqual(await wc.recv(ws), "Subscribing")
                wc.wait_subscribed(svc, base + 2)
                svc.publish(prefix + ":a", event)
                self.assertEqual([await wc.recv(ws), await wc.recv(ws)], [event, event])
                await ws.send(wc.credentials(token))
                code, seen = await wc.closed_code(ws)
                self.assertEqual((code, seen), (1008, ["Challenge"]))
            svc.wait_log(r'level=error msg="Refused credentials from %s: the connection has 2 subscriptions, '
                         r'the cap of ws.max_subscriptions"' % re.escape(local))
            wc.poll(lambda: svc.pubsub_clients() <= base, what="the subscriptions to end")

        asyncio.run(run())
        # Two lookups only: the message past the cap never reached the API.
        self.assertEqual(sum(1 for r in svc.api.requests if r["authorization"] == "Bearer " + token), 2)


EVICTION_LINE = r"level=warning msg=\"Closed \d+ pending connection"


class PendingBoundTest(LimitsTestBase):
    settings = {"max_pending": 4, "max_pending_per_ip": 2}

    def tcp_from(self, source):
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", self.svc.port))
        return s

    @staticmethod
    def closed(s, wait=0.5):
        """Closed by the server without a byte (True), or still waiting for its handshake."""
        s.settimeout(wait)
        try:
            return s.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def evictions_logged(self):
        total = 0
        for line in self.svc.log_lines(EVICTION_LINE):
            total += int(re.search(r"Closed (\d+) pending", line).group(1))
        return total

    async def challenged_from(self, source):
        """A WebSocket client from `source` that got its "Challenge", or None when it did not."""
        try:
            ws = await self.svc.connect(local_addr=(source, 0), open_timeout=5)
        except Exception:  # closed before the upgrade: the handshake fails however the library sees it
            return None
        try:
            if await wc.recv(ws, 5) == "Challenge":
                return ws
        except Exception:
            pass
        await ws.close()
        return None

    async def poll_challenged(self, source, what, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            ws = await self.challenged_from(source)
            if ws is not None:
                return ws
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            await asyncio.sleep(0.1)

    def settle(self):
        async def run():
            # Nothing of the start-up's probes or an earlier test's connections is pending any more:
            # four newer ones fill the bound, and once they are gone nobody is pending.
            ws = [await self.poll_challenged("127.0.0.%d" % (9 + i), "a first connection") for i in range(4)]
            for w in ws:
                local = "%s:%d" % w.local_address[:2]
                await w.close()
                self.svc.wait_log(r'msg="Connection closed from %s"' % re.escape(local))

        asyncio.run(run())
        # Evictions that were needed for that are written within the warning's second.
        time.sleep(1.2)

    def test_past_the_bound_the_oldest_pending_connection_is_closed(self):
        """A new connection past a bound is let in and the oldest pending one (of its address, for
        the bound per address) is closed instead, without a line per connection."""
        svc = self.svc
        self.settle()
        before = self.evictions_logged()
        lines_before = len(svc.log_lines(EVICTION_LINE))
        started = time.monotonic()
        held = []
        try:
            # Two from one address fill its share; a third from it closes the first of them.
            a1, a2 = self.tcp_from("127.0.0.2"), self.tcp_from("127.0.0.2")
            a3 = self.tcp_from("127.0.0.2")
            self.assertTrue(self.closed(a1, 5))
            # It keeps its place in the bound until the server has closed its socket.
            a1_addr = "%s:%d" % a1.getsockname()[:2]
            wc.poll(lambda: a1_addr not in {remote for _, remote in svc.tcp_sockets()}, 10, "a1's socket closed")
            held += [a2, a3]
            # Two from another address fill the bound of 4 in all; nobody is closed for them.
            held += [self.tcp_from("127.0.0.3"), self.tcp_from("127.0.0.3")]
            self.assertFalse(any(self.closed(s, 0.2) for s in held))
            # Each of 20 more closes the oldest pending one: all held ones and the burst's first 16.
            burst = [self.tcp_from("127.0.0.%d" % (4 + i % 3)) for i in range(20)]
            self.assertEqual([self.closed(s, 5) for s in held + burst[:16]], [True] * 20)
            self.assertFalse(any(self.closed(s, 0.2) for s in burst[16:]))
            held += burst
            try:
                wc.poll(lambda: self.evictions_logged() - before == 21, 10, "21 evictions in the warning lines")
            except AssertionError:
                raise AssertionError("%d evictions logged, not 21" % (self.evictions_logged() - before))
            lines = svc.log_lines(EVICTION_LINE)
            # At most a line a second (and the one that reports the last of them).
            self.assertLessEqual(len(lines) - lines_before, 2 + int(time.monotonic() - started), lines)
            self.assertRegex(lines[-1], r"\d+ at the bound of 4 pending \(ws\.max_pending\), \d+ at the bound of 2 "
                                        r"pending per address \(ws\.max_pending_per_ip\)")
            # The per-address eviction of a1 among them.
            self.assertTrue(any(re.search(r"[1-9]\d* at the bound of 2 pending per address", l)
                                for l in lines[lines_before:]), lines)
            # Closed ones say nothing of their own (no "closed before a request" per connection).
            locals_ = {"%s:%d" % s.getsockname()[:2] for s in held[:-4] + [a1]}
            said = [l for l in svc.log_lines(r"closed before a request")
                    if re.search(r"from (\S+?) closed", l).group(1) in locals_]
            self.assertEqual(said, [])
        finally:
            for s in held:
                s.close()

    def test_a_real_client_gets_through_a_full_bound(self):
        """Idle connections hold the bound; a real client is still served, and an upgraded one
        that has sent no credentials yet is the one closed, with 1008, once it is the oldest."""
        svc = self.svc
        token = svc.tokens.mint(pattern=wc.unique() + ":*")
        self.settle()
        held = []
        try:
            async def run():
                waiting = await self.poll_challenged("127.0.0.7", "an upgraded client")
                waiting_local = "%s:%d" % waiting.local_address[:2]
                held.extend(self.tcp_from("127.0.0.%d" % (3 + i % 3)) for i in range(3))
                # The bound is full: the client's place is the oldest, so the next one takes it.
                ws = await self.challenged_from("127.0.0.2")
                self.assertIsNotNone(ws, "a client past a full bound was not served")
                self.assertEqual(await wc.closed_code(waiting, 5), (1008, []))
                svc.wait_log(r'level=info msg="Connection from %s closed: still pending when a newer connection '
                             r'needed its place \(ws\.max_pending\)"' % re.escape(waiting_local))
                # Past its accepted credentials a connection no longer counts and is never closed for one.
                await ws.send(wc.credentials(token))
                self.assertEqual(await wc.recv(ws), "Subscribing")
                held.extend(self.tcp_from("127.0.0.%d" % (3 + i % 3)) for i in range(6))
                self.assertTrue(self.closed(held[0], 5))  # the evictions went on meanwhile
                pong = await ws.ping()
                await asyncio.wait_for(pong, 5)
                await ws.close()

            asyncio.run(run())
        finally:
            for s in held:
                s.close()


class CloseReachesTheClientTest(LimitsTestBase):
    """After its close frame the server reads what the client still sends until the client's end
    of stream, so that no reset destroys the close frame on its way."""
    settings = {"read_limit": 1024}
    REPEAT = 20

    def test_a_client_that_keeps_sending_past_the_read_limit_sees_1009(self):
        async def once():
            async with self.svc.connect(max_size=None, close_timeout=5) as ws:
                self.assertEqual(await wc.recv(ws), "Challenge")
                try:
                    for _ in range(64):  # 64 KiB messages, far past the limit, without waiting
                        await ws.send("x" * 65536)
                    await asyncio.wait_for(ws.wait_closed(), 10)
                except websockets.ConnectionClosed:
                    pass
                return ws.close_code

        async def run():
            return [await once() for _ in range(self.REPEAT)]

        self.assertEqual(asyncio.run(run()), [1009] * self.REPEAT)

    def test_a_client_that_keeps_sending_after_a_protocol_error_reads_the_close_frame(self):
        for _ in range(self.REPEAT):
            raw = wc.RawClient(self.svc.port)
            try:
                self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
                raw.send_frame(0x1, b"x", mask=False)  # a client frame must be masked
                try:
                    for _ in range(32):
                        raw.sock.sendall(b"\x81\x80mask" * 4096)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertEqual(raw.read_frame(), (0x8, struct.pack(">H", 1002) + b"bad MASK"))
                # Then the server's end of stream, not a reset.
                while raw.sock.recv(65536):
                    pass
            finally:
                raw.close()


class ClosingPendingConnectionsCountTest(LimitsTestBase):
    """A pending connection that was closed for a newer one still holds its socket while it waits
    for its client's close, and so its place in the bound: the next newcomer past the bound ends
    that wait at once."""
    settings = {"max_pending": 2}

    def test_an_evicted_connection_holds_its_place_until_its_socket_is_closed(self):
        held = []
        try:
            first = wc.RawClient(self.svc.port)
            held.append(first)
            self.assertEqual(first.read_frame(), (0x1, b"Challenge"))
            for _ in range(2):
                held.append(wc.RawClient(self.svc.port))
            # The third closed the oldest; it does not answer, so the server waits for it (2 s).
            self.assertEqual(first.read_frame(), (0x8, struct.pack(">H", 1008)))
            evicted_at = time.monotonic()
            # Counted still, the waiting one is what the next newcomer past the bound ends.
            held.append(wc.RawClient(self.svc.port))
            self.assertTrue(first.read_until_eof())
            self.assertLess(time.monotonic() - evicted_at, 1.5, "the evicted connection waited out its answer time")
        finally:
            for c in held:
                c.close()


if __name__ == "__main__":
    unittest.main()
