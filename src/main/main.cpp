// Entry point: everything happens in the run driver.
#include "driver/run.h"

int main(int argc, char** argv) { return pelago::driver_main(argc, argv); }
