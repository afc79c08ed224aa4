// Inversion of observed gauge records for the slip of every prism of a
// Green's-function file: non-negative least squares on the stored unit
// responses.
#pragma once

#include <cstddef>
#include <vector>

#include "greens/greens_file.h"

namespace pelago {

struct fit_result {
    std::vector<double> slip;     // prisms() values, m, prism order
    std::vector<double> series;   // fitted series, gauge-major (K samples per gauge)
    std::size_t n_values = 0;     // observed values fitted: G x used samples
    std::size_t unseen = 0;       // prisms that reach no gauge at the used samples
    double rms = 0;               // RMS of observed - fitted over the fitted values, m
    double relative = 0;          // |observed - fitted| / |observed| (NaN when |observed| = 0)
    int steps = 0;                // NNLS subproblems solved
};

// Finds slip >= 0 minimising the misfit between sum_p slip[p] * Greens[p] and
// the resampled records (`used`, `data` from resample_observed). Each prism's
// column is scaled to unit norm for the solve (a positive scaling keeps the
// sign constraint); a prism whose column is zero is seen by no gauge and gets
// slip 0. 0, or -1 after printing one "pelago-greens: ..." line.
int fit_slip(const green_file& f, const std::vector<std::size_t>& used,
             const std::vector<double>& data, fit_result& r);

}  // namespace pelago
