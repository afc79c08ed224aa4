// Numerical blow-up of a run: a surface or a flux that is no longer a finite
// number, or a wet node whose surface lies further from the datum than any
// tsunami reaches. Once that happens every later value is garbage, so the
// time loop looks for it at intervals and stops the run.
//
// The scan only reads the state: a run that stays sound is not changed by it.
#pragma once

#include "solver/state.h"

namespace pelago {

// A wet node's surface beyond this distance from the datum (m) is blow-up.
constexpr double MAX_WET_SURFACE = 1000.0;

// Level-0 cycles between two scans of the time loop (it also scans before
// every grid save).
constexpr int BLOWUP_CHECK_INTERVAL = 100;

// The first offending node found: level, column and row, position, and the
// current surface and fluxes there.
struct blowup_site {
    int level = -1;
    int col = 0, row = 0;
    double x = 0, y = 0;
    double eta = 0, fluxm = 0, fluxn = 0;
};

// Scans the current time level (etaa, fluxm_a, fluxn_a, with htotal_a > 0
// telling the wet nodes) of levels 0 .. last_level. True, with the first
// offending node (lowest level, then row, then column), when some surface or
// flux is not finite or a wet node's |surface| exceeds MAX_WET_SURFACE.
// Levels whose arrays are not allocated are skipped. With skipping of water
// at rest, level 0 is scanned over the nodes swept since the last scan that
// found it sound (s.rest[0].since_check): the others still hold the values
// that scan saw.
bool find_blowup(const nest_state& s, int last_level, blowup_site& where);

// find_blowup, and when it finds a node, one line on standard error naming
// the cycle, the simulated time reached, the level and the node; -1 then,
// else 0.
int check_blowup(const nest_state& s, int last_level, int cycle, double t);

}  // namespace pelago
