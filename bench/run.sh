#!/usr/bin/env bash
# Runs every benchmark on loopback and writes bench/report/REPORT.md with PNG plots. Each figure
# of the service is measured next to its floor, in the same run.
#   bench/run.sh            full run (N = 1,000, 4,000, 8,000; about 15 minutes)
#   QUICK=1 bench/run.sh    the same rows with short phases and fewer repetitions (under 10 minutes)
# Environment:
#   BENCH_SERVER   the service binary (default: build/realtime-server if that target exists, else
#                  build/server, rebuilt first; BENCH_BUILD names another build directory)
#   BENCH_SIZES    client counts, e.g. "1000 4000"
#   BENCH_ONLY     a subset of: fleet memory snapshot api control (space separated)
#   BENCH_THREADS  load generator threads (default 4)
#   BENCH_PROFILE  set: perf record the service through each N's run, reports in bench/report/
#   BENCH_KEEP     set: keep the temporary directory (logs, configs)
# Needs root (the server runs in a private mount namespace with a temporary /opt).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

QUICK=${QUICK:-0}
[ "${1:-}" = "--quick" ] && QUICK=1
if [ "$QUICK" = 1 ]; then
  SIZES=(1000 4000 8000); PHASE=2; SNAP_KEYS=10000; SNAP_REPS=3; MEM_RUNS=2; API_SECS=1; CONTROL_EVENTS=20000
else
  SIZES=(1000 4000 8000); PHASE=5; SNAP_KEYS=10000; SNAP_REPS=7; MEM_RUNS=4; API_SECS=3; CONTROL_EVENTS=100000
fi
[ -n "${BENCH_SIZES:-}" ] && read -r -a SIZES <<<"$BENCH_SIZES"
SNAP_REPS=${BENCH_SNAP_REPS:-$SNAP_REPS}
ONLY=" ${BENCH_ONLY:-fleet memory snapshot api control} "
want() { [[ "$ONLY" == *" $1 "* ]]; }
THREADS=${BENCH_THREADS:-4}  # load generator threads

BUILD=${BENCH_BUILD:-$ROOT/build}
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target bench_load
cmake --build "$BUILD" --target bench_redis >/dev/null 2>&1 || echo "bench_redis not built; its figure is left out" >&2
LOAD=$BUILD/bench/load/bench_load
if [ -n "${BENCH_SERVER:-}" ]; then
  SERVER=$BENCH_SERVER
else
  cmake --build "$BUILD" --target server >/dev/null
  SERVER=$BUILD/realtime-server
fi
[ -x "${SERVER:-}" ] || { echo "no server binary (set BENCH_SERVER)" >&2; exit 1; }
echo "server: $SERVER"

# The load generator needs one descriptor per client (8,000 at most here), the service several.
ulimit -n "$(ulimit -Hn)"
FDS=$(ulimit -n)

WORK=$(mktemp -d /tmp/realtime-bench.XXXXXX)
RES=$WORK/results
mkdir -p "$RES"
PIDS=()
WRAP_PID=
cleanup() {
  stop_server 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${BENCH_KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

wait_for() {  # wait_for SECONDS CMD...: bounded poll
  local until=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $until ] && { echo "timed out waiting for: $*" >&2; return 1; }
    sleep 0.1
  done
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Below the outgoing-connection range, where the load generator's thousands of client sockets
# cannot take them first (the helper that the tests and the demo use too).
read -r MASTER REPLICA SENTINEL API WS BLAST < <(/usr/bin/python3 scripts/freeport.py 6 | tr '\n' ' '; echo)
MAXCLIENTS=$((FDS - 64))
for port in $MASTER $REPLICA; do
  mkdir -p "$WORK/redis-$port"
  args=(--port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$WORK/redis-$port"
        --maxclients "$MAXCLIENTS" --tcp-backlog 8192 --protected-mode no --logfile "$WORK/redis-$port.log")
  [ "$port" = "$REPLICA" ] && args+=(--replicaof 127.0.0.1 "$MASTER" --repl-diskless-sync-delay 0)
  redis-server "${args[@]}" & PIDS+=($!)
  [ "$port" = "$MASTER" ] && MASTER_PID=$!
done
cat >"$WORK/sentinel.conf" <<EOF
port $SENTINEL
bind 127.0.0.1
maxclients $MAXCLIENTS
tcp-backlog 8192
logfile $WORK/sentinel.log
sentinel monitor benchmaster 127.0.0.1 $MASTER 1
sentinel down-after-milliseconds benchmaster 5000
EOF
redis-sentinel "$WORK/sentinel.conf" & PIDS+=($!)
wait_for 20 sh -c "redis-cli -p $REPLICA info replication | grep -q master_link_status:up"
wait_for 20 sh -c "redis-cli -p $SENTINEL sentinel get-master-addr-by-name benchmaster | grep -q $MASTER"

openssl genrsa -out "$WORK/jwt.key" 2048 2>/dev/null
openssl rsa -in "$WORK/jwt.key" -pubout -out "$WORK/jwt.pub" 2>/dev/null
"$LOAD" token --key "$WORK/jwt.key" >"$WORK/token.txt"

"$LOAD" api --port "$API" --threads 4 --criteria 'trunks:*' >"$WORK/api.log" 2>&1 & PIDS+=($!)
"$LOAD" blast --port "$BLAST" --threads 4 --sndbuf 131072 >"$WORK/blast.log" 2>&1 & PIDS+=($!)
wait_for 10 listening "$API"
wait_for 10 listening "$BLAST"

CONF=$WORK/opt/corvane/palendrix/microservices/realtime/configs
mkdir -p "$CONF"
cat >"$CONF/config.yaml" <<EOF
ws:
  listen: "127.0.0.1:$WS"
  jwt_public: "$WORK/jwt.pub"
log:
  level: 4
redis:
  sentinel_host: 127.0.0.1
  sentinel_port: $SENTINEL
  master: benchmaster
  db: 0
http:
  api:
    brand: "http://127.0.0.1:$API"
    platform: "http://127.0.0.1:$API"
    client: "http://127.0.0.1:$API"
EOF

SERVER_PID=   # the server's own pid (not a wrapper's)
start_server() {
  stop_server
  # BENCH_SERVER_WRAP runs the server under a tool, e.g. "perf record -g -o /tmp/perf.data"
  # (the memory figures then read the tool's process, not the server's).
  unshare -m --propagation private sh -c 'mount --bind "$1" /opt && exec ${BENCH_SERVER_WRAP:-} "$2"' \
    sh "$WORK/opt" "$SERVER" \
    2>>"$WORK/server.log" &
  WRAP_PID=$!
  SERVER_PID=$WRAP_PID
  if ! wait_for 15 listening "$WS"; then
    echo "server did not start; its log:" >&2
    tail -20 "$WORK/server.log" >&2
    return 1
  fi
  if [ -n "${BENCH_SERVER_WRAP:-}" ]; then
    SERVER_PID=$(pgrep -P "$WRAP_PID" -n || echo "$WRAP_PID")
  fi
  sleep 0.5  # control subscription settles
}
stop_server() {
  if [ -n "$WRAP_PID" ]; then
    pkill -TERM -P "$WRAP_PID" 2>/dev/null || true  # the server itself, when a wrapper forked it
    kill "$WRAP_PID" 2>/dev/null || true
    wait "$WRAP_PID" 2>/dev/null || true
    WRAP_PID=
    SERVER_PID=
  fi
}

COMMON=(--redis-port "$MASTER" --redis-pid "$MASTER_PID" --sentinel-port "$SENTINEL" --api-port "$API" --threads "$THREADS"
        --throughput-secs "$PHASE" --latency-secs "$PHASE" --token-file "$WORK/token.txt")
if want fleet; then
  for n in "${SIZES[@]}"; do
    echo "== N=$n: Redis-only floor"
    start_server  # idle, so that its control subscription loads Redis as in the service's run
    "$LOAD" redis --port "$MASTER" --n "$n" "${COMMON[@]}" | tee "$RES/floor_$n.txt"
    echo "== N=$n: service"
    start_server
    PERF_PID=
    if [ -n "${BENCH_PROFILE:-}" ] && command -v perf >/dev/null; then
      # Samples the server through the storm, idle and throughput phases of this run.
      perf record -q -e cpu-clock -g -p "$SERVER_PID" -o "$WORK/perf_$n.data" -- sleep $((PHASE + 4)) \
        >/dev/null 2>&1 & PERF_PID=$!
    fi
    "$LOAD" ws --port "$WS" --n "$n" --server-pid "$SERVER_PID" "${COMMON[@]}" | tee "$RES/ws_$n.txt" || true
    if [ -n "$PERF_PID" ]; then
      wait "$PERF_PID" || true
      perf report -i "$WORK/perf_$n.data" --stdio --no-children --percent-limit 1 2>/dev/null \
        | head -400 >"$ROOT/bench/report/perf_$n.txt" || true
    fi
    echo "== N=$n: load generator ceiling"
    "$LOAD" ws --port "$BLAST" --n "$n" --no-redis --threads "$THREADS" --rcvbuf 262144 \
      --throughput-secs "$PHASE" --token-file "$WORK/token.txt" | tee "$RES/ceiling_$n.txt" || true
  done
fi

if want memory; then
  # Resident memory and descriptors of idle subscribed clients, several runs per N on a fresh
  # server each time; the report shows the median and the spread.
  for n in "${SIZES[@]}"; do
    for r in $(seq 1 "$MEM_RUNS"); do
      echo "== N=$n: idle clients, run $r"
      start_server
      "$LOAD" ws --port "$WS" --n "$n" --server-pid "$SERVER_PID" --redis-port "$MASTER" --redis-pid "$MASTER_PID" \
        --sentinel-port "$SENTINEL" --api-port "$API" --threads "$THREADS" --throughput-secs 0 --latency-secs 0 --idle-ms 3000 \
        --token-file "$WORK/token.txt" >"$RES/mem_${n}_$r.txt" || true
      grep -E '^(ready|server_bytes_per_client|server_fds_per_client) ' "$RES/mem_${n}_$r.txt" | tr '\n' ' '; echo
    done
  done
fi

if want snapshot; then
  echo "== snapshot of $SNAP_KEYS keys"
  start_server
  "$LOAD" snapshot --port "$WS" --redis-port "$MASTER" --keys "$SNAP_KEYS" --reps "$SNAP_REPS" \
    --token-file "$WORK/token.txt" | tee "$RES/snapshot.txt" || true
  stop_server
fi

if want api; then
  echo "== the API stand-in's own rate"
  for c in 64 1000; do
    "$LOAD" apiload --port "$API" --conns "$c" --threads "$THREADS" --secs "$API_SECS" \
      --token-file "$WORK/token.txt" | sed "s/^api_/api_${c}_/" | tee -a "$RES/api.txt" || true
  done
fi

if want control && [ -x "$BUILD/bench/redis/bench_redis" ]; then
  echo "== control task (bench_redis)"
  timeout 300 "$BUILD/bench/redis/bench_redis" "$CONTROL_EVENTS" >"$RES/bench_redis.txt" 2>"$WORK/bench_redis.err" ||
    echo "bench_redis exited with $?" >>"$RES/bench_redis.txt"
fi

{
  echo "nproc $(nproc)"
  echo "kernel $(uname -r)"
  echo "date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "cpu $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "fd_limit $FDS"
  echo "redis $(redis-server --version | sed 's/.*v=\([^ ]*\).*/\1/')"
  echo "threads $THREADS"
  echo "quick $QUICK"
  echo "server $(basename "$SERVER")"
  echo "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
} >"$RES/machine.txt"
grep -c . "$WORK/server.log" | sed 's/^/server_log_lines /' >>"$RES/machine.txt" || true
# The errors the service logged, counted by message, for the failed rows.
grep -o 'msg=.*' "$WORK/server.log" | sed 's/[0-9]\+/N/g' | sort | uniq -c | sort -rn | head -20 \
  >"$RES/server_log_summary.txt" || true

# The raw figures stay beside the report, so that it can be rebuilt from them.
# A partial run (BENCH_ONLY) replaces only its own files.
if [ -z "${BENCH_ONLY:-}" ]; then rm -rf "$ROOT/bench/report/raw"; fi
mkdir -p "$ROOT/bench/report/raw"
cp -r "$RES"/. "$ROOT/bench/report/raw"
/usr/bin/python3 "$ROOT/bench/report/make_report.py" "$ROOT/bench/report/raw" "$ROOT/bench/report"
echo "report: bench/report/REPORT.md"
