#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into ./build-fuzz (or $BUILD_DIR) and runs each for
# FUZZ_SECONDS (default 60), JOBS at a time, from a working copy of its seed folder. FUZZ_BUDGET
# instead bounds the whole run: the targets share JOBS * FUZZ_BUDGET seconds, each getting at least
# FUZZ_MIN_SECONDS (default 10), so that the run takes about the budget on any number of cores.
# Names given as arguments pick targets. Prints executions and findings per target; exits 1 if any
# target found something (crash, sanitizer report, leak, allocation above 1 GB, time-out) or did
# not run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
jobs=${JOBS:-$(nproc)}
# glib's slice allocator carves its blocks out of pages it keeps for the whole run, where a leaked
# block would never show; with plain malloc our own leaks of glib's lists and tables still show.
# (The targets that use Qt pick Qt's own event dispatcher themselves, QT_NO_GLIB: glib's kept
# per-thread blocks of Qt's pool threads that the leak check between inputs reported now and then.)
export G_SLICE=always-malloc

# A build folder that is a fuzz build already (CI's sanitizer build, which holds the tests too)
# is used as it is configured.
if ! grep -qs '^MERIDEX_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithO2 -DMERIDEX_FUZZ=ON \
    -DMERIDEX_BUILD_TESTS=OFF -DMERIDEX_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target ksv_fuzzers -- --no-print-directory

mapfile -t lines < <(grep -v '^$' "$build/fuzz_targets.txt" || true)
[ ${#lines[@]} -gt 0 ] || { echo "fuzz: no targets" >&2; exit 1; }
want=("$@")
picked=${#lines[@]}
[ ${#want[@]} -eq 0 ] || picked=${#want[@]}
if [ -n "${FUZZ_BUDGET:-}" ]; then
  # Whole rounds of JOBS targets at a time: 14 targets on 2 cores are 7 rounds of the budget's
  # seventh each.
  rounds=$(((picked + jobs - 1) / jobs))
  seconds=$((FUZZ_BUDGET / rounds))
  min=${FUZZ_MIN_SECONDS:-10}
  [ "$seconds" -ge "$min" ] || seconds=$min
else
  seconds=${FUZZ_SECONDS:-60}
fi
echo "fuzz: $picked target(s), $jobs at a time, $seconds s each"
out=$build/fuzz-run
mkdir -p "$out"
run_one() {
  local name=$1 exe=$2 seeds=$3
  local work=$build/corpus/$name
  mkdir -p "$work" "$out/findings"
  local seedargs=()
  [ -d "$seeds" ] && seedargs=("$seeds")
  local status=0
  "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$name-" "$work" "${seedargs[@]}" \
    >"$out/$name.log" 2>&1 || status=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name: ${execs:-0} executions in ${seconds} s, no findings"
  else
    echo "fuzz: $name: FINDING after ${execs:-?} executions (exit $status), see $out/$name.log"
    grep -m 5 -E 'ERROR|SUMMARY|runtime error' "$out/$name.log" || true
    return 1
  fi
}
export -f run_one
export build out seconds
failed=0
for line in "${lines[@]}"; do
  read -r name exe seeds <<<"$line"
  if [ ${#want[@]} -gt 0 ]; then
    keep=0
    for w in "${want[@]}"; do [ "$w" = "$name" ] && keep=1; done
    [ $keep = 1 ] || continue
  fi
  printf '%s\0%s\0%s\0' "$name" "$exe" "$seeds"
done | xargs -0 -n 3 -P "$jobs" bash -c 'run_one "$@"' _ || failed=1
exit $failed
