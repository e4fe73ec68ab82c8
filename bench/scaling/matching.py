#!/usr/bin/python3
"""Redis master CPU per published event for I simulated instances with 16,000 dashboards each on P
distinct patterns ("trunks:b<i>:*", each dashboard's drawn at random), in each way a view's events
can come from:

  none    no dashboard: each instance holds only its control subscription ("trunks:*", "users:*")
  local   redis.local_matching: exactly what Redis holds with no dashboard (the dashboards are
          matched in the instances), run at each P all the same
  shared  redis.shared_subscriptions: beside the control subscription, one pattern subscription
          per distinct pattern its own dashboards use, about P(1 - e^(-16000/P)) of them
  view    a subscription per dashboard: 16,000 per instance

Each instance's pattern subscriptions are held on few connections (a connection holds a pattern
once, so the k-th dashboard of a pattern sits on the instance's k-th connection): Redis keeps one
entry per distinct pattern with the list of its subscribers and writes once per subscriber that
matches, so its work is the same as with one connection per subscription, while the test machine
keeps its descriptors. Events "trunks:b<r>:c1:dp1:cr1" for a random r < P are published on the
master at RATE per second for SECONDS; CPU from INFO cpu (sys + user), per event.

    bench/scaling/matching.py                      the grid: I = 16, 63; P = 100, 1,000, 10,000
    bench/scaling/matching.py WAY INSTANCES PATTERNS [RATE] [SECONDS]
"""

import os
import random
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import redislab  # noqa: E402

DASHBOARDS = 16000
PAYLOAD = b'{"Event":"Ringing","Time":1700000000,"ID":"1","Brand":"b1","Company":"c1","x":"' + b"y" * 250 + b'"}'


def resp(*args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


def cpu_seconds(lab, port):
    info = lab._info(port, "cpu")
    return float(info["used_cpu_sys"]) + float(info["used_cpu_user"])


def connections_for(way, patterns, rnd):
    """The pattern lists of one instance's connections."""
    conns = [["trunks:*", "users:*"]]
    if way in ("none", "local"):
        return conns
    draws = [rnd.randrange(patterns) for _ in range(DASHBOARDS)]
    if way == "shared":
        return conns + [["trunks:b%d:*" % p for p in sorted(set(draws))]]
    held = {}
    for p in draws:
        k = held.get(p, 0)
        held[p] = k + 1
        while len(conns) <= k + 1:
            conns.append([])
        conns[k + 1].append("trunks:b%d:*" % p)
    return conns


class Readers(threading.Thread):
    """Every subscriber connection, read and thrown away."""

    def __init__(self, socks):
        super().__init__(daemon=True)
        self.socks = socks
        self.done = False

    def run(self):
        sel = selectors.DefaultSelector()
        for s in self.socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        while not self.done:
            for key, _ in sel.select(0.2):
                try:
                    key.fileobj.recv(1 << 18)
                except BlockingIOError:
                    pass


def publish(port, patterns, rate, seconds):
    s = socket.create_connection(("127.0.0.1", port))
    threading.Thread(target=lambda: [s.recv(1 << 20) for _ in iter(int, 1)], daemon=True).start()
    rnd = random.Random(1)
    sent, batch, start = 0, max(1, rate // 100), time.monotonic()
    while time.monotonic() - start < seconds:
        s.sendall(b"".join(resp("PUBLISH", "trunks:b%d:c1:dp1:cr1" % rnd.randrange(patterns), PAYLOAD)
                           for _ in range(batch)))
        sent += batch
        ahead = sent / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    return sent


def measure(way, instances, patterns, rate, seconds):
    with redislab.RedisLab(sentinels=1, quorum=1,
                           options={"maxclients": 60000, "client-output-buffer-limit": "pubsub 0 0 0"}) as lab:
        port = lab.master_port
        socks, subscriptions, distinct = [], 0, set()
        for i in range(instances):
            for plist in connections_for(way, patterns, random.Random(1000 + i)):
                distinct.update(p for p in plist if p.startswith("trunks:b"))
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(resp("PSUBSCRIBE", *plist))
                socks.append(s)
                subscriptions += len(plist)
        readers = Readers(socks)
        readers.start()
        # Redis has handled every PSUBSCRIBE once it holds every distinct pattern and the count
        # stays put.
        want = len(distinct) + 2
        deadline, last = time.monotonic() + 600, -1
        while time.monotonic() < deadline:
            numpat = lab.command(port, "PUBSUB", "NUMPAT", timeout=60)
            if numpat >= want and numpat == last:
                break
            last = numpat
            time.sleep(1)
        time.sleep(1)
        numpat = lab.command(port, "PUBSUB", "NUMPAT", timeout=60)
        before = cpu_seconds(lab, port)
        sent = publish(port, patterns, rate, seconds)
        time.sleep(1)
        used = cpu_seconds(lab, port) - before
        readers.done = True
        readers.join()
        for s in socks:
            s.close()
        return {"sent": sent, "us": used / sent * 1e6, "numpat": numpat, "subs": subscriptions, "conns": len(socks)}


def row(way, instances, patterns, rate, seconds):
    r = measure(way, instances, patterns, rate, seconds)
    print("%-7s %4d %7d %10d %8d %8d %8d %10.1f" % (way, instances, patterns, r["subs"], r["numpat"], r["conns"],
                                                     r["sent"], r["us"]), flush=True)
    return r


def main():
    print("%-7s %4s %7s %10s %8s %8s %8s %10s" % ("way", "I", "P", "pattern subs", "NUMPAT", "conns", "events",
                                                   "master us/ev"))
    if len(sys.argv) > 3:
        rate = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
        seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 5
        row(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), rate, seconds)
        return
    for instances in (16, 63):
        row("none", instances, 100, 1000, 5)
        for patterns in (100, 1000, 10000):
            for way in ("local", "shared", "view"):
                # A subscription per dashboard: every event is written to 16,000 I / P subscribers;
                # the rate keeps that near 200,000 writes/s, what the readers here take (a reader
                # that falls behind would spare Redis its writes).
                rate = max(20, min(1000, 200000 * patterns // (DASHBOARDS * instances))) if way == "view" else 1000
                row(way, instances, patterns, rate, 5)


if __name__ == "__main__":
    main()
