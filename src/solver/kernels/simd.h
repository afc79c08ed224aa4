// The vector kernels of the fast solver path and the instruction set they
// run on. The instruction set is chosen once per process at run time (the
// best one of this build that the processor has); PELAGO_SIMD_TARGET names
// another one, for checks that every instruction set writes the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "solver/kernels/mass.h"
#include "solver/kernels/momentum.h"
#include "solver/state.h"

namespace pelago {

// friction_power of x[0 .. n-1] into y, on the chosen instruction set.
void friction_power_array(const double* x, double* y, std::size_t n);

// momentum_{x,y}_{cartesian,geographic}_cols with the vector face loop.
void momentum_x_cartesian_fast(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                               int end_row, int first_col, int end_col);
void momentum_y_cartesian_fast(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                               int end_row, int first_col, int end_col);
void momentum_x_geographic_fast(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                                int end_row, int first_col, int end_col);
void momentum_y_geographic_fast(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                                int end_row, int first_col, int end_col);

// The kernels of the plain mass rows and of the outflow shares on the chosen
// instruction set; none (nullptr) where the scalar step is the only one.
mass_kernels vector_mass_kernels();

// The chosen instruction set ("AVX3", "AVX2", ...; "(scalar kernels)" is
// appended where it has no vector kernels), and every one of this build that
// the processor has, best first (once one was chosen, only that one).
std::string simd_target();
std::vector<std::string> simd_targets();

// Makes the instruction set called `name` (one of simd_targets(), any case)
// the chosen one; an empty name or nullptr goes back to the best. False when
// no such instruction set is available (the best one is then chosen).
bool choose_simd_target(const char* name);

}  // namespace pelago
