// Non-negative least squares: the x >= 0 that minimises |A x - b|, by the
// active-set method of Lawson and Hanson.
//
// The variables are split into a passive set P (free, x > 0) and an active
// set Z (held at 0). Starting from x = 0, P = {}, the outer loop moves into P
// the variable whose gradient component w = A^T (b - A x) is the largest
// positive one; the inner loop solves the unconstrained problem on the
// columns of P and, while that solution has components <= 0, steps from x
// towards it as far as x stays non-negative and moves the variables that
// reach 0 back to Z. The loop ends when no w_j of Z is positive (the
// Karush-Kuhn-Tucker conditions: w_j = 0 on P, w_j <= 0 on Z).
//
// The subproblems are solved on the normal equations: A^T A is formed once,
// and the Cholesky factor of its passive block is updated as variables enter
// (a new row) and leave (Givens rotations), so that a step costs O(|P|^2)
// rather than a factorisation of A. Their conditioning is that of A squared,
// ample for unit responses scaled to unit norm.
#pragma once

#include <Eigen/Dense>

namespace pelago {

struct nnls_report {
    int iterations = 0;        // subproblems solved
    double residual = 0;       // |A x - b|
};

// Solves min |A x - b| subject to x >= 0 into x (A.cols() values). A step
// limit of max_steps subproblems (0: 10 * A.cols() + 30) guards against
// cycling through round-off. 0, or -1 after printing one
// "pelago-greens: ..." line (sizes that do not match, values that are not
// finite, or the step limit reached; x then holds the last feasible iterate).
int nnls(const Eigen::Ref<const Eigen::MatrixXd>& A, const Eigen::Ref<const Eigen::VectorXd>& b,
         Eigen::VectorXd& x, nnls_report* report = nullptr, int max_steps = 0);

}  // namespace pelago
