// The run driver: command line, setup, time loop, end of the run.
#pragma once

namespace pelago {

// Exit status -1 as the shell sees it.
constexpr int EXIT_FAILED = 255;
// The run went to its end but lost products (each named in its last line).
constexpr int EXIT_LOST_PRODUCTS = 2;

// Runs the program for one command line; returns the process exit status.
int driver_main(int argc, char** argv);

}  // namespace pelago
