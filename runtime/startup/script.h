// The value hook of standard output and the error report used before the
// console runs (the console itself is library code, library/console.kiv).
#pragma once

#include <string>

#include "runtime/core/error.h"

namespace kiv::script {

// Prints every formed value on standard output (the value hook used when
// no console is attached).
void install_stdout_print();

// The report of an error: "*** <title>: <message>" and the Where and Near
// lines.
std::string format_error(const KivError& e);

}  // namespace kiv::script
