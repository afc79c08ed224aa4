/*
 * Runs the two subcommands that work on a stored Green's-function file: one superposes the unit
 * responses for a given slip, the other finds the slip from observed records. Both open the file
 * first, because its prism matrix and gauge count decide what the text inputs must look like. The
 * results then go to a table and a netCDF file, or to standard output. Each step reports its own
 * failure and returns non-zero, which ends the command with -1.
 */
#include "greens/commands.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "greens/fit.h"
#include "greens/greens_file.h"

namespace pelago {

namespace {

// The formats described here are the ones read_slip_file and read_observed_file accept, so text
// and readers must change together. In prism order with 5 columns, row 2 and column 3 make prism
// 13.
const char* const usage_text =
    "pelago-greens: combine and invert the Green's-function file of a prism matrix\n"
    "usage: pelago-greens combine <greens.nc> <slip.txt> <out_stem>\n"
    "       pelago-greens fit <greens.nc> <observed.txt>\n"
    "\tcombine  gauge series of the source that lifts every prism by its slip (m),\n"
    "\t         by linear superposition of the stored unit responses; writes\n"
    "\t         <out_stem>.dat (text table) and <out_stem>.nc (maregraph netCDF).\n"
    "\tfit      non-negative slip per prism that best fits observed gauge records in\n"
    "\t         the least-squares sense; prints the slip matrix, the residual and the\n"
    "\t         fitted series on standard output.\n"
    "\t<slip.txt>      rows lines of cols values, the southern row of prisms first, each\n"
    "\t                from west to east; or rows*cols lines of one value in prism order\n"
    "\t                (row*cols + col). '#' starts a comment.\n"
    "\t<observed.txt>  one line per instant: the time (s) and one value (m) per gauge, in\n"
    "\t                the gauge order of the file; lines starting with '#' or '>' are\n"
    "\t                skipped, so a maregraph table of pelago reads as is. The records\n"
    "\t                are resampled linearly to the file's sample times; samples outside\n"
    "\t                the observed span are left out of the fit.\n";

// Arguments are joined without quoting and each is followed by a blank, the last one too. The text
// is stored with the netCDF output.
std::string command_line(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        line += argv[i];
        line += ' ';
    }
    return line;
}

int write_table_file(const std::string& path, const green_file& f,
                     const std::vector<double>& series) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "pelago-greens: cannot create %s\n", path.c_str());
        return -1;
    }
    write_series_table(out, f, series);
    // The error flag must be read before fclose, after which the stream is gone. The fclose result
    // counts as well, because buffered text may reach the disk only then; it stands first in the
    // condition so that the file is closed in either case.
    const bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0 || failed) {
        std::fprintf(stderr, "pelago-greens: cannot write %s\n", path.c_str());
        return -1;
    }
    return 0;
}

// True (after a message) when writing `out` would replace one of the inputs.
bool replaces_input(const std::string& out, const std::vector<std::string>& inputs) {
    for (const auto& in : inputs) {
        std::error_code ec;
        // This compares the files themselves and not the spelling of the paths, so a link or
        // "./a.nc" is recognised. An output that does not exist yet gives false or an error code,
        // and both count as no clash.
        if (std::filesystem::equivalent(out, in, ec) && !ec) {
            std::fprintf(stderr, "pelago-greens: the output %s would replace the input %s\n",
                         out.c_str(), in.c_str());
            return true;
        }
    }
    return false;
}

int combine_command(const std::string& greens, const std::string& slip_file,
                    const std::string& stem, const std::string& cmd_line) {
    // Both names are checked before either file is created. With the stem "run", a
    // Green's-function file named run.nc would otherwise be overwritten by the second output.
    if (replaces_input(stem + ".dat", {greens, slip_file}) ||
        replaces_input(stem + ".nc", {greens, slip_file}))
        return -1;
    green_file f;
    if (open_green_file(greens, f)) return -1;
    std::vector<double> slip, series;
    if (read_slip_file(slip_file, f.rows, f.cols, slip)) return -1;
    if (combine_rows(f, slip, series)) return -1;
    // The table is written first and stays on disk if the netCDF file then fails.
    if (write_table_file(stem + ".dat", f, series)) return -1;
    return write_series_nc(stem + ".nc", f, series, cmd_line);
}

// Nothing is printed on standard output here until the fit has succeeded, so a failed run does not
// leave half a result in a redirected file.
int fit_command(const std::string& greens, const std::string& observed) {
    green_file f;
    if (open_green_file(greens, f)) return -1;
    observed_records obs;
    std::vector<std::size_t> used;
    std::vector<double> data;
    if (read_observed_file(observed, f.G, obs) || resample_observed(f, obs, used, data)) return -1;
    fit_result r;
    if (fit_slip(f, used, data, r)) return -1;
    if (r.unseen > 0)
        std::fprintf(stderr,
                     "pelago-greens: %zu of the %zu prisms reach no gauge at the observed "
                     "samples; their slip is set to 0\n",
                     r.unseen, f.prisms());

    // The header lines can use used.front() and used.back() because resample_observed refuses a
    // selection without samples.
    std::printf("# Green's functions: %s (%d x %d prisms, %zu gauges, %zu samples)\n",
                greens.c_str(), f.rows, f.cols, f.G, f.K);
    std::printf("# Observed records: %s (%zu of the %zu samples fitted, t = %.3f .. %.3f s)\n",
                observed.c_str(), used.size(), f.K, f.time[used.front()], f.time[used.back()]);
    std::printf("# Slip (m), %d rows x %d cols of prisms, southern row first, west to east\n",
                f.rows, f.cols);
    // The slip lines have the matrix layout that read_slip_file accepts, so they can be copied
    // into a slip file for combine, rounded to six digits.
    for (int row = 0; row < f.rows; ++row) {
        for (int col = 0; col < f.cols; ++col)
            std::printf(col ? "\t%.6g" : "%.6g",
                        r.slip[static_cast<std::size_t>(row) * f.cols + col]);
        std::printf("\n");
    }
    if (std::isnan(r.relative))
        std::printf("# Residual: RMS = %.6g m, relative = n/a (the observed values are all 0)\n",
                    r.rms);
    else
        std::printf("# Residual: RMS = %.6g m, relative = %.6g\n", r.rms, r.relative);
    std::printf("# Fitted series\n");
    write_series_table(stdout, f, r.series);
    // Flushing here brings a late write error, such as a full disk, into the exit status instead
    // of losing it when the process ends.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "pelago-greens: cannot write the results on standard output\n");
        return -1;
    }
    return 0;
}

}  // namespace

int greens_main(int argc, char** argv) {
    // The count is tested first, so argv[1] is not read when there is no argument.
    if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
        std::fputs(usage_text, stderr);
        return 0;
    }
    const std::string cmd = argv[1];
    // argc includes the program name and the subcommand, so three operands make 5 and the two of
    // fit make 4.
    if (cmd == "combine" && argc == 5)
        return combine_command(argv[2], argv[3], argv[4], command_line(argc, argv));
    if (cmd == "fit" && argc == 4) return fit_command(argv[2], argv[3]);
    std::fputs(usage_text, stderr);
    if (cmd == "combine" || cmd == "fit")
        std::fprintf(stderr, "pelago-greens: wrong number of arguments for %s\n", cmd.c_str());
    else
        std::fprintf(stderr, "pelago-greens: unknown command \"%s\"\n", cmd.c_str());
    return -1;
}

}  // namespace pelago
