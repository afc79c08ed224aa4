// Non-negative least squares: hand-solved cases where the unconstrained
// solution has negative components, exact recovery of a non-negative
// solution, optimality against an exhaustive search over the active sets,
// and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "greens/nnls.h"

using pelago::nnls;
using pelago::nnls_report;

namespace {

// Uniform numbers in [-1, 1) from the portable Mersenne twister.
struct uniform {
    std::mt19937 gen;
    explicit uniform(std::uint32_t seed) : gen(seed) {}
    double operator()() { return 2.0 * (gen() / 4294967296.0) - 1.0; }
};

Eigen::MatrixXd random_matrix(uniform& u, int m, int n) {
    Eigen::MatrixXd A(m, n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i) A(i, j) = u();
    return A;
}

// The NNLS optimum by brute force: the best least-squares solution over every
// subset of free columns whose solution is non-negative.
Eigen::VectorXd exhaustive_nnls(const Eigen::MatrixXd& A, const Eigen::VectorXd& b) {
    const int n = static_cast<int>(A.cols());
    Eigen::VectorXd best = Eigen::VectorXd::Zero(n);
    double best_r = b.norm();
    for (int mask = 1; mask < (1 << n); ++mask) {
        std::vector<Eigen::Index> idx;
        for (int j = 0; j < n; ++j)
            if (mask & (1 << j)) idx.push_back(j);
        const Eigen::MatrixXd As = A(Eigen::all, idx);
        const Eigen::VectorXd xs = As.colPivHouseholderQr().solve(b);
        if (xs.minCoeff() < 0) continue;
        Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
        x(idx) = xs;
        const double r = (A * x - b).norm();
        if (r < best_r) {
            best_r = r;
            best = x;
        }
    }
    return best;
}

}  // namespace

TEST(Nnls, NegativeUnconstrainedComponentIsHeldAtZero) {
    // Unconstrained: x = (2, -1). With x2 >= 0 the optimum is x2 = 0 and
    // x1 = a1.b / |a1|^2 = 3 / 2; the gradient of x2 there is -1.5 < 0.
    Eigen::MatrixXd A(3, 2);
    A << 1, 0, 0, 1, 1, 1;
    Eigen::VectorXd b(3);
    b << 2, -1, 1;
    ASSERT_LT(A.colPivHouseholderQr().solve(b)[1], 0);
    Eigen::VectorXd x;
    nnls_report rep;
    ASSERT_EQ(nnls(A, b, x, &rep), 0);
    ASSERT_EQ(x.size(), 2);
    EXPECT_NEAR(x[0], 1.5, 1e-14);
    EXPECT_EQ(x[1], 0.0);
    EXPECT_NEAR(rep.residual, std::sqrt(0.25 + 1 + 0.25), 1e-14);

    // Every column points against b: the optimum is x = 0.
    Eigen::VectorXd x0;
    ASSERT_EQ(nnls(A, Eigen::Vector3d(-1, -1, -2), x0), 0);
    EXPECT_EQ(x0, Eigen::VectorXd::Zero(2));

    // A variable that enters and must leave again: a1 = (1, 1) enters first
    // (gradient 1 against 0.9), then a2 = (0.9, 0.1); the joint solution
    // (-0.125, 1.25) is infeasible, the step stops where x1 reaches 0, and
    // a2 alone gives x2 = 0.9 / 0.82.
    Eigen::MatrixXd B(2, 2);
    B << 1, 0.9, 1, 0.1;
    const Eigen::Vector2d c(1, 0);
    Eigen::VectorXd y;
    ASSERT_EQ(nnls(B, c, y, &rep), 0);
    EXPECT_EQ(y[0], 0.0);
    EXPECT_NEAR(y[1], 0.9 / 0.82, 1e-14);
    EXPECT_EQ(rep.iterations, 3);  // a1 alone, {a1, a2}, a2 alone
    EXPECT_LT((y - exhaustive_nnls(B, c)).norm(), 1e-14);
}

TEST(Nnls, RecoversANonNegativeSolutionOfAConsistentSystem) {
    uniform u(7);
    for (int trial = 0; trial < 20; ++trial) {
        const int m = 30, n = 8;
        const Eigen::MatrixXd A = random_matrix(u, m, n);
        Eigen::VectorXd truth(n);
        for (int j = 0; j < n; ++j) truth[j] = j % 3 == 0 ? 0.0 : 1.0 + u();  // some zeros
        Eigen::VectorXd x;
        ASSERT_EQ(nnls(A, A * truth, x), 0);
        EXPECT_LT((x - truth).lpNorm<Eigen::Infinity>(), 1e-10) << "trial " << trial;
        EXPECT_GE(x.minCoeff(), 0.0);
    }
}

TEST(Nnls, MatchesExhaustiveSearchAndKarushKuhnTucker) {
    uniform u(2024);
    for (int trial = 0; trial < 40; ++trial) {
        const int m = 10 + trial % 5, n = 6;
        // Odd trials: positive, strongly correlated columns (like unit
        // responses of neighbouring prisms), where variables that entered
        // often have to leave again.
        Eigen::MatrixXd A = random_matrix(u, m, n);
        if (trial % 2) A = (A.array().abs() + 1.0).matrix();
        Eigen::VectorXd b(m);
        for (int i = 0; i < m; ++i) b[i] = u();
        Eigen::VectorXd x;
        ASSERT_EQ(nnls(A, b, x), 0);
        const Eigen::VectorXd best = exhaustive_nnls(A, b);
        EXPECT_LT((x - best).lpNorm<Eigen::Infinity>(), 1e-9) << "trial " << trial;
        // Optimality: gradient zero on the free variables, non-positive on
        // the bound ones.
        const Eigen::VectorXd w = A.transpose() * (b - A * x);
        for (int j = 0; j < n; ++j) {
            EXPECT_GE(x[j], 0.0);
            if (x[j] > 0)
                EXPECT_NEAR(w[j], 0.0, 1e-10) << "trial " << trial << " j " << j;
            else
                EXPECT_LE(w[j], 1e-10) << "trial " << trial << " j " << j;
        }
    }
}

// Overlapping pulses, like the unit responses of neighbouring prisms seen by
// one gauge, and data made from a combination with negative parts plus a
// little noise: variables enter and leave again from inside the passive set,
// which exercises the downdate of the factor.
TEST(Nnls, OverlappingResponsesMatchTheExhaustiveOptimum) {
    uniform u(11);
    int zeros = 0, free = 0;
    for (int trial = 0; trial < 12; ++trial) {
        const int m = 40, n = 10;
        Eigen::MatrixXd A(m, n);
        for (int j = 0; j < n; ++j) {
            const double centre = 10 + 2.0 * j + u(), width = 4 + u();
            for (int i = 0; i < m; ++i) {
                const double z = (i - centre) / width;
                A(i, j) = std::exp(-z * z);
            }
        }
        Eigen::VectorXd z(n);
        for (int j = 0; j < n; ++j) z[j] = u() + 0.3;
        Eigen::VectorXd b = A * z;
        for (int i = 0; i < m; ++i) b[i] += 0.05 * u();
        Eigen::VectorXd x;
        ASSERT_EQ(nnls(A, b, x), 0);
        const Eigen::VectorXd best = exhaustive_nnls(A, b);
        EXPECT_LT((x - best).lpNorm<Eigen::Infinity>(), 1e-8) << "trial " << trial;
        EXPECT_NEAR((A * x - b).norm(), (A * best - b).norm(), 1e-10) << "trial " << trial;
        for (int j = 0; j < n; ++j) (x[j] > 0 ? free : zeros) += 1;
    }
    EXPECT_GT(zeros, 12);  // the constraint is active in these problems
    EXPECT_GT(free, 12);
}

TEST(Nnls, DegenerateProblemsAndRefusals) {
    // Zero matrix, zero data, a repeated column and an empty problem.
    Eigen::VectorXd x;
    ASSERT_EQ(nnls(Eigen::MatrixXd::Zero(4, 3), Eigen::VectorXd::Ones(4), x), 0);
    EXPECT_EQ(x, Eigen::VectorXd::Zero(3));
    ASSERT_EQ(nnls(Eigen::MatrixXd::Identity(3, 3), Eigen::VectorXd::Zero(3), x), 0);
    EXPECT_EQ(x, Eigen::VectorXd::Zero(3));
    Eigen::MatrixXd twin(3, 2);
    twin << 1, 1, 2, 2, 3, 3;
    ASSERT_EQ(nnls(twin, twin.col(0) * 4, x), 0);
    EXPECT_NEAR(x.sum(), 4.0, 1e-12);  // any split of the repeated column
    EXPECT_GE(x.minCoeff(), 0.0);
    ASSERT_EQ(nnls(Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), x), 0);
    EXPECT_EQ(x.size(), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(nnls(Eigen::MatrixXd::Identity(3, 3), Eigen::VectorXd::Ones(2), x), -1);
    Eigen::MatrixXd bad = Eigen::MatrixXd::Identity(2, 2);
    bad(1, 0) = NAN;
    EXPECT_EQ(nnls(bad, Eigen::VectorXd::Ones(2), x), -1);
    // A step limit too small to finish.
    uniform u(3);
    const Eigen::MatrixXd A = random_matrix(u, 20, 6);
    EXPECT_EQ(nnls(A, A * Eigen::VectorXd::Ones(6), x, nullptr, 2), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pelago-greens: NNLS: the matrix has 3 rows but the data vector 2 values\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("pelago-greens: NNLS: the problem holds values that are not finite\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("pelago-greens: NNLS: no convergence after 2 steps (6 unknowns)\n"),
              std::string::npos)
        << err;
}
