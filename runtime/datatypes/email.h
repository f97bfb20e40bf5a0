// email!: text holding an at sign (user@host), stored whole in a string!
// buffer. It molds as its bare text and reaches its user and host parts
// through paths (e/user, e/host: read as new strings, set in place);
// random, sort and trim are not supported.
#pragma once

#include "runtime/core/cell.h"

namespace kiv::email {

// A copy of [value] pushed on the data stack.
Cell* push(const Cell& value);

}  // namespace kiv::email
