#!/bin/bash
# Node updates per second of this tree against an earlier commit, in the same
# run: builds the earlier commit (default 2178595) of this repository in a
# directory of its own, then runs bench_speed with both programs taking turns.
#
#   bash bench/compare-speed.sh [build-dir] [bench_speed options...]
#
# The build directory (default: build) must be configured; pelago and
# bench_speed are brought up to date in it. PELAGO_BASE_COMMIT names another
# commit; PELAGO_BASE_DIR the directory that holds its sources and build
# (default /tmp/pelago-base-<commit>; an existing build there is reused).
# PELAGO_FAR_FIELD=1 also runs the far-field time to solution of bench_fused
# (4000 x 4000, one hour, every worker) of both commits.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
shift || true
commit="${PELAGO_BASE_COMMIT:-2178595}"
base="${PELAGO_BASE_DIR:-/tmp/pelago-base-$commit}"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6  # a shared machine

if [ ! -x "$base/build/pelago" ] || [ ! -x "$base/build/bench_fused" ]; then
    echo "compare-speed: building $commit in $base" >&2
    rm -rf "$base/src" && mkdir -p "$base/src"
    git -C "$here" archive "$commit" | tar -x -C "$base/src"
    cmake -S "$base/src" -B "$base/build" -DCMAKE_BUILD_TYPE=Release -DPELAGO_TESTS=OFF >/dev/null
    cmake --build "$base/build" -j "$jobs" --target pelago bench_fused >/dev/null
fi
cmake --build "$build" -j "$jobs" --target pelago bench_speed bench_fused >/dev/null

echo "== bench_speed: [0] $commit, [1] this tree ($(git -C "$here" rev-parse --short HEAD)$(git -C "$here" diff --quiet || echo ' with changes'))"
"$build/bench_speed" --exe="$base/build/pelago" --exe="$build/pelago" "$@"

if [ "${PELAGO_FAR_FIELD:-0}" = 1 ]; then
    for b in "$base/build" "$build"; do
        echo "== bench_fused far field, $b"
        "$b/bench_fused" --sizes= --threads=all 2>&1 | sed -n '/far-field/,$p'
    done
fi
