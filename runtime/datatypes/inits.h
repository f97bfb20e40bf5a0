// The init routine of every datatype built so far; a type without one is
// registered with its name and no actions.
#pragma once

#include "runtime/core/cell.h"

namespace kiv {
using InitFn = void (*)();
InitFn type_init(TypeId id);
}  // namespace kiv
