#!/usr/bin/env bash
# Dismissals while the browsers close, then a shutdown: starts velmora-room with a
# throw-away configuration, joins CLIENTS browsers with tools/closestorm, has each of them
# send a close frame or a frame with a reserved opcode while an administrator changes the
# room password (which dismisses every one of them), then sends SIGTERM and times the exit.
# A server that is still running 15 s after SIGTERM counts as a hang (and is killed). RUNS
# rounds, each with a fresh server; prints the exit times and the number of hangs.
# Everything stays on 127.0.0.1.
#
# Usage: bench/close_storm.sh
# Environment:
#   BUILD_DIR  build directory (default: build); the script builds velmora-room and closestorm
#   CLIENTS    browsers per round (default: 150)
#   RUNS       rounds (default: 50)
#   SERVER     the server binary to try (default: the one in BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."

export BUILD_DIR=${BUILD_DIR:-build}
export CLIENTS=${CLIENTS:-150}
export RUNS=${RUNS:-50}

if [ "${1:-}" != "--measure" ]; then
  echo "building velmora-room and closestorm in $BUILD_DIR ..." >&2
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  nice -n 5 cmake --build "$BUILD_DIR" --target velmora-room closestorm -j2 >/dev/null
  exec "$0" --measure
fi

BOOST=0
source bench/lib.sh
server_bin=${SERVER:-$PWD/$BUILD_DIR/velmora-room}
storm_bin=$PWD/$BUILD_DIR/tools/closestorm

echo "close storm: $RUNS rounds of $CLIENTS dismissed browsers, then SIGTERM"
echo "machine: $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"

hangs=0
failed=0
times=()
for round in $(seq "$RUNS"); do
  dir=$work/round-$round
  mkdir -p "$dir/maps"
  port=$(free_port)
  password=$(random_secret room)
  admin=$(random_secret admin)
  cat >"$dir/config.yaml" <<YAML
server:
  addr: 127.0.0.1:$port
  room_password: $password
  admin_password: $admin
  max_participants: 1000
  log_dir: ""
map:
  dir: $dir/maps
YAML
  start_server "$dir" "$port"
  if ! "$storm_bin" --port "$port" --password "$password" --admin-password "$admin" --clients "$CLIENTS" \
      >"$dir/storm.txt" 2>&1; then
    failed=$((failed + 1))
    echo "round $round: the storm did not run: $(tail -1 "$dir/storm.txt")" >&2
  fi
  start=$(date +%s%N)
  kill -TERM "$server_pid"
  exited=0
  for _ in $(seq 150); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      exited=1
      break
    fi
    sleep 0.1
  done
  if [ "$exited" = 1 ]; then
    wait "$server_pid" 2>/dev/null || true
    times+=($((($(date +%s%N) - start) / 1000000)))
  else
    hangs=$((hangs + 1))
    echo "round $round: still running 15 s after SIGTERM" >&2
    tail -3 "$dir/server.log" >&2
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
done

sorted=$(printf '%s\n' "${times[@]}" | sort -n)
count=${#times[@]}
median=$(echo "$sorted" | sed -n "$(((count + 1) / 2))p")
echo "rounds:               $RUNS"
echo "storms not run:       $failed"
echo "hangs (>15 s):        $hangs"
echo "exit after SIGTERM:   min $(echo "$sorted" | head -1) ms, median ${median} ms, max $(echo "$sorted" | tail -1) ms"
