#!/bin/bash
# Wall time of a dispersive run (-d) split among processes against one
# process: the case of bench_dispersion (bench/dispersion_split_case.py,
# 1500 x 1500 geographical nodes, Manning 0.025), one process with 12
# threads, then `mpirun -np 4` with 3 threads each for each chunk count of
# the column pipeline given, which also reports (-V) the time spent waiting
# per cycle for the dispersion's halo rows and in its column pipeline, and
# for the halo rows of the step. Each process's peak memory (VmHWM, as
# /usr/bin/time reports the maximum resident set) is printed beside its
# wall time.
#
#   bash bench/dispersion_split.sh <build-dir> [cycles] [chunk counts...]
#
# Without chunk counts, the default one (8 per process). SIZE=n in the
# environment makes the level n x n nodes (1500 by default), NP=p splits it
# among p processes (4 by default) of 12 / p threads each.
set -eu
build=$(cd "$1" && pwd)
cycles=${2:-40}
shift 2 || shift $#
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d /tmp/pelago-dsplit.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 "$here/dispersion_split_case.py" "${SIZE:-1500}"
args=(b.grd s.grd -f -t1.4 -X0.025 -d -N"$cycles" -Gb,100000)
echo "== 1 process x 12 threads"
/usr/bin/time -f 'VmHWM %M kB, wall %e s' "$build/pelago" "${args[@]}" -x12 2>&1 | tr '\r' '\n' |
    grep -E '^VmHWM'
rm -f b0*.grd
root=""; [ "$(id -u)" = 0 ] && root=--allow-run-as-root
np=${NP:-4}
threads=$(( 12 / np > 0 ? 12 / np : 1 ))
for chunks in "${@:-default}"; do
    echo "== $np processes x $threads threads, chunks $chunks"
    pass=""
    if [ "$chunks" != default ]; then export PELAGO_DISPERSION_CHUNKS=$chunks; pass="-x PELAGO_DISPERSION_CHUNKS"; fi
    OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
        OMPI_MCA_btl_vader_single_copy_mechanism=none \
        /usr/bin/time -f 'wall %e s' mpirun --oversubscribe --bind-to none $root $pass -np "$np" \
        sh -c 'exec /usr/bin/time -o "hwm.$OMPI_COMM_WORLD_RANK" -f "process $OMPI_COMM_WORLD_RANK: VmHWM %M kB" "$@"' sh \
        "$build/pelago" "${args[@]}" -x"$threads" -V 2>&1 |
        tr '\r' '\n' | grep -E '^wall|Halo exchanges|Dispersion:'
    cat hwm.*
    rm -f hwm.*
    rm -f b0*.grd
    unset PELAGO_DISPERSION_CHUNKS
done
