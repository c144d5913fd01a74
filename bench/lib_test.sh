#!/usr/bin/env bash
# start_server of bench/lib.sh must wait for its own server: a second server on a port the
# first one holds fails to bind and ends, and that is a failure to start, not a run against
# the first server.
#
# Usage: bench/lib_test.sh SERVER_BINARY
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# = 1 ] && [ -x "$1" ] || { echo "usage: $0 SERVER_BINARY" >&2; exit 2; }

source bench/lib.sh
server_bin=$1

# make_dir NAME PORT: a throw-away configuration listening on PORT.
make_dir() {
  local dir=$work/$1
  mkdir -p "$dir"
  cat >"$dir/config.yaml" <<YAML
server:
  addr: 127.0.0.1:$2
  room_password: $(random_secret room)
  log_dir: ""
map:
  dir: $dir/maps
YAML
  echo "$dir"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

port=$(free_port)

# The first server starts and is the one listening.
first=$(make_dir first "$port")
start_server "$first" "$port"
first_pid=$server_pid
pid_listens_on "$first_pid" "$port" || fail "start_server returned, but its server does not listen on $port"

# The second one cannot bind: start_server fails and says why, and the first is untouched.
second=$(make_dir second "$port")
if (start_server "$second" "$port") 2>"$work/second.err"; then
  fail "start_server took the first server's port for the second server's"
fi
grep -q "server ended with status .* before listening on port $port" "$work/second.err" ||
  fail "no reason given: $(cat "$work/second.err")"
grep -q "address already in use" "$work/second.err" || fail "the server's own words are missing: $(cat "$work/second.err")"
kill -0 "$first_pid" 2>/dev/null || fail "the first server is gone"
pid_listens_on "$first_pid" "$port" || fail "the first server no longer listens"

# A process that is not listening at all is never taken for one that is.
pid_listens_on $$ "$port" && fail "this shell is taken for the listener"

echo "PASS: start_server waits for its own server"
