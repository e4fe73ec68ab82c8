#!/usr/bin/python3
"""Drives the test server with python3-websockets, a client we did not write.

Usage: ws_client.py PORT PATH [ORIGIN]. Prints "OK" when every check passed, else the failure.
"""
import asyncio
import sys

import websockets


async def main(port, path, origin):
    uri = f"ws://127.0.0.1:{port}{path}"
    # The client offers compression and a subprotocol; the server must take neither.
    async with websockets.connect(uri, origin=origin, subprotocols=["chat"], ping_interval=None,
                                  open_timeout=10, close_timeout=10) as ws:
        names = [name.lower() for name, _ in ws.response_headers.raw_items()]
        assert names == ["upgrade", "connection", "sec-websocket-accept"], names
        assert ws.subprotocol is None, ws.subprotocol
        await ws.send("hello")
        echoed = await asyncio.wait_for(ws.recv(), 10)
        assert echoed == "hello", echoed
        big = "é" * 100000
        await ws.send(big)
        echoed = await asyncio.wait_for(ws.recv(), 10)
        assert echoed == big, len(echoed)
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        await ws.close(code=1000)
        assert ws.close_code == 1000, ws.close_code
        assert ws.close_reason == "", ws.close_reason
    print("OK")


if __name__ == "__main__":
    try:
        asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None))
    except Exception as e:  # the C++ side shows whatever went wrong
        print(f"FAILED: {type(e).__name__}: {e}")
