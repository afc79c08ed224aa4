#include "common/test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

namespace fs = std::filesystem;

temp_dir::temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "pelago_test_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

temp_dir::~temp_dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

namespace {
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}
}  // namespace

run_result run_shell(const std::string& cmd) {
    temp_dir t;
    std::string errf = t.file("stderr"), outf = t.file("stdout");
    std::string full = "( " + cmd + " ) >" + quote(outf) + " 2>" + quote(errf) + " </dev/null";
    int rc = std::system(full.c_str());
    run_result r;
    if (WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
    r.err = read_file(errf);
    r.out = read_file(outf);
    return r;
}

run_result run_pelago(const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& env) {
    std::string cmd = "cd " + quote(cwd) + " && ";
    for (const auto& e : env) cmd += e + " ";
    cmd += quote(PELAGO_EXE);
    for (const auto& a : args) cmd += " " + quote(a);
    return run_shell(cmd);
}

bool file_exists(const std::string& path) { return fs::exists(path); }

std::string read_file(const std::string& path) {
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
    double zmin = *std::min_element(v.begin(), v.end());
    double zmax = *std::max_element(v.begin(), v.end());
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fprintf(f, "DSAA\n%d %d\n%.17g %.17g\n%.17g %.17g\n%.17g %.17g\n", nx, ny, x_min, x_max,
                 y_min, y_max, zmin, zmax);
    for (int r = 0; r < ny; ++r) {
        for (int c = 0; c < nx; ++c) std::fprintf(f, "%.17g ", v[static_cast<size_t>(r) * nx + c]);
        std::fprintf(f, "\n");
    }
    std::fclose(f);
}

}  // namespace testutil
