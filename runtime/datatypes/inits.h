// The registration routine of every datatype, generated from the datatype
// table: `kiv::init_type_<ident>()` (init_type_block, init_type_char_ ...).
// Every type's unit defines its routine, and type_init() names each one,
// so a missing or misspelt routine fails to link.
#pragma once

#include "runtime/core/cell.h"

namespace kiv {

#define KIV_TYPE(ident, name, id, parent, marks) void init_type_##ident();
#include "runtime/core/types.def"
#undef KIV_TYPE

using InitFn = void (*)();
// The registration routine of type [id]; null for an id of no type.
InitFn type_init(TypeId id);

}  // namespace kiv
