// One-dimensional linear interpolation with linear extrapolation beyond the
// end points, for abscissae that are monotonic in either direction.
#pragma once

namespace pelago {

// Interpolates the n points (x, y) at the m abscissae xi into yi. x must be
// monotonic (increasing when x[1] > x[0], otherwise decreasing; equal
// neighbours are accepted). Outside the range of x the end intervals are
// extended linearly. Returns 0, or the index of the first point that breaks
// monotonicity after printing "intp_lin: Fatal Error: ..." (yi is then left
// unchanged). A single point gives that point's value everywhere; n < 1
// prints a message and returns -1.
int intp_lin(const double* x, const double* y, int n, int m, const double* xi, double* yi);

}  // namespace pelago
