// ref!: text written after an at sign (@name), stored without it in a
// string! buffer. It molds with the at sign and forms without it; random,
// eval-path, append, sort and trim are not supported.
#pragma once

#include "runtime/core/cell.h"

namespace kiv::ref {

// A copy of [value] pushed on the data stack.
Cell* push(const Cell& value);

}  // namespace kiv::ref
