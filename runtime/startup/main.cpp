// The executable's entry point: everything runs in startup::entry.
#include "runtime/startup/startup.h"

int main(int argc, char** argv) { return kiv::startup::entry(argc, argv); }
