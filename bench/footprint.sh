#!/usr/bin/env bash
# The program's footprint, next to a minimal WebKitGTK window measured the same way in the same
# run: each runs under its own Xvfb and session bus with fresh home folders, is brought into the
# state measured and left to settle, and then its whole process tree (the program, its web and
# network processes) is measured: the proportional set size (PSS) at the end, and the CPU time
# used over the measuring window as a share of one core. The window is shown in every state.
# Both settle and are measured over the same window, and neither ends before both were measured.
#
#   bench/footprint.sh [BUILD_DIR] [MEASURE_SECONDS] [SETTLE_SECONDS] [STATE...]
#
# States (all by default):
#   first    a new user's first start: brenx-kelvane with no stored session, the sign-in form
#   synced   after a sync round over 30 new matches, idle
#   syncing  while that sync runs (the service holds each answer to an upload 15 s; keep
#            SETTLE_SECONDS + MEASURE_SECONDS under about 60)
#   ingame   in a match, the window on its first pane
#   recorded after the sync, a match recorded from start to end and handed on: a window titled as
#            the game (tests/capture/fake_game, 1920x1080, outside the measured tree) plays a
#            tone through a PulseAudio server of the benchmark's own; the program, with
#            automatic recording and the game's sound switched on, records the match through
#            the X11 capture for RECORD_SECONDS (environment, default 30); the match ends, the
#            user asks for a sync, the match syncs and the clip cutter takes the recording. The
#            game stays open, as in the menus.
# The states after the first run the program of the page tests (tests/ui/brenx_ui_app: the real
# program pointed at fakes of Riot and the service on loopback), signed in and opted in through
# its loopback bridge by bench/footprint_drive.mjs. The fakes run in a process of their own, beside
# the measured tree and not counted in it: they stand in for Riot and the service, which are not
# the program (after the sync they hold the 30 match documents they serve, about 50 MiB); their
# own size is shown on a line of its own. BUILD_DIR defaults to "build" and must hold
# brenx-kelvane, tests/ui/brenx_ui_app, tests/capture/fake_game and bench/bench_minimal_webview.
set -euo pipefail

build=${1:-build}
measure=${2:-60}
settle=${3:-20}
shift $(($# < 3 ? $# : 3))
states=("$@")
((${#states[@]})) || states=(first synced syncing ingame recorded)
record_seconds=${RECORD_SECONDS:-30}

here=$(cd "$(dirname "$0")" && pwd)
program="$build/brenx-kelvane"
faked="$build/tests/ui/brenx_ui_app"
minimal="$build/bench/bench_minimal_webview"
game="$build/tests/capture/fake_game"
for f in "$program" "$faked" "$minimal" "$game"; do
  [[ -x $f ]] || { echo "footprint: $f is missing; build first" >&2; exit 1; }
done
tick=$(getconf CLK_TCK)

# Every process below $1, itself included.
tree() {
  local all
  all=$(ps -e -o pid=,ppid=)
  awk -v root="$1" '
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      keep[root] = 1; changed = 1
      while (changed) {
        changed = 0
        for (i in pids) { p = pids[i]; if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      }
      for (p in keep) print p
    }' <<<"$all"
}

# User and system CPU ticks of one process (0 once it is gone).
ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  # The fields after the command name, which may hold spaces: utime and stime are 12th and 13th.
  awk '{ print $12 + $13 }' <<<"${stat##*) }"
}

pss_kib() { awk '/^Pss:/ { print $2; exit }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

tree_ticks() {
  local sum=0 p
  for p in $(tree "$1"); do sum=$((sum + $(ticks "$p"))); done
  echo "$sum"
}

# Runs one program in its own desktop, brought into STATE ("" for none) through its bridge, and
# prints: name, tree PSS (MiB), main PSS (MiB), process count, CPU (% of a core), and a line per
# process. Extra variables for the program come as NAME=VALUE words before it.
measure_one() {
  local name=$1 state=$2
  shift 2
  local vars=()
  while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
  local port token
  port=$(free_port)
  token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  local tmp
  tmp=$(mktemp -d)
  mkdir -p "$tmp/runtime" "$tmp/config" "$tmp/data" "$tmp/cache"
  chmod 700 "$tmp/runtime"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$tmp/display" 2>/dev/null &
  local xpid=$!
  # The bus's own output, and that of the services it starts (the accessibility registry), goes
  # nowhere: this function's output is the figures alone.
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$tmp/bus" >/dev/null 2>&1 &
  local bpid=$!
  for _ in $(seq 100); do [[ -s $tmp/display && -s $tmp/bus ]] && break; sleep 0.1; done
  # The game's window, with its sound, on this program's screen: not part of the program.
  local gpid=""
  if [[ $state == recorded ]]; then
    DISPLAY=":$(head -n1 "$tmp/display")" PULSE_SERVER="$sound_server" \
      "$game" VALORANT 1920 1080 "$work/game.wav" >"$tmp/game" 2>&1 </dev/null &
    gpid=$!
    for _ in $(seq 100); do grep -qs '^window ' "$tmp/game" && break; sleep 0.1; done
  fi
  env -u BRENX_DATA HOME="$tmp" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config" \
    XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
    DISPLAY=":$(head -n1 "$tmp/display")" DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$tmp/bus")" \
    GDK_BACKEND=x11 NO_AT_BRIDGE=1 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
    BRENX_BRIDGE_PORT="$port" BRENX_BRIDGE_TOKEN="$token" "${vars[@]}" \
    "$@" >"$tmp/out" 2>&1 </dev/null &
  local pid=$!
  if [[ -n $state ]] &&
    ! node "$here/footprint_drive.mjs" "$port" "$token" "$state" "$fakes_pid" "$record_seconds" >&2; then
    for p in $(tree "$pid"); do kill "$p" 2>/dev/null || true; done
    [[ -z $gpid ]] || kill -- "$gpid" $(tree "$gpid") 2>/dev/null || true
    kill "$bpid" "$xpid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$tmp"
    echo "$name failed"
    : >"$work/driven.$name"
    : >"$work/measured.$name"
    return
  fi
  # Both settle and measure over the same time: the program's drive can take minutes.
  both "driven" 6000
  sleep "$settle"
  local before after p
  declare -A start
  for p in $(tree "$pid"); do start[$p]=$(ticks "$p"); done
  # The main process's threads too, to tell which of them works while idle.
  declare -A tstart
  for t in /proc/"$pid"/task/*; do tstart[${t##*/}]=$(ticks "$pid/task/${t##*/}"); done
  before=$(tree_ticks "$pid")
  sleep "$measure"
  after=$(tree_ticks "$pid")
  local total=0 count=0 main lines="" kib used
  for p in $(tree "$pid"); do
    kib=$(pss_kib "$p")
    total=$((total + kib))
    count=$((count + 1))
    used=$(($(ticks "$p") - ${start[$p]:-0}))
    lines+=$(printf '    %-28s %8.1f MiB %8.2f %%' "$(cat "/proc/$p/comm" 2>/dev/null || echo "?") ($p)" \
      "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" \
      "$(awk -v u="$used" -v t="$tick" -v s="$measure" 'BEGIN { print u / t / s * 100 }')")$'\n'
  done
  for t in /proc/"$pid"/task/*; do
    used=$(($(ticks "$pid/task/${t##*/}") - ${tstart[${t##*/}]:-0}))
    ((used > 0)) && lines+=$(printf '      thread %-21s %21.2f %%' "$(cat "$t/comm" 2>/dev/null)" \
      "$(awk -v u="$used" -v t="$tick" -v s="$measure" 'BEGIN { print u / t / s * 100 }')")$'\n'
  done
  main=$(pss_kib "$pid")
  # The other run shares libraries with this one: while it lives, each holds half of their
  # pages, and once it ended this one would hold them whole. Neither ends before both measured.
  both "measured" 600
  printf '%-26s %9.1f %10.1f %10d %18.2f\n' "$name" \
    "$(awk -v k="$total" 'BEGIN { print k / 1024 }')" "$(awk -v k="$main" 'BEGIN { print k / 1024 }')" \
    "$count" "$(awk -v a="$after" -v b="$before" -v t="$tick" -v s="$measure" \
      'BEGIN { print (a - b) / t / s * 100 }')"
  printf '%s' "$lines"
  for p in $(tree "$pid"); do kill "$p" 2>/dev/null || true; done
  wait "$pid" 2>/dev/null || true
  [[ -z $gpid ]] || kill -- $(tree "$gpid") 2>/dev/null || true
  kill "$bpid" "$xpid" 2>/dev/null || true
  wait "$bpid" "$xpid" 2>/dev/null || true
  rm -rf "$tmp"
}

# Marks this run (the caller's $name) as having reached STEP, and waits until the other has
# reached it too, at most TENTHS tenths of a second.
both() {
  : >"$work/$1.$name"
  for _ in $(seq "$2"); do
    [[ -e $work/$1.brenx-kelvane && -e $work/$1.minimal-webkitgtk ]] && return
    sleep 0.1
  done
}

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })'
}

# The figures of the line that starts with NAME: "PSS CPU", or nothing.
figures() {
  awk -v n="$1" '$1 == n && NF >= 5 && $2 ~ /^[0-9.]+$/ && $5 ~ /^[0-9.]+$/ { print $2, $5; exit }' "$2"
}

work=$(mktemp -d)
fakes_pid=""
sound_pid=""
sound_server=""
trap '[[ -z $fakes_pid ]] || kill "$fakes_pid" 2>/dev/null; [[ -z $sound_pid ]] || kill "$sound_pid" 2>/dev/null
  rm -rf "$work"' EXIT

# A sound server of the benchmark's own, with one null output, for the game's sound.
start_sound_server() {
  local dir="$work/pulse"
  mkdir -p "$dir"
  printf '%s\n' "load-module module-null-sink sink_name=out" "set-default-sink out" \
    "load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1" >"$dir/bench.pa"
  HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/rt" pulseaudio -n --daemonize=no \
    --exit-idle-time=-1 -F "$dir/bench.pa" --use-pid-file=false --disable-shm=true \
    >/dev/null 2>&1 </dev/null &
  sound_pid=$!
  sound_server="unix:$dir/native"
  for _ in $(seq 100); do PULSE_SERVER=$sound_server pactl info >/dev/null 2>&1 && return; sleep 0.1; done
  echo "footprint: the sound server did not start" >&2
  exit 1
}
# The faked program reaches its fakes on loopback, with no proxy in the way, and seals its session
# with the per-user key file as the page tests do.
faked_env=(https_proxy= HTTPS_PROXY= DBUS_SESSION_BUS_ADDRESS= BRENX_UI_FAKES_AT="$work/fakes.json")
echo "Footprint, window shown: settle ${settle} s, then CPU over ${measure} s and PSS at the end."
for state in "${states[@]}"; do
  case $state in
    first) run=("$program") drive="" fakes=() ;;
    synced) run=("${faked_env[@]}" "$faked") drive=synced fakes=(BRENX_UI_RIOT=1 BRENX_UI_MATCHES=30) ;;
    # Each upload of five matches is answered after 15 s (under the program's 20 s time-out):
    # the sync lasts about a minute and a half.
    syncing) run=("${faked_env[@]}" "$faked") drive=syncing
      fakes=(BRENX_UI_RIOT=1 BRENX_UI_MATCHES=30 BRENX_UI_SYNC_DELAY_MS=15000) ;;
    ingame) run=("${faked_env[@]}" "$faked") drive=ingame fakes=(BRENX_UI_RIOT=1 BRENX_UI_GAME=ingame) ;;
    recorded)
      [[ -n $sound_pid ]] || start_sound_server
      # The game's tone lasts the match and a minute after it.
      [[ -s $work/game.wav ]] || ffmpeg -v error -y -f lavfi \
        -i "sine=frequency=440:sample_rate=48000:duration=$((record_seconds + 60))" -ac 2 \
        "$work/game.wav"
      run=("${faked_env[@]}" PULSE_SERVER="$sound_server" "$faked") drive=recorded
      fakes=(BRENX_UI_RIOT=1 BRENX_UI_MATCHES=30) ;;
    *) echo "footprint: unknown state $state" >&2; exit 1 ;;
  esac
  fakes_pid=""
  if ((${#fakes[@]})); then
    rm -f "$work/fakes.json"
    env "${fakes[@]}" BRENX_UI_FAKES_ONLY="$work/fakes.json" "$faked" >/dev/null 2>&1 </dev/null &
    fakes_pid=$!
    for _ in $(seq 300); do [[ -s $work/fakes.json ]] && break; sleep 0.1; done
    [[ -s $work/fakes.json ]] || { echo "footprint: the fakes did not start" >&2; exit 1; }
  fi
  # Both run at the same time, so that the libraries they share with the rest of the machine are
  # counted alike in their PSS.
  rm -f "$work"/driven.* "$work"/measured.*
  measure_one "brenx-kelvane" "$drive" "${run[@]}" >"$work/program" &
  measure_one "minimal-webkitgtk" "" "$minimal" >"$work/minimal" 2>/dev/null &
  wait $(jobs -p | grep -vx -e "${fakes_pid:-none}" -e "${sound_pid:-none}")
  echo
  echo "== $state"
  printf '%-26s %9s %10s %10s %18s\n' "" "PSS (MiB)" "main (MiB)" "processes" "CPU (% of a core)"
  cat "$work/program" "$work/minimal"
  if [[ -n $fakes_pid ]]; then
    printf '%-26s %9.1f %10s\n' "fakes, not counted" "$(awk -v k="$(pss_kib "$fakes_pid")" 'BEGIN { print k / 1024 }')" ""
    kill -TERM "$fakes_pid" 2>/dev/null || true
    wait "$fakes_pid" 2>/dev/null || true
    fakes_pid=""
  fi
  read -r pss_a cpu_a < <(figures brenx-kelvane "$work/program") || true
  read -r pss_b cpu_b < <(figures minimal-webkitgtk "$work/minimal") || true
  if [[ -z ${pss_a:-} || -z ${pss_b:-} ]]; then
    echo "ratio to minimal: not measured"
    continue
  fi
  awk -v pa="$pss_a" -v pb="$pss_b" -v ca="$cpu_a" -v cb="$cpu_b" 'BEGIN {
    printf "%-26s %9.2f %10s %10s %18s\n", "ratio to minimal", pa / pb, "", "",
      (cb > 0 ? sprintf("%.1f", ca / cb) : "n/a")
  }'
done
