#!/bin/bash
# Runs the whole end-to-end suite with the straightforward solver and with the
# default fast path (fused sweeps skipping water at rest), with 1 and with 8
# workers, and compares every file each run wrote, byte for byte.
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
exit $status
