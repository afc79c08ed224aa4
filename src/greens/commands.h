// The pelago-greens command: combine and fit on stored Green's-function files.
#pragma once

namespace pelago {

// Entry point of pelago-greens. Without arguments (or with -h) prints the
// usage text on standard error and returns 0; returns 0 after a command that
// succeeded, -1 after one "pelago-greens: ..." message otherwise.
int greens_main(int argc, char** argv);

}  // namespace pelago
