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
#   BENCH_ONLY     a subset of: fleet memory snapshot large heaptrack api control (space separated);
#                  or storm and/or failover, which are not in the full run: storm is the connect
#                  storm alone (the Redis-only floor, each mode, the Go gateway in each mode, at
#                  every N), failover a master failover under BENCH_FAILOVER_N (default 8000) live
#                  clients in shared mode, each reconnecting at once. These two write
#                  raw/storm[_pinned].txt and raw/failover_restorm.txt and leave REPORT.md alone
#   BENCH_WINDOW_MSGS  the throughput phase's closed-loop window, in messages undelivered across
#                  all clients (default 100000: 25 events per client at N = 4,000, 12 at 8,000; a
#                  small window makes the figure at large N the fan-out's latency, not its CPU)
#   BENCH_THREADS  load generator threads (default 4; pinned, its CPUs less 2)
#   BENCH_PIN      K: pin (taskset) the service, the Go gateway, the fan-out floor and the ceiling's
#                  blaster to the first K CPUs this script may use, the Redis master to the next one,
#                  and the load generator, the replica, Sentinel and the API stand-in to the rest
#   BENCH_PEER     the Go gateway's binary (default: built from the anchors' peer-go into
#                  $BENCH_BUILD/peer-go when Go is installed; "none" leaves it out). It runs in both
#                  modes beside the service at every N of that mode, on the service's CPUs
#   BENCH_FANOUT   "none" leaves out the fan-out floor (bench/floor, run at every N)
#   BENCH_FANOUT_THREADS  the fan-out floor's worker threads (default: its CPUs)
#   BENCH_PROFILE  perf record the service through the throughput phase: "1" every run, or a list
#                  of MODE:N (e.g. "shared:8000"); reports in bench/report/perf_MODE_N.txt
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
ONLY=" ${BENCH_ONLY:-fleet memory snapshot large heaptrack api control} "
want() { [[ "$ONLY" == *" $1 "* ]]; }
# storm and failover alone are partial runs of their own: one file each, no report rebuilt.
STORM_ONLY=
[ -n "${BENCH_ONLY:-}" ] && ! tr ' ' '\n' <<<"$BENCH_ONLY" | grep -qvxE 'storm|failover|' && STORM_ONLY=1

# Pinning: the CPUs that this script may use, split three ways.
PIN=${BENCH_PIN:-}
PIN_SVC=() PIN_LOAD=()
SVC_CPUS=all REDIS_CPU=any LOAD_CPUS=all
if [ -n "$PIN" ]; then
  read -r -a CPUS <<<"$(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
  if [ "${#CPUS[@]}" -lt $((PIN + 2)) ]; then
    echo "BENCH_PIN=$PIN needs $((PIN + 2)) CPUs, this script may use ${#CPUS[@]}" >&2
    exit 2
  fi
  SVC_CPUS=$(IFS=,; echo "${CPUS[*]:0:PIN}")
  REDIS_CPU=${CPUS[PIN]}
  LOAD_CPUS=$(IFS=,; echo "${CPUS[*]:PIN+1}")
  PIN_SVC=(taskset -c "$SVC_CPUS")
  PIN_LOAD=(taskset -c "$LOAD_CPUS")
  N_LOAD=$((${#CPUS[@]} - PIN - 1))
  THREADS=${BENCH_THREADS:-$((N_LOAD > 6 ? N_LOAD - 2 : 4))}
  echo "pinned: service and peers on $SVC_CPUS, Redis on $REDIS_CPU, load generator ($THREADS threads) on $LOAD_CPUS"
else
  THREADS=${BENCH_THREADS:-4}  # load generator threads
fi

BUILD=${BENCH_BUILD:-$ROOT/build}
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target bench_load
cmake --build "$BUILD" --target bench_redis >/dev/null 2>&1 || echo "bench_redis not built; its figure is left out" >&2
LOAD=$BUILD/bench/load/bench_load
FANOUT=
if [ "${BENCH_FANOUT:-}" != none ]; then
  cmake --build "$BUILD" --target bench_floor >/dev/null
  FANOUT=$BUILD/bench/floor/bench_floor
fi
# The Go gateway, a yardstick from outside this tree: built, never committed.
PEER=${BENCH_PEER:-}
if [ -z "$PEER" ]; then
  for src in "$ROOT/../shared/anchors/peer-go" "$ROOT/../../shared/anchors/peer-go"; do
    [ -f "$src/main.go" ] && command -v go >/dev/null || continue
    (cd "$src" && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS="" GOPROXY=off GOCACHE="$BUILD/gocache" \
      go build -o "$BUILD/peer-go" .) && PEER=$BUILD/peer-go
    break
  done
  [ -n "$PEER" ] || echo "no Go gateway (install golang-go and the anchors' packages, or set BENCH_PEER)" >&2
fi
[ "$PEER" = none ] && PEER=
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

LOADAVG_START=$(cut -d' ' -f1-3 /proc/loadavg)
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

# Redis's master on a CPU of its own, its replica and Sentinel with the load generator.
if [ -n "$PIN" ]; then
  for port in $MASTER $REPLICA $SENTINEL; do
    pid=$(redis-cli -p "$port" info server | sed -n 's/^process_id:\([0-9]*\).*/\1/p')
    cpus=$LOAD_CPUS
    [ "$port" = "$MASTER" ] && cpus=$REDIS_CPU
    taskset -a -pc "$cpus" "$pid" >/dev/null
  done
fi

openssl genrsa -out "$WORK/jwt.key" 2048 2>/dev/null
openssl rsa -in "$WORK/jwt.key" -pubout -out "$WORK/jwt.pub" 2>/dev/null
"$LOAD" token --key "$WORK/jwt.key" >"$WORK/token.txt"

"${PIN_LOAD[@]}" "$LOAD" api --port "$API" --threads 4 --criteria 'trunks:*' >"$WORK/api.log" 2>&1 & PIDS+=($!)
"${PIN_SVC[@]}" "$LOAD" blast --port "$BLAST" --threads 4 --sndbuf 131072 >"$WORK/blast.log" 2>&1 & PIDS+=($!)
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
started() {  # started LOG: the process just started in the background listens on $WS (else its log)
  WRAP_PID=$!
  SERVER_PID=$WRAP_PID
  wait_for 15 listening "$WS" && return 0
  echo "$RUN_LABEL did not start; its log:" >&2
  tail -20 "$1" >&2
  return 1
}
RUN_LABEL=start
start_server() {  # start_server MODE
  stop_server
  local mode=${1:-per-client}
  # Where each run's log begins, for the excerpts of a failed run.
  # (After a newline: the last server may have been stopped in the middle of a line.)
  printf '\n=== bench: %s (%s)\n' "$RUN_LABEL" "$(date -u +%H:%M:%S)" >>"$WORK/server-$mode.log"
  # BENCH_SERVER_WRAP runs the server under a tool, e.g. "perf record -g -o /tmp/perf.data"
  # (the memory figures then read the tool's process, not the server's).
  "${PIN_SVC[@]}" unshare -m --propagation private sh -c 'mount --bind "$1" /opt && exec ${BENCH_SERVER_WRAP:-} "$2"' \
    sh "$WORK/opt-$mode" "$SERVER" \
    2>>"$WORK/server-$mode.log" &
  started "$WORK/server-$mode.log" || return 1
  if [ -n "${BENCH_SERVER_WRAP:-}" ]; then
    # The wrapper's child that runs the server's binary (a tool may start helpers of its own).
    local c
    for c in $(pgrep -P "$WRAP_PID"); do
      [ "$(readlink "/proc/$c/exe")" = "$(readlink -f "$SERVER")" ] && SERVER_PID=$c
    done
  fi
  sleep 0.5  # control subscription settles
  [ -n "$SERVER_THREADS" ] || SERVER_THREADS=$(ls "/proc/$SERVER_PID/task" | wc -l)
}
SERVER_THREADS=
# The Go gateway or the fan-out floor, on the service's port and CPUs; stopped as the service is.
start_other() {  # start_other LOG CMD...
  stop_server
  local log=$1; shift
  printf '\n=== bench: %s (%s)\n' "$RUN_LABEL" "$(date -u +%H:%M:%S)" >>"$log"
  "${PIN_SVC[@]}" "$@" >>"$log" 2>&1 &
  started "$log" || return 1
  sleep 0.5
}
start_peer() {  # start_peer MODE
  start_other "$WORK/peer-$1.log" env PEER_MODE="$1" PEER_PORT="$WS" PEER_PUBKEY="$WORK/jwt.pub" \
    PEER_SENTINEL="127.0.0.1:$SENTINEL" PEER_MASTER=benchmaster PEER_API="http://127.0.0.1:$API" "$PEER"
}
start_fanout() {
  start_other "$WORK/fanout.log" "$FANOUT" --port "$WS" --redis-port "$MASTER" --pattern 'trunks:*' \
    ${BENCH_FANOUT_THREADS:+--threads "$BENCH_FANOUT_THREADS"}
}
profiled() {  # profiled MODE N
  [ -n "${BENCH_PROFILE:-}" ] && command -v perf >/dev/null &&
    { [ "$BENCH_PROFILE" = 1 ] || [[ " $BENCH_PROFILE " == *" $1:$2 "* ]]; }
}
# run_ws OUT PROFILE ARGS...: the load generator against the server on $WS; with a PROFILE name,
# perf samples the server through the throughput phase alone.
run_ws() {
  local outf=$1 prof=$2; shift 2
  if [ -z "$prof" ]; then
    "${PIN_LOAD[@]}" "$LOAD" ws --port "$WS" --server-pid "$SERVER_PID" "$@" | tee "$outf" || true
    return
  fi
  "${PIN_LOAD[@]}" "$LOAD" ws --port "$WS" --server-pid "$SERVER_PID" "$@" >"$outf" &
  local lp=$!
  wait_for 180 grep -q '^phase throughput' "$outf" || true
  "${PIN_LOAD[@]}" perf record -q -F 999 -g -p "$SERVER_PID" -o "$WORK/perf_$prof.data" -- sleep $((PHASE + 1)) \
    >/dev/null 2>&1 || true
  wait "$lp" || true
  cat "$outf"
  {
    echo "# perf record -F 999 -g of the server through the throughput phase ($RUN_LABEL); by object, then by symbol"
    perf report -i "$WORK/perf_$prof.data" --stdio --no-children -g none --sort dso --percent-limit 0.5 2>/dev/null | grep -v '^$'
    perf report -i "$WORK/perf_$prof.data" --stdio --no-children -g none --percent-limit 0.3 2>/dev/null | grep -v '^$'
  } | head -400 >"$ROOT/bench/report/perf_$prof.txt" || true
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
        --throughput-secs "$PHASE" --cost-secs "$PHASE" --latency-secs "$PHASE" --token-file "$WORK/token.txt"
        --window-msgs "${BENCH_WINDOW_MSGS:-100000}")
# side_by_side PREFIX FULL ARGS...: at every N, the Redis-only floor, then each mode that runs at N
# on a fresh service and the Go gateway in that mode, with the load generator's ARGS; FULL=1 adds
# the fan-out floor, the profile and the load generator's ceiling. Results in $RES/PREFIX*.
side_by_side() {
  local pre=$1 full=$2 n m first prof
  local tag=${pre:+${pre%_}, }
  shift 2
  for n in "${SIZES[@]}"; do
    # The floors and the ceiling once per N, beside every mode that runs at N.
    first=
    for m in "${MODES[@]}"; do in_mode "$m" "$n" && { first=$m; break; }; done
    echo "== N=$n: ${tag}Redis-only floor"
    RUN_LABEL="${tag}floor N=$n"
    start_server "$first"  # idle, so that its control subscription loads Redis as in the service's run
    "${PIN_LOAD[@]}" "$LOAD" redis --port "$MASTER" --n "$n" "$@" | tee "$RES/${pre}floor_$n.txt" || true
    stop_server
    if [ "$full" = 1 ] && [ -n "$FANOUT" ]; then
      echo "== N=$n: fan-out floor"
      RUN_LABEL="fan-out floor N=$n"
      # shellcheck disable=SC2046
      start_fanout && run_ws "$RES/fanout_$n.txt" "" --n "$n" "$@" --expect 0 $(connecting "$n")
      stop_server
    fi
    for m in "${MODES[@]}"; do
      in_mode "$m" "$n" || continue
      echo "== N=$n: ${tag}service, $m"
      RUN_LABEL="${tag}service $m N=$n"
      start_server "$m"
      prof=
      [ "$full" = 1 ] && profiled "$m" "$n" && prof=${m}_$n
      # shellcheck disable=SC2046
      run_ws "$RES/${pre}ws_${m}_$n.txt" "$prof" --n "$n" "$@" $(connecting "$n")
      stop_server
      if [ -n "$PEER" ]; then
        echo "== N=$n: ${tag}Go gateway, $m"
        RUN_LABEL="${tag}Go gateway $m N=$n"
        # shellcheck disable=SC2046
        start_peer "$m" && run_ws "$RES/${pre}peer_${m}_$n.txt" "" --n "$n" "$@" $(connecting "$n")
        stop_server
      fi
    done
    [ "$full" = 1 ] || continue
    echo "== N=$n: load generator ceiling"
    # The blaster fills every receive buffer: 256 KiB each up to 8,000 clients, the same 2 GiB in
    # all above (the kernel's TCP memory, tcp_mem, is about 2.3 GB here; past it, it drops).
    rcvbuf=$((n <= 8000 ? 262144 : 2097152000 / n))
    "${PIN_LOAD[@]}" "$LOAD" ws --port "$BLAST" --n "$n" --no-redis --threads "$THREADS" --rcvbuf "$rcvbuf" \
      --throughput-secs "$PHASE" --token-file "$WORK/token.txt" | tee "$RES/ceiling_$n.txt" || true
  done
}
want fleet && side_by_side "" 1 "${COMMON[@]}"
# Only the storm: each run ends when its last client is done (--storm-only).
want storm && side_by_side storm_ 0 --redis-port "$MASTER" --sentinel-port "$SENTINEL" --api-port "$API" \
  --threads "$THREADS" --token-file "$WORK/token.txt" --storm-only

IDLE=(--redis-port "$MASTER" --redis-pid "$MASTER_PID" --sentinel-port "$SENTINEL" --api-port "$API" --threads "$THREADS"
      --throughput-secs 0 --latency-secs 0 --idle-ms 3000 --token-file "$WORK/token.txt")
idle_run() {  # idle_run OUT N [ARGS...]: N idle subscribed clients of the server on $WS
  local outf=$1 n=$2; shift 2
  # shellcheck disable=SC2046
  "${PIN_LOAD[@]}" "$LOAD" ws --port "$WS" --n "$n" --server-pid "$SERVER_PID" "${IDLE[@]}" "$@" $(connecting "$n") \
    >"$outf" || true
  grep -E '^(ready|server_bytes_per_client|server_fds_per_client) ' "$outf" | tr '\n' ' '; echo
}
if want memory; then
  # Resident memory and descriptors of idle subscribed clients, several runs per N on a fresh
  # server each time; the report shows the median and the spread. The Go gateway and the fan-out
  # floor once per N, beside them.
  for m in "${MODES[@]}"; do
    for n in ${MODE_SIZES[$m]}; do
      for r in $(seq 1 "$MEM_RUNS"); do
        echo "== N=$n: idle clients, $m, run $r"
        RUN_LABEL="idle $m N=$n run $r"
        start_server "$m"
        idle_run "$RES/mem_${m}_${n}_$r.txt" "$n"
        stop_server
      done
      if [ -n "$PEER" ]; then
        echo "== N=$n: idle clients, Go gateway, $m"
        RUN_LABEL="idle Go gateway $m N=$n"
        start_peer "$m" && idle_run "$RES/peermem_${m}_$n.txt" "$n"
        stop_server
      fi
    done
  done
  if [ -n "$FANOUT" ]; then
    for n in ${MODE_SIZES[shared]}; do
      echo "== N=$n: idle clients, fan-out floor"
      RUN_LABEL="idle fan-out floor N=$n"
      start_fanout && idle_run "$RES/fanoutmem_$n.txt" "$n" --expect 0
      stop_server
    done
  fi
fi

SNAP=(--port "$WS" --redis-port "$MASTER" --keys "$SNAP_KEYS" --reps "$SNAP_REPS" --token-file "$WORK/token.txt")
if want snapshot; then
  echo "== snapshot of $SNAP_KEYS keys"
  RUN_LABEL="snapshot"
  start_server "${MODES[0]}"
  "${PIN_LOAD[@]}" "$LOAD" snapshot "${SNAP[@]}" | tee "$RES/snapshot.txt" || true
  stop_server
  if [ -n "$PEER" ]; then
    echo "== snapshot of $SNAP_KEYS keys, Go gateway"
    RUN_LABEL="snapshot Go gateway"
    start_peer "${MODES[0]}" && { "${PIN_LOAD[@]}" "$LOAD" snapshot "${SNAP[@]}" | tee "$RES/peer_snapshot.txt" || true; }
    stop_server
  fi
fi

# 20 viewers of 20 MiB events, one undelivered at a time: the peak, and what stays resident.
LARGE=(--port "$WS" --redis-port "$MASTER" --n 20 --event-mib 20 --events 20 --settle-secs 10 --threads 4
       --token-file "$WORK/token.txt")
# Per-client mode only: in shared mode a 20 MiB event passes a view's default send queue bound
# (ws.send_queue_bytes, 4 MiB), which ends the view.
if want large; then
  m=per-client
  echo "== large events, service, $m"
  RUN_LABEL="large service $m"
  start_server "$m"
  "${PIN_LOAD[@]}" "$LOAD" large --server-pid "$SERVER_PID" "${LARGE[@]}" | tee "$RES/large_$m.txt" || true
  stop_server
  if [ -n "$PEER" ]; then
    echo "== large events, Go gateway, $m"
    RUN_LABEL="large Go gateway $m"
    start_peer "$m" && { "${PIN_LOAD[@]}" "$LOAD" large --server-pid "$SERVER_PID" "${LARGE[@]}" \
      | tee "$RES/peerlarge_$m.txt" || true; }
    stop_server
  fi
fi

# What one idle client holds: the service under heaptrack, killed while 1,000 idle clients
# (per-client mode) are still connected, so that what is still allocated is what they hold; and
# the same with no client, the baseline. And what stays allocated 10 s after the large events,
# their 20 viewers still connected.
heaptrack_run() {  # heaptrack_run NAME [LOAD-MODE ARGS...]: no load generator, the baseline
  local name=$1 saved=${BENCH_SERVER_WRAP:-} lp=
  shift
  RUN_LABEL="heaptrack per-client $name"
  export BENCH_SERVER_WRAP="heaptrack -o $WORK/heaptrack_$name"
  start_server per-client
  BENCH_SERVER_WRAP=$saved
  if [ $# -gt 0 ]; then
    "${PIN_LOAD[@]}" "$LOAD" "$@" --server-pid "$SERVER_PID" --hold-ms 20000 >"$RES/heaptrack_load_$name.txt" & lp=$!
    wait_for 240 grep -q '^\(closed_by_peer\|large_back_within_10pct_ms\)' "$RES/heaptrack_load_$name.txt" || true
  else
    sleep 3
  fi
  kill -KILL "$SERVER_PID" 2>/dev/null || true
  wait "$WRAP_PID" 2>/dev/null || true
  [ -n "$lp" ] && { kill "$lp" 2>/dev/null; wait "$lp" 2>/dev/null || true; }
  WRAP_PID=""
  SERVER_PID=""
  local ht
  ht=$(ls "$WORK"/heaptrack_"$name".* 2>/dev/null | head -1)
  [ -n "$ht" ] && heaptrack_print -f "$ht" --print-leaks 1 --print-peaks 0 --print-allocators 0 --print-temporary 0 \
    -m 0 --peak-limit 100000 >"$WORK/heaptrack_$name.txt" 2>/dev/null
}
if want heaptrack && command -v heaptrack >/dev/null; then
  echo "== heaptrack: 1000 idle clients, per-client, and none"
  heaptrack_run none
  heaptrack_run 1000 ws --port "$WS" --n 1000 "${IDLE[@]}"
  /usr/bin/python3 "$ROOT/bench/report/heaptrack_summary.py" "$WORK/heaptrack_1000.txt" 1000 "$WORK/heaptrack_none.txt" \
    >"$RES/heaptrack_1000.txt" || true
  head -3 "$RES/heaptrack_1000.txt"
  echo "== heaptrack: 10 s after the large events, per-client"
  heaptrack_run large large "${LARGE[@]}"
  /usr/bin/python3 "$ROOT/bench/report/heaptrack_summary.py" "$WORK/heaptrack_large.txt" 20 "$WORK/heaptrack_none.txt" \
    >"$RES/heaptrack_large.txt" || true
  head -3 "$RES/heaptrack_large.txt"
fi

if want api; then
  echo "== the API stand-in's own rate"
  for c in 64 1000; do
    "${PIN_LOAD[@]}" "$LOAD" apiload --port "$API" --conns "$c" --threads "$THREADS" --secs "$API_SECS" \
      --token-file "$WORK/token.txt" | sed "s/^api_/api_${c}_/" | tee -a "$RES/api.txt" || true
  done
fi

if want control && [ -x "$BUILD/bench/redis/bench_redis" ]; then
  echo "== control task (bench_redis)"
  timeout 300 "$BUILD/bench/redis/bench_redis" "$CONTROL_EVENTS" >"$RES/bench_redis.txt" 2>"$WORK/bench_redis.err" ||
    echo "bench_redis exited with $?" >>"$RES/bench_redis.txt"
fi

# Last: it promotes the replica, so that every phase after it would see another master.
if want failover; then
  n=${BENCH_FAILOVER_N:-8000}
  echo "== failover under $n live clients, shared"
  RUN_LABEL="failover shared N=$n"
  start_server shared
  # shellcheck disable=SC2046
  "${PIN_LOAD[@]}" "$LOAD" restorm --port "$WS" --n "$n" --redis-port "$MASTER" --sentinel-port "$SENTINEL" \
    --master benchmaster --threads "$THREADS" --token-file "$WORK/token.txt" $(connecting "$n") \
    | tee "$RES/failover_restorm.txt" || true
  grep -h 'Redis\|1011\|master' "$WORK/server-shared.log" | grep -v '^=== bench' | sed 's/[0-9]\+/N/g' | sort | uniq -c |
    sort -rn | head -15 | sed 's/^/# server log: /' >>"$RES/failover_restorm.txt" || true
  stop_server
fi

{
  echo "nproc $(nproc)"
  echo "kernel $(uname -r)"
  echo "date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "cpu $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "fd_limit $FDS"
  echo "redis $(redis-server --version | sed 's/.*v=\([^ ]*\).*/\1/')"
  echo "threads $THREADS"
  echo "window_msgs ${BENCH_WINDOW_MSGS:-100000}"
  echo "pin ${PIN:-none}"
  echo "service_cpus $SVC_CPUS"
  echo "redis_cpu $REDIS_CPU"
  echo "load_cpus $LOAD_CPUS"
  echo "server_threads ${SERVER_THREADS:-unknown}"
  echo "peer ${PEER:+$(basename "$PEER") ($(go version 2>/dev/null | cut -d' ' -f3))}"
  echo "loadavg_start $LOADAVG_START"
  echo "loadavg_end $(cut -d' ' -f1-3 /proc/loadavg)"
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

if [ -n "$STORM_ONLY" ]; then
  # One file per phase, the run's machine lines first; the report's other files stay as they are.
  for f in "$RES"/storm_*.txt; do
    [ -f "$f" ] || continue
    printf '## %s\n' "$(basename "$f" .txt)"
    cat "$f"
  done >"$WORK/storm.txt"
  mkdir -p "$ROOT/bench/report/raw"
  if [ -s "$WORK/storm.txt" ]; then
    cat "$RES/machine.txt" "$WORK/storm.txt" >"$ROOT/bench/report/raw/storm${PIN:+_pinned}.txt"
  fi
  [ -f "$RES/failover_restorm.txt" ] &&
    cat "$RES/machine.txt" "$RES/failover_restorm.txt" >"$ROOT/bench/report/raw/failover_restorm.txt"
  echo "bench: $SECONDS s in all; raw figures in bench/report/raw (REPORT.md not rebuilt)"
  exit 0
fi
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
