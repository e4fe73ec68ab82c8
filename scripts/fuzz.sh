#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each over its seed corpus.
# --short: a bounded run per target (CI); otherwise SECONDS_PER_TARGET (default 600).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, fuzz targets skipped"; exit 0
fi
secs=${SECONDS_PER_TARGET:-600}
[ "${1:-}" = "--short" ] && secs=${SHORT_SECONDS:-20}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DREALTIME_FUZZ=ON -DREALTIME_TESTS=OFF -DREALTIME_BENCH=OFF
cmake --build build-fuzz -j "$(nproc)"
shopt -s nullglob
for bin in build-fuzz/tests/fuzz/*/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds=tests/fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  echo "fuzz: $name for ${secs}s"
  "$bin" -max_total_time="$secs" -print_final_stats=1 "$work" ${seeds:+$( [ -d "$seeds" ] && echo "$seeds")} 2>&1 | tail -n 12
  rm -rf "$work"
done
