#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run the service, then builds it.
# Idempotent; run as root (or through sudo). Usage: scripts/setup.sh [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libhiredis-dev libyaml-cpp-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libjemalloc-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev prometheus-cpp-dev
  # fuzzing and sanitizers; the format check (scripts/format.sh)
  clang libclang-rt-14-dev clang-format
  # test and demo peers
  redis-server redis-sentinel redis-tools openssl ca-certificates util-linux procps iproute2
  python3 python3-websockets python3-jwt python3-cryptography
  # load balancer of the fleet soak (run in the foreground with its own configuration)
  haproxy
  # the exposition-format check of a scrape (its text parser)
  python3-prometheus-client
  # headless browser for the dashboard test
  chromium
  # benchmark report; the Go gateway that the bench runs beside the service, and heaptrack
  gnuplot-nox golang-go golang-github-gorilla-websocket-dev golang-github-gomodule-redigo-dev heaptrack
  # the Debian package and its checks (cpack runs dpkg-shlibdeps; systemd-analyze verify)
  dpkg-dev file binutils systemd lintian
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Tests, the demo and the soaks start their own redis-server, redis-sentinel and haproxy on free
  # ports: the instances that Debian's packages start are not needed. When this install is what
  # brings those packages, it keeps them from starting, through a policy-rc.d that lives only as
  # long as this apt-get and refuses only those services. Nothing is stopped, disabled or
  # reconfigured: a Redis this host already runs is left exactly as it is, and so is a host's own
  # policy-rc.d (its policy then applies).
  policy=/usr/sbin/policy-rc.d
  ours=""
  if [ ! -e "$policy" ] && { ! installed redis-server || ! installed redis-sentinel || ! installed haproxy; }; then
    ours=$policy
    printf '%s\n' '#!/bin/sh' \
      '# Written by scripts/setup.sh for the duration of one apt-get install.' \
      'case "$1" in redis-server|redis-server.service|redis-sentinel|redis-sentinel.service|haproxy|haproxy.service) exit 101 ;; esac' \
      'exit 0' | $SUDO tee "$ours" >/dev/null
    $SUDO chmod 0755 "$ours"
    trap '$SUDO rm -f "$ours"' EXIT
  fi
  # The servers that this install brings (not those the host had) are left disabled at boot too,
  # so that a reboot does not start a Redis on 6379 that nobody asked for.
  brought=()
  for svc in redis-server redis-sentinel haproxy; do
    installed "$svc" || brought+=("$svc")
  done
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  if [ -n "$ours" ]; then
    $SUDO rm -f "$ours"
    trap - EXIT
  fi
  for svc in "${brought[@]}"; do
    installed "$svc" || continue
    if command -v systemctl >/dev/null 2>&1; then
      $SUDO systemctl disable --quiet "$svc.service" 2>/dev/null || true
    fi
    if command -v update-rc.d >/dev/null 2>&1 && [ -e "/etc/init.d/$svc" ]; then
      $SUDO update-rc.d "$svc" disable >/dev/null 2>&1 || true
    fi
  done
fi

[ "${1:-}" = "--no-build" ] && exit 0
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
