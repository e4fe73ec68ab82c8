#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run the service, then builds it.
# Idempotent; run as root (or through sudo). Usage: scripts/setup.sh [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libhiredis-dev libyaml-cpp-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev prometheus-cpp-dev
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
  # test and demo peers
  redis-server redis-sentinel redis-tools openssl ca-certificates util-linux procps iproute2
  python3 python3-websockets python3-jwt python3-cryptography
  # headless browser for the dashboard test
  chromium
  # benchmark report
  gnuplot-nox
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The packaged redis-server starts a system instance; tests run their own on free ports.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl disable --now redis-server redis-sentinel >/dev/null 2>&1 || true
fi

[ "${1:-}" = "--no-build" ] && exit 0
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
