// Helpers shared by the libFuzzer targets: a scratch file per process (in
// memory under /dev/shm when it exists) that the readers are pointed at, and
// a check that stops the run with a sanitizer-style summary line.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace fuzzutil {

// The scratch files of this process, removed when it exits normally (a
// crash leaves them, next to the input that caused it).
inline std::vector<std::string>& scratch_files() {
    static std::vector<std::string> files;
    static const bool registered = std::atexit([] {
        for (const std::string& f : scratch_files()) std::remove(f.c_str());
    }) == 0;
    (void)registered;
    return files;
}

// A fresh file name private to this process; removed when the process ends.
inline std::string make_scratch(const char* tag) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
    if (!dir) dir = std::getenv("TMPDIR");
    if (!dir) dir = "/tmp";
    std::string tmpl = std::string(dir) + "/pelago-fuzz-" + tag + "-XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        std::perror("pelago fuzz: mkstemp");
        std::abort();
    }
    close(fd);
    scratch_files().push_back(tmpl);
    return tmpl;
}

// Replaces the file's contents by the fuzz input.
inline void write_file(const std::string& path, const uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
        std::perror("pelago fuzz: cannot write the scratch file");
        std::abort();
    }
}

// A broken invariant is reported like a sanitizer finding and ends the run,
// so libFuzzer keeps the input that caused it.
inline void check(bool ok, const char* what) {
    if (ok) return;
    __sanitizer_report_error_summary(what);
    std::abort();
}

}  // namespace fuzzutil
