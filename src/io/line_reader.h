// Reading the text input files (location files, the boundary-condition file)
// line by line: an owned FILE handle and a reader of whole lines.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace pelago {

struct file_closer {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
// A FILE that is closed when its owner goes.
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Reads one whole line, without its '\n', however long it is (a long line is
// never split into several). False at the end of the file when nothing is
// left (a file ending in '\n' has no empty line after it).
bool read_line(std::FILE* f, std::string& line);

// A line beginning with '#'.
inline bool is_comment(const std::string& line) { return !line.empty() && line[0] == '#'; }

}  // namespace pelago
