#!/usr/bin/env bash
# Installs what is missing, builds the program and the scene generator, and runs a real photo
# job end to end:
#   1. renders a sample dual-fisheye photo with the test-scene generator, from its built-in
#      procedural scene or from the equirectangular picture given as the first argument;
#   2. writes a job file beside it (optical-flow stitching to an equirectangular JPEG);
#   3. runs meridex on the job (under a virtual X display when there is no display);
#   4. prints where the panorama is.
#
# Usage: scripts/demo.sh [EQUIRECTANGULAR_PICTURE]
# Environment: BUILD_DIR (default ./build), DEMO_DIR (default $BUILD_DIR/demo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
scene=${1:-}

if [ -n "$scene" ]; then
  [ -r "$scene" ] || { echo "demo: cannot read the panorama '$scene'" >&2; exit 1; }
  scene=$(cd "$(dirname "$scene")" && pwd)/$(basename "$scene")
fi

bash "$root/scripts/install-deps.sh"
# Only what the job needs: the program and the scene generator (scripts/test.sh builds the rest).
BUILD_DIR=$build TARGETS="meridex dualfisheye-gen" bash "$root/scripts/build.sh"
echo "Built into $build."

demo=${DEMO_DIR:-$build/demo}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
photo=$demo/sample_dualfisheye.png
job=$demo/job.xml
panorama=$demo/sample_panorama.jpg

# The calibration of a 3840 x 1920 dual-fisheye photo from the camera: lens type 4, version 5,
# each image circle centred in its half of the frame.
src_w=3840
src_h=1920
offset="2_920.211_960.000_960.000_0.000_0.000_90.000_920.211_2880.000_960.000_0.000_0.000_90.000_${src_w}_${src_h}_1284"

if [ -n "$scene" ]; then
  "$build/tools/dualfisheye-gen" --offset "$offset" --out "$photo" --pano "$scene"
else
  "$build/tools/dualfisheye-gen" --offset "$offset" --out "$photo" --scene procedural
fi
echo "Sample dual-fisheye photo: $photo"
rm -f "$panorama"

cat >"$job" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<job>
  <basicInfo>
    <input path="$photo" mediaType="image" subType="ksvp" format="png" useWaterproof="0"/>
    <output path="$panorama" width="$src_w" height="$src_h" format="jpg"
            useOpticalFlow="1" useHardwareDecoder="0" useHardwareEncoder="0" useAutoCalibration="0"/>
    <model type="plane" needStitch="1" upsidedown="0" offset="$offset">
      <preRotation w="1" x="0" y="0" z="0"/>
    </model>
  </basicInfo>
  <states/>
  <chartlets/>
  <transitions/>
</job>
EOF
echo "Job file: $job"

# The program opens an OpenGL-capable GUI application object even for a CPU-stitched photo.
run=("$build/src/capture/meridex" "-config=$job")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "${run[@]}")
fi
status=0
"${run[@]}" || status=$?
if [ "$status" -ne 0 ] || [ ! -s "$panorama" ]; then
  echo "demo: meridex failed (exit status $status); no panorama was written." >&2
  exit 1
fi
echo "Panorama: $panorama"
