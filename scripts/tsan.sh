#!/usr/bin/env bash
# Builds the threaded parts and only their test programs with ThreadSanitizer (clang) into
# ./build-tsan (or $BUILD_DIR) and runs those tests under a virtual display: the media pipe, its
# queues, the file source and the stitching stage (zormmedia, video export), the blender pool
# (libMeldkit), the calibration workers, and Lensport's looper and discovery service. Extra
# arguments go to ctest; --build-only as the first argument stops after the build. Exits non-zero
# on a data race, a lock-order inversion or a failing test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-tsan}
jobs=${JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithO2 -DMERIDEX_TSAN=ON \
  -DMERIDEX_BUILD_BENCH=OFF -DMERIDEX_BUILD_END_TO_END_TESTS=OFF >/dev/null
wanted=(zormmedia_tests ksv_video_export_tests meldkit_tests ksv_calibration_tests lensport_core_tests
  lensport_e2e_tests)
known=$(cmake --build "$build" --target help)
targets=()
for t in "${wanted[@]}"; do
  if grep -qw -- "$t" <<<"$known"; then targets+=("$t"); fi
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}" -- --no-print-directory
[ "${1:-}" != --build-only ] || exit 0

cd "$build"
# Every test program left unbuilt shows up as one <name>_NOT_BUILT test; only the built ones run.
# The end-to-end programs are not configured here (see the cmake line above): they run the whole
# program as a child, which this build cannot start, since the sanitizer's thread registry does not
# take the crash handler's listener thread, started on a stack of its own. The threads those jobs
# would show run in-process in the stage, pipe and exporter tests. (Tests that cannot run under
# this sanitizer at all skip themselves.) A run that selects no test fails.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/cmake/tsan.supp ${TSAN_OPTIONS:-}"
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --output-on-failure --no-tests=error -j "$jobs" -E _NOT_BUILT "$@"
