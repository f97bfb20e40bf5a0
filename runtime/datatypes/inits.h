// The registration routine of every datatype, generated from the datatype
// table: `kiv::init_type_<ident>()` (init_type_block, init_type_char_ ...).
// A datatype's unit defines its routine; a type whose unit is not built
// yet is registered with its name and no actions. The declarations are
// weak so that a missing routine reads as null.
#pragma once

#include "runtime/core/cell.h"

namespace kiv {

#define KIV_TYPE(ident, name, id, parent, marks) void init_type_##ident() __attribute__((weak));
#include "runtime/core/types.def"
#undef KIV_TYPE

using InitFn = void (*)();
InitFn type_init(TypeId id);

}  // namespace kiv
