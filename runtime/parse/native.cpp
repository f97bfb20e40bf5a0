// The parse native: reads /case, /part and /trace and hands the run to the
// rule machine.

#include <algorithm>

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/core/word.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/natives_support.h"
#include "runtime/evaluator/refinements.h"
#include "runtime/core/stack.h"
#include "runtime/parse/engine.h"
#include "runtime/parse/parse.h"

namespace kiv::natives {

// Turns the refinements into run's arguments and leaves the answer in the first argument slot,
// with the stack top just above it. /case selects strict mode 2. /part makes an absolute end index
// from an integer, a truncated float or percent, or a position in the same series: head 2 with
// /part 3 gives limit 5. An end at or before the head skips the rules and answers whether no items
// remain from the head. When run reports a pending exit, the stack top is left untouched.
void parse(const int32_t* refinements) {
  using R = native_refs::parse;
  Cell* a = stack::arguments;
  int case_mode = used(refinements, R::kCase) ? 2 : 0;
  int32_t limit = 0;
  if (const Cell* part = argument_of(refinements, R::kPart)) {
    const Cell& length = *part;
    int32_t items = parse::buffer_items(a[0]);
    int32_t head = std::clamp(series_head(a[0]), 0, items);
    int64_t end;
    if (has_type(length, T_integer)) {
      end = int64_t{head} + static_cast<int32_t>(length.data2);
    } else if (has_type(length, T_float_) || has_type(length, T_percent)) {
      end = int64_t{head} + static_cast<int64_t>(cell_float(length));
    } else {
      if (type_of(length) != type_of(a[0]) || series_node(length) != series_node(a[0]))
        fire(Err::script_invalid_refine_arg, word::load("part"), length);
      end = series_head(length);
    }
    if (end <= head) {
      *a = cells::make_logic(items - head == 0);
      stack::top = a + 1;
      return;
    }
    limit = static_cast<int32_t>(std::min<int64_t>(end, INT32_MAX));
  }
  const Cell* callback = argument_of(refinements, R::kTrace);
  if (!parse::run(a[0], a[1], case_mode, limit, callback, a)) return;
  stack::top = a + 1;
}

}  // namespace kiv::natives
