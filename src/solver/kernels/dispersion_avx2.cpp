// The dispersive correction made for processors with AVX2: the functions of
// dispersion.cpp compiled again, chosen at run time by dispersion_step.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PELAGO_DISPERSION_VECTORS 2
#include "solver/kernels/dispersion.cpp"
#endif
