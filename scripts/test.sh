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
# Mesa unloads its software GL driver with the last context, and the leak checker then finds the
# blocks the driver keeps for the process under no module it can name: preloaded (below), the
# driver stays and its blocks stay reachable.
if grep -q '^MERIDEX_\(SANITIZE\|FUZZ\):BOOL=ON' CMakeCache.txt; then
  drivers=()
  for driver in /usr/lib/*/dri/swrast_dri.so; do
    if [ -e "$driver" ]; then drivers+=("$driver"); fi
  done
  # gcc's runtime is a library of its own and refuses to start unless it is loaded first: a
  # library ahead of it would take over any function of the same name that it intercepts.
  # Preloaded first into every process, it would also check the shell and the tools the tests
  # run (perl, python) for leaks; so its check is off instead, which is sound while neither the
  # driver nor any library a test preloads defines one of the runtime's functions, as checked here.
  bash "$root/scripts/check-preloads.sh" "$build"
  if grep -q '^KSV_ASAN_RUNTIME:INTERNAL=.' CMakeCache.txt; then
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
  fi
  for driver in ${drivers[@]+"${drivers[@]}"}; do
    export LD_PRELOAD="$driver${LD_PRELOAD:+ $LD_PRELOAD}"
  done
fi
# Xvfb resets itself whenever its last client leaves, and a GL test that connects during the reset
# is refused ("could not connect to display"); -noreset keeps the one display up for the whole run.
# A selection (a label, a name pattern) that matches no test fails: a run of nothing is no pass.
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --output-on-failure --no-tests=error -j "${JOBS:-$(nproc)}" "$@"
