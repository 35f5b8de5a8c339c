#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (under a virtual X display, so the
# OpenGL tests run for real). Extra arguments go to ctest. SANITIZE=1 runs them in the sanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${SANITIZE:-0}" = 1 ]; then
  build=${BUILD_DIR:-$root/build-asan}
else
  build=${BUILD_DIR:-$root/build}
fi
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
cd "$build"
# Xvfb resets itself whenever its last client leaves, and a GL test that connects during the reset
# is refused ("could not connect to display"); -noreset keeps the one display up for the whole run.
# A test that still fails once gets one more run; a test that fails twice fails the suite.
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --output-on-failure --repeat until-pass:2 -j "${JOBS:-$(nproc)}" "$@"
