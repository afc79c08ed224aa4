// The run driver: command line, setup, time loop, end of the run.
#pragma once

namespace pelago {

// Runs the program for one command line; returns the process exit status.
int driver_main(int argc, char** argv);

}  // namespace pelago
