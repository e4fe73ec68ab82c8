#!/usr/bin/python3
"""Turns the "key value" results of bench/run.sh into REPORT.md and PNG plots (gnuplot).

Usage: make_report.py RESULTS_DIR REPORT_DIR
"""
import glob
import os
import re
import subprocess
import sys


def load(path):
    out = {}
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            parts = line.split(None, 1)
            if len(parts) == 2 and re.match(r"^[a-z0-9_]+$", parts[0]):
                v = parts[1].strip()
                try:
                    out[parts[0]] = float(v)
                except ValueError:
                    out[parts[0]] = v
    return out


def fmt(v, unit="", digits=3):
    if v is None or v == "":
        return "n/a"
    if isinstance(v, str):
        return v
    if abs(v) >= 1e6:
        s = "%.*gM" % (digits, v / 1e6)
    elif abs(v) >= 1e4:
        s = "%.*gk" % (digits, v / 1e3)
    elif abs(v) >= 100 or v == int(v):
        s = "%.0f" % v
    else:
        s = "%.*g" % (digits, v)
    return s + unit


def verdict(ok, failed=None):
    if failed:
        return "**FAILED** (%s)" % failed
    if ok is None:
        return "n/a"
    return "yes" if ok else "**no**"


def fleet_failure(r, n, phases=("storm", "throughput", "latency")):
    """Why a run of N clients does not count, whatever its ratio: fewer than N clients served or
    receiving, or a phase cut short. None when it counts."""
    if not r:
        return "no result"
    why = []
    ready = r.get("ready")
    if ready is None or ready < n:
        why.append("%s/%d subscribed" % (fmt(ready), n))
    if "storm" in phases and (r.get("failed") or 0) > 0:
        why.append("%s failed" % fmt(r.get("failed")))
    warm = r.get("warm_conns")
    if "throughput" in phases and warm is not None and warm < n:
        why.append("%s/%d receiving" % (fmt(warm), n))
    if "throughput" in phases and r.get("throughput_stalled"):
        why.append("throughput phase stalled")
    if "throughput" in phases and (r.get("throughput_lost") or 0) > 0:
        why.append("%s lost" % fmt(r.get("throughput_lost")))
    if "latency" in phases and r.get("latency_expected") and (r.get("latency_us_count") or 0) < r.get("latency_expected"):
        why.append("%s/%s latency samples" % (fmt(r.get("latency_us_count")), fmt(r.get("latency_expected"))))
    if "throughput" in phases and "throughput_msgs_per_s" not in r:
        why.append("no throughput figure")
    return ", ".join(why) or None


def median(xs):
    xs = sorted(x for x in xs if x is not None)
    if not xs:
        return None
    m = len(xs) // 2
    return xs[m] if len(xs) % 2 else (xs[m - 1] + xs[m]) / 2


def gnuplot(script, report_dir):
    try:
        subprocess.run(["gnuplot"], input=script, text=True, cwd=report_dir, check=True,
                       capture_output=True, timeout=60)
        return True
    except (OSError, subprocess.SubprocessError) as e:
        print("gnuplot failed: %s" % e, file=sys.stderr)
        return False


def bars_plot(report_dir, name, title, ylabel, rows, columns, logscale=False):
    """rows: [(label, [values...])], columns: series names."""
    data = os.path.join(report_dir, name + ".dat")
    with open(data, "w") as f:
        for label, values in rows:
            f.write('"%s" %s\n' % (label, " ".join("%g" % (v or 0) for v in values)))
    plots = ", ".join("'%s.dat' using %d:xtic(1) title '%s'" % (name, i + 2, c) for i, c in enumerate(columns))
    script = """set terminal pngcairo size 900,480 noenhanced
set output '%s.png'
set title '%s'
set ylabel '%s'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set key top left
set yrange [0:*]
%s
plot %s
""" % (name, title, ylabel, "set logscale y\nset yrange [*:*]" if logscale else "", plots)
    ok = gnuplot(script, report_dir)
    os.remove(data)
    return ok


def main():
    res, report_dir = sys.argv[1], sys.argv[2]
    os.makedirs(report_dir, exist_ok=True)
    for old in glob.glob(os.path.join(report_dir, "*.png")):
        os.remove(old)
    machine = load(os.path.join(res, "machine.txt"))
    sizes = sorted(int(m.group(1)) for p in glob.glob(os.path.join(res, "ws_*.txt"))
                   if (m := re.search(r"ws_(\d+)\.txt$", p)))
    runs = {n: (load(os.path.join(res, "ws_%d.txt" % n)), load(os.path.join(res, "floor_%d.txt" % n)),
                load(os.path.join(res, "ceiling_%d.txt" % n))) for n in sizes}
    snap = load(os.path.join(res, "snapshot.txt"))
    md = []
    w = md.append
    w("# Benchmark report")
    w("")
    quick = machine.get("quick") == 1
    w("Written by `bench/run.sh`%s. Every figure of the service is measured next to its floor in the "
      "same run, on one machine over loopback: Redis master + replica + one Sentinel, the service "
      "(Release build) in a private mount namespace, a platform API stub, and the load generator "
      "`bench/load` (C++/Asio, %s threads)." % (" in **quick** mode (short phases, fewer repetitions)"
                                                 if quick else "", fmt(machine.get("threads"))))
    w("")
    w("| machine | |")
    w("|---|---|")
    for key in ("nproc", "cpu", "kernel", "date", "fd_limit", "redis", "server", "commit"):
        w("| %s | %s |" % (key, fmt(machine.get(key), digits=6)))
    w("")

    summary = []  # (figure, value, floor, ratio text, goal, met)

    w("## Delivered messages/s (one pattern, ~300-byte events)")
    w("")
    w("A closed-loop publisher keeps at most a window of events undelivered and publishes on one "
      "channel matching `trunks:*`; every subscribed client receives every event. The floor holds the "
      "same N PSUBSCRIBE connections directly to redis-server. The ceiling is the load generator "
      "itself against a trivial local WebSocket server that streams frames as fast as sockets take "
      "them.")
    w("")
    w("A row in which fewer than N clients are subscribed and receiving, or a phase is cut short, "
      "is **FAILED** whatever its ratio. Goal: 0.95 of the floor at N = 1,000, 0.9 above.")
    w("")
    w("| N | service msgs/s | Redis-only floor | ratio | goal | met | load generator ceiling | lost | clients receiving / N |")
    w("|---|---|---|---|---|---|---|---|---|")
    rows = []
    for n in sizes:
        ws, fl, ce = runs[n]
        a, b = ws.get("throughput_msgs_per_s"), fl.get("throughput_msgs_per_s")
        ratio = a / b if a and b else None
        goal = 0.95 if n <= 1000 else 0.9
        ok = ratio >= goal if ratio is not None else None
        bad = fleet_failure(ws, n, ("storm", "throughput"))
        fbad = fleet_failure(fl, n, ("storm", "throughput"))
        if fbad:
            bad = "floor: " + fbad + ("; " + bad if bad else "")
        w("| %d | %s | %s | %s | >= %s | %s | %s | %s | %s/%s |" % (
            n, fmt(a), fmt(b), fmt(ratio), goal, verdict(ok, bad), fmt(ce.get("throughput_msgs_per_s")),
            fmt(ws.get("throughput_lost")), fmt(ws.get("warm_conns")), fmt(ws.get("clients"))))
        summary.append(("messages/s, N=%d" % n, fmt(a), fmt(b), "%s of floor" % fmt(ratio), ">= %s" % goal,
                        ok, bad))
        rows.append(("N=%d" % n, [a, b, ce.get("throughput_msgs_per_s")]))
    w("")
    w("CPU time over the measured interval (from /proc/PID/stat), per delivered message:")
    w("")
    w("| N | service cores busy | service CPU µs/msg | Redis cores busy (service run) | Redis CPU µs/msg (service run) | Redis cores busy (floor run) | Redis CPU µs/msg (floor run) |")
    w("|---|---|---|---|---|---|---|")
    for n in sizes:
        ws, fl, _ = runs[n]
        w("| %d | %s | %s | %s | %s | %s | %s |" % (
            n, fmt(ws.get("throughput_server_cores")), fmt(ws.get("throughput_server_cpu_us_per_msg")),
            fmt(ws.get("throughput_redis_cores")), fmt(ws.get("throughput_redis_cpu_us_per_msg")),
            fmt(fl.get("throughput_redis_cores")), fmt(fl.get("throughput_redis_cpu_us_per_msg"))))
    w("")
    if rows and bars_plot(report_dir, "throughput", "Delivered messages/s", "messages/s (log)", rows,
                          ["service", "Redis-only floor", "load generator ceiling"], logscale=True):
        w("![throughput](throughput.png)")
        w("")

    w("## Publish-to-client latency (paced publisher)")
    w("")
    w("Each event carries its publish time (CLOCK_REALTIME, ns) in its `ID`; the client takes the "
      "difference on receipt. The publisher is paced so that about 20k deliveries/s reach the "
      "clients in all (events/s = 20000 / N), one PUBLISH at a time. Figures in milliseconds: "
      "every event is written by Redis to N sockets one after the other, so the spread of one "
      "event's fan-out is part of every figure, the floor's included.")
    w("")
    w("| N | events/s | | p50 | p90 | p99 | p99.9 | max | samples | counts |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    rows = []
    for n in sizes:
        ws, fl, _ = runs[n]
        for label, r in (("service", ws), ("floor", fl)):
            ms = lambda k: r.get(k) / 1000 if isinstance(r.get(k), float) else None
            bad = fleet_failure(r, n, ("storm", "latency"))
            w("| %d | %s | %s | %s | %s | %s | %s | %s | %s/%s | %s |" % (
                n, fmt(r.get("latency_events_per_s")), label, fmt(ms("latency_us_p50")),
                fmt(ms("latency_us_p90")), fmt(ms("latency_us_p99")), fmt(ms("latency_us_p999")),
                fmt(ms("latency_us_max")), fmt(r.get("latency_us_count")), fmt(r.get("latency_expected")),
                "**FAILED** (%s)" % bad if bad else "yes"))
        a, b = ws.get("latency_us_p99"), fl.get("latency_us_p99")
        diff = a - b if a is not None and b is not None else None
        ok = diff <= 1000 if diff is not None else None
        bad = fleet_failure(ws, n, ("storm", "latency"))
        summary.append(("latency p99, N=%d" % n, fmt(a and a / 1000, " ms"), fmt(b and b / 1000, " ms"),
                        "%s ms over floor" % fmt(diff and diff / 1000), "<= 1 ms over", ok, bad))
        rows.append(("N=%d p50" % n, [ws.get("latency_us_p50"), fl.get("latency_us_p50")]))
        rows.append(("N=%d p99" % n, [a, b]))
        rows.append(("N=%d max" % n, [ws.get("latency_us_max"), fl.get("latency_us_max")]))
    w("")
    rows = [(label, [v / 1000 if v else v for v in values]) for label, values in rows]
    if rows and bars_plot(report_dir, "latency", "Publish-to-client latency", "milliseconds (log)", rows,
                          ["service", "Redis-only floor"], logscale=True):
        w("![latency](latency.png)")
        w("")

    mems = {n: [load(p) for p in sorted(glob.glob(os.path.join(res, "mem_%d_*.txt" % n)))] for n in sizes}
    w("## Resident memory per idle subscribed client")
    w("")
    w("VmRSS of the service after all N clients are subscribed and have been idle for 3 s, minus its "
      "VmRSS before the first connected, divided by the clients subscribed; a fresh service for each "
      "run, several runs per N (median, and the spread over the runs). Redis is measured the same way "
      "(VmRSS and INFO used_memory). A run in which fewer than N clients subscribed is FAILED.")
    w("")
    w("| N | runs | service bytes/client, median | min – max | every run | goal | met | Redis RSS bytes/client | Redis used_memory bytes/client (service) | Redis used_memory bytes/client (floor) |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    for n in sizes:
        ws, fl, _ = runs[n]
        rs = [r for r in mems.get(n, []) if r]
        src = rs or ([ws] if ws else [])
        vals = [r.get("server_bytes_per_client") for r in src]
        vals = [v for v in vals if v is not None]
        a = median(vals)
        ok = a <= 16384 if a is not None else None
        bads = [fleet_failure(r, n, ("storm",)) for r in src]
        bad = "; ".join(b for b in bads if b) or None
        w("| %d | %d | %s | %s – %s | %s | <= 16 KiB | %s | %s | %s | %s |" % (
            n, len(src), fmt(a), fmt(min(vals) if vals else None), fmt(max(vals) if vals else None),
            " ".join(fmt(v) for v in vals), verdict(ok, bad),
            fmt(median([r.get("redis_rss_bytes_per_client") for r in src])),
            fmt(median([r.get("redis_used_bytes_per_client") for r in src])),
            fmt(fl.get("redis_used_bytes_per_client"))))
        spread = " (%s – %s)" % (fmt(min(vals)), fmt(max(vals))) if vals else ""
        summary.append(("memory/idle client, N=%d" % n, fmt(a, " B") + spread, "—", "", "<= 16 KiB", ok, bad))
    w("")

    w("## Descriptors and connections per client")
    w("")
    w("Open descriptors of the service (`/proc/PID/fd`) and connections that Redis and Sentinel count "
      "(`INFO clients` connected_clients), after all N clients are subscribed and idle, minus the same "
      "before the first connected, divided by the clients subscribed. Median of the idle runs above. "
      "The floor holds one Redis connection per client. The process limit is %s descriptors. "
      "The goal is a cost per client of its WebSocket and its subscription, beyond a constant per process: "
      "it is judged on the descriptors added per further client between two sizes (for the first size, "
      "between it and the next)." % fmt(machine.get("fd_limit")))
    w("")
    w("| N | clients subscribed (median) | service descriptors/client | added per further client | goal | met | Redis connections/client | Sentinel connections/client | floor: Redis connections/client | the service's descriptors: WebSocket / Redis / Sentinel / API / other |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    totals = []
    for n in sizes:
        ws, _, _ = runs[n]
        src = [r for r in mems.get(n, []) if r] or ([ws] if ws else [])
        fds = median([r.get("server_fds_per_client") for r in src])
        ready = median([r.get("ready") for r in src])
        totals.append((ready, fds * ready if fds is not None and ready else None))
    def added(i):
        pairs = [(i - 1, i)] if i > 0 else [(0, 1)]
        for a, b in pairs:
            if b >= len(totals) or None in (totals[a][1], totals[b][1]) or totals[b][0] == totals[a][0]:
                return None
            return (totals[b][1] - totals[a][1]) / (totals[b][0] - totals[a][0])
    for i, n in enumerate(sizes):
        ws, fl, _ = runs[n]
        src = [r for r in mems.get(n, []) if r] or ([ws] if ws else [])
        fds = median([r.get("server_fds_per_client") for r in src])
        marginal = added(i)
        ok = marginal <= 2.05 if marginal is not None else (fds <= 2.05 if fds is not None else None)
        bads = [fleet_failure(r, n, ("storm",)) for r in src]
        bad = "; ".join(b for b in bads if b) or None
        kinds = " / ".join(fmt(median([r.get("server_fds_" + k) for r in src]))
                           for k in ("ws", "redis", "sentinel", "api", "other"))
        w("| %d | %s | %s | %s | <= 2 | %s | %s | %s | %s | %s |" % (
            n, fmt(median([r.get("ready") for r in src])), fmt(fds), fmt(marginal), verdict(ok, bad),
            fmt(median([r.get("redis_conns_per_client") for r in src])),
            fmt(median([r.get("sentinel_conns_per_client") for r in src])),
            fmt(fl.get("redis_conns_per_client")), kinds))
        summary.append(("descriptors added per client, N=%d" % n, fmt(marginal), "—", "", "<= 2", ok, bad))
    w("")

    w("## Snapshot of %s matching keys" % fmt(snap.get("snapshot_keys"), digits=6))
    w("")
    w("The service's time runs from the client's receipt of \"Subscribing\" to its receipt of the last "
      "snapshot message (KEYS, MGET, decoding, sorting, encoding and sending every record); the floor "
      "is a bare KEYS + MGET of the same keys on one connection. Milliseconds; median of the runs, "
      "with the best in brackets.")
    w("")
    a, b = snap.get("snapshot_server_ms_p50"), snap.get("snapshot_floor_ms_p50")
    ratio = a / b if a and b else None
    ok = ratio <= 1.5 if ratio is not None else None
    w("| | service | floor (KEYS + MGET) | ratio | goal | met | service, from connect |")
    w("|---|---|---|---|---|---|---|")
    w("| ms | %s (%s) | %s (%s) | %s | <= 1.5 | %s | %s |" % (
        fmt(a), fmt(snap.get("snapshot_server_ms_min")), fmt(b), fmt(snap.get("snapshot_floor_ms_min")), fmt(ratio), verdict(ok),
        fmt(snap.get("snapshot_server_connect_ms_p50"))))
    summary.append(("snapshot, %s keys" % fmt(snap.get("snapshot_keys"), digits=6), fmt(a, " ms"), fmt(b, " ms"),
                    "%s x" % fmt(ratio), "<= 1.5 x", ok, None if snap else "no result"))
    w("")

    api = load(os.path.join(res, "api.txt"))
    w("## Connect storm")
    w("")
    w("All N clients connect at once. For the service: TCP connect, upgrade, \"Challenge\", the "
      "credentials message (token verified, criteria lookup at the API stand-in), \"Subscribing\" and "
      "the snapshot (10 stored calls); a client is done at its last snapshot message. The floor does "
      "the bare Redis part of the same work per client: connect, KEYS, MGET, PSUBSCRIBE, confirmation. "
      "Goal: the last \"Subscribing\" within 2x the floor's time to its last confirmation.")
    w("")
    w("| N | | last \"Subscribing\" (ms) | all done (ms) | ratio to floor (Subscribing / done) | clients/s | per client p50 (ms) | p99 | max | failed | never done |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    rows = []
    for n in sizes:
        ws, fl, _ = runs[n]
        fb = fl.get("storm_total_ms")
        for label, r in (("service", ws), ("floor", fl)):
            sub = r.get("storm_subscribing_ms")
            done = r.get("storm_total_ms")
            ratio = "%s / %s" % (fmt(sub / fb if sub and fb else None), fmt(done / fb if done and fb else None)) \
                if label == "service" else ""
            w("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                n, label, fmt(sub), fmt(done), ratio, fmt(r.get("storm_rate_per_s")),
                fmt(r.get("storm_conn_ms_p50")), fmt(r.get("storm_conn_ms_p99")), fmt(r.get("storm_conn_ms_max")),
                fmt(r.get("failed")), fmt(r.get("stuck"))))
        sub = ws.get("storm_subscribing_ms")
        ratio = sub / fb if sub and fb else None
        bad = fleet_failure(ws, n, ("storm",))
        summary.append(("connect storm, N=%d (last Subscribing)" % n, fmt(sub, " ms"), fmt(fb, " ms"),
                        "%s x" % fmt(ratio), "<= 2 x", ratio <= 2 if ratio is not None else None, bad))
        rows.append(("N=%d" % n, [ws.get("storm_subscribing_ms"), ws.get("storm_total_ms"), fb]))
    w("")
    w("Where a service client's time goes in the storm (ms; p50 / p99 over the clients): connect to "
      "\"Challenge\" (accept, upgrade); \"Challenge\" to \"Subscribing\" (credentials, token check, API "
      "lookup); \"Subscribing\" to the last snapshot message (Redis client, KEYS, MGET, subscription).")
    w("")
    w("| N | to Challenge | Challenge to Subscribing | Subscribing to done | last Challenge (ms from start) |")
    w("|---|---|---|---|---|")
    for n in sizes:
        ws = runs[n][0]
        pp = lambda k: "%s / %s" % (fmt(ws.get(k + "_p50")), fmt(ws.get(k + "_p99")))
        w("| %d | %s | %s | %s | %s |" % (n, pp("storm_to_challenge_ms"), pp("storm_challenge_to_subscribing_ms"),
                                          pp("storm_subscribing_to_done_ms"), fmt(ws.get("storm_challenge_ms"))))
    w("")
    if api:
        w("The API stand-in (`bench_load api`, C++/Asio, 4 threads, HTTP/1.1 keep-alive) measured alone "
          "with `bench_load apiload` (closed loop, the service's lookup request):")
        w("")
        w("| keep-alive connections | requests/s | errors |")
        w("|---|---|---|")
        for c in (64, 1000):
            if "api_%d_requests_per_s" % c in api:
                w("| %d | %s | %s |" % (c, fmt(api.get("api_%d_requests_per_s" % c)), fmt(api.get("api_%d_errors" % c))))
        w("")
    if rows and bars_plot(report_dir, "storm", "Connect storm: all clients subscribed", "milliseconds", rows,
                          ["service, last Subscribing", "service, all done", "Redis-only floor"]):
        w("![storm](storm.png)")
        w("")

    w("## Control task: events/s against the serial round-trip bound")
    w("")
    br = os.path.join(res, "bench_redis.txt")
    if os.path.exists(br):
        text = open(br).read().strip()
        w("From `bench/redis`'s `bench_redis` (it starts its own Redis and Sentinel):")
        w("")
        w("```")
        w(text)
        w("```")
        rounds = re.findall(r"serial bound (\d+) events/s, control task (\d+) events/s", text)
        m = re.search(r"median ratio:\s*([\d.]+)", text)
        if rounds and m:
            r = float(m.group(1))
            summary.append(("control task events/s", "%s (round 1)" % fmt(float(rounds[0][1])),
                            "%s (round 1)" % fmt(float(rounds[0][0])), "%s median" % fmt(r), ">= 0.9", r >= 0.9,
                            None))
    else:
        w("`bench_redis` was not built in this run, so there is no figure.")
    w("")

    w("## Summary")
    w("")
    w("| figure | service | floor | ratio | goal | met |")
    w("|---|---|---|---|---|---|")
    for fig, a, b, r, g, ok, bad in summary:
        w("| %s | %s | %s | %s | %s | %s |" % (fig, a, b, r, g, verdict(ok, bad) if ok is not None or bad else "—"))
    w("")
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "NOTES.md")
    if os.path.exists(notes):
        w(open(notes).read().strip())
        w("")
    with open(os.path.join(report_dir, "REPORT.md"), "w") as f:
        f.write("\n".join(md))


if __name__ == "__main__":
    main()
