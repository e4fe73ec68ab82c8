#!/usr/bin/python3
"""The least-privilege ACL user of the operations guide, taken from the guide as written, in both
subscription modes and with the updater lease: dashboards get their snapshot and live events,
the control task keeps the store and the lease, and Redis denies nothing (ACL LOG stays empty).
A user without the channel right gets its view closed with 1011 at once, Redis's text logged."""

import asyncio
import json
import os
import re
import unittest
import uuid

import wscommon as wc
from wscommon import poll

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "operations.md")
SECRET = "acl-Secret-9"
HOLDS = r'level=info msg="Control task holds the updater lease"'
REFUSED_CHANNEL = "NOPERM this user has no permissions to access one of the channels used as arguments"


def guide_user():
    """The user name and the rules of the guide's one ACL SETUSER line, with our password."""
    with open(GUIDE) as f:
        lines = [l.split() for l in f if l.strip().startswith("ACL SETUSER ")]
    assert len(lines) == 1, lines
    user, rules = lines[0][2], lines[0][3:]
    assert ">CHANGE-ME" in rules, rules
    return user, [">" + SECRET if r == ">CHANGE-ME" else r for r in rules]


def calls(svc, command):
    """How often the master ran `command` (refused calls are counted apart, as rejected_calls)."""
    stats = svc.rc.master("INFO", "commandstats").decode()
    found = re.search(r"^cmdstat_%s:calls=(\d+)," % re.escape(command), stats, re.M)
    return int(found.group(1)) if found else 0


class GuideUser(unittest.TestCase):
    shared = False

    @classmethod
    def setUpClass(cls):
        cls.user, rules = guide_user()

        def prepare(rc):
            for port in (rc.master_port, rc.replica_port):
                rc.command(port, "ACL", "SETUSER", cls.user, *rules)

        cls.svc = wc.Service(prepare=prepare, settings={
            "redis.username": cls.user, "redis.password": SECRET,
            "redis.shared_subscriptions": cls.shared, "updater.lease": True})

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def setUp(self):
        self.assertTrue(self.svc.srv.running, "server ended:\n" + self.svc.srv.stderr)
        self.log_start = len(self.svc.srv.stderr)

    def tearDown(self):
        self.assertTrue(self.svc.srv.running, "server ended:\n" + self.svc.srv.stderr)

    def assert_nothing_denied(self):
        self.assertEqual(self.svc.rc.master("ACL", "LOG"), [])
        self.assertEqual(re.findall(r".*(?:NOPERM|NOAUTH|WRONGPASS).*", self.svc.srv.stderr[self.log_start:]), [])

    def test_dashboard_store_and_lease(self):
        svc = self.svc
        svc.wait_log(HOLDS, 20)
        prefix = "trunks:acl-" + uuid.uuid4().hex[:10]
        key = prefix + ":a"
        stored = lambda: svc.rc.master("GET", key)  # noqa: E731
        # The store, through the user: SETEX of a new call, GET and SETEX of an update, DEL.
        svc.publish(key, json.dumps(wc.record(key, 10)))
        poll(stored, 15, "the call stored")
        token = svc.tokens.mint(pattern=prefix + ":*")

        async def run():
            base = svc.subscription_base()
            async with svc.connect() as ws:
                await wc.subscribe(ws, token)
                self.assertEqual(json.loads(await wc.recv(ws))["Time"], 10)  # the snapshot
                wc.wait_subscribed(svc, base + 1)
                update = json.dumps({"Event": "UpdateCLID", "Party": "42"})
                svc.publish(key, update)
                self.assertEqual(await wc.recv(ws), update)
                poll(lambda: json.loads(stored()).get("Party") == "42", 15, "the update applied")
                end = json.dumps(wc.record(key, 11, event="Terminated"))
                svc.publish(key, end)
                self.assertEqual(await wc.recv(ws), end)
                poll(lambda: stored() is None, 15, "the call deleted")

        asyncio.run(run())
        # The lease is renewed every 3 s by its script.
        poll(lambda: calls(svc, "eval") > 0, 15, "a renewal of the lease")
        self.assertEqual(svc.log_lines("Updater lease"), [])
        self.assert_nothing_denied()

    def test_slow_reader_needs_no_more_rights(self):
        """A client that stops reading: the view keeps reading its subscription and is closed for
        its queue (ws.send_queue_bytes), in both modes; Redis is asked nothing more for it, and
        denies nothing."""
        svc = self.svc
        prefix = "users:acl-" + uuid.uuid4().hex[:10]
        events = [json.dumps(wc.record(prefix + ":slow", i, event="Ringing", Party="p" * 32000)) for i in range(600)]
        base = svc.subscription_base()
        raw = wc.RawClient(svc.port, rcvbuf=4096)
        addr = raw.local_address()
        try:
            self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
            raw.send_text(wc.credentials(svc.tokens.mint(pattern=prefix + ":*")))
            self.assertEqual(raw.read_frame(), (0x1, b"Subscribing"))
            wc.wait_subscribed(svc, base + 1)  # the harness's own CLIENT LIST calls end here
            before = calls(svc, "client|list")
            for e in events:
                svc.publish(prefix + ":slow", e)
            svc.wait_log(r'msg="Live view \(%s:\*\) of %s ended: more than 4194304 bytes waiting to be sent'
                         % (re.escape(prefix), re.escape(addr)), 20)
            svc.wait_log(r'msg="Connection closed from %s"' % re.escape(addr), 20)
            self.assertEqual(calls(svc, "client|list"), before)
        finally:
            raw.close()
        self.assert_nothing_denied()

    def test_refusals_logged_with_redis_text(self):
        """A right taken from the user at a time: Redis's refusal is logged as Redis words it. A
        refused subscription closes the view with 1011 at once; a refused snapshot read leaves
        the live view."""
        svc = self.svc
        rows = [
            # (name, rules taken, rules given back, Redis's text, whether the view is closed)
            ("channel rules as the guide once had them", ["resetchannels", "&trunks:*", "&users:*"],
             ["allchannels"], REFUSED_CHANNEL, True),
            ("CLIENT ID", ["-client|id"], ["+client|id"],
             "NOPERM this user has no permissions to run the 'client|id' command", True),
            ("MGET", ["-mget"], ["+mget"], "NOPERM this user has no permissions to run the 'mget' command", False),
        ]
        for name, take, give, text, closed in rows:
            with self.subTest(name):
                prefix = "trunks:acl-" + uuid.uuid4().hex[:10]
                svc.store(prefix + ":a", wc.record(prefix + ":a", 1))
                token = svc.tokens.mint(pattern=prefix + ":*")
                event = json.dumps(wc.record(prefix + ":b", 2, event="Answer"))
                line = r'level=error msg="(Error receiving message from Redis: )?%s"' % re.escape(text)
                before = len(svc.log_lines(line))
                svc.rc.master("ACL", "SETUSER", self.user, *take)
                try:
                    async def run():
                        base = svc.subscription_base()
                        async with svc.connect() as ws:
                            await wc.subscribe(ws, token)
                            if closed:
                                code, _ = await wc.closed_code(ws)
                                self.assertEqual(code, 1011)
                                return
                            wc.wait_subscribed(svc, base + 1)
                            svc.publish(prefix + ":b", event)
                            self.assertEqual(await wc.recv(ws), event)  # no snapshot before it

                    asyncio.run(run())
                finally:
                    svc.rc.master("ACL", "SETUSER", self.user, *give)
                    svc.rc.master("ACL", "LOG", "RESET")
                poll(lambda: len(svc.log_lines(line)) > before, 15, line)
        self.assertEqual(svc.log_lines(r"i/o timeout"), [])


class GuideUserShared(GuideUser):
    shared = True


if __name__ == "__main__":
    unittest.main()
