#!/usr/bin/env bash
# The local demo: installs and builds (scripts/setup.sh), then runs the service on loopback against
# a Redis master, replica and Sentinel, a demo platform API and a publisher of synthetic calls,
# with the dashboard page. Everything lives in demo/run/; Ctrl-C stops it all.
# Environment: DEMO_HTTP_PORT (page and API, 8380), DEMO_WS_PORT (8381), DEMO_REDIS_PORT (6390),
# DEMO_REPLICA_PORT (6391), DEMO_SENTINEL_PORT (26390), DEMO_METRICS_PORT (8382), DEMO_RATE (events/s, 4; 0 publishes
# nothing), DEMO_CALLS (calls in progress, 12), DEMO_SKIP_SETUP=1 (use the existing build/), DEMO_SHARED=1
# (shared pattern subscriptions).
set -euo pipefail
cd "$(dirname "$0")/.."
# The service runs in a private mount namespace and packages come from apt: both need root.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 && exec sudo --preserve-env=DEMO_HTTP_PORT,DEMO_WS_PORT,DEMO_REDIS_PORT,DEMO_REPLICA_PORT,DEMO_SENTINEL_PORT,DEMO_METRICS_PORT,DEMO_RATE,DEMO_CALLS,DEMO_SKIP_SETUP,DEMO_SHARED,DEMO_STATE "$0" "$@"
  echo "demo: run as root (the service runs in a private mount namespace)" >&2
  exit 1
fi
if [ "${DEMO_SKIP_SETUP:-0}" != 1 ]; then
  scripts/setup.sh
fi
exec /usr/bin/python3 demo/environment.py
