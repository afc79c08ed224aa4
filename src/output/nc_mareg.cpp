// Maregraph netCDF and Green's-function writers.
//
// Maregraph file: dimensions time = K, count = G; "maregs" (time, count) holds
// row k = the G gauge values of sample k, shuffled and deflated.
// Green's-function file: dimensions countMareg = G, time = K, TM = K*G,
// binIndex = unlimited; row p of "Greens" (binIndex, TM) holds, for prism p,
// the K samples of gauge 0, then those of gauge 1, and so on.
#include "output/nc_mareg.h"

#include <netcdf.h>

#include <cstdio>

#include "output/nc_util.h"

namespace pelago {

namespace {

// Deflate level of both "maregs" and "Greens", on the zlib scale of 0 to 9; it trades speed
// against size and does not alter the values.
constexpr int deflate_level = 4;

// Checks the sample buffers against G gauges and K samples; prints and returns
// false when one is too short or the save level has no geometry.
bool buffers_fit(const nest_state& s, std::span<const float> values,
                 std::span<const double> times, std::span<const int> cells,
                 std::span<const std::string> names, int G, int K, int L) {
    // The range test on L comes first, so that s.hdr[L] is read only for a valid level. nx is the
    // divisor in gauge_coords and must be at least 1. Negative counts have to stop here, because
    // the casts below would turn them into huge sizes.
    if (L < 0 || L >= MAX_LEVELS || s.hdr[L].nx < 1 || G < 0 || K < 0) {
        std::fprintf(stderr,
                     "PELAGO: maregraph netCDF output: no %d gauges x %d samples on level %d\n",
                     G, K, L);
        return false;
    }
    const std::size_t g = static_cast<std::size_t>(G), k = static_cast<std::size_t>(K);
    // nc_short_array prints the message and returns a non-zero status, so the comparison with 0
    // gives false. Buffers longer than needed are accepted; just their first G*K, K or G entries
    // are used.
    if (values.size() < g * k) return nc_short_array("maregraph values", values.size(), g * k) == 0;
    if (times.size() < k) return nc_short_array("maregraph times", times.size(), k) == 0;
    if (cells.size() < g) return nc_short_array("maregraph cells", cells.size(), g) == 0;
    if (names.size() < g) return nc_short_array("maregraph names", names.size(), g) == 0;
    return true;
}

// Node coordinates of the gauges on the save level.
void gauge_coords(const level_header& h, std::span<const int> cells, int G,
                  std::vector<double>& x, std::vector<double>& y) {
    x.resize(static_cast<std::size_t>(G));
    y.resize(static_cast<std::size_t>(G));
    // A cell index splits into column and row by the width of the save level: with nx = 100, cell
    // 205 is column 5, row 2, so x = 5*x_inc + x_min and y = 2*y_inc + y_min. The cells are not
    // checked against the size of the grid.
    for (int g = 0; g < G; ++g) {
        const int cell = cells[static_cast<std::size_t>(g)];
        x[static_cast<std::size_t>(g)] = (cell % h.nx) * h.x_inc + h.x_min;
        y[static_cast<std::size_t>(g)] = (cell / h.nx) * h.y_inc + h.y_min;
    }
}

// netCDF takes strings as an array of char pointers. The pointers returned here borrow the storage
// of names, so names must outlive them and stay unchanged until the put call is done.
std::vector<const char*> c_names(std::span<const std::string> names, int G) {
    std::vector<const char*> p(static_cast<std::size_t>(G));
    for (std::size_t g = 0; g < p.size(); ++g) p[g] = names[g].c_str();
    return p;
}

}  // namespace

// The steps run in sequence without an early exit once the file exists: each status is or-ed into
// bad, so that a failed call still lets the rest be written and the handle be closed.
int write_mareg_nc(const nest_state& s, const std::string& file, std::span<const float> values,
                   std::span<const double> times, std::span<const int> cells,
                   std::span<const std::string> names, const std::string& cmd_line, int G, int K,
                   int save_level) {
    // Tested before nc_create, since NC_CLOBBER would already have emptied an existing file of the
    // same name.
    if (!buffers_fit(s, values, times, cells, names, G, K, save_level)) return -1;
    int ncid = -1;
    if (nc_create(file.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid) != NC_NOERR) {
        std::fprintf(stderr, "PELAGO: Unable to create file -- %s -- exiting\n", file.c_str());
        return -1;
    }
    int bad = 0;
    const bool geo = s.geographic != 0;
    const std::size_t g = static_cast<std::size_t>(G), k = static_cast<std::size_t>(K);

    int d_t = -1, d_c = -1;
    int v_t = nc_no_var, v_c = nc_no_var, v_x = nc_no_var, v_y = nc_no_var, v_n = nc_no_var,
        v_m = nc_no_var;
    // netCDF reads a length of 0 as NC_UNLIMITED, so with K = 0 or G = 0, which buffers_fit lets
    // through, the dimension is created without a fixed size.
    bad |= nc_ck(401, nc_def_dim(ncid, "time", k, &d_t));
    bad |= nc_ck(402, nc_def_dim(ncid, "count", g, &d_c));
    // The slowest dimension comes first, which matches values as it lies in memory: sample k of
    // gauge g is at k*G + g.
    const int d_tc[2] = {d_t, d_c};
    bad |= nc_ck(403, nc_def_var(ncid, "time", NC_DOUBLE, 1, &d_t, &v_t));
    bad |= nc_ck(404, nc_def_var(ncid, "count", NC_INT, 1, &d_c, &v_c));
    bad |= nc_ck(405, nc_def_var(ncid, geo ? "lonMareg" : "xMareg", NC_DOUBLE, 1, &d_c, &v_x));
    bad |= nc_ck(406, nc_def_var(ncid, geo ? "latMareg" : "yMareg", NC_DOUBLE, 1, &d_c, &v_y));
    bad |= nc_ck(407, nc_def_var(ncid, "NamesMareg", NC_STRING, 1, &d_c, &v_n));
    bad |= nc_ck(408, nc_def_var(ncid, "maregs", NC_FLOAT, 2, d_tc, &v_m));
    bad |= nc_ck(409, nc_def_var_deflate(ncid, v_m, 1, 1, deflate_level));

    const std::size_t start[2] = {0, 0};
    const std::size_t count[2] = {k, g};
    // Data may be written before nc_enddef because a netCDF-4 file leaves define mode by itself on
    // the first put. The attributes that follow put it back into define mode, which nc_enddef then
    // ends.
    bad |= nc_ck(410, nc_put_vara_float(ncid, v_m, start, count, values.data()));

    bad |= nc_text_att(411, ncid, NC_GLOBAL, "Institution", "Selvan Tec");
    bad |= nc_text_att(412, ncid, NC_GLOBAL, "Description", "Created by PELAGO");
    bad |= nc_text_att(413, ncid, NC_GLOBAL, "History", cmd_line);
    bad |= nc_ck(414, nc_put_att_int(ncid, NC_GLOBAL, "Number of maregraphs", NC_INT, 1, &G));
    bad |= nc_ck(415, nc_enddef(ncid));

    std::vector<double> x, y;
    gauge_coords(s.hdr[save_level], cells, G, x, y);
    std::vector<int> numbers(g);
    // Gauges are numbered from 1 in the file, while the arrays count from 0.
    for (std::size_t i = 0; i < g; ++i) numbers[i] = static_cast<int>(i) + 1;
    std::vector<const char*> cn = c_names(names, G);

    bad |= nc_ck(416, nc_put_var_double(ncid, v_t, times.data()));
    bad |= nc_ck(417, nc_put_var_int(ncid, v_c, numbers.data()));
    bad |= nc_ck(418, nc_put_var_double(ncid, v_x, x.data()));
    bad |= nc_ck(419, nc_put_var_double(ncid, v_y, y.data()));
    bad |= nc_ck(420, nc_put_var_string(ncid, v_n, cn.data()));
    bad |= nc_ck(421, nc_close(ncid));
    return bad ? -1 : 0;
}

// Turns sample-major order into gauge-major order. With G = 2 and K = 3, sample 1 of gauge 0 moves
// from a[2] to at[1], and sample 0 of gauge 1 from a[1] to at[3]. The two buffers must not
// overlap, as values are copied straight across without a temporary.
int transpose_maregs(std::span<const float> a, std::span<float> at, int G, int K) {
    // Negative counts are turned away before the casts to an unsigned type.
    if (G < 0 || K < 0) return nc_short_array("maregraph values", 0, 0);
    const std::size_t g_n = static_cast<std::size_t>(G), k_n = static_cast<std::size_t>(K);
    if (a.size() < g_n * k_n) return nc_short_array("maregs_array", a.size(), g_n * k_n);
    if (at.size() < g_n * k_n) return nc_short_array("maregs_array_t", at.size(), g_n * k_n);
    for (std::size_t g = 0; g < g_n; ++g)
        for (std::size_t k = 0; k < k_n; ++k) at[g * k_n + k] = a[k * g_n + g];
    return 0;
}

// Call order for one file: this function with the first prism, write_green_row once for each
// further prism, then close_green_nc. The row passed here must already be in the order
// transpose_maregs produces; the size check cannot tell one order from the other.
int create_green_nc(const nest_state& s, const std::string& file, std::span<const float> row,
                    std::span<const double> times, std::span<const int> cells,
                    std::span<const std::string> names, const std::string& cmd_line,
                    green_writer& w, int G, int K, int save_level) {
    // Clearing the state first means that a failure below leaves ncid at -1 and no handle from an
    // earlier file.
    w = green_writer{};
    if (!buffers_fit(s, row, times, cells, names, G, K, save_level)) return -1;
    const std::size_t g = static_cast<std::size_t>(G), k = static_cast<std::size_t>(K);
    // Kept in the writer so that later rows can be checked and written without passing G and K
    // again.
    w.row_len = k * g;
    int ncid = -1;
    if (nc_create(file.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid) != NC_NOERR) {
        std::fprintf(stderr, "PELAGO: Unable to create file -- %s -- exiting\n", file.c_str());
        return -1;
    }
    w.ncid = ncid;
    const bool geo = s.geographic != 0;

    int d_g = -1, d_t = -1, d_tm = -1, d_bin = -1;
    int v_t = nc_no_var, v_x = nc_no_var, v_y = nc_no_var, v_n = nc_no_var;
    nc_ck(501, nc_def_dim(ncid, "countMareg", g, &d_g));
    nc_ck(502, nc_def_dim(ncid, "time", k, &d_t));
    nc_ck(503, nc_def_dim(ncid, "TM", k * g, &d_tm));
    // binIndex grows by one with each prism, so the number of prisms need not be known here.
    nc_ck(504, nc_def_dim(ncid, "binIndex", NC_UNLIMITED, &d_bin));
    const int d_rows[2] = {d_bin, d_tm};
    const char* xname = geo ? "lonMareg" : "xMareg";
    const char* yname = geo ? "latMareg" : "yMareg";
    nc_ck(505, nc_def_var(ncid, "time", NC_DOUBLE, 1, &d_t, &v_t));
    nc_ck(506, nc_def_var(ncid, xname, NC_DOUBLE, 1, &d_g, &v_x));
    nc_ck(507, nc_def_var(ncid, yname, NC_DOUBLE, 1, &d_g, &v_y));
    nc_ck(508, nc_def_var(ncid, "namesMareg", NC_STRING, 1, &d_g, &v_n));
    nc_ck(509, nc_def_var(ncid, "Greens", NC_FLOAT, 2, d_rows, &w.greens));
    nc_ck(510, nc_def_var_deflate(ncid, w.greens, 1, 1, deflate_level));

    // Row 0 is written here and w.row stays 0, which is why write_green_row increments before it
    // writes.
    const std::size_t start[2] = {0, 0};
    const std::size_t count[2] = {1, w.row_len};
    nc_ck(511, nc_put_vara_float(ncid, w.greens, start, count, row.data()));

    nc_text_att(512, ncid, v_t, "Description", "Time at maregraph");
    nc_text_att(513, ncid, v_t, "units", "SECONDS");
    nc_text_att(514, ncid, v_x, "Description", "Longitude of maregraphs");
    nc_text_att(515, ncid, v_y, "Description", "Latitude of maregraphs");
    nc_text_att(516, ncid, v_n, "Description", "Code names for each maregraph");
    nc_text_att(517, ncid, w.greens, "Description",
                "G array (transposed) of the Green functions: Nprism x Nmareg * Ntimes");
    nc_text_att(518, ncid, NC_GLOBAL, "Institution", "Selvan Tec");
    nc_text_att(519, ncid, NC_GLOBAL, "Description", "Created by PELAGO");
    nc_text_att(520, ncid, NC_GLOBAL, "History", cmd_line);
    nc_ck(521, nc_put_att_int(ncid, NC_GLOBAL, "Number of maregraphs", NC_INT, 1, &G));
    nc_ck(522, nc_enddef(ncid));

    std::vector<double> x, y;
    gauge_coords(s.hdr[save_level], cells, G, x, y);
    std::vector<const char*> cn = c_names(names, G);
    nc_ck(523, nc_put_var_double(ncid, v_t, times.data()));
    nc_ck(524, nc_put_var_double(ncid, v_x, x.data()));
    nc_ck(525, nc_put_var_double(ncid, v_y, y.data()));
    nc_ck(526, nc_put_var_string(ncid, v_n, cn.data()));
    return ncid;
}

int write_green_row(green_writer& w, std::span<const float> row) {
    // The index advances before the length check, so a prism whose row is rejected or fails still
    // uses up its place and the following prisms keep their own row numbers. The second prism goes
    // to row 1.
    ++w.row;
    if (row.size() < w.row_len) return nc_short_array("Green's function row", row.size(), w.row_len);
    const std::size_t start[2] = {w.row, 0};
    const std::size_t count[2] = {1, w.row_len};
    return nc_ck(530, nc_put_vara_float(w.ncid, w.greens, start, count, row.data())) ? -1 : 0;
}

// The order is west, east, south, north, dx, dy, rows, columns. With w = -10, dx = 0.5 and cols =
// 4 the east limit is -8; with s = 36, dy = 0.5 and rows = 2 the north limit is 37. The shape is
// stored as doubles because a netCDF attribute has a single type.
std::array<double, 8> bb_inc_rc(double w, double s, double dx, double dy, int rows, int cols) {
    return {w, w + cols * dx, s, s + rows * dy, dx, dy, static_cast<double>(rows),
            static_cast<double>(cols)};
}

int close_green_nc(green_writer& w, const std::array<double, 8>& bb) {
    // Adding an attribute after nc_enddef needs no nc_redef in a netCDF-4 file. It must precede
    // nc_close, which ends the use of the handle.
    int bad = nc_ck(531, nc_put_att_double(w.ncid, w.greens, "BB_inc_RC", NC_DOUBLE, 8, bb.data()));
    bad |= nc_ck(532, nc_close(w.ncid));
    // Reset even when the close failed, so that a later call reports a bad handle instead of
    // reaching another file that was given the same number.
    w.ncid = -1;
    return bad ? -1 : 0;
}

}  // namespace pelago
