#!/usr/bin/env bash
# check-preloads.sh BUILD_DIR: refuses (status 1, naming the library and the functions) when gcc's
# AddressSanitizer runtime of a sanitizer build and a library its tests preload ahead of it define a
# function of the same name. scripts/test.sh turns off the runtime's check that it is loaded first;
# this is what keeps that sound. The libraries are Mesa's software GL driver and those the build
# lists in KSV_TEST_PRELOADS; a build without the runtime (the plain one, clang's) has nothing to check.
set -euo pipefail
cache=$1/CMakeCache.txt
runtime=$(sed -n 's/^KSV_ASAN_RUNTIME:INTERNAL=//p' "$cache")
[ -n "$runtime" ] || exit 0
IFS=';' read -r -a preloads <<<"$(sed -n 's/^KSV_TEST_PRELOADS:INTERNAL=//p' "$cache")"
drivers=()
for driver in /usr/lib/*/dri/swrast_dri.so; do
  if [ -e "$driver" ]; then drivers+=("$driver"); fi
done
# Names as the dynamic linker binds them, without a symbol version.
exported() { nm -D --defined-only "$1" | awk '{ sub(/@.*/, "", $3); print $3 }' | sort -u; }
for library in ${drivers[@]+"${drivers[@]}"} ${preloads[@]+"${preloads[@]}"}; do
  # The hold library is missing from a build of some targets only, whose tests do not use it.
  [ -e "$library" ] || continue
  clash=$(comm -12 <(exported "$library") <(exported "$runtime"))
  if [ -n "$clash" ]; then
    echo "check-preloads.sh: $library defines functions the sanitizer intercepts:" $clash >&2
    exit 1
  fi
done
