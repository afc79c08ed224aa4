/*
 * Reads and checks the Green's-function file, reads the slip and observation text files, and
 * writes combined series as text or netCDF. open_green_file must succeed first: it fills the
 * sizes, times, coordinates and names that the other functions rely on, and keeps the netCDF
 * handle through which rows are read one at a time. Series in memory are gauge-major, so sample q
 * of gauge g sits at g*K + q, while observed records and both outputs run instant by instant, and
 * the functions here transpose between the two. Failures print a message and return -1.
 */
#include "greens/greens_file.h"

#include <netcdf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numeric>

#include "output/nc_mareg.h"
#include "solver/intp_lin.h"
#include "solver/state.h"

namespace pelago {

// A negative ncid means that no file is open. open_green_file stores the handle as soon as it has
// one, so its many early returns leave the closing to this destructor or to the next open.
green_file::~green_file() {
    if (ncid >= 0) nc_close(ncid);
}

namespace {

// "pelago-greens: <path> is not a Green's-function file: <reason>"
int refuse(const std::string& path, const char* fmt, ...) {
    // A longer reason is cut to fit the buffer by vsnprintf. The fixed result of -1 lets callers
    // refuse and return in one statement.
    char reason[400];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(reason, sizeof reason, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "pelago-greens: %s is not a Green's-function file: %s\n", path.c_str(),
                 reason);
    return -1;
}

// Text types are left out because netCDF converts between numeric types but not from characters,
// so a later read as double would fail.
bool numeric_type(nc_type t) {
    return t == NC_BYTE || t == NC_UBYTE || t == NC_SHORT || t == NC_USHORT || t == NC_INT ||
           t == NC_UINT || t == NC_INT64 || t == NC_UINT64 || t == NC_FLOAT || t == NC_DOUBLE;
}

// Variable `name` exists, has one dimension, that dimension is `dim`, and its
// type is numeric (or NC_STRING when `strings`).
bool var_1d(int ncid, const char* name, int dim, bool strings, int& var) {
    int nd = 0;
    int dims[NC_MAX_VAR_DIMS];
    nc_type t = NC_NAT;
    if (nc_inq_varid(ncid, name, &var) != NC_NOERR) return false;
    if (nc_inq_var(ncid, var, nullptr, &t, &nd, dims, nullptr) != NC_NOERR) return false;
    // The dimension's id is compared, not its length, so a variable over another dimension that
    // happens to be equally long is refused.
    return nd == 1 && dims[0] == dim && (strings ? t == NC_STRING : numeric_type(t));
}

// Splits a line into numbers separated by blanks, tabs or commas; text from
// '#' on is a comment. False, with the offending token, on anything that is
// not a finite number.
bool parse_numbers(const std::string& line, std::vector<double>& v, std::string& bad) {
    v.clear();
    // Without a '#', find returns npos and substr keeps the whole line. A line with nothing before
    // the '#' gives an empty v and still counts as a success, so callers must test for that.
    const std::string text = line.substr(0, line.find('#'));
    std::size_t i = 0;
    while (i < text.size()) {
        // A run of separators counts as one: "1.5, 2" and "1.5,,2" both give two numbers, so an
        // empty field is not noticed here, though it shows up in the callers' counts.
        while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ','))
            ++i;
        if (i >= text.size()) break;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != ',')
            ++j;
        const std::string tok = text.substr(i, j - i);
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an old value
        // would reject a good number.
        errno = 0;
        const double d = std::strtod(tok.c_str(), &end);
        // The whole token has to be used up, so "3m" is refused. "nan" and "inf" do parse and are
        // caught by the finite test.
        if (end != tok.c_str() + tok.size() || !std::isfinite(d) || errno == ERANGE) {
            bad = tok;
            return false;
        }
        v.push_back(d);
        i = j;
    }
    return true;
}

// Blank lines and the header and marker lines of a gauge table.
bool skipped_line(const std::string& line) {
    // The '\r' makes an empty line of a file with Windows line ends count as blank. The '>' covers
    // the ">XY" marker of write_series_table, whose output can thus be read back as observations.
    const std::size_t i = line.find_first_not_of(" \t\r");
    return i == std::string::npos || line[i] == '#' || line[i] == '>';
}

}  // namespace

// The checks run in order of need: the dimensions give G and K, the attribute gives the matrix
// that the row count must match, and the times, coordinates and names are read with those sizes.
// After a failure f may be partly filled and must not be used. A second call on the same object
// closes the earlier file first.
int open_green_file(const std::string& path, green_file& f) {
    if (f.ncid >= 0) nc_close(f.ncid);
    f.ncid = -1;
    f.path = path;
    int id = -1;
    const int st = nc_open(path.c_str(), NC_NOWRITE, &id);
    if (st != NC_NOERR) {
        std::fprintf(stderr, "pelago-greens: cannot open %s as a netCDF file: %s\n", path.c_str(),
                     nc_strerror(st));
        return -1;
    }
    f.ncid = id;

    if (nc_inq_varid(id, "Greens", &f.greens) != NC_NOERR)
        return refuse(path, "it has no variable \"Greens\"");
    int nd = 0;
    int gdims[NC_MAX_VAR_DIMS];
    nc_type gt = NC_NAT;
    if (nc_inq_var(id, f.greens, nullptr, &gt, &nd, gdims, nullptr) != NC_NOERR ||
        (gt != NC_FLOAT && gt != NC_DOUBLE))
        return refuse(path, "variable \"Greens\" is not a floating-point array");

    // The order matters, since the code below uses the index: 0 is the gauge count, 1 the sample
    // count, 2 the length of a row and 3 the number of rows.
    const char* dim_names[4] = {"countMareg", "time", "TM", "binIndex"};
    int dim[4];
    std::size_t len[4];
    for (int i = 0; i < 4; ++i)
        if (nc_inq_dimid(id, dim_names[i], &dim[i]) != NC_NOERR ||
            nc_inq_dimlen(id, dim[i], &len[i]) != NC_NOERR)
            return refuse(path, "it has no dimension \"%s\"", dim_names[i]);
    if (nd != 2 || gdims[0] != dim[3] || gdims[1] != dim[2])
        return refuse(path, "variable \"Greens\" is not laid out over (binIndex, TM)");
    f.G = len[0];
    f.K = len[1];
    const std::size_t tm = len[2], n_rows = len[3];
    if (f.G == 0 || f.K == 0)
        return refuse(path, "it holds no gauge series (%zu gauges, %zu samples)", f.G, f.K);
    // The division comes before the product so that G*K cannot wrap around; K is known to be
    // non-zero by now. With 3 gauges and 200 samples TM must be 600.
    if (f.G > SIZE_MAX / f.K || tm != f.G * f.K)
        return refuse(path, "the rows of \"Greens\" hold %zu values, not K*G = %zu x %zu", tm, f.K,
                      f.G);

    nc_type bt = NC_NAT;
    std::size_t bn = 0;
    if (nc_inq_att(id, f.greens, "BB_inc_RC", &bt, &bn) != NC_NOERR)
        return refuse(path,
                      "\"Greens\" has no attribute \"BB_inc_RC\" (was the prism matrix run to "
                      "its end?)");
    if (!numeric_type(bt)) return refuse(path, "attribute \"BB_inc_RC\" is not numeric");
    if (bn < 8) return refuse(path, "attribute \"BB_inc_RC\" holds %zu numbers, 8 needed", bn);
    // Sized to the whole attribute, because the library writes all its numbers even though the
    // first eight are all that is kept.
    std::vector<double> bb(bn);
    if (nc_get_att_double(id, f.greens, "BB_inc_RC", bb.data()) != NC_NOERR)
        return refuse(path, "attribute \"BB_inc_RC\" cannot be read as numbers");
    std::copy_n(bb.begin(), 8, f.bb.begin());
    const double r = f.bb[6], c = f.bb[7];
    // Both counts are at least 1, so a product of at most 1e9 also keeps each of them within int,
    // and the casts below are exact. A value such as 2.5 fails the floor test.
    const bool whole = std::isfinite(r) && std::isfinite(c) && r >= 1 && c >= 1 &&
                       r == std::floor(r) && c == std::floor(c) && r * c <= 1.0e9;
    if (!whole)
        return refuse(path, "attribute \"BB_inc_RC\" gives a matrix of %g x %g prisms", r, c);
    f.rows = static_cast<int>(r);
    f.cols = static_cast<int>(c);
    if (n_rows != f.prisms())
        return refuse(path,
                      "\"Greens\" holds %zu prism rows, the %d x %d matrix of \"BB_inc_RC\" "
                      "needs %zu",
                      n_rows, f.rows, f.cols, f.prisms());

    int v_t = -1;
    if (!var_1d(id, "time", dim[1], false, v_t))
        return refuse(path, "it has no variable \"time\" over the dimension \"time\"");
    f.time.assign(f.K, 0.0);
    if (nc_get_var_double(id, v_t, f.time.data()) != NC_NOERR)
        return refuse(path, "its variable \"time\" cannot be read");
    // The negated comparison refuses equal times as well as falling ones.
    for (std::size_t q = 0; q < f.K; ++q)
        if (!std::isfinite(f.time[q]) || (q > 0 && !(f.time[q] > f.time[q - 1])))
            return refuse(path, "its sample times are not increasing (sample %zu)", q);

    int v_x = -1, v_y = -1;
    // The presence of lonMareg settles the kind of coordinates. If latMareg is then missing the
    // file is refused, even when it also holds xMareg and yMareg.
    f.geographic = var_1d(id, "lonMareg", dim[0], false, v_x);
    const bool coords = f.geographic ? var_1d(id, "latMareg", dim[0], false, v_y)
                                     : var_1d(id, "xMareg", dim[0], false, v_x) &&
                                           var_1d(id, "yMareg", dim[0], false, v_y);
    if (!coords)
        return refuse(path,
                      "it has no gauge coordinates (\"xMareg\" and \"yMareg\", or \"lonMareg\" "
                      "and \"latMareg\", over \"countMareg\")");
    f.x.assign(f.G, 0.0);
    f.y.assign(f.G, 0.0);
    if (nc_get_var_double(id, v_x, f.x.data()) != NC_NOERR ||
        nc_get_var_double(id, v_y, f.y.data()) != NC_NOERR)
        return refuse(path, "its gauge coordinates cannot be read");

    int v_n = -1;
    if (!var_1d(id, "namesMareg", dim[0], true, v_n))
        return refuse(path, "it has no gauge names (\"namesMareg\" over \"countMareg\")");
    // The library allocates each string, so the names are copied into std::string before
    // nc_free_string releases them. A null entry becomes an empty name.
    std::vector<char*> cn(f.G, nullptr);
    if (nc_get_var_string(id, v_n, cn.data()) != NC_NOERR)
        return refuse(path, "its gauge names cannot be read");
    f.names.clear();
    for (char* s : cn) f.names.emplace_back(s ? s : "");
    nc_free_string(cn.size(), cn.data());
    return 0;
}

// The buffer is allocated only when its size is wrong, so a caller that loops over the prisms with
// one vector pays for it once. Values stored as double are converted to float by the library.
int read_green_row(const green_file& f, std::size_t p, std::vector<float>& row) {
    if (p >= f.prisms()) {
        std::fprintf(stderr, "pelago-greens: %s has no prism %zu\n", f.path.c_str(), p);
        return -1;
    }
    if (row.size() != f.row_len() && alloc_array(row, f.row_len(), "(Greens row)")) return -1;
    // Selects one whole row along TM, the series of all gauges for prism p laid end to end.
    const std::size_t start[2] = {p, 0};
    const std::size_t count[2] = {1, f.row_len()};
    const int st = nc_get_vara_float(f.ncid, f.greens, start, count, row.data());
    if (st != NC_NOERR) {
        std::fprintf(stderr, "pelago-greens: %s: cannot read row %zu of \"Greens\": %s\n",
                     f.path.c_str(), p, nc_strerror(st));
        return -1;
    }
    // One NaN would spread through the sums and the fit, so the row is refused here, where the
    // prism can still be named: with 5 columns, prism 13 is row 2, column 3.
    for (float v : row)
        if (!std::isfinite(v)) {
            std::fprintf(stderr,
                         "pelago-greens: %s: row %zu of \"Greens\" (prism row %zu, column %zu) "
                         "holds a value that is not a finite number\n",
                         f.path.c_str(), p, p / f.cols, p % f.cols);
            return -1;
        }
    return 0;
}

int combine_rows(const green_file& f, std::span<const double> slip, std::vector<double>& series) {
    if (slip.size() != f.prisms()) {
        std::fprintf(stderr, "pelago-greens: %zu slip values for the %zu prisms of %s\n",
                     slip.size(), f.prisms(), f.path.c_str());
        return -1;
    }
    // The loop below accumulates with +=, so series has to be all zeros after this call, even when
    // the caller's vector held an earlier result.
    if (alloc_array(series, f.row_len(), "(combined series)")) return -1;
    std::vector<float> row;
    for (std::size_t p = 0; p < f.prisms(); ++p) {
        const double a = slip[p];
        if (a == 0) continue;  // a prism without slip adds nothing
        if (read_green_row(f, p, row)) return -1;
        // Sums are kept in double although the rows are float. Slips of 2 and 0.5 on unit
        // responses of 0.1 and 0.4 give 0.2 + 0.2 = 0.4.
        for (std::size_t i = 0; i < series.size(); ++i) series[i] += a * row[i];
    }
    return 0;
}

// All lines are collected before the layout is judged, because the two accepted forms differ in
// the number of lines, which is not known until the end. On a refusal slip keeps its former
// content.
int read_slip_file(const std::string& path, int rows, int cols, std::vector<double>& slip) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "pelago-greens: cannot read the slip file %s\n", path.c_str());
        return -1;
    }
    std::vector<std::vector<double>> lines;
    std::vector<double> v;
    std::string line, bad;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!parse_numbers(line, v, bad)) {
            std::fprintf(stderr, "pelago-greens: slip file %s, line %d: \"%s\" is not a number\n",
                         path.c_str(), number, bad.c_str());
            return -1;
        }
        // Blank and comment lines are not kept and so do not disturb the line count, while number
        // still counts them, so that messages give the position in the file.
        if (!v.empty()) lines.push_back(v);
    }
    // For 3 rows and 4 columns, 3 lines of 4 values or 12 lines of 1 value are accepted. With one
    // column the two forms are the same.
    const std::size_t total = static_cast<std::size_t>(rows) * cols;
    auto all_of_width = [&](std::size_t w) {
        return std::all_of(lines.begin(), lines.end(), [w](const auto& l) { return l.size() == w; });
    };
    const bool matrix = lines.size() == static_cast<std::size_t>(rows) &&
                        all_of_width(static_cast<std::size_t>(cols));
    const bool list = lines.size() == total && all_of_width(1);
    if (!matrix && !list) {
        std::fprintf(stderr,
                     "pelago-greens: slip file %s holds %zu lines of values; expected %d lines "
                     "of %d values (the prism matrix, southern row first) or %zu lines of one "
                     "value (prism order)\n",
                     path.c_str(), lines.size(), rows, cols, total);
        return -1;
    }
    slip.clear();
    // Joining the lines in file order puts the value of a row and column at row*cols + col in both
    // forms, which is the prism order combine_rows expects.
    for (const auto& l : lines) slip.insert(slip.end(), l.begin(), l.end());
    return 0;
}

// Records are stored one after the other as G values each, so gauge g of record i is value[i*G +
// g]; the times are kept apart. obs is cleared first and may hold the records read so far when a
// later line is refused.
int read_observed_file(const std::string& path, std::size_t G, observed_records& obs) {
    obs = observed_records{};
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "pelago-greens: cannot read the observed records %s\n", path.c_str());
        return -1;
    }
    std::vector<double> v;
    std::string line, bad;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (skipped_line(line)) continue;
        if (!parse_numbers(line, v, bad)) {
            std::fprintf(stderr,
                         "pelago-greens: observed records %s, line %d: \"%s\" is not a number\n",
                         path.c_str(), number, bad.c_str());
            return -1;
        }
        if (v.empty()) continue;
        if (v.size() != G + 1) {
            std::fprintf(stderr,
                         "pelago-greens: observed records %s, line %d: %zu values, expected the "
                         "time and %zu gauge values\n",
                         path.c_str(), number, v.size(), G);
            return -1;
        }
        // Times must strictly increase, because the records are later interpolated over them. A
        // repeated time is refused too.
        if (!obs.time.empty() && !(v[0] > obs.time.back())) {
            std::fprintf(stderr,
                         "pelago-greens: observed records %s, line %d: time %g does not follow "
                         "%g\n",
                         path.c_str(), number, v[0], obs.time.back());
            return -1;
        }
        obs.time.push_back(v[0]);
        obs.value.insert(obs.value.end(), v.begin() + 1, v.end());
    }
    if (obs.time.empty()) {
        std::fprintf(stderr, "pelago-greens: observed records %s hold no records\n", path.c_str());
        return -1;
    }
    // The number of records is passed to the interpolation as an int.
    if (obs.time.size() > static_cast<std::size_t>(INT32_MAX)) {
        std::fprintf(stderr, "pelago-greens: observed records %s hold too many records\n",
                     path.c_str());
        return -1;
    }
    return 0;
}

int resample_observed(const green_file& f, const observed_records& obs,
                      std::vector<std::size_t>& used, std::vector<double>& data) {
    used.clear();
    data.clear();
    const std::size_t n = obs.time.size();
    if (n == 0 || obs.value.size() != n * f.G) {
        std::fprintf(stderr, "pelago-greens: the observed records do not match the %zu gauges\n",
                     f.G);
        return -1;
    }
    const double t0 = obs.time.front(), t1 = obs.time.back();
    // The tolerance lets a sample count when rounding puts it just outside the observed span. It
    // is a thousandth of the mean spacing: 11 records from 0 to 100 s are 10 s apart, which gives
    // 0.01 s. A single record has no spacing, so a tiny share of its own time is used.
    const double eps = n > 1 ? 1e-3 * (t1 - t0) / static_cast<double>(n - 1)
                             : 1e-9 * std::max(1.0, std::fabs(t0));
    std::vector<double> at;
    for (std::size_t q = 0; q < f.K; ++q)
        if (f.time[q] >= t0 - eps && f.time[q] <= t1 + eps) {
            used.push_back(q);
            // A sample accepted through the tolerance is moved onto the end of the span, so that
            // no value is asked for outside the records: 100.005 becomes 100. The index in used
            // still refers to the file's own time.
            at.push_back(std::clamp(f.time[q], t0, t1));
        }
    if (used.empty()) {
        std::fprintf(stderr,
                     "pelago-greens: the observed records (t = %.3f .. %.3f s) cover none of the "
                     "sample times of %s (t = %.3f .. %.3f s)\n",
                     t0, t1, f.path.c_str(), f.time.front(), f.time.back());
        return -1;
    }
    const std::size_t nu = used.size();
    if (alloc_array(data, f.G * nu, "(observed samples)")) return -1;
    std::vector<double> column(n);
    for (std::size_t g = 0; g < f.G; ++g) {
        // Gathers one gauge from the record-by-record storage. The result goes to data[g*nu + i],
        // the order in which fit_slip lays out its rows.
        for (std::size_t i = 0; i < n; ++i) column[i] = obs.value[i * f.G + g];
        if (intp_lin(obs.time.data(), column.data(), static_cast<int>(n), static_cast<int>(nu),
                     at.data(), data.data() + g * nu) != 0)
            return -1;
    }
    return 0;
}

// The table has one line per sample, so the gauge-major series is read with a stride of K. It must
// hold at least G*K values, which is not checked here.
void write_series_table(std::FILE* out, const green_file& f, std::span<const double> series) {
    const char* coord = f.geographic ? "\t%.5f" : "\t%.2f";
    std::fputs("#\t", out);
    for (const auto& name : f.names) std::fprintf(out, "%8s", name.c_str());
    const char* prefix[4] = {"#\t", "#\t", "# X\t", "# Y\t"};
    for (int line = 0; line < 4; ++line) {
        std::fprintf(out, "\n%s", prefix[line]);
        const std::vector<double>& c = line % 2 == 0 ? f.x : f.y;
        for (double v : c) std::fprintf(out, coord, v);
    }
    std::fputs("\n>XY\n", out);
    for (std::size_t q = 0; q < f.K; ++q) {
        std::fprintf(out, "%.3f", f.time[q]);
        for (std::size_t g = 0; g < f.G; ++g) std::fprintf(out, "\t%.5f", series[g * f.K + q]);
        std::fputc('\n', out);
    }
}

int write_series_nc(const std::string& path, const green_file& f, std::span<const double> series,
                    const std::string& cmd_line) {
    if (series.size() < f.row_len() || f.G > static_cast<std::size_t>(INT32_MAX) ||
        f.K > static_cast<std::size_t>(INT32_MAX)) {
        std::fprintf(stderr, "pelago-greens: no series of %zu gauges x %zu samples to write\n",
                     f.G, f.K);
        return -1;
    }
    const int G = static_cast<int>(f.G), K = static_cast<int>(f.K);
    // The maregraph writer places gauges on the nodes of a level; a one-row
    // level with one node per gauge gives it the gauges, and their stored
    // coordinates replace the node positions once the file is written.
    nest_state s;
    // The coordinate names looked up after reopening depend on the same flag, so level and file
    // must agree on it.
    s.geographic = f.geographic ? 1 : 0;
    s.hdr[0].nx = G;
    s.hdr[0].ny = 1;
    s.hdr[0].x_inc = s.hdr[0].y_inc = 1.0;
    std::vector<int> cells(f.G);
    // Gauge g is given node g of the single row.
    std::iota(cells.begin(), cells.end(), 0);
    std::vector<float> values;  // K rows of G values
    if (alloc_array(values, f.row_len(), "(maregs)")) return -1;
    // Transposes from gauge-major to one row per sample: with G = 3, sample 2 of gauge 1 goes to
    // values[7].
    for (std::size_t g = 0; g < f.G; ++g)
        for (std::size_t q = 0; q < f.K; ++q)
            values[q * f.G + g] = static_cast<float>(series[g * f.K + q]);
    if (write_mareg_nc(s, path, values, f.time, cells, f.names, cmd_line, G, K, 0)) return -1;

    int id = -1, vx = -1, vy = -1;
    int st = nc_open(path.c_str(), NC_WRITE, &id);
    if (st == NC_NOERR) {
        const char* xn = f.geographic ? "lonMareg" : "xMareg";
        const char* yn = f.geographic ? "latMareg" : "yMareg";
        // The chain stops at the first call that fails and leaves its code in st for the message.
        if ((st = nc_inq_varid(id, xn, &vx)) == NC_NOERR &&
            (st = nc_inq_varid(id, yn, &vy)) == NC_NOERR &&
            (st = nc_put_var_double(id, vx, f.x.data())) == NC_NOERR)
            st = nc_put_var_double(id, vy, f.y.data());
        // The file is closed whatever happened before. The result of closing counts only when
        // nothing failed earlier, so the first error is the one reported.
        const int cst = nc_close(id);
        if (st == NC_NOERR) st = cst;
    }
    if (st != NC_NOERR) {
        std::fprintf(stderr, "pelago-greens: cannot store the gauge coordinates in %s: %s\n",
                     path.c_str(), nc_strerror(st));
        return -1;
    }
    return 0;
}

}  // namespace pelago
