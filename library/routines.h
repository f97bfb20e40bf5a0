// The library's routines: C++ functions reached from Kiv code as routine!
// values, from the one table routines.def.
#pragma once

#include <cstdint>

namespace kiv::routines {

#define KIV_ROUTINE(ident, name, spec) void ident() __attribute__((weak));
#include "library/routines.def"
#undef KIV_ROUTINE

using RoutineFn = void (*)();
// The routine of table entry [index] (1-based), or null.
RoutineFn at(int32_t index);
// Makes the routine! value of every entry and sets its global word.
void make_values();

}  // namespace kiv::routines
