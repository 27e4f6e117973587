#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only when one is missing,
# so that a machine that already has them does not touch apt at all.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # libraries
  nlohmann-json3-dev libsimdjson-dev libfmt-dev libasio-dev libtbb-dev libsodium-dev libssl-dev libfontconfig-dev
  libcurl4-openssl-dev libcpp-httplib-dev libbrotli-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libavfilter-dev
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the beat benchmark's reference tempo tracker (linked into that benchmark only)
  libaubio-dev
  openssl ffmpeg minisign tzdata xvfb xauth xdotool x11-utils dbus-x11 dbus-daemon pulseaudio imagemagick
  # the thread stacks of a web process whose page stops answering in a window test
  gdb
  libx11-dev libxext-dev fonts-dejavu-core
  # capture: X11 extensions, the sound server client, the in-process encoder
  libxcomposite-dev libxdamage-dev libxfixes-dev libxrender-dev libxrandr-dev libpulse-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev pulseaudio-utils
  gstreamer1.0-libav gstreamer1.0-plugins-good gnome-keyring
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js comes with the machine image; Debian's own only when there is none.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
