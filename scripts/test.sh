#!/usr/bin/env bash
# Sets up the machine (Debian packages), builds, and runs every test: the normal build first,
# then the tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
# Run as root (the end-to-end tests use private mount namespaces). SANITIZE=0 skips the second round.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 && exec sudo --preserve-env=SANITIZE,FUZZ,CI "$0" "$@"
  echo "test: run as root (packages come from apt; end-to-end tests use mount namespaces)" >&2
  exit 1
fi
scripts/setup.sh --no-build

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${SANITIZE:-1}" = 1 ]; then
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DREALTIME_SANITIZE=ON -DREALTIME_BENCH=OFF
fi
if [ "${FUZZ:-1}" = 1 ] && command -v clang++ >/dev/null 2>&1; then
  scripts/fuzz.sh --short
fi
echo "all tests passed"
