// none!: the answer of lookups that find nothing. Header only. Its series
// actions answer none instead of refusing it.
#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/logic.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv {
namespace unset {
// Declared here so that init_type can register it as the compare action of none!.
int32_t compare_header_only(Cell* value1, Cell* value2, int op);
}

namespace none {

// Sets only the header; the cell's data words keep whatever they held before.
Cell* init_cell(Cell* cell) {
  cell->header = T_none;
  return cell;
}
// These three build a none in the result slot, in a newly pushed stack cell, or in a new cell
// allocated at the block's tail.
Cell* set_result() { return init_cell(stack::result()); }
Cell* push() { return init_cell(stack::push_cell()); }
Cell* add_to_block(const Cell* block) { return init_cell(cells::alloc_tail(block)); }

namespace {

Cell* make(Cell* proto, Cell*, int) { return init_cell(proto); }

int32_t form(Cell*, Cell* buffer, Cell*, int32_t limit) {
  string::append_c_string(buffer, "none");
  return limit - 4;
}

// Without /all this gives the same text as form. With /all it writes the 7-character construction
// form and charges those 7 characters to limit.
int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell* part, int32_t limit, int32_t) {
  if (!all) return form(value, buffer, part, limit);
  string::append_c_string(buffer, "#(none)");
  return limit - 7;
}

// clear, find, remove, select and take of none answer none.
Cell* clear(Cell* value) { return init_cell(value); }
// Answers the shared none constant, not a cell of its own. The const_cast means a caller that
// writes to the answer writes to that constant.
Cell* find(Cell*, Cell*, Cell*, bool, bool, bool, bool, Cell*, Cell*, bool, bool, bool, bool) {
  return const_cast<Cell*>(&cells::none_value);
}
Cell* select(Cell*, Cell*, Cell*, bool, bool, bool, bool, Cell*, Cell*, bool, bool) {
  return const_cast<Cell*>(&cells::none_value);
}
// Overwrites the series argument itself with none and answers it.
Cell* remove(Cell* series, Cell*, Cell*) { return init_cell(series); }
Cell* take(Cell*, Cell*, bool, bool) { return const_cast<Cell*>(&cells::none_value); }
// Answers -1 rather than a count.
int32_t length(Cell*) { return -1; }

}  // namespace

// make and to share one handler, so any spec turns into none.
void init_type() {
  datatype::register_type(datatype::Registration(T_none, "none!")
                              .own<A_make>(make)
                              .own<A_to>(make)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(unset::compare_header_only)
                              .own<A_clear>(clear)
                              .own<A_find>(find)
                              .own<A_length_q>(length)
                              .own<A_remove>(remove)
                              .own<A_select>(select)
                              .own<A_take>(take));
}

}  // namespace none
}  // namespace kiv

namespace kiv {
void init_type_none() { none::init_type(); }
}  // namespace kiv
