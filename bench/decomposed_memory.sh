#!/bin/bash
# Peak memory (VmHWM, as /usr/bin/time reports the maximum resident set) and
# wall time of the benchmark case of a decomposed run: one process with 12
# threads, then `mpirun -np 4` with 3 threads each, which also reports the
# time spent waiting on the halo exchanges per cycle. A run with nested
# levels is not split yet: with the child it is made by process 0 alone and
# the figures show it (docs/distributed.md, section 7).
#
#   bash bench/decomposed_memory.sh <build-dir> [cycles] [levels] [products...]
#
# levels 1 runs level 0 alone (the child grid is not given), 2 (the default)
# the case with its nested child. PELAGO_SKIP_REST=0 in the environment
# sweeps every node every cycle (the hump alone leaves most of the sea at
# rest, which the rest skipping does not step): the comparison of speed.
# Further arguments replace the default product (-Gb,100000, one series grid
# at the last cycle): e.g. -M -Zst.nc,100000 for the maximum and the netCDF
# stack, whose writers process 0 feeds from the other processes' rows.
set -eu
build=$(cd "$1" && pwd)
cycles=${2:-5}
levels=${3:-2}
shift $(( $# < 3 ? $# : 3 ))
products=(-Gb,100000)
[ $# -gt 0 ] && products=("$@")
[ "$levels" = 1 ] || [ "$levels" = 2 ] || { echo "levels is 1 or 2" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d /tmp/pelago-decomposed.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 "$here/decomposed_case.py"
args=(p.grd s.grd -t2 -N"$cycles" "${products[@]}")
[ "$levels" = 2 ] && args=(p.grd s.grd -1c.grd -fc -t2 -N"$cycles" "${products[@]}")
echo "== 1 process x 12 threads"
/usr/bin/time -f 'VmHWM %M kB, wall %e s' "$build/pelago" "${args[@]}" -x12 2>&1 | grep VmHWM
rm -f b0*.grd b_max.grd st.nc st_max.grd
echo "== 4 processes x 3 threads"
root=""; [ "$(id -u)" = 0 ] && root=--allow-run-as-root
pass=""; [ -n "${PELAGO_SKIP_REST:-}" ] && pass="-x PELAGO_SKIP_REST"
OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
    OMPI_MCA_btl_vader_single_copy_mechanism=none \
    mpirun --oversubscribe --bind-to none $root $pass -np 4 \
    /usr/bin/time -f 'VmHWM %M kB, wall %e s' "$build/pelago" "${args[@]}" -x3 -V 2>&1 |
    tr '\r' '\n' | grep -E 'VmHWM|Halo exchanges'
