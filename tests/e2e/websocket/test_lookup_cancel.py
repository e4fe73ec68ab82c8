#!/usr/bin/python3
"""A lookup ends with its client: clients that leave while the platform API sits on their
lookups leave nothing behind, although the API never answers."""

import asyncio
import socket
import struct
import threading
import unittest

import wscommon as wc


class LookupEndsWithItsClientTest(wc.ServiceTest):
    CLIENTS = 200

    def test_clients_that_leave_during_a_stalled_lookup_leave_nothing(self):
        svc = self.svc
        stalled = svc.tokens.mint(pattern=wc.unique() + ":*", jti="stalled")
        release = threading.Event()
        answers = svc.api.answers
        waiting = []

        class Stalling(dict):
            """The API takes the request and does not answer it (until the test ends)."""

            def get(self, key, default=None):
                if key == stalled:
                    waiting.append(key)
                    release.wait(120)
                return answers.get(key, default)

        asyncio.run(wc.warm_up(svc))
        prints = []

        def stable():
            prints.append(svc.fd_count())
            return len(prints) >= 5 and len(set(prints[-5:])) == 1

        wc.poll(stable, 20, "a stable descriptor count", interval=0.2)
        baseline = prints[-1]

        svc.api.answers = Stalling()
        clients = []
        try:
            for _ in range(self.CLIENTS):
                raw = wc.RawClient(svc.port)
                self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
                raw.send_text(wc.credentials(stalled))
                clients.append(raw)
            wc.poll(lambda: len(waiting) >= min(self.CLIENTS, 50), 30, "the lookups to reach the API")
            self.assertGreater(svc.fd_count(), baseline + self.CLIENTS)
            for raw in clients:
                raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                raw.close()
            # Back to the baseline while the API still has not answered a single one of them
            # (give or take a shared Redis connection that a loaded machine opened meanwhile).
            wc.poll(lambda: svc.fd_count() <= baseline + 2, 30,
                    "descriptors back to %d (now %d)" % (baseline, svc.fd_count()), interval=0.2)
            self.assertFalse(release.is_set())
        finally:
            release.set()
            svc.api.answers = answers


if __name__ == "__main__":
    unittest.main()
