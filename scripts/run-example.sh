#!/usr/bin/env bash
# Builds pelago and runs the bundled example simulation.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/setup.sh" "$here/build"
exec bash "$here/examples/run.sh" "$here/build"
