#!/usr/bin/python3
"""Checks that the packages' #include lines only point down: a package of lib/ or src/ includes
only itself and the packages before it in the root CMakeLists.txt's list (so nothing in lib/
includes src/). Prints each include that points up and exits 1; exits 0 when there is none.

    scripts/layers.py [REPO]
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:lib|src)/[^/"]+)/')


def packageOrder():
    """The package folders as the root CMakeLists.txt adds them, lowest layer first."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        text = f.read()
    m = re.search(r"foreach\(dir\s+([^)]*)\)", text)
    if not m:
        sys.exit("layers: no `foreach(dir ...)` list of packages in CMakeLists.txt")
    return m.group(1).split()


def main():
    order = packageOrder()
    rank = {pkg: i for i, pkg in enumerate(order)}
    bad = []
    for pkg in order:
        for dirpath, _, files in os.walk(os.path.join(ROOT, pkg)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or m.group(1) == pkg:
                            continue
                        target = m.group(1)
                        if target not in rank:
                            bad.append("%s:%d: includes %s, which is not in CMakeLists.txt's list"
                                       % (os.path.relpath(path, ROOT), lineno, target))
                        elif rank[target] > rank[pkg]:
                            bad.append("%s:%d: includes %s, which comes after %s in CMakeLists.txt's list"
                                       % (os.path.relpath(path, ROOT), lineno, target, pkg))
    for line in bad:
        print(line)
    if bad:
        print("layers: %d include(s) point up (order: %s)" % (len(bad), " ".join(order)), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
