#!/usr/bin/python3
"""Live views subscribed on replicas (redis.subscribe_replicas: true), in both subscription modes,
against a master with two replicas: clients get their snapshot (read on the master) and every
event published on the master; the master holds only the control task's subscription while the
replicas hold the views'; killing the replica that holds a view closes it with 1011, and the
client that comes back is served by the other replica."""

import asyncio
import json
import re
import unittest

import wscommon as wc
from wscommon import poll

LOST_LINE = r'level=error msg="Error receiving message from Redis: '


def healthy_replicas(rc, sentinel):
    """How many replicas `sentinel` lists as up and linked to the master."""
    replicas = rc.command(sentinel, "SENTINEL", "REPLICAS", rc.master_name)
    fields = [dict(zip(r[::2], r[1::2])) for r in replicas]
    return sum(1 for f in fields if f.get(b"flags") == b"slave" and f.get(b"master-link-status") == b"ok")


def second_replica(rc):
    """One more replica, once every Sentinel lists both as healthy (they learn of a new one from the
    master's INFO, every 10 s)."""
    rc.second_replica_port = rc.add_replica()
    poll(lambda: all(healthy_replicas(rc, s) == 2 for s in rc.sentinel_ports), 40, "two healthy replicas")


class ReplicaViews(wc.ServiceTest):
    shared = False

    @classmethod
    def setUpClass(cls):
        cls.svc = wc.Service(prepare=second_replica, settings={
            "redis.subscribe_replicas": True, "redis.shared_subscriptions": cls.shared})
        cls.replicas = [cls.svc.rc.replica_port, cls.svc.rc.second_replica_port]

    def held(self, port):
        return self.svc.redis_clients_of_server(port, "TYPE", "pubsub")

    def wait_layout(self, on_replicas, what):
        """Until the master holds the control task's subscription alone and the live replicas hold
        `on_replicas` subscriptions of the server in all; returns what each replica holds."""
        svc = self.svc
        live = [p for p in self.replicas if svc.rc.procs[p].poll() is None]
        poll(lambda: svc.pubsub_clients() == 1 and sum(self.held(p) for p in live) == on_replicas, 20, what)
        return {p: self.held(p) for p in live}

    async def open_view(self, token, stored):
        ws = await self.svc.connect()
        await wc.subscribe(ws, token)
        self.assertEqual(json.loads(await wc.recv(ws)), stored)
        return ws

    def test_1_snapshot_and_live_events_with_views_on_the_replicas(self):
        svc = self.svc
        prefixes = [wc.unique("trunks") for _ in range(4)]
        stored = {p: wc.record(p + ":a", 5) for p in prefixes}
        for p in prefixes:
            svc.store(p + ":a", stored[p])

        async def run():
            # One connection per pattern, each on an I/O thread of its own (round-robin).
            views = [await self.open_view(svc.tokens.mint(pattern=p + ":*"), stored[p]) for p in prefixes]
            try:
                layout = self.wait_layout(len(prefixes), "the views' subscriptions on the replicas")
                self.assertTrue(all(n >= 1 for n in layout.values()), layout)
                svc.wait_log(r'level=info msg="Subscriptions go to replicas of master \\"%s\\""' % re.escape(svc.rc.master_name))
                events = {p: wc.record(p + ":a", 6, event="Ringing") for p in prefixes}
                for p in prefixes:
                    # On the master, the control task is the one subscriber that receives it.
                    self.assertEqual(svc.publish(p + ":a", events[p]), 1)
                for ws, p in zip(views, prefixes):
                    self.assertEqual(json.loads(await wc.recv(ws)), events[p])
            finally:
                await asyncio.gather(*(ws.close() for ws in views), return_exceptions=True)
            self.wait_layout(0, "the views' subscriptions gone")

        asyncio.run(run())
        # The control task applied the events on the master.
        for p in prefixes:
            poll(lambda: json.loads(svc.rc.master("GET", p + ":a"))["Event"] == "Ringing", 10, "the update stored")

    def test_2_killed_replica_closes_its_views_and_the_other_serves_them_again(self):
        svc = self.svc
        prefix = wc.unique()
        token = svc.tokens.mint(pattern=prefix + ":*")
        stored = wc.record(prefix + ":a", 5)
        svc.store(prefix + ":a", stored)

        async def run():
            views = [await self.open_view(token, stored) for _ in range(3)]
            ends = [asyncio.ensure_future(wc.closed_code(ws, 60)) for ws in views]
            try:
                layout = self.wait_layout(1 if self.shared else len(views), "the views on the replicas")
                holder = max(layout, key=layout.get)
                survivor = next(p for p in self.replicas if p != holder)
                # Shared, the pattern's one subscription was on the killed replica: every view ends.
                on_holder = len(views) if self.shared else layout[holder]
                before = len(svc.log_lines(LOST_LINE))
                svc.rc.kill(holder)
                deadline = asyncio.get_running_loop().time() + 20
                while sum(e.done() for e in ends) < on_holder and asyncio.get_running_loop().time() < deadline:
                    await asyncio.sleep(0.05)
                await asyncio.sleep(0.5)  # no view beyond those ends
                self.assertEqual([e.result() for e in ends if e.done()], [(1011, [])] * on_holder)
                poll(lambda: len(svc.log_lines(LOST_LINE)) - before >= on_holder, 20, "a lost-subscription line each")
                for e in ends:
                    e.cancel()
                await asyncio.gather(*ends, return_exceptions=True)

                # The views that were on the other replica stay live; a client that comes back gets
                # a fresh snapshot, then live events, through the surviving replica.
                kept = [ws for ws, e in zip(views, ends) if not (e.done() and not e.cancelled())]
                back = await self.open_view(token, stored)
                views.append(back)
                poll(lambda: svc.pubsub_clients() == 1 and self.held(survivor) == (1 if self.shared else len(kept) + 1),
                     20, "the views on the surviving replica")
                event = wc.record(prefix + ":a", 6, event="Ringing")
                svc.publish(prefix + ":a", event)
                for ws in kept + [back]:
                    self.assertEqual(json.loads(await wc.recv(ws)), event)
            finally:
                for e in ends:
                    e.cancel()
                await asyncio.gather(*ends, return_exceptions=True)
                await asyncio.gather(*(ws.close() for ws in views), return_exceptions=True)
            return holder

        holder = asyncio.run(run())
        self.assertEqual(svc.log_lines("no healthy replica"), [])
        svc.rc.restart(holder)


class ReplicaViewsShared(ReplicaViews):
    shared = True


if __name__ == "__main__":
    unittest.main()
