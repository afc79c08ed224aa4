#include "output/nc_util.h"

#include <H5public.h>
#include <netcdf.h>

#include <cstdio>

namespace pelago {

void nc_keep_exit_quiet() { (void)H5dont_atexit(); }

int nc_ck(int site, int status) {
    if (status != NC_NOERR)
        std::fprintf(stderr, "PELAGO: error at line: %d\t and errorcode = %s\n", site,
                     nc_strerror(status));
    return status;
}

int nc_text_att(int site, int ncid, int varid, const char* name, std::string_view text) {
    return nc_ck(site, nc_put_att_text(ncid, varid, name, text.size(), text.data()));
}

int nc_short_array(const char* what, std::size_t have, std::size_t need) {
    std::fprintf(stderr, "PELAGO: netCDF output: %s holds %zu values, %zu needed\n", what, have,
                 need);
    return -1;
}

}  // namespace pelago
