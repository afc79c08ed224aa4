// Numerical blow-up of a run: a surface or a flux that is no longer a finite
// number, or a wet node whose surface lies far beyond anything the run put
// into the sea. Once that happens every later value is garbage, so the time
// loop looks for it at intervals, after the last cycle and before grid saves,
// and stops the run.
//
// What counts as "far beyond" scales with the run. The energy of a run enters
// only through its initial state (the initial surface, a hot start's surface
// and fluxes) and through a boundary series; the largest of those amplitudes
// is A. Shoaling from the deep ocean to the coast (Green's law, (4000/1)^(1/4)
// = 8 from 4000 m to 1 m) times runup on a beach (up to about 5 times the
// nearshore amplitude for long waves on a plane beach) stays below 50 A; a
// hump of height A radiates waves of about A/2, and the spreading of a
// two-dimensional wave lowers them further. A wet surface beyond 100 A is no
// wave the run can make. An unstable scheme, in contrast, grows a
// checkerboard from rounding noise until it saturates at a fraction of the
// depth (a few hundred metres over a deep ocean), so the bound is also kept
// near that scale where A is tiny: never below 1 % of the deepest water, and
// never above the 1000 m that no tsunami reaches.
//
// The scan only reads the state and its own record of the last sound scan: a
// run that stays sound is not changed by it.
#pragma once

#include <array>
#include <vector>

#include "solver/parallel/bands.h"
#include "solver/level_array.h"
#include "solver/state.h"

namespace pelago {

// Absolute bound (m) on a wet node's surface, whatever the run.
constexpr double MAX_WET_SURFACE = 1000.0;

// A wet surface beyond this many times the largest initial or forced
// amplitude is blow-up.
constexpr double BLOWUP_AMPLITUDE_FACTOR = 100.0;

// Lower end of the bound, as a fraction of the deepest water of the run.
constexpr double BLOWUP_DEPTH_FRACTION = 0.01;

// Level-0 cycles between two scans of the time loop (it also scans before
// every grid save and after the last cycle).
constexpr int BLOWUP_CHECK_INTERVAL = 100;

// What the scans of one run (or one prism of a matrix) compare with.
struct blowup_watch {
    double amplitude = 0;              // largest initial or forced amplitude A (m)
    double depth = 0;                  // deepest water of the run (m)
    double bound = MAX_WET_SURFACE;    // a wet |surface| beyond this is blow-up
    int last_cycle = -1;               // cycle of the last sound scan, -1: the start
    // |surface| of every node at the last sound scan (or at the start), for
    // each level scanned; empty when it could not be had (the growth is then
    // measured from 0). A process of a decomposed run commits its held rows
    // only.
    std::array<level_array<float>, MAX_LEVELS> last_abs_eta;
};

// The offending node named: level, column and row, position, the current
// surface and fluxes there, and its surface at the last sound scan.
struct blowup_site {
    int level = -1;
    int col = 0, row = 0;
    double x = 0, y = 0;
    double eta = 0, fluxm = 0, fluxn = 0;
    double last_eta = 0;   // |surface| at the last sound scan
    bool finite = true;    // false: some value there is not a finite number
};

// Bound for a run whose largest initial or forced amplitude is `amplitude`
// and whose deepest water is `depth`.
double blowup_bound(double amplitude, double depth);

// Sets up the watch from the state a run starts from (levels 0 .. last_level,
// current time level; the boundary series of s.bc counts as forcing): the
// amplitude A is the largest finite |surface| of a wet node, the largest
// surface a flux carries as a long wave (|flux| / sqrt(g h)) and the largest
// |water level| of the boundary series; the depth is the largest finite bat.
// Records every node's |surface| for the growth measured by the first scan.
void start_blowup_watch(const nest_state& s, int last_level, blowup_watch& w);

// Scans the current time level (etaa, fluxm_a, fluxn_a, with htotal_a > 0
// telling the wet nodes) of levels 0 .. last_level. A node offends when one of
// its surface and fluxes is not finite, or when it is wet and its |surface|
// exceeds w.bound. True, with the node named, when some node offends:
//  - where values are not finite, the node of the lowest such level nearest
//    the middle of its non-finite nodes (a value that is not a number spreads
//    from its origin to every side);
//  - otherwise the offending node, on any level, with the largest product of
//    its |surface| now and at the last sound scan, the latter taken as at
//    least the amplitude A (or bound / BLOWUP_AMPLITUDE_FACTOR when that is
//    larger: a value the waves of the run reach tells nothing). An unstable mode
//    starts where the scheme first fails and may saturate there and spread
//    before the next scan, so that the growth of the last interval alone is
//    largest at its front: where the mode already stood out of the waves at
//    the last scan, that value tells its origin; where it did not, the
//    surface now does (ties: larger surface now, lower level, row, column).
// Levels whose arrays are not allocated are skipped. With skipping of water
// at rest, level 0 is scanned over the nodes swept since the last sound scan
// (s.rest[0].since_check): the others still hold the values that scan saw.
// A sound scan records the |surface| of the nodes it read in w.
bool find_blowup(const nest_state& s, int last_level, blowup_watch& w, blowup_site& where);

// The same scan cut into bands of rows, for a run whose levels are split
// among processes (solver/bands.h): each band runs the pieces over its rows
// of each level, and the results of all bands, combined, name the node a
// scan of the whole state names.
using level_rows = std::array<row_range, MAX_LEVELS>;

// Every row of every level.
level_rows all_rows(const nest_state& s);

// The first pass over the rows: true when some node of them offends; every
// row found sound before the first that is not is recorded in w, as
// find_blowup does.
bool rows_offend(const nest_state& s, int last_level, blowup_watch& w, const level_rows& rows);

// Nodes that are not finite, per level: how many, and the sums of their
// columns and rows (whole numbers, exact in any order of summation).
struct blowup_nonfinite {
    std::array<double, MAX_LEVELS> count{}, sum_c{}, sum_r{};
};
blowup_nonfinite nonfinite_stats(const nest_state& s, int last_level, const level_rows& rows);

// A node a band proposes: key is the squared distance from the middle of the
// nodes that are not finite, or the growth score of a finite offender (now
// its |surface| now).
struct blowup_candidate {
    bool found = false;
    int level = -1, row = 0, col = 0;
    double key = 0, now = 0;
};

// The node of level L, among the rows, that is not finite and lies nearest
// (mc, mr), the middle of all such nodes of the level.
blowup_candidate nearest_nonfinite(const nest_state& s, int L, const level_rows& rows, double mc,
                                   double mr);

// The finite offender of the largest growth among the rows.
blowup_candidate largest_growth(const nest_state& s, int last_level, const blowup_watch& w,
                                const level_rows& rows);

// Whether candidate a is chosen over b: the nearer (nonfinite) or the larger
// growth, then the larger surface now, then the first in the order of a
// scan (level, row, column). A candidate that was found wins over one that
// was not.
bool first_wins(const blowup_candidate& a, const blowup_candidate& b, bool nonfinite);

// Names node (c, r) of level L as find_blowup does.
void name_blowup_node(const nest_state& s, const blowup_watch& w, int L, int c, int r,
                      blowup_site& where);

// find_blowup at the end of cycle `cycle`, and when it finds a node, one line
// on standard error naming the cycle, the simulated time reached, the level,
// the node and the bound; -1 then, else 0 (w.last_cycle is then `cycle`).
int check_blowup(const nest_state& s, int last_level, blowup_watch& w, int cycle, double t);

// The line check_blowup prints for the node it found.
void report_blowup(const blowup_site& p, const blowup_watch& w, int cycle, double t);

}  // namespace pelago
