#!/usr/bin/env bash
# Validation against the standard long-wave runup benchmarks (analytical and
# laboratory): builds pelago when needed, runs every benchmark, and writes
# validation/report.md and validation/figures/*.png.
#   bash validation/run.sh [--only bp01,bp04,bp06]
# PELAGO=<path> runs a given executable instead of build/pelago.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py=/usr/bin/python3

# Debian's numpy and matplotlib, for the system Python.
if ! [ -x "$py" ] || ! "$py" -c 'import numpy, matplotlib' >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    echo "validation: installing python3-numpy and python3-matplotlib" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends python3 python3-numpy python3-matplotlib >/dev/null
  else
    echo "validation: needs python3-numpy and python3-matplotlib (run as root to install them)" >&2
    exit 1
  fi
fi

pelago=${PELAGO:-}
if [ -z "$pelago" ]; then
  pelago="$here/build/pelago"
  if [ -x "$pelago" ]; then
    # Bring an existing build up to date, so that the report describes the current code.
    cmake --build "$here/build" --target pelago -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
  else
    bash "$here/scripts/setup.sh" "$here/build"
  fi
fi
exec "$py" "$here/validation/validate.py" --pelago "$pelago" "$@"
