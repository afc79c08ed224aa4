// Stopping a run from outside: SIGINT, SIGTERM and SIGHUP ask the run to stop
// at the end of the cycle under way, so that every product is finished and
// closed with what it holds; a second signal ends the process at once (the
// handler is reset to the default action when it first runs). The signal is
// kept in the one process-wide flag a handler may set.
#pragma once

namespace pelago {

// Installs the handler for SIGINT, SIGTERM and SIGHUP.
void install_stop_handlers();

// The signal that asked for a stop, or 0.
int stop_requested();

// Asks for a stop as if signal sig had arrived (a process of a prism matrix
// told by process 0 that the run stops); the handlers stay as they are.
void request_stop(int sig);

// Exit status of a run stopped by signal sig: 128 + sig.
inline int stop_status(int sig) { return 128 + sig; }

}  // namespace pelago
