#!/usr/bin/env bash
# Runs every benchmark on loopback and writes bench/report/REPORT.md with PNG plots. Each figure
# of the service is measured next to its floor, in the same run, in both subscription modes.
#   bench/run.sh            full run (per-client at N = 1,000, 4,000, 8,000; shared at those and
#                           16,000; about 8.5 minutes)
#   QUICK=1 bench/run.sh    the same rows with short phases and fewer repetitions (about 5 minutes)
# Environment:
#   BENCH_SERVER   the service binary (default: build/realtime-server if that target exists, else
#                  build/server, rebuilt first; BENCH_BUILD names another build directory)
#   BENCH_MODES    subscription modes, default "per-client shared": per-client is the default
#                  config (a PSUBSCRIBE connection per client), shared adds
#                  redis.shared_subscriptions: true (one PSUBSCRIBE per pattern for the process)
#   BENCH_SIZES    client counts for every mode, e.g. "1000 4000"; BENCH_SIZES_PER_CLIENT and
#                  BENCH_SIZES_SHARED set one mode's (defaults "1000 4000 8000" and
#                  "1000 4000 8000 16000": a client costs the per-client mode two descriptors, so
#                  16,000 would pass the 20,000 of a process)
#   BENCH_MAX_CONNECTING  clients of the service connecting at once: "auto" (default) 2000 where
#                  N passes half the descriptor limit, else all at once; "all"; or a number. In a
#                  storm the service holds a WebSocket and an API connection per lookup in flight,
#                  and 16,000 at once pass its 20,000 descriptors
#   BENCH_MAX_PENDING  ws.max_pending for both modes: "auto" (default) writes it only when the
#                  largest N passes the service's default bound (half the descriptor limit), so
#                  that a storm of N is not cut by it; "default" never; or a number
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
  PHASE=2; SNAP_KEYS=10000; SNAP_REPS=3; MEM_RUNS=2; API_SECS=1; CONTROL_EVENTS=20000
else
  PHASE=5; SNAP_KEYS=10000; SNAP_REPS=7; MEM_RUNS=3; API_SECS=3; CONTROL_EVENTS=100000
fi
read -r -a MODES <<<"${BENCH_MODES:-per-client shared}"
declare -A MODE_SIZES=([per-client]="1000 4000 8000" [shared]="1000 4000 8000 16000")
for m in "${MODES[@]}"; do
  [ -n "${MODE_SIZES[$m]:-}" ] || { echo "unknown mode $m (per-client, shared)" >&2; exit 2; }
  [ -n "${BENCH_SIZES:-}" ] && MODE_SIZES[$m]=$BENCH_SIZES
done
[ -n "${BENCH_SIZES_PER_CLIENT:-}" ] && MODE_SIZES[per-client]=$BENCH_SIZES_PER_CLIENT
[ -n "${BENCH_SIZES_SHARED:-}" ] && MODE_SIZES[shared]=$BENCH_SIZES_SHARED
# Every N of any mode, ascending: the floor and the ceiling are measured once per N.
read -r -a SIZES <<<"$(for m in "${MODES[@]}"; do echo ${MODE_SIZES[$m]}; done | tr ' ' '\n' | sort -nu | tr '\n' ' ')"
in_mode() { [[ " ${MODE_SIZES[$1]} " == *" $2 "* ]]; }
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

# The load generator needs one descriptor per client, the service one per client in shared mode
# and two in per-client mode, Redis one per client in the floor (plus 32 of its own): 16,000
# clients fit the 20,000 of a process for all but the per-client service.
ulimit -n "$(ulimit -Hn)"
FDS=$(ulimit -n)
MAX_N=${SIZES[-1]}
if [ "$MAX_N" -gt $((FDS - 1000)) ]; then
  echo "N = $MAX_N does not fit the descriptor limit of $FDS (the load generator holds one per client)" >&2
  exit 2
fi
read -r PORT_LO PORT_HI </proc/sys/net/ipv4/ip_local_port_range
if [ "$MAX_N" -gt $((PORT_HI - PORT_LO - 1000)) ]; then
  echo "N = $MAX_N needs more ephemeral ports than $PORT_LO-$PORT_HI" >&2
  exit 2
fi
connecting() {  # connecting N: the load generator's option for a storm of N clients of the service
  case "${BENCH_MAX_CONNECTING:-auto}" in
    auto) [ "$1" -gt $((FDS / 2)) ] && echo "--max-connecting 2000" ;;
    all) ;;
    *) echo "--max-connecting $BENCH_MAX_CONNECTING" ;;
  esac
}
case "${BENCH_MAX_PENDING:-auto}" in
  auto) MAX_PENDING=; [ "$MAX_N" -gt $((FDS / 2)) ] && MAX_PENDING=$FDS ;;
  default) MAX_PENDING= ;;
  *) MAX_PENDING=$BENCH_MAX_PENDING ;;
esac

WORK=$(mktemp -d /tmp/realtime-bench.XXXXXX)
RES=$WORK/results
mkdir -p "$RES"
PIDS=()
WRAP_PID=
cleanup() {
  stop_server 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  /usr/bin/python3 scripts/redislab.py down --dir "$WORK/redis" 2>/dev/null || true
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
# Master, replica and Sentinel through the helper that the tests and the demo use; its processes
# outlive the command and are ended by `redislab.py down` in cleanup.
REDIS=$(/usr/bin/python3 scripts/redislab.py up --dir "$WORK/redis" --ports "$MASTER" "$REPLICA" "$SENTINEL" \
  --master-name benchmaster --quorum 1 --down-after-ms 5000 --set maxclients "$MAXCLIENTS" \
  --set tcp-backlog 8192 --log-dir "$WORK")
MASTER_PID=$(awk '$1 == "master" { print $3 }' <<<"$REDIS")

openssl genrsa -out "$WORK/jwt.key" 2048 2>/dev/null
openssl rsa -in "$WORK/jwt.key" -pubout -out "$WORK/jwt.pub" 2>/dev/null
"$LOAD" token --key "$WORK/jwt.key" >"$WORK/token.txt"

"$LOAD" api --port "$API" --threads 4 --criteria 'trunks:*' >"$WORK/api.log" 2>&1 & PIDS+=($!)
"$LOAD" blast --port "$BLAST" --threads 4 --sndbuf 131072 >"$WORK/blast.log" 2>&1 & PIDS+=($!)
wait_for 10 listening "$API"
wait_for 10 listening "$BLAST"

# One /opt per mode; the modes' configs differ only in redis.shared_subscriptions.
for m in "${MODES[@]}"; do
  CONF=$WORK/opt-$m/corvane/palendrix/microservices/realtime/configs
  mkdir -p "$CONF"
  {
    echo "ws:"
    echo "  listen: \"127.0.0.1:$WS\""
    echo "  jwt_public: \"$WORK/jwt.pub\""
    [ -n "$MAX_PENDING" ] && echo "  max_pending: $MAX_PENDING"
    echo "log:"
    echo "  level: 4"
    echo "redis:"
    echo "  sentinel_host: 127.0.0.1"
    echo "  sentinel_port: $SENTINEL"
    echo "  master: benchmaster"
    echo "  db: 0"
    [ "$m" = shared ] && echo "  shared_subscriptions: true"
    echo "http:"
    echo "  api:"
    echo "    brand: \"http://127.0.0.1:$API\""
    echo "    platform: \"http://127.0.0.1:$API\""
    echo "    client: \"http://127.0.0.1:$API\""
  } >"$CONF/config.yaml"
done

SERVER_PID=   # the server's own pid (not a wrapper's)
RUN_LABEL=start
start_server() {  # start_server MODE
  stop_server
  local mode=${1:-per-client}
  # Where each run's log begins, for the excerpts of a failed run.
  # (After a newline: the last server may have been stopped in the middle of a line.)
  printf '\n=== bench: %s (%s)\n' "$RUN_LABEL" "$(date -u +%H:%M:%S)" >>"$WORK/server-$mode.log"
  # BENCH_SERVER_WRAP runs the server under a tool, e.g. "perf record -g -o /tmp/perf.data"
  # (the memory figures then read the tool's process, not the server's).
  unshare -m --propagation private sh -c 'mount --bind "$1" /opt && exec ${BENCH_SERVER_WRAP:-} "$2"' \
    sh "$WORK/opt-$mode" "$SERVER" \
    2>>"$WORK/server-$mode.log" &
  WRAP_PID=$!
  SERVER_PID=$WRAP_PID
  if ! wait_for 15 listening "$WS"; then
    echo "server did not start; its log:" >&2
    tail -20 "$WORK/server-$mode.log" >&2
    return 1
  fi
  if [ -n "${BENCH_SERVER_WRAP:-}" ]; then
    SERVER_PID=$(pgrep -P "$WRAP_PID" -n || echo "$WRAP_PID")
  fi
  sleep 0.5  # control subscription settles
}
stop_server() {
  if [ -n "$WRAP_PID" ]; then
    # A server that died during the run is a finding: its exit status goes in the results.
    local state
    state=$(sed 's/.*) \([A-Z]\).*/\1/' "/proc/$WRAP_PID/stat" 2>/dev/null || echo gone)
    if [ "$state" = Z ] || [ "$state" = gone ]; then
      local rc=0
      wait "$WRAP_PID" 2>/dev/null || rc=$?
      echo "the server had exited (status $rc) before the end of: $RUN_LABEL" | tee -a "$RES/server_exits.txt" >&2
      WRAP_PID=
      SERVER_PID=
      return 0
    fi
    pkill -TERM -P "$WRAP_PID" 2>/dev/null || true  # the server itself, when a wrapper forked it
    kill "$WRAP_PID" 2>/dev/null || true
    wait "$WRAP_PID" 2>/dev/null || true
    WRAP_PID=
    SERVER_PID=
  fi
}

COMMON=(--redis-port "$MASTER" --redis-pid "$MASTER_PID" --sentinel-port "$SENTINEL" --api-port "$API" --threads "$THREADS"
        --throughput-secs "$PHASE" --cost-secs "$PHASE" --latency-secs "$PHASE" --token-file "$WORK/token.txt")
if want fleet; then
  for n in "${SIZES[@]}"; do
    # The floor and the ceiling once per N, beside every mode that runs at N.
    first=
    for m in "${MODES[@]}"; do in_mode "$m" "$n" && { first=$m; break; }; done
    echo "== N=$n: Redis-only floor"
    RUN_LABEL="floor N=$n"
    start_server "$first"  # idle, so that its control subscription loads Redis as in the service's run
    "$LOAD" redis --port "$MASTER" --n "$n" "${COMMON[@]}" | tee "$RES/floor_$n.txt" || true
    for m in "${MODES[@]}"; do
      in_mode "$m" "$n" || continue
      echo "== N=$n: service, $m"
      RUN_LABEL="service $m N=$n"
      start_server "$m"
      PERF_PID=
      if [ -n "${BENCH_PROFILE:-}" ] && command -v perf >/dev/null; then
        # Samples the server through the storm, idle and throughput phases of this run.
        perf record -q -e cpu-clock -g -p "$SERVER_PID" -o "$WORK/perf_${m}_$n.data" -- sleep $((PHASE + 4)) \
          >/dev/null 2>&1 & PERF_PID=$!
      fi
      # shellcheck disable=SC2046
      "$LOAD" ws --port "$WS" --n "$n" --server-pid "$SERVER_PID" "${COMMON[@]}" $(connecting "$n") \
        | tee "$RES/ws_${m}_$n.txt" || true
      if [ -n "$PERF_PID" ]; then
        wait "$PERF_PID" || true
        perf report -i "$WORK/perf_${m}_$n.data" --stdio --no-children --percent-limit 1 2>/dev/null \
          | head -400 >"$ROOT/bench/report/perf_${m}_$n.txt" || true
      fi
      stop_server
    done
    stop_server
    echo "== N=$n: load generator ceiling"
    # The blaster fills every receive buffer: 256 KiB each up to 8,000 clients, the same 2 GiB in
    # all above (the kernel's TCP memory, tcp_mem, is about 2.3 GB here; past it, it drops).
    rcvbuf=$((n <= 8000 ? 262144 : 2097152000 / n))
    "$LOAD" ws --port "$BLAST" --n "$n" --no-redis --threads "$THREADS" --rcvbuf "$rcvbuf" \
      --throughput-secs "$PHASE" --token-file "$WORK/token.txt" | tee "$RES/ceiling_$n.txt" || true
  done
fi

if want memory; then
  # Resident memory and descriptors of idle subscribed clients, several runs per N on a fresh
  # server each time; the report shows the median and the spread.
  for m in "${MODES[@]}"; do
    for n in ${MODE_SIZES[$m]}; do
      for r in $(seq 1 "$MEM_RUNS"); do
        echo "== N=$n: idle clients, $m, run $r"
        RUN_LABEL="idle $m N=$n run $r"
        start_server "$m"
        "$LOAD" ws --port "$WS" --n "$n" --server-pid "$SERVER_PID" --redis-port "$MASTER" --redis-pid "$MASTER_PID" \
          --sentinel-port "$SENTINEL" --api-port "$API" --threads "$THREADS" --throughput-secs 0 --latency-secs 0 --idle-ms 3000 \
          --token-file "$WORK/token.txt" $(connecting "$n") >"$RES/mem_${m}_${n}_$r.txt" || true
        grep -E '^(ready|server_bytes_per_client|server_fds_per_client) ' "$RES/mem_${m}_${n}_$r.txt" | tr '\n' ' '; echo
        stop_server
      done
    done
  done
fi

if want snapshot; then
  echo "== snapshot of $SNAP_KEYS keys"
  RUN_LABEL="snapshot"
  start_server "${MODES[0]}"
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
  echo "modes ${MODES[*]}"
  echo "snapshot_mode ${MODES[0]}"
  echo "max_pending ${MAX_PENDING:-default}"
  echo "max_connecting ${BENCH_MAX_CONNECTING:-auto}"
  echo "port_range $PORT_LO-$PORT_HI"
  echo "redis_maxclients $MAXCLIENTS"
  echo "mem_runs $MEM_RUNS"
  echo "duration_s $SECONDS"
} >"$RES/machine.txt"
for m in "${MODES[@]}"; do
  log=$WORK/server-$m.log
  [ -f "$log" ] || continue
  grep -v '^=== bench' "$log" | grep -c . | sed "s/^/server_log_lines_$m /" >>"$RES/machine.txt" || true
  # The messages the service logged, counted by message (numbers folded), for the failed rows;
  # its errors and warnings once each (the first time), under the run they came in.
  grep -o 'msg=.*' "$log" | sed 's/[0-9]\+/N/g' | sort | uniq -c | sort -rn | head -25 \
    >"$RES/server_log_summary_$m.txt" || true
  awk '/^=== bench/ { head = $0; next }
       /level=(panic|fatal|error|warning)/ {
         key = $0; sub(/^time="[^"]*" /, "", key); gsub(/[0-9]+/, "N", key)
         if (seen[key]++) next
         if (head != "") { print head; head = "" }
         print
       }' "$log" | head -300 >"$RES/server_log_errors_$m.txt" || true
done

# The raw figures stay beside the report, so that it can be rebuilt from them.
# A partial run (BENCH_ONLY) replaces only its own files.
# (The attack soak's files there are not this script's: they stay.)
if [ -z "${BENCH_ONLY:-}" ] && [ -d "$ROOT/bench/report/raw" ]; then
  find "$ROOT/bench/report/raw" -mindepth 1 -maxdepth 1 ! -name 'attacks_*' -exec rm -rf {} +
fi
echo "bench: $SECONDS s in all"
mkdir -p "$ROOT/bench/report/raw"
cp -r "$RES"/. "$ROOT/bench/report/raw"
/usr/bin/python3 "$ROOT/bench/report/make_report.py" "$ROOT/bench/report/raw" "$ROOT/bench/report"
echo "report: bench/report/REPORT.md"
