// triple!: three signed 32-bit integers in the cell's three payload words.
// Nothing in the language makes one; it can only be printed, as the
// construction "make triple! [1 -2 3]".
#include "runtime/core/datatype.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/string.h"

namespace kiv::triple {

namespace {

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  std::string text = "make triple! [";
  const uint32_t words[] = {value->data1, value->data2, value->data3};
  for (int i = 0; i < 3; ++i) {
    if (i) text += ' ';
    text += integer::form_decimal(static_cast<int32_t>(words[i]));
  }
  text += ']';
  string::append_text(buffer, text);
  return limit - static_cast<int32_t>(text.size());
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return form(value, buffer, part, limit);
}

void init_type() {
  datatype::register_type(datatype::Registration(T_triple, "triple!").own<A_form>(form).own<A_mold>(mold));
}

}  // namespace

}  // namespace kiv::triple

namespace kiv {
void init_type_triple() { triple::init_type(); }
}  // namespace kiv
