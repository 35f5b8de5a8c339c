#!/usr/bin/env bash
# Makes the inputs of the README's user's guide in DIR, for the offsets its examples give:
#   photo.jpg  a 960 x 480 dual-fisheye photo of the test scene;
#   photo.dng  the raw DNG of the same photo (the lenses one above the other, an RGGB mosaic);
#   clip.mp4   a one-second, 960 x 480, 30 fps H.264 clip of the same camera at rest, with AAC
#              audio, ending in the camera's motion trailer.
# The camera is the one of the guide's offsets: lens type 4, version 5 (type word 1284), each image
# circle centred in its half of the frame.
#
# Usage: scripts/guide-inputs.sh DIR
# Environment: BUILD_DIR (default ./build). The scene generator and the motion trailer tool are
# built there when missing (only those two targets); ffmpeg and python3-tifffile come from
# scripts/install-deps.sh.
set -euo pipefail
# The real folder, also when this script is reached through a link.
root=$(cd -P "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
[ $# -eq 1 ] || { echo "usage: scripts/guide-inputs.sh DIR" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)

generator=$build/tools/dualfisheye-gen
trailer=$build/tools/gyro-trailer
if [ ! -x "$generator" ] || [ ! -x "$trailer" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithO2} >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target dualfisheye-gen gyro-trailer -- --no-print-directory
fi

offset=2_230.053_240.000_240.000_0.000_0.000_90.000_230.053_720.000_240.000_0.000_0.000_90.000_960_480_1284
seconds=1
# The system's python, which has the Debian packages (another one first on the PATH may not).
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The photo, and its raw mosaic as a 16-bit PGM that the DNG maker wraps with a camera's tags.
"$generator" --offset "$offset" --scene procedural --out "$work/photo.jpg" --raw "$work/mosaic.pgm"
"$python" "$root/tools/testsupport/make_test_dng.py" "$work/mosaic.pgm" 480 960 "$work/photo.dng"

# The clip: the camera at rest, so every frame is the photo; the audio stops a little before the
# video, as the camera's does.
ffmpeg -hide_banner -nostdin -v error -y -framerate 30 -loop 1 -i "$work/photo.jpg" \
  -f lavfi -i "sine=frequency=440:duration=0.9:sample_rate=48000" -t "$seconds" \
  -c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p -g 15 -c:a aac -b:a 96k "$work/clip.mp4"
"$trailer" "$work/clip.mp4" --rate 0,0,0 --seconds "$seconds" --hz 200 --first-ms 0

mv "$work/photo.jpg" "$work/photo.dng" "$work/clip.mp4" "$out/"
echo "Made $out/photo.jpg, $out/photo.dng and $out/clip.mp4."
