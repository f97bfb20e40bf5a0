// Running Kiv code from the command line: a script file, or a plain
// read-eval-print loop on standard input and output.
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

// Runs a script file; answers the process exit status.
int run_file(const char* path);

// Reads lines from standard input, evaluates them and prints results,
// until the input ends. Answers the exit status.
int repl(bool banner);

}  // namespace kiv::script
