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

std::string stem_base(const std::string& stem) {
    const std::size_t p = stem_dot_position(stem);
    return p == 0 ? stem : stem.substr(0, p);
}

std::size_t save_level_nodes(const nest_state& s) {
    const level_header& h = s.hdr[s.save_level];
    if (h.nx <= 0 || h.ny <= 0) return 0;
    return static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
}

// Value range over the nodes that hold a value; {0, 0} when none does.
std::array<double, 2> finite_range(const std::vector<float>& v) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (float x : v)
        if (!std::isnan(x)) lo = std::min(lo, static_cast<double>(x)), hi = std::max(hi, static_cast<double>(x));
    if (lo > hi) return {0.0, 0.0};
    return {lo, hi};
}

}  // namespace

std::string arrival_grid_name(const std::string& stem) { return stem_base(stem) + "_arrival.grd"; }
std::string trough_grid_name(const std::string& stem) { return stem_base(stem) + "_trough.grd"; }
std::string inundation_grid_name(const std::string& stem) {
    return stem_base(stem) + "_inundation.grd";
}

arrival_fields arrival_fields_of(const nest_state& s) {
    arrival_fields f;
    const arrival_state& a = s.arrival;
    const std::size_t nm = save_level_nodes(s);
    if (!a.on || a.level != s.save_level || nm == 0 || a.arrival.size() < nm ||
        a.trough.size() < nm || a.flags.size() < nm || a.wet_steps.size() < nm)
        return f;
    f.arrival.resize(nm);
    f.trough.resize(nm);
    f.inundation.resize(nm);
    for (std::size_t k = 0; k < nm; ++k) {
        f.arrival[k] = arrival_time(s, k);
        f.trough[k] = trough_time(s, k);
        f.inundation[k] = inundation_duration(s, k);
    }
    return f;
}

int write_arrival_grids(const std::string& stem, const nest_state& s, const out_window& win,
                        lost_products* lost) {
    const arrival_fields f = arrival_fields_of(s);
    if (f.arrival.empty()) {
        std::fprintf(stderr, "PELAGO: no arrival times of the save grid to write.\n");
        return -1;
    }
    const level_header& h = s.hdr[s.save_level];
    if (win.win_col0 < 0 || win.win_row0 < 0 || win.win_col1 > h.nx || win.win_row1 > h.ny ||
        win.win_col0 >= win.win_col1 || win.win_row0 >= win.win_row1) {
        std::fprintf(stderr,
                     "PELAGO: output window (columns %d..%d, rows %d..%d) is not inside the %d x %d "
                     "save grid; arrival grids not written\n",
                     win.win_col0, win.win_col1 - 1, win.win_row0, win.win_row1 - 1, h.nx, h.ny);
        return -1;
    }
    int rc = 0;
    auto put = [&](const std::string& name, const std::vector<float>& v) {
        if (write_grid_binary(name.c_str(), win.win_x0, win.win_y0, h.x_inc, h.y_inc, win.win_col0,
                              win.win_row0, win.win_col1, win.win_row1, h.nx, v.data()) != 0) {
            rc = -1;
            note_lost(lost, name);
        }
    };
    put(arrival_grid_name(stem), f.arrival);
    put(trough_grid_name(stem), f.trough);
    put(inundation_grid_name(stem), f.inundation);
    return rc;
}

int write_arrival_to_stack(const nc_grid_ids& ids, const nest_state& s) {
    const arrival_fields f = arrival_fields_of(s);
    const std::size_t nm = ids.nx * ids.ny;
    if (f.arrival.size() != nm || nm == 0) return nc_short_array("arrival times", f.arrival.size(), nm);
    const int ncid = ids.ncid;
    // The layers of the stack are (time, y, x): its 2D fields take the last two.
    int dims3[3] = {-1, -1, -1};
    int bad = nc_ck(901, nc_inq_vardimid(ncid, ids.var[3], dims3));
    if (bad) return -1;
    const int d2[2] = {dims3[1], dims3[2]};
    const float nan = nc_nan_f();
    const double thr = s.arrival.threshold;

    struct field {
        const char* name;
        const char* long_name;
        const std::vector<float>* values;
        int id = -1;
    } fields[3] = {
        {"arrival_time", "First time the water departs from its initial level", &f.arrival},
        {"trough_time", "First time the water falls below its initial level", &f.trough},
        {"inundation_duration", "Time the land stays under water", &f.inundation},
    };

    bad |= nc_ck(902, nc_redef(ncid));
    int site = 903;
    for (field& fd : fields) {
        bad |= nc_ck(site, nc_def_var(ncid, fd.name, NC_FLOAT, 2, d2, &fd.id));
        bad |= nc_ck(site + 1, nc_def_var_deflate(ncid, fd.id, 1, 1, 4));
        bad |= nc_text_att(site + 2, ncid, fd.id, "long_name", fd.long_name);
        bad |= nc_text_att(site + 3, ncid, fd.id, "units", "seconds");
        bad |= nc_ck(site + 4, nc_put_att_float(ncid, fd.id, "missing_value", NC_FLOAT, 1, &nan));
        bad |= nc_ck(site + 5, nc_put_att_float(ncid, fd.id, "_FillValue", NC_FLOAT, 1, &nan));
        const std::array<double, 2> range = finite_range(*fd.values);
        bad |= nc_ck(site + 6, nc_put_att_double(ncid, fd.id, "actual_range", NC_DOUBLE, 2, range.data()));
        bad |= nc_ck(site + 7, nc_put_att_double(ncid, fd.id, "threshold_meters", NC_DOUBLE, 1, &thr));
        site += 10;
    }
    bad |= nc_ck(940, nc_enddef(ncid));
    const std::size_t start[2] = {0, 0};
    const std::size_t count[2] = {ids.ny, ids.nx};
    site = 941;
    for (const field& fd : fields)
        bad |= nc_ck(site++, nc_put_vara_float(ncid, fd.id, start, count, fd.values->data()));
    return bad ? -1 : 0;
}

}  // namespace pelago
