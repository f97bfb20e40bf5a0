// Shared pieces of the comparison, math, set and text natives: the
// print state, the services of datatypes those natives hand work to but
// that are built separately, and the error every native raises for an
// argument type it does not handle.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/stack.h"

namespace kiv::natives {

// A native's refinements arrive as positions: refinements[k] is the
// argument cell of refinement k (native_refs::<native>::k<Name>), or -1
// when the call did not use it.
inline bool used(const int32_t* refinements, int k) { return refinements[k] >= 0; }
// The first argument of refinement k, or null when it was not used.
inline Cell* argument_of(const int32_t* refinements, int k) {
  return used(refinements, k) ? stack::arguments + refinements[k] : nullptr;
}

// Whether the last console output ended its line: set true by print and
// false by prin after each output. The library's last-lf? reads it.
extern bool last_lf;

// The cells the print work block holds: 0 whenever no print is running.
int32_t print_block_used();

// Operations of datatypes that the natives dispatch to, installed by
// those datatypes when they register. A native that needs a missing one
// raises internal/not-done.
struct TypeHooks {
  // The bitwise set operation [code] (string::SetOperation codes) on the
  // bitsets at the current frame's first two argument cells; the result
  // replaces the first cell.
  Cell* (*bitset_operation)(int code) = nullptr;
  // The time! between the two dates at the current frame's first two
  // argument cells; the result replaces the first cell.
  Cell* (*date_difference)() = nullptr;
  // money! from a currency word and an integer! or float! amount at the
  // current frame's first two argument cells (an unknown currency raises
  // script/bad-denom); the result replaces the first cell.
  Cell* (*as_money)() = nullptr;
};
extern TypeHooks type_hooks;

// Raises script/expect-arg naming the running native, [value]'s datatype
// and the argument word [argument]: "<native> does not allow <type> for
// its <argument> argument".
[[noreturn]] void refuse_argument(const Cell& value, const char* argument);

}  // namespace kiv::natives
