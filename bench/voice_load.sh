#!/usr/bin/env bash
# Voice load: for each run, starts velmora-room with a throw-away configuration (capacity
# 4000, a random room password, speaker limits high enough for the run, two test maps in a
# temp directory), drives it with tools/voiceload (N listeners and S speakers, each with a
# WebRTC peer; the speakers send 50 RTP packets a second) and prints the figures of all
# runs side by side. Everything stays on 127.0.0.1 (as root, in a network namespace of its
# own that has nothing but loopback) and every run ends by itself.
#
# Usage: bench/voice_load.sh [RUN ...]     RUN = LISTENERSxSPEAKERS, with a trailing "s" when
#                                          the speakers stand on a stage (default: 100x4 250x1s)
# Environment:
#   BUILD_DIR  build directory (default: build); the script builds velmora-room and voiceload
#   DURATION   measured seconds per run (default: 20)
#   WARMUP     seconds after every pair is flowing, before measuring (default: 8; the
#              quality tiers ask large audiences for other packets after 5 s)
#   LOOPS      ICE loop threads of voiceload (default: 2)
#   PROBES     listeners of voiceload on an ICE loop of their own (default: 4)
#   IDLE       seconds of server CPU read with every peer up and nobody sending (default: 5)
#   BOOST      1 (default) runs the server and voiceload in a scheduling group of their own
#              with priority -10 when run as root, so that other work on the machine does not
#              decide the result; 0 leaves priorities alone
#   LOGS       a directory to keep each run's server log and voiceload output in (default: none)
#   NETNS      1 (default) runs everything in a new network namespace when root can make
#              one (the server's peers then gather on loopback only, and its lookups of
#              public STUN servers fail at once); 0 uses the machine's own
set -euo pipefail
cd "$(dirname "$0")/.."

export BUILD_DIR=${BUILD_DIR:-build}
export DURATION=${DURATION:-20}
export WARMUP=${WARMUP:-8}
export LOOPS=${LOOPS:-2}
export PROBES=${PROBES:-4}
export IDLE=${IDLE:-5}
export BOOST=${BOOST:-1}
export NETNS=${NETNS:-1}

case "${1:-}" in
--measure | --measure-netns) ;;
*)
  echo "building velmora-room and voiceload in $BUILD_DIR ..." >&2
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  nice -n 10 cmake --build "$BUILD_DIR" --target velmora-room voiceload -j2 >/dev/null
  # A session of its own, so that the priority below applies to the benchmark alone.
  if [ "$NETNS" = 1 ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
    unshare -n true 2>/dev/null; then
    exec setsid --wait unshare -n "$0" --measure-netns "$@"
  fi
  exec setsid --wait "$0" --measure "$@"
  ;;
esac
where=host
if [ "$1" = --measure-netns ]; then
  ip link set lo up
  where="a network namespace with loopback only"
fi
shift
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(100x4 250x1s)
for run in "${runs[@]}"; do
  if ! [[ $run =~ ^[0-9]+x[0-9]+s?$ ]]; then
    echo "bad run '$run': LISTENERSxSPEAKERS, optionally followed by s (stage)" >&2
    exit 2
  fi
done

source bench/lib.sh
bench_priority
server_bin=$PWD/$BUILD_DIR/velmora-room
voiceload_bin=$PWD/$BUILD_DIR/tools/voiceload

# The floor: no zones and a voice radius that covers the whole map, so every listener hears
# every speaker. The stage: one announcement zone, heard on the whole map.
write_maps() {
  mkdir -p "$1/rooms/voice-floor" "$1/rooms/voice-stage"
  cat >"$1/rooms/voice-floor/map.json" <<'JSON'
{"name": "voice floor", "background": "stock-blank.svg", "width": 1200, "height": 800,
 "spawn": {"x": 600, "y": 400}, "voice_radius": 5000, "zones": []}
JSON
  cat >"$1/rooms/voice-stage/map.json" <<'JSON'
{"name": "voice stage", "background": "stock-blank.svg", "width": 1200, "height": 800,
 "spawn": {"x": 600, "y": 600}, "voice_radius": 150,
 "zones": [{"id": "stage", "type": "announcement", "x": 450, "y": 40, "w": 300, "h": 120, "label": "stage"}]}
JSON
}

password=$(random_secret bench)
echo "voice load: ${DURATION}s measured after ${WARMUP}s warm-up, $LOOPS ICE loops in voiceload, scheduling group: $priority, on $where"
echo "machine: $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"

results=()
for run in "${runs[@]}"; do
  listeners=${run%%x*}
  rest=${run#*x}
  speakers=${rest%s}
  stage=0
  map=voice-floor
  if [ "$rest" != "$speakers" ]; then
    stage=1
    map=voice-stage
  fi
  # Limits that never mute anybody in these runs.
  speaker_limit=$((speakers > 64 ? speakers : 64))
  podium_limit=$((stage == 1 ? speakers : 1))
  port=$(free_port)
  dir=$work/run-$run
  mkdir -p "$dir"
  write_maps "$dir/maps"
  cat >"$dir/config.yaml" <<YAML
server:
  addr: 127.0.0.1:$port
  room_password: $password
  max_participants: 4000
  speaker_limit: $speaker_limit
  podium_limit: $podium_limit
  log_dir: ""
map:
  dir: $dir/maps
YAML
  start_server "$dir" "$port"
  echo
  echo "=== $listeners listeners, $speakers speakers$([ $stage = 1 ] && echo " on the stage")"
  "$voiceload_bin" --port "$port" --password "$password" --map "$map" --listeners "$listeners" --speakers "$speakers" \
    --stage "$stage" --duration "$DURATION" --warmup "$WARMUP" --loops "$LOOPS" --probes "$PROBES" --idle "$IDLE" --server-pid "$server_pid" |
    tee "$dir/voiceload.txt" || true
  results+=("$(grep '^RESULT ' "$dir/voiceload.txt" || echo "RESULT listeners=$listeners speakers=$speakers stage=$stage")")
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "the server is gone; the end of its log:"
    tail -n 30 "$dir/server.log"
  fi
  if [ -n "${LOGS:-}" ]; then
    mkdir -p "$LOGS/run-$run"
    cp "$dir/server.log" "$dir/voiceload.txt" "$LOGS/run-$run/"
  fi
  stop_server
done

# The runs side by side.
echo
printf '%s\n' "${results[@]}" | side_by_side \
  "listeners|speakers|stage|joined|connected|up_s|sent_per_s|forwarded_per_s|loss_pct|pairs_missing|p50_ms|p99_ms|max_ms|probe_p50_ms|probe_p99_ms|probe_max_ms|server_cpu|server_idle_cpu|server_us_per_pkt|server_us_above_idle|server_wait|tool_cpu|tool_wait|quality_bitrate|quality_ms|offers_in_window|closed|force_mutes|disconnects|late_ticks|rss_idle_kib|rss_voice_kib|loadavg" \
  "listeners|speakers|on a stage|joined|peers connected|voice up after (s)|packets sent /s|packets forwarded /s|loss (%)|pairs that got nothing|p50 delay (ms)|p99 delay (ms)|max delay (ms)|p50 delay at probes (ms)|p99 delay at probes (ms)|max delay at probes (ms)|server CPU (cores)|server CPU, nobody sending|server CPU per packet (us)|same, above nobody sending|server run-queue wait (s/s)|voiceload CPU (cores)|voiceload run-queue wait (s/s)|bitrate asked (bit/s)|packet length asked (ms)|offers in the window|closed notices|force mutes|disconnects|sender ticks skipped|server RSS before voice (KiB)|server RSS peak (KiB)|load average (1 min)"
