#!/usr/bin/python3
"""What a joining view's wait for the store adds to its snapshot, per binary and mode.

    bench/join/join_latency.py NAME=BINARY [NAME=BINARY ...]

For each binary and each subscription mode (per view, shared) a fresh service is started on its
own Redis Sentinel deployment with one stored call, then:
  light  JOINS clients join one after the other (default 300): the time from "Subscribing" to the
         first snapshot message, p50 / p99 / max;
  burst  BURST events (default 30,000, one SETEX each for the control task) are published in one
         pipelined write, then 20 clients join one after the other: the same time for the first
         and the last of them, and for the call published last in the burst whether each client
         received it (in its snapshot or right after it).
Run both binaries in one run and compare them as ratios. Needs root (private mount namespaces)."""

import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "websocket"))
import wscommon as wc  # noqa: E402

JOINS = int(os.environ.get("JOINS", "300"))
BURST = int(os.environ.get("BURST", "30000"))


def join(svc, token, want=None, limit=5.0):
    """One client: seconds from "Subscribing" to its first message (None when none came within
    `limit`), and whether a message with ID `want` came within `limit`."""
    c = wc.RawClient(svc.port, timeout=10)
    try:
        assert c.read_frame()[1] == b"Challenge"
        c.send_text(wc.credentials(token))
        frame = c.read_frame()
        assert frame[1] == b"Subscribing", frame
        t0 = time.monotonic()
        took, got = None, want is None
        while True:
            left = t0 + limit - time.monotonic()
            if left <= 0:
                break
            c.sock.settimeout(left)
            try:
                _, msg = c.read_frame()
            except (OSError, AssertionError):
                break
            if took is None:
                took = time.monotonic() - t0
            got = got or json.loads(msg).get("ID") == want
            if got:
                break
        return took, got
    finally:
        c.close()


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def run(binary, shared):
    os.environ["SERVER_BIN"] = binary
    svc = wc.Service(log_level=4, settings={"redis.shared_subscriptions": True} if shared else None)
    try:
        prefix = wc.unique("trunks")
        svc.store(prefix + ":stored", wc.record(prefix + ":stored", 1))
        token = svc.tokens.mint(pattern=prefix + ":*")
        light = [join(svc, token, want="stored")[0] for _ in range(JOINS)]
        target = prefix + ":last"
        burst = [("%s:burst:%d" % (prefix, i % 500), json.dumps(wc.record(prefix + ":burst", i))) for i in range(BURST)]
        wc.publish_burst(svc.rc.current_master_port(), burst + [(target, json.dumps(wc.record(target, 2)))])
        after = [join(svc, svc.tokens.mint(pattern=target), want="last") for _ in range(20)]
        return light, after
    finally:
        svc.close()


def main():
    rows = []
    for arg in sys.argv[1:]:
        name, binary = arg.split("=", 1)
        for shared in (False, True):
            light, after = run(binary, shared)
            rows.append((name, "shared" if shared else "per-view", light, after))
    print("| binary | mode | light p50 ms | light p99 ms | light max ms | burst: first join ms | burst: last join ms | burst: joins that got the last call |")
    print("|---|---|---|---|---|---|---|---|")
    def ms(t):
        return "none in 5 s" if t is None else "%.1f" % (1000 * t)

    for name, mode, light, after in rows:
        print("| %s | %s | %.2f | %.2f | %.2f | %s | %s | %d of %d |" % (
            name, mode, 1000 * statistics.median(light), 1000 * pct(light, 99), 1000 * max(light),
            ms(after[0][0]), ms(after[-1][0]), sum(1 for _, g in after if g), len(after)))


if __name__ == "__main__":
    main()
