"""A minimal blocking RESP2 client over a plain socket, enough for the demo's needs."""
import socket


class RespError(Exception):
    """An error reply from Redis, or a broken connection."""


class Resp:
    def __init__(self, host, port, timeout=5.0):
        self.sock_ = socket.create_connection((host, port), timeout=timeout)
        self.buf_ = b""

    def close(self):
        self.sock_.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def command(self, *args):
        out = [b"*%d\r\n" % len(args)]
        for a in args:
            b = a if isinstance(a, bytes) else str(a).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(b), b))
        self.sock_.sendall(b"".join(out))
        reply = self.readReply()
        if isinstance(reply, RespError):
            raise reply
        return reply

    def readLine(self):
        while b"\r\n" not in self.buf_:
            self.fill()
        line, self.buf_ = self.buf_.split(b"\r\n", 1)
        return line

    def fill(self):
        chunk = self.sock_.recv(65536)
        if not chunk:
            raise RespError("connection closed by Redis")
        self.buf_ += chunk

    def readReply(self):
        line = self.readLine()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            return RespError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf_) < n + 2:
                self.fill()
            data, self.buf_ = self.buf_[:n], self.buf_[n + 2:]
            return data
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.readReply() for _ in range(n)]
        raise RespError("unexpected reply %r" % line[:40])


def masterAddress(sentinelHost, sentinelPort, masterName):
    """Asks the Sentinel where the master is: (host, port), or raises RespError/OSError."""
    with Resp(sentinelHost, sentinelPort) as s:
        addr = s.command("SENTINEL", "get-master-addr-by-name", masterName)
    if not addr:
        raise RespError("sentinel does not know master %r" % masterName)
    return addr[0].decode(), int(addr[1])
