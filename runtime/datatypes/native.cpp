// native!, action! and op!: make, reflect, the text forms and comparison.
// Calling these values is the evaluator's work.
#include "runtime/datatypes/native.h"

#include <array>
#include <cstring>

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"

namespace kiv::native {

namespace {

// The actions that have an action! value, from the one table of action
// specs.
constexpr std::array<bool, kActionCount + 1> kActionEntries = [] {
  std::array<bool, kActionCount + 1> t{};
#define KIV_ACTION_SPEC(ident, spec) t[A_##ident] = true;
#include "runtime/evaluator/action_specs.def"
#undef KIV_ACTION_SPEC
  return t;
}();
static_assert(!kActionEntries[A_eval_path] && !kActionEntries[A_set_path] && !kActionEntries[A_compare],
              "eval-path, set-path and compare have no action! value");

inline bool same_name(uint32_t symbol1, uint32_t symbol2) {
  return symbol::resolve(symbol1) == symbol::resolve(symbol2);
}

inline bool wraps_function(const Cell& v) {
  TypeId w = op::wrapped_type(v);
  return has_type(v, T_op) && (w == T_function || w == T_routine);
}

// make native! and make action! from [spec-block number]. A number with no
// entry behind it is refused here, so that no value can call into an empty
// table position.
Cell* make(Cell* proto, Cell* spec, int type) {
  Cell made = *spec;
  bool ok = has_type(made, T_block) && series_head(made) >= 0 && block::length(made) == 2;
  Cell spec_block = ok ? *block::cell_at(made, series_head(made)) : cells::none_value;
  Cell number = ok ? *block::cell_at(made, series_head(made) + 1) : cells::none_value;
  ok = ok && has_type(spec_block, T_block) && has_type(number, T_integer);
  int32_t n = static_cast<int32_t>(number.data2);
  if (ok) ok = type == T_native ? n >= 1 && n <= interp::native_count() : action_has_entry(n);
  if (!ok) fire(Err::script_bad_make_arg, *proto, made);

  Cell* base = stack::top;
  Cell* keep_spec = stack::push(spec_block);
  memory::Node holder = memory::alloc_unset_cells(2);
  memory::buffer_of(holder)->tail = 2 * sizeof(Cell);
  Cell* keep_holder = stack::push(cells::none_value);
  set_series(*keep_holder, T_block, holder, 0);
  memory::Node ctx = context::make_from_spec(keep_spec, true, false, context::kFunction);
  holder = series_node(*keep_holder);  // re-read: the collector may have renumbered it
  Cell* slots = reinterpret_cast<Cell*>(memory::buffer_of(holder)->head_ptr());
  slots[0] = *context::cell_of(ctx);
  slots[1] = cells::none_value;
  *proto = Cell{static_cast<uint32_t>(type), static_cast<uint32_t>(n), series_node(*keep_spec), holder};
  stack::top = base;
  return proto;
}

// reflect of native!, action! and op!: the spec, and as body the entry's
// number, or for an op! made from a function or routine that one's body.
Cell* reflect(Cell* value, int field_symbol) {
  Cell v = *value;
  uint32_t field = static_cast<uint32_t>(field_symbol);
  if (same_name(field, sym::spec)) {
    set_series(*value, T_block, v.data2, 0);
  } else if (same_name(field, sym::body)) {
    *value = wraps_function(v) ? function::info_of(v)[function::kBody]
                               : cells::make_integer(static_cast<int32_t>(v.data1));
  } else {
    fire(Err::internal_not_done);
  }
  return value;
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  const char* text = has_type(*value, T_native) ? "?native?" : has_type(*value, T_action) ? "?action?" : "?op?";
  string::append_c_string(buffer, text);
  return limit - static_cast<int32_t>(std::strlen(text));
}

// make native! [[spec]], make action! [[spec]], make op! [[spec]] or, for
// an op! made from a function, make op! func [spec][body].
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent) {
  Cell v = *value;
  bool func = has_type(v, T_op) && op::wrapped_type(v) == T_function;
  const char* opening = has_type(v, T_native)   ? "make native! ["
                        : has_type(v, T_action) ? "make action! ["
                        : func                  ? "make op! func "
                                                : "make op! [";
  string::append_c_string(buffer, opening);
  limit -= static_cast<int32_t>(std::strlen(opening));
  Cell spec;
  set_series(spec, T_block, v.data2, 0);
  limit = block::mold(&spec, buffer, only, all, flat, part, limit, indent);
  if (func) {
    Cell body = function::info_of(v)[function::kBody];
    if (has_type(body, T_block)) limit = block::mold(&body, buffer, false, all, flat, part, limit, indent);
    return limit;
  }
  string::append_char(buffer, ']');
  return limit - 1;
}

// Values of one type compare by their entry (for an op!, by the wrapped
// value's second word); other types are not comparable.
int32_t compare(Cell* value1, Cell* value2, int op) {
  if (type_of(*value1) != type_of(*value2)) return kNotComparable;
  return compare_by_key(value1->data1, value2->data1, op);
}

}  // namespace

bool action_has_entry(int number) { return number >= 1 && number <= kActionCount && kActionEntries[number]; }

}  // namespace kiv::native

namespace kiv::op {

bool check_spec(memory::Node spec) {
  int count = 0;
  bool word_seen = false;
  for (uint32_t i = 0;; ++i) {
    memory::SeriesBuffer* b = memory::buffer_of(spec);
    if (i >= b->length()) break;
    Cell c = reinterpret_cast<Cell*>(b->head_ptr())[i];
    switch (type_of(c)) {
      case T_word:
        ++count;
        word_seen = true;
        break;
      case T_lit_word:
      case T_get_word:
        if (!word_seen) return false;  // the left argument is evaluated
        ++count;
        break;
      case T_refinement:
        if (native::same_name(c.data2, refs::local.data2) || native::same_name(c.data2, refs::extern_.data2))
          return count == 2;
        return false;
      case T_set_word:
        return count == 2;
      default:
        break;  // documentation strings and type blocks
    }
  }
  return count == 2;
}

namespace {

// make op! from a two-argument native!, action!, function! or routine!.
Cell* make(Cell* proto, Cell* spec, int) {
  Cell v = *spec;
  TypeId t = type_of(v);
  if (t != T_native && t != T_action && t != T_function && t != T_routine)
    fire(Err::script_invalid_type, cells::make_datatype(t));
  if (!check_spec(v.data2)) fire(Err::script_bad_op_spec);
  if (t == T_function || t == T_routine) function::info_of(v)[function::kOpSource] = v;
  *proto = Cell{T_op | (static_cast<uint32_t>(t) << kWrappedShift), v.data1, v.data2, v.data3};
  return proto;
}

}  // namespace

void init_type() {
  datatype::register_type(datatype::Registration(T_op, "op!")
                              .own<A_make>(make)
                              .inherit({A_reflect})
                              .own<A_form>(native::form)
                              .own<A_mold>(native::mold)
                              .own<A_compare>(native::compare));
}

}  // namespace kiv::op

namespace kiv::native {

void init_type() {
  datatype::register_type(datatype::Registration(T_native, "native!")
                              .own<A_make>(make)
                              .own<A_reflect>(reflect)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare));
}

void init_action_type() {
  datatype::register_type(datatype::Registration(T_action, "action!")
                              .own<A_make>(make)
                              .inherit({A_reflect})
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare));
}

}  // namespace kiv::native

namespace kiv {
void init_type_native() { native::init_type(); }
void init_type_action() { native::init_action_type(); }
void init_type_op() { op::init_type(); }
}  // namespace kiv
