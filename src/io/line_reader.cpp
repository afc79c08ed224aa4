/*
 * Gathers characters up to '\n'; a last line without one still counts if nonempty.
 */
#include "io/line_reader.h"

namespace pelago {

bool read_line(std::FILE* f, std::string& line) {
    line.clear();
    int ch;
    while ((ch = std::getc(f)) != EOF) {
        if (ch == '\n') return true;
        line.push_back(static_cast<char>(ch));
    }
    return !line.empty();
}

}  // namespace pelago
