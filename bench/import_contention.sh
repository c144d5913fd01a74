#!/usr/bin/env bash
# CSV imports against the rest of the administration: starts velmora-room in the account
# mode with an empty account database, sends IMPORTS imports of ROWS new accounts each at
# once (POST /api/admin/accounts/import, the call that waits for its end), and asks
# GET /api/admin/status every POLL seconds until every import has answered or LIMIT
# seconds have passed. Prints what the imports were answered, how long the status took
# while they ran, and how many accounts the database holds at the end.
# With OLD_BUILD_DIR set, the binary built there runs the same and the two are printed
# side by side. Everything stays on 127.0.0.1 and every run ends by itself.
#
# Usage: bench/import_contention.sh
# Environment:
#   BUILD_DIR      build directory (default: build); the script builds velmora-room there
#   OLD_BUILD_DIR  a second build directory to compare with (its binary is used as it is)
#   IMPORTS        imports sent at once (default: 4)
#   ROWS           new accounts per import (default: 300; bcrypt makes each about 70 ms of a core)
#   POLL           seconds between two status requests (default: 0.25)
#   LIMIT          seconds after which a run stops waiting for the imports (default: 300)
#   BOOST          1 (default) runs with priority -10 when run as root (see lib.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

export BUILD_DIR=${BUILD_DIR:-build}
export OLD_BUILD_DIR=${OLD_BUILD_DIR:-}
export IMPORTS=${IMPORTS:-4}
export ROWS=${ROWS:-300}
export POLL=${POLL:-0.25}
export LIMIT=${LIMIT:-300}
export BOOST=${BOOST:-1}

if [ "${1:-}" != "--measure" ]; then
  echo "building velmora-room in $BUILD_DIR ..." >&2
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  nice -n 5 cmake --build "$BUILD_DIR" --target velmora-room -j2 >/dev/null
  exec setsid --wait "$0" --measure
fi

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
source bench/lib.sh
bench_priority
admin=$(random_secret admin)
echo "imports against the status: $IMPORTS imports of $ROWS new accounts at once, status every ${POLL}s, scheduling group: $priority"
echo "machine: $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"

# percentile FILE P: the P-th percentile (nearest rank) of the numbers in FILE, in ms.
percentile() {
  sort -g "$1" | awk -v p="$2" '{ v[NR] = $1 } END { if (!NR) { print "-"; exit } i = int((NR * p + 99) / 100); if (i < 1) i = 1; printf "%.0f", v[i] * 1000 }'
}

run() {
  local name=$1 bin=$2 port dir jar i
  port=$(free_port)
  dir=$work/$name
  mkdir -p "$dir"
  cat >"$dir/config.yaml" <<YAML
server:
  addr: 127.0.0.1:$port
  auth_mode: account
  user_db_path: $dir/users.db
  admin_password: $admin
  log_dir: ""
map:
  dir: $dir/maps
YAML
  server_bin=$bin
  start_server "$dir" "$port"
  jar=$dir/cookies
  curl -s -o /dev/null -c "$jar" -H 'X-Velmora-Admin: 1' -H 'Content-Type: application/json' \
    --data "{\"password\":\"$admin\"}" "http://127.0.0.1:$port/api/admin/login"

  local started
  started=$(date +%s.%N)
  local importers=()
  for i in $(seq "$IMPORTS"); do
    # {"csv": "login_id,display_name\n..."} with ids of this import only.
    awk -v n="$ROWS" -v k="$i" 'BEGIN { printf "{\"csv\":\"login_id,display_name\\n"; for (r = 1; r <= n; r++) printf "imp%d-%d,member %d %d\\n", k, r, k, r; printf "\"}" }' \
      >"$dir/import$i.json"
    curl -s -b "$jar" -H 'X-Velmora-Admin: 1' -H 'Content-Type: application/json' --max-time "$LIMIT" \
      --data-binary "@$dir/import$i.json" -o "$dir/import$i.out" -w '%{http_code} %{time_total}\n' \
      "http://127.0.0.1:$port/api/admin/accounts/import" >"$dir/import$i.code" 2>/dev/null &
    importers+=("$!")
  done
  bench_pids=("${importers[@]}")

  : >"$dir/status.txt"
  : >"$dir/status-failed.txt"
  local busy=1 line code seconds
  while [ "$busy" = 1 ]; do
    busy=0
    for i in "${importers[@]}"; do kill -0 "$i" 2>/dev/null && busy=1; done
    line=$(curl -s -b "$jar" -o /dev/null --max-time 30 -w '%{http_code} %{time_total}' \
      "http://127.0.0.1:$port/api/admin/status") || line="000 30"
    read -r code seconds <<<"$line"
    # An answer that did not come within 30 s counts as 30 s, and as a timeout.
    [ "$busy" = 1 ] && echo "$seconds" >>"$dir/status.txt"
    [ "$busy" = 1 ] && [ "$code" != 200 ] && echo "$code" >>"$dir/status-failed.txt"
    sleep "$POLL"
  done
  for i in "${importers[@]}"; do wait "$i" || true; done
  bench_pids=()
  local wall
  wall=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  stop_server

  local ok=0 busyAnswers=0 other=0 longest=0 c t
  for i in $(seq "$IMPORTS"); do
    read -r c t <"$dir/import$i.code" || { c=000; t=0; }
    case $c in
      200) ok=$((ok + 1)) ;;
      409) busyAnswers=$((busyAnswers + 1)) ;;
      *) other=$((other + 1)) ;;
    esac
    longest=$(awk -v a="$longest" -v b="$t" 'BEGIN { print (b > a ? b : a) }')
  done
  local accounts
  accounts=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM users").fetchone()[0])' \
    "$dir/users.db" 2>/dev/null || echo "-")
  echo "RESULT imports_ok=$ok imports_busy=$busyAnswers imports_other=$other longest_import_s=$longest" \
    "status_n=$(wc -l <"$dir/status.txt") status_failed=$(wc -l <"$dir/status-failed.txt") status_p50_ms=$(percentile "$dir/status.txt" 50)" \
    "status_p99_ms=$(percentile "$dir/status.txt" 99) status_max_ms=$(percentile "$dir/status.txt" 100)" \
    "wall_s=$wall accounts=$accounts" | tee "$dir/result.txt"
}

runs=()
names=()
if [ -n "$OLD_BUILD_DIR" ]; then
  echo
  echo "=== $OLD_BUILD_DIR"
  run old "$PWD/$OLD_BUILD_DIR/velmora-room"
  runs+=(old)
  names+=("$OLD_BUILD_DIR")
fi
echo
echo "=== $BUILD_DIR"
run new "$PWD/$BUILD_DIR/velmora-room"
runs+=(new)
names+=("$BUILD_DIR")

echo
printf '%-32s' ""
for n in "${names[@]}"; do printf ' %12s' "$n"; done
echo
for r in "${runs[@]}"; do cat "$work/$r/result.txt"; done | side_by_side \
  "imports_ok|imports_busy|imports_other|longest_import_s|status_n|status_failed|status_p50_ms|status_p99_ms|status_max_ms|wall_s|accounts" \
  "imports answered 200|imports answered 409 (busy)|imports answered otherwise|longest import answer (s)|status samples during imports|status not answered in 30 s|status p50 (ms)|status p99 (ms)|status max (ms)|until every import answered (s)|accounts in the database"
