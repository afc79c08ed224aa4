#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal optimised build, and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash "$here/scripts/setup.sh" "$here/build"
(cd "$here/build" && ctest --output-on-failure -j "$jobs")

bash "$here/scripts/setup.sh" "$here/build-asan" -DPELAGO_SANITIZE=ON -DPELAGO_BENCH=OFF
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs")
echo "run-tests: all tests passed (normal and sanitizer builds)"
