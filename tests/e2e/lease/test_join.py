#!/usr/bin/python3
"""A client that joins while the holder of the updater lease runs behind (a burst) misses no call:
through the holder, whose snapshot waits for the store, and through a standby, which sends the
buffered events that the holder may not have applied yet after the snapshot."""

import asyncio
import json
import re
import unittest

from leasecommon import HOLDS, Instances
import harness  # noqa: E402  (on the path through leasecommon)
import wscommon as wc


class JoinBehindHolderTest(Instances):
    def setUp(self):
        super().setUp()
        self.tokens = wc.Tokens()
        self.pem = self.tokens.public_pem
        self.api = wc.PlatformApi()
        self.addCleanup(self.api.close)

    def instance(self):
        """One more instance with the lease and the platform API; with its WebSocket port."""
        srv = self.server(lease=True, extra="http:\n  api:\n    platform: %s\n" % self.api.base("platform"))
        line = srv.wait_for_line(r"Initializing websocket server on 127\.0\.0\.1:\d+\.\.\.")
        return srv, int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))

    def test_joining_client_gets_the_last_call_of_a_burst(self):
        a, a_port = self.instance()
        b, b_port = self.instance()
        self.wait_subscribed(2)
        holder = self.holder_of(a, b)
        ports = {a: a_port, b: b_port}
        standby = b if holder is a else a
        for name, srv in [("holder", holder), ("standby", standby)]:
            with self.subTest(joins=name):
                prefix = wc.unique("trunks")
                target = prefix + ":joined"
                burst = [("%s:burst:%d" % (prefix, i % 500), json.dumps(wc.record(prefix + ":burst", i)))
                         for i in range(30000)]
                wc.publish_burst(self.rc.current_master_port(),
                                 burst + [(target, json.dumps(wc.record(target, 1)))])

                async def run():
                    async with websockets_connect(ports[srv]) as ws:
                        await wc.subscribe(ws, self.tokens.mint(pattern=target))
                        return json.loads(await wc.recv(ws, 30))

                got = asyncio.run(run())
                self.assertEqual((got["ID"], got["Event"]), ("joined", "Trying"))
        self.assertIn(HOLDS[len('level=info msg="'):-1], holder.stderr)


def websockets_connect(port):
    return wc.websockets.connect("ws://127.0.0.1:%d/" % port, ping_interval=None, max_size=None, open_timeout=10)


if __name__ == "__main__":
    unittest.main()
