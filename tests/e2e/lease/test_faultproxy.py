#!/usr/bin/python3
"""scripts/faultproxy.py in front of a real redis-server: each fault does what the lease tests
rely on, and passing bytes arrive whole and in order."""

import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
import redislab  # noqa: E402
from faultproxy import DOWN, UP, FaultProxy  # noqa: E402


def call(port, *args):
    conn = harness.RespConnection(port, timeout=2)
    try:
        return conn.call(*args)
    finally:
        conn.close()


class FaultProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = harness.free_port()
        cls.redis = subprocess.Popen(["redis-server", "--port", str(cls.port), "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        redislab.wait_until(lambda: call(cls.port, "PING") == "PONG", 10, "redis-server")

    @classmethod
    def tearDownClass(cls):
        cls.redis.kill()
        cls.redis.wait(10)

    def setUp(self):
        self.proxy = FaultProxy(self.port).start()
        self.addCleanup(self.proxy.close)

    def client(self, timeout=5):
        conn = harness.RespConnection(self.proxy.port, timeout=timeout)
        self.addCleanup(conn.close)
        return conn

    def direct(self, *args):
        return call(self.port, *args)

    def test_held_bytes_arrive_in_order_on_release_even_from_a_client_that_left(self):
        self.direct("DEL", "fp:list")
        conn = self.client()
        self.proxy.hold(UP)
        for i in range(3):
            conn.send("RPUSH", "fp:list", str(i))
        time.sleep(0.3)
        self.assertEqual(self.direct("LLEN", "fp:list"), 0, "held bytes reached Redis")
        conn.close()  # gives up, as a client past its read time limit does
        self.proxy.release(UP)
        redislab.wait_until(lambda: self.direct("LLEN", "fp:list") == 3, 5, "the held commands")
        self.assertEqual(self.direct("LRANGE", "fp:list", "0", "-1"), [b"0", b"1", b"2"])

    def test_dropped_replies_are_gone_and_later_ones_pass(self):
        conn = self.client(timeout=0.5)
        self.proxy.drop(DOWN)
        conn.send("SET", "fp:drop", "1")
        with self.assertRaises(socket.timeout):
            conn.read()
        self.assertEqual(self.direct("GET", "fp:drop"), b"1", "the command itself went through")
        self.proxy.passing(DOWN)
        self.assertEqual(conn.call("ECHO", "after"), b"after")

    def test_delay_holds_each_chunk_back(self):
        conn = self.client()
        self.proxy.delay(UP, 0.4)
        began = time.monotonic()
        self.assertEqual(conn.call("PING"), "PONG")
        self.assertGreaterEqual(time.monotonic() - began, 0.4)

    def test_reset_and_refuse(self):
        conn = self.client()
        self.assertEqual(conn.call("PING"), "PONG")
        self.proxy.refuse(1.0)
        self.proxy.reset()
        with self.assertRaises((ConnectionError, OSError)):
            conn.call("PING")
        with self.assertRaises((ConnectionError, OSError)):
            self.client().call("PING")
        time.sleep(1.1)
        self.assertEqual(self.client().call("PING"), "PONG")

    def test_triggers_act_on_the_matching_command_only(self):
        conn = self.client(timeout=2)
        drop = self.proxy.on(UP, rb"fp:trigger", "drop_reply")
        self.assertEqual(conn.call("SET", "fp:other", "x"), "OK")
        self.assertFalse(drop.fired.is_set())
        conn.send("SET", "fp:trigger", "y")
        with self.assertRaises((ConnectionError, OSError, redislab.RedisError)):
            conn.read()
        self.assertTrue(drop.wait(1))
        self.assertEqual(self.direct("GET", "fp:trigger"), b"y", "executed, only its reply was lost")

        hold = self.proxy.on(UP, rb"fp:hold", "hold")
        conn = self.client()
        conn.send("SET", "fp:hold", "z")
        self.assertTrue(hold.wait(2))
        time.sleep(0.2)
        self.assertIsNone(self.direct("GET", "fp:hold"))
        self.proxy.release(UP)
        self.assertEqual(conn.read(), "OK")


if __name__ == "__main__":
    unittest.main()
