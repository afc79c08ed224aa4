/*
 * Builds the stored command line and rejects an overlong one whole, counting the error in the
 * configuration.
 */
#include "driver/history.h"

#include <cstdio>

namespace pelago {

std::string command_line_text(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        line += argv[i];
        line += ' ';
    }
    return line;
}

int check_command_line_length(run_config& cfg) {
    // Exactly 511 characters, the last blank included, still pass.
    if (cfg.cmd_line.size() <= static_cast<std::size_t>(MAX_CMD_LINE)) return 0;
    std::fprintf(stderr, "PELAGO: Error, the command line is longer than %d characters.\n",
                 MAX_CMD_LINE);
    cfg.error_count++;
    cfg.cmd_line.clear();
    return -1;
}

}  // namespace pelago
