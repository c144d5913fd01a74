# What the load benchmarks share: their priority, a throw-away work directory, a server on
# a free port of 127.0.0.1, and the table of runs side by side. Sourced from the repository
# root; sets `work` (removed on exit) and `server_pid` (the running server, stopped on exit).
# Other processes a script starts go into `bench_pids` to be stopped on exit as well.

# Runs everything that follows in the caller's session with priority -10 when run as root
# (the caller has re-entered itself through setsid), so that other work on the machine (for
# example compilers) does not decide the result. Sets `priority` for the report.
bench_priority() {
  if [ "${BOOST:-1}" = 1 ] && [ "$(id -u)" = 0 ] && [ -w /proc/self/autogroup ]; then
    echo -10 >/proc/self/autogroup 2>/dev/null || true
  fi
  priority=$(cat /proc/self/autogroup 2>/dev/null || echo "(no autogroup)")
}

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
server_pid=
bench_pids=()

stop_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do stop_pid "$pid"; done
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap bench_cleanup EXIT

# A random secret for a throw-away configuration, e.g. `random_secret bench`.
random_secret() { echo "$1-$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')"; }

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

# Whether process $1 holds a socket listening on TCP port $2 (IPv4 or IPv6): the socket
# inodes of that port from /proc/net/tcp*, looked for among the process's descriptors.
pid_listens_on() {
  local pid=$1 port inodes fd target
  port=$(printf '%04X' "$2")
  inodes=$(awk -v port=":$port" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  [ -n "$inodes" ] || return 1
  for fd in /proc/"$pid"/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    case $target in
      socket:\[*\]) grep -qxF "${target:8:-1}" <<<"$inodes" && return 0 ;;
    esac
  done
  return 1
}

# start_server DIR PORT: runs the server binary ($server_bin) in DIR with DIR/config.yaml,
# its output in DIR/server.log, and waits (10 s at most) until that very process listens
# on PORT. A server that ends (its bind failed) or a port that something else holds is a
# failure: the benchmark must not measure another program.
start_server() {
  local dir=$1 port=$2
  (cd "$dir" && exec "$server_bin" -config config.yaml >server.log 2>&1) &
  server_pid=$!
  for _ in $(seq 100); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      break
    fi
    if pid_listens_on "$server_pid" "$port" && port_open "$port"; then
      return
    fi
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    echo "server (pid $server_pid) did not listen on port $port within 10 s:" >&2
  else
    local status=0
    wait "$server_pid" 2>/dev/null || status=$?
    echo "server ended with status $status before listening on port $port:" >&2
    server_pid=
  fi
  cat "$dir/server.log" >&2
  exit 1
}

stop_server() {
  stop_pid "$server_pid"
  server_pid=
}

# side_by_side "key|key|..." "name|name|...": the RESULT lines on stdin (key=value words),
# one column per run, one row per key under its name; "-" where a run lacks the key.
side_by_side() {
  awk -v keylist="$1" -v namelist="$2" '
function v(run, key,   r) { r = val[run, key]; return r == "" ? "-" : r }
{
  runs++
  for (i = 2; i <= NF; i++) { split($i, kv, "="); val[runs, kv[1]] = kv[2] }
}
END {
  split(keylist, keys, "|")
  split(namelist, names, "|")
  for (k = 1; k in keys; k++) {
    printf "%-32s", names[k]
    for (r = 1; r <= runs; r++) printf " %12s", v(r, keys[k])
    printf "\n"
  }
}'
}
