// The spec text of every action that has an action! value, in the order of
// action_specs.def: what the action! value shows, and where an error report
// finds the name of an action's first argument.
#pragma once

#include "runtime/core/datatype.h"

namespace kiv::actions {

struct ActionSpec {
  int number;
  const char* spec;
};

inline constexpr ActionSpec kActionSpecs[] = {
#define KIV_ACTION_SPEC(ident, spec) {A_##ident, spec},
#include "runtime/evaluator/action_specs.def"
#undef KIV_ACTION_SPEC
};

}  // namespace kiv::actions
