#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each over its seed corpus.
# --short: a bounded run per target (CI, SHORT_SECONDS, default 20); otherwise
# SECONDS_PER_TARGET (default 600). A finding stops the script; its input is kept in
# build-fuzz/artifacts/. REALTIME_WERROR=ON makes compiler warnings errors (scripts/test.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, fuzz targets skipped"; exit 0
fi
secs=${SECONDS_PER_TARGET:-600}
[ "${1:-}" = "--short" ] && secs=${SHORT_SECONDS:-20}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DREALTIME_FUZZ=ON -DREALTIME_TESTS=OFF -DREALTIME_BENCH=OFF -DREALTIME_WERROR="${REALTIME_WERROR:-OFF}"
shopt -s nullglob
targets=()
for src in tests/fuzz/*/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  targets+=("$name")
done
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
# UBSan only reports and goes on unless told to stop: a report must count as a finding.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p build-fuzz/artifacts
for name in "${targets[@]}"; do
  bin=$(echo build-fuzz/tests/fuzz/*/"$name")
  seeds=tests/fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  echo "fuzz: $name for ${secs}s"
  status=0
  "$bin" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ "$work" \
    $( [ -d "$seeds" ] && echo "$seeds") >"$work.log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$work.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work.log"
    echo "fuzz: $name found a fault (status $status); input in build-fuzz/artifacts/" >&2
    rm -rf "$work" "$work.log"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
echo "fuzz: ${#targets[@]} targets, no finding"
