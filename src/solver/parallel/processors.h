// Number of processors available to the run: the default worker count of the
// row-band fan-outs and the cap of -x.
#pragma once

namespace pelago {

// The value of NUMBER_OF_PROCESSORS when it is set, read as a decimal number
// ("%d": leading blanks and a sign allowed, digits up to the first other
// character); 1 when it does not start with a number, and never below 1.
// When the variable is not set: the number of processors this process may run
// on (its affinity mask), else the hardware thread count, else 1.
int processor_count();

}  // namespace pelago
