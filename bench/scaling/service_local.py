#!/usr/bin/python3
"""One real instance, CLIENTS dashboards on PATTERNS distinct patterns "trunks:<run>b<i>:*" (client
i on pattern i % PATTERNS), RATE events/s published on the master for SECONDS, each event on the
channel of a random pattern; once with redis.shared_subscriptions and once with
redis.local_matching, on the same machine in the same run. Prints, per way: events, messages
delivered (and per second), the service's CPU per delivered message and per event, Redis's CPU
per event, and the p50/p99 time from PUBLISH to the client's read.

    SERVER_BIN=build/realtime-server bench/scaling/service_local.py [CLIENTS] [PATTERNS] [RATE] [SECONDS]

Needs root (the server runs in a private mount namespace). The clients are python3-websockets in
one process: the latency includes its own event loop's delay, the same for both ways."""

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

CLIENTS = int(sys.argv[1]) if len(sys.argv) > 1 else 16000
PATTERNS = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
RATES = [int(r) for r in (sys.argv[3] if len(sys.argv) > 3 else "1000,5000").split(",")]
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 10


def redis_cpu(rc, port):
    info = rc._info(port, "cpu")
    return float(info["used_cpu_sys"]) + float(info["used_cpu_user"])


def service_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def publish_paced(port, prefix, rate):
    """`rate` events/s for SECONDS, pipelined in batches of 5 ms, each stamped with its send time."""
    conn = wc.harness.RespConnection(port, timeout=60)
    rnd = random.Random(7)
    batch = max(1, rate // 200)
    sent, replies, start = 0, 0, time.monotonic()
    while time.monotonic() - start < SECONDS:
        stamp = time.time()
        for _ in range(batch):
            channel = "%s%d:c1:dp1:cr%d" % (prefix, rnd.randrange(PATTERNS), sent)
            payload = json.dumps(wc.record(channel, 1700000000 + sent, event="Ringing", sent=stamp, pad="y" * 180))
            conn.send("PUBLISH", channel, payload)
            sent += 1
        while replies < sent - 4 * batch:
            conn.read()
            replies += 1
        ahead = sent / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    for _ in range(sent - replies):
        conn.read()
    conn.close()
    return sent


async def dashboards(svc, prefix):
    tokens = [svc.tokens.mint(pattern="%s%d:*" % (prefix, i)) for i in range(PATTERNS)]

    async def one(i):
        for attempt in range(3):
            ws = await svc.connect(open_timeout=120)
            try:
                await wc.subscribe(ws, tokens[i % PATTERNS], timeout=120)
                return ws
            except AssertionError:
                # Refused: say why (the server's last error lines), and try again.
                await ws.close()
                errors = [l for l in svc.srv.stderr.splitlines() if "level=error" in l]
                print("client %d refused (attempt %d): %s" % (i, attempt + 1, errors[-1:]), flush=True)
        raise AssertionError("client %d refused three times" % i)

    views = []
    for start in range(0, CLIENTS, 100):
        views += await asyncio.gather(*(one(i) for i in range(start, min(CLIENTS, start + 100))))
    return views


async def read_all(ws, lat):
    try:
        while True:
            msg = await ws.recv()
            lat.append(time.time() - json.loads(msg)["sent"])
    except Exception:  # closed at the end
        pass


def pct(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def measure(way):
    settings = {"redis.shared_subscriptions": True} if way == "shared" else {"redis.local_matching": True}
    svc = wc.Service(log_level=4, settings=settings)
    rows = []
    try:
        rc = svc.rc
        prefix = "trunks:" + wc.unique("b")[2:] + "b"
        pid = svc.pid

        async def run():
            t0 = time.monotonic()
            views = await dashboards(svc, prefix)
            joined = time.monotonic() - t0
            await asyncio.sleep(2)
            numpat = rc.command(rc.master_port, "PUBSUB", "NUMPAT")
            for rate in RATES:
                lat = []
                readers = [asyncio.ensure_future(read_all(ws, lat)) for ws in views]
                await asyncio.sleep(0.5)
                before = (redis_cpu(rc, rc.master_port), service_cpu(pid))
                sent = await asyncio.get_running_loop().run_in_executor(None, publish_paced, rc.master_port,
                                                                         prefix, rate)
                await asyncio.sleep(2)
                after = (redis_cpu(rc, rc.master_port), service_cpu(pid))
                for r in readers:
                    r.cancel()
                await asyncio.gather(*readers, return_exceptions=True)
                svc_us = (after[1] - before[1]) * 1e6
                rows.append((way, rate, sent, len(lat), len(lat) / SECONDS, svc_us / max(1, len(lat)), svc_us / sent,
                             (after[0] - before[0]) * 1e6 / sent, pct(lat, 0.5) * 1e3, pct(lat, 0.99) * 1e3,
                             numpat, joined))
            for ws in views:
                await ws.close()

        asyncio.run(run())
    finally:
        svc.close()
    return rows


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * CLIENTS + 1024)), hard))
    print("one instance, %d clients on %d patterns, %s events/s for %gs each" % (CLIENTS, PATTERNS, RATES, SECONDS))
    print("%-7s %6s %7s %9s %11s %12s %10s %10s %8s %8s %7s %8s" % (
        "way", "rate", "events", "delivered", "delivered/s", "svc us/msg", "svc us/ev", "redis us/ev",
        "p50 ms", "p99 ms", "NUMPAT", "join s"))
    for way in ("shared", "local"):
        for r in measure(way):
            print("%-7s %6d %7d %9d %11.0f %12.2f %10.2f %10.2f %8.1f %8.1f %7d %8.1f" % r, flush=True)


if __name__ == "__main__":
    main()
