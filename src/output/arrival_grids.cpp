/*
 * Turns the arrival tracker's state on the save level into three float fields and writes them as
 * Surfer grids over the output window, or as 2D variables of an open netCDF stack over the whole
 * level. Both routes fill their values through fill_arrival_rows, whose index 0, 1 or 2 also
 * selects the file name, the stack variable and its identifier, so these orders must agree. The
 * Surfer route checks tracker and window once, then fills and writes one field at a time. The
 * stack route needs all values first, because their ranges are stored as attributes when the
 * variables are defined.
 */
#include "output/arrival_grids.h"

#include <netcdf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "io/surfer.h"
#include "output/grid_outputs.h"
#include "output/nc_util.h"
#include "solver/diagnostics/arrival.h"

namespace pelago {

namespace {

// A dot position of 0 means the stem is kept whole; otherwise the text before the dot is the base,
// so position 8 in "out/run1.grd" gives "out/run1".
std::string stem_base(const std::string& stem) {
    const std::size_t p = stem_dot_position(stem);
    return p == 0 ? stem : stem.substr(0, p);
}

// Counts of zero or less give 0 before the casts, since a negative count would turn into a huge
// unsigned one. Multiplying as size_t keeps the product out of int range limits.
std::size_t save_level_nodes(const nest_state& s) {
    const level_header& h = s.hdr[s.save_level];
    if (h.nx <= 0 || h.ny <= 0) return 0;
    return static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
}

}  // namespace

std::string arrival_grid_name(const std::string& stem) { return stem_base(stem) + "_arrival.grd"; }
std::string trough_grid_name(const std::string& stem) { return stem_base(stem) + "_trough.grd"; }
std::string inundation_grid_name(const std::string& stem) {
    return stem_base(stem) + "_inundation.grd";
}

// Requires every tracker array to cover the whole level, which lets the loops here index nodes 0
// to nm-1 without further tests.
bool arrival_tracked(const nest_state& s) {
    const arrival_state& a = s.arrival;
    const std::size_t nm = save_level_nodes(s);
    return a.on && a.level == s.save_level && nm > 0 && a.arrival.size() >= nm &&
           a.trough.size() >= nm && a.flags.size() >= nm && a.wet_steps.size() >= nm;
}

// Nodes keep their whole-level index in work, so the buffer must reach the end of the last row
// asked for even when the first row is not 0. Without a tracked level, work stays as it was.
void fill_arrival_rows(const nest_state& s, int which, int first_row, int end_row, float* work) {
    if (!work || !arrival_tracked(s)) return;
    const std::size_t nm = save_level_nodes(s);
    const std::size_t nx = static_cast<std::size_t>(s.hdr[s.save_level].nx);
    const std::size_t k0 = static_cast<std::size_t>(std::max(first_row, 0)) * nx;
    // Rows outside the level are cut off: with 100 columns and 50 rows, rows -2 to 59 give k0 = 0
    // and k1 = min(6000, 5000) = 5000.
    const std::size_t k1 = std::min(static_cast<std::size_t>(std::max(end_row, 0)) * nx, nm);
    for (std::size_t k = k0; k < k1; ++k)
        work[k] = which == 0 ? arrival_time(s, k) : which == 1 ? trough_time(s, k) : inundation_duration(s, k);
}

std::array<double, 2> arrival_value_range(const float* values, std::size_t n) {
    // Starting from an inverted pair makes the first number set both ends, and leaves lo > hi as
    // the sign that no number was found.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(values[i]))
            lo = std::min(lo, static_cast<double>(values[i])), hi = std::max(hi, static_cast<double>(values[i]));
    return {lo, hi};
}

std::array<double, 2> stored_arrival_range(std::array<double, 2> r) {
    // Only the inverted pair of an all-NaN field has its low end above its high end; it becomes
    // zeros so that no infinities reach the file attribute.
    if (r[0] > r[1]) return {0.0, 0.0};
    return r;
}

arrival_fields arrival_fields_of(const nest_state& s) {
    arrival_fields f;
    if (!arrival_tracked(s)) return f;
    const std::size_t nm = save_level_nodes(s);
    const int ny = s.hdr[s.save_level].ny;
    f.arrival.resize(nm);
    f.trough.resize(nm);
    f.inundation.resize(nm);
    fill_arrival_rows(s, 0, 0, ny, f.arrival.data());
    fill_arrival_rows(s, 1, 0, ny, f.trough.data());
    fill_arrival_rows(s, 2, 0, ny, f.inundation.data());
    return f;
}

int check_arrival_grids(const nest_state& s, const out_window& win) {
    if (!arrival_tracked(s)) {
        std::fprintf(stderr, "PELAGO: no arrival times of the save grid to write.\n");
        return -1;
    }
    const level_header& h = s.hdr[s.save_level];
    // The window ends are exclusive, so win_col1 may equal nx. The message prints inclusive ends:
    // 0 and 100 appear as columns 0..99.
    if (win.win_col0 < 0 || win.win_row0 < 0 || win.win_col1 > h.nx || win.win_row1 > h.ny ||
        win.win_col0 >= win.win_col1 || win.win_row0 >= win.win_row1) {
        std::fprintf(stderr,
                     "PELAGO: output window (columns %d..%d, rows %d..%d) is not inside the %d x %d "
                     "save grid; arrival grids not written\n",
                     win.win_col0, win.win_col1 - 1, win.win_row0, win.win_row1 - 1, h.nx, h.ny);
        return -1;
    }
    return 0;
}

std::string arrival_grid_file(const std::string& stem, int which) {
    return which == 0 ? arrival_grid_name(stem) : which == 1 ? trough_grid_name(stem) : inundation_grid_name(stem);
}

int write_arrival_grid_of(const std::string& stem, const nest_state& s, const out_window& win,
                          int which, const float* values, lost_products* lost) {
    const level_header& h = s.hdr[s.save_level];
    const std::string name = arrival_grid_file(stem, which);
    // values covers the whole level and the row stride is h.nx, so the writer picks the window out
    // of it; win_x0 and win_y0 must be the coordinates of the window's first column and row. The
    // window is not checked here, so check_arrival_grids has to pass first.
    if (write_grid_binary(name.c_str(), win.win_x0, win.win_y0, h.x_inc, h.y_inc, win.win_col0,
                          win.win_row0, win.win_col1, win.win_row1, h.nx, values) != 0) {
        note_lost(lost, name);
        return -1;
    }
    return 0;
}

int write_arrival_grids(const std::string& stem, const nest_state& s, const out_window& win,
                        lost_products* lost) {
    if (check_arrival_grids(s, win) != 0) return -1;
    // One grid at a time through one scratch grid.
    std::vector<float> values(save_level_nodes(s));
    int rc = 0;
    for (int which = 0; which < 3; ++which) {
        // Each pass covers all rows and so overwrites every node of the previous field in the
        // shared buffer.
        fill_arrival_rows(s, which, 0, s.hdr[s.save_level].ny, values.data());
        // A failed grid only marks the result; the loop goes on to the remaining ones.
        if (write_arrival_grid_of(stem, s, win, which, values.data(), lost) != 0) rc = -1;
    }
    return rc;
}

namespace {

struct stack_field {
    const char* name;
    const char* long_name;
};
// The entries follow the field index: 0 arrival, 1 trough, 2 inundation.
constexpr stack_field stack_fields[3] = {
    {"arrival_time", "First time the water departs from its initial level"},
    {"trough_time", "First time the water falls below its initial level"},
    {"inundation_duration", "Time the land stays under water"},
};

}  // namespace

int define_arrival_in_stack(const nc_grid_ids& ids, const nest_state& s,
                            const std::array<std::array<double, 2>, 3>& ranges,
                            std::array<int, 3>& var) {
    const int ncid = ids.ncid;
    // The layers of the stack are (time, y, x): its 2D fields take the last two.
    int dims3[3] = {-1, -1, -1};
    // The dimensions are taken from an existing layer variable so that the new fields share its
    // grid. A failure returns before the file enters define mode, leaving it unchanged.
    int bad = nc_ck(901, nc_inq_vardimid(ncid, ids.var[3], dims3));
    if (bad) return -2;
    const int d2[2] = {dims3[1], dims3[2]};
    const float nan = nc_nan_f();
    const double thr = s.arrival.threshold;
    bad |= nc_ck(902, nc_redef(ncid));
    // Each variable uses eight call numbers and the base moves by ten: 903 to 910, 913 to 920, 923
    // to 930. This stays below 940 for the end of the definitions and 941 to 943 for the data.
    int site = 903;
    for (int i = 0; i < 3; ++i) {
        const stack_field& fd = stack_fields[i];
        // The identifier starts out invalid, so a failed definition does not leave a
        // usable-looking number behind.
        var[static_cast<std::size_t>(i)] = -1;
        int& id = var[static_cast<std::size_t>(i)];
        bad |= nc_ck(site, nc_def_var(ncid, fd.name, NC_FLOAT, 2, d2, &id));
        // Shuffle and deflate at level 4; netCDF accepts this setting only before the definitions
        // are closed.
        bad |= nc_ck(site + 1, nc_def_var_deflate(ncid, id, 1, 1, 4));
        bad |= nc_text_att(site + 2, ncid, id, "long_name", fd.long_name);
        bad |= nc_text_att(site + 3, ncid, id, "units", "seconds");
        bad |= nc_ck(site + 4, nc_put_att_float(ncid, id, "missing_value", NC_FLOAT, 1, &nan));
        // The fill value must have the variable's own type, hence a float NaN, and must be set
        // before data is written.
        bad |= nc_ck(site + 5, nc_put_att_float(ncid, id, "_FillValue", NC_FLOAT, 1, &nan));
        const std::array<double, 2> range = stored_arrival_range(ranges[static_cast<std::size_t>(i)]);
        bad |= nc_ck(site + 6, nc_put_att_double(ncid, id, "actual_range", NC_DOUBLE, 2, range.data()));
        bad |= nc_ck(site + 7, nc_put_att_double(ncid, id, "threshold_meters", NC_DOUBLE, 1, &thr));
        site += 10;
    }
    // Runs even after an earlier error, so that the file gets the chance to return to data mode.
    bad |= nc_ck(940, nc_enddef(ncid));
    return bad ? -1 : 0;
}

int put_arrival_in_stack(const nc_grid_ids& ids, const std::array<int, 3>& var, int which,
                         const float* values) {
    const std::size_t start[2] = {0, 0};
    // The slowest dimension comes first, which matches values stored row by row as r*nx + c.
    const std::size_t count[2] = {ids.ny, ids.nx};
    return nc_ck(941 + which, nc_put_vara_float(ids.ncid, var[static_cast<std::size_t>(which)], start,
                                                count, values))
               ? -1
               : 0;
}

int write_arrival_to_stack(const nc_grid_ids& ids, const nest_state& s) {
    const arrival_fields f = arrival_fields_of(s);
    const std::size_t nm = ids.nx * ids.ny;
    // Also catches an untracked level, whose fields come back empty.
    if (f.arrival.size() != nm || nm == 0) return nc_short_array("arrival times", f.arrival.size(), nm);
    const std::vector<float>* values[3] = {&f.arrival, &f.trough, &f.inundation};
    std::array<std::array<double, 2>, 3> ranges;
    for (int i = 0; i < 3; ++i) ranges[static_cast<std::size_t>(i)] = arrival_value_range(values[i]->data(), nm);
    std::array<int, 3> var{-1, -1, -1};
    int bad = define_arrival_in_stack(ids, s, ranges, var);
    // Only unread dimensions stop the work here. After any other definition error the puts are
    // still tried, so variables that were defined can receive their data, while the result remains
    // -1.
    if (bad == -2) return -1;
    for (int i = 0; i < 3; ++i) bad |= put_arrival_in_stack(ids, var, i, values[i]->data());
    return bad ? -1 : 0;
}

}  // namespace pelago
