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

source bench/lib.sh
bench_priority
server_bin=$PWD/$BUILD_DIR/velmora-room
loadgen_bin=$PWD/$BUILD_DIR/tools/loadgen

password=$(random_secret bench)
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
  start_server "$work/run-$n" "$port"
  echo
  echo "=== $n clients"
  "$loadgen_bin" --port "$port" --password "$password" --map "$MAP" --clients "$n" \
    --duration "$DURATION" --warmup "$WARMUP" --server-pid "$server_pid" | tee "$work/run-$n/loadgen.txt" || true
  results+=("$(grep '^RESULT ' "$work/run-$n/loadgen.txt" || echo "RESULT clients=$n")")
  stop_server
done

# The runs side by side.
echo
printf '%s\n' "${results[@]}" | side_by_side \
  "clients|joined|join_s|moves_per_s|frames_per_s|frames_per_receiver|entries_per_s|bytes_per_s|p50_ms|p99_ms|max_ms|server_cpu|server_wait|loadgen_cpu|rss_before_kib|rss_joined_kib|idle_kib_per_client|rss_moving_kib|disconnects|unmatched|loadavg" \
  "clients|joined|join time (s)|moves sent /s|frames received /s|motion frames per receiver /s|entries received /s|payload bytes received /s|p50 delivery (ms)|p99 delivery (ms)|max delivery (ms)|server CPU (cores)|server run-queue wait (s/s)|loadgen CPU (cores)|server RSS before joins (KiB)|server RSS after joins (KiB)|idle RSS per client (KiB)|server RSS peak moving (KiB)|disconnects|unmatched entries|load average (1 min)"
