#!/usr/bin/python3
"""A slow, pinging client on python3-websockets, a client we did not write.

Usage: ws_slow_client.py PORT WRITERS EACH BATCH. Asks the test server for WRITERS streams of
EACH messages, reads about 4 KB every 50 ms through a small receive buffer and pings every
20-200 ms. Prints "OK" when every message came in order and then the close, else the failure.
"""
import asyncio
import random
import socket
import sys

import websockets


async def main(port, writers, each, batch):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    sock.connect(("127.0.0.1", port))
    async with websockets.connect(f"ws://127.0.0.1:{port}/", sock=sock, ping_interval=None, max_size=None,
                                  max_queue=1, read_limit=4096, open_timeout=10, close_timeout=10) as ws:
        answered = []

        def pong(waiter):
            # A ping still queued after its second may go unanswered; the close ends its waiter.
            if not waiter.cancelled() and waiter.exception() is None:
                answered.append(True)

        async def pinger():
            rng = random.Random(7)
            while True:
                (await ws.ping()).add_done_callback(pong)
                await asyncio.sleep(rng.uniform(0.02, 0.2))

        pings = asyncio.create_task(pinger())
        await ws.send(f"events {writers} {each} {batch}")
        nxt = [0] * writers
        try:
            while True:
                # A stream cut in the middle of a frame shows as silence.
                msg = await asyncio.wait_for(ws.recv(), 4)
                k, i, _ = msg.split(":", 2)
                k, i = int(k), int(i)
                assert i == nxt[k], (k, i, nxt)
                nxt[k] += 1
                if sum(nxt) % 40 == 0:  # 40 messages of 100 bytes: about 4 KB
                    await asyncio.sleep(0.05)
        except websockets.ConnectionClosed:
            pass
        except asyncio.TimeoutError:
            raise AssertionError(f"silence after {nxt}")
        finally:
            pings.cancel()
        assert ws.close_code == 1000, ws.close_code
        assert nxt == [each] * writers, nxt
        assert answered, "no pong"
    print("OK")


if __name__ == "__main__":
    try:
        asyncio.run(main(*(int(a) for a in sys.argv[1:5])))
    except BaseException as e:  # the C++ side shows whatever went wrong
        print(f"FAILED: {type(e).__name__}: {e}")
