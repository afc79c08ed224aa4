#!/bin/bash
# Runs the whole end-to-end suite of two builds (say, the commit a change
# started from and the change itself) on both solver paths with 1 and with 8
# workers, and compares every file the two builds wrote in each arm, byte for
# byte; netCDF files through ncdump, with the History attribute (the command
# line, which names the build's binary and each run's own temporary
# directory) and temporary paths masked.
#
#   bash scripts/compare-builds.sh <build-dir-before> <build-dir-after>
set -u
[ $# -eq 2 ] || { echo "usage: $0 <build-dir-before> <build-dir-after>" >&2; exit 2; }
for b in "$1" "$2"; do
    [ -x "$b/test_e2e" ] || { echo "no $b/test_e2e; build the tests first" >&2; exit 2; }
done
work="$(mktemp -d /tmp/pelago-builds.XXXXXX)"
trap 'rm -rf "$work"' EXIT
masked() { ncdump "$1" 2>&1 | sed -E -e 's#^([[:space:]]*:[Hh]istory = ).*#\1...#' -e 's#/tmp/[^ "]*##g'; }

status=0 total=0
for workers in 1 8; do
    for path in reference fused; do
        arm="$path-$workers"
        echo "== test_e2e, PELAGO_SOLVER=$path, $workers workers"
        for side in before after; do
            b="$1"; [ "$side" = after ] && b="$2"
            if ! PELAGO_TEST_ARCHIVE="$work/$side/$arm" PELAGO_SOLVER=$path \
                NUMBER_OF_PROCESSORS=$workers "$b/test_e2e" --gtest_brief=1 >"$work/$side-$arm.log" 2>&1; then
                echo "   the suite of $b failed:"; grep -E "FAILED" "$work/$side-$arm.log" | head
                status=1
            fi
        done
        a="$work/before/$arm" c="$work/after/$arm"
        n=0 same=0 differ=0
        while IFS= read -r f; do
            n=$((n + 1))
            if cmp -s "$a/$f" "$c/$f"; then
                same=$((same + 1))
            elif [[ "$f" == *.nc || "$f" == *.sww ]] &&
                diff -q <(masked "$a/$f") <(masked "$c/$f") >/dev/null; then
                same=$((same + 1))
            else
                differ=$((differ + 1)); echo "   differs: $f"
            fi
        done < <(cd "$a" && find . -type f | sort)
        missing=$(diff <(cd "$a" && find . -type f | sort) <(cd "$c" && find . -type f | sort) | grep -c '^[<>]')
        echo "   $n files from the first build, $same identical, $differ differ, $missing present on one side only"
        total=$((total + n))
        [ "$differ" -eq 0 ] && [ "$missing" -eq 0 ] && [ "$n" -gt 0 ] || status=1
    done
done
echo "compared $total files in all"
exit $status
