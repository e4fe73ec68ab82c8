#!/usr/bin/python3
"""Resident memory of the service under a flood of /metrics scrapes.

    SERVER_BIN=$PWD/build/realtime-server bench/memory/metrics_flood.py [REQUESTS] [CLIENTS] [MODE]

CLIENTS threads (default 8) send REQUESTS scrapes in all (default 100000), each on a kept-alive
connection (MODE "keepalive", the default) or on a new connection per scrape ("connect"). VmRSS of
the server is printed idle, after each tenth of the scrapes, at the peak and 5 s after the last.
Against a sanitizer build (its binary links libasan) LeakSanitizer's check is run in the live
process at idle and 5 s after the last scrape, through lsan_on_signal.c (built here with cc and
preloaded; the server ends through _Exit, which skips the check at exit); pass ASAN_OPTIONS, e.g.
quarantine_size_mb=16, to see how much of the growth is the sanitizer's quarantine of freed
memory. With HEAPTRACK=FILE (a release build, best with -DREALTIME_JEMALLOC=OFF: heaptrack does not
see jemalloc's operator new) heaptrack is attached to the running server before the flood and
FILE.zst (or .gz) gets the profile; its totals are printed (what was still allocated, of what was allocated
after the attach, when the server was killed 5 s after the last scrape, and the peak). Needs root (the server runs in a private mount
namespace, as in the end-to-end tests)."""

import http.client
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "websocket"))
import wscommon as wc  # noqa: E402
import harness  # noqa: E402  (on the path through wscommon)

REQUESTS = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
CLIENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 8
MODE = sys.argv[3] if len(sys.argv) > 3 else "keepalive"


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024.0


def sanitized(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return "libasan" in out


def preload_leak_check():
    """Builds the helper and has the server (and, harmlessly, its wrappers) preload it."""
    lib = os.path.join(tempfile.mkdtemp(prefix="lsan-"), "lsan_on_signal.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", lib, os.path.join(HERE, "lsan_on_signal.c"),
                    "-lpthread"], check=True)
    os.environ["LD_PRELOAD"] = lib
    opts = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "verify_asan_link_order=0"


def leak_check(svc, pid, when):
    seen = len(svc.srv.stderr)
    os.kill(pid, signal.SIGUSR2)
    svc.srv.wait_for_line("leak check done", 300)
    report = svc.srv.stderr[seen:]
    found = re.findall(r"SUMMARY: AddressSanitizer: .*", report)
    print("leak check %s: %s" % (when, found[0] if found else "no leak"), flush=True)
    if found:
        sys.stdout.write("\n".join(report.splitlines()[:200]) + "\n")


def heaptrack_totals(profile):
    """The profile summed up by heaptrack's own tool."""
    out = subprocess.run(["heaptrack_print", "-f", profile, "--print-leaks", "1", "--print-peaks", "0",
                          "--print-allocators", "0", "--print-temporary", "0", "-n", "5"],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if re.match(r"(total runtime|calls to allocation|temporary memory|peak heap|peak RSS|total memory leaked)",
                    line):
            print("heaptrack: " + line, flush=True)
    leaks = out.split("MOST MEMORY LEAKED")[1:] if "MOST MEMORY LEAKED" in out else []
    if leaks:
        print("heaptrack: largest still allocated at the kill:\n" + "\n".join(leaks[0].splitlines()[:40]))


def main():
    check = sanitized(os.environ["SERVER_BIN"])
    if check:
        preload_leak_check()
    raw = os.environ.get("HEAPTRACK")
    metrics_port = harness.free_port()
    svc = wc.Service(log_level=4, settings={"metrics.listen": "127.0.0.1:%d" % metrics_port})
    tracker = None
    if raw:
        # Attached to the running server (through gdb), so that only its own allocations from here
        # on are recorded; it writes FILE.gz when the server ends.
        tracker = subprocess.Popen(["heaptrack", "-o", raw, "-p", str(svc.pid)], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        time.sleep(5.0)
    try:
        pid = svc.pid
        time.sleep(1.0)
        if check:
            leak_check(svc, pid, "at idle")
        idle = rss_mib(pid)
        print("idle: %.1f MiB" % idle, flush=True)
        lock = threading.Lock()
        done = [0]
        failed = [0]

        def client(n):
            conn = None
            for _ in range(n):
                try:
                    if conn is None:
                        conn = http.client.HTTPConnection("127.0.0.1", metrics_port, timeout=10)
                    conn.request("GET", "/metrics")
                    res = conn.getresponse()
                    res.read()
                    ok = res.status == 200
                except (OSError, http.client.HTTPException):
                    ok = False
                    conn = None
                if MODE == "connect" and conn is not None:
                    conn.close()
                    conn = None
                with lock:
                    done[0] += 1
                    failed[0] += 0 if ok else 1

        per = REQUESTS // CLIENTS
        threads = [threading.Thread(target=client, args=(per,), daemon=True) for _ in range(CLIENTS)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        peak = idle
        step = max(1, (per * CLIENTS) // 10)
        next_report = step
        while any(t.is_alive() for t in threads):
            time.sleep(0.05)
            now = rss_mib(pid)
            peak = max(peak, now)
            if done[0] >= next_report:
                print("after %7d scrapes (%5.1f s): %.1f MiB" % (done[0], time.monotonic() - t0, now), flush=True)
                next_report += step
        took = time.monotonic() - t0
        print("%d scrapes (%d failed) in %.1f s, %.0f/s; peak %.1f MiB" % (
            done[0], failed[0], took, done[0] / took, peak), flush=True)
        time.sleep(5.0)
        print("5 s after the last: %.1f MiB" % rss_mib(pid), flush=True)
        if check:
            leak_check(svc, pid, "after the flood")
    finally:
        svc.close()
    if tracker:
        tracker.communicate(timeout=300)
        heaptrack_totals(next(p for p in (raw + ".zst", raw + ".gz") if os.path.exists(p)))


if __name__ == "__main__":
    main()
