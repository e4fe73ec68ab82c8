#!/usr/bin/python3
"""What the heap still held when the service was killed, by the site in this tree that allocated it.

Usage: heaptrack_summary.py PRINT_OUTPUT [CLIENTS [BASELINE_PRINT_OUTPUT]]
PRINT_OUTPUT is `heaptrack_print --print-leaks 1 -m 0` of a run killed while its clients were idle,
so "leaked" is what was in use at that moment. Each backtrace is charged to its innermost frame in
src/ or lib/ (a coroutine frame when Asio's frame allocator comes first). Prints "key value" lines
and a Markdown table of the sites, per client when CLIENTS is given, less the baseline's (the
same service with no client) when it is given.
"""
import re
import sys

UNITS = {"": 1, "B": 1, "K": 1e3, "M": 1e6, "G": 1e9}
HEAD = re.compile(r"^([\d.]+)([KMG]?)B? leaked over (\d+) calls from")
AT = re.compile(r"^\s+at (\S+):(\d+)$")
OURS = re.compile(r"/(src|lib)/(.+)$")


def sites(path):
    """{site: [bytes, calls]} and the total that heaptrack reports."""
    out, total = {}, None
    entry, frames = None, []

    def close():
        if entry is None:
            return
        size, calls = entry
        site, coro = "outside this tree (%s)" % (frames[0][0][:60] if frames else "?"), False
        for fn, loc in frames:
            if "awaitable_frame_base" in fn and "operator new" in fn:
                coro = True
            m = OURS.search(loc or "")
            if m:
                name = re.sub(r"\(.*", "", fn).split("::")[-1] or fn
                site = "%s (%s/%s)%s" % (name, m.group(1), m.group(2), ", coroutine frame" if coro else "")
                break
        s = out.setdefault(site, [0.0, 0])
        s[0] += size
        s[1] += calls

    with open(path) as f:
        for line in f:
            m = HEAD.match(line)
            if m:
                close()
                entry, frames = (float(m.group(1)) * UNITS[m.group(2)], int(m.group(3))), []
                continue
            t = re.match(r"^total memory leaked: ([\d.]+)([KMG]?)", line)
            if t:
                total = float(t.group(1)) * UNITS[t.group(2)]
                continue
            if entry is None:
                continue
            a = AT.match(line)
            if a and frames:
                frames[-1] = (frames[-1][0], "%s:%s" % (a.group(1), a.group(2)))
            elif line.startswith("  ") and not line.startswith("    "):
                frames.append((line.strip(), None))
            elif not line.strip():
                close()
                entry = None
    close()
    return out, total


def main():
    run, total = sites(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    base, btotal = sites(sys.argv[3]) if len(sys.argv) > 3 else ({}, 0)
    print("heap_in_use_bytes %.0f" % (total or 0))
    print("heap_in_use_baseline_bytes %.0f" % (btotal or 0))
    print("heap_per_client_bytes %.0f" % (((total or 0) - (btotal or 0)) / n))
    rows = []
    for site, (b, c) in run.items():
        b0, c0 = base.get(site, (0, 0))
        rows.append((site, (b - b0) / n, (c - c0) / n))
    rows.sort(key=lambda r: -r[1])
    print("")
    print("| allocated at | bytes per client | blocks per client |")
    print("|---|---|---|")
    shown = 0
    for site, b, c in rows:
        if b < 32 or shown >= 25:
            continue
        shown += 1
        print("| %s | %.0f | %.2f |" % (site.replace("|", "/"), b, c))
    rest = sum(b for _, b, _ in rows[shown:] if b > 0)
    print("| the rest | %.0f | |" % rest)


if __name__ == "__main__":
    main()
