#!/usr/bin/python3
"""Lease take-overs that lose no event. Call lifecycles (Trying, changes, Terminated; some left
open) stream at a steady pace into instances with "updater.lease" while the holder is disrupted;
at the end the store equals what applying every published event once, in order, gives: no call
missing, none resurrected, no record regressed. Each disruption (killed, frozen, drained by
SIGTERM; a Redis master failover under the holder, or under one instance without the lease) is one
entry of DISRUPTIONS."""

import json
import random
import re
import signal
import sys
import threading
import time
import unittest

from leasecommon import LEASE_TTL, Instances
import harness  # noqa: E402  (on the path through leasecommon)
from wscommon import poll

PREFIX = "trunks:handover-"
RATE = 1500          # events per second, about
OPEN_CALLS = 40      # calls in progress at once, about
SETTLE = 3.0         # seconds of streaming after a disruption is over
MIN_CALLS = 1000     # calls a run streams at least, however slowly a loaded machine lets it
STALL = 10.0         # seconds without an applied event after which the store is taken as final
LOST = r'level=info msg="Control task lost the updater lease"'
REPLAYS = r"Control task replays \d+ event\(s\) received before it took the updater lease"
REAPPLIES = r"Control task re-applies \d+ event\(s\) of the last 30s on the new master 127.0.0.1:%d"
FIELDS = ["Event", "Time", "ID", "Call-ID", "Brand", "Company", "Direction"]
OPTIONAL = ["Party", "Owner", "Caller", "Callee", "Carrier", "DdiProvider"]


def stored_calls(rc):
    """The call-state keys of these tests on the current master, with their values."""
    keys = rc.master("KEYS", PREFIX + "*")
    if not keys:
        return {}
    return {k.decode(): v.decode() for k, v in zip(keys, rc.master("MGET", *keys)) if v is not None}


def oracle_difference(expected, stored):
    """The calls missing from the store, those resurrected in it, and those whose record differs."""
    missing = sorted(set(expected) - set(stored))
    resurrected = sorted(set(stored) - set(expected))
    regressed = sorted(k for k in expected if k in stored and stored[k] != expected[k])
    return missing, resurrected, regressed


def assert_equal_to_oracle(test, expected, stored):
    missing, resurrected, regressed = oracle_difference(expected, stored)
    test.assertEqual((missing[:5], resurrected[:5], [(k, stored[k], expected[k]) for k in regressed[:3]]),
                     ([], [], []), "missing %d, resurrected %d, regressed %d" %
                     (len(missing), len(resurrected), len(regressed)))


def encode(record):
    """The service's encoding of a record, for the plain ASCII texts these tests publish."""
    out = {k: record.get(k, 0 if k == "Time" else "") for k in FIELDS}
    out.update((k, record[k]) for k in OPTIONAL if record.get(k))
    return json.dumps(out, separators=(",", ":"))


class Oracle:
    """Every published event applied once, in publish order, by the state table of a key."""

    def __init__(self):
        self.store = {}

    def apply(self, channel, payload):
        event = json.loads(payload)
        name = event.get("Event", "")
        if name == "Terminated":
            self.store.pop(channel, None)
        elif name == "Trying":
            self.store[channel] = payload
        elif channel in self.store:
            record = json.loads(self.store[channel])
            if name == "UpdateCLID":
                record["Party"] = event.get("Party", "")
            else:
                record["Event"] = name
            self.store[channel] = encode(record)


class Publisher(threading.Thread):
    """Streams call lifecycles on one connection until stopped, applying each to the oracle once
    Redis has taken it."""

    def __init__(self, rc, seed, receivers=None):
        """receivers: publish each event again, on the master the Sentinels name, until that many
        subscribers took it (a failover moves them); None: once, on the master of the start."""
        super().__init__(daemon=True)
        self.rc = rc
        self.receivers = receivers
        self.conn = harness.RespConnection(rc.current_master_port())
        self.rng = random.Random(seed)
        self.oracle = Oracle()
        self.stopping = threading.Event()
        self.calls = self.events = 0
        self.error = None

    def lifecycle(self, n):
        events = [{"Event": "Trying", "Time": n, "ID": str(n), "Call-ID": "c-%d" % n, "Brand": "b", "Company": "c",
                   "Direction": self.rng.choice(["in", "out"]), "Party": "0"}]
        for k in range(self.rng.randint(1, 5)):
            events.append({"Event": "UpdateCLID", "Party": str(k + 1)} if self.rng.random() < 0.5 else
                          {"Event": self.rng.choice(["Ringing", "Answered", "Hold"])})
        if self.rng.random() >= 0.1:  # one in ten is left open
            events.append({"Event": "Terminated"})
        return [json.dumps(e, separators=(",", ":")) for e in events]

    def run(self):
        active = {}
        started = time.monotonic()
        try:
            while not self.stopping.is_set():
                if len(active) < OPEN_CALLS:
                    active[PREFIX + str(self.calls)] = self.lifecycle(self.calls)
                    self.calls += 1
                channel = self.rng.choice(list(active))
                payload = active[channel].pop(0)
                if not active[channel]:
                    del active[channel]
                self.publish(channel, payload)
                self.oracle.apply(channel, payload)
                self.events += 1
                ahead = self.events / RATE - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
        except Exception as e:  # reported by the test
            self.error = e

    def publish(self, channel, payload):
        # Each event is idempotent, so one taken twice in a row changes nothing.
        deadline = time.monotonic() + 30
        while True:
            try:
                taken = self.conn.call("PUBLISH", channel, payload)
            except (OSError, harness.RedisError):
                taken = 0
            if self.receivers is None or taken >= self.receivers:
                return
            if time.monotonic() > deadline:
                raise AssertionError("%s reached %d subscriber(s), not %d" % (payload, taken, self.receivers))
            time.sleep(0.02)
            self.conn.close()
            self.conn = harness.RespConnection(self.rc.current_master_port())

    def finish(self):
        self.stopping.set()
        self.join(10)
        self.conn.close()
        if self.error:
            raise self.error


def kill(test, holder, standby):
    holder.stop()  # SIGKILL: the lease is never released
    test.holder_of(standby)


def freeze(test, holder, standby):
    holder.proc.send_signal(signal.SIGSTOP)
    test.holder_of(standby)
    time.sleep(SETTLE)
    mark = len(holder.stderr)  # everything it wrote before the freeze has been read by now
    holder.proc.send_signal(signal.SIGCONT)
    holder.wait_for_line(LOST, LEASE_TTL)

    def woke_without_writing():
        # The deadline stops every write but the one that had passed it when the freeze came: that
        # one is still sent (logged before the freeze or after it), and the fence has Redis refuse
        # it; the store's comparison with the oracle shows that it changed nothing.
        late = holder.stderr[mark:]
        tried = len(re.findall(r"\[(?:SETEX|DEL)\]", late))
        test.assertLessEqual(tried, 1, "the frozen holder went on writing after it woke:\n" + late)
    return woke_without_writing


def drain(test, holder, standby):
    holder.proc.send_signal(signal.SIGTERM)  # it hands the lease over at once, then exits
    test.holder_of(standby)
    test.assertEqual(holder.wait_exit(DRAIN + 5), 0, holder.stderr)

    def handed_over():
        test.assertRegex(holder.stderr, r'level=info msg="Control task handed the updater lease over"')
    return handed_over


def failover(test, holder, standby):
    new = test.rc.failover()
    holder.wait_for_line(REAPPLIES % new, 20)


DRAIN = 5  # seconds of "shutdown.drain" on the instances
# name -> disruption(test, holder, standby): returns once the standby holds the lease, optionally
# with a check to run at the end.
DISRUPTIONS = {"killed": kill, "frozen": freeze, "drained": drain, "failover": failover}


class Handover(Instances):
    def handover(self, disrupt, extra="", lease=True):
        """Two instances with the lease, or one without it (then it is the holder, and no take-over
        is looked for)."""
        if lease:
            a, b = self.server(True, extra), self.server(True, extra)
            self.wait_subscribed(2)
            holder = self.holder_of(a, b)
            standby = b if holder is a else a
        else:
            holder, standby = self.server(False, extra), None
            self.wait_subscribed(1)
        follow = disrupt is failover
        publisher = Publisher(self.rc, seed=hash(disrupt.__name__) & 0xffff,
                              receivers=(2 if lease else 1) if follow else None)
        publisher.start()
        try:
            time.sleep(SETTLE)
            began = time.monotonic()
            check = disrupt(self, holder, standby)
            took = time.monotonic() - began
            time.sleep(SETTLE)
            # A starved publisher (a loaded machine, republishing across a failover) streams on
            # until the run has its calls.
            poll(lambda: publisher.calls > MIN_CALLS or not publisher.is_alive(), 60,
                 "the publisher to stream %d calls" % MIN_CALLS, interval=0.1)
        finally:
            publisher.finish()
        expected = publisher.oracle.store
        stored = {}

        def settled():
            stored.clear()
            stored.update(stored_calls(self.rc))
            return stored == expected
        # After a take-over the new holder first replays what it kept (some 20,000 events here), and
        # on a loaded machine that takes a while: wait for as long as an instance still applies
        # (its log grows), and stop once the store equals the oracle or nothing moved for STALL.
        running = [s for s in (holder, standby) if s and s.running]
        progress = {"size": -1, "at": time.monotonic()}

        def settled_or_stalled():
            if settled():
                return True
            size = sum(len(s.stderr) for s in running)
            if size != progress["size"]:
                progress.update(size=size, at=time.monotonic())
            return time.monotonic() - progress["at"] > STALL
        poll(settled_or_stalled, 120, "the instances to settle", interval=0.5)
        print("\n%s: %d calls, %d events; disruption to take-over %.1f s; %d calls open at the end"
              % (disrupt.__name__, publisher.calls, publisher.events, took, len(expected)), file=sys.stderr)
        self.assertGreater(publisher.calls, MIN_CALLS)
        assert_equal_to_oracle(self, expected, stored)
        if not follow:
            self.assertRegex(standby.stderr, REPLAYS)
        if check:
            check()

    def test_holder_killed(self):
        self.handover(DISRUPTIONS["killed"])

    def test_holder_frozen(self):
        self.handover(DISRUPTIONS["frozen"])

    def test_holder_drained(self):
        self.handover(DISRUPTIONS["drained"], "shutdown:\n  drain: %ds\n" % DRAIN)

    def test_master_failover_under_the_holder(self):
        self.handover(DISRUPTIONS["failover"])

    def test_master_failover_without_the_lease(self):
        self.handover(DISRUPTIONS["failover"], lease=False)


if __name__ == "__main__":
    unittest.main()
