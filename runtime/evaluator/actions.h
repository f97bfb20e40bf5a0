// The action entry points: each looks the implementation up in the
// type-action table by the type of its first argument and calls it.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/datatype.h"

namespace kiv::actions {

inline constexpr int32_t kNoLimit = 0x7FFFFFFF;

// The implementation of [action] for [value]'s type; an empty slot raises
// script/expect-arg naming the action and the value's datatype.
void* get_action(int type, int action);

// Raw comparison: -1, 0, 1, or -2 when the values cannot be compared.
int32_t compare_values(Cell* value1, Cell* value2, int op);
// Comparison as a truth value; -2 under an ordering raises
// script/invalid-compare.
bool compare(Cell* value1, Cell* value2, int op);

// Forms or molds [value] into [buffer]; answer the limit left.
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
             int32_t indent);

// form and mold as actions: a new string pushed on the data stack. A
// [part] of 0 or less gives an empty string; a positive part cuts it;
// kNoPart (no /part given) keeps all of it.
inline constexpr int32_t kNoPart = INT32_MIN;
Cell* form_new(Cell* value, int32_t part = kNoPart);
Cell* mold_new(Cell* value, bool only = false, bool all = false, bool flat = false, int32_t part = kNoPart);

// make and to: the type is the denoted type when [proto] is a datatype!,
// else [proto]'s own type. The answer is copied into [proto]'s place.
Cell* make(Cell* proto, Cell* spec);
Cell* to(Cell* proto, Cell* spec);

// Runs an action whose operands are the current frame's arguments.
Cell* on_frame(int action);

}  // namespace kiv::actions
