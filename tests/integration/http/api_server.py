#!/usr/bin/python3
"""A stand-in for the platform API on loopback.

Serves plain HTTP on 127.0.0.1 (servers "a" and "c") and 127.0.0.2 ("b"), and HTTPS on 127.0.0.1
("s"). Every request is appended as one JSON line to the log file before it is answered; a
stalled exchange adds a line with "closed" once the client has closed its connection. The part
of the path before "/my/active_calls/realtime_filter" chooses the answer (see answer()). Prints the
ports as one JSON line on standard output once all servers listen, and exits when its
standard input closes.
"""
import argparse
import gzip
import http.server
import json
import os
import ssl
import sys
import threading

FIXED_PATH = "/my/active_calls/realtime_filter"

BODIES = {
    "empty": b"{}",
    "nullcrit": b'{"criteria":null}',
    "num": b'{"criteria":5}',
    "caps": b'{"Criteria":"users:*"}',
    "null": b"null",
    "notjson": b"hello",
    "trailing": b'{"criteria":"x"} junk',
}

log_lock = threading.Lock()
released = threading.Event()
gate = threading.Condition()
gate_counts = {}
ports = {}


def criteria_body(size):
    """A valid answer of exactly `size` bytes (at least 15)."""
    return b'{"criteria":"' + b"x" * (size - 15) + b'"}'


def target(letter):
    return {
        "A": "http://localhost:%d" % ports["a"],
        "C": "http://localhost:%d" % ports["c"],
        "B": "http://127.0.0.2:%d" % ports["b"],
        "U": "http://api.localhost:%d" % ports["a"],
        "S": "https://localhost:%d" % ports["s"],
        "R": "",
    }[letter]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, **extra):
        record = {
            "server": self.server.name,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "peer": "%s:%d" % self.client_address[:2],
        }
        record.update(extra)
        with log_lock, open(self.server.log_path, "a") as f:
            f.write(json.dumps(record) + "\n")

    def do_GET(self):
        self.record()
        self.answer()

    def send_large(self, size, chunked):
        """An answer of `size` bytes, with a Content-Length or in chunks; the client may cut it."""
        body = criteria_body(size)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            step = 65536
            for i in range(0, size, step):
                chunk = body[i : i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk) if chunked else chunk)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def stall(self):
        """Says nothing more until the client closes the connection (bounded), then logs that."""
        self.wfile.flush()
        self.connection.settimeout(60)
        try:
            while self.connection.recv(4096):
                pass
            self.record(closed=True)
        except OSError:
            pass
        self.close_connection = True

    def answer(self):
        path, _, query = self.path.partition("?")
        if not path.endswith(FIXED_PATH):
            return self.reply(404)
        prefix = path[: -len(FIXED_PATH)]
        parts = prefix.strip("/").split("/")
        kind = parts[0]
        if kind == "status":
            status = int(parts[1])
            return self.reply(status, b"" if status in (204, 304) else b"failure text")
        if kind == "body":
            return self.reply(200, BODIES[parts[1]], [("Content-Type", "application/json")])
        if kind in ("big", "chunked"):
            return self.send_large(int(parts[1]), kind == "chunked")
        if kind == "gzipbig":  # small on the wire, large once decoded
            return self.reply(200, gzip.compress(criteria_body(int(parts[1]))), [("Content-Encoding", "gzip")])
        if kind == "gate":  # answers once that many requests wait here at once (bounded)
            need = int(parts[1])
            with gate:
                gate_counts[prefix] = gate_counts.get(prefix, 0) + 1
                gate.notify_all()
                opened = gate.wait_for(lambda: gate_counts[prefix] >= need, timeout=30)
            return self.reply(200, json.dumps({"criteria": "gate:" + ("open" if opened else "timeout")}).encode())
        if kind == "gzip":
            if "gzip" not in self.headers.get("Accept-Encoding", ""):
                return self.reply(406)
            return self.reply(200, gzip.compress(b'{"criteria":"zipped"}'), [("Content-Encoding", "gzip")])
        if kind == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"criteria":')
            self.close_connection = True
            return
        if kind == "stall":  # reads the request and never answers
            return self.stall()
        if kind == "stallbody":  # the head and part of the body, then nothing
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"criteria":')
            return self.stall()
        if kind == "hold":  # silent until a "release" request came (bounded)
            released.wait(60)
            return self.reply(200, b'{"criteria":"held"}')
        if kind == "release":
            released.set()
            return self.reply(200, b'{"criteria":"released"}')
        if kind == "hops":
            hops = [h for h in (parts[1] if len(parts) > 1 else "").split(",") if h]
            if not hops:
                return self.reply(200, b'{"criteria":"done"}')
            code, letter = int(hops[0][:3]), hops[0][3:]
            rest = ",".join(hops[1:])
            if letter == "N":
                return self.reply(code)
            location = "%s/hops/%s%s?%s" % (target(letter), rest, FIXED_PATH, query)
            return self.reply(code, b"moved", [("Location", location)])
        # Anything else names the pattern after the prefix and the server, e.g. "a:/b".
        return self.reply(200, json.dumps({"criteria": "%s:%s" % (self.server.name, prefix)}).encode())


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512  # many lookups may connect at once

    def __init__(self, name, host, log_path, tls=None):
        super().__init__((host, 0), Handler)
        self.name = name
        self.log_path = log_path
        if tls:
            self.socket = tls.wrap_socket(self.socket, server_side=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(args.cert, args.key)
    servers = [
        Server("a", "127.0.0.1", args.log),
        Server("c", "127.0.0.1", args.log),
        Server("b", "127.0.0.2", args.log),
        Server("s", "127.0.0.1", args.log, tls),
    ]
    for s in servers:
        ports[s.name] = s.server_address[1]
        threading.Thread(target=s.serve_forever, daemon=True).start()
    sys.stdout.write(json.dumps(ports) + "\n")
    sys.stdout.flush()
    # The test holds our standard input open: when it ends, however it ends, so do we.
    sys.stdin.buffer.read()
    os._exit(0)


if __name__ == "__main__":
    main()
