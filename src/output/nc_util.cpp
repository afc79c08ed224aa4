/*
 * Passes netCDF statuses back to the caller after reporting failures on standard error, and scans
 * arrays for their range.
 */
#include "output/nc_util.h"

#include <H5public.h>
#include <netcdf.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace pelago {

// HDF5 registers its exit handler while initialising, so a later call comes too late.
void nc_keep_exit_quiet() { (void)H5dont_atexit(); }

int nc_ck(int site, int status) {
    if (status != NC_NOERR)
        std::fprintf(stderr, "PELAGO: error at line: %d\t and errorcode = %s\n", site,
                     nc_strerror(status));
    return status;
}

int nc_text_att(int site, int ncid, int varid, const char* name, std::string_view text) {
    // The length comes from the view, so the text need not end in a zero.
    return nc_ck(site, nc_put_att_text(ncid, varid, name, text.size(), text.data()));
}

std::array<float, 2> stored_range(const float* v, std::size_t n) {
    std::array<float, 2> r{std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::quiet_NaN()};
    for (std::size_t i = 0; i < n; ++i) {
        const float x = v[i];
        if (std::isnan(x)) continue;
        // Both ends start as NaN, so the first number sets both: {NaN, 3, 1} gives (3, 3), then
        // (1, 3).
        if (std::isnan(r[0]) || x < r[0]) r[0] = x;
        if (std::isnan(r[1]) || x > r[1]) r[1] = x;
    }
    return r;
}

int nc_short_array(const char* what, std::size_t have, std::size_t need) {
    std::fprintf(stderr, "PELAGO: netCDF output: %s holds %zu values, %zu needed\n", what, have,
                 need);
    return -1;
}

}  // namespace pelago
