#!/usr/bin/python3
"""The drain before a stop ("shutdown.drain"): on SIGTERM or SIGINT /ready answers 503 at once,
the listener closes, every client gets a close frame with 1001 (live views spread over the
drain time, pending connections at once) and the process exits 0 once the last has gone, or
at the deadline; a second signal ends it at once. Without the setting a signal ends it by its
default action, without a close frame."""

import asyncio
import http.client
import os
import re
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "websocket"))
import wscommon as wc  # noqa: E402
import harness  # noqa: E402  (on the path through wscommon)

LIVE = 6
DRAINING = (r'level=info msg="Draining: (\d+) connection\(s\) with a live view to close over (\S+), '
            r'(\d+) pending closed at once"')
DRAINED_ALL = r'level=info msg="Drained: (\d+) connection\(s\) closed, none left"'
DRAINED_DEADLINE = r'level=info msg="Drained: (\d+) connection\(s\) closed, (\d+) left at the deadline"'
EVICTIONS = r'level=warning msg="Closed (\d+) pending connections? to make room for new ones'


class DrainService(wc.Service):
    """The service with a metrics listener (for /ready) and `drain` as "shutdown.drain" (None:
    the key is absent)."""

    def __init__(self, drain, settings=None):
        self.metrics_port = harness.free_port()
        settings = dict(settings or {}, **{"metrics.listen": "127.0.0.1:%d" % self.metrics_port})
        if drain:
            settings["shutdown.drain"] = drain
        super().__init__(settings=settings)

    def ready(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=5)
        try:
            conn.request("GET", "/ready")
            return conn.getresponse().status
        finally:
            conn.close()

    def refuses_connections(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return False
        except ConnectionRefusedError:
            return True

    def signal(self, sig):
        self.srv.proc.send_signal(sig)


async def live_client(svc, token):
    ws = await svc.connect()
    await wc.subscribe(ws, token)
    return ws


async def close_time(ws, timeout):
    """(close code the client saw, monotonic time of the close)."""
    code, _ = await wc.closed_code(ws, timeout)
    return code, time.monotonic()


class Drain(unittest.TestCase):
    def service(self, drain, settings=None):
        svc = DrainService(drain, settings)
        self.addCleanup(svc.close)
        wc.poll(lambda: svc.ready() == 200, 30, "/ready to answer 200")
        return svc

    async def clients(self, svc, n):
        token = svc.tokens.mint(pattern=wc.unique() + ":*")
        views = [await live_client(svc, token) for _ in range(n)]
        wc.poll(lambda: len(svc.log_lines("Connection received from")) >= n, 10, "the clients' connections")
        return views

    def test_sigterm_closes_every_client_with_1001_spread_over_the_drain_then_exits_0(self):
        drain = 8.0
        svc = self.service("8s")

        async def run():
            views = await self.clients(svc, LIVE)
            pending = await svc.connect()
            self.assertEqual(await wc.recv(pending), "Challenge")
            signalled = time.monotonic()
            svc.signal(signal.SIGTERM)
            closes = asyncio.gather(*(close_time(ws, drain + 5) for ws in views + [pending]))
            # At once: not ready, and the listener is gone.
            await asyncio.to_thread(wc.poll, lambda: svc.ready() == 503, 2, "/ready to answer 503")
            await asyncio.to_thread(wc.poll, svc.refuses_connections, 2, "new connections to be refused")
            return signalled, await closes

        signalled, closes = asyncio.run(run())
        rc = svc.srv.wait_exit(drain + 5)
        exited = time.monotonic()
        live, pending = closes[:LIVE], closes[LIVE]
        self.assertEqual([code for code, _ in closes], [1001] * (LIVE + 1), svc.srv.stderr)
        self.assertLess(pending[1] - signalled, 2.0, "the pending connection is closed at once")
        times = sorted(t for _, t in live)
        self.assertGreaterEqual(times[-1] - times[0], drain / 2, "the live views' closes spread over the drain")
        self.assertEqual(rc, 0, svc.srv.stderr)
        self.assertLess(exited - signalled, drain, "the process exits once the last client has gone")
        self.assertEqual(re.search(DRAINING, svc.srv.stderr).groups(), (str(LIVE), "8s", "1"))
        self.assertEqual(re.search(DRAINED_ALL, svc.srv.stderr).groups(), (str(LIVE + 1),))

    def test_the_deadline_ends_a_drain_that_a_connection_outlasts(self):
        # A connection that never sends its upgrade request stays until its handshake times out,
        # which the default of ws.handshake_timeout puts past this drain.
        svc = self.service("2s")
        silent = socket.create_connection(("127.0.0.1", svc.port), timeout=5)
        self.addCleanup(silent.close)
        mine = "127.0.0.1:%d" % silent.getsockname()[1]
        wc.poll(lambda: any(remote == mine for _, remote in svc.tcp_sockets()), 5, "the server to accept it")
        signalled = time.monotonic()
        svc.signal(signal.SIGTERM)
        self.assertEqual(svc.srv.wait_exit(10), 0, svc.srv.stderr)
        self.assertGreaterEqual(time.monotonic() - signalled, 2.0)
        self.assertEqual(re.search(DRAINED_DEADLINE, svc.srv.stderr).groups(), ("0", "1"))

    def test_a_drain_while_an_eviction_report_waits_for_its_second_writes_it_and_exits_0(self):
        # Evictions for the pending bound are written at most once a second: the first at once,
        # the next one armed for the rest of that second. The signal comes within it, so the
        # listener closes while the report waits.
        svc = self.service("10s", {"ws.max_pending": 2})
        held = []
        try:
            # Four that never send their upgrade request: the third and the fourth each close the
            # oldest pending one. The report's second starts after the third one's connect began.
            connect = lambda: socket.create_connection(("127.0.0.1", svc.port), timeout=5)  # noqa: E731
            held = [connect(), connect()]
            burst = time.monotonic()
            held += [connect(), connect()]
            for s in held[:2]:
                s.settimeout(5)
                self.assertEqual(s.recv(1), b"", "closed for a newer connection")
            svc.signal(signal.SIGTERM)
            self.assertLess(time.monotonic() - burst, 1.0, "the signal came after the report's second")
            svc.srv.wait_for_line(DRAINING, 10)
        finally:
            # The two left end their handshakes, and so the drain.
            for s in held:
                s.close()
        rc = svc.srv.wait_exit(15)
        self.assertEqual(rc, 0, svc.srv.stderr)
        self.assertRegex(svc.srv.stderr, DRAINED_ALL)
        # Both evictions are written: the second one's report when the listener closed.
        reported = [int(m.group(1)) for m in re.finditer(EVICTIONS, svc.srv.stderr)]
        self.assertEqual(sum(reported), 2, svc.srv.stderr)

    def test_a_second_signal_ends_the_drain_at_once(self):
        # SIGINT drains as SIGTERM does; the second signal may be either.
        drain = 60.0
        svc = self.service("60s")

        async def run():
            views = await self.clients(svc, 2)
            svc.signal(signal.SIGINT)
            await asyncio.to_thread(svc.srv.wait_for_line, DRAINING, 5)
            began = time.monotonic()
            svc.signal(signal.SIGTERM)
            rc = await asyncio.to_thread(svc.srv.wait_exit, 10)
            for ws in views:
                await ws.close()
            return rc, time.monotonic() - began

        rc, took = asyncio.run(run())
        self.assertEqual(rc, -signal.SIGTERM, svc.srv.stderr)
        self.assertLess(took, drain / 4)
        self.assertRegex(svc.srv.stderr, r"Drain cut short by a second signal: \d+ connection\(s\) left")

    def test_without_the_setting_sigterm_ends_the_process_at_once(self):
        svc = self.service(None)

        async def run():
            views = await self.clients(svc, 1)
            svc.signal(signal.SIGTERM)
            rc = await asyncio.to_thread(svc.srv.wait_exit, 10)
            code, _ = await wc.closed_code(views[0], 5)
            return rc, code

        rc, code = asyncio.run(run())
        self.assertEqual(rc, -signal.SIGTERM)
        self.assertEqual(code, 1006, "no close frame")
        self.assertNotIn("Draining", svc.srv.stderr)


if __name__ == "__main__":
    unittest.main()
