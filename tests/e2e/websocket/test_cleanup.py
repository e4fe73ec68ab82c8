#!/usr/bin/python3
"""What clients leave behind: nothing (Redis and Sentinel connections, descriptors), whatever
they send, and a client that stops reading holds up only itself."""

import asyncio
import json
import os
import re
import struct
import unittest

import wscommon as wc


class CleanupTest(wc.ServiceTest):
    def footprint(self):
        svc = self.svc
        return (svc.client_fd_count(), svc.redis_clients_of_server(svc.rc.current_master_port()),
                svc.redis_clients_of_server(svc.rc.sentinel_ports[0]))

    def settle(self):
        """The server's footprint once the control task is up and nothing else goes on."""
        prints = []

        def stable():
            prints.append(self.footprint())
            return len(prints) >= 5 and len(set(prints[-5:])) == 1

        wc.poll(stable, 20, "a stable footprint", interval=0.2)
        return prints[-1]

    def wait_back_to(self, baseline):
        wc.poll(lambda: self.footprint() == baseline, 20,
                "descriptors, Redis and Sentinel connections back to %r (now %r)" % (baseline, self.footprint()),
                interval=0.2)

    def test_clients_leave_nothing_behind(self):
        svc = self.svc
        prefix = wc.unique()
        svc.store(prefix + ":a", wc.record(prefix + ":a", 1))
        token = svc.tokens.mint(pattern=prefix + ":*")

        async def subscribed(times, leave):
            async with svc.connect() as ws:
                await wc.subscribe(ws, token)
                await wc.recv(ws)
                for _ in range(times - 1):
                    await ws.send(wc.credentials(token))
                    assert await wc.recv(ws) == "Subscribing"
                    await wc.recv(ws)
                await leave(ws)

        async def close_frame(ws):
            await ws.close()

        async def drop(ws):
            ws.transport.abort()

        async def refuse(ws):
            await ws.send("refused")
            await wc.closed_code(ws)

        def clients():
            async def run():
                await asyncio.gather(subscribed(1, close_frame), subscribed(3, drop), subscribed(2, refuse),
                                     subscribed(1, drop), subscribed(2, close_frame))
            asyncio.run(run())
            # Clients that never got a Redis client, and ones that broke the protocol.
            for junk in (b"\x88\x80abcd", b"\x81\x05hello", b"\xff" * 64):
                raw = wc.RawClient(svc.port)
                raw.read_frame()
                raw.sock.sendall(junk)
                raw.close()

        async def hold_and_check(baseline):
            base = svc.subscription_base()
            async with svc.connect() as a, svc.connect() as b:
                await wc.subscribe(a, token)
                await wc.subscribe(b, token)
                wc.wait_subscribed(svc, base + 2)
                fds, master, sentinel = self.footprint()
                self.assertGreater(fds, baseline[0])
                self.assertGreater(master, baseline[1])
                self.assertGreater(sentinel, baseline[2])

        # A first round warms up what lives as long as the process (the API client's
        # persistent connections); the second must leave nothing beyond that.
        self.settle()
        clients()
        baseline = self.settle()
        asyncio.run(hold_and_check(baseline))
        clients()
        self.wait_back_to(baseline)
        self.assertEqual(svc.pubsub_clients(), 1)

    def test_bad_input_leaves_other_clients_untouched(self):
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        event = json.dumps(wc.record(prefix + ":a", 9, event="Ringing"))

        def junk_clients():
            sends = [
                os.urandom(4096),
                bytes([0x81, 0xFE]) + struct.pack(">H", 500) + b"mask" + b"short",   # truncated frame
                bytes([0x01, 0x81]) + b"mask" + b"x" + bytes([0x81, 0x81]) + b"mask" + b"y",  # data before FIN
                bytes([0x80, 0x81]) + b"mask" + b"z",                                # continuation first
                bytes([0xC1, 0x81]) + b"mask" + b"q",                                # RSV1
                bytes([0x8B, 0x80]) + b"mask",                                       # bad opcode
                bytes([0x09, 0x80]) + b"mask",                                       # fragmented ping
                bytes([0x88, 0x82]) + b"\0\0\0\0" + struct.pack(">H", 999),          # bad close code
                bytes([0x81, 0x80]) + b"mask" + bytes([0x81, 0x84]) + b"\0\0\0\0" + b"\xff\xfe\xfd\xfc",
            ]
            for data in sends:
                raw = wc.RawClient(svc.port)
                raw.read_frame()
                raw.sock.sendall(data)
                raw.close()
            for head in (b"GET / HTTP/1.1\r\n" + b"X: " + b"y" * 100000 + b"\r\n\r\n", b"\x00\x01garbage\r\n\r\n",
                         b"GET / HTTP/1.1\r\nHost: x\r\n"):
                raw = wc.RawClient(svc.port, handshake=False)
                raw.sock.sendall(head)
                raw.close()

        async def run():
            base = svc.subscription_base()
            async with svc.connect() as ws:
                await wc.subscribe(ws, token)
                wc.wait_subscribed(svc, base + 1)
                junk_clients()
                async with svc.connect() as other:
                    self.assertEqual(await wc.recv(other), "Challenge")
                    await other.send(json.dumps({"auth": None, "register": {"trunks": [1, {}]}}))
                    await wc.closed_code(other)
                svc.publish(prefix + ":a", event)
                self.assertEqual(await wc.recv(ws), event)

        asyncio.run(run())

    def test_client_that_stops_reading_holds_up_only_itself(self):
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        payload = json.dumps(wc.record(prefix + ":a", 1, event="Ringing", Party="p" * 4000))
        total = 16000  # ~64 MB published in all, more than Redis lets pile up for one subscriber

        async def run():
            base = svc.subscription_base()
            stuck = wc.RawClient(svc.port)
            stuck.sock.setsockopt(wc.socket.SOL_SOCKET, wc.socket.SO_RCVBUF, 4096)
            try:
                stuck.read_frame()
                stuck.send_text(wc.credentials(token))
                async with svc.connect() as ws:
                    await wc.subscribe(ws, token)
                    wc.wait_subscribed(svc, base + 2)
                    rss_before = svc.rss_kib()
                    received = 0
                    pub = wc.harness.RespConnection(svc.rc.current_master_port())
                    try:
                        for i in range(total):
                            pub.send("PUBLISH", prefix + ":a", payload)
                            if i % 100 == 99:
                                for _ in range(100):
                                    pub.read()
                                while received < i - 300:
                                    self.assertEqual(await wc.recv(ws), payload)
                                    received += 1
                    finally:
                        pub.close()
                    while received < total:
                        self.assertEqual(await wc.recv(ws), payload)
                        received += 1
                    grown = svc.rss_kib() - rss_before
                    if not svc.sanitized():
                        self.assertLess(grown, 32 * 1024, "server memory grew by %d KiB" % grown)
            finally:
                stuck.close()

        asyncio.run(run())

    def test_stuck_client_closed_by_the_server_not_dropped_by_redis(self):
        """Even with Redis's output limit for subscribers far below ws.send_queue_bytes, Redis
        never has to drop the stuck client's subscription: the server reads it, and closes the
        connection once the view's queue passes its bound."""
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        payload = json.dumps(wc.record(prefix + ":a", 1, event="Ringing", Party="p" * 4000))
        master = svc.rc.current_master_port()
        limit = "client-output-buffer-limit"
        saved = svc.rc.command(master, "CONFIG", "GET", limit)[1]
        base = svc.subscription_base()
        lost = r"Error receiving message from Redis: "
        lost_before = len(svc.log_lines(lost))
        svc.rc.command(master, "CONFIG", "SET", limit, "pubsub 1mb 256kb 1")
        stuck = wc.RawClient(svc.port)
        stuck.sock.setsockopt(wc.socket.SOL_SOCKET, wc.socket.SO_RCVBUF, 4096)
        try:
            stuck.read_frame()
            stuck.send_text(wc.credentials(token))
            wc.wait_subscribed(svc, base + 1)
            addr = stuck.local_address()
            queue_line = r"Live view \(%s:\*\) of %s ended: more than 4194304 bytes" % (re.escape(prefix), re.escape(addr))
            pub = wc.harness.RespConnection(master)
            try:
                published = 0
                while not svc.log_lines(queue_line):
                    self.assertLess(published, 40000, "the stuck client was never closed for its queue")
                    for _ in range(100):
                        pub.send("PUBLISH", prefix + ":a", payload)
                    # Every PUBLISH reaches the stuck client's subscription until the server ends
                    # the view itself (it logs that first): Redis keeps it.
                    if [pub.read() for _ in range(100)] != [1] * 100:
                        svc.wait_log(queue_line, 5)
                    published += 100
            finally:
                pub.close()
            # Gone from the server, and cleaned up, while the client still has not read a byte.
            wc.poll(lambda: all(remote != addr for _, remote in svc.tcp_sockets()), 20,
                    "the server to close the stuck connection", interval=0.2)
            svc.wait_log(r"Connection closed from " + re.escape(addr))
            wc.poll(lambda: svc.pubsub_clients() == base, 20, "the stuck client's subscription gone")
            self.assertEqual(len(svc.log_lines(lost)), lost_before, "Redis dropped a subscription")
        finally:
            stuck.close()
            svc.rc.command(master, "CONFIG", "SET", limit, saved)

    def test_client_close_during_the_snapshot(self):
        """The client says goodbye while its snapshot is still being written: the server finishes
        what it can, answers the client's own close (no close of its own), and leaves nothing."""
        svc = self.svc
        prefix = wc.unique()
        count, pad = 600, "p" * 8000
        args = []
        for i in range(count):
            key = "%s:%04d" % (prefix, i)
            args += [key, json.dumps(wc.record(key, i, Party=pad))]
        svc.rc.master("MSET", *args)
        token = svc.tokens.mint(pattern=prefix + ":*")

        asyncio.run(wc.warm_up(svc))
        baseline = self.settle()

        polite = wc.RawClient(svc.port)
        local = polite.local_address()
        try:
            self.assertEqual(polite.read_frame(), (0x1, b"Challenge"))
            polite.send_text(wc.credentials(token))
            self.assertEqual(polite.read_frame(), (0x1, b"Subscribing"))
            polite.read_frame()  # the snapshot has begun; most of it is still to be written
            polite.send_frame(0x8, struct.pack(">H", 1001))
            frames = []
            while True:
                frame = polite.read_frame()
                if frame[0] == 0x8:
                    break
                frames.append(frame)
            self.assertEqual(frame, (0x8, struct.pack(">H", 1001)))
            self.assertEqual(len(frames), count - 1)
            self.assertTrue(polite.read_until_eof())
        finally:
            polite.close()
        svc.wait_log(r'msg="Error reading message: websocket: close 1001 \(going away\)"')
        svc.wait_log(r'msg="Connection closed from %s"' % re.escape(local))

        # One that vanishes (reset) in the middle of its snapshot.
        rude = wc.RawClient(svc.port)
        rude.sock.setsockopt(wc.socket.SOL_SOCKET, wc.socket.SO_RCVBUF, 4096)
        local = rude.local_address()
        try:
            self.assertEqual(rude.read_frame(), (0x1, b"Challenge"))
            rude.send_text(wc.credentials(token))
            self.assertEqual(rude.read_frame(), (0x1, b"Subscribing"))
            rude.read_frame()
        finally:
            rude.sock.setsockopt(wc.socket.SOL_SOCKET, wc.socket.SO_LINGER, struct.pack("ii", 1, 0))
            rude.close()
        svc.wait_log(r'msg="Connection closed from %s"' % re.escape(local))
        self.wait_back_to(baseline)
        self.assertEqual(svc.pubsub_clients(), 1)

    def test_failed_live_writes_end_the_live_view(self):
        """A client that is gone while its connection task waits for a slow lookup: whichever
        notices first (the live view's failed write, or the lookup's watch on the peer, which
        cancels the lookup), the live view ends and gives its subscription back at once."""
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        slow = svc.tokens.mint(pattern=prefix + ":*", jti="slow")
        release = wc.threading.Event()
        answers = svc.api.answers

        class Stalling(dict):
            def get(self, key, default=None):
                if key == slow:
                    release.wait(60)
                return answers.get(key, default)

        svc.api.answers = Stalling()
        base = svc.subscription_base()
        raw = wc.RawClient(svc.port)
        local = raw.local_address()
        try:
            self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
            raw.send_text(wc.credentials(token))
            self.assertEqual(raw.read_frame(), (0x1, b"Subscribing"))
            wc.wait_subscribed(svc, base + 1)
            raw.send_text(wc.credentials(slow))
            wc.poll(lambda: any(r["authorization"] == "Bearer " + slow for r in svc.api.requests),
                    what="the slow lookup to start")
            raw.sock.setsockopt(wc.socket.SOL_SOCKET, wc.socket.SO_LINGER, struct.pack("ii", 1, 0))
            raw.close()
            event = json.dumps(wc.record(prefix + ":a", 1, event="Ringing"))
            failed = r'msg="Live view \(%s:\*\) of %s ended: writing to the client failed: ' % (
                re.escape(prefix), re.escape(local))
            gone = r'msg="Connection from %s gone during the criteria lookup"' % re.escape(local)

            def ended():
                svc.publish(prefix + ":a", event)
                return svc.log_lines(failed) or svc.log_lines(gone)

            wc.poll(ended, 15, "the live view to end", interval=0.2)
            wc.poll(lambda: svc.pubsub_clients() == base, what="its subscription to go")
        finally:
            release.set()
            svc.api.answers = answers
        svc.wait_log(r'msg="Connection closed from %s"' % re.escape(local))


if __name__ == "__main__":
    unittest.main()
