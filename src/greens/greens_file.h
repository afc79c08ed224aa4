// Reading a stored Green's-function file and the text inputs of the
// companion command, and writing the gauge series of a combined source.
//
// The file holds, for a matrix of rows x cols unit prisms, one row of
// "Greens" (binIndex, TM) per prism, in prism order p = row*cols + col (row 0
// the southern row of prisms, col 0 the western column). Row p holds the
// responses of the G gauges to a 1 m uplift over prism p, gauge-major: the K
// samples of gauge 0, then those of gauge 1, ... (element g*K + q). The
// attribute "BB_inc_RC" of "Greens" carries the matrix: w, e, s, n of the
// whole matrix, the prism sizes dx, dy, then rows and cols.
//
// Every message starts with "pelago-greens: "; every procedure returns 0, or
// -1 after printing one line on standard error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace pelago {

// An open Green's-function file whose layout has been checked, with its
// gauge and time axes read; the rows of "Greens" are read on demand. The
// destructor closes the file.
struct green_file {
    std::string path;
    int ncid = -1;
    int greens = -1;              // variable id of "Greens"
    int rows = 0, cols = 0;       // prism matrix, from "BB_inc_RC"
    std::size_t G = 0, K = 0;     // gauges, samples per gauge
    std::array<double, 8> bb{};   // "BB_inc_RC"
    std::vector<double> time;     // K sample times, s
    std::vector<double> x, y;     // G gauge node coordinates
    std::vector<std::string> names;
    bool geographic = false;      // coordinates are "lonMareg"/"latMareg"

    std::size_t prisms() const { return static_cast<std::size_t>(rows) * cols; }
    std::size_t row_len() const { return G * K; }

    green_file() = default;
    green_file(const green_file&) = delete;
    green_file& operator=(const green_file&) = delete;
    ~green_file();
};

// Opens `path` and checks that it has the Green's-function layout: the
// variable "Greens" of floating type over (binIndex, TM), the dimensions
// countMareg = G > 0, time = K > 0 and TM = K*G, the variables "time" (K
// increasing values), "xMareg"/"yMareg" or "lonMareg"/"latMareg" and
// "namesMareg" (G each), and "BB_inc_RC" with 8 numbers whose rows x cols
// matrix has as many prisms as "Greens" has rows. Anything else is refused.
int open_green_file(const std::string& path, green_file& f);

// Reads row p of "Greens" (row_len() values, gauge-major) into `row`;
// refuses a row holding a value that is not finite.
int read_green_row(const green_file& f, std::size_t p, std::vector<float>& row);

// Gauge series of the source that lifts prism p by slip[p] metres, by linear
// superposition of the rows: series[g*K + q] = sum_p slip[p] * Greens[p][g*K + q].
// `slip` holds prisms() values.
int combine_rows(const green_file& f, std::span<const double> slip, std::vector<double>& series);

// Slip per prism from a text file, in one of two forms ('#' starts a comment,
// numbers are separated by blanks, tabs or commas, blank lines are skipped):
//   - the matrix: `rows` lines of `cols` values, the first line being row 0,
//     the southern row of prisms, each line from west to east;
//   - a list: rows*cols lines of one value each, in prism order.
// (With one column of prisms the two forms are the same.)
int read_slip_file(const std::string& path, int rows, int cols, std::vector<double>& slip);

// Observed gauge records: one line per observation instant, the time (s, on
// the clock of the file's sample times) followed by one value (m) per gauge
// of the file, in the file's gauge order. Lines starting with '#' or '>' and
// blank lines are skipped, so a maregraph text table written by pelago reads
// as is. Times must increase strictly.
struct observed_records {
    std::vector<double> time;    // n instants
    std::vector<double> value;   // n x G, row i = the G gauges at time[i]
};
int read_observed_file(const std::string& path, std::size_t G, observed_records& obs);

// The records resampled by linear interpolation to the file's sample times.
// Sample q is used when time[q] lies within the observed span (widened by a
// thousandth of the mean observation spacing, for tables whose times were
// rounded); `used` lists those samples in order, `data[g*used.size() + i]`
// holds gauge g at sample used[i]. Refuses records that cover no sample time.
int resample_observed(const green_file& f, const observed_records& obs,
                      std::vector<std::size_t>& used, std::vector<double>& data);

// Text table of gauge series (gauge-major, K samples per gauge), in the form
// of the maregraph table: "#\t" and the names ("%8s"), "#\t" and the x
// coordinates, "#\t" and the y coordinates, "# X\t" and "# Y\t" with the
// coordinates again ("\t%.5f" on geographic files, "\t%.2f" otherwise), then
// ">XY" and one line per sample: the time ("%.3f") and one "\t%.5f" per gauge.
// The depth line of the maregraph table is left out: the file does not store
// the depths of the gauges.
void write_series_table(std::FILE* out, const green_file& f, std::span<const double> series);

// The series as a maregraph netCDF file ("maregs" over time x count, the
// gauge coordinates and names of the Green's-function file).
int write_series_nc(const std::string& path, const green_file& f, std::span<const double> series,
                    const std::string& cmd_line);

}  // namespace pelago
