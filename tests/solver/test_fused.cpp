// The solver path and the skipping of water at rest, as the environment
// chooses them once per run (the paths themselves are compared byte for byte
// in test_invariance.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "solver/parallel/rest.h"
#include "solver/stepping/level_step.h"

using namespace pelago;

TEST(FusedSolver, EnvironmentSelectsThePath) {
    const char* old = std::getenv("PELAGO_SOLVER");
    // Copied before the first setenv, which may invalidate the pointer getenv returned; after
    // that, old only tells whether the variable was set.
    const std::string saved = old ? old : "";
    struct row {
        const char* value;
        bool fused;
    };
    // An empty value counts as unset and gives the fused path, while an unknown word must not.
    for (const row& r : {row{"fused", true}, row{"reference", false}, row{"", true},
                         row{"bogus", false}}) {
        setenv("PELAGO_SOLVER", r.value, 1);
        // EXPECT, not ASSERT, so a failing row still reaches the restore at the end.
        EXPECT_EQ(requested_solver_path() == solver_path::fused, r.fused) << r.value;
    }
    unsetenv("PELAGO_SOLVER");
    EXPECT_TRUE(requested_solver_path() == solver_path::fused);
    if (old) setenv("PELAGO_SOLVER", saved.c_str(), 1);
}

TEST(FusedSolver, EnvironmentSwitchesSkippingOfWaterAtRest) {
    const char* old = std::getenv("PELAGO_SKIP_REST");
    const std::string saved = old ? old : "";
    struct row {
        const char* value;
        bool skip;
    };
    // Only "0" turns skipping off; "off" is not understood, so skipping stays on.
    for (const row& r : {row{"0", false}, row{"1", true}, row{"", true}, row{"off", true}}) {
        setenv("PELAGO_SKIP_REST", r.value, 1);
        // Capture has to start before the call, as the warning is written during it.
        testing::internal::CaptureStderr();
        EXPECT_EQ(rest_skipping_requested(), r.skip) << r.value;
        const std::string err = testing::internal::GetCapturedStderr();
        // For "off" the right side is false, so err must hold a message; the other three rows must
        // print nothing.
        EXPECT_EQ(err.empty(), std::string(r.value) != "off") << err;
    }
    unsetenv("PELAGO_SKIP_REST");
    EXPECT_TRUE(rest_skipping_requested());
    if (old) setenv("PELAGO_SKIP_REST", saved.c_str(), 1);
}

TEST(FusedSolver, StepperSkipsWaterAtRestOnTheFusedPathOnly) {
    const char* old_solver = std::getenv("PELAGO_SOLVER");
    const char* old_skip = std::getenv("PELAGO_SKIP_REST");
    const std::string saved_solver = old_solver ? old_solver : "";
    const std::string saved_skip = old_skip ? old_skip : "";
    struct row {
        const char* solver;
        const char* skip;
        solver_path path;
        bool skip_rest;
    };
    // The last row asks for skipping on the reference path and must be refused it.
    for (const row& r : {row{"fused", "1", solver_path::fused, true},
                         row{"fused", "0", solver_path::fused, false},
                         row{"reference", "1", solver_path::reference, false}}) {
        setenv("PELAGO_SOLVER", r.solver, 1);
        setenv("PELAGO_SKIP_REST", r.skip, 1);
        // The environment has to be read afresh on each call, or the second row would still see
        // skipping on.
        const level_stepper st = choose_level_stepper();
        EXPECT_EQ(st.path, r.path) << r.solver << " " << r.skip;
        EXPECT_EQ(st.skip_rest, r.skip_rest) << r.solver << " " << r.skip;
    }
    // The loop leaves both variables set, so one that was absent before is removed rather than set
    // to an empty string.
    old_solver ? setenv("PELAGO_SOLVER", saved_solver.c_str(), 1) : unsetenv("PELAGO_SOLVER");
    old_skip ? setenv("PELAGO_SKIP_REST", saved_skip.c_str(), 1) : unsetenv("PELAGO_SKIP_REST");
}
