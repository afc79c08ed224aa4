#include "io/bc_series.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/line_reader.h"
#include "solver/intp_lin.h"

namespace pelago {

namespace {

enum bc_side { side_south, side_west, side_east, side_north };

// Side chosen by a header line, or -1 when it holds no marker. The markers
// are tested in a fixed order, so a line naming two sides forces the first.
int find_marker(const std::string& line) {
    static constexpr struct {
        const char* marker;
        bc_side side;
    } markers[] = {{"B:S", side_south}, {"B:W", side_west}, {"B:E", side_east}, {"B:N", side_north}};
    for (const auto& m : markers)
        if (line.find(m.marker) != std::string::npos) return m.side;
    return -1;
}

// Separators of the tokens on a line (0x1A is the DOS end-of-file mark).
bool is_separator(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\x1a';
}

void split_tokens(const std::string& line, std::vector<std::string_view>& tokens) {
    tokens.clear();
    const std::size_t len = line.size();
    std::size_t pos = 0;
    while (pos < len) {
        while (pos < len && is_separator(line[pos])) ++pos;
        if (pos == len) break;
        std::size_t end = pos;
        while (end < len && !is_separator(line[end])) ++end;
        tokens.emplace_back(line.data() + pos, end - pos);
        pos = end;
    }
}

// A coordinate, time or water level: the whole token must read as a finite
// number (a NaN or an infinity would spread through the whole solution).
bool read_number(const char* path, int line_no, std::string_view tok, double& v) {
    const std::string text(tok);
    char* end = nullptr;
    v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
        std::fprintf(stderr, "PELAGO: %s line %d: \"%.*s\" is not a finite number\n", path,
                     line_no, static_cast<int>(std::min<std::size_t>(text.size(), 40)),
                     text.c_str());
        return false;
    }
    return true;
}

// What a successful read hands over to the state.
struct bc_read {
    bc_series bc;
    int side = side_south;
};

int parse_bc_file(std::FILE* f, const char* path, bc_read& out) {
    bc_series& bc = out.bc;
    std::string line;
    std::vector<std::string_view> tokens;
    int line_no = 0;

    // Header: '#' lines until the first one with a side marker.
    int side = -1;
    bool have_line = false;
    while ((have_line = read_line(f, line))) {
        ++line_no;
        if (!is_comment(line)) break;
        side = find_marker(line);
        if (side >= 0) break;
    }

    // The next line with tokens that is not a comment.
    auto next_data_line = [&]() -> bool {
        while (read_line(f, line)) {
            ++line_no;
            if (is_comment(line)) continue;
            split_tokens(line, tokens);
            if (!tokens.empty()) return true;
        }
        tokens.clear();
        return false;
    };

    bool have_points = false;
    if (side < 0) {
        std::fprintf(stderr,
                     "\n\n\tATENCAO E PRECISO ESPECIFICAR A FRONTEIRA NO FICHE DA ONDA (ex: # B:S)\n");
        std::fprintf(stderr, "\tDAQUI A ALGUM TEMPO NAO O FAZER DARA UM ERRO\n\n");
        side = side_south;
        // Without a marker the header search stops on the first line that is
        // not a comment: that line is the points line. Dropping it would take
        // the first record for the points.
        if (have_line) {
            split_tokens(line, tokens);
            have_points = !tokens.empty();
        }
    }
    out.side = side;
    if (!have_points) have_points = next_data_line();

    // Points line: x1 y1 x2 y2 ...
    if (!have_points || tokens.size() % 2 != 0 || tokens.size() < 2) {
        std::fprintf(stderr, "PELAGO: %s Must have at least one pair of (x,y) points\n", path);
        return -1;
    }
    if (tokens.size() / 2 > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        std::fprintf(stderr, "PELAGO: %s line %d: too many points along the side\n", path,
                     line_no);
        return -1;
    }
    const std::size_t n = tokens.size() / 2;
    bc.px.resize(n);
    bc.py.resize(n);
    for (std::size_t k = 0; k < n; ++k)
        if (!read_number(path, line_no, tokens[2 * k], bc.px[k]) ||
            !read_number(path, line_no, tokens[2 * k + 1], bc.py[k]))
            return -1;
    // The edge is interpolated along the side (by y on a west or east side,
    // by x on a south or north one): the points must run one way there.
    if (n > 1) {
        const bool along_y = side == side_west || side == side_east;
        const std::vector<double>& a = along_y ? bc.py : bc.px;
        const bool up = a[1] > a[0];
        for (std::size_t k = 1; k < n; ++k) {
            if (up ? a[k] > a[k - 1] : a[k] < a[k - 1]) continue;
            static const char* const names[] = {"south", "west", "east", "north"};
            const char axis = along_y ? 'y' : 'x';
            std::fprintf(stderr,
                         "PELAGO: %s line %d: the points must be strictly monotonic in %c along "
                         "the forced %s side, but point %zu (%c = %g) follows %c = %g\n",
                         path, line_no, axis, names[side], k + 1, axis, a[k], axis, a[k - 1]);
            return -1;
        }
    }

    // Records: t z1 z2 ... zn, all with the field count of the first. Room
    // for 2048 records at first; the arrays grow geometrically beyond that.
    constexpr std::size_t first_capacity = 2048;
    bc.times.reserve(first_capacity);
    bc.rec.reserve(first_capacity);
    while (next_data_line()) {
        const int fields = static_cast<int>(
            std::min<std::size_t>(tokens.size(), std::numeric_limits<int>::max()));
        if (fields < 2) {
            std::fprintf(stderr,
                         "PELAGO: Variables on bnc file (%s) must be (t,z1,[z2,...]), but got "
                         "only %d fields\n",
                         path, fields);
            return -1;
        }
        if (bc.nvars == 0) {
            // Every point needs its own water level in each record.
            if (static_cast<std::size_t>(fields - 1) < n) {
                std::fprintf(stderr,
                             "PELAGO: %s line %d: the records hold %d water levels but the "
                             "points line gives %d points\n",
                             path, line_no, fields - 1, static_cast<int>(n));
                return -1;
            }
            bc.nvars = fields;
        } else if (fields != bc.nvars) {
            std::fprintf(stderr,
                         "PELAGO: WARNING, expected %d variables but found %d Ignoring this "
                         "entry\n",
                         bc.nvars, fields);
            continue;
        }
        double t = 0;
        if (!read_number(path, line_no, tokens[0], t)) return -1;
        // The interpolation in time needs strictly increasing record times.
        if (!bc.times.empty() && !(t > bc.times.back())) {
            std::fprintf(stderr,
                         "PELAGO: %s line %d: record time %g does not increase on the previous "
                         "record time %g\n",
                         path, line_no, t, bc.times.back());
            return -1;
        }
        if (bc.times.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            std::fprintf(stderr, "PELAGO: %s line %d: too many records\n", path, line_no);
            return -1;
        }
        std::vector<double> z(static_cast<std::size_t>(bc.nvars - 1));
        for (std::size_t k = 0; k < z.size(); ++k)
            if (!read_number(path, line_no, tokens[k + 1], z[k])) return -1;
        bc.times.push_back(t);
        bc.rec.push_back(std::move(z));
    }

    if (bc.times.empty()) {
        std::fprintf(stderr, "PELAGO: %s holds no record of (t,z1,[z2,...])\n", path);
        return -1;
    }
    if (bc.times.size() < 2) {
        std::fprintf(stderr,
                     "PELAGO: %s holds a single record of (t,z1,[z2,...]); a series needs at "
                     "least two to interpolate in time\n",
                     path);
        return -1;
    }
    bc.values.assign(static_cast<std::size_t>(bc.nvars - 1), 0.0);
    return 0;
}

// Length of the forced edge of level 0, or 0 when no side is forced.
int edge_length(const nest_state& s) {
    if (s.bc_west || s.bc_east) return s.hdr[0].ny;
    if (s.bc_south || s.bc_north) return s.hdr[0].nx;
    return 0;
}

std::size_t record_count(const nest_state& s) {
    const std::size_t n = static_cast<std::size_t>(std::max(s.bc_n_times, 0));
    return std::min({n, s.bc.times.size(), s.bc.rec.size()});
}

}  // namespace

int read_bc_file(nest_state& s, const char* path) {
    if (!path) path = "";
    file_ptr f(std::fopen(path, "r"));
    if (!f) {
        std::fprintf(stderr, "PELAGO: Unable to open file %s - exiting\n", path);
        return -1;
    }
    bc_read r;
    try {
        if (parse_bc_file(f.get(), path, r) != 0) return -1;
    } catch (const std::bad_alloc&) {
        report_alloc_failure("(bc_series)", r.bc.times.size());
        return -1;
    } catch (const std::length_error&) {
        report_alloc_failure("(bc_series)", r.bc.times.size());
        return -1;
    }

    s.bc = std::move(r.bc);
    s.bc_n_points = static_cast<int>(s.bc.px.size());
    s.bc_n_times = static_cast<int>(s.bc.times.size());
    s.bc_south = r.side == side_south;
    s.bc_west = r.side == side_west;
    s.bc_east = r.side == side_east;
    s.bc_north = r.side == side_north;
    return 0;
}

int setup_bc_edge(nest_state& s) {
    const int len = edge_length(s);
    if (len < 1) {
        std::fprintf(stderr,
                     "PELAGO: the boundary condition has no edge of the outermost grid to "
                     "force\n");
        return -1;
    }
    if (alloc_array(s.bc.bc_edge_values, static_cast<std::size_t>(len), "(bc_edge_values)"))
        return -1;
    if (s.bc_n_points > 1) {
        std::vector<double>& coord = s.parent_x[0];
        if (alloc_array(coord, static_cast<std::size_t>(len), "(edge_coord)")) return -1;
        const level_header& h = s.hdr[0];
        const bool along_y = s.bc_west || s.bc_east;
        const double origin = along_y ? h.y_min : h.x_min;
        const double inc = along_y ? h.y_inc : h.x_inc;
        for (int k = 0; k < len; ++k) coord[static_cast<std::size_t>(k)] = origin + k * inc;
    }
    return 0;
}

int bc_series_exhausted(const nest_state& s, double t) {
    const std::size_t nt = record_count(s);
    if (nt == 0) return 1;
    return t > s.bc.times[nt - 1] ? 1 : 0;
}

int bc_interpolate(nest_state& s, double t) {
    bc_series& bc = s.bc;
    const int n = s.bc_n_points;
    const std::size_t len = static_cast<std::size_t>(std::max(edge_length(s), 0));
    const std::size_t nu = static_cast<std::size_t>(std::max(n, 0));
    if (n < 1 || len == 0 || bc.bc_edge_values.size() != len || bc.values.size() < nu ||
        bc.px.size() < nu || bc.py.size() < nu || (n > 1 && s.parent_x[0].size() < len)) {
        std::fprintf(stderr,
                     "PELAGO: the boundary-condition edge of the outermost grid was not set "
                     "up; the edge is not forced\n");
        return -1;
    }
    if (bc_series_exhausted(s, t)) return 1;

    const std::size_t nt = record_count(s);
    const std::vector<double>& times = bc.times;
    if (t < times[0]) {
        // Before the first record the sea is at rest.
        std::fill(bc.values.begin(), bc.values.end(), 0.0);
        std::fill(bc.bc_edge_values.begin(), bc.bc_edge_values.end(), 0.0);
        return 0;
    }

    // Record times strictly increase (checked when read), so at most one
    // interval times[i] <= t < times[i+1] holds t; t equal to the last
    // record's time lies in none and the values stay as they were.
    const auto end = times.begin() + static_cast<std::ptrdiff_t>(nt);
    const std::size_t upper = static_cast<std::size_t>(std::upper_bound(times.begin(), end, t) -
                                                       times.begin());
    if (upper >= 1 && upper < nt) {
        const std::size_t i = upper - 1;
        const double f = (t - times[i]) / (times[i + 1] - times[i]);
        const std::vector<double>& z0 = bc.rec[i];
        const std::vector<double>& z1 = bc.rec[i + 1];
        for (std::size_t k = 0; k < nu; ++k) bc.values[k] = z0[k] + f * (z1[k] - z0[k]);
    }

    if (n == 1) {
        std::fill(bc.bc_edge_values.begin(), bc.bc_edge_values.end(), bc.values[0]);
    } else {
        // Along a west or east side the nodes are placed by y, else by x.
        const bool along_y = s.bc_west || s.bc_east;
        // Points that are not monotonic along the side are reported by
        // intp_lin, which then leaves the edge as it was.
        (void)intp_lin(along_y ? bc.py.data() : bc.px.data(), bc.values.data(), n,
                       static_cast<int>(len), s.parent_x[0].data(), bc.bc_edge_values.data());
    }
    return 0;
}

}  // namespace pelago
