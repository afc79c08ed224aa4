// Helpers shared by the test programs: scratch directories, running the
// pelago executable, small grid files.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testutil {

// A fresh empty directory under the system temp dir, removed by the destructor.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

struct run_result {
    int status = -1;      // exit status as a shell sees it (0..255), -1 if killed
    std::string err;      // everything written to standard error
    std::string out;      // everything written to standard output
};

// Runs the pelago executable with the given arguments in directory cwd.
run_result run_pelago(const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& env = {});

// Runs a shell command, capturing its standard output; status as for run_pelago.
run_result run_shell(const std::string& cmd);

// How many times `what` occurs in `text` (overlaps counted).
inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A word for a shell command line (the test paths hold no quote).
inline std::string shell_word(const std::string& s) { return "'" + s + "'"; }

// A shell command that starts launch (an mpirun line) in the background with
// its standard error in err.txt, waits until err.txt holds line (or the job
// has ended), sends SIGTERM to the process of rank 1 alone and prints the
// job's exit status.
inline std::string term_rank_one_when(const std::string& launch, const std::string& line) {
    return launch + " 2>err.txt & m=$!; until grep -q " + shell_word(line) +
           " err.txt 2>/dev/null; do kill -0 $m 2>/dev/null || break; sleep 0.05; done; "
           "for k in $(ps -o pid= --ppid $m); do "
           "tr '\\0' '\\n' < /proc/$k/environ | grep -qx OMPI_COMM_WORLD_RANK=1 && kill -TERM $k; "
           "done; wait $m; echo $?";
}

bool file_exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Writes a Surfer 6 ASCII grid (row 0 = south) with the given values.
void write_ascii_grid(const std::string& path, int nx, int ny, double x_min, double x_max,
                      double y_min, double y_max, const std::vector<double>& v);

}  // namespace testutil
