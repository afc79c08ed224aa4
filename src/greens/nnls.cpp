#include "greens/nnls.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <vector>

namespace pelago {

namespace {

using Eigen::Index;

// Cholesky factor L (lower, L L^T = A_P^T A_P) of the normal matrix of the
// passive columns, kept up to date as columns enter and leave, so that a
// step of the active-set loop costs O(|P|^2) instead of a new factorisation.
// order[i] is the variable of row and column i of the factor.
struct passive_factor {
    Eigen::MatrixXd L;            // n x n storage, leading k x k block in use
    std::vector<Index> order;     // the k passive variables, in factor order
    Eigen::VectorXd y;            // work: right-hand side and solution, k values

    explicit passive_factor(Index n) : L(n, n), y(n) { order.reserve(static_cast<std::size_t>(n)); }
    Index size() const { return static_cast<Index>(order.size()); }

    // Appends variable t: the new row l solves L l = (A_P^T a_t) and the new
    // pivot is |a_t|^2 - |l|^2. False (nothing changed) when that pivot
    // vanishes against |a_t|^2: a_t is, to round-off, a combination of the
    // passive columns.
    bool add(const Eigen::MatrixXd& AtA, Index t) {
        const Index k = size();
        Eigen::VectorXd l(k);
        for (Index i = 0; i < k; ++i) l[i] = AtA(order[static_cast<std::size_t>(i)], t);
        if (k > 0) L.topLeftCorner(k, k).triangularView<Eigen::Lower>().solveInPlace(l);
        const double d2 = AtA(t, t) - l.squaredNorm();
        if (!(d2 > 1e-12 * AtA(t, t))) return false;
        if (k > 0) L.row(k).head(k) = l.transpose();
        L(k, k) = std::sqrt(d2);
        order.push_back(t);
        return true;
    }

    // Removes the variable at factor position pos: its row goes, the rows
    // below move up, and Givens rotations on neighbouring columns (which
    // leave L L^T unchanged) bring the factor back to lower triangular form.
    void remove(Index pos) {
        const Index k = size();
        for (Index i = pos; i + 1 < k; ++i) L.row(i).head(k) = L.row(i + 1).head(k);
        for (Index j = pos; j + 1 < k; ++j) {
            const double a = L(j, j), b = L(j, j + 1);
            const double r = std::hypot(a, b);
            if (r == 0) continue;
            const double c = a / r, s = b / r;
            for (Index i = j; i + 1 < k; ++i) {
                const double x = L(i, j), z = L(i, j + 1);
                L(i, j) = c * x + s * z;
                L(i, j + 1) = -s * x + c * z;
            }
        }
        order.erase(order.begin() + pos);
    }

    // Unconstrained least squares on the passive columns: L L^T s_P = A_P^T b,
    // s = 0 elsewhere.
    void solve(const Eigen::VectorXd& Atb, Eigen::VectorXd& s) {
        const Index k = size();
        s.setZero();
        if (k == 0) return;
        auto v = y.head(k);
        for (Index i = 0; i < k; ++i) v[i] = Atb[order[static_cast<std::size_t>(i)]];
        const auto Lk = L.topLeftCorner(k, k);
        Lk.triangularView<Eigen::Lower>().solveInPlace(v);
        Lk.transpose().triangularView<Eigen::Upper>().solveInPlace(v);
        for (Index i = 0; i < k; ++i) s[order[static_cast<std::size_t>(i)]] = v[i];
    }
};

}  // namespace

int nnls(const Eigen::Ref<const Eigen::MatrixXd>& A, const Eigen::Ref<const Eigen::VectorXd>& b,
         Eigen::VectorXd& x, nnls_report* report, int max_steps) {
    const Index m = A.rows(), n = A.cols();
    x = Eigen::VectorXd::Zero(n);
    if (report) *report = nnls_report{};
    if (b.size() != m) {
        std::fprintf(stderr,
                     "pelago-greens: NNLS: the matrix has %td rows but the data vector %td "
                     "values\n",
                     static_cast<std::ptrdiff_t>(m), static_cast<std::ptrdiff_t>(b.size()));
        return -1;
    }
    if (!A.allFinite() || !b.allFinite()) {
        std::fprintf(stderr, "pelago-greens: NNLS: the problem holds values that are not finite\n");
        return -1;
    }
    if (max_steps <= 0) max_steps = static_cast<int>(std::min<Index>(10 * n + 30, 1 << 30));

    Eigen::MatrixXd AtA = Eigen::MatrixXd::Zero(n, n);
    AtA.selfadjointView<Eigen::Lower>().rankUpdate(A.transpose());
    AtA.triangularView<Eigen::StrictlyUpper>() = AtA.transpose();
    const Eigen::VectorXd Atb = A.transpose() * b;
    // A gradient component below the round-off of A^T r counts as zero.
    const double col_norm = n > 0 ? std::sqrt(AtA.diagonal().maxCoeff()) : 0.0;
    const double tol = 10 * std::numeric_limits<double>::epsilon() *
                       static_cast<double>(std::max<Index>(m, n)) * col_norm * b.norm();

    std::vector<char> passive(static_cast<std::size_t>(n), 0);
    // Variables whose entry into P failed through round-off (a column that
    // adds nothing to the passive ones, or whose own unconstrained value came
    // out <= 0); barred until x changes.
    std::vector<char> barred(static_cast<std::size_t>(n), 0);
    passive_factor factor(n);
    Eigen::VectorXd w = Atb;  // A^T (b - A x) at x = 0
    Eigen::VectorXd s(n);
    int steps = 0;
    int status = 0;

    for (;;) {
        Index t = -1;
        double best = tol;
        for (Index j = 0; j < n; ++j) {
            const std::size_t u = static_cast<std::size_t>(j);
            if (!passive[u] && !barred[u] && w[j] > best) {
                best = w[j];
                t = j;
            }
        }
        if (t < 0) break;  // Karush-Kuhn-Tucker conditions hold
        if (!factor.add(AtA, t)) {
            barred[static_cast<std::size_t>(t)] = 1;
            continue;
        }
        passive[static_cast<std::size_t>(t)] = 1;

        bool moved = false, entering = true;
        for (;;) {
            if (steps >= max_steps) {
                std::fprintf(stderr,
                             "pelago-greens: NNLS: no convergence after %d steps (%td "
                             "unknowns)\n",
                             steps, static_cast<std::ptrdiff_t>(n));
                status = -1;
                break;
            }
            ++steps;
            factor.solve(Atb, s);
            if (entering && !(s[t] > 0)) {
                factor.remove(factor.size() - 1);
                passive[static_cast<std::size_t>(t)] = 0;
                barred[static_cast<std::size_t>(t)] = 1;
                break;
            }
            entering = false;
            // Largest step towards s that keeps every passive x >= 0.
            double alpha = 1;
            Index blocking = -1;
            for (Index j : factor.order)
                if (s[j] <= 0) {
                    const double a = x[j] / (x[j] - s[j]);
                    if (blocking < 0 || a < alpha) {
                        alpha = a;
                        blocking = j;
                    }
                }
            moved = true;
            if (blocking < 0) {
                x = s;
                break;
            }
            x += alpha * (s - x);
            x[blocking] = 0;
            // The blocking variable and any other that reached 0 leave P.
            for (Index i = factor.size() - 1; i >= 0; --i) {
                const Index j = factor.order[static_cast<std::size_t>(i)];
                if (j == blocking || x[j] <= 0) {
                    x[j] = 0;
                    passive[static_cast<std::size_t>(j)] = 0;
                    factor.remove(i);
                }
            }
        }
        if (status) break;
        if (moved) {
            std::fill(barred.begin(), barred.end(), 0);
            w = Atb - AtA * x;
        }
    }
    if (report) {
        report->iterations = steps;
        report->residual = (A * x - b).norm();
    }
    return status;
}

}  // namespace pelago
