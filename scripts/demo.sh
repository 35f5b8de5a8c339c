#!/usr/bin/env bash
# Installs what is missing, builds, and runs a demo job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
echo "Built into ${BUILD_DIR:-$root/build}."
