// The dispersive correction made for processors with AVX-512 (F, VL, BW and
// DQ): the functions of dispersion.cpp compiled again, chosen at run time by
// dispersion_step.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PELAGO_DISPERSION_VECTORS 3
#include "solver/kernels/dispersion.cpp"
#endif
