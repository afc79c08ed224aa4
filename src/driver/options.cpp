/*
 * Turns the command line into settings held in a run_config and a nest_state, then checks that the
 * settings agree with each other. parse_command_line wraps a dash argument in a scan and dispatch
 * hands it to a handler chosen by its second character, while bare arguments fill the two input
 * grid names in order. Handlers read numbers and names through shared helpers that print a message
 * and raise cfg.error_count instead of stopping, so one run can report several mistakes.
 * post_scan_checks belongs after a successful scan and must run once, because it converts the
 * Manning coefficients in place.
 */
#include "driver/options.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace pelago {

namespace {

constexpr std::size_t npos = std::string::npos;

// Prints one message and counts it as a command-line error.
__attribute__((format(printf, 2, 3))) void count_error(run_config& cfg, const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    // Nothing stops here: the caller carries on or returns, and later arguments are still scanned.
    // The count is what makes parse_command_line return -1 in the end, and post_scan_checks
    // reports its own errors as a difference of it.
    ++cfg.error_count;
}

// ---- numbers ----------------------------------------------------------------

// How a required number was read.
enum class number_read { ok, not_a_number, not_finite, out_of_int_range };

// The whole text t must be one number (blanks before and after it allowed):
// "2xyz" is no more a number than "xyz". A NaN or an infinity is refused too:
// it would spread through every later computation.
number_read read_double(const char* t, double& v) {
    // On failure v is left untouched, so a caller can pass a variable that already holds a
    // default. strtod itself skips leading white space, so only the blanks after the number need a
    // loop here.
    char* end = nullptr;
    const double x = std::strtod(t, &end);
    // strtod leaves end at the start of the text when it converts nothing, which is how an empty
    // text is refused as well as "xyz".
    if (end == t) return number_read::not_a_number;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return number_read::not_a_number;
    // strtod accepts the words "nan" and "inf", and returns an infinity for a number too large for
    // a double, such as 1e999. All of these reach this test with their whole text consumed.
    if (!std::isfinite(x)) return number_read::not_finite;
    v = x;
    return number_read::ok;
}

// The integer part of a number ("2.5" gives 2), which must fit a 32-bit
// integer: a count beyond it is an error, never clamped.
number_read read_int(const char* t, int& v) {
    double d = 0;
    const number_read r = read_double(t, d);
    if (r != number_read::ok) return r;
    // Truncation comes before the range test, so 2147483647.9 becomes 2147483647 and passes, while
    // 2147483648 is refused. Both limits are exact in a double, and the test must precede the cast
    // because converting an out-of-range double to int is undefined.
    const double i = std::trunc(d);
    if (i < static_cast<double>(INT_MIN) || i > static_cast<double>(INT_MAX))
        return number_read::out_of_int_range;
    v = static_cast<int>(i);
    return number_read::ok;
}

// ---- one option being scanned ----------------------------------------------

struct scan {
    // A scan lives for one argument. The two references let a handler write settings directly, and
    // the two pointers look into the argument itself, so nothing here owns the text.
    run_config& cfg;
    nest_state& s;
    const char* arg;   // the whole argument, "-T10,pts.txt"
    const char* text;  // what follows the two option characters
    // Starts as the dash and one letter; opt_F and opt_prism replace it with a longer form such as
    // "-Fk" so that messages from the shared helpers name the exact variant.
    std::string opt;   // option name for messages, "-T"
};

// One counted error naming the option, for a number that could not be taken.
bool report_number(scan& sc, const std::string& t, number_read r) {
    // The result is true for a number that was read and false once an error has been counted,
    // which lets callers write the read, the report and the decision as one condition.
    switch (r) {
        case number_read::ok: return true;
        case number_read::not_a_number:
            count_error(sc.cfg, "PELAGO: Error, %s option, '%s' is not a number.\n",
                        sc.opt.c_str(), t.c_str());
            break;
        case number_read::not_finite:
            count_error(sc.cfg, "PELAGO: Error, %s option, '%s' is not a finite number.\n",
                        sc.opt.c_str(), t.c_str());
            break;
        case number_read::out_of_int_range:
            count_error(sc.cfg,
                        "PELAGO: Error, %s option, '%s' is beyond the range of a 32-bit integer "
                        "(%d to %d).\n",
                        sc.opt.c_str(), t.c_str(), INT_MIN, INT_MAX);
            break;
    }
    return false;
}

// When this returns false the error is already counted and v is unchanged. Callers therefore just
// skip the store or return, without a message of their own.
bool need_double(scan& sc, const std::string& t, double& v) {
    return report_number(sc, t, read_double(t.c_str(), v));
}

bool need_int(scan& sc, const std::string& t, int& v) {
    return report_number(sc, t, read_int(t.c_str(), v));
}

// Stores a text field of run_config; a text longer than its limit is an error.
bool take_text(scan& sc, std::string& dst, std::string_view v, std::size_t limit,
               const char* what) {
    // The limit counts characters without a terminator, and a text of exactly that length is
    // accepted. A refused text leaves dst with its former value.
    if (v.size() > limit) {
        count_error(sc.cfg, "PELAGO: Error, %s option, %s longer than %zu characters.\n",
                    sc.opt.c_str(), what, limit);
        return false;
    }
    dst.assign(v);
    return true;
}

// The option text of -H -J -L -O -S -T -X, which is limited in length.
bool working_copy(scan& sc, std::string& w) {
    return take_text(sc, w, sc.text, MAX_OPTION_TEXT, "text");
}

// Cuts at the first space character, not at a tab. The result is a view into t, so the text it
// came from must stay alive and unchanged while the view is used.
std::string_view upto_blank(std::string_view t) {
    const std::size_t b = t.find(' ');
    return b == npos ? t : t.substr(0, b);
}

// Empty fields are kept: "a//b" gives three fields and an empty text gives one empty field, so the
// result has at least one element. Callers rely on this to notice a missing number between two
// separators. The fields are views into t, and opt_prism even uses their addresses to find
// positions in the argument.
std::vector<std::string_view> split(std::string_view t, char sep) {
    std::vector<std::string_view> f;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = t.find(sep, start);
        f.push_back(t.substr(start, p == npos ? npos : p - start));
        if (p == npos) break;
        start = p + 1;
    }
    return f;
}

// ---- region text ------------------------------------------------------------

// One coordinate: decimal, d:m or d:m:s; a final S, W, s or w negates it. The
// minutes and seconds take the sign of the degrees, including "-0:30" = -0.5.
bool region_coordinate(std::string_view field, double& v) {
    if (field.empty()) return false;
    // A hemisphere letter may close the field; S and W negate it.
    const char last = field.back();
    const bool negate = last == 'S' || last == 'W' || last == 's' || last == 'w';
    if (negate || last == 'N' || last == 'E' || last == 'n' || last == 'e')
        field.remove_suffix(1);
    // A field that was only a hemisphere letter is empty by now; split then returns one empty
    // part, which the loop below refuses.
    const auto parts = split(field, ':');
    if (parts.size() > 3) return false;
    double dms[3] = {0, 0, 0};
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts[i].empty() || read_double(std::string(parts[i]).c_str(), dms[i]) != number_read::ok)
            return false;
    const double d = dms[0];
    // signbit is needed because "-0" reads as negative zero, which does not compare less than 0.
    // For "-0:30" it gives -1, and the result is -0 - 0.5 = -0.5.
    const double sign = std::signbit(d) ? -1.0 : 1.0;
    // For "12:30:36S" the parts are 12, 30 and 36, so this gives 12 + 0.5 + 0.01 = 12.51, which
    // the S then turns into -12.51. The letter flips whatever sign is there, so "-10S" ends as
    // +10.
    v = d + sign * std::fabs(dms[1] / 60.0 + dms[2] / 3600.0);
    if (negate) v = -v;
    return std::isfinite(v);
}

// n_fields is the real number of fields, even above four, while v holds just the first four. A
// coordinate that cannot be read leaves its slot at 0 and clears numeric, so v has meaning as a
// box only when both n_fields and numeric have been checked.
struct region_read {
    int n_fields = 0;
    bool numeric = true;  // every field reads as a coordinate
    double v[4] = {0, 0, 0, 0};
};

region_read read_region(std::string_view body) {
    region_read r;
    // Without this return an empty body would count as one field, because split gives one empty
    // element for an empty text. Here it reports zero fields, and parse_region then stores
    // nothing.
    if (body.empty()) return r;
    const auto fields = split(body, '/');
    r.n_fields = static_cast<int>(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        double v = 0;
        std::string_view field = fields[i];
        // A trailing 'r' of the whole text is refused on its own (trailing_r).
        if (i + 1 == fields.size() && !field.empty() && field.back() == 'r') field.remove_suffix(1);
        if (!region_coordinate(field, v)) {
            r.numeric = false;
            continue;
        }
        // Fields past the fourth are still checked for their form but have no slot. The count
        // taken above lets the callers refuse them.
        if (i < 4) r.v[i] = v;
    }
    return r;
}

// The body of a region text: all but its first two characters.
std::string_view region_body(const char* text) {
    // The length test keeps the pointer from moving past the terminator when the text has fewer
    // than two characters. A bare "-R" gives an empty view.
    const std::size_t len = std::strlen(text);
    return len > 2 ? std::string_view(text + 2, len - 2) : std::string_view();
}

// A text ending in 'r' is rejected: no coordinate form read here (decimal,
// d:m, d:m:s, hemisphere letter) ends in that letter, and both callers count
// the result as a command-line error.
int trailing_r(const char* text) {
    const std::size_t len = std::strlen(text);
    return len > 0 && text[len - 1] == 'r' ? 1 : 0;
}

// One counted error for a region text that parse_region refused: either it
// is no west/east/south/north at all, or its box is empty or reversed.
// `text` is what follows the option letters; `noun` says what it bounds.
void report_region(scan& sc, std::string_view text, const char* noun) {
    // parse_region returns just a count of what was wrong, so the text is read again here to
    // choose the message. Form is judged first: an ordering complaint makes sense only when four
    // numbers were read.
    const region_read r = read_region(text);
    // A string_view carries no terminator and may end in the middle of the argument, as the prism
    // box does, so printing with %s needs a copy of its own.
    const std::string t(text);
    if (r.n_fields != 4 || !r.numeric || trailing_r(t.c_str())) {
        count_error(sc.cfg, "PELAGO: Error, %s option, '%s' is not a %s west/east/south/north.\n",
                    sc.opt.c_str(), t.c_str(), noun);
        return;
    }
    count_error(sc.cfg,
                "PELAGO: Error, %s option, the %s %s is empty or reversed: west must be less "
                "than east and south less than north.\n",
                sc.opt.c_str(), noun, t.c_str());
}

// ---- the options ------------------------------------------------------------

// A file-name option given without its name: nothing would say the file was
// never read.
bool need_name(scan& sc, const char* what) {
    if (sc.text[0] != '\0') return true;
    count_error(sc.cfg, "PELAGO: Error %s option. Must provide %s.\n",
                sc.opt.c_str(), what);
    return false;
}

void opt_nested_bathy(scan& sc) {
    // dispatch sends only the digits 1 to 9 here, so "-3fine.grd" gives index 3, and index 0 of
    // nested_bathy_files is not written by this option.
    const int d = sc.arg[1] - '0';
    if (!need_name(sc, "the name of the nested bathymetry grid")) return;
    take_text(sc, sc.cfg.nested_bathy_files[d], sc.text, MAX_FILE_NAME, "file name");
}

void opt_A(scan& sc) {
    // A missing name is not refused here; post_scan_checks counts the error when sww is set and
    // sww_file is still empty.
    sc.cfg.sww = 1;
    if (sc.text[0] == 'l') sc.cfg.sww_dry_stage = 1;
    take_text(sc, sc.cfg.sww_file, sc.text, MAX_FILE_NAME, "file name");
}

void opt_B(scan& sc) {
    if (need_name(sc, "the name of the boundary-condition file"))
        take_text(sc, sc.cfg.BCfile, sc.text, MAX_FILE_NAME, "file name");
}

void opt_C(scan& sc) {
    // The latitude is optional. Without one, coriolis_lat keeps its earlier value, and
    // post_scan_checks switches the effect off again if that value is -100.0 and -f was not given.
    sc.s.coriolis = 1;
    double lat = 0;
    if (sc.text[0] && need_double(sc, sc.text, lat)) sc.s.coriolis_lat = lat;
}

void opt_D(scan& sc) {
    // The two flags are set as opposites. post_scan_checks swaps both back when -A or -n is also
    // given, so a change to one of them needs the same change in both places.
    sc.cfg.total_depth = 1;
    sc.cfg.plain_height = 0;
}

void opt_E(scan& sc) {
    run_config& c = sc.cfg;
    // -EPS4=<value>: the option letter is also the first letter of "EPS4=".
    if (const char* p = std::strstr(sc.arg, "EPS4=")) {
        double v = 0;
        if (!need_double(sc, p + 5, v)) return;
        // The threshold floors the flux depth that friction and advection
        // divide by: zero or a negative value would divide by zero.
        if (!(v > 0) || !std::isfinite(v)) {
            count_error(sc.cfg, "PELAGO: Error, -EPS4= option, the depth threshold must be a "
                                "positive number (got %s).\n",
                        p + 5);
            return;
        }
        // The threshold is assigned directly and not through cfg or sc.s, so it is not part of the
        // settings that the caller passes in.
        EPS4 = v;
        return;
    }
    // "-Epm" selects power_max, "-Ep" power, "-Em" energy_max, and other texts energy. One flag is
    // set and none cleared, so repeated -E options add up. Reading arg[3] is in bounds because it
    // happens only after arg[2] was found to be 'p' and not the terminator.
    const char sel = sc.arg[2];
    if (sel == 'p' && sc.arg[3] == 'm') c.power_max = 1;
    else if (sel == 'p') c.power = 1;
    else if (sel == 'm') c.energy_max = 1;
    else c.energy = 1;
    // The decimation factor is optional and raised to at least 1: "-Ep,4" stores 4, while "-Ep,0"
    // and "-Ep,-3" store 1. Without a comma decim keeps its value.
    if (const char* comma = std::strchr(sc.text, ',')) {
        int d = 0;
        if (need_int(sc, comma + 1, d)) c.decim = std::max(d, 1);
    }
}

// -Fk<w/e/s/n>[/<R>x<C> | /<dx>[/<dy>]] and -Fkc<x/y/nx/ny>[...]: unit prisms.
void opt_prism(scan& sc) {
    run_config& c = sc.cfg;
    sc.opt = "-Fk";
    const bool centre = sc.arg[3] == 'c';
    c.prism_mode = centre ? 2 : 1;
    // Points just past "-Fk" or "-Fkc". At least two characters of the argument lie before it in
    // both cases, which the construction of region below depends on.
    const char* fields = sc.arg + (centre ? 4 : 3);
    const std::string_view all(fields);
    const auto f = split(all, '/');
    if (f.size() > 6) {
        count_error(c, "PELAGO: Error, -Fk option, more than six slash-separated fields in %s\n",
                    sc.arg);
        return;
    }
    // The four box numbers are the text up to the fourth slash. parse_region
    // skips two characters, so they are handed over with the two before them.
    std::size_t cut = all.size();
    // In "0/10/0/5/2x3" the fifth field begins at offset 9, so cut becomes 8 and the box text is
    // "0/10/0/5", without its closing slash. This works because the fields are views into the same
    // characters that fields points to.
    if (f.size() > 4) cut = static_cast<std::size_t>(f[4].data() - fields) - 1;
    const std::string region = std::string(fields - 2, 2) + std::string(all.substr(0, cut));
    double& w = c.prism_box[0];
    double& e = c.prism_box[1];
    double& s = c.prism_box[2];
    double& n = c.prism_box[3];
    // The numbers reach prism_box through these references even when the result is nonzero. That
    // is how the centre form gets its values, since x/y/nx/ny need not be in ascending order and
    // the result is then disregarded in favour of the form check below.
    const int bad = parse_region(region.c_str(), w, e, s, n);
    const std::string_view box = all.substr(0, cut);
    if (centre) {
        // The centre and half-widths have no ordering; only their form counts.
        const region_read r = read_region(box);
        if (r.n_fields != 4 || !r.numeric || trailing_r(region.c_str()))
            count_error(c, "PELAGO: Error, -Fkc option, '%s' is not a prism centre x/y/nx/ny.\n",
                        std::string(box).c_str());
    } else if (bad) {
        report_region(sc, box, "prism box");
    }

    if (f.size() >= 5) {
        const std::string f5(f[4]);
        // An 'x' in the fifth field tells the matrix form RxC from the step form dx[/dy]. "2x3"
        // gives 2 rows and 3 columns, and both numbers must be readable before either is stored.
        if (const std::size_t x = f5.find('x'); x != npos) {
            int rows = 0, cols = 0;
            if (!need_int(sc, f5.substr(0, x), rows) || !need_int(sc, f5.substr(x + 1), cols))
                return;
            c.prism_rows = rows;
            c.prism_cols = cols;
            // In the RxC form the box is one prism, so the step is the size of the box itself:
            // 0/10/0/5 gives dx = 10 and dy = 5.
            c.prism_dx = e - w;
            c.prism_dy = n - s;
        } else {
            double dx = 0, dy = 0;
            if (!need_double(sc, f5, dx)) return;
            // A missing sixth field means square steps, so dy takes the value of dx before the
            // optional field is read over it.
            dy = dx;
            if (f.size() == 6 && !need_double(sc, std::string(f[5]), dy)) return;
            c.prism_dx = dx;
            c.prism_dy = dy;
            // A zero dx skips the division and leaves the row and column counts as they were; the
            // general checks further down still apply to them.
            if (dx != 0) {
                if (dy == 0) {
                    count_error(c, "PELAGO: Error, -Fk option, the prism step dy must not be 0.\n");
                    return;
                }
                // Adding 0.5 before floor rounds to the nearest whole count. For the box 0/10/0/5
                // and a step of 2.5 this gives 4 columns and 2 rows; a step of 3 gives 3 columns
                // from 3.33 and 2 rows from 1.67.
                const double cols = std::floor((e - w) / dx + 0.5);
                const double rows = std::floor((n - s) / dy + 0.5);
                // Written as a negation so that a NaN is refused too, since comparisons with it
                // are false. A step whose sign does not match the box gives a negative quotient
                // and also ends here.
                if (!(cols >= 1 && rows >= 1)) {
                    count_error(c,
                                "PELAGO: Error, -Fk option, the prism matrix must have at least "
                                "one row and one column.\n");
                    return;
                }
                // The product is tested in double, before the casts. As both counts are at least
                // 1, a product within INT_MAX means that each of them fits an int as well.
                if (cols * rows > INT_MAX) {
                    count_error(c,
                                "PELAGO: Error, -Fk option, the prism matrix has more than %d "
                                "prisms.\n",
                                INT_MAX);
                    return;
                }
                c.prism_cols = static_cast<int>(cols);
                c.prism_rows = static_cast<int>(rows);
                // From here on the box is the first prism at the lower left corner and no longer
                // the whole region: 0/10/0/5 with a step of 2.5 becomes 0/2.5/0/2.5. This has to
                // follow the counts, which are worked out from the full extent.
                e = w + dx;
                n = s + dy;
            }
        }
    }
    // A matrix without prisms would never reach its last prism.
    if (c.prism_rows < 1 || c.prism_cols < 1) {
        count_error(c,
                    "PELAGO: Error, -Fk option, the prism matrix must have at least one row and "
                    "one column.\n");
        return;
    }
    // Needed for the RxC form, whose counts have not been multiplied yet. The product is taken in
    // 64 bits because it could overflow an int, and the int product in the last statement is valid
    // only after this test.
    if (static_cast<long long>(c.prism_rows) * c.prism_cols > INT_MAX) {
        count_error(c, "PELAGO: Error, -Fk option, the prism matrix has more than %d prisms.\n",
                    INT_MAX);
        return;
    }
    // More than one prism switches the maregraph output to netCDF; a 1x1 matrix leaves the format
    // as it was chosen elsewhere.
    if (c.prism_rows * c.prism_cols > 1) c.mareg_netcdf = 1;
}

// -F<dip/strike/rake/slip/length/width/topDepth/x_epic/y_epic>: Okada fault,
// lengths in km on the command line, kept in metres.
void opt_F(scan& sc) {
    // The prism form is taken out first because it has its own field layout and does not set
    // okada, which marks a fault source.
    if (sc.arg[2] == 'k') {
        opt_prism(sc);
        return;
    }
    run_config& c = sc.cfg;
    // Forms that begin with a character no number begins with.
    switch (sc.arg[2]) {
        case '@':  // -F@<file>: a finite-fault file
            sc.opt = "-F@";
            // text still begins with the '@', so the file name starts at text[1]. The -Fo form
            // below uses the same offset.
            if (sc.text[1] == '\0') {
                count_error(c, "PELAGO: Error, -F@ option, give the name of a fault file.\n");
                return;
            }
            if (take_text(sc, c.fault_file, sc.text + 1, MAX_FILE_NAME, "file name")) c.okada = 1;
            return;
        case 'o':  // -Fo<grid>: the initial surface of the save level as a grid
            sc.opt = "-Fo";
            if (sc.text[1] == '\0') {
                count_error(c, "PELAGO: Error, -Fo option, give the name of the grid.\n");
                return;
            }
            take_text(sc, c.source_grid_out, sc.text + 1, MAX_FILE_NAME, "file name");
            return;
        case 'h':
        case 'w':
        case 'r':
            // The three switches modify a fault given by another -F option, which may come later
            // on the line. Whether one was given can therefore be checked only in
            // post_scan_checks.
            if (sc.text[1] != '\0') {
                count_error(c, "PELAGO: Error, -F%c option takes no value (%s).\n", sc.arg[2],
                            sc.arg);
                return;
            }
            if (sc.arg[2] == 'h') c.horizontal_term = 1;
            if (sc.arg[2] == 'w') c.kajiura = 1;
            if (sc.arg[2] == 'r') c.kinematic = 1;
            return;
        default: break;
    }
    c.okada = 1;
    double v[9];
    const auto fields = split(sc.text, '/');
    if (sc.text[0] == '\0' || fields.size() < 9) {
        count_error(c, "PELAGO: Error, -F option, must provide all 9 parameters.\n");
        return;
    }
    if (fields.size() > 9) {
        count_error(c, "PELAGO: Error, -F option, more than 9 parameters in %s\n", sc.arg);
        return;
    }
    // The nine numbers are collected first and stored together afterwards, so an unreadable one
    // leaves the earlier fault values as they were and not half replaced.
    for (int k = 0; k < 9; ++k)
        if (!need_double(sc, std::string(fields[static_cast<std::size_t>(k)]), v[k])) return;
    c.dip = v[0];
    c.strike = v[1];
    c.rake = v[2];
    // Slip is given in metres and is not scaled, unlike the three lengths that follow: a length of
    // 120 is stored as 120000.
    c.slip = v[3];
    c.length = v[4] * 1000.0;
    c.width = v[5] * 1000.0;
    c.topDepth = v[6] * 1000.0;
    c.x_epic = v[7];
    c.y_epic = v[8];
}

// -G<stem>[+lev][,<int>] and -Z<name>[+lev][,<int>].
void opt_G_Z(scan& sc) {
    run_config& c = sc.cfg;
    const bool nc3d = sc.arg[1] == 'Z';
    std::string t(upto_blank(sc.text));
    // The interval has to be cut off before the level. For "out+2,60" this takes 60 and leaves
    // "out+2", then the plus gives level 2 and leaves "out". The other way round the level would
    // be read from "2,60" and refused.
    if (const std::size_t comma = t.find(','); comma != npos) {
        int gi = 0;
        const std::string v = t.substr(comma + 1);
        if (need_int(sc, v, gi)) {
            // A count of cycles: a negative one has no meaning (0 saves no series).
            if (gi < 0)
                count_error(c, "PELAGO: Error, %s option, the saving interval must not be "
                               "negative (got %s).\n",
                            sc.opt.c_str(), v.c_str());
            else
                c.grid_interval = gi;
        }
        t.resize(comma);
    }
    if (const std::size_t plus = t.find('+'); plus != npos) {
        int lev = 0;
        // A negative level is raised to 0. Without a plus sign neither save_level nor
        // save_level_set changes.
        if (need_int(sc, t.substr(plus + 1), lev)) c.save_level = std::max(lev, 0);
        c.save_level_set = 1;
        t.resize(plus);
    }
    if (!nc3d) {
        c.write_grd = 1;
        take_text(sc, c.grid_stem, t, MAX_GRID_STEM, "grid name stem");
        return;
    }
    c.write_nc3d = 1;
    // A stem without a 2- or 3-letter extension gets ".nc", which later
    // outputs built from the stem carry too.
    auto dot_from_end = [&t](std::size_t k) { return t.size() >= k && t[t.size() - k] == '.'; };
    // "out" becomes "out.nc", "out.nc" and "out.grd" stay as they are, and "out.grid" becomes
    // "out.grid.nc" because its dot is fifth from the end. The extension is added before the
    // length check, so the limit applies to the completed name.
    if (!dot_from_end(3) && !dot_from_end(4)) t += ".nc";
    if (take_text(sc, c.grid_stem, t, MAX_GRID_STEM, "grid name stem")) c.nc3d_file = t;
}

// -H alone, -Hs,... (ignored), or -H<momentM>,<momentN>[,t]: hot start.
void opt_H(scan& sc) {
    run_config& c = sc.cfg;
    // A bare -H asks for momentum output, which is a different thing from the hot start that a
    // non-empty text selects; the two forms set separate flags and may both be given.
    if (sc.text[0] == '\0') {
        c.momentum_grids = 1;
        return;
    }
    std::string w;
    if (!working_copy(sc, w)) return;
    if (w[0] == 's' && w.size() > 1 && w[1] == ',') return;
    const std::string t(upto_blank(w));
    const std::size_t comma = t.find(',');
    if (comma == npos) {
        count_error(c,
                    "PELAGO: Error, -H option (Hot start), must provide names of moment_X, "
                    "moment_Y files.\n");
        return;
    }
    std::string m = t.substr(0, comma);
    std::string n = t.substr(comma + 1);
    // The first comma has already ended the first name, so a comma found here starts the time.
    // "mx.grd,my.grd,300" leaves "my.grd" as the second name and adds 300 to start_time. It is
    // added and not assigned, so repeating the option accumulates.
    if (const std::size_t c2 = n.find(','); c2 != npos) {
        double t0 = 0;
        if (need_double(sc, n.substr(c2 + 1), t0)) c.start_time += t0;
        n.resize(c2);
    }
    c.momentM = m;
    c.momentN = n;
    c.hot_start = 1;
}

// -Jt1, -J+t2, -Jt1+t2: each -J sets only the values it carries.
void opt_J(scan& sc) {
    std::string w;
    if (!working_copy(sc, w)) return;
    std::string t(upto_blank(w));
    // "600+1200" stores 1200 in run_time_jump and leaves "600" for time_jump. "+1200" leaves an
    // empty text, so time_jump keeps the value of an earlier -J. A bare -J changes nothing and is
    // no error.
    if (const std::size_t plus = t.find('+'); plus != npos) {
        double v = 0;
        if (need_double(sc, t.substr(plus + 1), v)) sc.s.run_time_jump = v;
        t.resize(plus);
    }
    if (!t.empty()) {
        double v = 0;
        if (need_double(sc, t, v)) sc.cfg.time_jump = v;
    }
}

// -L alone: linear equations. -L<in>,<out>[+n]: Lagrangian tracers.
void opt_L(scan& sc) {
    run_config& c = sc.cfg;
    if (sc.text[0] == '\0') {
        sc.s.linear = 1;
        return;
    }
    std::string w;
    if (!working_copy(sc, w)) return;
    std::string t(upto_blank(w));
    c.tracers_on = 1;
    // Setting both components here, while opt_S looks at tracers_on, makes the order of -L and -S
    // irrelevant. It also means that tracers cannot be combined with a bare -H, as
    // post_scan_checks refuses momentum grids together with either velocity flag.
    c.vel_u = c.vel_v = 1;  // tracers move with both velocity components
    // A plus and one character at the end are dropped, so that they do not become part of the
    // output file name.
    if (t.size() >= 2 && t[t.size() - 2] == '+') t.resize(t.size() - 2);
    const std::size_t comma = t.find(',');
    if (comma == npos) {
        count_error(c, "PELAGO: Error, -L option, must provide at least the tracers file name\n");
        return;
    }
    const std::string_view tv(t);
    take_text(sc, c.in_fname, tv.substr(0, comma), MAX_FILE_NAME, "file name");
    take_text(sc, c.out_fname, tv.substr(comma + 1), MAX_TRACER_OUT_NAME, "file name");
}

// -M: maximum water level; -M-[name]: dry-beach mask; -M+[name]: run-in mask.
void opt_M(scan& sc) {
    run_config& c = sc.cfg;
    const char sel = sc.arg[2];
    if (sel == '-' || sel == '+') {
        const std::string_view name = upto_blank(sc.arg + 3);
        const bool longb = sel == '-';
        (longb ? sc.s.do_long_beach : sc.s.do_short_beach) = 1;
        // Both masks share this code, with the reference picking the file name that belongs to the
        // flag just set. Repeated -M options add up, since none of the three forms clears
        // another's flag.
        std::string& file = longb ? c.long_beach_file : c.short_beach_file;
        if (name.empty()) file = longb ? "long_beach.grd" : "short_beach.grd";
        else take_text(sc, file, name, MAX_FILE_NAME, "file name");
        return;
    }
    c.max_level = 1;
}

void opt_N(scan& sc) {
    int n = 0;
    // The number is required: a bare -N is counted as an error, because an empty text is not a
    // number.
    if (need_int(sc, sc.text, n)) sc.cfg.n_cycles = n;
}

// -O<int>,<file>: maregraph interval and output name (does not switch maregraphs on).
void opt_O(scan& sc) {
    run_config& c = sc.cfg;
    std::string w;
    if (!working_copy(sc, w)) return;
    // Only the first comma separates, so the file name may itself contain commas. Unlike the names
    // in -T and -L it is not cut at a blank either. An unreadable interval is counted, and the
    // name is still stored.
    const std::size_t comma = w.find(',');
    if (comma == npos) {
        count_error(c,
                    "PELAGO: Error, -O option, must provide interval and output maregs file "
                    "name\n");
        return;
    }
    int iv = 0;
    if (need_int(sc, w.substr(0, comma), iv)) c.mareg_interval = iv;
    take_text(sc, c.outmaregs, std::string_view(w).substr(comma + 1), MAX_FILE_NAME, "file name");
}

void opt_Q(scan& sc) {
    double z = 0;
    if (sc.text[0] && need_double(sc, sc.text, z)) sc.cfg.z_offset = z;
}

void opt_R(scan& sc) {
    run_config& c = sc.cfg;
    c.region_set = 1;
    // Too many fields get a message of their own here. parse_region would refuse them too, but the
    // general text of report_region would not say what is wrong.
    if (read_region(region_body(sc.arg)).n_fields > 4) {
        count_error(c, "PELAGO: Error, -R option, more than four fields in %s\n", sc.arg);
        return;
    }
    // The whole argument is passed because parse_region skips two characters itself, here the
    // "-R". The values that were read are stored in region even when the box is refused; the
    // counted error is what keeps the run from going on.
    if (parse_region(sc.arg, c.region[0], c.region[1], c.region[2], c.region[3]) != 0)
        report_region(sc, region_body(sc.arg), "region");
}

// -S[x|y|n|r][+m][+s]: velocity outputs.
void opt_S(scan& sc) {
    run_config& c = sc.cfg;
    std::string w;
    if (!working_copy(sc, w)) return;
    // The two suffixes are removed wherever they stand before the selector is read, so "n+s"
    // leaves "n" and "+m" leaves an empty text, which then means both components.
    if (const std::size_t p = w.find("+m"); p != npos) {
        c.vel_at_maregs = 1;
        c.vel_u = c.vel_v = 1;
        w.erase(p, 2);
    }
    if (const std::size_t p = w.find("+s"); p != npos) {
        c.speed_max = 1;
        c.vel_u = c.vel_v = 1;
        w.erase(p, 2);
    }
    // Velocities at maregraphs, the maximum speed and the tracers need both
    // components, whatever single component the grids are asked for.
    const bool keep_both = c.vel_at_maregs || c.speed_max || c.tracers_on;
    const char sel = w.empty() ? '\0' : w[0];
    switch (sel) {
        case 'x':
            c.vel_u = 1;
            c.vel_grids = 1;
            if (!keep_both) c.vel_v = 0;
            break;
        case 'y':
            c.vel_v = 1;
            c.vel_grids = 1;
            if (!keep_both) c.vel_u = 0;
            break;
        case 'r':
            c.vel_r = 1;
            c.vel_grids = 1;
            if (!keep_both) c.vel_u = c.vel_v = 0;
            break;
        default:
            c.vel_u = c.vel_v = 1;
            // With 'n' the components are still marked as needed but no grids of them are asked
            // for, which is what "-Sn+s" uses to get the maximum speed alone.
            c.vel_grids = sel == 'n' ? 0 : 1;
            break;
    }
}

// -T<int>,<maregs>[,<outmaregs>][+n]: virtual maregraphs.
void opt_T(scan& sc) {
    run_config& c = sc.cfg;
    // mareg_on is also set at the end of this function, so a second -T on the same line is skipped
    // here. The message goes straight to stderr and is not counted, so the scan can still succeed.
    if (c.mareg_on) {
        std::fputs(
            "PELAGO: Error, this option is not to be used when maregraphs were transmitted in "
            "input\n",
            stderr);
        std::fputs("        Ignoring it.\n", stderr);
        return;
    }
    std::string w;
    if (!working_copy(sc, w)) return;
    std::string t(upto_blank(w));
    // The suffix is taken off before the text is split, so it works after either the second or the
    // third field: "10,pts.txt+n" leaves "10,pts.txt".
    if (t.size() >= 2 && t[t.size() - 2] == '+') {
        c.mareg_netcdf = 1;
        t.resize(t.size() - 2);
    }
    const std::size_t comma = t.find(',');
    if (comma == npos) {
        count_error(c,
                    "PELAGO: Error, -T option, must provide at least a interval and maregs file "
                    "name\n");
        c.mareg_on = 1;
        return;
    }
    const std::string interval = t.substr(0, comma);
    if (interval.find('.') != npos)
        std::fputs(
            "PELAGO: WARNING, 'int' in option -T<int> must be an integer number. Expect "
            "surprises.\n",
            stderr);
    int iv = 0;
    // need_int drops the fraction, so after the warning above an interval of "2.5" is stored as 2.
    if (need_int(sc, interval, iv)) c.mareg_interval = iv;
    const std::string_view rest = std::string_view(t).substr(comma + 1);
    if (const std::size_t c2 = rest.find(','); c2 != npos) {
        take_text(sc, c.maregs, rest.substr(0, c2), MAX_FILE_NAME, "file name");
        take_text(sc, c.outmaregs, rest.substr(c2 + 1), MAX_FILE_NAME, "file name");
    } else {
        // Without a third field outmaregs is left alone, so a name given by an earlier -O
        // survives.
        take_text(sc, c.maregs, rest, MAX_FILE_NAME, "file name");
    }
    c.mareg_on = 1;
}

// -X<n0[,n1[,...]]>[+<depth>]: Manning coefficients, one per level.
void opt_X(scan& sc) {
    nest_state& s = sc.s;
    std::string w;
    if (!working_copy(sc, w)) return;
    std::string t(upto_blank(w));
    if (const std::size_t plus = t.find('+'); plus != npos) {
        double depth = 0;
        // The depth is typed as a positive number and stored with its sign reversed: "0.025+50"
        // stores -50.
        if (need_double(sc, t.substr(plus + 1), depth)) s.manning_depth = -depth;
        t.resize(plus);
    }
    if (t.find(',') == npos) {
        double v = 0;
        // One value applies to all levels, while a list sets just as many levels as it has
        // entries, in order, and leaves the rest as they were. The plain coefficients are stored
        // here; post_scan_checks later replaces them with 4.9*n^2.
        if (need_double(sc, t, v)) s.manning.fill(v);
        return;
    }
    const auto values = split(t, ',');
    if (values.size() > static_cast<std::size_t>(MAX_LEVELS)) {
        count_error(sc.cfg,
                    "PELAGO: Error, -X option, more than %d Manning coefficients (one per "
                    "level).\n",
                    MAX_LEVELS);
        return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        double v = 0;
        // An empty entry, as in "0.02,,0.03", is counted as an error and its level keeps its
        // former value, while the entries after it still go to their own positions.
        if (need_double(sc, std::string(values[i]), v)) s.manning[i] = v;
    }
}

// -x<n> or -xa: worker threads, at most 64 unless the machine has more.
void opt_x(scan& sc) {
    int n = 0;
    if (std::strcmp(sc.text, "a") == 0) n = processor_count();
    else if (!need_int(sc, sc.text, n)) return;
    n = std::max(n, 1);
    const int procs = processor_count();
    // With 8 processors a request for 200 is reduced to 64; with 128 it is reduced to 128. The
    // lower limit of 1 is applied first, so "-x0" and negative numbers give one worker.
    const int cap = procs > 64 ? procs : 64;
    sc.s.n_workers = std::min(n, cap);
}

void opt_t(scan& sc) {
    double dt = 0;
    if (sc.text[0] && !need_double(sc, sc.text, dt)) return;
    // A bare -t stores 0 and raises no error here. post_scan_checks then refuses it, because it
    // demands a time step above 0.
    sc.cfg.dt = dt;
}

void opt_n(scan& sc) {
    sc.cfg.most = 1;
    if (!need_name(sc, "a base name for the MOST files")) return;
    take_text(sc, sc.cfg.most_base, sc.text, MAX_FILE_NAME, "file name");
}

// -a[<threshold>]: arrival, trough-arrival and inundation-duration grids of
// the save level; the threshold is in metres.
void opt_a(scan& sc) {
    run_config& c = sc.cfg;
    // The flag is set before the threshold is read, so a bare -a is complete by itself and
    // arrival_threshold keeps the value it already has.
    c.arrival = 1;
    if (sc.text[0] == '\0') return;  // the default threshold
    double thr = 0;
    if (!need_double(sc, sc.text, thr)) return;
    if (!(thr > 0) || !std::isfinite(thr)) {
        count_error(c,
                    "PELAGO: Error -a option. The arrival threshold must be a positive number of "
                    "metres (got %s).\n",
                    sc.text);
        return;
    }
    c.arrival_threshold = thr;
}

// -d[<passes>]: frequency dispersion, its implicit part refined by that many
// correction passes.
void opt_d(scan& sc) {
    sc.s.dispersion = 1;
    if (sc.text[0] == '\0') return;  // the default number of passes
    // A count: "1.5" or "-0.5" is no number of passes (the integer part
    // would quietly run another one).
    double n = 0;
    if (!need_double(sc, sc.text, n)) return;
    if (!(n >= 0 && n <= 100) || n != std::trunc(n)) {
        count_error(sc.cfg,
                    "PELAGO: Error -d option. The number of correction passes must be a whole "
                    "number from 0 to 100 (got %s).\n",
                    sc.text);
        return;
    }
    // The range and whole-number tests above make this cast exact. Zero is allowed and is stored
    // as 0 passes, which is not the same as leaving the number out.
    sc.s.dispersion_passes = static_cast<int>(n);
}

// -I<file.png>: quick-look picture of the maximum water level, which it
// therefore tracks as -M does.
void opt_I(scan& sc) {
    run_config& c = sc.cfg;
    if (sc.text[0] == '\0') {
        count_error(c, "PELAGO: Error -I option. Must provide the name of the PNG file.\n");
        return;
    }
    if (take_text(sc, c.quicklook_file, sc.text, MAX_FILE_NAME, "file name")) c.max_level = 1;
}

// -f: geographical coordinates. -fc: Cartesian coordinates (metres), which
// turns off the detection of geographical ones from the grid's extent.
void opt_f(scan& sc) {
    // Only the exact text "c" selects Cartesian; other text after -f still means geographic. The
    // two flags are independent, so giving both forms leaves both set, and post_scan_checks
    // reports the conflict.
    if (std::strcmp(sc.text, "c") == 0) sc.cfg.cartesian = 1;
    else sc.cfg.geographic = 1;
}

// Returns false for a letter that is not an option.
bool dispatch(scan& sc) {
    run_config& c = sc.cfg;
    // Letters are case-sensitive, so -T and -t, or -X and -x, are unrelated options. The result
    // says only whether the letter is known: a handler that counted an error still leads to true,
    // and '0' falls to the default because nested grids are numbered from 1.
    switch (sc.arg[1]) {
        case '1': case '2': case '3': case '4': case '5':
        case '6': case '7': case '8': case '9': opt_nested_bathy(sc); break;
        case 'A': opt_A(sc); break;
        case 'B': opt_B(sc); break;
        case 'C': opt_C(sc); break;
        case 'D': opt_D(sc); break;
        case 'E': opt_E(sc); break;
        case 'F': opt_F(sc); break;
        case 'G': case 'Z': opt_G_Z(sc); break;
        case 'H': opt_H(sc); break;
        case 'I': opt_I(sc); break;
        case 'J': opt_J(sc); break;
        case 'L': opt_L(sc); break;
        case 'M': opt_M(sc); break;
        case 'N': opt_N(sc); break;
        case 'O': opt_O(sc); break;
        case 'P': c.preflight = 1; break;
        case 'Q': opt_Q(sc); break;
        case 'R': opt_R(sc); break;
        case 'S': opt_S(sc); break;
        case 'T': opt_T(sc); break;
        case 'U': sc.s.two_way = 1; break;
        case 'V': c.verbose = 1; break;
        case 'X': opt_X(sc); break;
        case 'a': opt_a(sc); break;
        case 'b': sc.s.old_nest_transfer = 1; break;  // boundary transfer of earlier releases
        case 'c': break;  // accepted; its value plays no part
        case 'd': opt_d(sc); break;
        case 'e': break;  // accepted and ignored
        case 'f': opt_f(sc); break;
        case 'i': c.interp_nested = 0; break;
        case 'n': opt_n(sc); break;
        case 't': opt_t(sc); break;
        case 'x': opt_x(sc); break;
        default: return false;
    }
    return true;
}

// Bare arguments have no option letter and no scan, so this does the length check of take_text
// with a message that names the grid instead.
void take_positional(run_config& c, std::string& dst, const char* arg, const char* what) {
    if (std::strlen(arg) > static_cast<std::size_t>(MAX_FILE_NAME)) {
        count_error(c, "PELAGO: Error, %s name longer than %d characters.\n", what, MAX_FILE_NAME);
        return;
    }
    dst = arg;
}

}  // namespace

// Returns 0 for a valid box and otherwise 1 or 2, as a final 'r' adds one to a box that is already
// wrong. Up to four outputs are written even on failure: an unreadable field stores 0, and a
// missing one leaves its output unchanged. The comparisons are strict, so a box of zero width or
// height is refused. Callers must therefore look at the result before using the outputs.
int parse_region(const char* text, double& w, double& e, double& s, double& n) {
    if (!text) return 1;
    const region_read r = read_region(region_body(text));
    const int stored = std::min(r.n_fields, 4);
    double* out[4] = {&w, &e, &s, &n};
    for (int i = 0; i < stored; ++i) *out[i] = r.v[i];
    const bool ok = r.n_fields == 4 && r.numeric && r.v[0] < r.v[1] && r.v[2] < r.v[3];
    return (ok ? 0 : 1) + trailing_r(text);
}

int parse_command_line(int argc, char** argv, run_config& cfg, nest_state& s) {
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            const std::size_t len = std::strlen(arg);
            // For a lone "-" there is no position after two characters to point at, so text is set
            // to the terminator and handlers can read text[0] in any case. Its option character is
            // the terminator too, which dispatch does not know, so it is counted as unknown.
            scan sc{cfg, s, arg, len >= 2 ? arg + 2 : arg + len, std::string("-") + arg[1]};
            if (!dispatch(sc)) count_error(cfg, "PELAGO: Unknown option %s\n", arg);
            continue;
        }
        // An argument that is one blank is passed over before the counter moves, so it does not
        // take the place of a grid name.
        if (std::strcmp(arg, " ") == 0) continue;
        // The counter grows with each bare argument, even one that take_positional refused, so a
        // too-long first name does not shift the second into its place.
        switch (positional++) {
            case 0: take_positional(cfg, cfg.bathy_file, arg, "bathymetry grid"); break;
            case 1: take_positional(cfg, cfg.source_file, arg, "initial-surface grid"); break;
            default: count_error(cfg, "PELAGO: Wrong option %s (misses the minus sign)\n", arg);
        }
    }
    // The results are -1 when errors were counted, 1 when the usage text was printed because no
    // arguments were given, and 0 when the run can go on. The count is read from cfg, so errors
    // already in it before the call matter too.
    if (cfg.error_count > 0) return -1;
    if (argc <= 1) {
        print_usage(PELAGO_REVISION);
        return 1;
    }
    return 0;
}

int post_scan_checks(run_config& cfg, nest_state& s) {
    // Only errors added from here on are returned. The conversion that follows overwrites the
    // coefficients, 0.025 becoming 4.9 * 0.000625 = 0.0030625, so a second call on the same
    // nest_state would square them again.
    const int before = cfg.error_count;
    // The friction terms use 4.9*n^2 directly.
    for (double& m : s.manning) m = 4.9 * m * m;

    // These summary flags are worked out after the scan because options come in any order.
    // max_grid is also used just below, where it lifts the demand for a saving interval, since a
    // maximum is written once at the end.
    cfg.max_grid = cfg.max_level || cfg.energy_max || cfg.power_max;
    cfg.any_grid = cfg.write_grd || cfg.vel_grids || cfg.vel_u || cfg.vel_v || cfg.vel_r ||
                   cfg.momentum_grids || cfg.max_level || cfg.speed_max || cfg.energy_max ||
                   cfg.power || cfg.power_max || s.do_long_beach || s.do_short_beach ||
                   cfg.arrival;
    if (!cfg.any_grid && !cfg.sww && !cfg.most && !cfg.write_nc3d && !cfg.mareg_on)
        count_error(cfg, "Nothing selected for output (grids, or maregraphs), exiting\n");

    // The arrival grids, like the maximum, are written once at the end.
    if (cfg.grid_interval == 0 && !cfg.max_grid && !cfg.mareg_on && !cfg.arrival)
        count_error(cfg, "PELAGO: Error, -G or -Z option. MUST provide saving interval\n");

    // This case corrects the setting and warns, without counting an error, so the run goes on with
    // plain heights.
    if (cfg.total_depth && (cfg.sww || cfg.most)) {
        cfg.total_depth = 0;
        cfg.plain_height = 1;
        std::fputs("WARNING: Total water option is not compatible with ANUGA|MOST outputs. "
                   "Ignoring\n",
                   stderr);
    }
    // The tests are chained so that a lone -Fr gives one message and not two. The second branch
    // catches -Fr with the nine-value form of -F, which sets okada but leaves fault_file empty.
    if ((cfg.horizontal_term || cfg.kajiura || cfg.kinematic) && !cfg.okada)
        count_error(cfg, "PELAGO: Error, -Fh, -Fw and -Fr modify a fault source: give -F or "
                         "-F@<file> as well.\n");
    else if (cfg.kinematic && cfg.fault_file.empty())
        count_error(cfg, "PELAGO: Error, -Fr option, a kinematic rupture needs a finite-fault "
                         "param file (-F@<file>).\n");
    if (cfg.prism_mode != 0 && !cfg.source_file.empty())
        std::fputs("WARNING: Source file is ignored when -Fk option is used.\n", stderr);

    // Written as a negation, which refuses zero, the value opt_t stores for a bare -t, as well as
    // negative steps.
    if (!(cfg.dt > 0))
        count_error(cfg,
                    "PELAGO: Error -t option. Time step of simulation not provided or "
                    "negative.\n");

    if (cfg.geographic && cfg.cartesian)
        count_error(cfg,
                    "PELAGO: Error -f option. -f (geographical coordinates) and -fc (Cartesian "
                    "coordinates) exclude each other.\n");

    if (cfg.sww && cfg.sww_file.empty())
        count_error(cfg, "PELAGO: Error -A option. Must provide a name for the .SWW file.\n");

    // The velocity flags count even when no velocity grids were asked for, so the +m and +s forms
    // of -S and the tracers of -L conflict with a bare -H as well.
    if (cfg.momentum_grids && (cfg.vel_u || cfg.vel_v))
        count_error(cfg,
                    "PELAGO: Error -S / -H options. Can only select one off velocity OR momentum "
                    "output.\n");

    // No real latitude is -100, so that value counts as "not given". The request is dropped with a
    // message and no counted error, and the run continues without the effect.
    if (s.coriolis && !cfg.geographic && s.coriolis_lat == -100.0) {
        std::fputs("PELAGO: Error -C option. For cartesian grids must provide the South "
                   "latitude. Ignoring Corilis request.\n",
                   stderr);
        s.coriolis = 0;
    }
    return cfg.error_count - before;
}

void print_usage(const char* revision) {
    // Nothing ties this text to dispatch: an option added there has to be described here by hand.
    // Each entry must carry its own newline, because the loop at the end adds none.
    static const char* const lines[] = {
        "pelago bathy.grd initial.grd [-1<bat_lev1>] [-2<bat_lev2>] [-3<...>] [-G|Z<name>[+lev],<int>] [-A<fname.sww>]\n",
        "       [-B<BCfile>] [-C] [-D] [-E[p][m][,decim]] [-Fdip/strike/rake/slip/length/width/topDepth/x_epic/y_epic]\n",
        "       [-Fk[c]<w/e/s/n>] [-H] [-H<momentM,momentN>[,t]] [-J<time_jump>[+run_time_jump]] [-L[name1,name2]]\n",
        "       [-M[-|+[<maskname>]]] [-N<n_cycles>] [-R<w/e/s/n>] [-S[x|y|n][+m][+s]] [-T<int>,<mareg>[,<outmaregs[+n]>]]\n",
        "       [-Q<z_offset>] [-X<manning0[,...]>] -t<dt> [-f] [-x<n>]\n",
        "\t-A <name> save result as a .SWW ANUGA format file\n",
        "\t-n basename for MOST triplet files (no extension)\n",
        "\t-B name of a BoundaryCondition ASCII file\n",
        "\t-C Add Coriolis effect.\n",
        "\t-D write grids with the total water depth. These grids will have wave height on ocean\n",
        "\t   and water thickness on land.\n",
        "\t-E write grids with energy or power (-Ep). Apend a 'm' to save only one grid with the max values.\n",
        "\t   Since this can noticeably slow down the run, one can append a decimator factor after the comma.\n",
        "\t   Note, however, that this casuses aliasing that is clearly visible on shaded illumation.\n",
        "\t   The file name is controled by the <name> in the -G or -Z options, complemented with a '_max' prefix,\n",
        "\t   but the saving of multiple grids is disabled. However, it is still possible to save a 3D netCDF\n",
        "\t   file with wave heights if -Z is used.\n",
        "\t-F dip/strike/rake/slip/length/width/topDepth/x_epic/y_epic\n",
        "\t   Fault parameters describing Dip,Azimuth,Rake,Slip(m),lenght,height and depth from sea-bottom\n",
        "\t   x_epic, y_epic X and Y coordinates of begining of fault trace. All dimensions must be in km.\n",
        "\t-Fk<west/east/south/north> Build a prism source with these limits and height of 1 meter.\n",
        "\t-Fkc<x/y/nx/ny>. Alternatively, provide the prism size as center at x/y and nx/ny half-widths cell number.\n",
        "\t-Fk.../RxC. Loops over a matrix of size R x C satrting at Lower Left Corner given by w/e/s/n.\n",
        "\t-Fk.../dx[/dy]. Given the w/e/s/n region (Pixel registration) loop over the number of prisms\n",
        "\t   obtained by dividing the regin in increments of dx/dy (if not given defaults dy = dx).\n",
        "\t   The use of -Fk sets the output maregraph file to netCDF format, unless rows = cols = 1.\n",
        "\t-G <stem> write grids at the <int> intervals. Append file prefix. Files will be called <stem>#.grd\n",
        "\t   When doing nested grids, append +lev to save that particular level (only one level is allowed)\n",
        "\t-H write grids with the momentum. i.e velocity times water depth.\n",
        "\t-H <fname_momentM,fname_momentN>[,t] Do Hot start using these moment grids. Optional 't' is the\n",
        "\t   time of hot start. (Need also surface displacement corresponding to the time of these grids.)\n",
        "\t-J <time_jump> Do not write grids or maregraphs for times before time_jump in seconds.\n",
        "\t   When doing nested grids, append +<time> to NOT start computations of nested grids before this\n",
        "\t   time has elapsed. Any of these forms is allowed: -Jt1, -J+t2, -Jt1+t2 or -Jt1 -J+t2\n",
        "\t-L Use linear approximation in moment conservation equations (faster but less good).\n",
        "\t-L <in_fname>,<out_fname> Do Lagragian tracers, where <in_fname> is the file name of the tracers\n",
        "\t   initial position and <out_fname> the file name to hold the results.\n",
        "\t-M write a grid with the max water level. The file name is controled by the <name> in the -Z option,\n",
        "\t   complemented with a '_max' prefix.\n",
        "\t   Append a '-' to compute instead the maximum water retreat. The result is writen to a\n",
        "\t   mask file, witch by default is called 'long_beach.grd'. To use a different name append it\n",
        "\t   after the '-' sign. Example: -M-beach_long.grd\n",
        "\t   Append a '+' to compute instead a mask with the Run In extent. Otherwise behaves like -M-.\n",
        "\t   You can repeat -M to compute any of the above. I.e. -M -M- -M+ will compute all three..\n",
        "\t   Note that if -Z was used the 'long' and 'short' beach arrays will be saved in the .nc file too.\n",
        "\t-N number of cycles [Default 1010].\n",
        "\t-Q <z_offset> Apply a vertical offset to ALL bathymetry grids. Use it to simulate tide.\n",
        "\t-R output grids only in the sub-region enclosed by <west/east/south/north>\n",
        "\t-S write grids with the velocity. Grid names are appended with _U and _V sufixes.\n",
        "\t   Use x or y to save only one of those components. But use n to not velocity grids (maregs only).\n",
        "\t   Append +m to write also velocity (vx,vy) at maregraphs locations (needs -T and/or -O).\n",
        "\t   Append +s to write the max speed (|v|). Grid name is appended with _max_speed suffix.\n",
        "\t   Use also the the 'n' flag to NOT output the U and V components. e.g -Sn+s\n",
        "\t-T <int> interval at which maregraphs are writen to the output maregraph file.\n",
        "\t   <maregs> file name with the (x y) location of the virtual maregraphs.\n",
        "\t   <outmaregs> optional file name where to save the maregraphs output.\n",
        "\t   If not provided the output name will be constructed by appending '_auto.dat' to <maregs>.\n",
        "\t   In any case append a +n to choose writing the maregraphs as a netCDF file.\n",
        "\t-X <maning0[,maning1[,...]][+<depth>]> Manning friction coefficients. If only one provided, use it for all\n",
        "\t   nesting levels (if applyable), otherwise specify one for each nesting level separated by commas.\n",
        "\t   Append +<depth> to only apply Manning at depths shallower than depth (pos up).\n",
        "\t-Z Same as -G but saves result in a 3D netCDF file.\n",
        "\t-f To use when grids are in geographical coordinates.\n",
        "\t-i Do not interpolate initial surface of nested grids, at time zero, from mother grids.\n",
        "\t-t <dt> Time step for simulation.\n",
        "\t-x <n> Number of cores to use in the parallel run [Default is max in machine].\n",
        // Options added after the original set.
        "       [-a[<threshold>]] [-I<file.png>] [-P] [-fc]\n",
        "\t-a Write arrival-time grids of the saved level, beside the max grid: <stem>_arrival.grd (first\n",
        "\t   time the water departs from its initial level by more than <threshold> metres [Default 0.01]),\n",
        "\t   <stem>_trough.grd (first time it falls by more than that) and <stem>_inundation.grd (seconds\n",
        "\t   that land stayed under more than <threshold> of water). NaN where it never happens (and at sea\n",
        "\t   for the inundation). With -Z the three are also saved in the .nc file.\n",
        "\t-I <file.png> write a quick-look picture of the max water level (implies -M), with land, coast\n",
        "\t   and maregraphs.\n",
        "\t-P Pre-flight check: do the whole setup, print a report of the levels, memory, outputs and the\n",
        "\t   expected run time, then exit without running and without writing any file.\n",
        "\t-fc The grids are Cartesian (coordinates in metres), whatever their extent: a grid whose\n",
        "\t   coordinates would fit longitudes and latitudes (a laboratory tank of 0 to 30 m) is then\n",
        "\t   not taken for a geographical one. Without -f or -fc that is decided from the extent.\n",
        "       [-F@<fault_file>] [-Fh] [-Fw] [-Fr] [-Fo<source.grd>]\n",
        "\t-F@<fault_file> Superpose the faults of a file: one per line with the nine values of -F, same\n",
        "\t   order and units ('#' comments; blanks, tabs or commas), or a finite-fault 'param' file\n",
        "\t   (#Total number of fault_segments= ...), subfault centres converted to upper-edge starts.\n",
        "\t-Fh Add the effect of the horizontal sea-floor motion on slopes (u_x dh/dx + u_y dh/dy).\n",
        "\t-Fw Smooth the sea-floor uplift through the water column (each wavenumber k times 1/cosh(k h)).\n",
        "\t-Fr Kinematic rupture of a param fault file: each subfault lifts the surface from its t_rup,\n",
        "\t   linearly over t_ris + t_fal (not with nested grids, a hot start or -Fw).\n",
        "\t-Fo<source.grd> Write the initial surface of the save level (after -Fw, -Fh) as a grid.\n",
        "       [-b]\n",
        "\t-b Nested grids take their boundary fluxes from the parent as earlier releases did (positions half\n",
        "\t   a cell or a cell off, an edge that reflects what the nested grid radiates), to reproduce their results.\n",
        "       [-d[<passes>]]\n",
        "\t-d Add frequency dispersion (weakly dispersive Boussinesq terms of Peregrine type) to the momentum\n",
        "\t   equations of every level; <passes> refines its implicit solve [Default 1]. It is switched\n",
        "\t   off smoothly in water shallow for the cell size, near the coast, where waves break and on steep slopes.\n",
    };
    std::fprintf(stderr, "PELAGO - A tsunami maker (%s)\t\t-- With DISCHARGE limit.\n\n", revision);
    // fputs writes the text as it stands, so a percent sign in an entry needs no doubling. Like
    // the error messages, the help goes to stderr and leaves standard output free.
    for (const char* l : lines) std::fputs(l, stderr);
}

}  // namespace pelago
