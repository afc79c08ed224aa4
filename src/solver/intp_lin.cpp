#include "solver/intp_lin.h"

#include <cstdio>

namespace pelago {

int intp_lin(const double* x, const double* y, int n, int m, const double* xi, double* yi) {
    if (n < 1 || !x || !y) {
        std::fprintf(stderr, "PELAGO: intp_lin: no points to interpolate from (n = %d).\n", n);
        return -1;
    }
    if (m <= 0) return 0;
    if (n == 1) {
        for (int o = 0; o < m; ++o) yi[o] = y[0];
        return 0;
    }

    // Equal first abscissae count as a decreasing set.
    const bool increasing = x[1] - x[0] > 0;
    for (int i = 2; i < n; ++i) {
        const double d = x[i] - x[i - 1];
        if (increasing ? d < 0 : d > 0) {
            std::fprintf(stderr,
                         "%s: Fatal Error: x-values are not monotonically increasing/decreasing!\n",
                         "intp_lin");
            return i;
        }
    }

    // A decreasing set is searched as the increasing set -x; negation is exact,
    // so this gives the same numbers as negating the arrays in place.
    const double sg = increasing ? 1.0 : -1.0;
    int i = 0;  // carried from one output to the next
    for (int o = 0; o < m; ++o) {
        const double t = sg * xi[o];
        while (i > 0 && t < sg * x[i]) --i;
        while (i < n && t >= sg * x[i]) ++i;
        if (i == n) i = n - 1;
        const int lo = i > 0 ? i - 1 : 0;
        const double x0 = sg * x[lo], x1 = sg * x[lo + 1];
        const double dx = x1 - x0;
        if (dx != 0)
            yi[o] = y[lo] + (y[lo + 1] - y[lo]) * (t - x0) / dx;
        else  // a zero-width end interval (repeated end abscissa) has no slope
            yi[o] = t >= x1 ? y[lo + 1] : y[lo];
    }
    return 0;
}

}  // namespace pelago
