#!/usr/bin/env bash
# Speed of the aim reading's HUD stage next to ffmpeg's bare decode of the same file, on 60 s
# 1080p60 H.264 recordings at three bitrates, both pinned to the same two cores:
#
#   bench/hud_stage.sh [BUILD_DIR] [CORES] [RUNS]
#
# BUILD_DIR defaults to "build" (it must hold src/aim/aim-hud); CORES to "0,1"; RUNS (each
# measured in turn, the best kept) to 2. The recordings are made once under
# BUILD_DIR/bench-media (a moving test pattern with grain, so that the encoder spends its whole
# bitrate). The table gives frames per second of each and the HUD stage's share of the bare
# decode's speed.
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

seconds_of() {  # COMMAND... ; prints the wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

printf '%-10s %8s %12s %12s %8s\n' bitrate frames ffmpeg_fps hud_fps ratio
for rate in 6M 10M 30M; do
  clip="hud-1080p60-$rate.mp4"
  make_clip "$clip" "$rate"
  file="$media/$clip"
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$file")
  best_ff=0
  best_hud=0
  for _ in $(seq "$runs"); do
    ff=$(seconds_of taskset -c "$cores" ffmpeg -hide_banner -nostdin -threads 2 -i "$file" -f null -)
    hud=$(seconds_of taskset -c "$cores" "$tool" read "$file")
    best_ff=$(awk -v n="$frames" -v t="$ff" -v b="$best_ff" 'BEGIN { r = n / t; print (r > b ? r : b) }')
    best_hud=$(awk -v n="$frames" -v t="$hud" -v b="$best_hud" 'BEGIN { r = n / t; print (r > b ? r : b) }')
  done
  printf '%-10s %8d %12.1f %12.1f %8.3f\n' "$rate" "$frames" "$best_ff" "$best_hud" "$(awk -v a="$best_hud" -v b="$best_ff" 'BEGIN { print a / b }')"
done
