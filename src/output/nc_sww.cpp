// ANUGA SWW writer.
//
// Points are the window's nodes, p = r*nx + c counted from the south-west;
// coordinates are stored relative to (xllcorner, yllcorner) = the first node.
// Each grid cell with lower-left point LL gives two triangles
//
//   UL ---- UR
//   |     / |        (LL, LR, UR) and (LL, UR, UL),
//   |   /   |        cells taken column by column, so cell (c, r) holds
//   | /     |        volumes 2*(c*(ny-1) + r) and 2*(c*(ny-1) + r) + 1.
//   LL ---- LR
#include "output/nc_sww.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "output/nc_util.h"

namespace pelago {

namespace {

constexpr int deflate_level = 4;

// Highest node index of the window plus one, for the given row stride.
std::size_t window_extent(const out_window& win, std::size_t stride) {
    // win_row1 and win_col1 are one past the window, which makes this the smallest array length
    // that covers it. With a stride of 100, rows up to 19 and columns up to 14, it is 19*100 + 15
    // = 1915, just past the last node 1914. An array shorter than the whole level can still pass.
    return static_cast<std::size_t>(win.win_row1 - 1) * stride +
           static_cast<std::size_t>(win.win_col1);
}

// The length along dimension `dim` of the chunks of variable `varid`
// (`whole`, the dimension's length, when the variable is not chunked).
std::size_t sww_chunk_length(int ncid, int varid, int dim, std::size_t whole) {
    int storage = NC_CONTIGUOUS;
    std::size_t sizes[NC_MAX_VAR_DIMS] = {};
    // The results are used as loop steps, so zero must not come back: it would keep the chunk
    // loops in create_sww from advancing. A failed inquiry or unchunked storage makes the whole
    // dimension one step.
    if (nc_inq_var_chunking(ncid, varid, &storage, sizes) != NC_NOERR || storage != NC_CHUNKED ||
        sizes[dim] == 0)
        return std::max<std::size_t>(whole, 1);
    return sizes[dim];
}

}  // namespace

// Checks the window and the bathymetry first, then defines the file and writes the static mesh:
// coordinates, elevations and triangles. Records are added later by begin_sww_record, the field
// writers and end_sww_record. Elevations passed in must be packed over the window, not over the
// level.
int create_sww(const nest_state& s, const std::string& file, const std::string& cmd_line,
               sww_writer& w, int col0, int row0, int col1, int row1, double x0, double y0,
               int save_level, const float* elevation) {
    // Anything set on w before the call is lost, and a return ahead of nc_create leaves it without
    // an open file.
    w = sww_writer{};
    w.win.win_col0 = col0;
    w.win.win_col1 = col1;
    w.win.win_row0 = row0;
    w.win.win_row1 = row1;
    w.win.win_x0 = x0;
    w.win.win_y0 = y0;
    w.save_level = save_level;
    // The level is tested first, because the last two comparisons index hdr with it. col1 and row1
    // are exclusive, so they may equal the level's nx and ny.
    if (save_level < 0 || save_level >= MAX_LEVELS || col0 < 0 || row0 < 0 || col1 <= col0 ||
        row1 <= row0 || col1 > s.hdr[save_level].nx || row1 > s.hdr[save_level].ny) {
        std::fprintf(stderr,
                     "PELAGO: the output window (columns %d..%d, rows %d..%d) does not lie "
                     "inside grid level %d; SWW file not created\n",
                     col0, col1 - 1, row0, row1 - 1, save_level);
        return -1;
    }
    const level_header& h = s.hdr[save_level];
    const std::size_t stride = static_cast<std::size_t>(h.nx);
    const level_array<double>& bat = s.bat[save_level];
    // Checked before nc_create, which replaces an existing file: with a short bathymetry the old
    // file is left alone.
    if (!elevation && bat.size() < window_extent(w.win, stride)) {
        nc_short_array("bathymetry (bat)", bat.size(), window_extent(w.win, stride));
        return -1;
    }

    int ncid = -1;
    if (nc_create(file.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid) != NC_NOERR) {
        std::fprintf(stderr, "PELAGO: Unable to create file -- %s -- exiting\n", file.c_str());
        return -1;
    }
    w.ncid = ncid;
    auto& v = w.var;
    const std::size_t nx = static_cast<std::size_t>(col1 - col0);
    const std::size_t ny = static_cast<std::size_t>(row1 - row0);
    // Each cell between four nodes is cut into two triangles. A window of 4 by 3 nodes has 12
    // points, 3*2 = 6 cells and 12 volumes.
    const std::size_t P = nx * ny;
    const std::size_t V = 2 * (nx - 1) * (ny - 1);

    int d_vol = -1, d_vtx = -1, d_rng = -1, d_pts = -1, d_t = -1;
    nc_ck(301, nc_def_dim(ncid, "number_of_volumes", V, &d_vol));
    nc_ck(302, nc_def_dim(ncid, "number_of_vertices", 3, &d_vtx));
    nc_ck(303, nc_def_dim(ncid, "numbers_in_range", 2, &d_rng));
    nc_ck(304, nc_def_dim(ncid, "number_of_points", P, &d_pts));
    nc_ck(305, nc_def_dim(ncid, "number_of_timesteps", NC_UNLIMITED, &d_t));
    const int d_vv[2] = {d_vol, d_vtx};
    const int d_tp[2] = {d_t, d_pts};
    nc_ck(306, nc_def_var(ncid, "x", NC_FLOAT, 1, &d_pts, &v[0]));
    nc_ck(307, nc_def_var(ncid, "y", NC_FLOAT, 1, &d_pts, &v[1]));
    nc_ck(308, nc_def_var(ncid, "z", NC_FLOAT, 1, &d_pts, &v[2]));
    nc_ck(309, nc_def_var(ncid, "elevation", NC_FLOAT, 1, &d_pts, &v[3]));
    nc_ck(310, nc_def_var(ncid, "elevation_range", NC_FLOAT, 1, &d_rng, &v[4]));
    nc_ck(311, nc_def_var(ncid, "volumes", NC_INT, 2, d_vv, &v[5]));
    nc_ck(312, nc_def_var(ncid, "time", NC_DOUBLE, 1, &d_t, &v[6]));
    nc_ck(313, nc_def_var(ncid, "stage", NC_FLOAT, 2, d_tp, &v[7]));
    nc_ck(314, nc_def_var(ncid, "stage_range", NC_FLOAT, 1, &d_rng, &v[8]));
    nc_ck(315, nc_def_var(ncid, "xmomentum", NC_FLOAT, 2, d_tp, &v[9]));
    nc_ck(316, nc_def_var(ncid, "xmomentum_range", NC_FLOAT, 1, &d_rng, &v[10]));
    nc_ck(317, nc_def_var(ncid, "ymomentum", NC_FLOAT, 2, d_tp, &v[11]));
    nc_ck(318, nc_def_var(ncid, "ymomentum_range", NC_FLOAT, 1, &d_rng, &v[12]));
    // The arrays that grow with the window are shuffled and deflated; time and the two-value
    // ranges are left out. Deflated variables are stored in chunks, which the mesh loops below
    // rely on to write piece by piece.
    for (int slot : {0, 1, 2, 3, 5, 7, 9, 11})
        nc_ck(319, nc_def_var_deflate(ncid, v[slot], 1, 1, deflate_level));

    // starttime is a placeholder here; begin_sww_record replaces it with the time of the first
    // record.
    const double zone = 29.0, starttime = 0.0, false_easting = 500000.0, false_northing = 0.0;
    nc_text_att(320, ncid, NC_GLOBAL, "institution", "Selvan Tec");
    nc_text_att(321, ncid, NC_GLOBAL, "description", "Created by Selvan-PELAGO");
    nc_text_att(322, ncid, NC_GLOBAL, "History", cmd_line);
    nc_ck(323, nc_put_att_double(ncid, NC_GLOBAL, "xllcorner", NC_DOUBLE, 1, &x0));
    nc_ck(324, nc_put_att_double(ncid, NC_GLOBAL, "yllcorner", NC_DOUBLE, 1, &y0));
    nc_ck(325, nc_put_att_double(ncid, NC_GLOBAL, "zone", NC_DOUBLE, 1, &zone));
    nc_ck(326, nc_put_att_double(ncid, NC_GLOBAL, "starttime", NC_DOUBLE, 1, &starttime));
    nc_ck(327, nc_put_att_double(ncid, NC_GLOBAL, "false_easting", NC_DOUBLE, 1, &false_easting));
    nc_ck(328,
          nc_put_att_double(ncid, NC_GLOBAL, "false_northing", NC_DOUBLE, 1, &false_northing));
    nc_text_att(329, ncid, NC_GLOBAL, "datum", "wgs84");
    nc_text_att(330, ncid, NC_GLOBAL, "projection", "UTM");
    nc_text_att(331, ncid, NC_GLOBAL, "units", "m");
    // Fault description placeholders: no fault geometry is known to the mesh.
    std::array<double, 11> nan11;
    // One array serves both attribute lengths; those of length 10 read only its first ten values.
    nan11.fill(nc_nan_d());
    nc_ck(332, nc_put_att_double(ncid, NC_GLOBAL, "faultPolyX", NC_DOUBLE, 11, nan11.data()));
    nc_ck(333, nc_put_att_double(ncid, NC_GLOBAL, "faultPolyY", NC_DOUBLE, 11, nan11.data()));
    nc_ck(334, nc_put_att_double(ncid, NC_GLOBAL, "faultStrike", NC_DOUBLE, 10, nan11.data()));
    nc_ck(335, nc_put_att_double(ncid, NC_GLOBAL, "faultSlip", NC_DOUBLE, 10, nan11.data()));
    nc_ck(336, nc_put_att_double(ncid, NC_GLOBAL, "faultDip", NC_DOUBLE, 10, nan11.data()));
    nc_ck(337, nc_put_att_double(ncid, NC_GLOBAL, "faultRake", NC_DOUBLE, 10, nan11.data()));
    nc_ck(338, nc_put_att_double(ncid, NC_GLOBAL, "faultWidth", NC_DOUBLE, 10, nan11.data()));
    nc_ck(339, nc_put_att_double(ncid, NC_GLOBAL, "faultDepth", NC_DOUBLE, 10, nan11.data()));

    nc_ck(340, nc_enddef(ncid));

    // The mesh, written chunk by chunk in the order of the chunks, each chunk
    // whole, so that no variable is ever held whole: the coordinates and the
    // triangles are made for the chunk, the elevations filled for it.
    const std::size_t hx = static_cast<std::size_t>(h.nx);
    // Gives the elevations of n window nodes from p0 on, from either source in the same order.
    // Taken from bat, the window index is split with the window width nx and rebuilt with the
    // level width hx. With nx = 10, row0 = 20 and col0 = 5, node 23 is row 22, column 8 of the
    // level.
    const auto elevation_of = [&](std::size_t p0, std::size_t n, float* out) {
        if (elevation) {
            std::copy(elevation + p0, elevation + p0 + n, out);
            return;
        }
        for (std::size_t p = p0; p < p0 + n; ++p)
            *out++ = static_cast<float>(
                -bat[(static_cast<std::size_t>(row0) + p / nx) * hx +
                     static_cast<std::size_t>(col0) + p % nx]);
    };
    // Starts as NaN, meaning no value yet; the first chunk's range then replaces it. A later chunk
    // whose own range is NaN fails both comparisons and changes nothing.
    std::array<float, 2> erange{std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::quiet_NaN()};
    const auto widen = [&](const float* v, std::size_t n) {
        const std::array<float, 2> r = stored_range(v, n);
        if (std::isnan(erange[0]) || r[0] < erange[0]) erange[0] = r[0];
        if (std::isnan(erange[1]) || r[1] > erange[1]) erange[1] = r[1];
    };
    int bad = 0;
    std::vector<float> fbuf;
    for (int slot = 0; slot < 4 && !bad; ++slot) {
        // Asked for each variable, since the library chooses the chunk lengths. Writing whole
        // chunks spares it from reading back and compressing a partly filled chunk again.
        const std::size_t cs = sww_chunk_length(ncid, v[slot], 0, P);
        fbuf.resize(cs);
        for (std::size_t p0 = 0; p0 < P && !bad; p0 += cs) {
            // The last chunk may be cut short: 2500 nodes in chunks of 1024 are written as 1024,
            // 1024 and 452.
            const std::size_t n = std::min(cs, P - p0);
            if (slot == 0)
                for (std::size_t p = p0; p < p0 + n; ++p)
                    fbuf[p - p0] = static_cast<float>((p % nx) * h.x_inc);
            else if (slot == 1)
                for (std::size_t p = p0; p < p0 + n; ++p)
                    fbuf[p - p0] = static_cast<float>((p / nx) * h.y_inc);
            else
                elevation_of(p0, n, fbuf.data());
            // The range of the elevations as stored: those of the window,
            // with the offset of -Q applied, not those of the bathymetry
            // file's header.
            if (slot == 2) widen(fbuf.data(), n);
            const std::size_t start[1] = {p0}, count[1] = {n};
            const float* at = fbuf.data();
            if (slot == 0) bad |= nc_ck(341, nc_put_vara_float(ncid, v[0], start, count, at));
            if (slot == 1) bad |= nc_ck(342, nc_put_vara_float(ncid, v[1], start, count, at));
            if (slot == 2) bad |= nc_ck(343, nc_put_vara_float(ncid, v[2], start, count, at));
            if (slot == 3) bad |= nc_ck(344, nc_put_vara_float(ncid, v[3], start, count, at));
        }
    }
    // Swapping with an empty vector gives the memory back before the triangle buffer is allocated;
    // clear() would keep the capacity.
    std::vector<float>().swap(fbuf);
    if (!bad) bad |= nc_ck(345, nc_put_var_float(ncid, v[4], erange.data()));
    // Volume k lies in cell k/2, counted column by column, the lower-right
    // triangle first.
    const std::size_t cv = sww_chunk_length(ncid, v[5], 0, V);
    // A chunk may also split the three corners, so the second dimension has its own step and the
    // buffer is sized for the product of both.
    const std::size_t c3 = sww_chunk_length(ncid, v[5], 1, 3);
    std::vector<int> ibuf(cv * c3);
    for (std::size_t k0 = 0; k0 < V && !bad; k0 += cv)
        for (std::size_t j0 = 0; j0 < 3 && !bad; j0 += c3) {
            const std::size_t nk = std::min(cv, V - k0), nj = std::min(c3, 3 - j0);
            int* t = ibuf.data();
            for (std::size_t k = k0; k < k0 + nk; ++k) {
                // Worked for nx = 4, ny = 3 and k = 5: q = 2, so c = 1 and r = 0. The corners are
                // ll = 1, lr = 2, ul = 5 and ur = 6, and the odd k takes the second triangle, 1,
                // 6, 5. Both triangles run counter-clockwise, and this orientation has to be kept
                // if the corner order is changed.
                const std::size_t q = k / 2, c = q / (ny - 1), r = q % (ny - 1);
                const int ll = static_cast<int>(r * nx + c), lr = ll + 1;
                const int ul = ll + static_cast<int>(nx), ur = ul + 1;
                const int tri[2][3] = {{ll, lr, ur}, {ll, ur, ul}};
                // Copies just the corners that belong to this chunk, closely packed, in the order
                // nc_put_vara_int expects for a block of nk by nj.
                for (std::size_t j = j0; j < j0 + nj; ++j) *t++ = tri[k % 2][j];
            }
            const std::size_t start[2] = {k0, j0}, count[2] = {nk, nj};
            bad |= nc_ck(346, nc_put_vara_int(ncid, v[5], start, count, ibuf.data()));
        }
    // Collects the failures of the mesh writes. The incomplete file is closed and the handle
    // cleared, so the caller has no open file to finish after -1.
    if (bad) {
        nc_ck(347, nc_close(ncid));
        w.ncid = -1;
        return -1;
    }
    return ncid;
}

// Rows are numbered in the level and clipped to the window. Output starts at out[0] with the first
// row kept, unlike fill_elevation_rows, which writes at the node's own index. To build the array
// create_sww takes, a band starting at row r must go to offset (r - win_row0) times the window
// width. The length of bat is not checked here.
void fill_sww_elevation_rows(const nest_state& s, const out_window& win, int save_level,
                             int first_row, int end_row, float* out) {
    const std::size_t stride = static_cast<std::size_t>(s.hdr[save_level].nx);
    const level_array<double>& bat = s.bat[save_level];
    for (int r = std::max(first_row, win.win_row0); r < std::min(end_row, win.win_row1); ++r)
        for (int c = win.win_col0; c < win.win_col1; ++c)
            *out++ = static_cast<float>(-bat[static_cast<std::size_t>(r) * stride +
                                             static_cast<std::size_t>(c)]);
}

// Kind 1 is the stage, 2 the x momentum and any other value the y momentum. Rows are packed as in
// fill_sww_elevation_rows. Array lengths are not tested; write_sww_field does that before calling,
// and other callers have to do it themselves.
void fill_sww_rows(const nest_state& s, int kind, int dry_stage, const out_window& win,
                   int save_level, int first_row, int end_row, float* out) {
    const int L = save_level;
    const std::size_t stride = static_cast<std::size_t>(s.hdr[L].nx);
    const level_array<double>& field =
        kind == 1 ? s.etaa[L] : (kind == 2 ? s.fluxm_a[L] : s.fluxn_a[L]);
    const level_array<double>& D = s.htotal_a[L];
    const level_array<double>& bat = s.bat[L];
    const bool dry = kind == 1 && dry_stage;
    for (int r = std::max(first_row, win.win_row0); r < std::min(end_row, win.win_row1); ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * stride;
        for (int c = win.win_col0; c < win.win_col1; ++c) {
            const std::size_t i = row + static_cast<std::size_t>(c);
            // A dry node's stage is its ground level.
            *out++ = static_cast<float>(dry && D[i] < 0.001 ? -bat[i] : field[i]);
        }
    }
}

// Common end of both routes into the file, write_sww_field and put_sww_field, so the ranges grow
// the same way in each. NaN values leave the range alone, because it is the first argument of
// std::min and std::max. The range is widened even if the write then fails.
static int put_sww_values(int ncid, int varid, const float* values, std::size_t n,
                   const std::size_t start[2], const std::size_t count[2],
                   std::array<float, 2>& range) {
    float lo = range[0], hi = range[1];
    for (std::size_t i = 0; i < n; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    range[0] = lo;
    range[1] = hi;
    return nc_ck(350, nc_put_vara_float(ncid, varid, start, count, values)) ? -1 : 0;
}

int write_sww_field(const nest_state& s, int ncid, int varid, const out_window& win,
                    std::vector<float>& buf, const std::size_t start[2],
                    const std::size_t count[2], std::array<float, 2>& range, int kind,
                    int dry_stage, int save_level) {
    const int L = save_level;
    const std::size_t stride = static_cast<std::size_t>(s.hdr[L].nx);
    // Two different lengths are involved: need is measured in the level's arrays, P is the packed
    // window that buf must hold.
    const std::size_t need = window_extent(win, stride);
    const std::size_t P = static_cast<std::size_t>(win.width()) *
                          static_cast<std::size_t>(win.height());
    if (buf.size() < P) return nc_short_array("MOST/SWW buffer", buf.size(), P);
    const level_array<double>& field =
        kind == 1 ? s.etaa[L] : (kind == 2 ? s.fluxm_a[L] : s.fluxn_a[L]);
    const level_array<double>& D = s.htotal_a[L];
    const level_array<double>& bat = s.bat[L];
    const bool dry = kind == 1 && dry_stage;
    // Depth and bathymetry are read only under the dry-node rule, so their lengths matter only
    // then.
    if (field.size() < need || (dry && (D.size() < need || bat.size() < need)))
        return nc_short_array("save level fields", field.size(), need);
    fill_sww_rows(s, kind, dry_stage, win, L, win.win_row0, win.win_row1, buf.data());
    return put_sww_values(ncid, varid, buf.data(), P, start, count, range);
}

// Opens the record at index w.record without advancing it; the fields that follow use the same
// index until end_sww_record.
int begin_sww_record(sww_writer& w, double t) {
    int bad = 0;
    // Record times count from the first record, whose time of the run (a
    // time jump, a hot start) is kept in "starttime".
    if (w.first_record) {
        w.t_first = t;
        w.first_record = false;
        bad |= nc_ck(353, nc_put_att_double(w.ncid, NC_GLOBAL, "starttime", NC_DOUBLE, 1, &t));
    }
    // With a first record at 3600 s and the next at 3660 s, the time variable holds 0 and 60 and
    // starttime holds 3600. Adding the two gives back the time of the run.
    const double rel = t - w.t_first;
    const std::size_t t_start[1] = {w.record}, t_count[1] = {1};
    bad |= nc_ck(351, nc_put_vara_double(w.ncid, w.var[6], t_start, t_count, &rel));
    return bad ? -1 : 0;
}

// Values are written as they come: the dry-node rule is not applied here, so the stage must
// already have been through fill_sww_rows with dry_stage. The array holds the whole window, even
// when it was gathered by rows.
int put_sww_field(sww_writer& w, int kind, const float* values) {
    const std::size_t P = static_cast<std::size_t>(w.win.width()) *
                          static_cast<std::size_t>(w.win.height());
    const std::size_t start[2] = {w.record, 0};
    const std::size_t count[2] = {1, P};
    const int slot = kind == 1 ? 7 : (kind == 2 ? 9 : 11);
    std::array<float, 2>& range =
        kind == 1 ? w.range_stage : (kind == 2 ? w.range_xmom : w.range_ymom);
    return put_sww_values(w.ncid, w.var[static_cast<std::size_t>(slot)], values, P, start, count,
                          range);
}

// Syncing first puts the finished record on file for readers while the run goes on. The index
// advances even when that fails, which keeps the next record from overwriting this one.
int end_sww_record(sww_writer& w) {
    int bad = 0;
    if (w.sync) bad |= nc_ck(352, nc_sync(w.ncid));
    ++w.record;
    return bad ? -1 : 0;
}

// Writes the time, the three fields and the end of the record. The fields pass through buf one
// after another, so afterwards it holds the y momentum. A failure does not stop the rest, and the
// record is counted either way.
int write_sww_record(sww_writer& w, const nest_state& s, std::vector<float>& buf, int dry_stage,
                     double t) {
    int bad = begin_sww_record(w, t);
    const std::size_t start[2] = {w.record, 0};
    const std::size_t count[2] = {1, static_cast<std::size_t>(w.win.width()) *
                                         static_cast<std::size_t>(w.win.height())};
    bad |= write_sww_field(s, w.ncid, w.var[7], w.win, buf, start, count, w.range_stage, 1,
                           dry_stage, w.save_level);
    bad |= write_sww_field(s, w.ncid, w.var[9], w.win, buf, start, count, w.range_xmom, 2,
                           dry_stage, w.save_level);
    bad |= write_sww_field(s, w.ncid, w.var[11], w.win, buf, start, count, w.range_ymom, 3,
                           dry_stage, w.save_level);
    bad |= end_sww_record(w);
    return bad ? -1 : 0;
}

// The range variables are written once, from the limits gathered over all records, and this has to
// happen before nc_close. The handle is cleared afterwards even if closing failed, because the
// library may give the same number to another file.
int close_sww(sww_writer& w) {
    int bad = nc_ck(360, nc_put_var_float(w.ncid, w.var[8], w.range_stage.data()));
    bad |= nc_ck(361, nc_put_var_float(w.ncid, w.var[10], w.range_xmom.data()));
    bad |= nc_ck(362, nc_put_var_float(w.ncid, w.var[12], w.range_ymom.data()));
    bad |= nc_ck(363, nc_close(w.ncid));
    w.ncid = -1;
    return bad ? -1 : 0;
}

}  // namespace pelago
