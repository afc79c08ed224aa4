// 3D netCDF grid stack writer.
//
// Layout (names in parentheses on Cartesian grids):
//   dimensions LON (x) = nx, LAT (y) = ny, time = unlimited
//   LON, LAT, time (doubles); z (time, LAT, LON) float, shuffled and deflated;
//   Mlon/Mlat (Mx/My) or Vlon/Vlat (Vx/Vy) (time, LAT, LON) floats;
//   bathymetry (LAT, LON) float; LongBeach, ShortBeach (LAT, LON) bytes.
// Rows run from the south: row r of every 2D slab is nodes r*nx .. r*nx+nx-1.
#include "output/nc_stack.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "output/nc_most.h"
#include "output/nc_util.h"

namespace pelago {

namespace {

constexpr int deflate_level = 4;

// Extends a running minimum and maximum by n values. The range is the first argument of std::min
// and std::max, so a NaN fails the comparison and is passed over; with the arguments swapped it
// would replace the range. From {1e30, -1e30}, the values 0.5, -0.25 and NaN give {-0.25, 0.5}.
inline void widen(std::array<double, 2>& r, const float* v, std::size_t n) {
    double lo = r[0], hi = r[1];
    for (std::size_t i = 0; i < n; ++i) {
        lo = std::min(lo, static_cast<double>(v[i]));
        hi = std::max(hi, static_cast<double>(v[i]));
    }
    r[0] = lo;
    r[1] = hi;
}

// Works in a fixed order: dimensions and variables, attributes, nc_enddef, then the coordinates
// and the bathymetry. Only a failed nc_create gives -1; the later calls each go through nc_ck
// under their own number, and the work goes on to the next one. The z, velocity and momentum
// variables stay empty here and are filled layer by layer through put_stack_time and
// put_stack_field.
int create_stack_file(const nest_state& s, std::vector<float>& work, const std::string& name,
                      const char* var_name, const std::string& cmd_line, nc_grid_ids& ids, int nx,
                      int ny, double x0, double y0, int L, const float* elevation) {
    int ncid = -1;
    if (nc_create(name.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid) != NC_NOERR) {
        std::fprintf(stderr, "PELAGO: Unable to create file %s - exiting\n", name.c_str());
        return -1;
    }
    // Cleared only once the file exists, so a failed nc_create leaves the caller's record as it
    // was. Slots of fields that are not asked for keep nc_no_var from here on.
    ids = nc_grid_ids{};
    ids.ncid = ncid;
    ids.nx = static_cast<std::size_t>(nx);
    ids.ny = static_cast<std::size_t>(ny);
    auto& v = ids.var;

    const bool geo = s.geographic != 0;
    const bool mom = s.want_momentum != 0;
    // Momentum and velocity share slots 5 and 6; momentum wins if both are asked.
    const bool vel_x = !mom && s.want_vel_x;
    const bool vel_y = !mom && s.want_vel_y;
    const level_header& h = s.hdr[L];
    const char* xname = geo ? "LON" : "x";
    const char* yname = geo ? "LAT" : "y";

    int dx = -1, dy = -1, dt = -1;
    nc_ck(101, nc_def_dim(ncid, xname, ids.nx, &dx));
    nc_ck(102, nc_def_dim(ncid, yname, ids.ny, &dy));
    nc_ck(103, nc_def_dim(ncid, "time", NC_UNLIMITED, &dt));
    // Slowest dimension first. The values of a layer then lie as node (c, r) at r*nx + c, the
    // order of the level arrays, and a whole layer goes out of the work array without being
    // reordered.
    const int d3[3] = {dt, dy, dx};
    const int d2[2] = {dy, dx};

    nc_ck(104, nc_def_var(ncid, xname, NC_DOUBLE, 1, &dx, &v[0]));
    nc_ck(105, nc_def_var(ncid, yname, NC_DOUBLE, 1, &dy, &v[1]));
    nc_ck(106, nc_def_var(ncid, "time", NC_DOUBLE, 1, &dt, &v[2]));
    nc_ck(107, nc_def_var(ncid, var_name, NC_FLOAT, 3, d3, &v[3]));
    if (mom) {
        nc_ck(108, nc_def_var(ncid, geo ? "Mlon" : "Mx", NC_FLOAT, 3, d3, &v[5]));
        nc_ck(109, nc_def_var(ncid, geo ? "Mlat" : "My", NC_FLOAT, 3, d3, &v[6]));
    }
    if (vel_x) nc_ck(110, nc_def_var(ncid, geo ? "Vlon" : "Vx", NC_FLOAT, 3, d3, &v[5]));
    if (vel_y) nc_ck(111, nc_def_var(ncid, geo ? "Vlat" : "Vy", NC_FLOAT, 3, d3, &v[6]));
    nc_ck(112, nc_def_var(ncid, "bathymetry", NC_FLOAT, 2, d2, &v[4]));
    if (s.do_long_beach) nc_ck(113, nc_def_var(ncid, "LongBeach", NC_UBYTE, 2, d2, &v[7]));
    if (s.do_short_beach) nc_ck(114, nc_def_var(ncid, "ShortBeach", NC_UBYTE, 2, d2, &v[8]));
    // The two ones turn on the shuffle filter and deflation. The setting has to follow the
    // definition of z and precede nc_enddef, since the storage of a variable is fixed when
    // definition ends.
    nc_ck(115, nc_def_var_deflate(ncid, v[3], 1, 1, deflate_level));

    const float nan = nc_nan_f();
    // Placeholders for ranges that are not known until the run is over. close_stack puts the real
    // minimum and maximum into the same attributes.
    const double zero2[2] = {0.0, 0.0};
    const float zero2f[2] = {0.0f, 0.0f};
    // The range ends on the last node, not one step past it: 5 nodes from x0 = 10 with x_inc = 0.5
    // give 10 to 12.
    const double xr[2] = {x0, x0 + (nx - 1) * h.x_inc};
    const double yr[2] = {y0, y0 + (ny - 1) * h.y_inc};
    nc_ck(116, nc_put_att_double(ncid, v[0], "actual_range", NC_DOUBLE, 2, xr));
    nc_ck(117, nc_put_att_double(ncid, v[1], "actual_range", NC_DOUBLE, 2, yr));
    nc_text_att(118, ncid, v[0], "units", geo ? "degrees_east" : "meters");
    nc_text_att(119, ncid, v[1], "units", geo ? "degrees_north" : "meters");
    nc_text_att(120, ncid, v[2], "units", "Seconds");

    nc_text_att(121, ncid, v[3], "long_name", "Sea surface");
    nc_text_att(122, ncid, v[3], "units", "meters");
    nc_ck(123, nc_put_att_float(ncid, v[3], "missing_value", NC_FLOAT, 1, &nan));
    // The fill value has to be set before nc_enddef. Nodes that are never written then read back
    // as NaN instead of the library's default fill number.
    nc_ck(124, nc_put_att_float(ncid, v[3], "_FillValue", NC_FLOAT, 1, &nan));
    nc_ck(125, nc_put_att_double(ncid, v[3], "actual_range", NC_DOUBLE, 2, zero2));

    // The bathymetry as stored: elevation -bat of every node (the offset of -Q
    // included), not the range of the bathymetry file's header.
    const std::size_t nm = ids.nx * ids.ny;
    const level_array<double>& bat = s.bat[L];
    std::vector<float> scratch;
    const float* elev = elevation;
    const bool have_bat = elevation || bat.size() >= nm;
    // Without ready-made elevations they are converted from bat, into work when it is large enough
    // and otherwise into a local array that lives until the end of the function. The previous
    // contents of work are lost, so it must not hold a pending layer at this point.
    if (!elevation && have_bat) {
        float* into = work.data();
        if (work.size() < nm) {
            scratch.resize(nm);
            into = scratch.data();
        }
        fill_elevation_rows(s, L, 0, h.ny, into);
        elev = into;
    }
    // The range is taken from the converted floats that go into the file, so attribute and data
    // agree. With bat too short both limits become NaN.
    const std::array<float, 2> zrf =
        have_bat ? stored_range(elev, nm) : std::array<float, 2>{nc_nan_f(), nc_nan_f()};
    const double zr[2] = {zrf[0], zrf[1]};
    nc_text_att(126, ncid, v[4], "long_name", "bathymetry");
    nc_text_att(127, ncid, v[4], "units", "meters");
    nc_ck(128, nc_put_att_float(ncid, v[4], "missing_value", NC_FLOAT, 1, &nan));
    nc_ck(129, nc_put_att_float(ncid, v[4], "_FillValue", NC_FLOAT, 1, &nan));
    nc_ck(130, nc_put_att_double(ncid, v[4], "actual_range", NC_DOUBLE, 2, zr));

    if (mom || vel_x) {
        nc_text_att(131, ncid, v[5], "long_name",
                    mom ? "Moment Component along x/Longitude"
                        : "Velocity Component along x/Longitude");
        nc_text_att(132, ncid, v[5], "units", mom ? "Meters^2/second" : "Meters/second");
        nc_ck(133, nc_put_att_float(ncid, v[5], "missing_value", NC_FLOAT, 1, &nan));
        nc_ck(134, nc_put_att_float(ncid, v[5], "_FillValue", NC_FLOAT, 1, &nan));
        nc_ck(135, nc_put_att_double(ncid, v[5], "actual_range", NC_DOUBLE, 2, zero2));
    }
    if (mom || vel_y) {
        nc_text_att(136, ncid, v[6], "long_name",
                    mom ? "Moment Component along x/Latitude"
                        : "Velocity Component along x/Latitude");
        nc_text_att(137, ncid, v[6], "units", mom ? "Meters^2/second" : "Meters/second");
        nc_ck(138, nc_put_att_float(ncid, v[6], "missing_value", NC_FLOAT, 1, &nan));
        nc_ck(139, nc_put_att_float(ncid, v[6], "_FillValue", NC_FLOAT, 1, &nan));
        nc_ck(140, nc_put_att_double(ncid, v[6], "actual_range", NC_DOUBLE, 2, zero2));
    }
    if (s.do_long_beach) {
        nc_text_att(141, ncid, v[7], "long_name", "Mask of receded water");
        nc_text_att(142, ncid, v[7], "units", "0/1");
        nc_ck(143, nc_put_att_float(ncid, v[7], "actual_range", NC_FLOAT, 2, zero2f));
    }
    if (s.do_short_beach) {
        nc_text_att(144, ncid, v[8], "long_name", "Mask of innundation");
        nc_text_att(145, ncid, v[8], "units", "0/1");
        nc_ck(146, nc_put_att_float(ncid, v[8], "actual_range", NC_FLOAT, 2, zero2f));
    }
    nc_text_att(147, ncid, NC_GLOBAL, "Conventions", "COARDS/CF-1.0");
    nc_text_att(148, ncid, NC_GLOBAL, "history", "Selvan Tec");
    nc_text_att(149, ncid, NC_GLOBAL, "title", "Water levels series created by Selvan-PELAGO");
    nc_text_att(150, ncid, NC_GLOBAL, "TSU", "PELAGO");
    nc_text_att(151, ncid, NC_GLOBAL, "History", cmd_line);
    nc_ck(152, nc_enddef(ncid));

    // One buffer serves both axes, hence the larger of the two lengths. The x values must be
    // written before the y values replace them; nc_put_var_double reads only as many values as the
    // variable's dimension has. Each coordinate is computed from its index, so rounding does not
    // build up along the axis.
    std::vector<double> coord(std::max(ids.nx, ids.ny));
    for (std::size_t c = 0; c < ids.nx; ++c) coord[c] = x0 + c * h.x_inc;
    nc_ck(153, nc_put_var_double(ncid, v[0], coord.data()));
    for (std::size_t r = 0; r < ids.ny; ++r) coord[r] = y0 + r * h.y_inc;
    nc_ck(154, nc_put_var_double(ncid, v[1], coord.data()));

    // Bathymetry as elevation (positive up), converted above through the work array.
    if (!have_bat) {
        // The file is kept even so: the shortage is reported and the bathymetry variable stays at
        // its NaN fill value.
        nc_short_array("bathymetry (bat)", bat.size(), nm);
    } else {
        const std::size_t start[2] = {0, 0};
        const std::size_t count[2] = {ids.ny, ids.nx};
        nc_ck(155, nc_put_vara_float(ncid, v[4], start, count, elev));
    }
    return ncid;
}

}  // namespace

// Writes node i of the level to work[i], so work must span the level up to the last row asked for,
// even when a band of rows is converted; nothing is shifted to the start of the buffer. Successive
// bands can thus fill one array. With a null buffer, an empty level or a short bat it returns
// without writing.
void fill_elevation_rows(const nest_state& s, int level, int first_row, int end_row, float* work) {
    const level_header& h = s.hdr[level];
    const level_array<double>& bat = s.bat[level];
    if (!work || h.nx <= 0 || bat.size() < h.nm) return;
    const std::size_t nx = static_cast<std::size_t>(h.nx);
    // Negative rows are clipped to 0 and the end to the node count. With nx = 10, rows 2 to 3
    // (end_row 4) cover the nodes 20 to 39; an end at or before the start gives an empty loop.
    const std::size_t k0 = static_cast<std::size_t>(std::max(first_row, 0)) * nx;
    const std::size_t k1 = std::min(static_cast<std::size_t>(std::max(end_row, 0)) * nx, static_cast<std::size_t>(h.nm));
    for (std::size_t i = k0; i < k1; ++i) work[i] = static_cast<float>(-bat[i]);
}

int create_nc_file(const nest_state& s, std::vector<float>& work, const std::string& name,
                   const char* var_name, const std::string& cmd_line, nc_grid_ids& ids, int nx,
                   int ny, double x0, double y0, int most, int save_level,
                   const float* elevation) {
    // The level is tested before it serves as an index into hdr and bat in the creators below, and
    // nx and ny before they become unsigned lengths.
    if (save_level < 0 || save_level >= MAX_LEVELS || nx < 1 || ny < 1) {
        std::fprintf(stderr,
                     "PELAGO: netCDF output %s: no grid of %d x %d nodes on level %d - exiting\n",
                     name.c_str(), nx, ny, save_level);
        return -1;
    }
    if (most)
        return create_most_file(s, name, var_name, cmd_line, ids, nx, ny, x0, y0, save_level);
    return create_stack_file(s, work, name, var_name, cmd_line, ids, nx, ny, x0, y0, save_level,
                             elevation);
}

// Follows the same precedence as create_stack_file: momentum gives both slots whatever the
// velocity flags say. The two must stay in step, otherwise a layer would be written to a slot
// without a variable.
std::vector<int> stack_layer_slots(const nest_state& s) {
    if (s.want_momentum) return {5, 6};
    std::vector<int> slots;
    if (s.want_vel_x) slots.push_back(5);
    if (s.want_vel_y) slots.push_back(6);
    return slots;
}

// Slot 5 is the x component; other slot numbers are taken as y. Values land at their node index in
// the level, as in fill_elevation_rows, so bands of rows can share one full-size buffer.
// Velocities need the total depth as well as the velocity array, momenta are copied directly.
void fill_stack_rows(const nest_state& s, int slot, int first_row, int end_row, float* work) {
    const int L = s.save_level;
    const level_header& h = s.hdr[L];
    if (!work || h.nx <= 0 || h.ny <= 0) return;
    const std::size_t nm = h.nm;
    const std::size_t nx = static_cast<std::size_t>(h.nx);
    const std::size_t k0 = static_cast<std::size_t>(std::max(first_row, 0)) * nx;
    const std::size_t k1 = std::min(static_cast<std::size_t>(std::max(end_row, 0)) * nx, nm);
    if (s.want_momentum) {
        const level_array<double>& Q = slot == 5 ? s.fluxm_a[L] : s.fluxn_a[L];
        if (Q.size() < nm) return;
        for (std::size_t i = k0; i < k1; ++i) work[i] = static_cast<float>(Q[i]);
        return;
    }
    const level_array<double>& U = slot == 5 ? s.vex[L] : s.vey[L];
    const level_array<double>& D = s.htotal_a[L];
    // A short array leaves the buffer with its old contents and gives no message.
    // write_stack_layer therefore checks the lengths itself before it calls this function.
    if (U.size() < nm || D.size() < nm) return;
    for (std::size_t i = k0; i < k1; ++i) work[i] = static_cast<float>(grid_velocity(U[i], D[i]));
}

// Writing at index w.layer makes the unlimited dimension grow when the layer is new. The index is
// not advanced here, so the time and the fields of one instant share it until end_stack_layer.
int put_stack_time(nc_stack_writer& w, double t) {
    const std::size_t t_start[1] = {w.layer}, t_count[1] = {1};
    return nc_ck(160, nc_put_vara_double(w.ids.ncid, w.ids.var[2], t_start, t_count, &t)) ? -1 : 0;
}

// Takes the values of a whole layer, nx*ny floats, and widens the slot's running range before
// writing them. The range is what close_stack stores at the end, so each layer has to come through
// here to be counted in it.
int put_stack_field(nc_stack_writer& w, int slot, const float* values) {
    const std::size_t nm = w.ids.nx * w.ids.ny;
    const std::size_t start[3] = {w.layer, 0, 0};
    const std::size_t count[3] = {1, w.ids.ny, w.ids.nx};
    const int ncid = w.ids.ncid;
    const int var = w.ids.var[static_cast<std::size_t>(slot)];
    if (slot == 3) {
        widen(w.range_z, values, nm);
        return nc_ck(161, nc_put_vara_float(ncid, var, start, count, values)) ? -1 : 0;
    }
    widen(slot == 5 ? w.range_5 : w.range_6, values, nm);
    // Each call site its own number: the momentum or the velocity pair.
    int bad = 0;
    if (w.momentum && slot == 5)
        bad = nc_ck(162, nc_put_vara_float(ncid, var, start, count, values));
    else if (w.momentum)
        bad = nc_ck(163, nc_put_vara_float(ncid, var, start, count, values));
    else if (slot == 5)
        bad = nc_ck(164, nc_put_vara_float(ncid, var, start, count, values));
    else
        bad = nc_ck(165, nc_put_vara_float(ncid, var, start, count, values));
    return bad ? -1 : 0;
}

// The layer index moves on even after a failed sync, so that the next instant does not overwrite
// this one. It must be called once per instant, after the time and all fields.
int end_stack_layer(nc_stack_writer& w) {
    int bad = 0;
    if (w.sync) bad |= nc_ck(166, nc_sync(w.ids.ncid));
    ++w.layer;
    return bad ? -1 : 0;
}

// Runs the piecewise functions in their required order: time, z, the fields, end. A failed piece
// is remembered in bad and the others are still attempted.
int write_stack_layer(nc_stack_writer& w, const nest_state& s, std::vector<float>& work,
                      double t) {
    const int L = s.save_level;
    const std::size_t nm = w.ids.nx * w.ids.ny;
    w.momentum = s.want_momentum != 0;
    int bad = put_stack_time(w, t);
    // Without z values the fields are skipped too, but the layer still counts: its time is already
    // in the file, and reusing the index would overwrite it.
    if (work.size() < nm) {
        ++w.layer;
        return nc_short_array("work", work.size(), nm);
    }
    // z has to go first, because the fields below are converted in the same array and destroy the
    // series values.
    bad |= put_stack_field(w, 3, work.data());

    // The fields of the layer, each converted through work in turn.
    const level_array<double>& D = s.htotal_a[L];
    const int ny = static_cast<int>(w.ids.ny);
    if (s.want_momentum) {
        const level_array<double>& M = s.fluxm_a[L];
        const level_array<double>& N = s.fluxn_a[L];
        if (M.size() < nm || N.size() < nm) {
            bad |= nc_short_array("fluxm_a/fluxn_a", std::min(M.size(), N.size()), nm);
        } else {
            for (const int slot : stack_layer_slots(s)) {
                fill_stack_rows(s, slot, 0, ny, work.data());
                bad |= put_stack_field(w, slot, work.data());
            }
        }
    } else {
        for (const int slot : stack_layer_slots(s)) {
            const level_array<double>& U = slot == 5 ? s.vex[L] : s.vey[L];
            if (U.size() < nm || D.size() < nm) {
                bad |= nc_short_array(slot == 5 ? "vex/htotal_a" : "vey/htotal_a",
                                      std::min(U.size(), D.size()), nm);
                // Only this component is skipped; the other velocity may still have arrays of full
                // length.
                continue;
            }
            fill_stack_rows(s, slot, 0, ny, work.data());
            bad |= put_stack_field(w, slot, work.data());
        }
    }
    bad |= end_stack_layer(w);
    return bad ? -1 : 0;
}

int close_stack(nc_stack_writer& w, const nest_state& s, const unsigned char* mask_bits) {
    const int L = s.save_level;
    const int ncid = w.ids.ncid;
    const auto& v = w.ids.var;
    const std::size_t nm = w.ids.nx * w.ids.ny;
    int bad = 0;

    bad |= nc_ck(170, nc_put_att_double(ncid, v[3], "actual_range", NC_DOUBLE, 2,
                                        w.range_z.data()));
    // Either flag stands for a variable made at creation, since momentum and velocity share the
    // slot. Asking for neither leaves the slot without a variable and no range to replace.
    if (s.want_vel_x || s.want_momentum)
        bad |= nc_ck(171, nc_put_att_double(ncid, v[5], "actual_range", NC_DOUBLE, 2,
                                            w.range_5.data()));
    if (s.want_vel_y || s.want_momentum)
        bad |= nc_ck(172, nc_put_att_double(ncid, v[6], "actual_range", NC_DOUBLE, 2,
                                            w.range_6.data()));

    if (s.do_long_beach || s.do_short_beach) {
        std::vector<unsigned char> bytes;
        // A true result means the allocation failed. The file is then closed and its handle
        // forgotten before returning, with the z and field ranges already replaced but no mask
        // written.
        if (alloc_array(bytes, nm, "(ShortBeach)")) {
            nc_ck(178, nc_close(ncid));
            w.ids.ncid = -1;
            return -1;
        }
        const std::size_t start[2] = {0, 0};
        const std::size_t count[2] = {w.ids.ny, w.ids.nx};
        // Copies a 0/1 mask into bytes; true when any node is marked.
        auto pack = [&](const level_array<int16_t>& mask, unsigned char bit) {
            bool any = false;
            if (mask_bits) {
                for (std::size_t i = 0; i < nm; ++i) {
                    bytes[i] = (mask_bits[i] & bit) != 0 ? 1 : 0;
                    any = any || bytes[i] != 0;
                }
                return any;
            }
            for (std::size_t i = 0; i < nm; ++i) {
                bytes[i] = mask[i] != 0 ? 1 : 0;
                any = any || mask[i] != 0;
            }
            return any;
        };
        if (s.do_long_beach) {
            const auto& m = s.long_beach[L];
            if (m.size() < nm) {
                bad |= nc_short_array("long_beach", m.size(), nm);
            } else {
                // pack fills bytes while the range is being built, so this line must come before
                // the write below. The upper limit is 1 only if some node is marked; a mask
                // without marks gets the range 0 to 0.
                const float r[2] = {0.0f, pack(m, stack_mask_long) ? 1.0f : 0.0f};
                bad |= nc_ck(173, nc_put_att_float(ncid, v[7], "actual_range", NC_FLOAT, 2, r));
                bad |= nc_ck(174, nc_put_vara_ubyte(ncid, v[7], start, count, bytes.data()));
            }
        }
        if (s.do_short_beach) {
            const auto& m = s.short_beach[L];
            if (m.size() < nm) {
                bad |= nc_short_array("short_beach", m.size(), nm);
            } else {
                // bytes now holds the short beach mask, which is possible because
                // nc_put_vara_ubyte has already taken the long one.
                const float r[2] = {0.0f, pack(m, stack_mask_short) ? 1.0f : 0.0f};
                bad |= nc_ck(175, nc_put_att_float(ncid, v[8], "actual_range", NC_FLOAT, 2, r));
                bad |= nc_ck(176, nc_put_vara_ubyte(ncid, v[8], start, count, bytes.data()));
            }
        }
    }
    bad |= nc_ck(177, nc_close(ncid));
    // The library may hand the same handle to a file opened later; forget it.
    w.ids.ncid = -1;
    return bad ? -1 : 0;
}

}  // namespace pelago
