// tag!: text between angle brackets (<a href>), stored without them in a
// string! buffer. Everything but its text form comes from string!; random,
// sort and trim are not supported.
#pragma once

#include "runtime/core/cell.h"

namespace kiv::tag {

// A copy of [value] pushed on the data stack.
Cell* push(const Cell& value);

}  // namespace kiv::tag
