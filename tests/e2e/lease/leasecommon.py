"""Shared pieces of the lease end-to-end tests: instances of the built server on one Redis
Sentinel deployment, with or without "updater.lease"."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "websocket"))
import harness  # noqa: E402
from wscommon import poll  # noqa: E402

LEASE_KEY = "realtime:updater:lease"
LEASE_TTL = 10.0   # seconds, as the service sets it
RETRY = 1.0        # its pause between attempts to take a held lease
HOLDS = r'level=info msg="Control task holds the updater lease"'


def public_key_pem():
    with tempfile.TemporaryDirectory() as d:
        priv = os.path.join(d, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv],
                       check=True, capture_output=True)
        return subprocess.run(["openssl", "pkey", "-in", priv, "-pubout"], check=True, capture_output=True).stdout


class Instances(unittest.TestCase):
    """A fresh deployment per test; server() starts one more instance on it."""

    @classmethod
    def setUpClass(cls):
        cls.pem = public_key_pem()

    def setUp(self):
        self.rc = harness.RedisCluster().start()
        self.addCleanup(self.rc.stop)

    def server(self, lease, extra="", redis=None):
        """redis: the YAML "redis:" section, when not the deployment's own."""
        srv = harness.Server()
        self.addCleanup(srv.close)
        pem = srv.write("jwt.pem", self.pem)
        port = harness.free_port()
        srv.write("config.yaml", "ws:\n  listen: 127.0.0.1:%d\n  jwt_public: %s\nlog:\n  level: 5\n%s%s%s"
                  % (port, pem, redis or self.rc.config_snippet(), "updater:\n  lease: true\n" if lease else "", extra))
        srv.start()
        srv.wait_for_line(r"Initializing generic channel subscriber")
        return srv

    def wait_subscribed(self, n):
        # The control subscriptions of the instances (each PSUBSCRIBEs both patterns).
        def count():
            listing = self.rc.master("CLIENT", "LIST", "TYPE", "pubsub").decode()
            return len(re.findall(r"\bpsub=2\b", listing)) >= n
        poll(count, 20, "%d control subscriptions" % n)

    def holder_of(self, *servers, since=None):
        """The one server whose log says it holds the lease (after offset since[server])."""
        since = since or {}
        poll(lambda: any(HOLDS in s.stderr[since.get(s, 0):] for s in servers), 20, "an instance to take the lease")
        return next(s for s in servers if HOLDS in s.stderr[since.get(s, 0):])
