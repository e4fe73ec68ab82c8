#!/usr/bin/python3
"""Redis CPU per published event with the real service: one instance with shared subscriptions,
CLIENTS dashboards on PATTERNS distinct patterns, RATE events/s published on the master for
SECONDS, once with every subscription on the master and once with redis.subscribe_replicas
(a master and two replicas either way). Each event matches one pattern, so it reaches
CLIENTS / PATTERNS dashboards; the control task applies it too (a GET on the master: the call
is not stored).

    SERVER_BIN=build/realtime-server bench/scaling/service_replicas.py [CLIENTS] [PATTERNS] [RATE] [SECONDS]

CLIENTS 0 gives the floor: the service and its control task without a dashboard. Needs root (the server runs in a private mount namespace). CPU from each redis-server's INFO cpu
and from the service's /proc/<pid>/stat, in microseconds per published event."""

import asyncio
import json
import os
import random
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "websocket"))
os.environ.setdefault("SERVER_BIN", os.path.join(HERE, "..", "..", "build", "realtime-server"))
import wscommon as wc  # noqa: E402
from test_replicas import second_replica  # noqa: E402

CLIENTS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
PATTERNS = int(sys.argv[2]) if len(sys.argv) > 2 else 100
RATE = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 10


def redis_cpu(rc, port):
    info = rc._info(port, "cpu")
    return float(info["used_cpu_sys"]) + float(info["used_cpu_user"])


def command_usec(rc, port):
    """Microseconds spent inside each command since the last CONFIG RESETSTAT."""
    stats = rc._info(port, "commandstats")
    return {k[len("cmdstat_"):]: float(dict(f.split("=") for f in v.split(","))["usec"])
            for k, v in stats.items() if k.startswith("cmdstat_")}


def service_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def publish_paced(port, prefix):
    """RATE events/s for SECONDS, pipelined in batches of 5 ms; returns how many were sent."""
    conn = wc.harness.RespConnection(port, timeout=30)
    rnd = random.Random(7)
    batch = max(1, RATE // 200)
    sent, replies, start = 0, 0, time.monotonic()
    while time.monotonic() - start < SECONDS:
        for _ in range(batch):
            b = rnd.randrange(PATTERNS)
            channel = "%s%d:c1:dp1:cr%d" % (prefix, b, sent)
            payload = json.dumps(wc.record(channel, 1700000000 + sent, event="Ringing", pad="y" * 200))
            conn.send("PUBLISH", channel, payload)
            sent += 1
        while replies < sent - 4 * batch:
            conn.read()
            replies += 1
        ahead = sent / RATE - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    for _ in range(sent - replies):
        conn.read()
    conn.close()
    return sent


async def dashboards(svc, prefix):
    """CLIENTS connections, client i on pattern i % PATTERNS, each past "Subscribing"."""
    tokens = [svc.tokens.mint(pattern="%s%d:*" % (prefix, i)) for i in range(PATTERNS)]

    async def one(i):
        ws = await svc.connect(open_timeout=60)
        await wc.subscribe(ws, tokens[i % PATTERNS], timeout=60)
        return ws

    views = []
    for start in range(0, CLIENTS, 100):
        views += await asyncio.gather(*(one(i) for i in range(start, min(CLIENTS, start + 100))))
    return views


async def count_messages(ws, counter):
    try:
        while True:
            await ws.recv()
            counter[0] += 1
    except Exception:  # closed at the end
        pass


def measure(on_replicas):
    svc = wc.Service(log_level=4, prepare=second_replica, settings={
        "redis.shared_subscriptions": True, "redis.subscribe_replicas": on_replicas})
    try:
        rc = svc.rc
        nodes = [rc.master_port, rc.replica_port, rc.second_replica_port]
        prefix = "trunks:" + wc.unique("b")[2:] + "b"
        pid = svc.pid

        async def run():
            views = await dashboards(svc, prefix)
            held = lambda port: svc.redis_clients_of_server(port, "TYPE", "pubsub")  # noqa: E731
            where = nodes[1:] if on_replicas else nodes[:1]
            wc.poll(lambda: sum(held(p) for p in where) == min(CLIENTS, PATTERNS) + (0 if on_replicas else 1), 60,
                    "one subscription per pattern")
            layout = {p: held(p) for p in nodes}
            received = [0]
            readers = [asyncio.ensure_future(count_messages(ws, received)) for ws in views]
            await asyncio.sleep(1)
            rc.command(rc.master_port, "CONFIG", "RESETSTAT")
            before = [redis_cpu(rc, p) for p in nodes] + [service_cpu(pid)]
            sent = await asyncio.get_running_loop().run_in_executor(None, publish_paced, rc.master_port, prefix)
            await asyncio.sleep(1)
            after = [redis_cpu(rc, p) for p in nodes] + [service_cpu(pid)]
            inside = command_usec(rc, rc.master_port)
            for ws in views:
                await ws.close()
            await asyncio.gather(*readers, return_exceptions=True)
            inside = {name: inside.get(name, 0) / sent for name in ("publish", "get")}
            return sent, received[0], layout, [(a - b) / sent * 1e6 for a, b in zip(after, before)], inside

        return asyncio.run(run())
    finally:
        svc.close()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * CLIENTS + 1024)), hard))
    print("one instance, redis.shared_subscriptions: true, %d clients on %d patterns, %d events/s for %gs"
          % (CLIENTS, PATTERNS, RATE, SECONDS))
    print("%-26s %7s %9s %20s %10s %10s %10s %10s   %s" % (
        "subscriptions", "events", "delivered", "server pubsub m/r1/r2", "master", "replica1", "replica2", "service",
        "master, inside PUBLISH / GET"))
    for on_replicas, label in ((False, "on the master"), (True, "redis.subscribe_replicas")):
        sent, delivered, layout, per_event, inside = measure(on_replicas)
        print("%-26s %7d %9d %20s %7.1f us %7.1f us %7.1f us %7.1f us   %.1f / %.1f us"
              % (label, sent, delivered, "/".join(str(n) for n in layout.values()), *per_event,
                 inside["publish"], inside["get"]))


if __name__ == "__main__":
    main()
