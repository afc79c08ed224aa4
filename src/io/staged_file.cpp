/*
 * Creates a uniquely named file beside the target, which the caller fills and closes before the
 * rename.
 */
#include "io/staged_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pelago {

int create_staged(const std::string& path, std::string& temp) {
    temp = path + ".partXXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        temp.clear();
        return -1;
    }
    // mkstemp creates the file for its owner only.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so the old one goes back.
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);
    return fd;
}

int commit_staged(const std::string& temp, const std::string& path) {
    if (std::rename(temp.c_str(), path.c_str()) == 0) return 0;
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    unlink(temp.c_str());
    return err;
}

bool is_special_file(const std::string& path) {
    struct stat st {};
    // A missing path gives false and is staged.
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace pelago
