#!/usr/bin/env bash
# Prints the slowest tests of the last ctest run in a build folder (default ./build-asan), slowest
# first: "<seconds> <test>", N of them (default 10). A test run twice shows once per run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-asan}
count=${2:-10}
log=$build/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "slowest tests: no $log" >&2; exit 0; }
# ctest writes each finished test as a block: "<i>/<n> Test: <name>" ... "Test time = <s> sec".
awk '/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
     /^Test time = / { printf "%8.1f s  %s\n", $4, name }' "$log" | sort -rn | head -n "$count"
