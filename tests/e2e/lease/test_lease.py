#!/usr/bin/python3
"""Several instances on one Redis master with "updater.lease": one applies the events, no record
goes back while both run, and the other takes over within the lease's time to live once the
holder is killed. Without the setting no lease command reaches Redis."""

import json
import re
import sys
import threading
import time
import unittest

from leasecommon import HOLDS, LEASE_KEY, LEASE_TTL, RETRY, Instances
import harness  # noqa: E402  (on the path through leasecommon)
from wscommon import poll


def party(raw):
    """The Party of a stored record as a number; None without a record or a Party."""
    value = json.loads(raw).get("Party") if raw is not None else None
    return int(value) if value is not None else None


class Lease(Instances):
    def test_one_instance_applies_and_the_other_takes_over(self):
        a, b = self.server(True), self.server(True)
        self.wait_subscribed(2)
        poll(lambda: HOLDS in a.stderr or HOLDS in b.stderr, 15, "an instance to take the lease")
        time.sleep(RETRY * 2)  # the other has tried by now, and must have failed
        holders = [s for s in (a, b) if HOLDS in s.stderr]
        self.assertEqual(len(holders), 1, "both hold the lease:\n%s\n---\n%s" % (a.stderr, b.stderr))
        holder, standby = holders[0], (b if holders[0] is a else a)
        self.assertTrue(0 < self.rc.master("PTTL", LEASE_KEY) <= LEASE_TTL * 1000)

        # A stream of events for a set of calls: "Trying", then UpdateCLID with a rising Party.
        calls = ["trunks:lease-%d" % i for i in range(16)]
        rounds = 60
        regressions, samples = [], [0]
        stop = threading.Event()

        def sample():
            seen = {}
            while not stop.is_set():
                for key, raw in zip(calls, self.rc.master("MGET", *calls)):
                    n = party(raw)
                    if n is not None and n < seen.get(key, -1):
                        regressions.append((key, seen[key], n))
                    if n is not None:
                        seen[key] = n
                samples[0] += 1
                time.sleep(0.005)
        sampler = threading.Thread(target=sample, daemon=True)
        publisher = harness.RespConnection(self.rc.current_master_port())
        self.addCleanup(publisher.close)
        for i, key in enumerate(calls):
            publisher.call("PUBLISH", key, json.dumps({"Event": "Trying", "Time": i + 1, "Party": "0"}))
        poll(lambda: all(v is not None for v in self.rc.master("MGET", *calls)), 10, "every call stored")
        sampler.start()
        try:
            for k in range(1, rounds + 1):
                for key in calls:
                    publisher.call("PUBLISH", key, json.dumps({"Event": "UpdateCLID", "Party": str(k)}))
            poll(lambda: all(party(v) == rounds for v in self.rc.master("MGET", *calls)), 20,
                 "every call at the last Party")
        finally:
            stop.set()
            sampler.join(5)
        self.assertEqual(regressions, [], "records went back")
        self.assertGreater(samples[0], 5)
        self.assertEqual(standby.stderr.count("[SETEX]"), 0, "events applied by the instance without the lease")
        # Written before its SETEX, but read off the pipe by the harness's own thread: wait for it.
        holder.wait_for_line(re.escape("[SETEX] %s UpdateCLID => party %d" % (calls[0], rounds)))

        # The holder dies without releasing; the other applies events once the lease lapses.
        left = self.rc.master("PTTL", LEASE_KEY) / 1000.0
        holder.stop()
        killed = time.monotonic()
        applied_at = None
        n = rounds
        while time.monotonic() - killed < LEASE_TTL + RETRY + 5:
            n += 1
            publisher.call("PUBLISH", calls[0], json.dumps({"Event": "UpdateCLID", "Party": str(n)}))
            time.sleep(0.1)
            if (party(self.rc.master("GET", calls[0])) or 0) > rounds:
                applied_at = time.monotonic() - killed
                break
        self.assertIsNotNone(applied_at, "no event applied after the holder was killed:\n" + standby.stderr)
        self.assertIn(HOLDS, standby.stderr)
        print("\nlease time left at the kill %.2f s; events applied again %.2f s after it" % (left, applied_at),
              file=sys.stderr)
        # Not before the lease lapsed, and within its time to live and one retry.
        self.assertGreater(applied_at, left - 0.5)
        self.assertLess(applied_at, left + RETRY + 1.5)

    def test_a_standby_warns_when_its_replay_buffer_overflows(self):
        holder = self.server(True)
        self.holder_of(holder)
        standby = self.server(True, "  lease_buffer_bytes: 4096\n")
        self.wait_subscribed(2)
        publisher = harness.RespConnection(self.rc.current_master_port())
        self.addCleanup(publisher.close)
        for i in range(100):
            publisher.call("PUBLISH", "users:overflow", json.dumps({"Event": "UpdateCLID", "Party": "%0200d" % i}))
        line = standby.wait_for_line(r"level=warning .*\(updater\.lease_buffer_bytes\)")
        self.assertRegex(line, r'msg="Control task dropped \d+ buffered event\(s\), the oldest, to stay within 4096 bytes')
        self.assertNotIn("Unknown configuration key", standby.stderr)
        self.assertNotIn("lease_buffer_bytes", holder.stderr, "the holder keeps only what it has not applied")

    def test_without_the_setting_no_lease_command_is_sent(self):
        self.rc.master("CONFIG", "RESETSTAT")
        srv = self.server(False)
        self.wait_subscribed(1)
        publisher = harness.RespConnection(self.rc.current_master_port())
        self.addCleanup(publisher.close)
        poll(lambda: publisher.call("PUBLISH", "users:nolease", json.dumps({"Event": "Trying", "Time": 1})) and
             self.rc.master("GET", "users:nolease") is not None, 15, "the event applied")
        publisher.call("PUBLISH", "users:nolease", json.dumps({"Event": "UpdateCLID", "Party": "7"}))
        poll(lambda: party(self.rc.master("GET", "users:nolease")) == 7, 10, "the update applied")
        time.sleep(RETRY * 2)
        stats = self.rc.master("INFO", "commandstats").decode()
        self.assertIn("cmdstat_setex:", stats)
        self.assertNotRegex(stats, r"cmdstat_(set|eval|evalsha|pexpire):", stats)
        self.assertIsNone(self.rc.master("GET", LEASE_KEY))
        self.assertNotIn("updater lease", srv.stderr)


if __name__ == "__main__":
    unittest.main()
