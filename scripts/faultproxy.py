#!/usr/bin/python3
"""A TCP proxy that injects faults between its clients and one upstream address, on command:
per direction it passes, holds, drops or delays the bytes; it resets connections and refuses new
ones for a while; and it can act when a pattern of bytes passes (a given command), so that a test
hits one exact request. Loopback only; runs its own asyncio loop on a thread of its own.

Directions: UP is client -> upstream, DOWN is upstream -> client. Modes apply to every connection,
present and future, until changed. Bytes held stay in order per connection; a client that gives
up (closes) while its bytes are held still gets them delivered on release, as a partition that
TCP heals later delivers what was sent before it.

In a test (import from scripts/, e.g. through tests/e2e/harness.py's path):

    proxy = FaultProxy(upstream_port).start()      # proxy.port is where clients connect
    proxy.hold(UP); ...; proxy.release(UP)         # keep, then deliver what was kept
    proxy.drop(DOWN); proxy.passing(DOWN)          # discard replies for a while
    proxy.delay(UP, 0.5)                           # each chunk half a second late
    proxy.reset()                                  # RST every open connection
    proxy.refuse(2.0)                              # reset new connections for 2 s
    t = proxy.on(UP, rb"\\$3\\r\\nSET\\r\\n", "hold")  # hold from the first SET on
    t.wait(10)                                     # True once it fired
    proxy.close()

Trigger actions: "hold" (the matching chunk and all that follows in that direction),
"drop_reply" (forward the chunk, discard what comes back on that connection and reset it),
"outage" (as drop_reply, then reset every connection and refuse new ones for `seconds`).
A trigger fires once.

From a shell: faultproxy.py UPSTREAM_PORT [LISTEN_PORT], then commands on standard input, one per
line: "hold up", "release up", "drop down", "pass down", "delay up 0.5", "reset", "refuse 2".
"""

import asyncio
import collections
import re
import socket
import struct
import sys
import threading
import time

UP = "up"
DOWN = "down"
_EOF = object()


class Trigger:
    def __init__(self, direction, pattern, action, seconds):
        self.direction = direction
        self.pattern = re.compile(pattern)
        self.action = action
        self.seconds = seconds
        self.fired = threading.Event()
        self.at = None  # time.monotonic() when it fired

    def wait(self, timeout):
        return self.fired.wait(timeout)


def _rst(writer):
    """Close with a TCP reset instead of a FIN."""
    sock = writer.get_extra_info("socket")
    try:
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    writer.transport.abort()


class _Pipe:
    """One direction of one connection: a reader that queues chunks, a sender that delivers them
    when the direction's mode lets it."""

    def __init__(self, proxy, conn, direction, reader, writer):
        self.proxy, self.conn, self.direction = proxy, conn, direction
        self.reader, self.writer = reader, writer
        self.queue = collections.deque()  # (deliver_at, chunk or _EOF)
        self.wake = asyncio.Event()
        self.tail = b""
        self.muted = False  # drop_reply: what comes back on this connection is discarded

    async def read(self):
        try:
            while True:
                chunk = await self.reader.read(65536)
                if not chunk:
                    break
                self.proxy._match(self, chunk)
                mode, delay = self.proxy.modes[self.direction]
                if mode == "drop" or self.muted:
                    continue
                self.queue.append((time.monotonic() + (delay if mode == "delay" else 0), chunk))
                self.wake.set()
        except (ConnectionError, OSError):
            pass
        self.queue.append((0, _EOF))
        self.wake.set()

    async def send(self):
        try:
            while True:
                while not self.queue or self.proxy.modes[self.direction][0] == "hold":
                    self.wake.clear()
                    await self.wake.wait()
                at, chunk = self.queue[0]
                left = at - time.monotonic()
                if left > 0:
                    await asyncio.sleep(left)
                    continue
                self.queue.popleft()
                if chunk is _EOF:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
                if self.muted:
                    continue
                self.writer.write(chunk)
                await self.writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            self.conn.done(self)


class _Conn:
    def __init__(self, proxy, client, upstream):
        self.proxy = proxy
        self.client_writer = client[1]
        self.upstream_writer = upstream[1]
        self.up = _Pipe(proxy, self, UP, client[0], upstream[1])
        self.down = _Pipe(proxy, self, DOWN, upstream[0], client[1])
        self.open = 2
        self.tasks = []

    def start(self):
        loop = asyncio.get_running_loop()
        for pipe in (self.up, self.down):
            self.tasks += [loop.create_task(pipe.read()), loop.create_task(pipe.send())]

    def done(self, pipe):
        self.open -= 1
        if self.open == 0:
            self.close()

    def reset(self):
        for w in (self.client_writer, self.upstream_writer):
            _rst(w)
        for t in self.tasks:
            t.cancel()
        self.proxy.conns.discard(self)

    def close(self):
        for w in (self.client_writer, self.upstream_writer):
            w.close()
        self.proxy.conns.discard(self)

    def wake(self):
        self.up.wake.set()
        self.down.wake.set()


class FaultProxy:
    def __init__(self, upstream_port, upstream_host="127.0.0.1", listen_port=0, host="127.0.0.1"):
        self.upstream = (upstream_host, upstream_port)
        self.host, self.port = host, listen_port
        self.modes = {UP: ("pass", 0.0), DOWN: ("pass", 0.0)}
        self.conns = set()
        self.triggers = []
        self.refuse_until = 0.0
        self.accepted = 0
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.server = None

    # -- life
    def start(self):
        self.thread.start()
        self.server = self._call(self._listen())
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    def close(self):
        if self.server is None:
            return

        async def shut():
            self.server.close()
            for c in list(self.conns):
                c.reset()
        self._call(shut())
        self.server = None
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        if not self.thread.is_alive():
            self.loop.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # -- commands (from any thread)
    def hold(self, direction):
        self._set(direction, "hold")

    def release(self, direction):
        self._set(direction, "pass")

    def passing(self, direction):
        self._set(direction, "pass")

    def drop(self, direction):
        self._set(direction, "drop")

    def delay(self, direction, seconds):
        self._set(direction, "delay", seconds)

    def reset(self):
        self._do(self._reset_all)

    def refuse(self, seconds):
        self._do(lambda: self._refuse(seconds))

    def on(self, direction, pattern, action, seconds=0.0):
        """Acts once when a chunk matching `pattern` (bytes regex) goes in `direction`."""
        if action not in ("hold", "drop_reply", "outage"):
            raise ValueError("unknown action %r" % action)
        trigger = Trigger(direction, pattern, action, seconds)
        self._do(lambda: self.triggers.append(trigger))
        return trigger

    @property
    def connections(self):
        return self._call(self._count())

    # -- inside the loop
    async def _listen(self):
        return await asyncio.start_server(self._accept, self.host, self.port)

    async def _count(self):
        return len(self.conns)

    async def _accept(self, reader, writer):
        self.accepted += 1
        if time.monotonic() < self.refuse_until:
            _rst(writer)
            return
        try:
            upstream = await asyncio.open_connection(*self.upstream)
        except OSError:
            _rst(writer)
            return
        conn = _Conn(self, (reader, writer), upstream)
        self.conns.add(conn)
        conn.start()

    def _match(self, pipe, chunk):
        old = len(pipe.tail)
        seen = pipe.tail + chunk
        pipe.tail = seen[-512:]
        for trigger in list(self.triggers):
            # A match must end in the new bytes: what passed before the trigger was set does not count.
            if trigger.direction != pipe.direction or \
                    not any(m.end() > old for m in trigger.pattern.finditer(seen)):
                continue
            self.triggers.remove(trigger)
            if trigger.action == "hold":
                self.modes[pipe.direction] = ("hold", 0.0)
            else:
                # Forwarded; whatever comes back on this connection is lost with it.
                other = pipe.conn.down if pipe is pipe.conn.up else pipe.conn.up
                other.muted = True
                self.loop.call_later(0.1, self._after_drop, pipe.conn, trigger)
            trigger.at = time.monotonic()
            trigger.fired.set()

    def _after_drop(self, conn, trigger):
        conn.reset()
        if trigger.action == "outage":
            self._reset_all()
            self._refuse(trigger.seconds)

    def _reset_all(self):
        for c in list(self.conns):
            c.reset()

    def _refuse(self, seconds):
        self.refuse_until = time.monotonic() + seconds

    def _set(self, direction, mode, delay=0.0):
        if direction not in (UP, DOWN):
            raise ValueError("direction is UP or DOWN")

        def apply():
            self.modes[direction] = (mode, delay)
            for c in self.conns:
                c.wake()
        self._do(apply)

    def _do(self, fn):
        async def run():
            fn()
        self._call(run())

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(10)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    proxy = FaultProxy(int(sys.argv[1]), listen_port=int(sys.argv[2]) if len(sys.argv) > 2 else 0).start()
    print("listening on 127.0.0.1:%d" % proxy.port, flush=True)
    for line in sys.stdin:
        words = line.split()
        try:
            if not words:
                continue
            if words[0] == "reset":
                proxy.reset()
            elif words[0] == "refuse":
                proxy.refuse(float(words[1]))
            elif words[0] == "delay":
                proxy.delay(words[1], float(words[2]))
            elif words[0] in ("hold", "release", "drop"):
                getattr(proxy, words[0])(words[1])
            elif words[0] == "pass":
                proxy.passing(words[1])
            else:
                raise ValueError("unknown command")
            print("ok", flush=True)
        except (IndexError, ValueError) as e:
            print("error: %s" % e, flush=True)
    proxy.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
