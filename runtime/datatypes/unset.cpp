// unset!: the value of a word never set and of expressions that produce
// nothing. Header only.
#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/logic.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::unset {

Cell* init_cell(Cell* cell) {
  cell->header = T_unset;
  return cell;
}
Cell* set_result() { return init_cell(stack::result()); }
Cell* push() { return init_cell(stack::push_cell()); }
Cell* add_to_block(const Cell* block) { return init_cell(cells::alloc_tail(block)); }

namespace {

Cell* make(Cell* proto, Cell*, int) { return init_cell(proto); }

int32_t form(Cell*, Cell*, Cell*, int32_t limit) { return limit; }

int32_t mold(Cell*, Cell* buffer, bool, bool all, bool, Cell*, int32_t limit, int32_t) {
  const char* text = all ? "#(unset)" : "unset";
  string::append_c_string(buffer, text);
  return limit - (all ? 8 : 5);
}

}  // namespace

// Shared by unset! and none!: equal under the equality codes, otherwise
// not comparable; a value of another type is never comparable.
int32_t compare_header_only(Cell* value1, Cell* value2, int op) {
  if (type_of(*value2) != type_of(*value1)) return kNotComparable;
  return compare_by_key(0, 0, op);
}

void init_type() {
  datatype::register_type(datatype::Registration(T_unset, "unset!")
                              .own<A_make>(make)
                              .own<A_to>(make)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare_header_only));
}

}  // namespace kiv::unset

namespace kiv {
void init_type_unset() { unset::init_type(); }
}  // namespace kiv
