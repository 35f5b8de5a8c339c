#!/usr/bin/env bash
# Prints the slowest single tests of the last ctest run in a build folder (default ./build-asan),
# slowest first: "<seconds> <test>", N of them (default 10). Read from GoogleTest's own lines in
# ctest's log, since one CTest test may run a whole executable's suites; a test run twice shows
# once per run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-asan}
count=${2:-10}
log=$build/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "slowest tests: no $log" >&2; exit 0; }
# "[       OK ] Suite.Test (1234 ms)", "[  FAILED  ] Suite.Test, where GetParam() = 1 (1234 ms)".
sed -n 's/^\[ *\(OK\|FAILED\) *\] \([^ ,]*\).* (\([0-9]*\) ms)$/\3 \2/p' "$log" |
  awk '{ printf "%8.1f s  %s\n", $1 / 1000, $2 }' | sort -rn | head -n "$count"
