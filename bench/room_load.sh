#!/usr/bin/env bash
# Room motion load: for each client count, starts velmora-room with a throw-away
# configuration (capacity 4000, a random room password, maps in a temp directory), drives
# it with tools/loadgen (N batch browsers walking at 10 Hz in one map) and prints the
# figures of all runs side by side. Everything stays on 127.0.0.1 and every run ends by
# itself.
#
# Usage: bench/room_load.sh [N ...]            (default: 250 500 1000 2000)
# Environment:
#   BUILD_DIR  build directory (default: build); the script builds velmora-room and loadgen
#   DURATION   measured seconds per run (default: 20)
#   WARMUP     seconds of movement before measuring (default: 5)
#   MAP        map id (default: 08-park)
#   BOOST      1 (default) runs the server and loadgen in a scheduling group of their own
#              with priority -10 when run as root, so that other work on the machine (for
#              example compilers) does not decide the result; 0 leaves priorities alone
set -euo pipefail
cd "$(dirname "$0")/.."

export BUILD_DIR=${BUILD_DIR:-build}
export DURATION=${DURATION:-20}
export WARMUP=${WARMUP:-5}
export MAP=${MAP:-08-park}
export BOOST=${BOOST:-1}

if [ "${1:-}" != "--measure" ]; then
  echo "building velmora-room and loadgen in $BUILD_DIR ..." >&2
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  nice -n 5 cmake --build "$BUILD_DIR" --target velmora-room loadgen -j2 >/dev/null
  # A session of its own, so that the priority below applies to the benchmark alone.
  exec setsid --wait "$0" --measure "$@"
fi
shift
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(250 500 1000 2000)

if [ "$BOOST" = 1 ] && [ "$(id -u)" = 0 ] && [ -w /proc/self/autogroup ]; then
  echo -10 >/proc/self/autogroup 2>/dev/null || true
fi
priority=$(cat /proc/self/autogroup 2>/dev/null || echo "(no autogroup)")
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

server_bin=$PWD/$BUILD_DIR/velmora-room
loadgen_bin=$PWD/$BUILD_DIR/tools/loadgen
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 100); do
    if ! port_open "$p"; then
      echo "$p"
      return
    fi
  done
  echo "no free port" >&2
  exit 1
}

password=bench-$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
echo "room motion load: map $MAP, ${DURATION}s measured after ${WARMUP}s warm-up, scheduling group: $priority"
echo "machine: $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"

results=()
for n in "${counts[@]}"; do
  port=$(free_port)
  mkdir -p "$work/run-$n"
  cat >"$work/run-$n/config.yaml" <<YAML
server:
  addr: 127.0.0.1:$port
  room_password: $password
  max_participants: 4000
  log_dir: ""
map:
  dir: $work/run-$n/maps
YAML
  (cd "$work/run-$n" && exec "$server_bin" -config config.yaml >server.log 2>&1) &
  server_pid=$!
  for _ in $(seq 100); do
    port_open "$port" && break
    sleep 0.1
  done
  if ! port_open "$port"; then
    echo "server did not start:" >&2
    cat "$work/run-$n/server.log" >&2
    exit 1
  fi
  echo
  echo "=== $n clients"
  "$loadgen_bin" --port "$port" --password "$password" --map "$MAP" --clients "$n" \
    --duration "$DURATION" --warmup "$WARMUP" --server-pid "$server_pid" | tee "$work/run-$n/loadgen.txt" || true
  results+=("$(grep '^RESULT ' "$work/run-$n/loadgen.txt" || echo "RESULT clients=$n")")
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done

# The runs side by side.
echo
printf '%s\n' "${results[@]}" | awk '
function v(run, key,   r) { r = val[run, key]; return r == "" ? "-" : r }
{
  runs++
  for (i = 2; i <= NF; i++) { split($i, kv, "="); val[runs, kv[1]] = kv[2] }
}
END {
  split("clients|joined|join_s|moves_per_s|frames_per_s|frames_per_receiver|entries_per_s|bytes_per_s|p50_ms|p99_ms|max_ms|server_cpu|server_wait|loadgen_cpu|rss_before_kib|rss_joined_kib|idle_kib_per_client|rss_moving_kib|disconnects|unmatched|loadavg", keys, "|")
  split("clients|joined|join time (s)|moves sent /s|frames received /s|motion frames per receiver /s|entries received /s|payload bytes received /s|p50 delivery (ms)|p99 delivery (ms)|max delivery (ms)|server CPU (cores)|server run-queue wait (s/s)|loadgen CPU (cores)|server RSS before joins (KiB)|server RSS after joins (KiB)|idle RSS per client (KiB)|server RSS peak moving (KiB)|disconnects|unmatched entries|load average (1 min)", names, "|")
  for (k = 1; k in keys; k++) {
    printf "%-32s", names[k]
    for (r = 1; r <= runs; r++) printf " %12s", v(r, keys[k])
    printf "\n"
  }
}'
