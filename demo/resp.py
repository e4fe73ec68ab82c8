"""The demo's Redis client: the RESP connection of scripts/redislab.py (the one the tests use too),
with the Sentinel lookup that the publisher needs."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
from redislab import RedisError as RespError, RespConnection  # noqa: E402


class Resp(RespConnection):
    """Error replies raise RespError; a broken connection raises OSError."""

    def __init__(self, host, port, timeout=5.0):
        super().__init__(port, timeout=timeout, host=host)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def command(self, *args):
        return self.call(*args)


def masterAddress(sentinelHost, sentinelPort, masterName):
    """Asks the Sentinel where the master is: (host, port), or raises RespError/OSError."""
    with Resp(sentinelHost, sentinelPort) as s:
        addr = s.command("SENTINEL", "get-master-addr-by-name", masterName)
    if not addr:
        raise RespError("sentinel does not know master %r" % masterName)
    return addr[0].decode(), int(addr[1])
