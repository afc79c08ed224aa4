// Small helpers shared by the netCDF writers: the status check every call goes
// through, exact-length text attributes and the special values the products
// store as fill and missing markers.
//
// Error convention: each library call of a writer is wrapped in nc_ck with a
// literal call-site number that appears nowhere else. A failing call prints
//   "PELAGO: error at line: <site>\t and errorcode = <library text>"
// on standard error and the writer goes on with its next call, so that one
// bad call does not lose the rest of a product.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "solver/constants.h"

namespace pelago {

// Keeps the storage library under netCDF-4 from closing files at process
// exit: every file is closed by the writers, and a file whose close failed
// (a full disk) would otherwise be closed again there, which crashes. Called
// once, before the first netCDF call.
void nc_keep_exit_quiet();

// Prints the error line when status is not NC_NOERR; returns status.
int nc_ck(int site, int status);

// Text attribute of exactly text.size() characters (no terminating zero).
int nc_text_att(int site, int ncid, int varid, const char* name, std::string_view text);

// Single-precision quiet NaN with the sign bit set (FFC00000): the fill and
// missing value of the grid stack.
inline float nc_nan_f() { return std::bit_cast<float>(UINT32_C(0xFFC00000)); }

// Double-precision quiet NaN with the sign bit set (FFF8000000000000): the
// placeholders of the fault attributes of the SWW file.
inline double nc_nan_d() { return std::bit_cast<double>(UINT64_C(0xFFF8000000000000)); }

// -1.0e34 in single precision (F7F684DF): fill and missing value of the MOST
// amplitude and velocity variables.
inline float most_fill_value() { return -1.0e34f; }

// Velocity as the velocity grids store it: zero where the water is too thin to
// define one (D <= 0.01 m), and zero for implausible speeds (|u| >= 20 m/s) in
// water shallower than 0.5 m. Shared by the stack and the MOST files, so that
// no product carries a velocity the _U/_V grids of the same run refuse.
inline double grid_velocity(double v, double D) {
    double u = D > constants::product_wet_depth ? v : 0.0;
    if (D < 0.5 && std::fabs(u) >= 20.0) u = 0.0;
    return u;
}

// Smallest and largest of n stored values, NaN skipped; (NaN, NaN) when
// every value is NaN or n is 0. The ranges a product declares for its fixed
// fields (the bathymetry of the stack, the elevation of the SWW mesh) are
// those of the values written, after the tide offset of -Q.
std::array<float, 2> stored_range(const float* v, std::size_t n);

// Reports an array too short for the product being written:
// "PELAGO: netCDF output: <what> holds <have> values, <need> needed\n"; returns -1.
int nc_short_array(const char* what, std::size_t have, std::size_t need);

}  // namespace pelago
