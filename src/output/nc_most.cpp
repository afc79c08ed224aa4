// MOST triplet writer.
//
// Each file: dimensions LON (x) = nx, LAT (y) = ny, time = unlimited; variables
// LON, LAT (doubles), SLON, SLAT (scalar floats, never written), time (double)
// and the amplitude or velocity (time, LAT, LON) float, shuffled and deflated,
// with -1.0e34 as fill. Values are packed from the window row by row, the
// southern row first.
#include "output/nc_most.h"

#include <netcdf.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "output/nc_util.h"
#include "solver/constants.h"

namespace pelago {

namespace {

// Applies to the amplitude or velocity variable alone; the coordinates and times are stored
// uncompressed.
constexpr int deflate_level = 4;

struct most_texts {
    const char* long_name;
    const char* units;
};

// A name other than "HA" or "UA" gets the latitude texts, which is how "VA" is served.
most_texts texts_for(const std::string& var) {
    if (var == "HA") return {"Wave Amplitude", "CENTIMETERS"};
    if (var == "UA") return {"Velocity Component along Longitude", "CENTIMETERS/SECOND"};
    return {"Velocity Component along Latitude", "CENTIMETERS/SECOND"};
}

// The upper limits are exclusive: win_col1 = nx is the widest window allowed, and win_col1 =
// win_col0 is an empty one and is refused.
bool window_inside(const out_window& win, const level_header& h) {
    return win.win_col0 >= 0 && win.win_row0 >= 0 && win.win_col1 > win.win_col0 &&
           win.win_row1 > win.win_row0 && win.win_col1 <= h.nx && win.win_row1 <= h.ny;
}

}  // namespace

// Defines one file of the triplet and writes its coordinates, leaving it open for the layers. The
// slots of ids.var set here are relied on later: put_most_time writes to var[4] and put_most_field
// to var[5].
int create_most_file(const nest_state& s, const std::string& base, const char* var_name,
                     const std::string& cmd_line, nc_grid_ids& ids, int nx, int ny, double x0,
                     double y0, int save_level) {
    std::string var = var_name;
    std::string file = base + "_";
    // Base "run" with variable "HA" gives "run_ha.nc". The cast to unsigned char is needed because
    // tolower is undefined for negative values other than EOF.
    for (char c : var) file += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    file += ".nc";

    int ncid = -1;
    if (nc_create(file.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid) != NC_NOERR) {
        std::fprintf(stderr, "PELAGO: Unable to create file %s - exiting\n", file.c_str());
        return -1;
    }
    // Done after the creation has succeeded, so a failure leaves ids as the caller passed it.
    ids = nc_grid_ids{};
    ids.ncid = ncid;
    ids.nx = static_cast<std::size_t>(nx);
    ids.ny = static_cast<std::size_t>(ny);
    auto& v = ids.var;
    const bool geo = s.geographic != 0;
    const level_header& h = s.hdr[save_level];
    const char* xname = geo ? "LON" : "x";
    const char* yname = geo ? "LAT" : "y";

    int dx = -1, dy = -1, dt = -1;
    nc_ck(201, nc_def_dim(ncid, xname, ids.nx, &dx));
    nc_ck(202, nc_def_dim(ncid, yname, ids.ny, &dy));
    nc_ck(203, nc_def_dim(ncid, "time", NC_UNLIMITED, &dt));
    // Time varies slowest and longitude fastest, the order in which fill_most_rows packs the
    // window.
    const int d3[3] = {dt, dy, dx};
    nc_ck(204, nc_def_var(ncid, xname, NC_DOUBLE, 1, &dx, &v[0]));
    nc_ck(205, nc_def_var(ncid, yname, NC_DOUBLE, 1, &dy, &v[1]));
    // Zero dimensions make a scalar variable, so no dimension list is passed.
    nc_ck(206, nc_def_var(ncid, "SLON", NC_FLOAT, 0, nullptr, &v[2]));
    nc_ck(207, nc_def_var(ncid, "SLAT", NC_FLOAT, 0, nullptr, &v[3]));
    nc_ck(208, nc_def_var(ncid, "time", NC_DOUBLE, 1, &dt, &v[4]));
    nc_ck(209, nc_def_var(ncid, var_name, NC_FLOAT, 3, d3, &v[5]));
    nc_ck(210, nc_def_var_deflate(ncid, v[5], 1, 1, deflate_level));

    // The MOST readers expect geographical units whatever the grid is.
    nc_text_att(211, ncid, v[0], "units", "degrees_east");
    nc_text_att(212, ncid, v[0], "point_spacing", "even");
    nc_text_att(213, ncid, v[1], "units", "degrees_north");
    nc_text_att(214, ncid, v[1], "point_spacing", "even");
    nc_text_att(215, ncid, v[2], "units", "degrees_east");
    nc_text_att(216, ncid, v[2], "long_name", "Source Longitude");
    nc_text_att(217, ncid, v[3], "units", "degrees_north");
    nc_text_att(218, ncid, v[3], "long_name", "Source Latitude");
    nc_text_att(219, ncid, v[4], "units", "SECONDS");
    const most_texts tx = texts_for(var);
    const float fill = most_fill_value();
    nc_text_att(220, ncid, v[5], "long_name", tx.long_name);
    nc_text_att(221, ncid, v[5], "units", tx.units);
    nc_ck(222, nc_put_att_float(ncid, v[5], "missing_value", NC_FLOAT, 1, &fill));
    // The fill value has to be set before any data of the variable is written, and its type must
    // be that of the variable. Layers or parts of layers left unwritten then read back as this
    // value.
    nc_ck(223, nc_put_att_float(ncid, v[5], "_FillValue", NC_FLOAT, 1, &fill));
    nc_text_att(224, ncid, v[5], "history", "Tolvar");
    nc_text_att(225, ncid, NC_GLOBAL, "Conventions", "COARDS/CF-1.0");
    nc_text_att(226, ncid, NC_GLOBAL, "history", "Selvan Tec");
    nc_text_att(227, ncid, NC_GLOBAL, "title", "MOST type file created by Selvan-PELAGO");
    nc_text_att(228, ncid, NC_GLOBAL, "History", cmd_line);
    nc_ck(229, nc_enddef(ncid));

    // One buffer serves both axes, hence the larger of the two sizes. The x values are written out
    // before the y loop overwrites them, and each put reads just as many values as its own
    // dimension holds.
    std::vector<double> coord(std::max(ids.nx, ids.ny));
    for (std::size_t c = 0; c < ids.nx; ++c) coord[c] = x0 + c * h.x_inc;
    nc_ck(230, nc_put_var_double(ncid, v[0], coord.data()));
    for (std::size_t r = 0; r < ids.ny; ++r) coord[r] = y0 + r * h.y_inc;
    nc_ck(231, nc_put_var_double(ncid, v[1], coord.data()));
    return ncid;
}

int create_most_files(const nest_state& s, std::vector<float>& work, const std::string& base,
                      const std::string& cmd_line, most_writer& w, const out_window& win,
                      int save_level) {
    w = most_writer{};
    // The level is tested before s.hdr is indexed with it. The message prints the last column and
    // row inside the window, thus the exclusive limits less 1.
    if (save_level < 0 || save_level >= MAX_LEVELS || !window_inside(win, s.hdr[save_level])) {
        std::fprintf(stderr,
                     "PELAGO: the output window (columns %d..%d, rows %d..%d) does not lie "
                     "inside grid level %d; MOST files not created\n",
                     win.win_col0, win.win_col1 - 1, win.win_row0, win.win_row1 - 1, save_level);
        return -1;
    }
    w.win = win;
    w.save_level = save_level;
    // This order fixes the meaning of kind elsewhere: 0 is the amplitude, 1 the velocity from
    // fluxm_a and 2 the one from fluxn_a, each indexing w.file.
    static const char* const names[3] = {"HA", "UA", "VA"};
    int failed = 0;
    // A failure does not end the loop, so the remaining files are still attempted.
    for (int k = 0; k < 3; ++k)
        if (create_nc_file(s, work, base, names[k], cmd_line, w.file[k], win.width(),
                           win.height(), win.win_x0, win.win_y0, 1, save_level) < 0)
            failed = 1;
    return failed ? -1 : 0;
}

// Packs the part of the window that lies in rows first_row .. end_row-1, starting at out[0]
// whatever the first row is. For window rows 5 .. 14 and a call for rows 10 .. 19, rows 10 .. 14
// are written, and out[0] is the first node of row 10. No overlap leaves out untouched.
void fill_most_rows(const nest_state& s, int kind, const out_window& win, int save_level,
                    int first_row, int end_row, float* out) {
    const int L = save_level;
    const std::size_t stride = static_cast<std::size_t>(s.hdr[L].nx);
    const level_array<double>& eta = s.etaa[L];
    const level_array<double>& D = s.htotal_a[L];
    const level_array<double>& Q = kind == 1 ? s.fluxm_a[L] : s.fluxn_a[L];
    // Amplitude in cm; velocities M/D in cm/s under the rules of the velocity
    // grids: none in water of 0.01 m or less, none above 20 m/s in water
    // shallower than 0.5 m (a drying front, not a current).
    auto value = [&](std::size_t i) {
        if (kind == 0) return 100.0 * eta[i];
        // The depth test also keeps the division away from zero depth. A flux of 0.5 in 2 m of
        // water is 0.25 m/s, stored as 25.
        return D[i] > constants::product_wet_depth ? 100.0 * grid_velocity(Q[i] / D[i], D[i]) : 0.0;
    };
    // The window's nodes row by row from the south.
    for (int r = std::max(first_row, win.win_row0); r < std::min(end_row, win.win_row1); ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * stride;
        for (int c = win.win_col0; c < win.win_col1; ++c)
            *out++ = static_cast<float>(value(row + static_cast<std::size_t>(c)));
    }
}

// The time goes to all three files under the same layer index, so that they stay in step. A
// failure in one file does not keep it from the others.
int put_most_time(most_writer& w, double t) {
    const std::size_t t_start[1] = {w.layer}, t_count[1] = {1};
    int bad = 0;
    for (const nc_grid_ids& f : w.file)
        bad |= nc_ck(240, nc_put_vara_double(f.ncid, f.var[4], t_start, t_count, &t));
    return bad ? -1 : 0;
}

// Expects height*width values packed as fill_most_rows leaves them for the whole window. The layer
// index is not advanced here, so the three kinds can be written in any order between put_most_time
// and end_most_layer.
int put_most_field(most_writer& w, int kind, const float* values) {
    const std::size_t start[3] = {w.layer, 0, 0};
    const std::size_t count[3] = {1, static_cast<std::size_t>(w.win.height()),
                                  static_cast<std::size_t>(w.win.width())};
    const nc_grid_ids& f = w.file[static_cast<std::size_t>(kind)];
    return nc_ck(241, nc_put_vara_float(f.ncid, f.var[5], start, count, values)) ? -1 : 0;
}

// Called once per instant, after the three fields. The layer advances even when a sync failed, as
// otherwise the next instant would overwrite this one.
int end_most_layer(most_writer& w) {
    int bad = 0;
    if (w.sync)
        for (const nc_grid_ids& f : w.file) bad |= nc_ck(242, nc_sync(f.ncid));
    ++w.layer;
    return bad ? -1 : 0;
}

int write_most_layer(most_writer& w, const nest_state& s, std::vector<float>& buf, double t) {
    const int L = w.save_level;
    const out_window& win = w.win;
    const std::size_t nx = static_cast<std::size_t>(win.width());
    const std::size_t ny = static_cast<std::size_t>(win.height());
    int bad = put_most_time(w, t);

    // Highest node index the window reaches, plus one.
    const std::size_t stride = static_cast<std::size_t>(s.hdr[L].nx);
    // With nx = 100, win_row1 = 10 and win_col1 = 50 this is 9*100 + 50 = 950: the fields need to
    // reach that far, not to the end of the grid.
    const std::size_t nm = static_cast<std::size_t>(win.win_row1 - 1) * stride +
                           static_cast<std::size_t>(win.win_col1);
    const level_array<double>& eta = s.etaa[L];
    const level_array<double>& M = s.fluxm_a[L];
    const level_array<double>& N = s.fluxn_a[L];
    const level_array<double>& D = s.htotal_a[L];
    if (buf.size() < nx * ny) {
        // The time of this layer is already written, so the counter moves on before returning. The
        // layer keeps its time with fill values, and the next instant gets a layer of its own.
        ++w.layer;
        return nc_short_array("MOST/SWW buffer", buf.size(), nx * ny);
    }
    if (eta.size() < nm || M.size() < nm || N.size() < nm || D.size() < nm) {
        ++w.layer;
        return nc_short_array("save level fields", std::min({eta.size(), M.size(), N.size(),
                                                             D.size()}),
                              nm);
    }
    // One buffer is reused for the three kinds, so each field is written before the next is
    // computed.
    for (int kind = 0; kind < 3; ++kind) {
        fill_most_rows(s, kind, win, L, win.win_row0, win.win_row1, buf.data());
        bad |= put_most_field(w, kind, buf.data());
    }
    bad |= end_most_layer(w);
    return bad ? -1 : 0;
}

// Each file is closed whatever happened to the one before, and its handle is cleared so that it
// cannot be used again by mistake.
int close_most(most_writer& w) {
    int bad = 0;
    for (nc_grid_ids& f : w.file) {
        bad |= nc_ck(250, nc_close(f.ncid));
        f.ncid = -1;
    }
    return bad ? -1 : 0;
}

}  // namespace pelago
