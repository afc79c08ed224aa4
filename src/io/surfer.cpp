// Surfer 6 grid reader and writer (see surfer.h for both layouts).
#include "io/surfer.h"

#include <sys/stat.h>

#include "io/staged_file.h"

#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace pelago {

namespace {

constexpr long max_nodes_per_side = 32767;  // the 16-bit count fields

// Closes the file on every early return; close() reports the final flush.
struct c_file {
    std::FILE* f = nullptr;
    explicit c_file(std::FILE* file) : f(file) {}
    c_file(const c_file&) = delete;
    c_file& operator=(const c_file&) = delete;
    ~c_file() {
        if (f) std::fclose(f);
    }
    int close() {
        int rc = std::fclose(f);
        f = nullptr;
        return rc;
    }
};

// One line of any length, for the ASCII header.
struct line_reader {
    char* buf = nullptr;
    std::size_t cap = 0;
    line_reader() = default;
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;
    ~line_reader() { std::free(buf); }
    // The next line, NUL-terminated, or nullptr at end of file.
    const char* next(std::FILE* f) { return getline(&buf, &cap, f) < 0 ? nullptr : buf; }
};

bool is_space(int ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

// Characters that separate the values of an ASCII grid (0x1A is the DOS end-of-file mark).
bool is_value_separator(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\x1a';
}

// Reads the first line's first whitespace-delimited token and keeps its first
// four characters in tag; the rest of the line is left in the stream. Returns
// false when the line holds no token of four characters.
bool read_tag(std::FILE* f, char tag[4]) {
    int ch = std::fgetc(f);
    while (ch != EOF && ch != '\n' && is_space(ch)) ch = std::fgetc(f);
    for (int i = 0; i < 4; ++i) {
        if (ch == EOF || is_space(ch)) return false;
        tag[i] = static_cast<char>(ch);
        if (i < 3) ch = std::fgetc(f);
    }
    return true;
}

void skip_rest_of_line(std::FILE* f) {
    int ch;
    do ch = std::fgetc(f);
    while (ch != EOF && ch != '\n');
}

// Reads the token [first, last) as one number, as strtod reads it ("nan"
// and "inf" included: they are values, judged by the callers); false when
// any part of the token is not the number. The common case, a token that is
// exactly one decimal number, takes the fast exact path; everything else (a
// sign '+', hexadecimal, out of range) goes through strtod on the token,
// NUL-terminated in place: *last is writable, being a separator or the spare
// byte behind the data.
bool parse_whole_token(char* first, char* last, double& v) {
    if (first == last) return false;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc{} && ptr == last) return true;
    const char saved = *last;
    *last = '\0';
    char* stop;
    v = std::strtod(first, &stop);
    *last = saved;
    return stop == last;
}

void report_not_a_number(const char* path, const grid_header& g, std::size_t k, const char* tok,
                         std::size_t len) {
    const int col = static_cast<int>(k % static_cast<std::size_t>(g.nx));
    const int row = static_cast<int>(k / static_cast<std::size_t>(g.nx));
    std::fprintf(stderr,
                 "PELAGO: Grid %s holds \"%.*s\" where the value of column %d, row %d should be; "
                 "it is not a number\n",
                 path, static_cast<int>(len < 40 ? len : 40), tok, col, row);
}

void report_incomplete_header(const char* path) {
    std::fprintf(stderr, "PELAGO: Incomplete or unreadable grid header in file %s\n", path);
}

// Every later spacing is (max - min)/(count - 1): the counts must be at least
// 2 and fit the 16-bit fields, the extents finite and increasing.
bool counts_usable(const char* path, long nx, long ny) {
    if (nx >= 2 && ny >= 2 && nx <= max_nodes_per_side && ny <= max_nodes_per_side) return true;
    std::fprintf(stderr,
                 "PELAGO: Grid %s has %ld columns and %ld rows; each count must lie between 2 "
                 "and 32767\n",
                 path, nx, ny);
    return false;
}

// The counts are already checked. The spacing itself must be finite and
// positive too: a span that overflows, or one so small that dividing it by
// the count underflows to 0, passes the ordering test but not this one.
bool extent_usable(const char* path, const grid_header& h) {
    const double x_inc = (h.x_max - h.x_min) / (h.nx - 1);
    const double y_inc = (h.y_max - h.y_min) / (h.ny - 1);
    if (std::isfinite(h.x_min) && std::isfinite(h.x_max) && std::isfinite(h.y_min) &&
        std::isfinite(h.y_max) && h.x_max > h.x_min && h.y_max > h.y_min &&
        std::isfinite(x_inc) && std::isfinite(y_inc) && x_inc > 0 && y_inc > 0)
        return true;
    std::fprintf(stderr,
                 "PELAGO: Grid %s has an empty or reversed extent (x from %g to %g, y from %g to "
                 "%g); x_max must exceed x_min and y_max must exceed y_min\n",
                 path, h.x_min, h.x_max, h.y_min, h.y_max);
    return false;
}

// Parses two numbers from the start of a line; false unless both read.
bool parse_two_longs(const char* s, long& a, long& b) {
    char* e;
    errno = 0;
    a = std::strtol(s, &e, 10);
    if (e == s) return false;
    const char* s2 = e;
    b = std::strtol(s2, &e, 10);
    return e != s2 && errno == 0;
}

bool parse_two_doubles(const char* s, double& a, double& b) {
    char* e;
    a = std::strtod(s, &e);
    if (e == s) return false;
    const char* s2 = e;
    b = std::strtod(s2, &e);
    return e != s2;
}

// Lines 2-5 of an ASCII grid ("nx ny", "x_min x_max", "y_min y_max",
// "z_min z_max"), checked; the stream is left at the start of the values.
int parse_ascii_header(std::FILE* f, const char* path, grid_header& h) {
    line_reader lines;
    const char* line = lines.next(f);
    long nx = 0, ny = 0;
    if (!line || !parse_two_longs(line, nx, ny)) {
        report_incomplete_header(path);
        return -1;
    }
    if (!counts_usable(path, nx, ny)) return -1;
    h.nx = static_cast<int16_t>(nx);
    h.ny = static_cast<int16_t>(ny);
    double* pairs[3][2] = {{&h.x_min, &h.x_max}, {&h.y_min, &h.y_max}, {&h.z_min, &h.z_max}};
    for (auto& p : pairs) {
        line = lines.next(f);
        if (!line || !parse_two_doubles(line, *p[0], *p[1])) {
            report_incomplete_header(path);
            return -1;
        }
    }
    return extent_usable(path, h) ? 0 : -1;
}

// The 56 bytes at the start of a binary grid, read as one block.
bool read_binary_header(std::FILE* f, const char* path, grid_header& h) {
    surfer6_header d{};
    if (std::fread(&d, sizeof d, 1, f) == 1) {
        h = from_surfer6(d);
        return true;
    }
    report_incomplete_header(path);
    return false;
}

bool binary_header_usable(const char* path, const grid_header& h) {
    return counts_usable(path, h.nx, h.ny) && extent_usable(path, h);
}

bool fits(const char* path, const grid_header& h, std::size_t capacity) {
    const std::size_t n = static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
    if (n <= capacity) return true;
    std::fprintf(stderr,
                 "PELAGO: Grid %s has %d x %d nodes, more than the %zu values reserved for it\n",
                 path, h.nx, h.ny, capacity);
    return false;
}

void report_short_grid(const char* path, std::size_t got, std::size_t want) {
    std::fprintf(stderr, "PELAGO: Grid %s holds only %zu of the %zu values its header announces\n",
                 path, got, want);
}

void report_unreadable(const char* path) {
    std::fprintf(stderr, "PELAGO: Unable to read file %s - exiting\n", path);
}

}  // namespace

grid_header from_surfer6(const surfer6_header& d) {
    grid_header h{};
    std::memcpy(h.id, d.id, 4);
    h.nx = d.nx, h.ny = d.ny;
    h.x_min = d.x_min, h.x_max = d.x_max;
    h.y_min = d.y_min, h.y_max = d.y_max;
    h.z_min = d.z_min, h.z_max = d.z_max;
    return h;
}

surfer6_header to_surfer6(const grid_header& h) {
    surfer6_header d{};
    std::memcpy(d.id, h.id, 4);
    d.nx = static_cast<int16_t>(h.nx), d.ny = static_cast<int16_t>(h.ny);
    d.x_min = h.x_min, d.x_max = h.x_max;
    d.y_min = h.y_min, d.y_max = h.y_max;
    d.z_min = h.z_min, d.z_max = h.z_max;
    return d;
}

int read_grid_header(const char* path, grid_header& h) {
    c_file file(std::fopen(path, "rb"));
    if (!file.f) {
        std::fprintf(stderr, "PELAGO: Unable to read file -- %s\n", path);
        return -1;
    }
    char tag[4];
    if (!read_tag(file.f, tag)) return -1;
    if (std::memcmp(tag, "DSAA", 4) == 0) {
        grid_header g{};
        std::memcpy(g.id, tag, 4);
        skip_rest_of_line(file.f);
        if (parse_ascii_header(file.f, path, g) != 0) return -1;
        h = g;
        return 0;
    }
    if (std::memcmp(tag, "DSBB", 4) == 0) {
        std::rewind(file.f);
        grid_header g{};
        if (!read_binary_header(file.f, path, g)) return -1;
        // The tag search skips leading blanks, but the binary header is read
        // from byte 0: a tag further in would misplace every field.
        if (std::memcmp(g.id, "DSBB", 4) != 0) return -1;
        if (!binary_header_usable(path, g)) return -1;
        h = g;
        return 1;
    }
    return -1;  // Surfer 7 or anything else: the caller says what it expected
}

int surfer_tag(const char* path) {
    c_file file(std::fopen(path, "rb"));
    if (!file.f) return -2;
    char tag[4];
    if (!read_tag(file.f, tag)) return -1;
    if (std::memcmp(tag, "DSAA", 4) == 0) return 0;
    if (std::memcmp(tag, "DSBB", 4) == 0) return 1;
    return -1;
}

namespace {

// Where the values of row r go: the window's rows, or one row of scratch
// for the rows outside it (still read, so that every check of the file is
// that of a whole read); the row is handed on once complete.
struct row_sink {
    const grid_rows& want;
    std::size_t nx = 0;
    std::vector<double> scratch;
    row_sink(const grid_rows& w, std::size_t n) : want(w), nx(n) {
        if (want.first != 0 || want.end != -1 || !want.values) scratch.resize(n);
    }
    bool stored(std::size_t r) const {
        return want.values && r >= static_cast<std::size_t>(want.first) &&
               (want.end < 0 || r < static_cast<std::size_t>(want.end));
    }
    double* row(std::size_t r) {
        return stored(r) ? want.values + (r - static_cast<std::size_t>(want.first)) * nx
                         : scratch.data();
    }
    void done(std::size_t r) {
        if (want.each_row) want.each_row(want.ctx, static_cast<int>(r), row(r));
    }
};

// Values the window holds, for the capacity check.
bool window_fits(const char* path, const grid_header& g, const grid_rows& want) {
    if (want.first == 0 && want.end < 0) return fits(path, g, want.capacity);
    const std::size_t nx = static_cast<std::size_t>(g.nx);
    const std::size_t end = std::min<std::size_t>(want.end < 0 ? g.ny : want.end, g.ny);
    const std::size_t first = std::min<std::size_t>(std::max(want.first, 0), end);
    if ((end - first) * nx <= want.capacity) return true;
    std::fprintf(stderr,
                 "PELAGO: Rows %zu to %zu of grid %s need %zu values, more than the %zu reserved "
                 "for them\n",
                 first, end, path, (end - first) * nx, want.capacity);
    return false;
}

int read_ascii_rows(const char* path, grid_header& h, const grid_rows& want, int scale) {
    c_file file(std::fopen(path, "rb"));
    if (!file.f) {
        report_unreadable(path);
        return -1;
    }
    grid_header g{};
    if (!read_tag(file.f, g.id) || std::memcmp(g.id, "DSAA", 4) != 0) {
        std::fprintf(stderr, "PELAGO: File %s is not a Surfer 6 ASCII grid (DSAA)\n", path);
        return -1;
    }
    skip_rest_of_line(file.f);
    if (parse_ascii_header(file.f, path, g) != 0) return -1;
    h = g;
    if (!window_fits(path, g, want)) return -1;
    const std::size_t n = static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny);
    const double factor = static_cast<double>(scale);
    const std::size_t nx = static_cast<std::size_t>(g.nx);
    row_sink sink(want, nx);
    double* dst = sink.row(0);

    // The values are a stream of tokens; line breaks are separators like any
    // other. The stream is read in blocks; a token cut by the end of a block is
    // moved to the front and completed by the next read (the block grows when a
    // single token fills it). One byte beyond the data is kept free so that each
    // token can be NUL-terminated in place for strtod.
    std::vector<char> buf((std::size_t{1} << 16) + 1);
    std::size_t have = 0, pos = 0, count = 0;
    bool at_end = false;
    auto refill = [&]() -> bool {
        if (at_end) return false;
        const std::size_t keep = have - pos;
        if (keep > 0 && pos > 0) std::memmove(buf.data(), buf.data() + pos, keep);
        have = keep;
        pos = 0;
        if (have == buf.size() - 1) buf.resize(2 * (buf.size() - 1) + 1);
        const std::size_t got = std::fread(buf.data() + have, 1, buf.size() - 1 - have, file.f);
        have += got;
        if (got == 0) at_end = true;
        return got > 0;
    };
    while (count < n) {
        while (pos < have && is_value_separator(buf[pos])) ++pos;
        if (pos == have) {
            if (!refill()) break;
            continue;
        }
        std::size_t end = pos;
        while (end < have && !is_value_separator(buf[end])) ++end;
        // The token may go on in the next block: read it and scan the token
        // again from its new place at the front of the buffer (also when
        // nothing more came: the file ends with the token).
        if (end == have && !at_end) {
            refill();
            continue;
        }
        double v;
        if (!parse_whole_token(buf.data() + pos, buf.data() + end, v)) {
            // A word among the values would leave its node without one.
            report_not_a_number(path, g, count, buf.data() + pos, end - pos);
            return -1;
        }
        const std::size_t c = count % nx;
        dst[c] = v * factor;
        ++count;
        if (c + 1 == nx) {
            sink.done(count / nx - 1);
            if (count < n) dst = sink.row(count / nx);
        }
        pos = end;
    }
    if (count < n) {
        report_short_grid(path, count, n);
        return -1;
    }
    return 0;
}

int read_binary_rows(const char* path, grid_header& h, const grid_rows& want, int scale) {
    c_file file(std::fopen(path, "rb"));
    if (!file.f) {
        report_unreadable(path);
        return -1;
    }
    surfer6_header d{};
    const std::size_t got = std::fread(&d, 1, sizeof d, file.f);
    if (got >= 4 && std::memcmp(d.id, "DSBB", 4) != 0) {
        std::fprintf(stderr, "PELAGO: File %s is not a Surfer 6 binary grid (DSBB)\n", path);
        return -1;
    }
    if (got < sizeof d) {
        report_incomplete_header(path);
        return -1;
    }
    const grid_header g = from_surfer6(d);
    if (!binary_header_usable(path, g)) return -1;
    h = g;
    if (!window_fits(path, g, want)) return -1;
    const std::size_t nx = static_cast<std::size_t>(g.nx);
    const std::size_t ny = static_cast<std::size_t>(g.ny);
    const float factor = static_cast<float>(scale);
    std::vector<float> row(nx);
    row_sink sink(want, nx);
    for (std::size_t r = 0; r < ny; ++r) {
        const std::size_t got = std::fread(row.data(), sizeof(float), nx, file.f);
        double* dst = sink.row(r);
        for (std::size_t c = 0; c < got; ++c) dst[c] = static_cast<double>(factor * row[c]);
        if (got < nx) {
            report_short_grid(path, r * nx + got, nx * ny);
            return -1;
        }
        sink.done(r);
    }
    return 0;
}

}  // namespace

int read_grid_ascii(const char* path, grid_header& h, double* values, std::size_t capacity,
                    int scale) {
    return read_ascii_rows(path, h, grid_rows{0, -1, values, capacity}, scale);
}

int read_grid_binary(const char* path, grid_header& h, double* values, std::size_t capacity,
                     int scale) {
    return read_binary_rows(path, h, grid_rows{0, -1, values, capacity}, scale);
}

int read_grid_rows(const char* path, int kind, grid_header& h, const grid_rows& want, int scale) {
    if (want.first < 0 || (want.end >= 0 && want.end < want.first)) {
        std::fprintf(stderr, "PELAGO: rows %d to %d of grid %s are no range of rows\n", want.first,
                     want.end, path);
        return -1;
    }
    return kind == 1 ? read_binary_rows(path, h, want, scale) : read_ascii_rows(path, h, want, scale);
}


int read_grid_ascii(const char* path, grid_header& h, std::vector<double>& values, int scale) {
    return read_grid_ascii(path, h, values.data(), values.size(), scale);
}

int read_grid_binary(const char* path, grid_header& h, std::vector<double>& values, int scale) {
    return read_grid_binary(path, h, values.data(), values.size(), scale);
}

blank_nodes find_blank_nodes(const double* values, std::size_t n) {
    blank_nodes b;
    for (std::size_t k = 0; k < n; ++k) {
        if (!is_blank_value(values[k])) continue;
        if (b.count++ == 0) b.first = k;
    }
    return b;
}

int refuse_blank_nodes(const char* path, const grid_header& h, const double* values) {
    const std::size_t nx = static_cast<std::size_t>(h.nx);
    return refuse_blank_nodes(path, h, find_blank_nodes(values, nx * static_cast<std::size_t>(h.ny)));
}

int refuse_blank_nodes(const char* path, const grid_header& h, const blank_nodes& b) {
    const std::size_t nx = static_cast<std::size_t>(h.nx);
    if (b.count == 0) return 0;
    const int col = static_cast<int>(b.first % nx), row = static_cast<int>(b.first / nx);
    const double x = h.x_min + col * ((h.x_max - h.x_min) / (h.nx - 1));
    const double y = h.y_min + row * ((h.y_max - h.y_min) / (h.ny - 1));
    std::fprintf(stderr,
                 "PELAGO: Grid %s has %zu node%s without a value (NaN, infinite or blanked with "
                 "1.70141e38), the first at column %d, row %d (x = %.10g, y = %.10g)\n",
                 path, b.count, b.count == 1 ? "" : "s", col, row, x, y);
    return -1;
}

std::size_t zero_blank_nodes(double* values, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k)
        if (is_blank_value(values[k])) values[k] = 0.0, ++count;
    return count;
}

int check_grid_file_size(const char* path, const grid_header& h, int kind) {
    // A raster of another format was read whole by its own probe.
    if (kind != 0 && kind != 1) return 0;
    struct stat st{};
    if (stat(path, &st) != 0) {
        std::fprintf(stderr, "PELAGO: Unable to read file %s - exiting\n", path);
        return -1;
    }
    const std::size_t want = static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
    const unsigned long long size = static_cast<unsigned long long>(st.st_size);
    if (kind == 1) {
        const unsigned long long have = size < sizeof(surfer6_header) ? 0 : (size - sizeof(surfer6_header)) / 4;
        if (have >= want) return 0;
        report_short_grid(path, static_cast<std::size_t>(have), want);
        return -1;
    }
    // Each value of an ASCII grid takes at least one character and one
    // separator; only a file too short for that bound is counted token by
    // token, and it is then small beside the count its header claims.
    if ((size + 1) / 2 >= want) return 0;
    c_file file(std::fopen(path, "rb"));
    if (!file.f) {
        report_unreadable(path);
        return -1;
    }
    line_reader lines;
    for (int k = 0; k < 5; ++k)
        if (!lines.next(file.f)) break;
    std::size_t have = 0;
    bool in_token = false;
    for (int ch; (ch = std::fgetc(file.f)) != EOF;) {
        const bool sep = is_value_separator(static_cast<char>(ch));
        if (!sep && !in_token) ++have;
        in_token = !sep;
    }
    if (have >= want) return 0;
    report_short_grid(path, have, want);
    return -1;
}

int write_grid_binary(const char* path, double x_min, double y_min, double x_inc, double y_inc,
                      int col_first, int row_first, int col_end, int row_end, int row_stride,
                      const float* values) {
    const long ncols = static_cast<long>(col_end) - col_first;
    const long nrows = static_cast<long>(row_end) - row_first;
    if (!values || col_first < 0 || row_first < 0 || row_stride < col_end || ncols < 1 ||
        nrows < 1 || ncols > max_nodes_per_side || nrows > max_nodes_per_side) {
        std::fprintf(stderr,
                     "PELAGO: Cannot write grid %s: block of columns %d to %d and rows %d to %d "
                     "(row stride %d) is empty, larger than 32767 nodes a side or outside the "
                     "array\n",
                     path, col_first, col_end - 1, row_first, row_end - 1, row_stride);
        return -1;
    }

    // The grid is written under a temporary name in its own directory and
    // renamed once complete: a grid cut short by a full disk or a stopped
    // run never appears under its final name, and a write that fails leaves
    // an existing file under that name as it was.
    // A device or a pipe under the name (/dev/stdout) is written in place.
    const bool special = is_special_file(path);
    std::string tmp;
    const int fd = special ? open(path, O_WRONLY | O_TRUNC) : create_staged(path, tmp);
    if (fd < 0) {
        std::fprintf(stderr, "Fatal Error: Could not create file %s! (%s)\n", path,
                     std::strerror(errno));
        return -1;
    }

    // Rows are handed to stdio whole; a larger buffer keeps small rows from
    // turning into one system call each. Declared before the file so that it
    // outlives the final flush.
    std::vector<char> io_buf(std::size_t{1} << 18);
    c_file file(fdopen(fd, "wb"));
    if (!file.f) {
        const int err = errno;
        close(fd);
        if (!special) unlink(tmp.c_str());
        std::fprintf(stderr, "Fatal Error: Could not create file %s! (%s)\n", path,
                     std::strerror(err));
        return -1;
    }
    std::setvbuf(file.f, io_buf.data(), _IOFBF, io_buf.size());

    const std::size_t stride = static_cast<std::size_t>(row_stride);
    const std::size_t c0 = static_cast<std::size_t>(col_first);
    const std::size_t nc = static_cast<std::size_t>(ncols);

    // Range in 32-bit arithmetic; a NaN compares false both ways and never
    // replaces a bound, so an all-NaN block keeps the starting values.
    float lo = FLT_MAX, hi = -FLT_MAX;
    for (int r = row_first; r < row_end; ++r) {
        const float* v = values + static_cast<std::size_t>(r) * stride + c0;
        for (std::size_t c = 0; c < nc; ++c) {
            lo = v[c] < lo ? v[c] : lo;
            hi = v[c] > hi ? v[c] : hi;
        }
    }

    surfer6_header h{};
    std::memcpy(h.id, "DSBB", 4);
    h.nx = static_cast<int16_t>(ncols);
    h.ny = static_cast<int16_t>(nrows);
    h.x_min = x_min;
    h.x_max = x_min + (h.nx - 1) * x_inc;
    h.y_min = y_min;
    h.y_max = y_min + (h.ny - 1) * y_inc;
    h.z_min = static_cast<double>(lo);
    h.z_max = static_cast<double>(hi);

    int err = 0;
    bool ok = std::fwrite(&h, sizeof h, 1, file.f) == 1;
    for (int r = row_first; ok && r < row_end; ++r) {
        const float* v = values + static_cast<std::size_t>(r) * stride + c0;
        ok = std::fwrite(v, sizeof(float), nc, file.f) == nc;
    }
    if (!ok) err = errno;
    // The close flushes the last rows: a full disk may show only there.
    if (file.close() != 0 && ok) ok = false, err = errno;
    // A directory or a protected file in the way shows at the rename.
    if (ok && !special && (err = commit_staged(tmp, path)) != 0) ok = false;
    if (!ok) {
        if (!special) unlink(tmp.c_str());
        std::fprintf(stderr, "Fatal Error: Error writing file %s! (%s)\n", path,
                     std::strerror(err != 0 ? err : EIO));
        return -1;
    }
    return 0;
}

}  // namespace pelago
