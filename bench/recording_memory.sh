#!/usr/bin/env bash
# The main process's memory around a recording made by hand: the real program under its own
# Xvfb records a 1920x1080 window titled as the game (a moving pattern) through the X11 capture
# and the built-in encoder, driven through the loopback bridge. RSS and PSS of the program's own
# process are printed before the recording (settled), while it records, and after it stopped
# (settled again), with the after/before ratios: the recording's buffers are released when it
# ends, so they stay near 1. Without the release (for a comparison, run it with LD_PRELOAD of a
# library whose malloc_trim does nothing) the freed pages stay with the process.
#
#   bench/recording_memory.sh [BUILD_DIR] [RECORD_SECONDS] [SETTLE_SECONDS]
#
# BUILD_DIR defaults to "build" (it must hold brenx-kelvane and tests/capture/fake_game).
set -euo pipefail

build=${1:-build}
record=${2:-20}
settle=${3:-15}

program="$build/brenx-kelvane"
game="$build/tests/capture/fake_game"
for f in "$program" "$game"; do
  [[ -x $f ]] || { echo "recording_memory: $f is missing; build first" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/runtime" "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/brenx"
chmod 700 "$tmp/runtime"
setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$tmp/display" 2>/dev/null &
pids+=($!)
setsid dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$tmp/bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $tmp/display && -s $tmp/bus ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$tmp/display")"
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$tmp/bus")"

setsid "$game" VALORANT 1920 1080 >"$tmp/game" 2>&1 &
pids+=($!)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=recording-memory
env HOME="$tmp" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config" \
  XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" BRENX_DATA="$tmp/brenx" \
  BRENX_BRIDGE_PORT="$port" BRENX_BRIDGE_TOKEN="$token" \
  GDK_BACKEND=x11 NO_AT_BRIDGE=1 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
  setsid "$program" >"$tmp/out" 2>&1 </dev/null &
main=$!
pids+=("$main")

call() {
  curl -s --max-time 120 -H "X-Brenx-Token: $token" -H 'Content-Type: application/json' \
    -d '{}' "http://127.0.0.1:$port/ipc/$1"
}
for _ in $(seq 600); do call capture_status >/dev/null 2>&1 && break; sleep 0.1; done

kib() { awk -v k="$1:" '$1 == k { print $2; exit }' "/proc/$main/smaps_rollup"; }
# Prints one line of figures and keeps them in <name>_rss and <name>_pss.
report() {
  local rss pss
  rss=$(kib Rss)
  pss=$(kib Pss)
  printf '%-7s RSS %7.1f MiB  PSS %7.1f MiB\n' "$1" "$(bc -l <<<"$rss/1024")" "$(bc -l <<<"$pss/1024")"
  printf -v "$1_rss" '%s' "$rss"
  printf -v "$1_pss" '%s' "$pss"
}

sleep "$settle"
report before
call capture_start >/dev/null
sleep "$record"
report during
stopped=$(call capture_stop)
sleep "$settle"
report after
# PSS shares pages with every other process using the same libraries, so it moves with what
# else runs on the machine; RSS is the steadier of the two.
printf 'after/before: RSS %.2f, PSS %.2f (during/before: RSS %.2f)\n' \
  "$(bc -l <<<"$after_rss/$before_rss")" "$(bc -l <<<"$after_pss/$before_pss")" \
  "$(bc -l <<<"$during_rss/$before_rss")"
grep -o '"bytes":[0-9]*' <<<"$stopped" | sed 's/"bytes":/recorded bytes: /'
