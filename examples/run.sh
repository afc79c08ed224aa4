#!/usr/bin/env bash
# Runs the bundled example with the pelago of build tree $1.
set -euo pipefail
build=${1:?build directory}
"$build/pelago" 2>&1 || true
