#!/usr/bin/env bash
# The administrators' status call under room load: starts velmora-room with a throw-away
# configuration (an admin password, capacity 4000, maps in a temp directory), walks
# CLIENTS browsers in one map with tools/loadgen, twice: once alone, once while a poller
# logs in and asks GET /api/admin/status every POLL seconds (the administration screen asks
# every 2.5 s; a shorter interval gives more samples of the status latency).
# Prints the movers' delivery figures of both runs side by side and the status latency.
# Everything stays on 127.0.0.1 and every run ends by itself.
#
# Usage: bench/admin_status.sh
# Environment:
#   BUILD_DIR  build directory (default: build); the script builds velmora-room and loadgen
#   CLIENTS    walking browsers (default: 1000)
#   DURATION   measured seconds per run (default: 20)
#   WARMUP     seconds of movement before measuring (default: 5)
#   MAP        map id (default: 08-park)
#   POLL       seconds between two status requests (default: 1)
#   BOOST      1 (default) runs everything in a scheduling group of its own with priority
#              -10 when run as root (see room_load.sh); 0 leaves priorities alone
set -euo pipefail
cd "$(dirname "$0")/.."

export BUILD_DIR=${BUILD_DIR:-build}
export CLIENTS=${CLIENTS:-1000}
export DURATION=${DURATION:-20}
export WARMUP=${WARMUP:-5}
export MAP=${MAP:-08-park}
export POLL=${POLL:-1}
export BOOST=${BOOST:-1}

if [ "${1:-}" != "--measure" ]; then
  echo "building velmora-room and loadgen in $BUILD_DIR ..." >&2
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  nice -n 5 cmake --build "$BUILD_DIR" --target velmora-room loadgen -j2 >/dev/null
  exec setsid --wait "$0" --measure
fi

for tool in curl; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
source bench/lib.sh
bench_priority
server_bin=$PWD/$BUILD_DIR/velmora-room
loadgen_bin=$PWD/$BUILD_DIR/tools/loadgen
loadgen_pid=

password=$(random_secret bench)
admin=$(random_secret admin)
echo "admin status under load: $CLIENTS walkers in $MAP, ${DURATION}s measured after ${WARMUP}s warm-up, scheduling group: $priority"
echo "machine: $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"

# Logs in, then asks for the status every POLL seconds while loadgen runs; one line per answer
# given with every walker in the room: "seconds bytes".
poll_status() {
  local port=$1 out=$2 jar=$work/cookies
  curl -s -o /dev/null -c "$jar" -H 'X-Velmora-Admin: 1' -H 'Content-Type: application/json' \
    --data "{\"password\":\"$admin\"}" "http://127.0.0.1:$port/api/admin/login"
  : >"$out"
  while kill -0 "$loadgen_pid" 2>/dev/null; do
    local next line code seconds
    next=$(date +%s.%N)
    line=$(curl -s -b "$jar" -o "$work/status.json" -w '%{http_code} %{time_total} %{size_download}' \
      "http://127.0.0.1:$port/api/admin/status") || line="000 0 0"
    read -r code seconds size <<<"$line"
    if [ "$code" = 200 ] && grep -q "\"user_count\":$CLIENTS," "$work/status.json"; then
      echo "$seconds $size" >>"$out"
    fi
    sleep "$(awk -v n="$next" -v p="$POLL" -v now="$(date +%s.%N)" 'BEGIN { d = n + p - now; print (d > 0 ? d : 0) }')"
  done
}

run() {
  local mode=$1 port dir
  port=$(free_port)
  dir=$work/$mode
  mkdir -p "$dir"
  cat >"$dir/config.yaml" <<YAML
server:
  addr: 127.0.0.1:$port
  room_password: $password
  admin_password: $admin
  max_participants: 4000
  log_dir: ""
map:
  dir: $dir/maps
YAML
  start_server "$dir" "$port"
  "$loadgen_bin" --port "$port" --password "$password" --map "$MAP" --clients "$CLIENTS" \
    --duration "$DURATION" --warmup "$WARMUP" --server-pid "$server_pid" >"$dir/loadgen.txt" 2>&1 &
  loadgen_pid=$!
  bench_pids=("$loadgen_pid")
  if [ "$mode" = polled ]; then poll_status "$port" "$dir/status.txt"; fi
  wait "$loadgen_pid" || true
  loadgen_pid=
  bench_pids=()
  stop_server
  grep '^RESULT ' "$dir/loadgen.txt" >"$dir/result.txt" || {
    echo "loadgen failed:" >&2
    cat "$dir/loadgen.txt" >&2
    exit 1
  }
  cat "$dir/result.txt"
}

echo
echo "=== without status polling"
run alone
echo
echo "=== with GET /api/admin/status every ${POLL}s"
run polled
alone=$(cat "$work/alone/result.txt")
polled=$(cat "$work/polled/result.txt")

value() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }
echo
printf '%-34s %16s %16s\n' "movers ($CLIENTS walkers)" "without polling" "with polling"
for key in p50_ms p99_ms max_ms server_cpu disconnects; do
  printf '%-34s %16s %16s\n' "$key" "$(value "$alone" "$key")" "$(value "$polled" "$key")"
done

echo
if [ ! -s "$work/polled/status.txt" ]; then
  echo "no status answer with all $CLIENTS walkers in the room"
  exit 1
fi
sort -n -k1,1 "$work/polled/status.txt" | awk '
{ t[NR] = $1 * 1000; size = $2 }
function pick(q,   i) { i = int(q * NR + 0.999999); if (i < 1) i = 1; if (i > NR) i = NR; return t[i] }
END {
  printf "status answers with every walker in the room: %d, body %d bytes\n", NR, size
  printf "status latency (ms): p50 %.1f  p99 %.1f  max %.1f\n", pick(0.5), pick(0.99), t[NR]
}'
