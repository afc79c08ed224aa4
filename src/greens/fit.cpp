/*
 * Turns resampled gauge records into one non-negative slip per prism. The stored responses become
 * the columns of a matrix, each scaled to unit norm, and the solver's answer is scaled back to
 * metres. The fitted series is then rebuilt from the file by combine_rows, and the residual is
 * taken at the observed samples alone.
 */
#include "greens/fit.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "greens/nnls.h"
#include "solver/state.h"

namespace pelago {

int fit_slip(const green_file& f, const std::vector<std::size_t>& used,
             const std::vector<double>& data, fit_result& r) {
    r = fit_result{};
    const std::size_t nu = used.size(), m = f.G * nu, P = f.prisms();
    if (nu == 0 || data.size() != m) {
        std::fprintf(stderr, "pelago-greens: %zu observed values for %zu gauges x %zu samples\n",
                     data.size(), f.G, nu);
        return -1;
    }
    for (std::size_t q : used)
        if (q >= f.K) {
            std::fprintf(stderr, "pelago-greens: %s has no sample %zu\n", f.path.c_str(), q);
            return -1;
        }

    // Column p of the design matrix: the response to prism p at the gauges
    // and samples that were observed, in the order of `data`.
    const double bytes = 8.0 * static_cast<double>(m) * static_cast<double>(P) +
                         8.0 * static_cast<double>(P) * static_cast<double>(P);
    Eigen::MatrixXd A;
    try {
        // The size is estimated in double, where it cannot wrap, and a refusal takes the same path
        // as a failed resize.
        if (bytes > static_cast<double>(std::numeric_limits<std::size_t>::max()) ||
            !memory_allows(static_cast<std::size_t>(bytes)))
            throw std::bad_alloc();
        A.resize(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(P));
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr,
                     "pelago-greens: the fit needs a %zu x %zu matrix, more than the memory "
                     "available\n",
                     m, P);
        return -1;
    }
    std::vector<std::size_t> seen;  // prism of each column of A
    std::vector<double> scale;      // its norm before scaling
    std::vector<float> row;
    for (std::size_t p = 0; p < P; ++p) {
        if (read_green_row(f, p, row)) return -1;
        // The column index counts the prisms kept so far. A zero column does not advance it, so
        // the next prism overwrites that column.
        const Eigen::Index j = static_cast<Eigen::Index>(seen.size());
        for (std::size_t g = 0; g < f.G; ++g)
            for (std::size_t i = 0; i < nu; ++i)
                A(static_cast<Eigen::Index>(g * nu + i), j) = row[g * f.K + used[i]];
        const double norm = A.col(j).norm();
        if (norm > 0) {
            A.col(j) /= norm;
            seen.push_back(p);
            scale.push_back(norm);
        }
    }
    r.unseen = P - seen.size();

    const Eigen::Map<const Eigen::VectorXd> b(data.data(), static_cast<Eigen::Index>(m));
    Eigen::VectorXd y;
    nnls_report rep;
    if (nnls(A.leftCols(static_cast<Eigen::Index>(seen.size())), b, y, &rep)) return -1;
    // Frees the matrix before the series is built.
    A.resize(0, 0);

    r.slip.assign(P, 0.0);
    // The solver saw column / norm, so its result is divided by the norm: y = 2 with norm 4 is a
    // slip of 0.5.
    for (std::size_t j = 0; j < seen.size(); ++j)
        r.slip[seen[j]] = y[static_cast<Eigen::Index>(j)] / scale[j];
    if (combine_rows(f, r.slip, r.series)) return -1;

    double rr = 0, dd = 0;
    for (std::size_t g = 0; g < f.G; ++g)
        for (std::size_t i = 0; i < nu; ++i) {
            const double d = data[g * nu + i];
            const double e = d - r.series[g * f.K + used[i]];
            rr += e * e;
            dd += d * d;
        }
    r.n_values = m;
    r.rms = std::sqrt(rr / static_cast<double>(m));
    // Records that are all 0 leave nothing to divide by; fit_command prints the NaN as n/a.
    r.relative = dd > 0 ? std::sqrt(rr / dd) : std::numeric_limits<double>::quiet_NaN();
    r.steps = rep.iterations;
    return 0;
}

}  // namespace pelago
