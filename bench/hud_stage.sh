#!/usr/bin/env bash
# Speed of the aim reading's HUD stage next to ffmpeg's bare decode of the same file, on 60 s
# 1080p60 H.264 recordings at three bitrates, both pinned to the same two cores:
#
#   bench/hud_stage.sh [BUILD_DIR] [CORES] [RUNS]
#
# BUILD_DIR defaults to "build" (it must hold src/aim/aim-hud); CORES to "0,1"; RUNS (each
# measured in turn, the best kept) to 2. The recordings are made once under
# BUILD_DIR/bench-media (a moving test pattern with grain, so that the encoder spends its whole
# bitrate). The table gives the frames per second of each (wall clock, best run), the HUD
# stage's share of the bare decode's speed, and the CPU seconds of each (least of the runs),
# which a loaded machine disturbs less than the wall clock.
set -euo pipefail

build=${1:-build}
cores=${2:-0,1}
runs=${3:-2}
tool="$build/src/aim/aim-hud"
[[ -x $tool ]] || { echo "hud_stage: $tool is missing; build first" >&2; exit 1; }
media="$build/bench-media"
mkdir -p "$media"

make_clip() {  # NAME BITRATE
  local out="$media/$1"
  [[ -f $out ]] && return
  echo "making $1 ($2 bit/s)..." >&2
  ffmpeg -hide_banner -v error -nostdin -f lavfi -i "testsrc2=s=1920x1080:r=60:d=60,noise=alls=14:allf=t" \
    -c:v libx264 -preset veryfast -b:v "$2" -maxrate "$2" -bufsize "$2" -pix_fmt yuv420p -g 120 \
    -y "$media/.tmp-$1"
  mv "$media/.tmp-$1" "$out"
}

# Runs the command; prints its wall time and its CPU time (user + system), in seconds.
times_of() {
  local TIMEFORMAT='%R %U %S' t
  t=$({ time "$@" > /dev/null 2>&1; } 2>&1)
  awk '{ print $1, $2 + $3 }' <<< "$t"
}

printf '%-8s %7s %11s %11s %10s %10s %10s\n' bitrate frames ffmpeg_fps hud_fps fps_ratio cpu_ffmpeg cpu_hud
for rate in 6M 10M 30M; do
  clip="hud-1080p60-$rate.mp4"
  make_clip "$clip" "$rate"
  file="$media/$clip"
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$file")
  best_ff=0 best_hud=0 cpu_ff=0 cpu_hud=0
  for _ in $(seq "$runs"); do
    read -r wall cpu < <(times_of taskset -c "$cores" ffmpeg -hide_banner -nostdin -threads 2 -i "$file" -f null -)
    best_ff=$(awk -v n="$frames" -v t="$wall" -v b="$best_ff" 'BEGIN { r = n / t; print (r > b ? r : b) }')
    cpu_ff=$(awk -v c="$cpu" -v b="$cpu_ff" 'BEGIN { print (b == 0 || c < b ? c : b) }')
    read -r wall cpu < <(times_of taskset -c "$cores" "$tool" read "$file")
    best_hud=$(awk -v n="$frames" -v t="$wall" -v b="$best_hud" 'BEGIN { r = n / t; print (r > b ? r : b) }')
    cpu_hud=$(awk -v c="$cpu" -v b="$cpu_hud" 'BEGIN { print (b == 0 || c < b ? c : b) }')
  done
  printf '%-8s %7d %11.1f %11.1f %10.3f %10.1f %10.1f\n' "$rate" "$frames" "$best_ff" "$best_hud" \
    "$(awk -v a="$best_hud" -v b="$best_ff" 'BEGIN { print a / b }')" "$cpu_ff" "$cpu_hud"
done
