#!/usr/bin/python3
"""Start-up of the built server: aborted start-ups (status 2 and the panic text), the listener
failure (status 1), and a start that keeps running."""

import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

CONFIG_DIR = "/opt/corvane/palendrix/microservices/realtime/configs"
READ_FAILED = "failed to read config file: "
KEY_FAILED = "failed to load JWT certificate: "


def make_public_key(directory):
    priv = os.path.join(directory, "key.pem")
    pub = os.path.join(directory, "pub.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", priv, "-pubout", "-out", pub], check=True, capture_output=True)
    return pub


class AbortedStartup(unittest.TestCase):
    def assertPanic(self, status, stderr, message_regex):
        self.assertEqual(status, 2, stderr)
        first, _, rest = stderr.partition("\n")
        self.assertRegex(first, "^panic: " + message_regex + "$")
        self.assertTrue(rest.startswith("\n"), "no blank line after the panic line:\n" + stderr)
        self.assertIn("loadConfig", rest)  # the trace names the stage that stopped
        # Source paths relative to the source root, never the build machine's checkout.
        paths = [line[1:] for line in rest.splitlines() if line.startswith("\t")]
        self.assertTrue(paths, rest)
        self.assertEqual(set(paths), {"src/main.cpp"}, rest)

    def test_missing_file(self):
        with harness.Server({"config.txt": "ws: {}\n"}) as srv:
            os.mkdir(os.path.join(srv.config_dir, "config.yaml"))  # a directory is passed over
            srv.start()
            status = srv.wait_exit()
        self.assertPanic(status, srv.stderr, re.escape(
            READ_FAILED + 'Config File "config" Not Found in "[%s]"' % CONFIG_DIR))

    def test_file_that_cannot_be_opened(self):
        # A socket has a status but no one, root included, can open it; the search stops there.
        with harness.Server({"config.yaml": "log: {level: 5}\n"}) as srv:
            sock = socket.socket(socket.AF_UNIX)
            sock.bind(os.path.join(srv.config_dir, "config.json"))
            try:
                srv.start()
                status = srv.wait_exit()
            finally:
                sock.close()
        self.assertPanic(status, srv.stderr, re.escape(
            READ_FAILED + "open %s/config.json: no such device or address" % CONFIG_DIR))

    def test_unreadable_file_as_unprivileged_user(self):
        with harness.Server({"config.yaml": "log: {level: 5}\n"}, as_nobody=True) as srv:
            probe = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "test", "-x", srv.binary])
            if probe.returncode != 0:
                self.skipTest("the server binary is not reachable for an unprivileged user here")
            os.chmod(os.path.join(srv.config_dir, "config.yaml"), 0)
            srv.start()
            status = srv.wait_exit()
        self.assertPanic(status, srv.stderr, re.escape(
            READ_FAILED + "open %s/config.yaml: permission denied" % CONFIG_DIR))

    def test_read_failure(self):
        with harness.Server() as srv:
            os.symlink("/proc/self/mem", os.path.join(srv.config_dir, "config.yml"))
            srv.start()
            status = srv.wait_exit()
        self.assertPanic(status, srv.stderr, re.escape(
            READ_FAILED + "read %s/config.yml: input/output error" % CONFIG_DIR))

    def test_malformed_content(self):
        cases = {
            "top-level list": ("config.yaml", "- ws\n- log\n"),
            "duplicate key": ("config.json", "ws:\n  listen: a\n  listen: b\n"),
            "syntax error": ("config", "ws: [unclosed\n"),
            "top-level text": ("config.ini", "[section]\nkey=value\n"),
        }
        for name, (file, content) in cases.items():
            with self.subTest(name):
                status, stderr = harness.run_server({file: content})
                self.assertPanic(status, stderr, re.escape(READ_FAILED + "While parsing config: ") + ".+")

    def test_key_failures(self):
        cases = {
            "empty file": "",
            "no key path": "log:\n  level: 5\n",
            "missing key file": "ws:\n  jwt_public: /nonexistent/pub.pem\n",
            "not a key": "ws:\n  jwt_public: %s/config.yaml\n" % CONFIG_DIR,
        }
        for name, content in cases.items():
            with self.subTest(name):
                status, stderr = harness.run_server({"config.yaml": content})
                self.assertPanic(status, stderr, re.escape(KEY_FAILED) + ".+")


class RunningStartup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keydir = tempfile.TemporaryDirectory()
        cls.pub = make_public_key(cls.keydir.name)

    @classmethod
    def tearDownClass(cls):
        cls.keydir.cleanup()

    def config(self, listen, level):
        # The Sentinel address points at a closed port: the control task only retries.
        return ("ws:\n  listen: %s\n  jwt_public: %s\nlog:\n  level: %d\n"
                "redis:\n  sentinel_host: 127.0.0.1\n  sentinel_port: %d\n  master: mymaster\n"
                % (listen, self.pub, level, harness.free_port()))

    def test_serves_and_raises_descriptor_limit(self):
        port = harness.free_port()

        def lower_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 4096))

        with harness.Server({"config.yaml": self.config("127.0.0.1:%d" % port, 4)}, preexec_fn=lower_limit) as srv:
            srv.start()
            line = srv.wait_for_line("Initializing websocket server")
            self.assertIn("level=info", line)
            self.assertIn('msg="Initializing websocket server on 127.0.0.1:%d..."' % port, line)
            with open("/proc/%d/limits" % srv.proc.pid) as f:
                limits = next(l for l in f if l.startswith("Max open files")).split()
            self.assertEqual(limits[3:5], ["4096", "4096"])
            self.assertTrue(srv.running)

    def test_tells_systemd_once_listening(self):
        # A datagram socket in place of systemd's notify socket (Type=notify).
        port = harness.free_port()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "notify")
            receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            receiver.bind(path)
            receiver.settimeout(10)
            old = os.environ.get("NOTIFY_SOCKET")
            os.environ["NOTIFY_SOCKET"] = path
            try:
                with harness.Server({"config.yaml": self.config("127.0.0.1:%d" % port, 4)}) as srv:
                    srv.start()
                    self.assertEqual(receiver.recv(64), b"READY=1")
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()  # listening by then
                    # Written before READY=1, but the harness's reader thread may not have taken it
                    # from the pipe yet: srv.stderr alone would race it.
                    srv.wait_for_line("Initializing websocket server")
                    self.assertTrue(srv.running)
            finally:
                receiver.close()
                if old is None:
                    del os.environ["NOTIFY_SOCKET"]
                else:
                    os.environ["NOTIFY_SOCKET"] = old

    def test_one_worker_per_cpu_the_process_may_run_on(self):
        allowed = sorted(os.sched_getaffinity(0))
        for cpus in ({allowed[0]}, set(allowed[:2])):
            with self.subTest(cpus=len(cpus)):
                port = harness.free_port()
                with harness.Server({"config.yaml": self.config("127.0.0.1:%d" % port, 4)},
                                    preexec_fn=lambda: os.sched_setaffinity(0, cpus)) as srv:
                    srv.start()
                    srv.wait_for_line("Initializing websocket server")

                    def workers():
                        n = 0
                        for task in os.listdir("/proc/%d/task" % srv.proc.pid):
                            try:
                                with open("/proc/%d/task/%s/comm" % (srv.proc.pid, task)) as f:
                                    n += f.read().strip() == "ws-worker"
                            except FileNotFoundError:
                                pass
                        return n

                    harness.redislab.wait_until(lambda: workers() == len(cpus), 10, "%d worker threads" % len(cpus))

    def test_port_in_use_ends_with_status_one(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        addr = "127.0.0.1:%d" % taken.getsockname()[1]
        try:
            for level in (4, 0):
                with self.subTest(level=level):
                    status, stderr = harness.run_server({"config.yaml": self.config(addr, level)})
                    self.assertEqual(status, 1, stderr)
                    if level == 0:
                        self.assertNotIn("level=", stderr)
                    else:
                        self.assertRegex(stderr, r"(?m)^time=\S+ level=fatal msg=")
        finally:
            taken.close()


if __name__ == "__main__":
    unittest.main()
