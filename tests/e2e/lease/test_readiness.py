#!/usr/bin/python3
"""Readiness that a load balancer can route by: with the master frozen (SIGSTOP) the control
connection stops answering its PINGs and /ready answers 503 while the subscription's connection
still looks open; 200 again once the master runs on. The replica may not be promoted, so that no
failover hides the freeze."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "metrics"))
import metricscommon as mc  # noqa: E402
from metricscommon import wc  # noqa: E402


class Readiness(unittest.TestCase):
    def setUp(self):
        self.svc = mc.MetricsService()
        self.addCleanup(self.svc.close)
        wc.poll(lambda: self.svc.ready() == 200, 30, "/ready to answer 200")

    def signal(self, port, sig):
        self.svc.rc.procs[port].send_signal(sig)

    def test_not_ready_while_the_master_is_frozen(self):
        rc = self.svc.rc
        master = rc.current_master_port()
        rc.replica("CONFIG", "SET", "replica-priority", "0")
        self.signal(master, signal.SIGSTOP)
        self.addCleanup(self.signal, master, signal.SIGCONT)
        frozen = time.monotonic()
        wc.poll(lambda: self.svc.ready() == 503, 10, "/ready to answer 503 with the master frozen")
        print("\n/ready answered 503 %.1f s after the freeze" % (time.monotonic() - frozen), file=sys.stderr)
        for _ in range(6):  # and stays so while the freeze lasts
            self.assertEqual(self.svc.ready(), 503)
            self.assertEqual(self.svc.get("/live")[0], 200)
            time.sleep(0.5)
        self.signal(master, signal.SIGCONT)
        wc.poll(lambda: self.svc.ready() == 200, 20, "/ready to answer 200 once the master runs on\n"
                + self.svc.srv.stderr[-3000:])
        self.assertEqual(rc.current_master_port(), master)
        self.assertTrue(self.svc.srv.running, self.svc.srv.stderr)


if __name__ == "__main__":
    unittest.main()
