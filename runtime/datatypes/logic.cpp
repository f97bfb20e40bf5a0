// logic!: true and false. The second word holds 0 or 1.
#include "runtime/datatypes/logic.h"

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/datatypes/inits.h"
#include "runtime/core/error.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/random.h"
#include "runtime/core/stack.h"

namespace kiv::logic {

// Writing the whole header clears any new-line marker the cell carried. The value is stored as
// given, and the truth tests below treat only 1 as true.
Cell* init_cell(Cell* cell, uint32_t value) {
  cell->header = T_logic;
  cell->data1 = value;
  return cell;
}
Cell* set_result(uint32_t value) { return init_cell(stack::result(), value); }
Cell* push(uint32_t value) { return init_cell(stack::push_cell(), value); }
Cell* add_to_block(const Cell* block, uint32_t value) { return init_cell(cells::alloc_tail(block), value); }

namespace {

// unset! is neither none! nor logic!, so it counts as true here. Callers that must refuse it check
// for it first.
inline bool false_value(const Cell& c) {
  return has_type(c, T_none) || (has_type(c, T_logic) && c.data1 != 1);
}

}  // namespace

bool truthy(const Cell* value, bool check, const Cell* word) {
  // The check comes before the test, so an unset! value raises instead of passing as true. A null
  // [word] is reported as none.
  if (check && has_type(*value, T_unset)) fire(Err::script_no_value, word ? *word : cells::none_value);
  return !false_value(*value);
}

bool true_result() {
  const Cell* r = stack::result();
  if (has_type(*r, T_unset)) fire(Err::script_no_return);
  return !false_value(*r);
}

bool false_result() { return false_value(*stack::result()); }

bool top_false() {
  // When nothing has been pushed past the frame's arguments pointer, the cell at that pointer is
  // tested. Otherwise the last pushed cell, just below top, is tested.
  const Cell* c = stack::top == stack::arguments ? stack::arguments : stack::top - 1;
  return false_value(*c);
}

namespace {

// Answers a shared constant cell, or [spec] itself, instead of filling [proto]. Only none! becomes
// false, so a zero or an empty string gives true.
Cell* to(Cell* proto, Cell* spec, int) {
  switch (type_of(*spec)) {
    case T_logic: return spec;
    case T_none: return const_cast<Cell*>(&cells::false_value);
    default: return const_cast<Cell*>(&cells::true_value);
  }
}

// Numbers are judged by their value rather than by type. For example, make logic! 0 gives false,
// make logic! 5 gives true and make logic! 0.0 gives false; any other spec falls through to the
// rules of to.
Cell* make(Cell* proto, Cell* spec, int type) {
  switch (type_of(*spec)) {
    case T_integer: return init_cell(proto, spec->data2 != 0);
    case T_float_:
    case T_percent: return init_cell(proto, cell_float(*spec) != 0.0);
    default: return to(proto, spec, type);
  }
}

// The answer is the limit less the characters written. A limit of 80 leaves 75 after "false" and
// 76 after "true".
int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  bool t = value->data1 != 0;
  string::append_c_string(buffer, t ? "true" : "false");
  return limit - (t ? 4 : 5);
}

// With [all] the construction syntax #(true) or #(false) is written; without it the output is the
// same as form.
int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell* part, int32_t limit, int32_t) {
  if (!all) return form(value, buffer, part, limit);
  bool t = value->data1 != 0;
  string::append_c_string(buffer, t ? "#(true)" : "#(false)");
  return limit - (t ? 7 : 8);
}

// Compares the stored words, so false (0) sorts before true (1).
int32_t compare(Cell* value1, Cell* value2, int op) {
  if (!has_type(*value2, T_logic)) return kNotComparable;
  return compare_by_key(value1->data1, value2->data1, op);
}

// Flips the low bit in place: 1 becomes 0 and 0 becomes 1.
Cell* complement(Cell* v) {
  v->data1 ^= 1;
  return v;
}

// and~, or~ and xor~ share one body: [op] is 0 and, 1 or, 2 xor.
template <int op>
Cell* bitwise() {
  // The left argument's cell is overwritten with the result and answered, so no new cell is
  // pushed.
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  if (!has_type(*right, T_logic)) {
    static const char* const kNames[] = {"and~", "or~", "xor~"};
    // A zero function name means the call came without a word, so the error names the action by
    // [op] instead.
    uint32_t name = stack::function_name();
    fire(Err::script_expect_arg, name ? word::make_global(name) : word::load(kNames[op]),
         cells::make_datatype(type_of(*right)), word::load("value2"));
  }
  // For example, true xor~ true gives 1 ^ 1 = 0, which is false.
  uint32_t r = op == 0 ? (left->data1 & right->data1) : op == 1 ? (left->data1 | right->data1)
                                                                : (left->data1 ^ right->data1);
  left->data1 = r;
  return left;
}

// With [seed], the stored word seeds the generator and the cell becomes unset!. Otherwise the
// drawn integer is compared against a fixed threshold: above it gives true, and at or below it
// gives false.
Cell* random_action(Cell* value, bool seed, bool secure, bool) {
  if (seed) {
    random::seed(value->data1);
    value->header = T_unset;
    return value;
  }
  int32_t n = secure ? random::secure_next() : random::next();
  return init_cell(value, n > 1073741823 ? 1 : 0);
}

}  // namespace

// Binds each logic! action to the functions above; bitwise<0>, bitwise<1> and bitwise<2> serve
// and~, or~ and xor~.
void init_type() {
  datatype::register_type(datatype::Registration(T_logic, "logic!")
                              .own<A_make>(make)
                              .own<A_random>(random_action)
                              .own<A_to>(to)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare)
                              .own<A_and_t>(bitwise<0>)
                              .own<A_complement>(complement)
                              .own<A_or_t>(bitwise<1>)
                              .own<A_xor_t>(bitwise<2>));
}

}  // namespace kiv::logic

namespace kiv {
// The type's entry point, called from outside the logic namespace.
void init_type_logic() { logic::init_type(); }
}  // namespace kiv
