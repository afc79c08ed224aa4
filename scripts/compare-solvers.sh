#!/bin/bash
# Runs the whole end-to-end suite with the straightforward solver and with the
# default fast path (fused sweeps skipping water at rest), with 1 and with 8
# workers, and compares every file each run wrote, byte for byte; then a
# representative part of the suite with the vector kernels forced to the
# other instruction sets of the machine (PELAGO_SIMD_TARGET).
#
#   bash scripts/compare-solvers.sh [build-dir]
#
# The build directory (default: build) must hold test_e2e and pelago. Runs
# whose command line names a worker count keep it in both arms. netCDF files
# record the command line, which names each run's own temporary directory:
# those are compared through ncdump with that directory masked.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
exe="$build/test_e2e"
[ -x "$exe" ] || { echo "no $exe; build the tests first" >&2; exit 2; }
work="$(mktemp -d /tmp/pelago-compare.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Compares every file of archive $1 with the same file of archive $2 (files of
# $2 only are reported); prints the counts and returns 1 when any differs.
compare_archives() {
    local a="$1" b="$2" label="$3" n=0 same=0 differ=0 f
    while IFS= read -r f; do
        n=$((n + 1))
        if cmp -s "$a/$f" "$b/$f"; then
            same=$((same + 1))
        elif [[ "$f" == *.nc || "$f" == *.sww ]] &&
            diff -q <(ncdump "$a/$f" 2>&1 | sed -E 's#/tmp/[^ "]*##g') \
                    <(ncdump "$b/$f" 2>&1 | sed -E 's#/tmp/[^ "]*##g') >/dev/null; then
            same=$((same + 1))
        else
            differ=$((differ + 1)); echo "   differs: $f"
        fi
    done < <(cd "$b" && find . -type f | sort)
    echo "   $label: $n files, $same identical, $differ differ"
    [ "$differ" -eq 0 ] && [ "$n" -gt 0 ]
}

status=0
for workers in 1 8; do
    for path in reference fused; do
        echo "== test_e2e, PELAGO_SOLVER=$path, $workers workers"
        if ! PELAGO_TEST_ARCHIVE="$work/$path-$workers" PELAGO_SOLVER=$path \
            NUMBER_OF_PROCESSORS=$workers "$exe" --gtest_brief=1 >"$work/$path-$workers.log" 2>&1; then
            echo "   the suite failed on this path:"; grep -E "FAILED" "$work/$path-$workers.log" | head
            status=1
        fi
    done
    a="$work/reference-$workers" b="$work/fused-$workers"
    n=0 same=0 differ=0
    while IFS= read -r f; do
        n=$((n + 1))
        if cmp -s "$a/$f" "$b/$f"; then
            same=$((same + 1))
        elif [[ "$f" == *.nc || "$f" == *.sww ]] &&
            diff -q <(ncdump "$a/$f" 2>&1 | sed -E 's#/tmp/[^ "]*##g') \
                    <(ncdump "$b/$f" 2>&1 | sed -E 's#/tmp/[^ "]*##g') >/dev/null; then
            same=$((same + 1))
        else
            differ=$((differ + 1)); echo "   differs: $f"
        fi
    done < <(cd "$a" && find . -type f | sort)
    missing=$(diff <(cd "$a" && find . -type f | sort) <(cd "$b" && find . -type f | sort) | grep -c '^[<>]')
    echo "   $workers workers: $n files from the reference, $same identical, $differ differ, $missing present on one side only"
    [ "$differ" -eq 0 ] && [ "$missing" -eq 0 ] || status=1
done
# ---- the instruction sets of the vector kernels --------------------------------
# The fast path with the vector kernels forced to each other instruction set
# the machine has (the best one ran above): the next best and the scalar
# fallback, on a representative part of the suite (the runs through every
# solver path: the invariance table, nested levels, stability, gauges, runup,
# the forced edge), 8 workers, against the reference files of the same runs.
subset='Cases/Invariance.*:NestedRun.*:StabilityRun.*:Run.*:GaugeTable.*:BenchmarkRunup.*:ForcedEdge.*'
if [ -x "$build/bench_speed" ]; then
    mapfile -t targets < <("$build/bench_speed" --list-targets)
    if [ "${#targets[@]}" -ge 2 ]; then
        picks=("${targets[1]}")
        [ "${#targets[@]}" -ge 3 ] && picks+=("${targets[${#targets[@]}-1]}")
        for t in "${picks[@]}"; do
            echo "== test_e2e (part), PELAGO_SOLVER=fused, PELAGO_SIMD_TARGET=$t, 8 workers"
            if ! PELAGO_TEST_ARCHIVE="$work/simd-$t" PELAGO_SOLVER=fused PELAGO_SIMD_TARGET="$t" \
                NUMBER_OF_PROCESSORS=8 "$exe" --gtest_brief=1 --gtest_filter="$subset" \
                >"$work/simd-$t.log" 2>&1; then
                echo "   the suite failed with $t:"; grep -E "FAILED" "$work/simd-$t.log" | head
                status=1
            fi
            compare_archives "$work/reference-8" "$work/simd-$t" "$t against the reference" || status=1
        done
    else
        echo "== one instruction set only (${targets[*]:-none}): no comparison between them"
    fi
else
    echo "== no $build/bench_speed: the instruction sets of the vector kernels are not compared"
fi
exit $status
