// routine!: creation, the argument count, the text forms and comparison;
// reflect is function!'s.
#include "runtime/datatypes/routine.h"

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"

namespace kiv::routine {

// The spec and body are pushed, and so is an object cell holding the new context. This keeps them
// on the data stack while the context and info block are allocated. The stack is reset to [base]
// only after the routine cell is complete, and then the finished routine is pushed. data1 is the
// context, data2 the spec's series node and data3 the info block.
Cell* push_new(const Cell* spec_in, const Cell* body_in, int32_t entry, int32_t result_type, bool cell_convention) {
  Cell* base = stack::top;
  Cell* spec = stack::push(*spec_in);
  Cell* body = stack::push(body_in ? *body_in : cells::none_value);
  memory::Node ctx = context::make_from_spec(spec, true, false, context::kFunction);
  Cell* keep_ctx = stack::push(Cell{T_object, ctx, 0, 0});
  memory::Node info = memory::alloc_unset_cells(function::kInfoCells);
  // The tail is set to the full size, so the buffer length covers every info slot.
  memory::buffer_of(info)->tail = function::kInfoCells * sizeof(Cell);
  Cell value{T_routine | (cell_convention ? kCellConvention : 0u), keep_ctx->data1, series_node(*spec), info};
  Cell* slots = function::info_of(value);
  slots[function::kBody] = *body;
  slots[function::kArgCache] = cells::unset_value;
  slots[function::kEntry] = cells::make_integer(entry);
  slots[function::kOpSource] = cells::unset_value;
  slots[function::kOwner] = cells::make_integer(result_type);
  // The count is written into header bits 25-29 before the cell is pushed.
  count_args(&value);
  stack::top = base;
  return stack::push(value);
}

// Counts from the start of the spec's buffer, whatever the spec's head, and only word! entries
// count. A count above 31 keeps only its low five bits.
void count_args(Cell* routine) {
  memory::SeriesBuffer* b = memory::buffer_of(routine->data2);
  const Cell* cells = reinterpret_cast<const Cell*>(b->head_ptr());
  uint32_t count = 0;
  for (uint32_t i = 0, n = b->length(); i < n; ++i)
    if (has_type(cells[i], T_word)) ++count;
  routine->header = (routine->header & ~(kArgCountMask << kArgCountShift)) | ((count & kArgCountMask) << kArgCountShift);
}

namespace {

// Routines cannot be made at run time: there is no compiler here.
Cell* make(Cell*, Cell*, int) { fire(Err::internal_routines); }

// The limit drops by nine, the length of "?routine?".
int32_t form(Cell*, Cell* buffer, Cell*, int32_t limit) {
  string::append_c_string(buffer, "?routine?");
  return limit - 9;
}

// routine [spec][body], or routine [spec] none; /only drops the brackets
// of both blocks.
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent) {
  // The spec is molded as a block! at index 0 of its buffer. Eight is charged for "routine ". A
  // block body follows directly, and any other body is molded after one space, which costs one
  // more.
  Cell r = *value;
  string::append_c_string(buffer, "routine ");
  limit -= 8;
  Cell spec;
  set_series(spec, T_block, r.data2, 0);
  limit = block::mold(&spec, buffer, only, all, flat, part, limit, indent);
  Cell body = function::info_of(r)[function::kBody];
  if (has_type(body, T_block)) return block::mold(&body, buffer, only, all, flat, part, limit, indent);
  string::append_char(buffer, ' ');
  return actions::mold(&body, buffer, only, all, flat, part, limit - 1, indent);
}

// Any value2 that is not a routine! answers kNotComparable. Two routines compare by identity
// through function!.
int32_t compare(Cell* value1, Cell* value2, int op) {
  if (!has_type(*value2, T_routine)) return kNotComparable;
  return function::compare_identity(*value1, *value2, op);
}

}  // namespace

void init_type() {
  datatype::register_type(datatype::Registration(T_routine, "routine!")
                              .own<A_make>(make)
                              .inherit({A_reflect})
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare));
}

}  // namespace kiv::routine

namespace kiv {
void init_type_routine() { routine::init_type(); }
}  // namespace kiv
