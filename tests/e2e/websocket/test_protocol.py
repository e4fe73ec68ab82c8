#!/usr/bin/python3
"""The client protocol as clients meet it: challenge, credentials, refusals, the upgrade refusals
and the frame rules that matter, against the built server with real Redis Sentinel."""

import asyncio
import json
import re
import socket
import struct
import unittest

import websockets

import wscommon as wc


class ProtocolTest(wc.ServiceTest):
    def tearDown(self):
        self.assertTrue(self.svc.srv.running, "server ended:\n" + self.svc.srv.stderr)

    # ---- the client protocol table

    def test_challenge_on_any_path_and_origin(self):
        async def run(path, headers):
            async with self.svc.connect(path, extra_headers=headers) as ws:
                local = "%s:%d" % ws.local_address[:2]
                self.assertEqual(await wc.recv(ws), "Challenge")
            return local

        for path, headers in [("/", {}), ("/some/deep/path?x=1", {"Origin": "https://elsewhere.example"}),
                              ("/ws", {"Origin": "null"})]:
            with self.subTest(path=path):
                local = asyncio.run(run(path, headers))
                self.svc.wait_log(r'level=info msg="Connection received from %s"' % re.escape(local))
                self.svc.wait_log(r'level=info msg="Connection closed from %s"' % re.escape(local))

    def test_accepted_credentials_snapshot_then_live(self):
        svc = self.svc
        prefix = wc.unique("trunks")
        # Stored out of Time order, and one record with a member the record does not know.
        for name, t in [("c", 30), ("a", 10), ("b", 20)]:
            svc.store("%s:%s" % (prefix, name), wc.record("%s:%s" % (prefix, name), t, Extra="dropped"))
        svc.store(wc.unique("trunks") + ":other", wc.record("x", 1))
        token = svc.tokens.mint(pattern=prefix + ":*")
        live = json.dumps(wc.record(prefix + ":live", 40, event="Trying", Extra="kept"), indent=1)

        async def run():
            async with svc.connect("/dash") as ws:
                await wc.subscribe(ws, token)
                snap = [json.loads(await wc.recv(ws)) for _ in range(3)]
                self.assertEqual([r["Time"] for r in snap], [10, 20, 30])
                self.assertTrue(all("Extra" not in r for r in snap))
                self.assertEqual(snap[0]["Call-ID"], "cid-%s:a" % prefix)
                svc.publish(prefix + ":live", live)
                self.assertEqual(await wc.recv(ws), live)  # byte for byte, unknown member kept
                svc.publish(prefix + "x:no-match", live)
                svc.publish(prefix + ":null", "null")
                self.assertEqual(await wc.recv(ws), "null")

        asyncio.run(run())
        self.assertIn({"path": "/platform/my/active_calls/realtime_filter?", "authorization": "Bearer " + token},
                      svc.api.requests)
        svc.wait_log(r'level=info msg="Sending current state \(%s:\*\)"' % re.escape(prefix))

        # The control task stored the live "Trying": a newcomer finds it in its snapshot, last.
        async def newcomer():
            async with svc.connect() as ws:
                await wc.subscribe(ws, token)
                times = [json.loads(await wc.recv(ws))["Time"] for _ in range(4)]
                self.assertEqual(times, [10, 20, 30, 40])

        wc.poll(lambda: svc.rc.master("EXISTS", prefix + ":live") == 1, what="the control task to store the call")
        asyncio.run(newcomer())

    def test_refused_credentials(self):
        svc = self.svc
        tokens = svc.tokens
        other = wc.Tokens()
        denied = tokens.mint(pattern="calls:*", jti="denied")
        svc.api.answers[denied] = (403, '{"error":"no"}')
        cases = [
            ("not json", "hello", r"Error reading token: error parsing token"),
            ("no auth member", json.dumps({"register": {}}), r"Error reading token: error parsing token"),
            ("foreign key", wc.credentials(tokens.mint(key=other.key)), r"Error reading token: error parsing token"),
            ("expired", wc.credentials(tokens.mint(exp_in=-3600)), r"Error reading token: error parsing token"),
            ("no roles", wc.credentials(tokens.mint(roles=None)), r"Error decoding token: "),
            ("empty roles", wc.credentials(tokens.mint(roles=[])), r"Error decoding token: "),
            ("lookup refused", wc.credentials(denied), None),
        ]

        async def run(message):
            async with svc.connect() as ws:
                local = "%s:%d" % ws.local_address[:2]
                self.assertEqual(await wc.recv(ws), "Challenge")
                await ws.send(message)
                code, seen = await wc.closed_code(ws)
            return local, code, seen

        for name, message, line in cases:
            with self.subTest(name):
                local, code, seen = asyncio.run(run(message))
                self.assertEqual(seen, ["Challenge"])
                self.assertEqual(code, 1008)
                if line:
                    svc.wait_log(r"level=error msg=\"%s" % line)
                closed = svc.wait_log(r'msg="Connection closed from %s"' % re.escape(local))
                after = svc.srv.stderr.split(closed, 1)[1]
                self.assertIn('msg="Could not find Redis client for the WebSocket connection."', after)

    def test_binary_ignored_then_credentials(self):
        token = self.svc.tokens.mint(pattern=wc.unique() + ":*")

        async def run():
            async with self.svc.connect() as ws:
                self.assertEqual(await wc.recv(ws), "Challenge")
                await ws.send(b'{"auth":"binary is ignored"}')
                await ws.send(wc.credentials(token))
                self.assertEqual(await wc.recv(ws), "Subscribing")

        asyncio.run(run())

    def test_second_credentials_second_subscription(self):
        svc = self.svc
        prefix = wc.unique()
        svc.store(prefix + ":a", wc.record(prefix + ":a", 5))
        token = svc.tokens.mint(pattern=prefix + ":*")
        event = json.dumps(wc.record(prefix + ":b", 6, event="Ringing"))
        expired = svc.tokens.mint(pattern=prefix + ":*", exp_in=-10)

        async def run():
            base = svc.subscription_base()
            async with svc.connect() as ws:
                await wc.subscribe(ws, token)
                self.assertEqual(json.loads(await wc.recv(ws))["Time"], 5)
                await ws.send(wc.credentials(token))
                self.assertEqual(await wc.recv(ws), "Subscribing")
                self.assertEqual(json.loads(await wc.recv(ws))["Time"], 5)
                wc.wait_subscribed(svc, base + wc.view_subscriptions(2))
                svc.publish(prefix + ":b", event)
                self.assertEqual([await wc.recv(ws), await wc.recv(ws)], [event, event])
                # A refused message later ends the connection and its live view.
                await ws.send(wc.credentials(expired))
                code, seen = await wc.closed_code(ws)
                self.assertEqual((code, seen), (1008, ["Challenge"]))
            wc.poll(lambda: svc.pubsub_clients() <= base, what="subscriptions to end")

        asyncio.run(run())

    def test_debug_line_masks_the_token(self):
        svc = self.svc
        # Signed by a key the server does not trust, so that every message is refused at once.
        token = wc.Tokens().mint(pattern=wc.unique() + ":*")
        secret = token.split(".")[2]
        messages = [
            json.dumps({"AUTH": token, "register": {"trunks": {"b": "7"}}}),
            '{"auth":"%s","auth":"%s"}' % (token, token),
            '{"\\u0061uth":"%s"}' % token,
            json.dumps({"auth": [token, {"x": token}]}),
            "not json at all " + token,
            json.dumps([token]),
        ]

        async def run(message):
            async with svc.connect() as ws:
                self.assertEqual(await wc.recv(ws), "Challenge")
                await ws.send(message)
                await wc.closed_code(ws)

        for message in messages:
            asyncio.run(run(message))
        svc.wait_log(r'level=debug msg="<< Received message: <not a JSON object: %d bytes>"' % len(messages[-1]))
        lines = svc.log_lines(r"<< Received message: ")
        self.assertIn('level=debug msg="<< Received message: {\\"AUTH\\": \\"***\\", \\"register\\": '
                      '{\\"trunks\\": {\\"b\\": \\"7\\"}}}"', "\n".join(lines))
        self.assertNotIn(secret, svc.srv.stderr)

    # ---- the upgrade refusals

    def test_upgrade_refusals(self):
        ok = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
              "Sec-WebSocket-Version": "13"}
        cases = [
            ("GET", {}, 400, "websocket: the client is not using the websocket protocol: "
                             "'upgrade' token not found in 'Connection' header"),
            ("GET", dict(ok, Upgrade="h2c"), 400, "websocket: the client is not using the websocket protocol: "
                                                  "'websocket' token not found in 'Upgrade' header"),
            ("POST", ok, 405, "websocket: the client is not using the websocket protocol: request method is not GET"),
            ("GET", dict(ok, **{"Sec-WebSocket-Version": "8"}), 400,
             "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"),
            ("GET", dict(ok, **{"Sec-WebSocket-Key": ""}), 400,
             "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"),
        ]
        reasons = {400: "Bad Request", 405: "Method Not Allowed"}
        for method, headers, status, text in cases:
            with self.subTest(text):
                raw = wc.RawClient(self.svc.port, handshake=False)
                try:
                    hdrs = dict(headers, Host="127.0.0.1", **{"Content-Length": "0"})
                    got, head = raw.request(method, "/any", hdrs)
                    self.assertEqual(got, status)
                    self.assertRegex(head, r"(?im)^Sec-Websocket-Version: 13\r?$")
                    length = int(re.search(r"(?im)^Content-Length: (\d+)$", head).group(1))
                    self.assertEqual(raw.read_body(length), (reasons[status] + "\n").encode())
                finally:
                    raw.close()
                self.svc.wait_log(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d %s$" % re.escape(text))
        self.assertEqual(len(self.svc.log_lines("not using the websocket protocol|unsupported version|"
                                                 "not a websocket handshake")), len(cases))

    def test_data_before_handshake_complete(self):
        raw = wc.RawClient(self.svc.port, handshake=False)
        req = ("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        raw.sock.sendall(req.encode() + b"\x81\x85early")
        self.assertTrue(raw.read_until_eof())
        self.assertEqual(raw.buf, b"")
        raw.close()
        self.svc.wait_log(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d websocket: client sent data before handshake is complete$")

    # ---- the frame rules that matter

    def test_frames(self):
        def close_normal(raw):
            raw.send_frame(0x8, struct.pack(">H", 1000))
            self.assertEqual(raw.read_frame(), (0x8, struct.pack(">H", 1000)))
            self.assertTrue(raw.read_until_eof())
            return r"Error reading message: websocket: close 1000 \(normal\)"

        def eof(raw):
            raw.sock.shutdown(2)
            return r"Error reading message: websocket: close 1006 \(abnormal closure\): unexpected EOF"

        def unmasked(raw):
            raw.send_frame(0x1, b"hello", mask=False)
            opcode, payload = raw.read_frame()
            self.assertEqual((opcode, payload[:2], payload[2:]), (0x8, struct.pack(">H", 1002), b"bad MASK"))
            return r"Error reading message: websocket: bad MASK"

        def ping(raw):
            raw.send_frame(0x9, b"x")
            self.assertEqual(raw.read_frame(), (0xA, b"x"))
            raw.send_frame(0xA, b"unsolicited")
            raw.send_frame(0x8, struct.pack(">H", 4000) + b"bye")
            self.assertEqual(raw.read_frame(), (0x8, struct.pack(">H", 4000)))
            return r"Error reading message: websocket: close 4000: bye"

        for case in (close_normal, eof, unmasked, ping):
            with self.subTest(case.__name__):
                raw = wc.RawClient(self.svc.port)
                local = raw.local_address()
                try:
                    self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
                    line = case(raw)
                finally:
                    raw.close()
                self.svc.wait_log(r'level=error msg="%s"' % line)
                self.svc.wait_log(r'msg="Connection closed from %s"' % re.escape(local))

    def test_length_with_the_top_bit_set_is_a_protocol_error(self):
        raw = wc.RawClient(self.svc.port)
        try:
            self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
            raw.sock.sendall(bytes([0x81, 0xFF]) + struct.pack(">Q", 1 << 63) + b"mask")
            self.assertEqual(raw.read_frame(), (0x8, struct.pack(">H", 1002) + b"MSB of 64-bit length set"))
            self.assertTrue(raw.read_until_eof())
        finally:
            raw.close()
        self.svc.wait_log(r'level=error msg="Error reading message: websocket: MSB of 64-bit length set"')

    def test_read_limit(self):
        # Up to ws.read_limit (65536 bytes by default) a message is read whole; past it the
        # connection is closed with 1009 before the message has arrived.
        async def run(size):
            async with self.svc.connect(max_size=None) as ws:
                await wc.recv(ws)
                empty = json.dumps({"auth": ""})
                try:
                    await ws.send(json.dumps({"auth": "x" * (size - len(empty))}))
                except websockets.ConnectionClosed:
                    pass
                return await wc.closed_code(ws, timeout=30)

        self.assertEqual(asyncio.run(run(65536)), (1008, ["Challenge"]))
        self.svc.wait_log(r'level=error msg="Error reading token: error parsing token"')
        for size in (65537, 10 * 1024 * 1024):
            with self.subTest(size):
                self.assertEqual(asyncio.run(run(size)), (1009, []))
        self.svc.wait_log(r'level=error msg="Error reading message: websocket: read limit exceeded: '
                          r'message larger than 65536 bytes"')


class ListenTest(unittest.TestCase):
    """The listener: every interface for ":port", and a listener that cannot start is fatal."""

    @staticmethod
    def start(srv, listen):
        pem = srv.write("jwt.pem", wc.Tokens().public_pem)
        srv.write("config.yaml", 'ws:\n  listen: "%s"\n  jwt_public: %s\nlog:\n  level: 4\n' % (listen, pem))
        srv.start()

    def test_listener_failures_are_fatal(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        cases = [
            ("127.0.0.1:%d" % port, r"listen tcp 127\.0\.0\.1:%d: bind: .*in use" % port),
            ("nonsense", r"missing port in address"),
            ("127.0.0.1:99999", r"invalid port"),
        ]
        try:
            for listen, text in cases:
                with self.subTest(listen):
                    with wc.harness.Server() as srv:
                        self.start(srv, listen)
                        self.assertEqual(srv.wait_exit(15), 1, srv.stderr)
                        self.assertRegex(srv.stderr, r'level=fatal msg=".*%s' % text)
        finally:
            busy.close()

    def test_empty_host_is_every_interface(self):
        port = wc.harness.free_port()
        with wc.harness.Server() as srv:
            self.start(srv, ":%d" % port)
            srv.wait_for_line(r"Initializing websocket server on :%d\.\.\." % port)
            for host in ("127.0.0.1", "::1"):
                with self.subTest(host):
                    raw = wc.poll(lambda: self._try_raw(host, port), what="a connection on " + host)
                    self.assertEqual(raw.read_frame(), (0x1, b"Challenge"))
                    raw.close()

    @staticmethod
    def _try_raw(host, port):
        try:
            return wc.RawClient(port, host=host)
        except OSError:
            return None


if __name__ == "__main__":
    unittest.main()
