#include "driver/run.h"

namespace pelago {

// Placeholder until the setup sequence and time loop are wired in.
int driver_main(int, char**) { return 0; }

}  // namespace pelago
