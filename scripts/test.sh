#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (under a virtual X display, so the
# OpenGL tests run for real). Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
cd "$build"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
