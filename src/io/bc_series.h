// Boundary-condition file (-B): a water-level time series imposed along one
// side of the outermost grid, and its interpolation in time and along the side.
//
// File layout, line by line:
//   # ... B:W ...        header lines begin with '#'; the first one holding a
//                        marker (B:S, B:W, B:E, B:N, tested in that order,
//                        anywhere in the line) chooses the forced side
//   x1 y1 [x2 y2 ...]    the points line: n >= 1 coordinate pairs along the
//                        side, in the grid's coordinates
//   t z1 [z2 ...]        one record per line: a time (s of simulated time)
//   ...                  and the water level (m) at each point
// Tokens are separated by space, tab, LF, CR or 0x1A. After the header, lines
// beginning with '#' and lines without any token are ignored. Lines are read
// whole, however long.
//
// The series lives in nest_state: the side flags bc_west/south/east/north,
// bc_n_points, bc_n_times and s.bc (px, py, nvars, times, rec, values,
// bc_edge_values). The coordinate of every node along the forced side (needed
// when n > 1) occupies level 0's otherwise unused slot s.parent_x[0].
#pragma once

#include "solver/state.h"

namespace pelago {

// Reads the file into s (any previous series and side flag are replaced).
// Refused with one "PELAGO: ..." line and -1: a file that cannot be opened,
// a points line without whole (x, y) pairs, a token that is not a finite
// number, a record with fewer than 2 fields, records holding fewer water
// levels than there are points, a record time that does not increase on the
// previous record's (the line number is given), and a file without records.
// A record whose field count differs from the first record's is skipped with
// a warning. A file without a side marker forces the south side after two
// warning lines. 0 on success.
int read_bc_file(nest_state& s, const char* path);

// Sizes the edge buffer for the forced side of level 0 (ny values on a west
// or east side, nx on a south or north side, zero-filled) and, when the
// series has more than one point, fills s.parent_x[0] with the coordinate of
// every node along that side: x_min + k*x_inc (south, north) or
// y_min + k*y_inc (west, east), from the level-0 header. Call after
// read_bc_file and after level 0 has its header. 0, or -1 after one message.
int setup_bc_edge(nest_state& s);

// 1 when simulated time t lies beyond the last record (or there is none):
// the series has nothing more to impose.
int bc_series_exhausted(const nest_state& s, double t);

// Fills s.bc.values and s.bc.bc_edge_values for simulated time t:
//  - t before the first record's time: every value is 0 (a sea at rest);
//  - times[i] <= t < times[i+1]: linear interpolation between the two records;
//  - t equal to the last record's time: no interval holds it and the values
//    keep their previous contents;
//  - t beyond the last record: nothing changes and 1 is returned (exhausted);
//    the caller still applies the edge as it stands, then stops forcing.
// With one point the whole edge takes that point's value; with several the
// values are interpolated (and extrapolated linearly beyond the end points)
// along the side by intp_lin, which reports points that are not monotonic
// along the side and then leaves the edge unchanged.
// Returns 0, 1 (exhausted), or -1 after one message when the edge buffers
// were not set up for this series.
int bc_interpolate(nest_state& s, double t);

}  // namespace pelago
