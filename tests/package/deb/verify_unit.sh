#!/bin/sh
# verify_unit.sh <unit template> <built binary> <manual page>: the unit, filled in with the built
# binary's path, passes `systemd-analyze verify` (which needs no running systemd; it also looks up
# the unit's man: documentation, here in a MANPATH of its own). Exit 77 without systemd-analyze.
set -eu
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze not found (Debian: apt-get install systemd)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed -e "s|@REALTIME_BINDIR@|$(dirname "$2")|" -e 's|@REALTIME_USER@|realtime-server|' \
    -e 's|@REALTIME_CONFIG_DIR@|/opt/corvane/palendrix/microservices/realtime/configs|' "$1" \
    >"$dir/realtime-server.service"
mkdir -p "$dir/man/man8"
cp "$3" "$dir/man/man8/"
export MANPATH="$dir/man"
# The service's own binary name is fixed by the unit; the built one may sit elsewhere.
sed -i "s|^ExecStart=.*|ExecStart=$2|" "$dir/realtime-server.service"
out=$(systemd-analyze verify "$dir/realtime-server.service" 2>&1) || { echo "$out"; exit 1; }
# verify also warns without failing (unknown settings, bad values): those count as failures.
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "systemd-analyze verify: clean"
if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  systemd-analyze security --offline=yes "$dir/realtime-server.service" 2>/dev/null | tail -n 1
fi
