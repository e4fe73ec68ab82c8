#!/usr/bin/env bash
# Sets up the machine (Debian packages), builds, and runs every test: the normal build first,
# then the tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
# Run as root (the end-to-end tests use private mount namespaces). SANITIZE=0 skips the second round.
# TSAN=1 adds a ThreadSanitizer build (build-tsan) that runs the integration tests and the WebSocket
# end-to-end tests; off by default, since it is a third full build.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 && exec sudo --preserve-env=SANITIZE,TSAN,FUZZ,CI "$0" "$@"
  echo "test: run as root (packages come from apt; end-to-end tests use mount namespaces)" >&2
  exit 1
fi
scripts/setup.sh --no-build

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  local select=()
  if [ "${1:-}" = "--select" ]; then select=($2); shift 2; fi
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 "${select[@]}")
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${SANITIZE:-1}" = 1 ]; then
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DREALTIME_SANITIZE=ON -DREALTIME_BENCH=OFF
fi
if [ "${TSAN:-0}" = 1 ]; then
  # A race in the server under test halts it, which fails the end-to-end test that drove it.
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1} \
    run_suite build-tsan --select "-L integration|e2e -E e2e_(dashboard|startup)" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREALTIME_TSAN=ON -DREALTIME_BENCH=OFF
fi
if [ "${FUZZ:-1}" = 1 ] && command -v clang++ >/dev/null 2>&1; then
  scripts/fuzz.sh --short
fi
echo "all tests passed"
