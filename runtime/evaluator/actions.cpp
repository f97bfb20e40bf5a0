#include "runtime/evaluator/actions.h"

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/stack.h"

namespace kiv::actions {

void* get_action(int type, int action) {
  void* fn = datatype::action_slot(type, action);
  if (!fn) {
    // "<action> does not allow <type> for its <argument> argument"
    Cell name = Cell{T_none, 0, 0, 0};
    fire(Err::script_expect_arg, name, cells::make_datatype(type), name);
  }
  return fn;
}

int32_t compare_values(Cell* value1, Cell* value2, int op) {
  auto fn = reinterpret_cast<action_fn::Compare>(get_action(type_of(*value1), A_compare));
  return fn(value1, value2, op);
}

bool compare(Cell* value1, Cell* value2, int op) {
  int32_t r = compare_values(value1, value2, op);
  switch (op) {
    case kEqual:
    case kStrictEqual:
    case kSame:
    case kStrictWordEqual:
    case kSymbolEqual:
    case kFindEqual:
      return r == 0;
    case kNotEqual:
      return r != 0;
    default:
      break;
  }
  if (r == kNotComparable) fire(Err::script_invalid_compare, *value1, *value2);
  switch (op) {
    case kLesser: return r < 0;
    case kLesserOrEqual: return r <= 0;
    case kGreater: return r > 0;
    case kGreaterOrEqual: return r >= 0;
    default: return r < 0;
  }
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit) {
  auto fn = reinterpret_cast<action_fn::Form>(get_action(type_of(*value), A_form));
  return fn(value, buffer, part, limit);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
             int32_t indent) {
  auto fn = reinterpret_cast<action_fn::Mold>(get_action(type_of(*value), A_mold));
  return fn(value, buffer, only, all, flat, part, limit, indent);
}

Cell* form_new(Cell* value, int32_t part) {
  Cell* buffer = string::push_new(16);
  if (part == 0 || part < -1) return buffer;
  int32_t limit = part > 0 ? part : kNoLimit;
  Cell part_cell = cells::make_integer(part);
  form(value, buffer, part > 0 ? &part_cell : nullptr, limit);
  if (part > 0) string::truncate(*buffer, static_cast<uint32_t>(part));
  return buffer;
}

Cell* mold_new(Cell* value, bool only, bool all, bool flat, int32_t part) {
  Cell* buffer = string::push_new(16);
  if (part == 0 || part < -1) return buffer;
  int32_t limit = part > 0 ? part : kNoLimit;
  Cell part_cell = cells::make_integer(part);
  mold(value, buffer, only, all, flat, part > 0 ? &part_cell : nullptr, limit, 0);
  if (part > 0) string::truncate(*buffer, static_cast<uint32_t>(part));
  return buffer;
}

namespace {

Cell* make_or_to(Cell* proto, Cell* spec, int action) {
  int type = has_type(*proto, T_datatype) ? datatype::denoted(*proto) : type_of(*proto);
  auto fn = reinterpret_cast<action_fn::Make>(get_action(type, action));
  Cell* answer = fn(proto, spec, type);
  if (answer != proto) *proto = *answer;
  return proto;
}

}  // namespace

Cell* make(Cell* proto, Cell* spec) { return make_or_to(proto, spec, A_make); }
Cell* to(Cell* proto, Cell* spec) { return make_or_to(proto, spec, A_to); }

Cell* on_frame(int action) {
  auto fn = reinterpret_cast<action_fn::OnFrame>(get_action(type_of(*stack::arg(0)), action));
  return fn();
}

}  // namespace kiv::actions
