#!/usr/bin/python3
"""Resident memory of the service while per-view (default mode) viewers receive large events.

    SERVER_BIN=build/realtime-server bench/memory/large_events.py [VIEWERS] [MIB] [EVENTS] [CHANNEL]

VIEWERS clients (default 20) subscribe to one pattern and read at full speed; EVENTS events
(default 3) of MIB MiB (default 20) are published one after the other, each once every viewer
has the one before (Redis would drop a subscriber that lets more pile up). They go to CHANNEL
(default big:1, which the control task does not take); a channel of trunks:* or users:* also
passes through the control task and the call-state store, as the platform's events do. VmRSS of the server
is sampled every 100 ms from before the first event to 12 s after the last one was received.
Prints the idle level, the peak, the peak's growth in copies of an event per viewer, and when
(after the last event was received) resident memory came back within 10 % of the idle level.
Needs root (the server runs in a private mount namespace, as in the end-to-end tests)."""

import json
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "websocket"))
import wscommon as wc  # noqa: E402

VIEWERS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 20
EVENTS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
CHANNEL = sys.argv[4] if len(sys.argv) > 4 else "big:1"
AFTER_S = 12.0


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Viewer(threading.Thread):
    """One subscribed client that reads and drops whatever comes, counting whole frames."""

    def __init__(self, svc, token):
        super().__init__(daemon=True)
        self.c = wc.RawClient(svc.port)
        assert self.c.read_frame()[1] == b"Challenge"
        self.c.send_text(wc.credentials(token))
        assert self.c.read_frame()[1] == b"Subscribing"
        self.c.sock.settimeout(None)
        self.frames = 0
        self.bytes = 0

    def run(self):
        # Only the sizes are looked at: a frame header, then its payload skipped unread.
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        pending = bytearray(self.c.buf)
        need = None  # payload bytes still to skip
        while True:
            if need is None:
                head = None
                while head is None:
                    if len(pending) >= 2:
                        n = pending[1] & 0x7F
                        off = {126: 4, 127: 10}.get(n, 2)
                        if len(pending) >= off:
                            head = (int.from_bytes(pending[2:off], "big") if off > 2 else n, off)
                            break
                    n = self.c.sock.recv_into(view)
                    if n == 0:
                        return
                    pending += view[:n]
                del pending[:head[1]]
                need = head[0]
            take = min(need, len(pending))
            del pending[:take]
            need -= take
            self.bytes += take
            if need == 0:
                need = None
                self.frames += 1
                continue
            n = self.c.sock.recv_into(view, min(len(buf), need))
            if n == 0:
                return
            need -= n
            self.bytes += n
            if need == 0:
                need = None
                self.frames += 1


def main():
    svc = wc.Service(log_level=4)
    try:
        pattern = CHANNEL.split(":", 1)[0] + ":*"
        token = svc.tokens.mint(pattern)
        viewers = [Viewer(svc, token) for _ in range(VIEWERS)]
        for v in viewers:
            v.start()
        wc.poll(lambda: svc.pubsub_clients() >= VIEWERS + 1, 30, "every viewer's subscription")
        pid = svc.pid
        time.sleep(1.0)
        samples = []  # (seconds, KiB)
        stop = threading.Event()
        t0 = time.monotonic()

        def sample():
            while not stop.is_set():
                samples.append((time.monotonic() - t0, rss_kib(pid)))
                time.sleep(0.1)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        time.sleep(1.0)
        idle = max(k for _, k in samples)
        payload = json.dumps(wc.record(CHANNEL, 1, Party="p" * (MIB << 20))).encode()
        for i in range(EVENTS):
            svc.publish(CHANNEL, payload)
            wc.poll(lambda: all(v.frames >= i + 1 for v in viewers), 120, "event %d at every viewer" % (i + 1),
                    interval=0.01)
        last = time.monotonic() - t0
        time.sleep(AFTER_S)
        stop.set()
        sampler.join()
        peak = max(k for _, k in samples)
        back = next((t - last for t, k in samples if t >= last and k <= idle * 1.1), None)
        at10 = [k for t, k in samples if t >= last + 10.0]
        copies = (peak - idle) * 1024 / (VIEWERS * len(payload))
        print("viewers %d, events %d of %.1f MiB on %s" % (VIEWERS, EVENTS, len(payload) / (1 << 20), CHANNEL))
        print("rss_idle_mb %.1f" % (idle / 1024))
        print("rss_peak_mb %.1f" % (peak / 1024))
        print("copies_per_viewer_at_peak %.2f" % copies)
        print("rss_10s_after_mb %.1f" % (at10[0] / 1024 if at10 else float("nan")))
        never = "never (in %.0f s)" % AFTER_S
        print("back_within_10pct_after_s %s" % ("%.1f" % back if back is not None else never))
        for v in viewers:
            v.c.close()
    finally:
        svc.close()


if __name__ == "__main__":
    main()
