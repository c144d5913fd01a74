#!/usr/bin/env bash
# What a connection flood leaves of the HTTP server for everybody else. Starts velmora-room
# with a throw-away configuration (an admin password, one administrator map whose
# background is a large file) and runs bench/connection_flood three times:
#   capped    the default server.max_connections_per_ip (256)
#   open      no cap (0)
#   open-4k   no cap (0), and the server may open 4096 descriptors only
# The server may open 65536 descriptors (or the hard limit, when that is lower) in the
# first two. Each run: STALLED clients (from 127.0.0.2 and 127.0.0.3) ask for the 64 MiB
# background with a 2 KiB receive buffer and never read; then IDLE keep-alive connections
# (from the same two addresses, one client process each) ask GET /api/config once and
# stay; then 127.0.0.4 asks PROBES small
# requests, each on a new connection, and the time until each whole answer is printed
# with the server's descriptors and memory, and the "[WARN]" lines it wrote. The capped run
# also waits STALL_WAIT seconds and counts the stalled readers the server dropped (it gives
# up on a write that makes no progress for 60 s).
# Everything stays on 127/8 and every run ends by itself.
#
# Usage: bench/connection_flood.sh
# Environment:
#   BUILD_DIR   build directory (default: build); the script builds velmora-room and the tool
#   IDLE        idle connections (default: 20000)
#   STALLED     stalled readers (default: 50)
#   PROBES      requests from the third address (default: 50)
#   STALL_WAIT  seconds to wait for the stalled readers to be dropped (default: 65; 0: skip)
#   BOOST       1 (default) runs with priority -10 when run as root (see room_load.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

export BUILD_DIR=${BUILD_DIR:-build}
export IDLE=${IDLE:-20000}
export STALLED=${STALLED:-50}
export PROBES=${PROBES:-50}
export STALL_WAIT=${STALL_WAIT:-65}
export BOOST=${BOOST:-1}

if [ "${1:-}" != "--measure" ]; then
  echo "building velmora-room and connection_flood in $BUILD_DIR ..." >&2
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  nice -n 5 cmake --build "$BUILD_DIR" --target velmora-room connection_flood -j2 >/dev/null
  exec setsid --wait "$0" --measure
fi

command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
source bench/lib.sh  # raises this shell's open-file limit to 65536
bench_priority
server_bin=$PWD/$BUILD_DIR/velmora-room
flood_bin=$PWD/$BUILD_DIR/bench/connection_flood
admin=$(random_secret admin)
echo "connection flood: $IDLE idle connections and $STALLED stalled readers from 127.0.0.2 and 127.0.0.3, $PROBES probes from 127.0.0.4, scheduling group: $priority"
server_nofile=$(ulimit -Hn)
if [ "$server_nofile" = unlimited ] || [ "$server_nofile" -gt 65536 ]; then server_nofile=65536; fi
echo "machine: $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg), open-file limit $(ulimit -n) per client process, $server_nofile for the server"

run() {
  local name=$1 cap=$2 nofile=$3 wait=$4 port dir cookie
  port=$(free_port)
  dir=$work/$name
  mkdir -p "$dir/maps/rooms/flood"
  # A sparse 64 MiB file as the map's background: much more than the socket buffers hold.
  truncate -s 64M "$dir/maps/big.png"
  cat >"$dir/maps/rooms/flood/map.json" <<'JSON'
{"name": "Flood", "background": "big.png", "width": 1000, "height": 1000,
 "spawn": {"x": 500, "y": 500}, "voice_radius": 200,
 "zones": [{"id": "start", "type": "spawn", "x": 400, "y": 400, "w": 200, "h": 200}]}
JSON
  cat >"$dir/config.yaml" <<YAML
server:
  addr: 127.0.0.1:$port
  admin_password: $admin
  log_dir: ""
  max_connections_per_ip: $cap
map:
  dir: $dir/maps
YAML
  (ulimit -n "$nofile" && start_server "$dir" "$port" && echo "$server_pid" >"$dir/pid" && wait "$server_pid") &
  bench_pids+=($!)
  for _ in $(seq 100); do [ -s "$dir/pid" ] && port_open "$port" && break; sleep 0.1; done
  server_pid=$(cat "$dir/pid")
  cookie=$(curl -s -o /dev/null -c - -H 'X-Velmora-Admin: 1' -H 'Content-Type: application/json' \
    --data "{\"password\":\"$admin\"}" "http://127.0.0.1:$port/api/admin/login" |
    awk '$6 == "velmora_admin_session" { print $6 "=" $7 }')
  [ -n "$cookie" ] || { echo "login failed" >&2; cat "$dir/server.log" >&2; exit 1; }
  "$flood_bin" --port "$port" --idle "$IDLE" --stalled "$STALLED" --probes "$PROBES" \
    --stalled-target "/api/admin/maps/big.png?map=flood" --header "Cookie: $cookie" \
    --server-pid "$server_pid" --stall-wait "$wait" >"$dir/flood.txt" 2>&1 || true
  stop_server
  grep '^RESULT ' "$dir/flood.txt" >"$dir/result.txt" || {
    echo "connection_flood failed:" >&2
    cat "$dir/flood.txt" >&2
    exit 1
  }
  echo "$(cat "$dir/result.txt") warn_lines=$(grep -c '\[WARN\]' "$dir/server.log" || true)" >"$dir/result.txt"
  cat "$dir/result.txt"
  grep '\[WARN\]' "$dir/server.log" | head -3 || true
}

echo
echo "=== capped (server.max_connections_per_ip 256), $server_nofile descriptors"
run capped 256 "$server_nofile" "$STALL_WAIT"
echo
echo "=== no cap, $server_nofile descriptors"
run open 0 "$server_nofile" 0
echo
echo "=== no cap, 4096 descriptors"
run open-4k 0 4096 0

echo
printf '%-32s %12s %12s %12s\n' "" capped open open-4k
cat "$work/capped/result.txt" "$work/open/result.txt" "$work/open-4k/result.txt" | side_by_side \
  "open_s|stalled_open|idle_established|idle_answered|idle_waiting|idle_dropped|server_fds|server_rss_kb|probe_failed|probe_p50_ms|probe_p99_ms|probe_max_ms|warn_lines|stalled_dropped_after_${STALL_WAIT}s|server_fds_after_${STALL_WAIT}s" \
  "seconds to open all|stalled readers open|idle connections made|idle: answered, open|idle: unanswered, open|idle: closed by server|server descriptors|server memory (kB)|probes lost (5 s)|probe p50 (ms)|probe p99 (ms)|probe max (ms)|[WARN] lines|stalled dropped after ${STALL_WAIT}s|server descriptors then"
