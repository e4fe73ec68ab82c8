#!/usr/bin/python3
"""Redis CPU per published event when the pattern subscriptions of several instances sit on the
master, against the same subscriptions spread over two replicas; events are published on the
master either way (a replica receives every PUBLISH through replication and matches it against
its own subscribers only).

    bench/scaling/replicas.py [PATTERNS] [INSTANCES] [RATE] [SECONDS]

PATTERNS distinct patterns per instance ("trunks:b<i>:*", one connection each, as the shared
subscriptions hold them), INSTANCES instances, RATE events/s for SECONDS; every event matches one
pattern of every instance. CPU from each redis-server's INFO cpu (microseconds), per event."""

import os
import random
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import redislab  # noqa: E402

PATTERNS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
INSTANCES = int(sys.argv[2]) if len(sys.argv) > 2 else 4
RATE = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 10
PAYLOAD = b'{"Event":"Ringing","Time":1700000000,"ID":"1","Brand":"b1","Company":"c1","x":"' + b"y" * 250 + b'"}'


def resp(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def cpu_seconds(lab, port):
    info = lab._info(port, "cpu")
    return float(info["used_cpu_sys"]) + float(info["used_cpu_user"])


class Instance(threading.Thread):
    """One instance's shared subscriptions: a connection per pattern, read and thrown away."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(PATTERNS)]
        for i, s in enumerate(self.socks):
            s.sendall(resp("PSUBSCRIBE", "trunks:b%d:*" % i))
        self.received = 0
        self.done = False

    def run(self):
        sel = selectors.DefaultSelector()
        for s in self.socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        while not self.done:
            for key, _ in sel.select(0.2):
                try:
                    self.received += len(key.fileobj.recv(1 << 16))
                except BlockingIOError:
                    pass
        for s in self.socks:
            s.close()


def publish(port):
    s = socket.create_connection(("127.0.0.1", port))
    threading.Thread(target=lambda: [s.recv(1 << 20) for _ in iter(int, 1)], daemon=True).start()
    rnd = random.Random(1)
    sent, batch, start = 0, max(1, RATE // 200), time.monotonic()
    while time.monotonic() - start < SECONDS:
        s.sendall(b"".join(resp("PUBLISH", "trunks:b%d:c1:dp1:cr1" % rnd.randrange(PATTERNS), PAYLOAD)
                           for _ in range(batch)))
        sent += batch
        ahead = sent / RATE - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    return sent


def measure(layout):
    with redislab.RedisLab(sentinels=1, quorum=1,
                           options={"maxclients": 30000, "client-output-buffer-limit": "pubsub 0 0 0"}) as lab:
        replicas = [lab.replica_port, lab.add_replica()]
        nodes = [lab.master_port] + replicas
        targets = [lab.master_port if layout == "master" else replicas[i % 2] for i in range(INSTANCES)]
        instances = [Instance(port) for port in targets]
        for inst in instances:
            inst.start()
        time.sleep(1)
        before = [cpu_seconds(lab, p) for p in nodes]
        sent = publish(lab.master_port)
        time.sleep(0.5)
        after = [cpu_seconds(lab, p) for p in nodes]
        for inst in instances:
            inst.done = True
        return sent, [(a - b) / sent * 1e6 for a, b in zip(after, before)]


def main():
    print("%d instances x %d patterns each (%d pattern subscriptions), %d events/s for %gs, ~%d-byte events"
          % (INSTANCES, PATTERNS, INSTANCES * PATTERNS, RATE, SECONDS, len(PAYLOAD)))
    print("%-28s %8s %12s %12s %12s" % ("subscriptions on", "events", "master us/ev", "replica1", "replica2"))
    for layout, label in (("master", "the master"), ("replicas", "two replicas (half each)")):
        sent, per_event = measure(layout)
        print("%-28s %8d %12.1f %12.1f %12.1f" % (label, sent, *per_event))


if __name__ == "__main__":
    main()
