#!/usr/bin/python3
"""Faults on one instance's path to Redis, through scripts/faultproxy.py: the writes of an old
holder that arrive after the lease has moved change nothing, and one lost reply costs no lease.

The proxy sits on only that instance's path: a Sentinel of its own (one, with a quorum of two, so
it never starts a failover) monitors the master through the proxy, and the instance is configured
with that Sentinel and its master name, so the master address it is given is the proxy's. Every
other instance, the publisher and the checks reach Redis directly."""

import json
import os
import subprocess
import sys
import threading
import time
import unittest

from leasecommon import HOLDS, LEASE_TTL, Instances
import harness  # noqa: E402  (on the path through leasecommon)
import redislab  # noqa: E402
from faultproxy import UP, FaultProxy  # noqa: E402
from test_handover import LOST, REPLAYS, SETTLE, Publisher, assert_equal_to_oracle, oracle_difference, stored_calls
from wscommon import poll

PROXIED_MASTER = "viaproxy"
# The control task's writes as they leave the instance (plain, or fenced by the lease), not DEL.
WRITE = rb"\r\n(SETEX|EVALSHA)\r\n"
# The renewal: a script on the lease key and the key of the holder's progress.
RENEWAL = rb"\$22\r\nrealtime:updater:lease\r\n\$30\r\nrealtime:updater:lease:applied\r\n"
# Taking the lease: SET NX on the lease key, or a script on that one key.
ACQUIRE = rb"(\$3\r\nSET|\$1\r\n1)\r\n\$22\r\nrealtime:updater:lease\r\n"
RENEW_EVERY = 3.0   # seconds, as the service renews
OUTAGE = 1.0        # seconds without a connection after the lost reply


class ProxiedPath:
    """A FaultProxy in front of the master and a Sentinel that hands out the proxy's address."""

    def __init__(self, test):
        self.proxy = FaultProxy(test.rc.master_port).start()
        test.addCleanup(self.proxy.close)
        port = harness.free_port()
        conf = os.path.join(test.rc.dir, "sentinel-proxied-%d.conf" % port)
        with open(conf, "w") as f:
            f.write("port %d\nbind 127.0.0.1\nprotected-mode no\ndir %s\n"
                    "sentinel monitor %s 127.0.0.1 %d 2\n"
                    "sentinel down-after-milliseconds %s 600000\nsentinel failover-timeout %s 600000\n"
                    % (port, test.rc.dir, PROXIED_MASTER, self.proxy.port, PROXIED_MASTER, PROXIED_MASTER))
        proc = subprocess.Popen(["redis-sentinel", conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        test.addCleanup(lambda: (proc.kill(), proc.wait(10)))
        redislab.wait_until(lambda: test.rc.command(port, "SENTINEL", "GET-MASTER-ADDR-BY-NAME", PROXIED_MASTER,
                                                    timeout=1) == [b"127.0.0.1", str(self.proxy.port).encode()],
                            10, "the proxied Sentinel")
        self.snippet = "redis:\n  sentinel_host: 127.0.0.1\n  sentinel_port: %d\n  master: %s\n" % (
            port, PROXIED_MASTER)


class PartyStream(threading.Thread):
    """A few calls, then UpdateCLID events with a rising Party on them at a steady pace; a sampler
    notes when each published Party first shows in the store (or a later one of the same call)."""

    CALLS = 8
    RATE = 100  # events per second

    def __init__(self, rc):
        super().__init__(daemon=True)
        self.rc = rc
        self.keys = ["trunks:stale-%d" % i for i in range(self.CALLS)]
        self.published = []  # (key, party, time)
        self.seen = {}       # key -> [(time, party)] whenever it changed
        self.stopping = threading.Event()
        self.sampled = threading.Event()
        self.sampler = threading.Thread(target=self.sample, daemon=True)
        self.error = None

    def run(self):
        conn = harness.RespConnection(self.rc.master_port)
        self.sampler.start()
        try:
            for i, key in enumerate(self.keys):
                conn.call("PUBLISH", key, json.dumps({"Event": "Trying", "Time": i + 1, "Party": "0"}))
            n = 0
            started = time.monotonic()
            while not self.stopping.is_set():
                n += 1
                key = self.keys[n % self.CALLS]
                party = n // self.CALLS + 1
                now = time.monotonic()
                conn.call("PUBLISH", key, json.dumps({"Event": "UpdateCLID", "Party": str(party)}))
                self.published.append((key, party, now))
                time.sleep(max(0.0, n / self.RATE - (time.monotonic() - started)))
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            conn.close()

    def sample(self):
        conn = harness.RespConnection(self.rc.master_port)
        try:
            while not self.sampled.is_set():
                now = time.monotonic()
                for key, raw in zip(self.keys, conn.call("MGET", *self.keys)):
                    party = int(json.loads(raw).get("Party") or 0) if raw is not None else -1
                    history = self.seen.setdefault(key, [])
                    if not history or history[-1][1] != party:
                        history.append((now, party))
                time.sleep(0.01)
        finally:
            conn.close()

    def landed(self, key, party):
        return next((t for t, p in self.seen.get(key, []) if p >= party), None)

    def finish(self):
        self.stopping.set()
        self.join(15)
        try:
            if self.error:
                raise self.error
            last = self.published[-1] if self.published else None
            if last:
                poll(lambda: self.landed(last[0], last[1]) is not None, 20, "the last event in the store")
        finally:
            self.sampled.set()
            self.sampler.join(10)

    def unlanded(self):
        return [(k, p, t) for k, p, t in self.published if self.landed(k, p) is None]

    def worst(self):
        """The longest time from an event's publication to its landing, and when it was published."""
        return max((self.landed(k, p) - t, t) for k, p, t in self.published)


class Fence(Instances):
    def test_late_writes_of_an_old_holder_change_nothing(self):
        path = ProxiedPath(self)
        old = self.server(True, redis=path.snippet)
        self.holder_of(old)
        new = self.server(True)
        self.wait_subscribed(2)
        publisher = Publisher(self.rc, seed=11)
        publisher.start()
        try:
            time.sleep(SETTLE)
            # From the next write on, the old holder's bytes stay in the proxy: its lease runs out
            # and the other instance takes it over, replays and applies newer events meanwhile.
            held = path.proxy.on(UP, WRITE, "hold")
            self.assertTrue(held.wait(5), "no write of the holder went through the proxy")
            mark = len(new.stderr)
            self.holder_of(new, since={new: mark})
            took = time.monotonic() - held.at
            self.assertRegex(new.stderr[mark:], REPLAYS)
            time.sleep(SETTLE)
            path.proxy.release(UP)  # the late writes arrive
            old.wait_for_line(LOST, LEASE_TTL)
            time.sleep(SETTLE)
        finally:
            publisher.finish()
        expected = publisher.oracle.store
        stored = {}

        def settled():
            stored.clear()
            stored.update(stored_calls(self.rc))
            return stored == expected
        try:
            poll(settled, 20, "the store to equal the oracle")
        except AssertionError:
            pass
        missing, resurrected, regressed = oracle_difference(expected, stored)
        print("\nlate writes: %d calls, %d events; take-over %.1f s after the hold; missing %d, resurrected %d, "
              "regressed %d" % (publisher.calls, publisher.events, took, len(missing),
                                len(resurrected), len(regressed)), file=sys.stderr)
        assert_equal_to_oracle(self, expected, stored)

    # name -> (pattern, action, armed before the instance starts)
    LOST_REPLIES = {
        # The reply to a renewal lost with its connection, and no connection for OUTAGE seconds.
        "renewal": (RENEWAL, "outage", False),
        # The reply to the SET NX that took the lease lost with its connection; the client sends
        # the command again on a new one.
        "acquisition": (ACQUIRE, "drop_reply", True),
    }

    def test_a_lost_renewal_reply_costs_no_lease(self):
        self.lost_reply("renewal")

    def test_a_lost_acquisition_reply_costs_no_lease(self):
        self.lost_reply("acquisition")

    def lost_reply(self, name):
        pattern, action, early = self.LOST_REPLIES[name]
        path = ProxiedPath(self)
        trigger = path.proxy.on(UP, pattern, action, OUTAGE) if early else None
        srv = self.server(True, redis=path.snippet)
        self.wait_subscribed(1)
        stream = PartyStream(self.rc)
        stream.start()
        try:
            if not early:
                self.holder_of(srv)
                time.sleep(1)
                trigger = path.proxy.on(UP, pattern, action, OUTAGE)
            self.assertTrue(trigger.wait(RENEW_EVERY + 5), "the command never went through the proxy")
            time.sleep(LEASE_TTL + 2)  # past the lease's lapse, which a lost lease would wait for
        finally:
            stream.finish()
        self.assertEqual(stream.unlanded()[:5], [], {k: v[-3:] for k, v in stream.seen.items()})
        stale, at = stream.worst()
        print("\nlost %s reply: %d events published; the store at most %.2f s behind (an event published "
              "%.1f s after the fault)" % (name, len(stream.published),
                                           stale, at - trigger.at), file=sys.stderr)
        self.assertLessEqual(stale, RENEW_EVERY, srv.stderr[-3000:])
        self.assertEqual(srv.stderr.count(HOLDS), 1, "the lease was taken again")


if __name__ == "__main__":
    unittest.main()
