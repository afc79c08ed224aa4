// The command line as every netCDF product stores it, in its "History"
// attribute: the program name and every argument, each followed by one blank.
#pragma once

#include <string>

#include "driver/run_config.h"

namespace pelago {

inline constexpr int MAX_CMD_LINE = 511;  // cmd_line with its trailing blanks

// The text of argv[0..argc-1], each followed by one blank.
std::string command_line_text(int argc, char** argv);

// A cmd_line longer than MAX_CMD_LINE characters (never truncated) is an
// error: one line printed, one error counted, cmd_line emptied, -1.
// 0 otherwise.
int check_command_line_length(run_config& cfg);

}  // namespace pelago
