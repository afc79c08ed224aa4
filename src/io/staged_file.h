// Files written under a temporary name beside their final one and renamed
// once complete: a product cut short (a full disk, a stopped or killed run)
// never appears under its final name, and a write that fails leaves an
// existing file under that name untouched.
#pragma once

#include <string>

namespace pelago {

// Creates "<path>.partXXXXXX" in the directory of path, with the permissions
// a plain create would give (0666 less the umask). Returns its descriptor and
// sets temp, or -1 with errno set.
int create_staged(const std::string& path, std::string& temp);

// Renames temp to path. 0, or the errno of the failed rename (temp is then
// removed).
int commit_staged(const std::string& temp, const std::string& path);

// True when path names an existing device, pipe or socket (such as
// /dev/stdout), which is written in place rather than staged.
bool is_special_file(const std::string& path);

}  // namespace pelago
