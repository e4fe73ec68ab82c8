#!/usr/bin/python3
"""Nothing is lost while no instance applies, nor when the holder's subscription breaks. Call
lifecycles stream into two instances with "updater.lease" (the Publisher and oracle of
test_handover) while the lease is kept from both: a foreign value without expiry for 30 s, Redis
refusing SET for 20 s, a foreign value that a stray script keeps alive for 25 s; at the end the
store equals what applying every published event once, in order, gives, and the blocked key is an
error in the log. The holder's control subscription is cut (CLIENT KILL) in a pipelined stream of
20,000 events while the standby's stays up: every event ends in the store. Alone, an instance whose
subscription was cut keeps the lease and says that the events of its gap are lost; when it cannot
tell whether a standby heard them, it gives the lease up and takes it back after a keeping period."""

import os
import re
import sys
import threading
import time
import unittest
import urllib.request

from leasecommon import HOLDS, LEASE_KEY, LEASE_TTL, RETRY, Instances
import harness  # noqa: E402  (on the path through leasecommon)
from wscommon import poll
from test_handover import PREFIX, REPLAYS, SETTLE, Publisher, assert_equal_to_oracle, oracle_difference, stored_calls

BLOCK = 30.0                 # seconds the foreign value stays in the lease key
REFUSED = 20.0               # seconds Redis refuses SET: longer than a standby's keeping period
STUCK = 25.0                 # seconds a script keeps a foreign value alive: past twice the TTL
RENEW_EVERY = 3.0            # seconds between renewals
KEEP_FOR = LEASE_TTL + RENEW_EVERY + RETRY  # the keeping period: time to live, a renewal, a retry
NO_EXPIRY = (r'level=error msg="Updater lease key realtime:updater:lease holds a value with no expiry \(PTTL -1\)'
             r'.* remove it: DEL realtime:updater:lease"')
NO_PROGRESS = (r'level=error msg="Updater lease key realtime:updater:lease is held, but its holder reported no '
               r'applied event for more than 20s .* remove it: DEL realtime:updater:lease"')
GIVES_UP = (r"level=warning msg=\"Control task's subscription was down for [0-9.]+s: it did not receive the events "
            r"published meanwhile, so it gives the updater lease up")
LOST_ALONE = (r"level=warning msg=\"Control task's subscription was down for ([0-9.]+)s, and no other instance "
              r"stands by: the events published meanwhile are lost to the call-state store")
LOSS = (r'level=warning msg="Control task took the updater lease again, and no other instance held it since its '
        r'subscription broke: the events published in its ([0-9.]+)s without the subscription are lost')


def local_ports(pid):
    """Local TCP ports of the sockets that process `pid` holds."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def control_subscription_id(rc, server):
    """The Redis client id of `server`'s control subscription (the one pubsub client with both
    patterns on one of its sockets)."""
    ports = local_ports(server.proc.pid)
    for line in rc.master("CLIENT", "LIST", "TYPE", "pubsub").decode().splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        if fields.get("psub") == "2" and int(fields["addr"].rsplit(":", 1)[1]) in ports:
            return fields["id"]
    raise AssertionError("no control subscription of pid %d in CLIENT LIST" % server.proc.pid)


STREAM = 20000
FLOOD_PREFIX = "trunks:gap-"


def flood(conn, count, at, action):
    """Publishes `count` calls' Trying events, one key each, pipelined 500 at a time; runs
    `action` once `at` of them have been taken."""
    for start in range(0, count, 500):
        batch = range(start, min(count, start + 500))
        for i in batch:
            conn.send("PUBLISH", FLOOD_PREFIX + str(i), '{"Event":"Trying","Time":%d,"ID":"%d"}' % (i, i))
        for _ in batch:
            conn._reply()
        if start < at <= start + 500:
            action()


def metric(port, name):
    body = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5).read().decode()
    m = re.search(r"^%s (\S+)$" % re.escape(name), body, re.M)
    return float(m.group(1)) if m else None


class Gaps(Instances):
    def metered(self):
        """An instance with the lease and a metrics listener: (server, metrics port)."""
        port = harness.free_port()
        return self.server(True, "metrics:\n  listen: 127.0.0.1:%d\n" % port), port

    def pair(self):
        (a, pa), (b, pb) = self.metered(), self.metered()
        self.wait_subscribed(2)
        holder = self.holder_of(a, b)
        return (holder, pa if holder is a else pb), (b if holder is a else a)

    def assert_store_equals_oracle(self, publisher, case):
        expected = publisher.oracle.store
        stored = {}

        def settled():
            stored.clear()
            stored.update(stored_calls(self.rc))
            return stored == expected
        try:
            poll(settled, 30, "the store to equal the oracle")
        except AssertionError:
            pass
        missing, resurrected, regressed = oracle_difference(expected, stored)
        print("\n%s: %d calls, %d events; %d calls open at the end; missing %d, resurrected %d, regressed %d"
              % (case, publisher.calls, publisher.events, len(expected), len(missing), len(resurrected),
                 len(regressed)), file=sys.stderr)
        self.assertGreater(publisher.calls, 1000)
        assert_equal_to_oracle(self, expected, stored)

    def blocked(self, case, block, unblock, seconds):
        """The lease kept from every instance for `seconds` while events stream; `block` takes
        the lease from the holder."""
        (holder, _), standby = self.pair()
        publisher = Publisher(self.rc, seed=len(case))
        publisher.start()
        try:
            time.sleep(SETTLE)
            block()
            holder.wait_for_line(r'msg="Control task lost the updater lease"', LEASE_TTL)
            time.sleep(seconds)
            marks = {s: len(s.stderr) for s in (holder, standby)}
            unblock()
            taker = self.holder_of(holder, standby, since=marks)
            time.sleep(SETTLE)
        finally:
            publisher.finish()
        self.assert_store_equals_oracle(publisher, case)
        self.assertRegex(taker.stderr[marks[taker]:], REPLAYS)
        return holder, standby

    def test_a_lease_key_without_expiry_for_30s_loses_no_event(self):
        holder, standby = self.blocked("a foreign value without expiry for %d s" % BLOCK,
                                       lambda: self.rc.master("SET", LEASE_KEY, "not-an-instance"),
                                       lambda: self.rc.master("DEL", LEASE_KEY), BLOCK)
        for s in (holder, standby):
            # Said at once, and not again within the minute.
            self.assertEqual(len(re.findall(NO_EXPIRY, s.stderr)), 1, s.stderr[-3000:])

    def test_a_redis_refusing_the_lease_commands_loses_no_event(self):
        # SET refused: nobody takes the lease, and the holder's renewal (which records its progress
        # with SET) fails; the call-state writes (SETEX) go on being allowed.
        holder, standby = self.blocked("SET refused for %d s" % REFUSED,
                                       lambda: self.rc.master("ACL", "SETUSER", "default", "-set"),
                                       lambda: self.rc.master("ACL", "SETUSER", "default", "+set"), REFUSED)
        for s in (holder, standby):
            self.assertRegex(s.stderr, r'level=error msg="Updater lease: (NOPERM|ERR The user executing the script can)')

    def test_a_foreign_value_kept_alive_by_a_script_loses_no_event_and_is_said(self):
        stop = threading.Event()

        def renew():  # a stray script keeping its own value alive
            while not stop.wait(1.0):
                self.rc.master("PEXPIRE", LEASE_KEY, int(LEASE_TTL * 1000))

        renewer = threading.Thread(target=renew, daemon=True)

        def block():
            self.rc.master("SET", LEASE_KEY, "a-stray-script", "PX", int(LEASE_TTL * 1000))
            renewer.start()

        def unblock():
            stop.set()
            renewer.join(5)
            self.rc.master("DEL", LEASE_KEY)
        holder, standby = self.blocked("a foreign value renewed for %d s" % STUCK, block, unblock, STUCK)
        for s in (holder, standby):
            # Twice the time to live after the last applied event; not again within the minute.
            self.assertEqual(len(re.findall(NO_PROGRESS, s.stderr)), 1, s.stderr[-3000:])
            self.assertNotRegex(s.stderr, NO_EXPIRY)

    def test_a_holder_whose_subscription_is_cut_leaves_the_lease_to_the_standby(self):
        (holder, port), standby = self.pair()
        mark = len(standby.stderr)
        cut = control_subscription_id(self.rc, holder)
        publisher = harness.RespConnection(self.rc.current_master_port())
        self.addCleanup(publisher.close)
        # As fast as Redis takes them: the holder is behind, and the events Redis still had to
        # write to it go with the killed connection too.
        flood(publisher, STREAM, STREAM // 4, lambda: self.rc.master("CLIENT", "KILL", "ID", cut))
        holder.wait_for_line(GIVES_UP, 5)
        self.holder_of(standby, since={standby: mark})
        stored = [0]

        def all_stored():
            stored[0] = len(self.rc.master("KEYS", FLOOD_PREFIX + "*"))
            return stored[0] == STREAM
        try:
            poll(all_stored, 60, "every event in the store")
        finally:
            print("\nthe holder's subscription cut in a stream of %d events: %d stored" % (STREAM, stored[0]),
                  file=sys.stderr)
        self.assertRegex(standby.stderr[mark:], REPLAYS)
        self.assertEqual(metric(port, "realtime_control_subscription_gaps_total"), 1)
        gap = metric(port, "realtime_control_subscription_last_gap_seconds")
        self.assertGreater(gap, 0)
        print("gap from the cut to the new subscription: %.4f s" % gap, file=sys.stderr)
        self.assertNotRegex(holder.stderr + standby.stderr, LOSS)

    def cut_alone(self):
        """A single instance with the lease whose control subscription is cut: (server, port, cut)."""
        srv, port = self.metered()
        self.wait_subscribed(1)
        self.holder_of(srv)
        time.sleep(RENEW_EVERY + 1)  # it has asked at a renewal whether anyone stands by
        self.rc.master("CLIENT", "KILL", "ID", control_subscription_id(self.rc, srv))
        return srv, port, time.monotonic()

    def assert_applies_again(self):
        publisher = harness.RespConnection(self.rc.current_master_port())
        self.addCleanup(publisher.close)
        publisher.call("PUBLISH", PREFIX + "after", '{"Event":"Trying","Time":1}')
        poll(lambda: self.rc.master("GET", PREFIX + "after") is not None, 10, "an event applied again")

    def test_alone_an_instance_whose_subscription_is_cut_keeps_the_lease_and_says_the_loss(self):
        srv, port, _ = self.cut_alone()
        line = srv.wait_for_line(LOST_ALONE, 5)
        self.assertAlmostEqual(float(re.search(LOST_ALONE, line).group(1)),
                               metric(port, "realtime_control_subscription_last_gap_seconds"), places=2)
        self.assert_applies_again()
        self.assertEqual(srv.stderr.count(HOLDS), 1, "the lease was given up although nobody stood by")
        self.assertNotRegex(srv.stderr, GIVES_UP)

    def test_alone_without_the_standby_count_it_takes_the_lease_back_after_the_keeping_period(self):
        # Redis refuses the count of the standbys: whether one heard the gap is not known.
        self.rc.master("ACL", "SETUSER", "default", "-zremrangebyscore")
        srv, port, cut = self.cut_alone()
        srv.wait_for_line(GIVES_UP, 5)
        line = srv.wait_for_line(LOSS, KEEP_FOR + 5)
        back = time.monotonic() - cut
        self.assertGreater(back, KEEP_FOR - 1, "took the lease back before its history was whole again")
        self.assertAlmostEqual(float(re.search(LOSS, line).group(1)),
                               metric(port, "realtime_control_subscription_last_gap_seconds"), places=2)
        self.assertEqual(srv.stderr.count(HOLDS), 2)
        self.assert_applies_again()


if __name__ == "__main__":
    unittest.main()
