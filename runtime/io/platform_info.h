// What the language learns about the machine and the process: the OS
// description of os-info, the raw command line, the environment as a
// map!, and a one-line type guard.
#pragma once

#include "runtime/core/cell.h"

namespace kiv::platform_info {

// A new object! [name arch version build] pushed: the distribution's
// name (a string!), the processor architecture (a word! bound to the
// global context), the kernel version (a 3-byte tuple!) and the build
// number (an integer!).
Cell* push_os_info();

// The command line as one string!, each item quoted when it would not
// read back as one, pushed.
Cell* get_command_line();

// Every environment variable as a map! of strings, pushed.
Cell* get_environment();

// Raises script/invalid-arg with [value] unless its type is [type].
void check_type(const Cell& value, int type);

}  // namespace kiv::platform_info
