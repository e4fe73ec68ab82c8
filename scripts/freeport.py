#!/usr/bin/python3
"""Free loopback TCP ports for the servers that tests, the demo and the benchmarks start.

A port from bind(0) comes from the kernel's range for outgoing connections, where any client
socket, or a neighbour that picks ports the same way, can take it between our check and the
moment our server binds it. So ports are picked at random below that range (above it when the
range leaves too little room below), checked by binding them, and picked again while the bind
fails. A port handed out is also held for this process until it exits, by a lock on one byte of
a lock file that every user of this helper shares, so two tests running side by side never get
the same port.

    import freeport; port = freeport.free_port()
    scripts/freeport.py [N]      # N distinct ports, one a line (held only while the command runs)
"""
import fcntl
import os
import random
import socket
import sys
import tempfile
import threading

LOCK_FILE = "realtime-test-ports.lock"
_lock = threading.Lock()
_given = set()
_lockFd = None


def _localRange():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split()[:2])
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def _candidates():
    low, high = _localRange()
    if low - 10000 >= 2000:
        return 10000, low - 1
    if 65535 - high >= 2000:
        return high + 1, 65535
    return None


def _lockFile():
    global _lockFd
    if _lockFd is None:
        for d in ("/run/lock", tempfile.gettempdir()):
            try:
                _lockFd = os.open(os.path.join(d, LOCK_FILE), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
                break
            except OSError:
                continue
        else:
            _lockFd = -1
    return _lockFd


def _hold(port):
    """Whether this process now holds the port (or no lock file can be had)."""
    fd = _lockFile()
    if fd < 0:
        return True
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        return True
    except OSError:
        return False


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago and that no other user of this helper
    will be given while this process lives."""
    span = _candidates()
    with _lock:
        if span is not None:
            for _ in range(500):
                port = random.randint(*span)
                if port in _given or not _bindable(port) or not _hold(port):
                    continue
                _given.add(port)
                return port
        # No room outside the outgoing range: the kernel's pick, the best left.
        while True:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            if port not in _given:
                _given.add(port)
                return port


def free_ports(n):
    return [free_port() for _ in range(n)]


if __name__ == "__main__":
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    print("\n".join(str(p) for p in free_ports(count)))
