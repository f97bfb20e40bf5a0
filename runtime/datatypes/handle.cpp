#include "runtime/datatypes/handle.h"

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::handle {

namespace {

// The names of the kinds, by kind; the null handle has none.
constexpr const char* kKindNames[] = {nullptr, "fd", "monitor", "window", "font", "rich-text"};
constexpr uint32_t kKindCount = sizeof kKindNames / sizeof kKindNames[0];

// The form: 8 upper-case hexadecimal digits of the value and "h".
int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  string::append_c_string(buffer, string::int_to_hex(static_cast<int32_t>(value_of(*value)), false));
  string::append_c_string(buffer, "h");
  return limit - 9;
}

// "handle!", or with /all the construction "#[handle! 00001A2Bh window]".
int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell* part, int32_t limit, int32_t) {
  if (!all) {
    string::append_c_string(buffer, "handle!");
    return limit - 7;
  }
  string::append_c_string(buffer, "#[handle! ");
  limit = form(value, buffer, part, limit - 10);
  uint32_t kind = kind_of(*value);
  if (kind < kKindCount && kKindNames[kind]) {
    string::append_c_string(buffer, " ");
    string::append_c_string(buffer, kKindNames[kind]);
    limit -= 1 + static_cast<int32_t>(std::char_traits<char>::length(kKindNames[kind]));
  }
  string::append_c_string(buffer, "]");
  return limit - 1;
}

// Handles compare by their values as signed integers, whatever the
// comparison and the kinds; any other value is unequal to a handle.
int32_t compare(Cell* value1, Cell* value2, int) {
  if (!has_type(*value2, T_handle)) return 1;
  int32_t a = static_cast<int32_t>(value_of(*value1));
  int32_t b = static_cast<int32_t>(value_of(*value2));
  return a < b ? -1 : a > b ? 1 : 0;
}

void init_type() {
  datatype::register_type(
      datatype::Registration(T_handle, "handle!").own<A_form>(form).own<A_mold>(mold).own<A_compare>(compare));
}

}  // namespace

Cell* init_cell(Cell* cell, uint32_t value, uint32_t kind) {
  *cell = Cell{T_handle, kind, value, static_cast<uint32_t>(kNoResource)};
  return cell;
}

Cell* set_result(uint32_t value, uint32_t kind) { return init_cell(stack::result(), value, kind); }
Cell* add_to_block(const Cell* block, uint32_t value, uint32_t kind) {
  return init_cell(cells::alloc_tail(block), value, kind);
}
Cell* push(uint32_t value, uint32_t kind) { return init_cell(stack::push_cell(), value, kind); }
Cell* push_null() { return push(0, kNull); }

}  // namespace kiv::handle

namespace kiv {
void init_type_handle() { handle::init_type(); }
}  // namespace kiv
