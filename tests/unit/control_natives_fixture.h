// The tests of the control, evaluation and function natives compare the
// outcome of source evaluated at the top level as text: EvalTest serves
// them under this name.
#pragma once

#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

using ControlNativesTest = EvalTest;

}  // namespace kiv::testing
