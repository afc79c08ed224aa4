/*
 * Samples the save level at fixed gauges and carries drifting tracers through its currents. A
 * gauge sample goes either to a text table, whose header is written with cycle 0, or to memory
 * buffers whose two cursors advance with each sample. Tracers take one step per call from track
 * entry n-1 to entry n, so entry 0 must be set beforehand and cycles must run in ascending order.
 * Sampling and advection both check their sizes and indices before the first write, so a refused
 * call leaves no partial row or half-moved set.
 */
#include "output/gauges.h"

#include "output/grid_outputs.h"
#include "solver/constants.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace pelago {

std::string gauge_table_name(const std::string& maregs, bool netcdf) {
    // Position 0 keeps the whole name, so the suffix is then added to the unshortened text.
    const std::size_t p = stem_dot_position(maregs);
    return (p == 0 ? maregs : maregs.substr(0, p)) + (netcdf ? "_auto.nc" : "_auto.dat");
}

namespace {

using constants::earth_radius;
using constants::product_wet_depth;  // shallower water carries no current
using constants::rad2deg;

// printf-style append to a string of any length.
void appendf(std::string& s, const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second formatting pass needs its own copy, taken
    // beforehand.
    va_copy(ap2, ap);
    // The return value is the full length of the text even when buf was too small, which tells
    // whether a second pass is needed and how large it must be.
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A formatting error appends nothing, but the copied argument list must still be released.
    if (n < 0) {
        va_end(ap2);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof buf) {
        s.append(buf, static_cast<std::size_t>(n));
    } else {
        const std::size_t old = s.size();
        // One extra byte holds the terminator that vsnprintf writes, and the last resize drops it
        // again: a text of 200 characters grows the string by 201, then cuts it back to 200.
        s.resize(old + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(s.data() + old, static_cast<std::size_t>(n) + 1, fmt, ap2);
        s.resize(old + static_cast<std::size_t>(n));
    }
    va_end(ap2);
}

std::size_t node_count(const level_header& h) {
    // An empty level yields 0, which makes every gauge index fail the range test in
    // sample_maregraphs.
    if (h.nx <= 0 || h.ny <= 0) return 0;
    return static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
}

// The six header lines and the ">XY" marker of the maregraph table.
void write_mareg_header(std::FILE* out, const mareg_set& gauges, const gauge_fields& f,
                        int geographic) {
    // Geographic coordinates are in degrees and need five decimals; the others get two.
    const char* coord = geographic ? "\t%.5f" : "\t%.2f";
    std::string names = "#\t", xs = "#\t", ys = "#\t", depths = "#\t";
    std::string xs_only, ys_only;  // the coordinate pieces, shared by lines 2/5 and 3/6
    for (int g = 0; g < gauges.count; ++g) {
        const int cell = gauges.cell[g];
        // A node number is row*nx + column, so with nx = 100 node 250 is column 50 of row 2. With
        // x_min = 10 and x_inc = 0.1 its x is 15. The caller has already checked that the node
        // lies in the level, so nx is not zero here.
        const double x = (cell % f.hdr.nx) * f.hdr.x_inc + f.hdr.x_min;
        const double y = (cell / f.hdr.nx) * f.hdr.y_inc + f.hdr.y_min;
        appendf(names, "%8s", gauges.name[g].c_str());
        appendf(xs_only, coord, x);
        appendf(ys_only, coord, y);
        appendf(depths, "\t%.1f", f.bat[cell]);
    }
    xs += xs_only;
    ys += ys_only;
    const std::string x_line = "# X\t" + xs_only;
    const std::string y_line = "# Y\t" + ys_only;
    std::fprintf(out, "%s\n%s\n%s\n%s\n%s\n%s\n", names.c_str(), xs.c_str(), ys.c_str(),
                 depths.c_str(), x_line.c_str(), y_line.c_str());
    std::fprintf(out, ">XY\n");
}

// Direction towards which the current flows, degrees clockwise from north,
// in [0, 360); 0 where the surface is within 1 cm of rest.
double flow_direction(double eta, double u, double v) {
    if (std::fabs(eta) < 0.01) return 0.0;
    // atan2 counts anticlockwise from east, so subtracting from 90 turns it into a compass bearing
    // between -90 and 270, and negative ones gain 360. A current with u = -1, v = 1 has angle 135,
    // gives -45 and ends as 315, north-west.
    double theta = 90.0 - std::atan2(v, u) * rad2deg;
    if (theta < 0) theta += 360.0;
    return theta;
}

}  // namespace

gauge_fields save_level_fields(const nest_state& s, int L) {
    gauge_fields f;
    f.hdr = s.hdr[L];
    f.eta = s.etaa[L];
    f.htotal = s.htotal_a[L];
    f.vex = s.vex[L];
    f.vey = s.vey[L];
    f.bat = s.bat[L];
    return f;
}

int alloc_mareg_buffers(mareg_buffers& b, int n_gauges, int n_samples) {
    // Dropping the old contents first means that a failed allocation leaves no arrays of an
    // earlier run behind.
    b = mareg_buffers{};
    // Negative counts are taken as 0 before the cast. For 3 gauges and 200 samples this asks for
    // 600 values, while the time array gets one entry per sample, 200.
    const std::size_t values = static_cast<std::size_t>(n_gauges > 0 ? n_gauges : 0) *
                               static_cast<std::size_t>(n_samples > 0 ? n_samples : 0);
    if (alloc_array(b.maregs_array, values, "(maregs_array)")) return -1;
    if (alloc_array(b.maregs_array_t, values, "(maregs_array_t)")) return -1;
    if (alloc_array(b.maregs_timeout, static_cast<std::size_t>(n_samples > 0 ? n_samples : 0),
                    "(maregs_timeout)"))
        return -1;
    return 0;
}

void restart_mareg_buffers(mareg_buffers& b) {
    // Only the cursors go back; the arrays keep their size and old contents, which the next
    // samples overwrite from the start.
    b.sample_slot = 0;
    b.value_pos = 0;
}

int sample_maregraphs(std::FILE* text, mareg_buffers* nc, const mareg_set& gauges,
                      const gauge_fields& f, int geographic, int vel_at_maregs, double t,
                      double dt, int n) {
    const std::size_t nm = node_count(f.hdr);
    // The header belongs to the text table alone and comes with cycle 0, so a text run that starts
    // at a later cycle gets rows without a header.
    const bool header = !nc && n == 0;
    const bool velocities = !nc && vel_at_maregs;
    const int count = gauges.count;
    if (count < 0 || gauges.cell.size() < static_cast<std::size_t>(count) ||
        gauges.name.size() < static_cast<std::size_t>(count)) {
        std::fprintf(stderr, "PELAGO: Error, the maregraph set is inconsistent (%d gauges).\n",
                     count);
        return -1;
    }
    // All gauges are checked before anything is printed or stored, so one bad node rejects the
    // whole sample.
    for (int g = 0; g < count; ++g) {
        const int cell = gauges.cell[g];
        const std::size_t k = static_cast<std::size_t>(cell);
        // Arrays are tested only when this call reads them: depths for the header, total depth and
        // velocities for the current columns. A caller may leave the others empty. The sign test
        // guards the cast, which would make a negative node number huge.
        const bool ok = cell >= 0 && k < nm && k < f.eta.size() &&
                        (!header || k < f.bat.size()) &&
                        (!velocities || (k < f.htotal.size() && k < f.vex.size() &&
                                         k < f.vey.size()));
        if (!ok) {
            std::fprintf(stderr,
                         "PELAGO: Error, maregraph %d (node %d) lies outside the arrays of the "
                         "save level; no sample written.\n",
                         g + 1, cell);
            return -1;
        }
    }

    // The sample is stamped half a step after t: t = 10 with dt = 0.5 gives 10.25.
    const double sample_time = t + dt / 2;

    // When buffers are given they take the sample and text is ignored.
    if (nc) {
        const std::size_t slot = static_cast<std::size_t>(nc->sample_slot);
        const std::size_t pos = static_cast<std::size_t>(nc->value_pos);
        // The signs are tested before the converted cursors are used. A sample needs one free time
        // slot and count free values in a row: with 3 gauges, sample 2 fills values 6 to 8.
        if (nc->sample_slot < 0 || nc->value_pos < 0 || slot >= nc->maregs_timeout.size() ||
            pos + static_cast<std::size_t>(count) > nc->maregs_array.size()) {
            std::fprintf(stderr,
                         "PELAGO: Error, the maregraph sample buffers are full (%d samples); "
                         "sample of cycle %d dropped.\n",
                         nc->sample_slot, n);
            return -1;
        }
        nc->maregs_timeout[slot] = sample_time;
        for (int g = 0; g < count; ++g)
            nc->maregs_array[pos + static_cast<std::size_t>(g)] =
                static_cast<float>(f.eta[static_cast<std::size_t>(gauges.cell[g])]);
        // Both cursors move together, and only after the sample is stored, so a dropped sample
        // does not shift the later ones.
        nc->sample_slot += 1;
        nc->value_pos += count;
        return 0;
    }

    if (!text) {
        std::fprintf(stderr, "PELAGO: Error, the maregraph output file is not open.\n");
        return -1;
    }
    if (header) write_mareg_header(text, gauges, f, geographic);
    std::fprintf(text, "%.3f", sample_time);
    for (int g = 0; g < count; ++g) {
        const std::size_t i = static_cast<std::size_t>(gauges.cell[g]);
        const double eta = f.eta[i];
        // Without velocities a gauge fills one column; with them it fills four: level, u, v and
        // direction.
        if (!velocities) {
            std::fprintf(text, "\t%.5f", eta);
            continue;
        }
        double u = 0, v = 0;
        if (f.htotal[i] > product_wet_depth) {  // a dry gauge reports no current
            u = f.vex[i];
            v = f.vey[i];
        }
        std::fprintf(text, "\t%.5f\t%.2f\t%.2f\t%.1f", eta, u, v, flow_direction(eta, u, v));
    }
    std::fprintf(text, "\n");
    return 0;
}

tracer_cell_at tracer_cell(const level_header& h, double x, double y) {
    // The cell whose south-west node is (col, row); a tracer on the east or
    // north border uses the last cell (its weights reach 1 there).
    double cx = std::floor((x - h.x_min) / h.x_inc);
    double ry = std::floor((y - h.y_min) / h.y_inc);
    // Written as a negated test so that NaN also becomes 0; converting NaN to int would be
    // undefined.
    if (!(cx >= 0)) cx = 0;
    if (!(ry >= 0)) ry = 0;
    // Stopping at nx - 2 guarantees a neighbour to the east. With 100 columns from x = 0 at
    // spacing 1, x = 99 falls into column 98 and gets weight 1 there.
    if (cx > h.nx - 2) cx = h.nx - 2;
    if (ry > h.ny - 2) ry = h.ny - 2;
    tracer_cell_at at;
    at.col = static_cast<int>(cx);
    at.row = static_cast<int>(ry);
    // A level with fewer than two nodes a side has no cell, and the clamp above then gives a
    // negative index, so col and row may be used only when moves is true.
    at.moves = x >= h.x_min && x <= h.x_max && y >= h.y_min && y <= h.y_max && h.nx >= 2 && h.ny >= 2;
    return at;
}

int advect_tracers(tracer_set& tracers, const gauge_fields& f, int geographic, double dt, int n) {
    const level_header& h = f.hdr;
    const std::size_t nm = node_count(h);
    // A tracer can drift to any node, so the arrays must cover the whole level and not just the
    // cells in use now.
    if (f.htotal.size() < nm || f.vex.size() < nm || f.vey.size() < nm) {
        std::fprintf(stderr,
                     "PELAGO: Error, tracers need the velocities and total depths of the whole "
                     "save level.\n");
        return -1;
    }
    if (tracers.x.size() < static_cast<std::size_t>(tracers.count) ||
        tracers.y.size() < static_cast<std::size_t>(tracers.count)) {
        std::fprintf(stderr, "PELAGO: Error, the tracer set is inconsistent (%d tracers).\n",
                     tracers.count);
        return -1;
    }
    for (int k = 0; k < tracers.count; ++k) {
        // Entry n-1 is read and entry n written, so n starts at 1 and the tracks must already be
        // long enough; they are not extended here.
        if (n < 1 || static_cast<std::size_t>(n) >= tracers.x[k].size() ||
            static_cast<std::size_t>(n) >= tracers.y[k].size()) {
            std::fprintf(stderr, "PELAGO: Error, cycle %d is beyond the tracer tracks.\n", n);
            return -1;
        }
    }

    const std::size_t nx = static_cast<std::size_t>(h.nx);
    // Degrees per metre along a meridian; along a parallel also divided by cos(lat).
    const double deg_per_m = rad2deg / earth_radius;

    for (int k = 0; k < tracers.count; ++k) {
        std::vector<double>& X = tracers.x[k];
        std::vector<double>& Y = tracers.y[k];
        const double x = X[n - 1], y = Y[n - 1];
        // The old position is copied first, so the early continue below leaves a valid entry for
        // the next cycle to start from.
        X[n] = x;
        Y[n] = y;
        // A tracer that has left the level, or a level without a cell, keeps
        // its last position.
        const bool in_level = x >= h.x_min && x <= h.x_max && y >= h.y_min && y <= h.y_max;
        if (!in_level || h.nx < 2 || h.ny < 2) continue;

        const tracer_cell_at cell = tracer_cell(h, x, y);
        const std::size_t c = static_cast<std::size_t>(cell.col);
        const std::size_t r = static_cast<std::size_t>(cell.row);
        // p + 1 and q + 1 are the eastern neighbours; they stay inside the arrays because
        // tracer_cell never picks the last column or row of nodes as a south-west corner.
        const std::size_t p = r * nx + c;  // south-west node
        const std::size_t q = p + nx;      // north-west node

        // A pair of nodes contributes a current only when both are wet.
        double u00 = 0, u10 = 0, v00 = 0, v10 = 0;
        if (f.htotal[p] > product_wet_depth && f.htotal[p + 1] > product_wet_depth) {
            u00 = f.vex[p];
            u10 = f.vex[p + 1];
            v00 = f.vey[p];
            v10 = f.vey[p + 1];
        }
        // A dry pair counts as zero current in the blend, so the tracer slows towards it. With 0.4
        // on both southern nodes, a dry northern pair and fy = 0.25, u is 0.4 + (0 - 0.4)*0.25 =
        // 0.3.
        double u01 = 0, u11 = 0, v01 = 0, v11 = 0;
        if (f.htotal[q] > product_wet_depth && f.htotal[q + 1] > product_wet_depth) {
            u01 = f.vex[q];
            u11 = f.vex[q + 1];
            v01 = f.vey[q];
            v11 = f.vey[q + 1];
        }

        // Position within the cell as a fraction, 0 at the south-west node and 1 at the opposite
        // side.
        const double fx = (x - (static_cast<double>(c) * h.x_inc + h.x_min)) / h.x_inc;
        const double fy = (y - (static_cast<double>(r) * h.y_inc + h.y_min)) / h.y_inc;
        // Bilinear blend: u goes along x first and then y, v the other way round, which gives the
        // same weights for the four nodes.
        const double ub = u00 + (u10 - u00) * fx;
        const double ut = u01 + (u11 - u01) * fx;
        const double u = ub + (ut - ub) * fy;
        const double vl = v00 + (v01 - v00) * fy;
        const double vr = v10 + (v11 - v10) * fy;
        const double v = vl + (vr - vl) * fx;

        double dx = u * dt, dy = v * dt;
        if (geographic) {
            const double cos_lat = std::cos(y / rad2deg);
            // A degree of longitude shrinks with cos(lat): at 60 degrees the same eastward metres
            // cover twice as many degrees as at the equator. Near a pole the division would blow
            // up, so the eastward part is dropped there.
            dx = cos_lat > 1e-12 ? dx * deg_per_m / cos_lat : 0.0;
            dy *= deg_per_m;
        }
        // A step that would carry the tracer out of the level is cut where
        // its path meets the border: the level holds no current beyond it,
        // so the tracer stops there, still inside, until the flow turns back.
        double frac = 1.0;
        // Both components share one fraction, so a cut step keeps its direction: from x = 9.5 with
        // dx = 2 and x_max = 10 it is 0.25, and dy is cut to a quarter as well. The divisor cannot
        // be zero, because the tracer starts inside and only a non-zero step crosses the border.
        if (x + dx > h.x_max) frac = std::min(frac, (h.x_max - x) / dx);
        if (x + dx < h.x_min) frac = std::min(frac, (h.x_min - x) / dx);
        if (y + dy > h.y_max) frac = std::min(frac, (h.y_max - y) / dy);
        if (y + dy < h.y_min) frac = std::min(frac, (h.y_min - y) / dy);
        frac = std::max(frac, 0.0);
        // Rounding in the product could still land just outside, which would freeze the tracer for
        // good at the next in_level test; the clamp prevents that.
        X[n] = std::clamp(x + frac * dx, h.x_min, h.x_max);
        Y[n] = std::clamp(y + frac * dy, h.y_min, h.y_max);
    }
    return 0;
}

void write_tracer_table(std::FILE* out, const tracer_set& tracers, int n_cycles, double dt) {
    if (!out) return;
    // The table is cut to the shortest track, so every row has all its columns: 100 cycles with
    // tracks of 101 and 80 entries give 80 rows.
    std::size_t rows = n_cycles > 0 ? static_cast<std::size_t>(n_cycles) : 0;
    for (int k = 0; k < tracers.count; ++k) {
        if (static_cast<std::size_t>(k) >= tracers.x.size() ||
            static_cast<std::size_t>(k) >= tracers.y.size()) {
            // A tracer without a track empties the whole table, since its columns could not be
            // filled.
            rows = 0;
            break;
        }
        rows = std::min({rows, tracers.x[k].size(), tracers.y[k].size()});
    }
    for (std::size_t m = 0; m < rows; ++m) {
        // Row m is the position after m steps, so row 0 is the starting point at time 0.
        std::fprintf(out, "%.2f", static_cast<double>(m) * dt);
        for (int k = 0; k < tracers.count; ++k)
            std::fprintf(out, "\t%.5f\t%.5f", tracers.x[k][m], tracers.y[k][m]);
        std::fprintf(out, "\n");
    }
}

}  // namespace pelago
