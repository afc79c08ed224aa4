#include "driver/stop_signal.h"

#include <csignal>
#include <initializer_list>

namespace pelago {

namespace {

// Set by the handler, read between cycles.
volatile std::sig_atomic_t g_stop_signal = 0;

// The first of the three signals asks for the stop; from then on any of them
// takes its default action and ends the process at once.
extern "C" void on_stop_signal(int sig) {
    g_stop_signal = sig;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    sigaction(SIGHUP, &dfl, nullptr);
}

}  // namespace

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Interrupted writes resume.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int stop_requested() { return g_stop_signal; }

void request_stop(int sig) {
    if (g_stop_signal == 0) g_stop_signal = sig;
}

}  // namespace pelago
