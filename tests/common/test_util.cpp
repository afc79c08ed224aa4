/*
 * Runs programs through the shell for the tests and handles the files around them. A run goes from
 * quoted arguments to one command line, then to a shell whose two output streams land in a scratch
 * directory, are read back and vanish with it. After a pelago run the working directory may also
 * be copied to an archive, before the caller can delete it.
 */
#include "common/test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace testutil {

namespace fs = std::filesystem;

temp_dir::temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "pelago_test_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
}

namespace {
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // A single quote cannot stand inside single quotes, so the text is closed, an escaped
        // quote added and the text reopened: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// With PELAGO_TEST_ARCHIVE set, every file a run leaves in its directory is
// copied to <archive>/<test>/<run number>/, so that the whole suite run with
// two solver paths can be compared file by file (scripts/compare-solvers.sh).
void archive_run(const std::string& cwd) {
    const char* root = std::getenv("PELAGO_TEST_ARCHIVE");
    if (!root || !*root) return;
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = t ? std::string(t->test_suite_name()) + "." + t->name() : "outside";
    for (char& ch : name)
        if (ch == '/') ch = '_';
    // The counter lives as long as the process, so several runs within one test go to 0, 1, 2 and
    // so on.
    static std::map<std::string, int> runs;
    const fs::path dir = fs::path(root) / name / std::to_string(runs[name]++);
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const auto& e : fs::directory_iterator(cwd, ec))
        if (e.is_regular_file()) fs::copy_file(e.path(), dir / e.path().filename(), ec);
}
}  // namespace

run_result run_shell(const std::string& cmd) {
    temp_dir t;
    std::string errf = t.file("stderr"), outf = t.file("stdout");
    // The parentheses make the redirections cover a compound command as a whole, such as cd
    // followed by the program.
    std::string full = "( " + cmd + " ) >" + quote(outf) + " 2>" + quote(errf) + " </dev/null";
    int rc = std::system(full.c_str());
    run_result r;
    // A shell ended by a signal leaves status at -1.
    if (WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
    r.err = read_file(errf);
    r.out = read_file(outf);
    return r;
}

run_result run_pelago(const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& env) {
    std::string cmd = "cd " + quote(cwd) + " && ";
    // Environment entries stay unquoted so that the shell reads NAME=value as an assignment; a
    // value with blanks must come already quoted.
    for (const auto& e : env) cmd += e + " ";
    cmd += quote(PELAGO_EXE);
    for (const auto& a : args) cmd += " " + quote(a);
    run_result r = run_shell(cmd);
    archive_run(cwd);
    return r;
}

bool file_exists(const std::string& path) { return fs::exists(path); }

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

void write_ascii_grid(const std::string& path, int nx, int ny, double x_min, double x_max,
                      double y_min, double y_max, const std::vector<double>& v) {
    // The values must not be empty, since the minimum is dereferenced at once.
    double zmin = *std::min_element(v.begin(), v.end());
    double zmax = *std::max_element(v.begin(), v.end());
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    // Seventeen significant digits bring each double back unchanged when read.
    std::fprintf(f, "DSAA\n%d %d\n%.17g %.17g\n%.17g %.17g\n%.17g %.17g\n", nx, ny, x_min, x_max,
                 y_min, y_max, zmin, zmax);
    for (int r = 0; r < ny; ++r) {
        for (int c = 0; c < nx; ++c) std::fprintf(f, "%.17g ", v[static_cast<size_t>(r) * nx + c]);
        std::fprintf(f, "\n");
    }
    std::fclose(f);
}

}  // namespace testutil
