#include "runtime/datatypes/ref.h"

#include "runtime/core/datatype.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::ref {

Cell* push(const Cell& value) { return stack::push(value); }

namespace {

// "@" and the text. The answer is string! form's for the text alone, so
// the at sign is not counted.
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  string::append_char(buffer, '@');
  return string::form(value, buffer, part, limit - 1);
}

void init_type() {
  datatype::register_type(datatype::Registration(T_ref, "ref!")
                              .own<A_mold>(mold)
                              .inherit({A_make, A_reflect, A_to, A_form, A_compare})
                              .inherit_range(A_at, A_poke)
                              .inherit_range(A_remove, A_select)
                              .inherit_range(A_skip, A_take)
                              .inherit({A_modify}));
}

}  // namespace

}  // namespace kiv::ref

namespace kiv {
void init_type_ref() { ref::init_type(); }
}  // namespace kiv
