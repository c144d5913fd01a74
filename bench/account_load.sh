#!/usr/bin/env bash
# Accounts under load: N browsers sign in with their own accounts (first sign-in: the
# issued password is replaced through the server) and walk at 10 Hz; then they sign in
# again and walk while a CSV import of IMPORT new accounts runs against the same database
# (the velmora-accounts tool, at nice 10 as background work should be). Prints the sign-in
# rates and the movers' delivery latency with and without the import side by side, then
# SIGKILLs the import if it still runs and checks that the database holds all of it or none.
#
# Usage: bench/account_load.sh
# Environment: BUILD_DIR (build), N (500), IMPORT (10000), DURATION (40), WARMUP (5), MAP (08-park)
set -euo pipefail
cd "$(dirname "$0")/.."

export BUILD_DIR=${BUILD_DIR:-build}
N=${N:-500}
IMPORT=${IMPORT:-10000}
DURATION=${DURATION:-40}
WARMUP=${WARMUP:-5}
MAP=${MAP:-08-park}

echo "building velmora-room, loadgen and velmora-accounts in $BUILD_DIR ..." >&2
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
nice -n 5 cmake --build "$BUILD_DIR" --target velmora-room loadgen velmora-accounts -j2 >/dev/null
source bench/lib.sh

server_bin=$PWD/$BUILD_DIR/velmora-room
loadgen_bin=$PWD/$BUILD_DIR/tools/loadgen
tool=$PWD/$BUILD_DIR/velmora-accounts
import_pid=
cleanup() {
  [ -n "$import_pid" ] && pkill -9 -P "$import_pid" 2>/dev/null || true
  [ -n "$import_pid" ] && kill -9 "$import_pid" 2>/dev/null || true
  bench_cleanup
}
trap cleanup EXIT
since() { awk -v a="$(date +%s.%N)" -v b="$1" 'BEGIN { printf "%.1f", a - b }'; }

port=$(free_port)
db=$work/users.db
password=$(random_secret bench)

echo "accounts under load: $N walkers on $MAP, import of $IMPORT new accounts; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
{ echo "login_id,display_name"; for i in $(seq 0 $((N - 1))); do echo "walker$i,歩く人$i"; done; } >"$work/walkers.csv"
{ echo "login_id,display_name"; for i in $(seq 0 $((IMPORT - 1))); do echo "imported$i,取り込み$i"; done; } >"$work/import.csv"
t0=$(date +%s.%N)
"$tool" -db "$db" import "$work/walkers.csv" >"$work/issued.csv" 2>/dev/null
echo "created $N walker accounts in $(since "$t0") s"

cat >"$work/config.yaml" <<YAML
server:
  addr: 127.0.0.1:$port
  auth_mode: account
  user_db_path: $db
  max_participants: 4000
  log_dir: $work/logs
map:
  dir: $work/maps
YAML
start_server "$work" "$port"

run_loadgen() {
  "$loadgen_bin" --port "$port" --accounts "$work/$1-accounts.csv" --password "$password" --map "$MAP" --clients "$N" \
    --duration "$DURATION" --warmup "$WARMUP" --server-pid "$server_pid" --join-parallel 8 >"$work/$1.txt" 2>&1
}

echo
echo "=== run A: first sign-ins (issued password replaced), walking without an import"
cp "$work/issued.csv" "$work/a-accounts.csv"
run_loadgen a || true
grep -E '^(joined|account sign-ins)' "$work/a.txt" || cat "$work/a.txt"

echo
echo "=== run B: sign-ins with the new password, walking while $IMPORT accounts are imported"
sed 1d "$work/issued.csv" | cut -d, -f1 | sed "s/\$/,$password/" >"$work/b-accounts.csv"
run_loadgen b &
pid=$!
until grep -q '^joined' "$work/b.txt" 2>/dev/null; do sleep 0.2; kill -0 "$pid" 2>/dev/null || break; done
sleep 3  # the loadgen's settle time; the import starts with the walking
import_start=$(date +%s.%N)
(
  nice -n 10 "$tool" -db "$db" import "$work/import.csv" >/dev/null 2>"$work/import.err" && since "$import_start" >"$work/import.time"
) &
import_pid=$!
wait "$pid" || true
grep -E '^(joined|account sign-ins)' "$work/b.txt" || cat "$work/b.txt"
if [ -f "$work/import.time" ]; then
  echo "import finished $(cat "$work/import.time") s after it began: $(cat "$work/import.err")"
else
  echo "import still running after $(since "$import_start") s: SIGKILL"
  pkill -9 -P "$import_pid" 2>/dev/null || true
fi
wait "$import_pid" 2>/dev/null || true
import_pid=
rows=$("$tool" -db "$db" list | wc -l)
case $rows in
  "$N") echo "database after the import: $rows accounts (none of the import)";;
  "$((N + IMPORT))") echo "database after the import: $rows accounts (all of the import)";;
  *) echo "database after the import: $rows accounts - TORN IMPORT"; exit 1;;
esac

echo
printf '%s\n' "$(grep '^RESULT ' "$work/a.txt")" "$(grep '^RESULT ' "$work/b.txt")" | awk '
{ runs++; for (i = 2; i <= NF; i++) { split($i, kv, "="); val[runs, kv[1]] = kv[2] } }
END {
  split("clients|joined|join_s|frames_per_receiver|p50_ms|p99_ms|max_ms|server_cpu|loadavg", keys, "|")
  split("clients|joined|join time (s)|motion frames per receiver /s|p50 delivery (ms)|p99 delivery (ms)|max delivery (ms)|server CPU (cores)|load average (1 min)", names, "|")
  printf "%-32s %14s %14s\n", "", "A: no import", "B: importing"
  for (k = 1; k in keys; k++) printf "%-32s %14s %14s\n", names[k], val[1, keys[k]], val[2, keys[k]]
}'
