// The library's routines: C++ functions reached from Kiv code as routine!
// values, from the one table routines.def.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::routines {

#define KIV_ROUTINE(ident, name, spec) void ident() __attribute__((weak));
#include "library/routines.def"
#undef KIV_ROUTINE

using RoutineFn = void (*)();
// The routine of table entry [index] (1-based), or null.
RoutineFn at(int32_t index);
// The 1-based index of the entry named [name], or 0.
int32_t find(const char* name);
// Pushes a new routine! value for entry [index] (1-based). May collect.
Cell* push_value(int32_t index);
// Makes the routine! value of every entry and sets its global word. An
// entry whose name is a path (system/state/GC/active?) belongs to a field
// of an object that the library builds: it gets no global word, and the
// library fetches its value through boot-service.
void make_values();

}  // namespace kiv::routines
