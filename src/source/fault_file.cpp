/*
 * Turns the text of a finite-fault file into a list of subfaults in metres and degrees, and sums
 * the surface displacements of such a list on a grid. The text is cut into lines, the first
 * non-blank one selects the table or the param parser, and both append to the same fault_set and
 * report errors by line number. The param layout gives centres, which are converted to upper-edge
 * starts as they are read. Upper edges above the sea floor are lowered once parsing has succeeded.
 * The superposition functions are separate and work from the finished list.
 */
#include "source/fault_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "solver/constants.h"

namespace pelago {

namespace {

using constants::deg2rad;

// Lines of a text, without their end-of-line characters.
std::vector<std::string_view> lines_of(const std::string& text) {
    // The views point into text, which must outlive them. Blank lines are kept, so an index plus
    // one is the line number used in the messages.
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view l(text.data() + at, end - at);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        out.push_back(l);
        at = end + 1;
    }
    return out;
}

// Commas count as blanks, so a run of them separates values without making an empty one: "1,,2"
// holds two tokens.
bool is_sep(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view l) {
    while (!l.empty() && is_sep(l.front())) l.remove_prefix(1);
    while (!l.empty() && is_sep(l.back())) l.remove_suffix(1);
    return l;
}

std::vector<std::string_view> tokens_of(std::string_view l) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < l.size()) {
        while (i < l.size() && is_sep(l[i])) ++i;
        const std::size_t start = i;
        while (i < l.size() && !is_sep(l[i])) ++i;
        if (i > start) out.push_back(l.substr(start, i - start));
    }
    return out;
}

// A whole token as a finite number.
bool to_number(std::string_view t, double& v) {
    if (t.empty() || t.size() > 64) return false;
    // The copy gives strtod a terminated string, which a view into the middle of a line is not.
    const std::string s(t);
    if (s.find('\0') != std::string::npos) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    // The whole token must be used up, which refuses "20km", and strtod's "inf" and "nan" are
    // refused by the finite test.
    return end == s.c_str() + s.size() && std::isfinite(v);
}

bool starts_with_nocase(std::string_view l, std::string_view prefix) {
    if (l.size() < prefix.size()) return false;
    // The casts matter because tolower is undefined for a negative char, which a byte above 127
    // can be.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(l[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The number that follows key (and optional blanks) in l; false when key is
// missing or no number follows. The number ends at the first character that
// cannot continue it (so "20.00km" gives 20).
bool number_after(std::string_view l, std::string_view key, double& v) {
    // The key is matched with its exact case and at its first occurrence, so the order of the keys
    // on the line does not matter.
    const std::size_t at = l.find(key);
    if (at == std::string_view::npos) return false;
    std::string rest(l.substr(at + key.size()));
    if (rest.find('\0') != std::string::npos) rest.resize(rest.find('\0'));
    const char* b = rest.c_str();
    while (*b == ' ' || *b == '\t') ++b;
    char* end = nullptr;
    v = std::strtod(b, &end);
    return end != b && std::isfinite(v);
}

// Prints one message and returns -1, so that a parser can report and leave in a single return
// statement.
struct reporter {
    const char* name;
    int fail(int line, const char* what) const {
        std::fprintf(stderr, "PELAGO: Error reading fault file %s at line %d: %s\n", name, line,
                     what);
        return -1;
    }
};

// Dip, strike, rake and slip checks shared by both layouts.
const char* check_angles(double dip) {
    // Tests the dip alone and returns the message text, or nullptr when it is accepted; the caller
    // adds the line number.
    if (!(dip > 0.0 && dip < 90.0))
        return "the dip must lie strictly between 0 and 90 degrees (the fault solution is "
               "singular for a horizontal or vertical plane).";
    return nullptr;
}

// Reads one subfault per line. It is given the lines from the start of the file, leading blanks
// included, so that the numbers in its messages match the file. On an error the subfaults read so
// far stay in out, and parse_fault_text clears them.
int parse_table(const std::vector<std::string_view>& lines, const reporter& rep,
                fault_set& out) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int ln = static_cast<int>(i) + 1;
        std::string_view l = lines[i];
        // Cutting at '#' comes before the split, so a comment may follow the nine values, and a
        // line holding only a comment counts as empty.
        const std::size_t hash = l.find('#');
        if (hash != std::string_view::npos) l = l.substr(0, hash);
        const auto tk = tokens_of(l);
        if (tk.empty()) continue;
        if (tk.size() != 9) {
            char msg[160];
            std::snprintf(msg, sizeof msg,
                          "expected the 9 values dip strike rake slip length width topDepth x y, "
                          "found %zu.",
                          tk.size());
            return rep.fail(ln, msg);
        }
        double v[9];
        for (int k = 0; k < 9; ++k)
            if (!to_number(tk[static_cast<std::size_t>(k)], v[k]))
                return rep.fail(ln, "a value is not a finite number.");
        if (const char* bad = check_angles(v[0])) return rep.fail(ln, bad);
        if (!(v[4] > 0.0) || !(v[5] > 0.0))
            return rep.fail(ln, "the length and the width must be positive.");
        subfault s;
        s.f.dip = v[0], s.f.strike = v[1], s.f.rake = v[2], s.f.slip = v[3];
        s.f.length = v[4] * 1000.0, s.f.width = v[5] * 1000.0, s.f.topDepth = v[6] * 1000.0;
        s.f.x_epic = v[7], s.f.y_epic = v[8];
        // Each value was finite when read, but the factor 1000 can overflow: a length of 1e306 km
        // becomes infinite in metres.
        if (!std::isfinite(s.f.length) || !std::isfinite(s.f.width) ||
            !std::isfinite(s.f.topDepth))
            return rep.fail(ln, "a value is not a finite number.");
        out.faults.push_back(s);
    }
    return 0;
}

// Walks the lines with a single index i, shared with next_content: for each announced segment its
// header line, the block up to the column header, then exactly nx*ny subfault lines.
int parse_param(const std::vector<std::string_view>& lines, std::size_t first,
                const reporter& rep, int geographic, fault_set& out) {
    const int header_ln = static_cast<int>(first) + 1;
    double n_seg_d = 0;
    // The range and whole-number tests come before the cast to int, which is then exact.
    if (!number_after(lines[first], "=", n_seg_d) || n_seg_d < 1 || n_seg_d > 100000 ||
        n_seg_d != std::floor(n_seg_d))
        return rep.fail(header_ln, "expected '#Total number of fault_segments= N' with N >= 1.");
    const int n_seg = static_cast<int>(n_seg_d);

    std::size_t i = first + 1;
    auto next_content = [&]() {  // skips blank lines
        while (i < lines.size() && trim(lines[i]).empty()) ++i;
        return i < lines.size();
    };
    for (int seg = 1; seg <= n_seg; ++seg) {
        // Segments count from 1, so seg - 1 of them were complete when the text ran out.
        if (!next_content()) {
            char msg[160];
            std::snprintf(msg, sizeof msg,
                          "the file announces %d fault segments but ends after %d.", n_seg,
                          seg - 1);
            return rep.fail(static_cast<int>(lines.size()), msg);
        }
        const std::string_view hl = trim(lines[i]);
        const int hln = static_cast<int>(i) + 1;
        if (!starts_with_nocase(hl, "#Fault_segment"))
            return rep.fail(hln, "expected a '#Fault_segment = k nx(Along-strike)= nx Dx= ..km "
                                 "ny(downdip)= ny Dy= ..km' line.");
        double nx = 0, ny = 0, dx = 0, dy = 0;
        if (!number_after(hl, "nx(Along-strike)=", nx) || !number_after(hl, "Dx=", dx) ||
            !number_after(hl, "ny(downdip)=", ny) || !number_after(hl, "Dy=", dy))
            return rep.fail(hln, "the segment line misses nx(Along-strike)=, Dx=, ny(downdip)= "
                                 "or Dy=.");
        // The product is tested as a double, before the casts to long, so a huge nx or ny cannot
        // overflow n_sub.
        if (nx < 1 || ny < 1 || nx != std::floor(nx) || ny != std::floor(ny) || nx * ny > 1e6)
            return rep.fail(hln, "nx and ny must be whole numbers >= 1 (at most 1e6 subfaults).");
        if (!(dx > 0) || !(dy > 0)) return rep.fail(hln, "Dx and Dy must be positive.");
        const long n_sub = static_cast<long>(nx) * static_cast<long>(ny);
        ++i;
        // The boundary block, up to the column header of the subfaults.
        bool header_found = false;
        while (i < lines.size()) {
            const std::string_view t = trim(lines[i]);
            // Advancing before the tests leaves i on the first subfault line once the column
            // header is found. On failure i equals the one-based number of the last line looked
            // at.
            ++i;
            if (starts_with_nocase(t, "#Lat")) {
                header_found = true;
                break;
            }
            // Reaching the next segment's header means this one has no column header; reading on
            // would take that segment's subfaults for this one's.
            if (starts_with_nocase(t, "#Fault_segment")) break;
        }
        if (!header_found)
            return rep.fail(static_cast<int>(i),
                            "expected the line '#Lat. Lon. depth slip rake strike dip t_rup "
                            "t_ris t_fal mo' of the segment's subfaults.");
        for (long k = 0; k < n_sub; ++k) {
            // next_content must come first: it guarantees a non-blank line, without which front()
            // would be undefined. A '#' line here means the segment ended early.
            if (!next_content() || trim(lines[i]).front() == '#') {
                char msg[160];
                std::snprintf(msg, sizeof msg, "fault segment %d holds %ld of its %ld subfaults.",
                              seg, k, n_sub);
                // At the end of the text i + 1 would be one past the last line, so it is clamped
                // to the last line's number.
                return rep.fail(static_cast<int>(std::min(i + 1, lines.size())), msg);
            }
            const int ln = static_cast<int>(i) + 1;
            const auto tk = tokens_of(lines[i]);
            ++i;
            if (tk.size() != 11) {
                char msg[200];
                std::snprintf(msg, sizeof msg,
                              "expected the 11 values lat lon depth slip rake strike dip t_rup "
                              "t_ris t_fal mo, found %zu.",
                              tk.size());
                return rep.fail(ln, msg);
            }
            double v[11];
            // All 11 values must be finite numbers, including the moment v[10], which is not used
            // afterwards.
            for (int m = 0; m < 11; ++m)
                if (!to_number(tk[static_cast<std::size_t>(m)], v[m]))
                    return rep.fail(ln, "a value is not a finite number.");
            if (const char* bad = check_angles(v[6])) return rep.fail(ln, bad);
            if (v[7] < 0 || v[8] < 0 || v[9] < 0)
                return rep.fail(ln, "the rupture, rise and fall times must not be negative.");
            subfault s;
            // Dip, strike, length and width must be set before place_from_centre, which reads them
            // from s.f.
            s.f.dip = v[6], s.f.strike = v[5], s.f.rake = v[4];
            // The slip is in centimetres: 250 becomes 2.5 m.
            s.f.slip = v[3] / 100.0;
            s.f.length = dx * 1000.0, s.f.width = dy * 1000.0;
            // The file gives latitude first, while x, the longitude, is the first argument here.
            place_from_centre(v[1], v[0], v[2] * 1000.0, geographic, s.f);
            // The search for the start can break off with a non-finite position, which is caught
            // here.
            if (!std::isfinite(s.f.x_epic) || !std::isfinite(s.f.y_epic))
                return rep.fail(ln, "the subfault's position cannot be placed on the grid.");
            s.t_rup = v[7], s.t_ris = v[8], s.t_fal = v[9];
            out.faults.push_back(s);
        }
    }
    // Nothing but comments may follow the announced segments.
    for (; i < lines.size(); ++i) {
        const std::string_view t = trim(lines[i]);
        if (t.empty()) continue;
        if (starts_with_nocase(t, "#Fault_segment"))
            return rep.fail(static_cast<int>(i) + 1,
                            "more fault segments than the first line announces.");
        if (t.front() != '#')
            return rep.fail(static_cast<int>(i) + 1,
                            "a subfault line beyond the nx*ny subfaults of the last segment.");
    }
    return 0;
}

}  // namespace

void place_from_centre(double x_c, double y_c, double depth_c, int geographic, fault_params& f) {
    const double d = f.dip * deg2rad, t = f.strike * deg2rad;
    // The horizontal offset from the start of the upper edge to the centre is half the length
    // along strike plus half the width's horizontal extent towards strike + 90 degrees. With
    // strike 0, dip 60, length 20 km and width 10 km, along is 10000 and across 2500, so the start
    // lies 2500 m west and 10000 m south of the centre. A centre depth of 10000 m gives a top
    // depth of about 5670 m.
    const double along = 0.5 * f.length, across = 0.5 * f.width * std::cos(d);
    // Centre relative to the start of the upper edge, east and north.
    const double de = along * std::sin(t) + across * std::cos(t);
    const double dn = along * std::cos(t) - across * std::sin(t);
    f.topDepth = depth_c - 0.5 * f.width * std::sin(d);
    if (!geographic) {
        f.x_epic = x_c - de;
        f.y_epic = y_c - dn;
        return;
    }
    // The start from which the centre projects to (de, dn): corrections by
    // the local scale until the projected offset matches to a micrometre.
    double lon = x_c, lat = y_c;
    for (int it = 0; it < 60; ++it) {
        // The projection is taken around the trial start, so its scale changes with lon and lat
        // and the offset has to be recomputed in each pass. The first trial is the centre itself.
        const tm_point p = tm_project(x_c, y_c, lon, meridian_arc(lat));
        // A positive difference means the centre projects too far from the trial start, so the
        // start moves towards the centre, east or north.
        const double ee = p.xs - de, en = p.ys - dn;
        if (std::fabs(ee) < 1e-6 && std::fabs(en) < 1e-6) break;
        // Metres per degree of latitude, from the arc over 0.002 degrees around the trial point.
        const double m_lat = (meridian_arc(lat + 1e-3) - meridian_arc(lat - 1e-3)) / 2e-3;
        // The floor of 1 keeps the division below finite near a pole, where the cosine goes to
        // zero.
        const double m_lon = std::max(1.0, 111319.49 * std::cos(lat * deg2rad));
        lat += en / m_lat;
        lon += ee / m_lon;
        if (!std::isfinite(lat) || !std::isfinite(lon)) break;
    }
    f.x_epic = lon;
    f.y_epic = lat;
}

// Clears out first, so nothing from an earlier file remains. The text is parsed in full before
// depths are adjusted, and the depth step applies to both layouts.
int parse_fault_text(const std::string& text, const char* name, int geographic, fault_set& out) {
    out = fault_set{};
    const reporter rep{name};
    const auto lines = lines_of(text);
    std::size_t first = 0;
    while (first < lines.size() && trim(lines[first]).empty()) ++first;
    if (first == lines.size()) {
        std::fprintf(stderr, "PELAGO: Error reading fault file %s: it holds no subfault.\n", name);
        return -1;
    }
    // A first line that is some other '#' comment selects the table, where it is skipped as a
    // comment.
    const bool param = starts_with_nocase(trim(lines[first]), "#Total number of fault_segments");
    out.layout = param ? 2 : 1;
    const int rc = param ? parse_param(lines, first, rep, geographic, out)
                         : parse_table(lines, rep, out);
    if (rc != 0) {
        // Drops the subfaults read before the error, so a failed parse leaves an empty list.
        out.faults.clear();
        return -1;
    }
    // A table holding only comments parses without error and is refused here.
    if (out.faults.empty()) {
        std::fprintf(stderr, "PELAGO: Error reading fault file %s: it holds no subfault.\n", name);
        return -1;
    }
    // Upper edges above the sea floor: the subfault is lowered whole.
    int raised = 0;
    std::size_t first_raised = 0;
    for (std::size_t k = 0; k < out.faults.size(); ++k) {
        if (out.faults[k].f.topDepth < 0) {
            if (raised++ == 0) first_raised = k;
            // Only the depth changes; dip, width and position stay, so the rectangle moves down
            // without being cut.
            out.faults[k].f.topDepth = 0;
        }
    }
    if (raised)
        std::fprintf(stderr,
                     "PELAGO: Warning, fault file %s: %d subfault%s would reach above the sea "
                     "floor (the first is subfault %zu); moved down until the upper edge is at "
                     "depth 0.\n",
                     name, raised, raised == 1 ? "" : "s", first_raised + 1);
    return 0;
}

int read_fault_file(const char* path, int geographic, fault_set& out) {
    // Binary mode passes the bytes through unchanged; lines_of removes the carriage returns.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "PELAGO: Error, could not open fault file %s.\n", path);
        return -1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file is not a read error: it gives an empty text, which parse_fault_text refuses
    // with its own message.
    if (in.bad()) {
        std::fprintf(stderr, "PELAGO: Error, could not read fault file %s.\n", path);
        return -1;
    }
    return parse_fault_text(ss.str(), path, geographic, out);
}

// Adds the field of one subfault at a time to out, using scratch for the single field. An empty
// grid returns 0 and leaves out as it was. If a subfault fails, out holds the sum of those before
// it and must not be used.
int superpose_faults(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc,
                     int geographic, const std::vector<subfault>& faults,
                     std::span<double> out, std::vector<double>& scratch) {
    if (nx <= 0 || ny <= 0) return 0;
    const std::size_t nm = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    // The room is checked before the first write, since the loops below index out without a bounds
    // check.
    if (check_deformation_room(nm, out.size()) != 0) return -1;
    scratch.assign(nm, 0.0);
    for (std::size_t k = 0; k < nm; ++k) out[k] = 0.0;
    for (const subfault& s : faults) {
        if (okada_field(nx, ny, x_min, y_min, x_inc, y_inc, geographic, s.f, false, scratch) != 0)
            return -1;
        // Floating-point sums depend on their order, so reordering the set can change the last
        // digits of the result.
        for (std::size_t k = 0; k < nm; ++k) out[k] += scratch[k];
    }
    return 0;
}

// Works like superpose_faults for the two horizontal components, with work arrays of its own.
// half_cell_origin is passed on unchanged for each fault, so one call cannot mix the two
// conventions.
int superpose_horizontal(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc,
                         int geographic, const std::vector<subfault>& faults,
                         bool half_cell_origin, std::span<double> ue, std::span<double> un) {
    if (nx <= 0 || ny <= 0) return 0;
    const std::size_t nm = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (check_horizontal_room(nm, ue.size(), un.size()) != 0) return -1;
    std::vector<double> se(nm), sn(nm);
    // Only the first nm values are cleared and summed; longer spans keep their remaining contents.
    for (std::size_t k = 0; k < nm; ++k) ue[k] = 0.0, un[k] = 0.0;
    for (const subfault& s : faults) {
        if (okada_horizontal_field(nx, ny, x_min, y_min, x_inc, y_inc, geographic, s.f,
                                   half_cell_origin, se, sn) != 0)
            return -1;
        for (std::size_t k = 0; k < nm; ++k) ue[k] += se[k], un[k] += sn[k];
    }
    return 0;
}

}  // namespace pelago
