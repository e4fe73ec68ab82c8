"""Shared pieces of the soak commands: the built server wired to a real Redis Sentinel setup and
the platform API stand-in (from the end-to-end tests), the process's footprint, and figures."""

import asyncio
import json
import os
import resource
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "websocket"))

import wscommon as wc  # noqa: E402
import harness  # noqa: E402
import websockets  # noqa: E402


def setup(default_build="build", binaries=("realtime-server",)):
    """SERVER_BIN from the environment, else the first of <repo>/$BUILD/<binaries> that exists (the
    last one when none does); as many descriptors as allowed."""
    build = os.environ.get("BUILD", default_build)
    paths = [os.path.join(ROOT, build, name) for name in binaries]
    os.environ.setdefault("SERVER_BIN", next((p for p in paths if os.access(p, os.X_OK)), paths[-1]))
    if not os.access(os.environ["SERVER_BIN"], os.X_OK):
        sys.exit("soak: %s not built (cmake --build %s --target server)" % (os.environ["SERVER_BIN"], build))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def footprint(svc):
    """Descriptors (less the API client's pool), and the server's connections as Redis and the
    first Sentinel list them."""
    return {"fds": svc.client_fd_count(),
            "redis_clients": svc.redis_clients_of_server(svc.rc.current_master_port()),
            "sentinel_clients": svc.redis_clients_of_server(svc.rc.sentinel_ports[0]),
            "redis_total": listed(svc, svc.rc.current_master_port()),
            "sentinel_total": listed(svc, svc.rc.sentinel_ports[0])}


def fd_kinds(svc):
    """How many descriptors of each kind ("socket", "anon_inode:[eventpoll]", ...) the server holds."""
    kinds = {}
    fd_dir = "/proc/%d/fd" % svc.pid
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        kind = link.split(":[")[0] if link.startswith(("socket:", "pipe:")) else link
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def listed(svc, port):
    """Every connection CLIENT LIST shows, less the one asking."""
    return len(svc.rc.command(port, "CLIENT", "LIST").decode().splitlines()) - 1


def settle(svc, timeout=30, keys=("fds", "redis_clients", "sentinel_clients")):
    """The footprint once it has stayed the same for a second."""
    prints = []

    def stable():
        fp = footprint(svc)
        prints.append(tuple(fp[k] for k in keys))
        return fp if len(prints) >= 5 and len(set(prints[-5:])) == 1 else None

    return wc.poll(stable, timeout, "a stable footprint", interval=0.2)


def instrumented(svc):
    """Under AddressSanitizer or ThreadSanitizer resident memory says little about our own."""
    with open("/proc/%d/maps" % svc.pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def rss_settled(svc, seconds=3):
    """Resident memory after a quiet moment (the allocator gives pages back lazily)."""
    time.sleep(seconds)
    return svc.rss_kib()


def percentiles(values):
    if not values:
        return {"n": 0}
    v = sorted(values)
    pick = lambda q: v[min(len(v) - 1, int(q * len(v)))]  # noqa: E731
    return {"n": len(v), "p50": pick(0.50), "p90": pick(0.90), "p99": pick(0.99), "max": v[-1],
            "mean": statistics.fmean(v)}


def emit(name, figures):
    """Prints the figures and keeps them in the build folder's soak/ (not committed)."""
    text = json.dumps(figures, indent=2, sort_keys=True)
    print(text)
    out = os.path.join(ROOT, os.environ.get("BUILD", "build"), "soak")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, name + ".json"), "w") as f:
        f.write(text + "\n")


async def connect(svc, **kw):
    kw.setdefault("ping_interval", None)
    kw.setdefault("max_size", None)
    kw.setdefault("open_timeout", 20)
    kw.setdefault("close_timeout", 5)
    return await websockets.connect(svc.url(), **kw)


async def subscribe(ws, token, timeout=20):
    assert await wc.recv(ws, timeout) == "Challenge"
    await ws.send(wc.credentials(token))
    got = await wc.recv(ws, timeout)
    assert got == "Subscribing", got


def record(channel, time_, **extra):
    return wc.record(channel, time_, **extra)


def merge_config(text, extra):
    """The configuration text with extra two-level keys ({"ws.auth_timeout": "10s"}) put into their
    sections (a repeated section would be a second mapping that the server does not merge)."""
    for key, value in extra.items():
        section, _, name = key.partition(".")
        line = "  %s: %s\n" % (name, value)
        head = section + ":\n"
        if text.startswith(head):
            text = head + line + text[len(head):]
        elif "\n" + head in text:
            text = text.replace("\n" + head, "\n" + head + line, 1)
        else:
            text += head + line
    return text


def service(log_level=4, config=None, api=None):
    """wc.Service, with extra configuration keys (see merge_config) and, optionally, another
    platform API stand-in class in place of wc.PlatformApi."""
    extra = dict(config or {})

    class Configured(harness.Server):
        def write(self, name, data, mode=None):
            if name == "config.yaml" and extra:
                data = merge_config(data if isinstance(data, str) else data.decode(), extra)
            return super().write(name, data, mode)

    saved = harness.Server, wc.PlatformApi
    harness.Server = Configured
    if api is not None:
        wc.PlatformApi = api
    try:
        return wc.Service(log_level=log_level)
    finally:
        harness.Server, wc.PlatformApi = saved
