#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Idempotent and quiet: prints only when something fails.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config ccache git clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libopencv-dev libopencv-contrib-dev
  qtbase5-dev libqt5opengl5-dev
  libeigen3-dev libceres-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavfilter-dev ffmpeg
  libx264-dev libyuv-dev libsleef-dev libturbojpeg0-dev
  libexiv2-dev libimage-exiftool-perl
  libprotobuf-dev protobuf-compiler
  libevent-dev libev-dev
  libusb-1.0-0-dev
  opencl-clhpp-headers opencl-c-headers ocl-icd-opencl-dev pocl-opencl-icd clinfo
  libtiff-dev libraw-dev zlib1g-dev libjpeg-dev
  python3-tifffile python3-numpy dcraw libraw-bin
  libgl-dev libegl-dev mesa-utils libgl1-mesa-dri
  xvfb xauth
  locales  # the locale sources the tests build a user's locale from with localedef
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

log=$(mktemp)
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get failed for: ${missing[*]}" >&2
  exit 1
fi
