#!/usr/bin/env bash
# Runs the bundled example with the pelago of build tree $1: a magnitude ~7.7
# thrust earthquake under the deep ocean west of a shelf, a coast and an
# island; 33 minutes of simulated time with 1 s steps, on every core.
#
# Fault (-Fdip/strike/rake/slip/length/width/topDepth/x_epic/y_epic): a plane
# dipping 15° towards the coast (east), striking north, pure thrust (rake 90)
# with 4 m of slip over 100 km x 40 km, its upper edge 5 km below the sea
# floor along the trench from (-9.25°, 36.55°) northwards. The sea floor
# rises by up to 1.7 m near the trench and sinks by up to 0.7 m landward;
# that displacement is the initial sea surface (it replaces source.grd). The
# coast first sees the water draw back, then the crest after about 30 min.
#
# Five virtual tide gauges (gauges.txt: one offshore, three off the coast,
# one behind the island) are sampled every 10 s with their currents (-S...+m),
# and four drifters (tracers.txt) are carried by the flow. Arrival, trough
# and inundation grids use a 2 cm threshold (-a0.02), and the quick-look
# picture of the maximum (-I) is docs/example_max.png. Outputs go to
# examples/out/.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out="$here/out"
rm -rf "$out" && mkdir -p "$out"
"$build/make_example" "$out"
docs=$(cd "$here/.." && pwd)/docs
mkdir -p "$docs"
cd "$out"
workers=$(nproc 2>/dev/null || echo 1)
# PELAGO_RUNNER runs pelago under a checker, e.g. "valgrind --error-exitcode=1".
${PELAGO_RUNNER:-} "$build/pelago" bathy.grd -f -t1 -N2000 -F15/0/90/4/100/40/5/-9.25/36.55 \
    -Geta,300 -M -Sn+m+s -T10,gauges.txt -Ltracers.txt,tracks.dat -x"$workers" -V \
    -a0.02 -I"$docs/example_max.png"
echo
echo "Example finished. Outputs in $out:"
echo "  eta00000.grd ... eta01999.grd  water level every 300 s (Surfer 6 binary), the first"
echo "                                 one showing the sea surface raised by the fault"
echo "  eta_max.grd                    maximum water level (water thickness on land)"
echo "  eta_max_speed.grd              maximum current speed"
echo "  gauges_auto.dat                tide-gauge table: time (s), then per gauge the water"
echo "                                 level (m), current u, v (m/s) and its direction (deg)"
echo "  tracks.dat                     drifter tracks: time (s), then lon lat per drifter"
echo "  eta_arrival.grd                first time (s) the sea departs from rest by more than 2 cm"
echo "  eta_trough.grd                 first time (s) it falls by more than 2 cm (the draw-back)"
echo "  eta_inundation.grd             seconds that land stayed under more than 2 cm of water"
echo "and the picture of the maximum water level, $docs/example_max.png"
ls "$out"
