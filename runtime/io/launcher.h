// The process launcher behind `call`: turns the command and the /input,
// /output and /error values into launch records for the platform layer,
// runs the child, and puts what it wrote back into the given string! or
// binary! values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/cell.h"

namespace kiv::launcher {

// Runs [cmd] (string! or file!, from its position); [in], [out] and [err]
// are null when not redirected. Answers the exit status when waiting (any
// redirection forces it), the process id otherwise, or -1 when the
// process or a redirection file could not be opened. /console raises
// internal/not-done; /show has no effect on this host.
int64_t run(Cell* cmd, bool wait, bool show, bool console, bool shell, Cell* in, Cell* out, Cell* err);

// The words of a command line: blanks separate them, double or single
// quotes group blanks into a word (the quotes themselves are dropped),
// and nothing else is interpreted.
std::vector<std::string> split_words(std::string_view text);

}  // namespace kiv::launcher
