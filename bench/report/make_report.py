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
    if "cost" in phases and r.get("cost_stalled"):
        why.append("cost phase stalled")
    if "cost" in phases and (r.get("cost_lost") or 0) > 0:
        why.append("%s lost in the cost phase" % fmt(r.get("cost_lost")))
    # Clients that the other side closed before the run ended (the service, or Redis for the floor).
    if phases != ("storm",) and (r.get("closed_by_peer") or 0) > 0:
        why.append("%s closed by the server" % fmt(r.get("closed_by_peer")))
    if r.get("server_exited"):
        why.append("the service exited (%s)" % r.get("server_exited"))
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
            # NaN: no bar (a mode not run at that N, or no figure)
            f.write('"%s" %s\n' % (label, " ".join("%g" % v if v else "NaN" for v in values)))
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


MODES = ("per-client", "shared")
KB_GOAL_SHARED = 12000  # bytes ("12 KB")


def floor_goal(mode, n):
    """Delivered/s as a multiple of the Redis-only floor, or None where no goal is set."""
    if mode == "per-client":
        return 0.95 if n <= 1000 else 0.9
    return {1000: 2.5, 4000: 2.0}.get(n)


CEILING_GOAL = 0.8          # shared mode: of the load generator's ceiling, at every N
FDS_GOAL = {"per-client": 2.0, "shared": 1.2}      # descriptors added per further idle client
FDS_SLACK = {"per-client": 0.05, "shared": 0.0}
MEM_GOAL = {"per-client": 16384, "shared": KB_GOAL_SHARED}
MEM_GOAL_TEXT = {"per-client": "<= 16 KiB", "shared": "<= 12 KB"}
REDIS_FLAT = 1.25           # shared mode: Redis CPU/event at the largest N over the smallest


# ------------------------------------------------------------------ pinned, side by side
GO_SHARED = 1.5       # shared mode: delivered/s of the Go gateway's, at 4,000 and 8,000
FANOUT_SHARED = 0.85  # shared mode: of the fan-out floor's, at 4,000 and 8,000
GO_PER_CLIENT = 2.0   # per-client mode: of the Go gateway's, at every N
MEM_PC_1K = 12000     # per-client mode, N = 1,000: bytes per idle client ("12 KB")
MEM_SHARED_ADDED = 4000  # shared mode at 8,000: bytes per further idle client ("4 KB")
SNAP_RATIO = 1.5
LARGE_COPIES = 1.5
LARGE_SETTLED = 1.1


def mb(kb):
    return "n/a" if kb is None else "%.0f MB" % (kb * 1024 / 1e6) if kb * 1024 >= 1e7 else "%.1f MB" % (kb * 1024 / 1e6)


def ratio(a, b):
    return a / b if a is not None and b else None


def pinned_section(res, machine, w, goals):
    """The service, the Go gateway and the fan-out floor of one run on the same CPUs. Appends
    (goal, figure, met, failed) to `goals`."""
    runs, mems = {}, {}
    for p in glob.glob(os.path.join(res, "*.txt")):
        b = os.path.basename(p)
        m = re.match(r"(ws|peer)_([a-z-]+)_(\d+)\.txt$", b) or re.match(r"(fanout)_(\d+)\.txt$", b)
        if m:
            who = {"ws": "service", "peer": "go", "fanout": "fanout"}[m.group(1)]
            mode = m.group(2) if who != "fanout" else "any"
            runs[(who, mode, int(m.group(m.lastindex)))] = load(p)
        m = (re.match(r"mem_([a-z-]+)_(\d+)_\d+\.txt$", b) and ("service",) + re.match(r"mem_([a-z-]+)_(\d+)_\d+\.txt$", b).groups()) \
            or (re.match(r"peermem_([a-z-]+)_(\d+)\.txt$", b) and ("go",) + re.match(r"peermem_([a-z-]+)_(\d+)\.txt$", b).groups()) \
            or (re.match(r"fanoutmem_(\d+)\.txt$", b) and ("fanout", "any", re.match(r"fanoutmem_(\d+)\.txt$", b).group(1)))
        if m:
            mems.setdefault((m[0], m[1], int(m[2])), []).append(load(p))
    if not any(k[0] in ("go", "fanout") for k in runs):
        return
    sizes = sorted({k[2] for k in runs})
    get = lambda who, mode, n: runs.get((who, "any" if who == "fanout" else mode, n)) or {}
    pinned = machine.get("pin") not in (None, "none")
    w("## Pinned, side by side: the service, the Go gateway and the fan-out floor")
    w("")
    if pinned:
        w("One run, pinned with `taskset` (`BENCH_PIN=%s`): the service, the Go gateway "
          "(`../shared/anchors/peer-go`, %s) and the fan-out floor (`bench/floor`) each in turn on CPUs %s, "
          "the Redis master on CPU %s, the load generator (%s threads), the replica, Sentinel and the API "
          "stand-in on CPUs %s. The service ran %s threads on its %d CPUs (its workers are still sized "
          "from the machine's core count, not from its affinity). Load average %s at the start, %s at "
          "the end: the machine was shared with other builds, so compare only within this run." % (
              fmt(machine.get("pin")), machine.get("peer", "n/a"), machine.get("service_cpus"),
              fmt(machine.get("redis_cpu")), fmt(machine.get("threads")), machine.get("load_cpus"),
              fmt(machine.get("server_threads")), len(str(machine.get("service_cpus")).split(",")),
              machine.get("loadavg_start", "n/a"), machine.get("loadavg_end", "n/a")))
    else:
        w("One run, not pinned (`BENCH_PIN` unset): the figures share the whole machine.")
    w("")
    w("The fan-out floor is the least work that this fan-out needs: one PSUBSCRIBE for the process, "
      "each read from Redis framed once into one buffer shared by every client, one write per client "
      "per read (what queues behind a write in flight goes out gathered in the next), no per-view "
      "logic, no JSON, no credentials check, no snapshot. It is driven by the same load generator "
      "(greeting, credentials, \"Subscribing\"). The Go gateway runs its per-client mode beside the "
      "service's per-client mode and its shared mode beside the shared mode, on the same Redis, "
      "Sentinel and API stand-in. Server CPU is user + system time of the process over the measured "
      "interval, divided by the messages delivered.")
    w("")
    w("### Delivered messages/s and server CPU per delivered message")
    w("")
    w("Goals: shared mode at least %.1fx the Go gateway and at least %.2fx the fan-out floor at N = 4,000 "
      "and 8,000; per-client mode at least %.0fx the Go gateway at every N. A row whose run served "
      "fewer than N clients, or lost or stalled, is FAILED." % (GO_SHARED, FANOUT_SHARED, GO_PER_CLIENT))
    w("")
    w("The throughput phase's closed loop keeps at most %s messages undelivered across the clients "
      "(the \"window\" column: events per client, and events per PUBLISH round trip); where the window "
      "is a few events per client, the figure is bound by how fast one event reaches every client (a "
      "server that is not busy waits for the next round trip), not by its CPU: see the cores columns." %
      fmt(machine.get("window_msgs", 100000)))
    w("")
    w("| N | mode | window | service msgs/s | µs/msg | cores | Go msgs/s | µs/msg | cores | fan-out floor msgs/s | µs/msg | cores | Redis-only floor | LG ceiling | service / Go | goal | met | service / fan-out floor | goal | met |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    ceil = {n: load(os.path.join(res, "ceiling_%d.txt" % n)) for n in sizes}
    rfloor = {n: load(os.path.join(res, "floor_%d.txt" % n)) for n in sizes}
    for n in sizes:
        for mode in MODES:
            sv = get("service", mode, n)
            if not sv:
                continue
            go, fo = get("go", mode, n), get("fanout", mode, n)
            bad = fleet_failure(sv, n)
            gbad, fbad = fleet_failure(go, n) if go else "no run", fleet_failure(fo, n) if fo else "no run"
            t = lambda r: r.get("throughput_msgs_per_s")
            rg, rf = ratio(t(sv), t(go)), ratio(t(sv), t(fo))
            gg = GO_SHARED if mode == "shared" and n in (4000, 8000) else GO_PER_CLIENT if mode == "per-client" else None
            fg = FANOUT_SHARED if mode == "shared" and n in (4000, 8000) else None
            okg = rg >= gg if gg and rg is not None else None
            okf = rf >= fg if fg and rf is not None else None
            failg = bad or (gbad and "Go: " + gbad)
            failf = bad or (fbad and "floor: " + fbad)
            cell = lambda r, k: fmt(r.get("throughput_" + k))
            # A figure from a run that lost clients or messages is shown, marked.
            tf = lambda r: fmt(t(r)) + (" (**FAILED**: %s)" % fleet_failure(r, n) if r and fleet_failure(r, n) else "")
            w("| %d | %s | %s / %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                n, mode, fmt(sv.get("throughput_window_events")), fmt(sv.get("throughput_publish_batch")), tf(sv), cell(sv, "server_cpu_us_per_msg"), cell(sv, "server_cores"),
                tf(go), cell(go, "server_cpu_us_per_msg"), cell(go, "server_cores"),
                tf(fo), cell(fo, "server_cpu_us_per_msg"), cell(fo, "server_cores"),
                fmt(t(rfloor[n])), fmt(ceil[n].get("throughput_msgs_per_s")),
                fmt(rg), ">= %.1f" % gg if gg else "—", verdict(okg, failg) if gg else "—",
                fmt(rf), ">= %.2f" % fg if fg else "—", verdict(okf, failf) if fg else "—"))
            if gg:
                goals.append(("%s, N=%d: delivered/s >= %.1fx Go" % (mode, n, gg),
                              "%s vs %s (%sx)" % (fmt(t(sv)), fmt(t(go)), fmt(rg)), okg, failg))
            if fg:
                goals.append(("%s, N=%d: delivered/s >= %.2fx fan-out floor" % (mode, n, fg),
                              "%s vs %s (%sx)" % (fmt(t(sv)), fmt(t(fo)), fmt(rf)), okf, failf))
    w("")
    w("### Light-load latency (publish to client, ms)")
    w("")
    w("The paced publisher of the main report (about 20k deliveries/s in all). Goal: the service's "
      "p99 at or below the fan-out floor's, in both modes.")
    w("")
    w("| N | mode | service p50 / p99 | Go p50 / p99 | fan-out floor p50 / p99 | Redis-only floor p50 / p99 | goal | met |")
    w("|---|---|---|---|---|---|---|---|")
    lat = lambda r: r.get("latency_us_p99") and r["latency_us_p99"] / 1000
    pp = lambda r: "%s / %s" % (fmt(r.get("latency_us_p50") and r["latency_us_p50"] / 1000),
                                fmt(r.get("latency_us_p99") and r["latency_us_p99"] / 1000)) if r else "n/a"
    for n in sizes:
        for mode in MODES:
            sv = get("service", mode, n)
            if not sv:
                continue
            fo = get("fanout", mode, n)
            a, b = lat(sv), lat(fo)
            ok = a <= b if a is not None and b is not None else None
            bad = fleet_failure(sv, n) or (fleet_failure(fo, n) and "floor: " + fleet_failure(fo, n))
            w("| %d | %s | %s | %s | %s | %s | <= floor | %s |" % (n, mode, pp(sv), pp(get("go", mode, n)), pp(fo),
                                                               pp(rfloor[n]), verdict(ok, bad)))
            goals.append(("%s, N=%d: light-load p99 <= fan-out floor's" % (mode, n),
                          "%s vs %s ms" % (fmt(a), fmt(b)), ok, bad))
    w("")
    w("### Connect storm (all N at once; ms to the last \"Subscribing\" / to the last client done)")
    w("")
    w("| N | mode | service | Go gateway | fan-out floor (no snapshot) |")
    w("|---|---|---|---|---|")
    st = lambda r: "%s / %s" % (fmt(r.get("storm_subscribing_ms")), fmt(r.get("storm_total_ms"))) if r else "n/a"
    for n in sizes:
        for mode in MODES:
            sv = get("service", mode, n)
            if sv:
                w("| %d | %s%s | %s | %s | %s |" % (n, mode, " (paced)" if sv.get("storm_max_connecting") else "",
                                                   st(sv), st(get("go", mode, n)), st(get("fanout", mode, n))))
    w("")
    # ------------------------------------------------------------ memory
    w("### Resident memory per idle client")
    w("")
    w("VmRSS after N idle subscribed clients less VmRSS before the first, per client (the service: "
      "median of its runs; the Go gateway and the fan-out floor: one run each); \"added\" is per "
      "further client between this N and the one before (for the first N, the next). Goals: per-client "
      "mode at most 12 KB (12,000 B) per idle client at N = 1,000; shared mode at most 4 KB (4,000 B) "
      "per further idle client at 8,000.")
    w("")
    w("| N | mode | service B/client | added | Go B/client | added | fan-out floor B/client | added | goal | met |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    memv = {}
    for (who, mode, n), rs in mems.items():
        memv[(who, mode, n)] = median([r.get("server_bytes_per_client") for r in rs if (r.get("ready") or 0) >= n])

    def added(who, mode, n):
        ns = sorted(k[2] for k in memv if k[0] == who and k[1] == mode)
        if n not in ns or len(ns) < 2:
            return None
        i = ns.index(n)
        a, b = (ns[i - 1], n) if i > 0 else (n, ns[1])
        if memv.get((who, mode, a)) is None or memv.get((who, mode, b)) is None:
            return None
        return (memv[(who, mode, b)] * b - memv[(who, mode, a)] * a) / (b - a)
    msizes = sorted({k[2] for k in memv})
    for n in msizes:
        for mode in MODES:
            if ("service", mode, n) not in memv:
                continue
            v, ad = memv[("service", mode, n)], added("service", mode, n)
            goal, ok, fig = "—", None, None
            if mode == "per-client" and n == 1000:
                goal, ok, fig = "<= 12 KB", v <= MEM_PC_1K if v is not None else None, v
            if mode == "shared" and n == 8000:
                goal, ok, fig = "added <= 4 KB", ad <= MEM_SHARED_ADDED if ad is not None else None, ad
            w("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                n, mode, fmt(v), fmt(ad), fmt(memv.get(("go", mode, n))), fmt(added("go", mode, n)),
                fmt(memv.get(("fanout", "any", n))), fmt(added("fanout", "any", n)), goal,
                verdict(ok) if goal != "—" else "—"))
            if goal != "—":
                goals.append(("%s, N=%d: idle client %s" % (mode, n, goal), fmt(fig, " B"), ok,
                              None if fig is not None else "no figure"))
    w("")
    ht = os.path.join(res, "heaptrack_1000.txt")
    if os.path.exists(ht):
        hv = load(ht)
        w("**What one idle client holds (heaptrack).** The service (per-client mode) under heaptrack with "
          "1,000 idle subscribed clients, killed while they were connected, so that what was still "
          "allocated is what they held; less a run of the same service with no client. Heap in use: "
          "%s with the clients, %s without: **%s per client** of heap, against the RSS per client "
          "above (the rest is the allocator's: freed pages it keeps, size classes, thread caches). "
          "Each backtrace is charged to its innermost frame in this tree (a coroutine frame when "
          "Asio's frame allocator comes first):" % (
              fmt(hv.get("heap_in_use_bytes"), " B"), fmt(hv.get("heap_in_use_baseline_bytes"), " B"),
              fmt(hv.get("heap_per_client_bytes"), " B")))
        w("")
        for line in open(ht):
            if line.startswith("|"):
                w(line.rstrip())
        w("")
    # ------------------------------------------------------------ snapshot
    snap, psnap = load(os.path.join(res, "snapshot.txt")), load(os.path.join(res, "peer_snapshot.txt"))
    if snap:
        w("### Snapshot of %s keys" % fmt(snap.get("snapshot_keys")))
        w("")
        w("From the client's receipt of \"Subscribing\" to its last snapshot message, against a bare "
          "KEYS + MGET of the same keys on one connection, both measured in the same process run "
          "(median of the repetitions, ms). Goal: at most %.1fx the bare KEYS + MGET." % SNAP_RATIO)
        w("")
        w("| | service | Go gateway | bare KEYS + MGET (service's run) | service ratio | Go ratio | goal | met |")
        w("|---|---|---|---|---|---|---|---|")
        a, f = snap.get("snapshot_server_ms_p50"), snap.get("snapshot_floor_ms_p50")
        g, gf = psnap.get("snapshot_server_ms_p50"), psnap.get("snapshot_floor_ms_p50")
        r = ratio(a, f)
        ok = r <= SNAP_RATIO if r is not None else None
        w("| ms | %s | %s | %s (Go's run: %s) | %s | %s | <= %.1f | %s |" % (fmt(a), fmt(g), fmt(f), fmt(gf), fmt(r),
                                                                            fmt(ratio(g, gf)), SNAP_RATIO, verdict(ok)))
        goals.append(("snapshot of 10,000 keys <= %.1fx KEYS+MGET" % SNAP_RATIO, "%s vs %s ms (%sx)" % (fmt(a), fmt(f), fmt(r)), ok, None))
        w("")
    # ------------------------------------------------------------ large events
    large = [(label, load(os.path.join(res, f))) for label, f in
             (("service, per-client", "large_per-client.txt"), ("Go gateway, per-client", "peerlarge_per-client.txt"))]
    large = [(l, r) for l, r in large if r]
    if large:
        r0 = large[0][1]
        w("### Large events")
        w("")
        w("%s viewers receive %s events of %s MiB each, one undelivered at a time (Redis's bound on a "
          "subscriber's output buffer lifted for the run). VmRSS is sampled every 5 ms: the peak less "
          "the idle level, in copies of one event per viewer; and the level 10 s after the last "
          "delivery, as a multiple of the idle level. Goals: at most %.1f copies per viewer at the peak; "
          "back within 10 %% of the idle level within 10 s." % (
              fmt(r0.get("large_viewers")), fmt(r0.get("large_events")),
              fmt((r0.get("large_event_bytes") or 0) / 1048576), LARGE_COPIES))
        w("")
        w("| | delivered | time (s) | idle RSS | peak RSS | copies per viewer at the peak | goal | met | RSS 10 s after | of idle | back within 10 % after (ms) | goal | met |")
        w("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for label, r in large:
            want = (r.get("large_viewers") or 0) * (r.get("large_events") or 0)
            bad = None if (r.get("large_delivered") or 0) >= want > 0 else "%s/%s delivered" % (
                fmt(r.get("large_delivered")), fmt(want))
            c, s = r.get("large_copies_at_peak"), r.get("large_rss_after_of_idle")
            okc = c <= LARGE_COPIES if c is not None else None
            oks = s <= LARGE_SETTLED if s is not None else None
            back = r.get("large_back_within_10pct_ms")
            w("| %s | %s | %s | %s | %s | %s | <= %.1f | %s | %s | %s | %s | <= 1.1 within 10 s | %s |" % (
                label, fmt(r.get("large_delivered")), fmt(r.get("large_secs")),
                mb(r.get("large_rss_idle_kb")), mb(r.get("large_rss_peak_kb")),
                fmt(c), LARGE_COPIES, verdict(okc, bad), mb(r.get("large_rss_after_kb")),
                fmt(s), "never" if back is not None and back < 0 else fmt(back), verdict(oks, bad)))
            if label.startswith("service"):
                goals.append(("large events: copies per viewer at the peak <= %.1f" % LARGE_COPIES, fmt(c), okc, bad))
                goals.append(("large events: RSS within 10 % of idle 10 s after", "%sx idle" % fmt(s), oks, bad))
        w("")
        htl = os.path.join(res, "heaptrack_large.txt")
        if os.path.exists(htl):
            hv = load(htl)
            w("What the service's heap still held 10 s after the last large event (the same test under "
              "heaptrack, killed with its 20 viewers connected, less the baseline without clients): %s "
              "in use, %s per viewer; the sites that hold most, per viewer:" % (
                  mb((hv.get("heap_in_use_bytes") or 0) / 1024), mb((hv.get("heap_per_client_bytes") or 0) / 1024)))
            w("")
            rows = [line.rstrip() for line in open(htl) if line.startswith("|")]
            for line in rows[:7]:
                w(line)
            w("")
    if os.path.exists(os.path.join(os.path.dirname(res.rstrip("/")), "perf_shared_8000.txt")):
        w("Where the service's CPU goes at N = 8,000 in shared mode (perf, throughput phase): "
          "[perf_shared_8000.txt](perf_shared_8000.txt).")
        w("")
    w("### The goals of this comparison")
    w("")
    w("| goal | figure | met |")
    w("|---|---|---|")
    for g, fig, ok, bad in goals:
        w("| %s | %s | %s |" % (g, fig, verdict(ok, bad)))
    w("")


KEPT_SECTIONS = ("## Fleet soak", "## Connect storm after lookups moved to the workers (pinned)",
                 "## A joining view's wait for the store", "## Local matching (redis.local_matching)")


def main():
    res, report_dir = sys.argv[1], sys.argv[2]
    os.makedirs(report_dir, exist_ok=True)
    for old in glob.glob(os.path.join(report_dir, "*.png")):
        if os.path.basename(old) != "fleet.png":  # the fleet soak's, not made here
            os.remove(old)
    machine = load(os.path.join(res, "machine.txt"))

    # ws_<mode>_<N>.txt and mem_<mode>_<N>_<run>.txt; the older ws_<N>.txt and mem_<N>_<run>.txt
    # are the per-client mode's.
    runs, mems = {}, {}
    for p in glob.glob(os.path.join(res, "ws_*.txt")):
        m = re.search(r"ws_(?:([a-z-]+)_)?(\d+)\.txt$", p)
        if m:
            runs[(m.group(1) or "per-client", int(m.group(2)))] = load(p)
    for p in sorted(glob.glob(os.path.join(res, "mem_*.txt"))):
        m = re.search(r"mem_(?:([a-z-]+)_)?(\d+)_(\d+)\.txt$", p)
        if m:
            r = load(p)
            if r:
                r["_run"] = int(m.group(3))
                mems.setdefault((m.group(1) or "per-client", int(m.group(2))), []).append(r)
    # A service that died during a run (its status, from run.sh) fails that run's rows.
    exits = os.path.join(res, "server_exits.txt")
    exit_lines = open(exits).read().strip().splitlines() if os.path.exists(exits) else []
    for line in exit_lines:
        m = re.search(r"status (\d+)\) before the end of: (?:service|idle) ([a-z-]+) N=(\d+)( run (\d+))?", line)
        if not m:
            continue
        key = (m.group(2), int(m.group(3)))
        if m.group(5) is None and key in runs:
            runs[key]["server_exited"] = "status %s" % m.group(1)
        elif m.group(5) is not None and key in mems:
            for r in mems[key]:
                if r.get("_run") == int(m.group(5)):
                    r["server_exited"] = "status %s" % m.group(1)
    modes = [m for m in MODES if any(k[0] == m for k in list(runs) + list(mems))]
    msizes = {m: sorted({k[1] for k in list(runs) + list(mems) if k[0] == m}) for m in modes}
    sizes = sorted({n for m in modes for n in msizes[m]})
    floors = {n: load(os.path.join(res, "floor_%d.txt" % n)) for n in sizes}
    ceils = {n: load(os.path.join(res, "ceiling_%d.txt" % n)) for n in sizes}
    snap = load(os.path.join(res, "snapshot.txt"))
    idle_src = lambda m, n: mems.get((m, n)) or ([runs[(m, n)]] if runs.get((m, n)) else [])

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
    w("The service runs in two modes, side by side at each N, with the same Redis-only floor and load "
      "generator ceiling measured once per N between them: **per-client** (the default configuration: "
      "a PSUBSCRIBE connection per client) and **shared** (`redis.shared_subscriptions: true`: one "
      "PSUBSCRIBE per key pattern for the process, fanned out in process to every client). The two "
      "configurations differ in that key only.")
    w("")
    w("| machine | |")
    w("|---|---|")
    for key in ("nproc", "cpu", "kernel", "date", "fd_limit", "redis", "server", "commit", "modes", "max_pending",
                "port_range", "redis_maxclients", "pin", "window_msgs", "loadavg_start", "loadavg_end", "duration_s"):
        if key in machine:
            label = {"max_pending": "ws.max_pending (both modes)", "duration_s": "duration of the run (s)",
                     "pin": "CPUs of the servers (BENCH_PIN)", "window_msgs": "throughput window (messages)",
                     "loadavg_start": "load average at the start", "loadavg_end": "load average at the end"}.get(key, key)
            w("| %s | %s |" % (label, fmt(machine.get(key), digits=6)))
    w("")
    if exit_lines:
        w("**The service exited during the run** (status 128 + n: killed by signal n):")
        w("")
        w("```")
        for line in exit_lines:
            w(line)
        w("```")
        w("")

    pinned_section(res, machine, w, [])

    summary = []  # (figure, mode, value, floor, ratio text, goal, met, failed)

    # ---------------------------------------------------------------- throughput
    w("## Delivered messages/s (one pattern, ~300-byte events)")
    w("")
    w("A closed-loop publisher keeps at most a window of events undelivered (%s messages, at "
      "least 4 events; a quarter of it per round trip) and publishes on one channel matching "
      "`trunks:*`; every subscribed client receives every event. The floor holds the same N "
      "PSUBSCRIBE connections directly to redis-server. The ceiling is the load generator itself "
      "against a trivial local WebSocket server that streams frames as fast as sockets take them." %
      fmt(machine.get("window_msgs", 100000)))
    w("")
    w("A row in which fewer than N clients are subscribed and receiving, or a phase is cut short, "
      "is **FAILED** whatever its ratio. Goals: per-client 0.95 of the floor at N = 1,000, 0.9 above; "
      "shared 2.5x the floor at N = 1,000 and 2x at 4,000, and 0.8 of the load generator's ceiling "
      "at every N.")
    w("")
    w("| N | mode | service msgs/s | Redis-only floor | of floor | goal | met | load generator ceiling | of ceiling | goal | met | lost | clients receiving / N |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    tput = {}
    for n in sizes:
        fl, ce = floors[n], ceils[n]
        b, c = fl.get("throughput_msgs_per_s"), ce.get("throughput_msgs_per_s")
        for mode in modes:
            if n not in msizes[mode]:
                continue
            ws = runs.get((mode, n), {})
            a = ws.get("throughput_msgs_per_s")
            tput[(mode, n)] = a
            ratio = a / b if a and b else None
            cratio = a / c if a and c else None
            goal = floor_goal(mode, n)
            ok = ratio >= goal if ratio is not None and goal else None
            bad = fleet_failure(ws, n, ("storm", "throughput"))
            fbad = fleet_failure(fl, n, ("storm", "throughput"))
            if fbad:
                bad = "floor: " + fbad + ("; " + bad if bad else "")
            cgoal = CEILING_GOAL if mode == "shared" else None
            cok = cratio >= cgoal if cratio is not None and cgoal else None
            cbad = bad if cgoal else None
            if cgoal and not c:
                cbad = "no ceiling" + ("; " + bad if bad else "")
            w("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s/%s |" % (
                n, mode, fmt(a), fmt(b), fmt(ratio), ">= %s" % goal if goal else "—",
                verdict(ok, bad) if goal else ("**FAILED** (%s)" % bad if bad else "—"),
                fmt(c), fmt(cratio), ">= %s" % cgoal if cgoal else "—", verdict(cok, cbad) if cgoal else "—",
                fmt(ws.get("throughput_lost")), fmt(ws.get("warm_conns")), fmt(ws.get("clients"))))
            if goal:
                summary.append(("messages/s, N=%d" % n, mode, fmt(a), fmt(b), "%s of floor" % fmt(ratio),
                                ">= %s x floor" % goal, ok, bad))
            if cgoal:
                summary.append(("messages/s, N=%d" % n, mode, fmt(a), "ceiling %s" % fmt(c),
                                "%s of ceiling" % fmt(cratio), ">= %s x ceiling" % cgoal, cok, cbad))
    w("")
    rows = [("N=%d" % n, [tput.get(("per-client", n)), tput.get(("shared", n)),
                          floors[n].get("throughput_msgs_per_s"), ceils[n].get("throughput_msgs_per_s")])
            for n in sizes]
    if rows and bars_plot(report_dir, "throughput", "Delivered messages/s", "messages/s (log)", rows,
                          ["per-client", "shared", "Redis-only floor", "load generator ceiling"], logscale=True):
        w("![throughput](throughput.png)")
        w("")

    # ---------------------------------------------------------------- CPU
    w("## CPU of the service and of Redis")
    w("")
    w("Over the measured interval of the throughput phase above: cores busy (CPU seconds per second; "
      "the service from /proc/PID/stat, Redis from its own `INFO cpu`, which counts microseconds where "
      "/proc counts 10 ms ticks) and CPU per delivered message.")
    w("")
    w("| N | run | service cores busy | service CPU µs/msg | Redis cores busy | Redis CPU µs/msg | Redis CPU µs per published event |")
    w("|---|---|---|---|---|---|---|")
    for n in sizes:
        for label, r in [(m, runs.get((m, n), {})) for m in modes if n in msizes[m]] + [("floor", floors[n])]:
            rcores = r.get("throughput_redis_info_cores", r.get("throughput_redis_cores"))
            w("| %d | %s | %s | %s | %s | %s | %s |" % (
                n, label, fmt(r.get("throughput_server_cores")) if label != "floor" else "—",
                fmt(r.get("throughput_server_cpu_us_per_msg")) if label != "floor" else "—",
                fmt(rcores), fmt(r.get("throughput_redis_cpu_us_per_msg")),
                fmt(r.get("throughput_redis_cpu_us_per_event"))))
    w("")
    w("**Redis's cost per published event.** In the throughput phase the publisher's batch shrinks as N "
      "grows (25 events a round trip at N = 1,000, 6 at 4,000, 3 at 8,000, 1 at 16,000), and Redis's "
      "cost per event with it, whatever the mode. And a Redis woken for each of a "
      "few events a second spends more on each than one kept busy (inside PUBLISH, 2.8 µs at 1,800 "
      "events/s and 15 µs at 80, with the same single subscriber). So it is measured in a phase of its "
      "own after the throughput phase, with the same publishing at every N: one PUBLISH per round "
      "trip, paced at 25 events/s (at most 4 undelivered), for the same time as the throughput phase; "
      "the per-client mode and the floor cannot keep that pace at large N, and their figures are then "
      "at the rate that they reach. Redis's CPU (`INFO cpu`) over "
      "it, divided by the events published; \"above idle\" first takes away what Redis spent per second "
      "in the idle pause just before (the same clients connected, nothing published: its cron, the "
      "replica and Sentinel); and Redis's own time inside PUBLISH (`INFO commandstats`: matching the "
      "event against every subscription and queuing it for each subscriber, the part of its work "
      "that grows with the subscribers; the socket writes come after). Criterion for the shared mode "
      "(**Redis CPU flat in N**): Redis's time inside PUBLISH per event at the largest N within %sx "
      "of the smallest N's. The whole CPU per event above idle is shown beside it but not judged: "
      "in shared mode at large N Redis spends less per second on events than idle (a few "
      "thousandths of a core either way), so that figure carries the noise of the idle one." % REDIS_FLAT)
    w("")
    w("| N | run | events/s | Redis cores busy | Redis idle cores | Redis CPU µs/event | above idle | µs inside PUBLISH per event | of the smallest N's | goal | met |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    base = {}
    cost_rows = {}
    for n in sizes:
        for label, r in [(m, runs.get((m, n), {})) for m in modes if n in msizes[m]] + [("floor", floors[n])]:
            v = r.get("cost_redis_publish_us_per_event")
            cost_rows[(label, n)] = v
            cost_rows[(label, n, "cpu")] = r.get("cost_redis_cpu_us_per_event_above_idle")
            if label not in base and v:
                base[label] = (n, v)
    for n in sizes:
        for label, r in [(m, runs.get((m, n), {})) for m in modes if n in msizes[m]] + [("floor", floors[n])]:
            v = cost_rows.get((label, n))
            b = base.get(label)
            rel = v / b[1] if v and b else None
            largest = label == "shared" and len(msizes["shared"]) > 1 and n == msizes["shared"][-1]
            ok = rel <= REDIS_FLAT if largest and rel is not None else None
            bad = None
            if label == "shared":
                bad = fleet_failure(r, n, ("storm", "cost"))
                if v is None and not bad:
                    bad = "no figure"
            w("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                n, label, fmt(r.get("cost_events_per_s")), fmt(r.get("cost_redis_info_cores")),
                fmt(r.get("redis_idle_cores")), fmt(r.get("cost_redis_cpu_us_per_event")),
                fmt(r.get("cost_redis_cpu_us_per_event_above_idle")), fmt(v),
                fmt(rel) if b and n != b[0] else ("(base)" if b else "n/a"),
                "<= %s (at the largest N)" % REDIS_FLAT if largest else "—",
                verdict(ok, bad) if largest else "—"))
            if largest:
                summary.append(("Redis µs in PUBLISH/event, N=%d vs N=%d" % (n, b[0]) if b else "Redis µs in PUBLISH/event", label,
                                fmt(v, " µs"), fmt(b[1], " µs") if b else "n/a", "%s x" % fmt(rel),
                                "<= %s x" % REDIS_FLAT, ok, bad))
    w("")
    rows = [("N=%d" % n, [cost_rows.get(("per-client", n, "cpu")), cost_rows.get(("shared", n, "cpu")),
                          cost_rows.get(("floor", n, "cpu")), cost_rows.get(("per-client", n)),
                          cost_rows.get(("shared", n)), cost_rows.get(("floor", n))]) for n in sizes]
    if rows and bars_plot(report_dir, "redis_cpu", "Redis per published event (one PUBLISH a round trip)",
                          "microseconds (log)", rows,
                          ["CPU above idle, per-client", "CPU above idle, shared", "CPU above idle, floor",
                           "inside PUBLISH, per-client", "inside PUBLISH, shared", "inside PUBLISH, floor"],
                          logscale=True):
        w("![redis_cpu](redis_cpu.png)")
        w("")

    # ---------------------------------------------------------------- latency
    w("## Publish-to-client latency (paced publisher)")
    w("")
    w("Each event carries its publish time (CLOCK_REALTIME, ns) in its `ID`; the client takes the "
      "difference on receipt. The publisher is paced so that about 20k deliveries/s reach the "
      "clients in all (events/s = 20000 / N), one PUBLISH at a time. Figures in milliseconds: "
      "every event is written to N sockets one after the other, so the spread of one event's "
      "fan-out is part of every figure, the floor's included. Goals: per-client p99 at most 1 ms "
      "over the floor's, shared p99 at or below the floor's.")
    w("")
    w("| N | events/s | | p50 | p90 | p99 | p99.9 | max | samples | counts |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    lat = {}
    for n in sizes:
        fl = floors[n]
        for label, r in [(m, runs.get((m, n), {})) for m in modes if n in msizes[m]] + [("floor", fl)]:
            ms = lambda k: r.get(k) / 1000 if isinstance(r.get(k), float) else None
            bad = fleet_failure(r, n, ("storm", "latency"))
            lat[(label, n)] = (ms("latency_us_p50"), ms("latency_us_p99"))
            w("| %d | %s | %s | %s | %s | %s | %s | %s | %s/%s | %s |" % (
                n, fmt(r.get("latency_events_per_s")), label, fmt(ms("latency_us_p50")),
                fmt(ms("latency_us_p90")), fmt(ms("latency_us_p99")), fmt(ms("latency_us_p999")),
                fmt(ms("latency_us_max")), fmt(r.get("latency_us_count")), fmt(r.get("latency_expected")),
                "**FAILED** (%s)" % bad if bad else "yes"))
        b = fl.get("latency_us_p99")
        for mode in modes:
            if n not in msizes[mode]:
                continue
            ws = runs.get((mode, n), {})
            a = ws.get("latency_us_p99")
            bad = fleet_failure(ws, n, ("storm", "latency"))
            if mode == "per-client":
                diff = a - b if a is not None and b is not None else None
                summary.append(("latency p99, N=%d" % n, mode, fmt(a and a / 1000, " ms"), fmt(b and b / 1000, " ms"),
                                "%s ms over floor" % fmt(diff and diff / 1000), "<= 1 ms over",
                                diff <= 1000 if diff is not None else None, bad))
            else:
                summary.append(("latency p99, N=%d" % n, mode, fmt(a and a / 1000, " ms"), fmt(b and b / 1000, " ms"),
                                "%s of floor" % fmt(a / b if a is not None and b else None), "<= floor",
                                a <= b if a is not None and b is not None else None, bad))
    w("")
    rows = []
    for n in sizes:
        for i, q in ((0, "p50"), (1, "p99")):
            rows.append(("N=%d %s" % (n, q), [lat.get((l, n), (None, None))[i] for l in ("per-client", "shared", "floor")]))
    if rows and bars_plot(report_dir, "latency", "Publish-to-client latency at light load", "milliseconds (log)", rows,
                          ["per-client", "shared", "Redis-only floor"], logscale=True):
        w("![latency](latency.png)")
        w("")

    # ---------------------------------------------------------------- memory
    w("## Resident memory per idle subscribed client")
    w("")
    w("VmRSS of the service after all N clients are subscribed and have been idle for 3 s, minus its "
      "VmRSS before the first connected, divided by the clients subscribed; a fresh service for each "
      "run, %s runs per mode and N (median, and the spread over the runs). Redis is measured the same "
      "way (VmRSS and INFO used_memory). A run in which fewer than N clients subscribed is FAILED. "
      "Goals: per-client 16 KiB (16,384 B), shared 12 KB (12,000 B), on the whole figure per client; "
      "\"added per further client\" (between two sizes of a mode, as for descriptors) is shown beside "
      "it. What the connect storm leaves behind is part of the figure: a paced storm (above 10,000 "
      "clients) leaves less than one of all N at once, see the notes." % fmt(machine.get("mem_runs", "several")))
    w("")
    w("| N | mode | runs | service bytes/client, median | min – max | every run | goal | met | added per further client | Redis RSS bytes/client | Redis used_memory bytes/client (service) | Redis used_memory bytes/client (floor) |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|")
    memv = {}
    for mode in modes:
        for n in msizes[mode]:
            memv[(mode, n)] = median([r.get("server_bytes_per_client") for r in idle_src(mode, n)])

    def mem_added(mode, n):
        # Between this size and the one before (for the first, the next), of the same mode.
        ns = msizes[mode]
        i = ns.index(n)
        a, b = (ns[i - 1], n) if i > 0 else (n, ns[1] if len(ns) > 1 else None)
        if b is None or memv.get((mode, a)) is None or memv.get((mode, b)) is None:
            return None
        return (memv[(mode, b)] * b - memv[(mode, a)] * a) / (b - a)
    for n in sizes:
        for mode in modes:
            if n not in msizes[mode]:
                continue
            src = idle_src(mode, n)
            vals = [v for v in (r.get("server_bytes_per_client") for r in src) if v is not None]
            a = median(vals)
            paced = any(r.get("storm_max_connecting") for r in src)
            ok = a <= MEM_GOAL[mode] if a is not None else None
            bad = "; ".join(b for b in (fleet_failure(r, n, ("storm",)) for r in src) if b) or (None if src else "no result")
            w("| %d | %s%s | %d | %s | %s – %s | %s | %s | %s | %s | %s | %s | %s |" % (
                n, mode, " (paced storm)" if paced else "", len(src), fmt(a), fmt(min(vals) if vals else None),
                fmt(max(vals) if vals else None), " ".join(fmt(v) for v in vals), MEM_GOAL_TEXT[mode],
                verdict(ok, bad), fmt(mem_added(mode, n)),
                fmt(median([r.get("redis_rss_bytes_per_client") for r in src])),
                fmt(median([r.get("redis_used_bytes_per_client") for r in src])),
                fmt(floors[n].get("redis_used_bytes_per_client"))))
            spread = " (%s – %s)" % (fmt(min(vals)), fmt(max(vals))) if vals else ""
            summary.append(("memory/idle client, N=%d%s" % (n, ", paced storm" if paced else ""), mode,
                            fmt(a, " B") + spread, "—", "", MEM_GOAL_TEXT[mode], ok, bad))
    w("")
    rows = [("N=%d" % n, [memv.get(("per-client", n)), memv.get(("shared", n))]) for n in sizes]
    if rows and bars_plot(report_dir, "memory", "Service RSS per idle client (median)", "bytes", rows,
                          ["per-client", "shared"]):
        w("![memory](memory.png)")
        w("")

    # ---------------------------------------------------------------- descriptors
    w("## Descriptors and connections per client")
    w("")
    w("Open descriptors of the service (`/proc/PID/fd`) and connections that Redis and Sentinel count "
      "(`INFO clients` connected_clients), after all N clients are subscribed and idle, minus the same "
      "before the first connected, divided by the clients subscribed. Median of the idle runs above. "
      "The floor holds one Redis connection per client. The process limit is %s descriptors. "
      "The goal is a cost per client beyond a constant per process (per-client mode: its WebSocket and "
      "its subscription, 2; shared mode: its WebSocket, at most 1.2): it is judged on the descriptors "
      "added per further client between two sizes of the same mode (for the first size, between it and "
      "the next); the total per client is shown beside it." % fmt(machine.get("fd_limit")))
    w("")
    w("| N | mode | clients subscribed (median) | service descriptors/client (total) | added per further client | goal | met | Redis connections/client | Sentinel connections/client | floor: Redis connections/client | the service's descriptors: WebSocket / Redis / Sentinel / API / other |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    fdv = {}
    for mode in modes:
        totals = []
        for n in msizes[mode]:
            src = idle_src(mode, n)
            fds = median([r.get("server_fds_per_client") for r in src])
            ready = median([r.get("ready") for r in src])
            totals.append((ready, fds * ready if fds is not None and ready else None))

        def added(i):
            a, b = (i - 1, i) if i > 0 else (0, 1)
            if b >= len(totals) or None in (totals[a][1], totals[b][1]) or totals[b][0] == totals[a][0]:
                return None
            return (totals[b][1] - totals[a][1]) / (totals[b][0] - totals[a][0])
        for i, n in enumerate(msizes[mode]):
            src = idle_src(mode, n)
            fds = median([r.get("server_fds_per_client") for r in src])
            marginal = added(i)
            fdv[(mode, n)] = fds
            lim = FDS_GOAL[mode] + FDS_SLACK[mode]
            ok = marginal <= lim if marginal is not None else (fds <= lim if fds is not None else None)
            bad = "; ".join(b for b in (fleet_failure(r, n, ("storm",)) for r in src) if b) or (None if src else "no result")
            kinds = " / ".join(fmt(median([r.get("server_fds_" + k) for r in src]))
                               for k in ("ws", "redis", "sentinel", "api", "other"))
            w("| %d | %s | %s | %s | %s | <= %s | %s | %s | %s | %s | %s |" % (
                n, mode, fmt(median([r.get("ready") for r in src])), fmt(fds), fmt(marginal), FDS_GOAL[mode],
                verdict(ok, bad), fmt(median([r.get("redis_conns_per_client") for r in src])),
                fmt(median([r.get("sentinel_conns_per_client") for r in src])),
                fmt(floors.get(n, {}).get("redis_conns_per_client")), kinds))
            summary.append(("descriptors added per client, N=%d" % n, mode,
                            "%s (total %s)" % (fmt(marginal), fmt(fds)), "—", "", "<= %s" % FDS_GOAL[mode], ok, bad))
    w("")
    rows = [("N=%d" % n, [fdv.get(("per-client", n)), fdv.get(("shared", n))]) for n in sizes]
    if rows and bars_plot(report_dir, "descriptors", "Service descriptors per idle client (total)", "descriptors",
                          rows, ["per-client", "shared"]):
        w("![descriptors](descriptors.png)")
        w("")

    # ---------------------------------------------------------------- snapshot
    w("## Snapshot of %s matching keys" % fmt(snap.get("snapshot_keys"), digits=6))
    w("")
    w("The service's time (%s mode) runs from the client's receipt of \"Subscribing\" to its receipt of "
      "the last snapshot message (KEYS, MGET, decoding, sorting, encoding and sending every record); the "
      "floor is a bare KEYS + MGET of the same keys on one connection. Milliseconds; median of the runs, "
      "with the best in brackets." % machine.get("snapshot_mode", "per-client"))
    w("")
    a, b = snap.get("snapshot_server_ms_p50"), snap.get("snapshot_floor_ms_p50")
    ratio = a / b if a and b else None
    ok = ratio <= 1.5 if ratio is not None else None
    w("| | service | floor (KEYS + MGET) | ratio | goal | met | service, from connect |")
    w("|---|---|---|---|---|---|---|")
    w("| ms | %s (%s) | %s (%s) | %s | <= 1.5 | %s | %s |" % (
        fmt(a), fmt(snap.get("snapshot_server_ms_min")), fmt(b), fmt(snap.get("snapshot_floor_ms_min")), fmt(ratio),
        verdict(ok), fmt(snap.get("snapshot_server_connect_ms_p50"))))
    summary.append(("snapshot, %s keys" % fmt(snap.get("snapshot_keys"), digits=6),
                    machine.get("snapshot_mode", "per-client"), fmt(a, " ms"), fmt(b, " ms"),
                    "%s x" % fmt(ratio), "<= 1.5 x", ok, None if snap else "no result"))
    w("")

    # ---------------------------------------------------------------- storm
    api = load(os.path.join(res, "api.txt"))
    w("## Connect storm")
    w("")
    w("All N clients connect at once. For the service: TCP connect, upgrade, \"Challenge\", the "
      "credentials message (token verified, criteria lookup at the API stand-in), \"Subscribing\" and "
      "the snapshot (10 stored calls); a client is done at its last snapshot message. The floor does "
      "the bare Redis part of the same work per client: connect, KEYS, MGET, PSUBSCRIBE, confirmation. "
      "Goal: the last \"Subscribing\" within 2x the floor's time to its last confirmation. Above "
      "10,000 clients the load generator lets at most 2,000 of the service's clients connect at once "
      "(all of them at once pass the service's 20,000 descriptors: see the notes); those rows are "
      "marked paced and not judged.")
    w("")
    w("| N | | last \"Subscribing\" (ms) | all done (ms) | ratio to floor (Subscribing / done) | clients/s | per client p50 (ms) | p99 | max | failed | never done |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    storm = {}
    for n in sizes:
        fl = floors[n]
        fb = fl.get("storm_total_ms")
        storm[("floor", n)] = fb
        for label, r in [(m, runs.get((m, n), {})) for m in modes if n in msizes[m]] + [("floor", fl)]:
            sub = r.get("storm_subscribing_ms")
            done = r.get("storm_total_ms")
            ratio = "%s / %s" % (fmt(sub / fb if sub and fb else None), fmt(done / fb if done and fb else None)) \
                if label != "floor" else ""
            paced = r.get("storm_max_connecting")
            if paced:
                label += " (paced: at most %s connecting at once)" % fmt(paced)
            w("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                n, label, fmt(sub), fmt(done), ratio, fmt(r.get("storm_rate_per_s")),
                fmt(r.get("storm_conn_ms_p50")), fmt(r.get("storm_conn_ms_p99")), fmt(r.get("storm_conn_ms_max")),
                fmt(r.get("failed")), fmt(r.get("stuck"))))
            if label == "floor":
                continue
            mode = label.split(" ")[0]
            storm[(mode, n)] = sub
            rr = sub / fb if sub and fb else None
            summary.append(("connect storm, N=%d (last Subscribing)%s" % (n, ", paced" if paced else ""), mode,
                            fmt(sub, " ms"), fmt(fb, " ms"), "%s x" % fmt(rr), "<= 2 x" if not paced else "— (paced)",
                            rr <= 2 if rr is not None and not paced else None, fleet_failure(r, n, ("storm",))))
    w("")
    w("Where a service client's time goes in the storm (ms; p50 / p99 over the clients): connect to "
      "\"Challenge\" (accept, upgrade); \"Challenge\" to \"Subscribing\" (credentials, token check, API "
      "lookup); \"Subscribing\" to the last snapshot message (Redis client, KEYS, MGET, subscription).")
    w("")
    w("| N | mode | to Challenge | Challenge to Subscribing | Subscribing to done | last Challenge (ms from start) |")
    w("|---|---|---|---|---|---|")
    for n in sizes:
        for mode in modes:
            if n not in msizes[mode]:
                continue
            ws = runs.get((mode, n), {})
            pp = lambda k: "%s / %s" % (fmt(ws.get(k + "_p50")), fmt(ws.get(k + "_p99")))
            w("| %d | %s | %s | %s | %s | %s |" % (n, mode, pp("storm_to_challenge_ms"),
                                                    pp("storm_challenge_to_subscribing_ms"),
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
    rows = [("N=%d" % n, [storm.get(("per-client", n)), storm.get(("shared", n)), storm.get(("floor", n))]) for n in sizes]
    if rows and bars_plot(report_dir, "storm", "Connect storm: last Subscribing", "milliseconds", rows,
                          ["per-client", "shared", "Redis-only floor (all confirmed)"]):
        w("![storm](storm.png)")
        w("")

    # ---------------------------------------------------------------- control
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
            summary.append(("control task events/s", "—", "%s (round 1)" % fmt(float(rounds[0][1])),
                            "%s (round 1)" % fmt(float(rounds[0][0])), "%s median" % fmt(r), ">= 0.9", r >= 0.9, None))
    else:
        w("`bench_redis` was not built in this run, so there is no figure.")
    w("")

    # ---------------------------------------------------------------- log
    logs = [(m, os.path.join(res, "server_log_errors_%s.txt" % m)) for m in modes]
    logs = [(m, p) for m, p in logs if os.path.exists(p)]
    if logs:
        w("## What the service logged")
        w("")
        w("Each distinct error or warning of the service (numbers folded), the first time it came, "
          "under the run it came in (`server_log_errors_<mode>.txt` and the counts of every message in "
          "`server_log_summary_<mode>.txt` in `raw/`). The load generator leaves without a close frame "
          "at the end of each run, so \"unexpected EOF\" and \"subscription is closed\" at those moments "
          "are expected.")
        w("")
        for m, p in logs:
            lines = open(p).read().strip().splitlines()
            w("%s mode (%d lines%s):" % (m, len(lines), ", the first 40" if len(lines) > 40 else ""))
            w("")
            w("```")
            for line in lines[:40]:
                w(line[:300])
            w("```")
            w("")

    # ---------------------------------------------------------------- summary
    w("## Summary")
    w("")
    w("| figure | mode | service | floor | ratio | goal | met |")
    w("|---|---|---|---|---|---|---|")
    order = {m: i for i, m in enumerate(("per-client", "shared", "—"))}
    for fig, mode, a, b, r, g, ok, bad in sorted(summary, key=lambda s: order.get(s[1], 9)):
        w("| %s | %s | %s | %s | %s | %s | %s |" % (fig, mode, a, b, r, g, verdict(ok, bad) if ok is not None or bad else "—"))
    w("")

    unmet = [s for s in summary if s[6] is False or s[7]]
    if unmet:
        w("### The goals of the earlier scale work still unmet, with this run's figures")
        w("")
        for fig, mode, a, b, r, g, ok, bad in unmet:
            w("- %s (%s): %s against %s, %s; goal %s%s" % (fig, mode, a, b, r or "—", g,
                                                          ("; " + bad) if bad else ""))
        w("")

    w("## The reference: a gateway built the shared way")
    w("")
    w("The shared mode's goals come from a Go gateway built this way: one PSUBSCRIBE per key pattern "
      "for the process, and per client a bounded channel and a writer that batches what has queued "
      "into one socket write. Measured on this machine with this harness against the same Redis-only "
      "floor, it delivered 2.46x the floor at N = 1,000 and 1.84x at N = 4,000; light-load p99 was "
      "4.3 ms at N = 1,000 and 14.5 ms at 4,000 (floor 15 and 71 ms); an idle client cost it 40 to "
      "45 KB and 1.04 to 1.15 descriptors. The floor is N PSUBSCRIBE connections to one Redis, which "
      "writes each event to N sockets from one thread: a process that holds one subscription and "
      "writes to its clients from several threads can pass it, which is why the goals are multiples "
      "of the floor, and it is bounded instead by the load generator's own ceiling.")
    w("")
    # Sections that other commands write into the report (the fleet soak, the storm-only and
    # failover phases) are carried over from the report as it stands, not dropped.
    path = os.path.join(report_dir, "REPORT.md")
    old = open(path).read() if os.path.exists(path) else ""
    for title in KEPT_SECTIONS:
        m = re.search(r"^%s\n.*?(?=^## |\Z)" % re.escape(title), old, re.M | re.S)
        if m:
            w(m.group(0).rstrip("\n"))
            w("")
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "NOTES.md")
    if os.path.exists(notes):
        w(open(notes).read().strip())
        w("")
    with open(path, "w") as f:
        f.write("\n".join(md))


if __name__ == "__main__":
    main()
