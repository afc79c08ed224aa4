#include "output/text_table.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelago {

namespace {

// Truncates fd just after the last newline among the first `size` bytes of
// the same file read through rd.
int cut_after_last_newline(int fd, int rd, off_t size) {
    off_t end = size;
    char buf[4096];
    while (end > 0) {
        const off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
        const ssize_t got = pread(rd, buf, static_cast<std::size_t>(end - start), start);
        if (got < 0) return -1;
        if (got < end - start) break;  // shorter than its size: cut at what was read
        for (ssize_t i = got - 1; i >= 0; --i)
            if (buf[i] == '\n') return ftruncate(fd, start + i + 1);
        end = start;
    }
    return ftruncate(fd, 0);
}
void fail(std::FILE* f, const std::string& path, bool& failed, int err) {
    failed = true;
    std::fprintf(stderr, "PELAGO: Error writing file %s (%s); it keeps its complete lines only\n",
                 path.c_str(), std::strerror(err != 0 ? err : EIO));
    // What stdio still holds would land after the cut when the file is closed.
    __fpurge(f);
    if (cut_to_last_line(fileno(f), path) != 0)
        std::fprintf(stderr, "PELAGO: could not cut %s back to its last whole line (%s)\n",
                     path.c_str(), std::strerror(errno));
}

}  // namespace

int cut_to_last_line(int fd, const std::string& path) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    // The table is open for appending only: it is read through a descriptor
    // of its own.
    const int rd = open(path.c_str(), O_RDONLY);
    if (rd < 0) return -1;
    const int rc = cut_after_last_newline(fd, rd, st.st_size);
    const int err = errno;
    close(rd);
    errno = err;
    return rc;
}

int check_table(std::FILE* f, const std::string& path, bool flush, bool& failed) {
    if (!f || failed) return -1;
    errno = 0;
    if ((flush && std::fflush(f) != 0) || std::ferror(f)) {
        const int err = errno;
        fail(f, path, failed, err);
        return -1;
    }
    return 0;
}

int close_table(std::FILE*& f, const std::string& path, bool& failed) {
    if (!f) return failed ? -1 : 0;
    if (!failed) (void)check_table(f, path, true, failed);
    // The close itself can still fail; cut the file through a descriptor of
    // its own, which outlives the stream.
    const int fd = dup(fileno(f));
    errno = 0;
    if (std::fclose(f) != 0 && !failed) {
        const int err = errno;
        failed = true;
        std::fprintf(stderr,
                     "PELAGO: Error writing file %s (%s); it keeps its complete lines only\n",
                     path.c_str(), std::strerror(err != 0 ? err : EIO));
        if (fd >= 0) (void)cut_to_last_line(fd, path);
    }
    if (fd >= 0) close(fd);
    f = nullptr;
    return failed ? -1 : 0;
}

}  // namespace pelago
