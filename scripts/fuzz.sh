#!/usr/bin/env bash
# Builds the libFuzzer targets of the input readers and the command line
# (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs each of them
# for the given number of seconds, all at the same time.
#   scripts/fuzz.sh [seconds] [target...]      (default: 600 s, every target)
# Targets: surfer locations bc_series options fault_file, and gdal (the GDAL
# path of the grid reader, on rasters held in memory) when GDAL is installed. The seed corpora are
# fuzz/corpus/<target>/ (never written); what a run adds is kept in
# build-fuzz/corpus/<target>/ and reused by the next run. A crash, hang, leak
# or sanitizer report leaves its input in build-fuzz/artifacts/ and makes the
# script fail; replay it with build-fuzz/fuzz_<target> <file>.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
build=${PELAGO_FUZZ_BUILD:-"$here/build-fuzz"}

if ! command -v clang++ >/dev/null 2>&1 ||
   ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    echo "fuzz: installing clang and libclang-rt-14-dev" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null
  else
    echo "fuzz: clang and libclang-rt-14-dev are needed (run as root to install them)" >&2
    exit 1
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S "$here/fuzz" -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  targets=(surfer locations bc_series options fault_file)
  [ -x "$build/fuzz_gdal" ] && targets+=(gdal)
fi

mkdir -p "$build/artifacts" "$build/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  # -close_fd_mask=2: the readers' "PELAGO: ..." lines go nowhere, while
  # libFuzzer and the sanitizers keep reporting on a copy of standard error.
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -close_fd_mask=2 -print_final_stats=1 -dict="$here/fuzz/$t.dict" \
    -artifact_prefix="$build/artifacts/$t-" \
    "$build/corpus/$t" "$here/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  log="$build/logs/$t.log"
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz: $t clean for $seconds s: $runs runs, $rate exec/s"
  else
    status=1
    echo "fuzz: $t FAILED (log $log):" >&2
    grep -E "ERROR|SUMMARY|pelago fuzz|Test unit written" "$log" >&2 || tail -20 "$log" >&2
  fi
done
exit $status
