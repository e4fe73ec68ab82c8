#!/usr/bin/env bash
# Sets up the machine (Debian packages), builds, and runs every test round, each to its end even
# when an earlier one failed; prints one summary line per round and exits non-zero if any failed.
# Rounds:
#   build    RelWithDebInfo build, all of ctest (unit, integration, e2e); first the tree's checks:
#            includes only point down (scripts/layers.py) and the formatting
#            (scripts/format.sh --check; FORMAT_CHECK=0 skips it)
#   release  the Release build (-O3, as a user builds it; its warnings differ), unit tests only
#                                                                           (RELEASE=0 skips)
#   asan     the build round's ctest under ASan + UBSan                    (SANITIZE=0 skips)
#   tsan     ThreadSanitizer over the integration and WebSocket e2e tests  (TSAN=1 adds it; off
#            by default, since it is a third full build)
#   fuzz     a short run of every libFuzzer target (clang)                  (FUZZ=0 skips)
#   package  the .deb built, checked by lintian, installed, run, upgraded, removed and purged
#            (PACKAGE=0 skips)
# Every build treats compiler warnings as errors (WERROR=0 turns that off).
# Run as root (the end-to-end tests use private mount namespaces; the package round installs).
set -uo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 && exec sudo --preserve-env=SANITIZE,TSAN,FUZZ,PACKAGE,WERROR,RELEASE,FORMAT_CHECK,CI "$0" "$@"
  echo "test: run as root (packages come from apt; end-to-end tests use mount namespaces)" >&2
  exit 1
fi
scripts/setup.sh --no-build || { echo "test: setup failed" >&2; exit 1; }

jobs=$(nproc)
werror=ON
[ "${WERROR:-1}" = 1 ] || werror=OFF
summary=()
failed=0

# round NAME CMD...: runs one round to its end and records its result and time.
round() {
  local name=$1; shift
  local start=$SECONDS status
  echo "=== round $name"
  "$@"
  status=$?
  local took=$((SECONDS - start))
  if [ $status -eq 0 ]; then
    summary+=("$(printf '%-8s passed  (%ds)' "$name" "$took")")
  elif [ $status -eq 77 ]; then
    summary+=("$(printf '%-8s skipped (%ds; its reason is printed above)' "$name" "$took")")
  else
    summary+=("$(printf '%-8s FAILED  (status %d, %ds)' "$name" "$status" "$took")")
    failed=1
  fi
}

# suite DIR [--select "ctest args"] CMAKE_ARGS...: configure, build and run ctest in DIR.
suite() {
  local dir=$1; shift
  local select=()
  if [ "${1:-}" = "--select" ]; then read -r -a select <<<"$2"; shift 2; fi
  cmake -S . -B "$dir" -G Ninja -DREALTIME_WERROR=$werror "$@" || return
  cmake --build "$dir" -j "$jobs" || return
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 "${select[@]}")
}

# checks: the tree's own rules, before anything is built.
checks() {
  local status=0
  /usr/bin/python3 scripts/layers.py || status=1
  if [ "${FORMAT_CHECK:-1}" = 1 ]; then
    scripts/format.sh --check || status=1
  fi
  return $status
}
# build_round: the checks and the first suite, each to its end.
build_round() {
  local status=0
  checks || status=1
  suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=$?
  return $status
}

round build build_round
if [ "${RELEASE:-1}" = 1 ]; then
  round release suite build-release --select "-L unit" -DCMAKE_BUILD_TYPE=Release
fi
if [ "${SANITIZE:-1}" = 1 ]; then
  round asan suite build-asan -DCMAKE_BUILD_TYPE=Debug -DREALTIME_SANITIZE=ON -DREALTIME_BENCH=OFF
fi
if [ "${TSAN:-0}" = 1 ]; then
  # A race in the server under test halts it, which fails the end-to-end test that drove it.
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1} \
    round tsan suite build-tsan --select "-L integration|e2e -E e2e_(dashboard|startup)" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREALTIME_TSAN=ON -DREALTIME_BENCH=OFF
fi
if [ "${FUZZ:-1}" = 1 ]; then
  if command -v clang++ >/dev/null 2>&1; then
    round fuzz env REALTIME_WERROR=$werror scripts/fuzz.sh --short
  else
    summary+=("$(printf '%-8s skipped (no clang++)' fuzz)")
  fi
fi
if [ "${PACKAGE:-1}" = 1 ]; then
  # The package of the first round's build (a RelWithDebInfo binary, stripped by cpack).
  package() {
    cmake --build build -j "$jobs" --target server || return
    /usr/bin/python3 tests/package/deb/test_package.py build .
  }
  round package package
fi

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
if [ $failed -ne 0 ]; then
  echo "some rounds failed"
  exit 1
fi
echo "all tests passed"
