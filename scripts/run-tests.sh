#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal optimised build, and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash "$here/scripts/setup.sh" "$here/build"
(cd "$here/build" && ctest --output-on-failure -j "$jobs")

# ---- the fast solver paths against the straightforward one -----------------
# The whole end-to-end suite on both paths, 1 and 8 workers, every file
# compared; then a representative part of it on the other instruction sets of
# the vector kernels (the next best and the scalar fallback).
bash "$here/scripts/compare-solvers.sh" "$here/build"
echo "run-tests: every end-to-end output identical on the reference and fast paths and on every instruction set compared"

bash "$here/scripts/setup.sh" "$here/build-asan" -DPELAGO_SANITIZE=ON -DPELAGO_BENCH=OFF
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs")
echo "run-tests: all tests passed (normal and sanitizer builds)"

# ---- fuzzing: every fuzz target for a short, bounded time -------------------
# Each target runs 20 s, all at once; a finding fails the test command.
bash "$here/scripts/fuzz.sh" 20
echo "run-tests: fuzz targets clean for 20 s each"

# ---- the bundled example under AddressSanitizer + UBSan: no error, no leak ----
log="$here/build-asan/example.log"
if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     bash "$here/examples/run.sh" "$here/build-asan" >/dev/null 2>"$log"; then
  tail -40 "$log" >&2
  echo "run-tests: the example failed under the sanitizers (log $log)" >&2
  exit 1
fi
echo "run-tests: the example ran clean under the sanitizers"
