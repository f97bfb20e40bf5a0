// Shared by the tests of the collection types (map!, hash!, vector!, pair!,
// tuple!): source evaluated at the top level as EvalTest does, and the
// action lists and buffer sizes those types are checked against.
#pragma once

#include <initializer_list>
#include <vector>

#include "runtime/core/datatype.h"
#include "runtime/core/memory.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

class CollectionTest : public EvalTest {
 protected:
  // The numbers of the actions that values of type [t] support.
  static std::vector<int> supported_actions(TypeId t) {
    std::vector<int> out;
    for (int a = 1; a <= kActionCount; ++a)
      if (datatype::action_slot(t, a)) out.push_back(a);
    return out;
  }
  // The numbers from..to, for writing the expected lists.
  static std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int a = from; a <= to; ++a) out.push_back(a);
    return out;
  }
  static std::vector<int> joined(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // Cells in the buffer of a series, map or vector value.
  static uint32_t buffer_items(const Cell& v) { return memory::buffer_of(series_node(v))->length(); }
};

}  // namespace kiv::testing
