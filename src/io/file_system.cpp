/*
 * Judges from the file's mode and access rights alone whether a path could be written, so asking
 * leaves nothing on disk.
 */
#include "io/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

namespace pelago {

bool can_create_file(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode) && access(path.c_str(), W_OK) == 0;
    // Without a slash the current directory is tested; "/a" tests the root.
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace pelago
