#!/usr/bin/env bash
# Runs the bundled example with the pelago of build tree $1: a Gaussian hump
# over the deep ocean west of a shelf, a coast and an island; 40 minutes of
# simulated time with 1 s steps. Outputs go to examples/out/.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out="$here/out"
rm -rf "$out" && mkdir -p "$out"
"$build/make_example" "$out"
cd "$out"
"$build/pelago" bathy.grd source.grd -f -t1 -N2400 -Geta,300 -M -Sn+s -V
echo
echo "Example finished. Outputs in $out:"
echo "  eta00000.grd ... eta02399.grd  water level every 300 s (Surfer 6 binary)"
echo "  eta_max.grd                    maximum water level (water thickness on land)"
echo "  eta_max_speed.grd              maximum current speed"
ls "$out"
