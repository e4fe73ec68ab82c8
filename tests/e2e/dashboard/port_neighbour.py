#!/usr/bin/python3
"""A neighbour that picks ports the way careless tests do: THREADS threads (default 50) that each
bind port 0 on 127.0.0.1, listen for HOLD_MS (default 50) ms, close, and go again, until SECONDS
(default 600) have passed or it is interrupted. Run it beside the dashboard test to show that the test's ports do
not come from the kernel's pick:

    tests/e2e/dashboard/port_neighbour.py & (cd build && ctest -R e2e_dashboard --repeat until-fail:20 -j4)
"""
import os
import signal
import socket
import sys
import threading
import time

THREADS = int(os.environ.get("THREADS", "50"))
HOLD = float(os.environ.get("HOLD_MS", "50")) / 1000
SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 600.0
stop = time.monotonic() + SECONDS
taken = [0]


def churn():
    while time.monotonic() < stop:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            taken[0] += 1
            time.sleep(HOLD)


workers = [threading.Thread(target=churn, daemon=True) for _ in range(THREADS)]
for w in workers:
    w.start()
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
try:
    for w in workers:
        w.join()
except KeyboardInterrupt:
    pass
finally:
    print("neighbour: %d ports taken and released" % taken[0], flush=True)
