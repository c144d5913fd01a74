#!/usr/bin/env bash
# Starts the server with a local trial configuration in .run/ (made on the first run, kept
# afterwards) and prints where to open it and the passwords it uses.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/velmora-room}
dir=.run
config=$dir/config.yaml
mkdir -p "$dir"
chmod 700 "$dir"

random_password() { tr -dc 'A-Za-z0-9' </dev/urandom | head -c 16; }

if [ ! -f "$config" ]; then
  (umask 077 && cat >"$config") <<YAML
server:
  addr: 127.0.0.1:8080
  room_password: $(random_password)
  admin_password: $(random_password)
  log_dir: $dir/logs
  user_db_path: $dir/users.db
map:
  dir: $dir/maps
YAML
fi

# The administration page rewrites the file with quoted values: print them without quotes.
value() { sed -n "s/^  $1: *//p" "$config" | head -n 1 | sed 's/^"\(.*\)"$/\1/'; }
addr=$(value addr)
echo
echo "  べるもらルーム (trial configuration: $config)"
echo "  open:            http://${addr:-127.0.0.1:8080}/"
echo "  administration:  http://${addr:-127.0.0.1:8080}/admin"
echo "  room password:   $(value room_password)"
echo "  admin password:  $(value admin_password)"
echo "  stop with Ctrl+C"
echo
exec "$binary" -config "$config"
