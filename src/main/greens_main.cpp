// Entry point of pelago-greens, the companion command for Green's-function files.
#include "greens/commands.h"

int main(int argc, char** argv) { return pelago::greens_main(argc, argv); }
