// Questions to the file system about the files a run is going to write.
#pragma once

#include <string>

namespace pelago {

// True when `path` could be created (or replaced) by this process, without
// creating it: the file is writable, or it does not exist and its directory
// is writable.
bool can_create_file(const std::string& path);

}  // namespace pelago
