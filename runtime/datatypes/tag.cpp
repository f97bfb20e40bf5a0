/*
 * Registers tag!. Its own form and mold write string!'s text form of the value between angle
 * brackets. Every other action in the registration is inherited.
 */
#include "runtime/datatypes/tag.h"

#include "runtime/core/datatype.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::tag {

Cell* push(const Cell& value) { return stack::push(value); }

namespace {

// The text between "<" and ">"; both brackets count against the limit.
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit) {
  string::append_char(buffer, '<');
  int32_t left = string::form(value, buffer, part, limit - 1);
  string::append_char(buffer, '>');
  // The inner text was given limit - 1 to leave room for "<", and one more is taken here for ">".
  // With a limit of 10 and the text "a", if string::form answers its limit less what it appended,
  // that gives 9 - 1 = 8, then 7.
  return left - 1;
}

// A tag molds as it forms.
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return form(value, buffer, part, limit);
}

void init_type() {
  datatype::register_type(datatype::Registration(T_tag, "tag!")
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .inherit({A_make, A_reflect, A_to, A_eval_path, A_compare})
                              .inherit_range(A_append, A_select)
                              .inherit_range(A_skip, A_take)
                              .inherit({A_modify}));
}

}  // namespace

}  // namespace kiv::tag

namespace kiv {
void init_type_tag() { tag::init_type(); }
}  // namespace kiv
