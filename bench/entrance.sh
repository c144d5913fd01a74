#!/usr/bin/env bash
# The entrance under silent sockets (bench/entrance.py): for each count, that many silent
# upgrades from one address, then the wait of a browser from another address for its
# "ready". Runs against this tree's build and, with OLD_BUILD_DIR, against another build
# too, side by side. Everything stays on 127.0.0.1.
#
# Usage: bench/entrance.sh [N ...]        (default: 4 32 264)
# Environment:
#   BUILD_DIR      build directory (default: build); the script builds velmora-room
#   OLD_BUILD_DIR  a second build directory to compare against (optional)
set -euo pipefail
cd "$(dirname "$0")/.."

export BUILD_DIR=${BUILD_DIR:-build}
if [ "${1:-}" != "--measure" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  nice -n 5 cmake --build "$BUILD_DIR" --target velmora-room -j2 >/dev/null
  exec "$0" --measure "$@"
fi
shift
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(4 32 264)

BOOST=0
source bench/lib.sh
echo "entrance: silent upgrades from 127.0.0.2, then one browser from 127.0.0.9"

run_build() {
  local bin=$1 name=$2 port
  port=$(free_port)
  mkdir -p "$work/$name/maps"
  cat >"$work/$name/config.yaml" <<YAML
server:
  addr: 127.0.0.1:$port
  room_password: $(random_secret bench)
  log_dir: ""
map:
  dir: $work/$name/maps
YAML
  server_bin=$bin
  start_server "$work/$name" "$port"
  python3 bench/entrance.py "$port" "${counts[@]}" | tee "$work/$name.txt"
  stop_server
}

run_build "$PWD/$BUILD_DIR/velmora-room" new
names="this build"
if [ -n "${OLD_BUILD_DIR:-}" ]; then
  run_build "$OLD_BUILD_DIR/velmora-room" old
  names="$names|$OLD_BUILD_DIR"
fi
echo
for n in "${counts[@]}"; do
  echo "--- $n silent upgrades"
  for f in "$work/new.txt" ${OLD_BUILD_DIR:+"$work/old.txt"}; do grep "silent=$n " "$f"; done |
    side_by_side "newcomer_status|newcomer_ready_ms|newcomer_worst_position|silent_refused" \
      "upgrade status|ready after (ms)|worst position told|silent upgrades refused"
done
echo "(columns: $names)"
