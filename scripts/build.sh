#!/usr/bin/env bash
# Configures and builds everything into ./build (or $BUILD_DIR). Extra arguments go to CMake.
# SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer into ./build-asan.
# MERIDEX_CMAKE_ARGS holds more CMake options, split at spaces (CI adds the fuzz targets so).
# TARGETS names the targets to build, split at spaces (default: all of them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${SANITIZE:-0}" = 1 ]; then
  build=${BUILD_DIR:-$root/build-asan}
  set -- -DMERIDEX_SANITIZE=ON "$@"
else
  build=${BUILD_DIR:-$root/build}
fi
jobs=${JOBS:-$(nproc)}
read -r -a extra <<<"${MERIDEX_CMAKE_ARGS:-}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithO2} "${extra[@]}" "$@" >/dev/null
read -r -a targets <<<"${TARGETS:-}"
cmake --build "$build" -j "$jobs" ${targets[@]+--target "${targets[@]}"} -- --no-print-directory
