#!/usr/bin/env bash
# The program's footprint at idle, next to a minimal WebKitGTK window measured the same way:
# each runs under its own Xvfb and session bus with fresh home folders, is left to settle, and
# then its whole process tree (the program, its web and network processes) is measured: the
# proportional set size (PSS) at the end, and the CPU time used over the measuring window as a
# share of one core.
#
#   bench/footprint.sh [BUILD_DIR] [MEASURE_SECONDS] [SETTLE_SECONDS] [-- PROGRAM ARGS...]
#
# BUILD_DIR defaults to "build" (it must hold brenx-kelvane and bench/bench_minimal_webview);
# the program runs without a stored session, so its main window is shown. Give "-- --hidden"
# to measure a start with the window hidden (without a session it is shown all the same).
set -euo pipefail

build=${1:-build}
measure=${2:-60}
settle=${3:-20}
shift $(($# < 3 ? $# : 3))
[[ ${1:-} == "--" ]] && shift
program_args=("$@")

program="$build/brenx-kelvane"
minimal="$build/bench/bench_minimal_webview"
for f in "$program" "$minimal"; do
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

# Runs one program in its own desktop and prints: name, tree PSS (MiB), main PSS (MiB),
# process count, CPU (% of a core), and a line per process.
measure_one() {
  local name=$1
  shift
  local tmp
  tmp=$(mktemp -d)
  mkdir -p "$tmp/runtime" "$tmp/config" "$tmp/data" "$tmp/cache"
  chmod 700 "$tmp/runtime"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$tmp/display" 2>/dev/null &
  local xpid=$!
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$tmp/bus" 2>/dev/null &
  local bpid=$!
  for _ in $(seq 100); do [[ -s $tmp/display && -s $tmp/bus ]] && break; sleep 0.1; done
  env -u BRENX_DATA HOME="$tmp" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config" \
    XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
    DISPLAY=":$(head -n1 "$tmp/display")" DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$tmp/bus")" \
    GDK_BACKEND=x11 NO_AT_BRIDGE=1 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
    "$@" >"$tmp/out" 2>&1 </dev/null &
  local pid=$!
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
  printf '%-26s %9.1f %10.1f %10d %18.2f\n' "$name" \
    "$(awk -v k="$total" 'BEGIN { print k / 1024 }')" "$(awk -v k="$main" 'BEGIN { print k / 1024 }')" \
    "$count" "$(awk -v a="$after" -v b="$before" -v t="$tick" -v s="$measure" \
      'BEGIN { print (a - b) / t / s * 100 }')"
  printf '%s' "$lines"
  for p in $(tree "$pid"); do kill "$p" 2>/dev/null || true; done
  wait "$pid" 2>/dev/null || true
  kill "$bpid" "$xpid" 2>/dev/null || true
  wait "$bpid" "$xpid" 2>/dev/null || true
  rm -rf "$tmp"
}

# Both run at the same time, so that the libraries they share with the rest of the machine are
# counted alike in their PSS.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
measure_one "brenx-kelvane" "$program" "${program_args[@]}" >"$work/program" 2>/dev/null &
measure_one "minimal-webkitgtk" "$minimal" >"$work/minimal" 2>/dev/null &
wait
echo "Idle footprint: settle ${settle} s, then CPU over ${measure} s and PSS at the end."
printf '%-26s %9s %10s %10s %18s\n' "" "PSS (MiB)" "main (MiB)" "processes" "CPU (% of a core)"
cat "$work/program" "$work/minimal"
read -r _ pss_a _ _ cpu_a < <(head -n1 "$work/program")
read -r _ pss_b _ _ cpu_b < <(head -n1 "$work/minimal")
awk -v pa="$pss_a" -v pb="$pss_b" -v ca="$cpu_a" -v cb="$cpu_b" 'BEGIN {
  printf "%-26s %9.2f %10s %10s %18s\n", "ratio to minimal", pa / pb, "", "",
    (cb > 0 ? sprintf("%.1f", ca / cb) : "n/a")
}'
