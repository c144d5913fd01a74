#!/usr/bin/env bash
# Checks the lock rules of the room hub, its WebSocket side, the account store, the activity
# log, the administration handler and the HTTP server's per-address connection count with
# Clang's thread-safety analysis: members marked GUARDED_BY(mu) touched without the lock,
# "Locked" functions called without it, locks taken twice. Syntax only: nothing is built.
# Usage: tools/check-locks.sh [files...]
set -euo pipefail
cd "$(dirname "$0")/.."

files=("$@")
if ((${#files[@]} == 0)); then
  mapfile -t files < <(ls src/hub/*.cpp src/room_ws/*.cpp src/accounts/*.cpp src/activity/*.cpp src/admin/*.cpp src/http/accept_limits.cpp)
fi

# Debian's clang 14 cannot parse libstdc++ 12's <expected>; the fuzz targets' stand-in serves.
flags=(-std=c++2b -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror=thread-safety
       -Wno-unknown-warning-option -DBOOST_ASIO_NO_DEPRECATED
       -Itests/fuzz/compat -Isrc)

status=0
for f in "${files[@]}"; do
  if ! clang++ "${flags[@]}" "$f"; then
    echo "check-locks: $f" >&2
    status=1
  fi
done
if ((status == 0)); then echo "check-locks: ${#files[@]} files, lock rules hold"; fi
exit $status
