#include "runtime/datatypes/email.h"

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"

namespace kiv::email {

Cell* push(const Cell& value) { return stack::push(value); }

namespace {

// The bare text, no delimiter and no escapes.
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return string::form(value, buffer, part, limit);
}

enum class Part { kUser, kHost };

// e/user and e/host: the text before the first at sign (all of it when
// there is none) and the text after it. Reading answers a new string!;
// setting changes that text of the email itself. An integer element indexes
// characters as in a string.
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int index,
                bool case_sensitive, bool get, bool last, bool owner_check) {
  if (has_type(*element, T_integer)) {
    auto string_path = reinterpret_cast<action_fn::EvalPath>(actions::get_action(T_string, A_eval_path));
    return string_path(parent, element, value, path, grand_parent, previous, index, case_sensitive, get, last,
                       owner_check);
  }
  Part part;
  uint32_t name = has_type(*element, T_word) ? symbol::resolve(word::symbol_of(*element)) : 0;
  if (name && name == symbol::resolve(sym::user)) part = Part::kUser;
  else if (name && name == symbol::resolve(sym::host)) part = Part::kHost;
  else fire(Err::script_invalid_path, path ? *path : cells::none_value, *element);

  uint32_t length = string::length(*parent);
  int32_t found = string::find_char(*parent, '@');
  uint32_t at = found < 0 ? length : static_cast<uint32_t>(found);
  // The copy shares the email's buffer; its head starts the part.
  Cell* view = stack::push(*parent);
  int32_t head = string::clamp_head(view);
  uint32_t count = at;
  if (part == Part::kHost) {
    uint32_t from = at < length ? at + 1 : length;
    view->data1 = static_cast<uint32_t>(head) + from;
    count = length - from;
  }
  if (value) {
    auto change = reinterpret_cast<action_fn::Change>(actions::get_action(T_string, A_change));
    change(view, value, static_cast<int32_t>(count), false, 1);
    stack::pop(1);
    return value;
  }
  uint32_t unit = memory::buffer_of(series_node(*view))->unit();
  Cell* answer = string::push_new(count, unit);
  string::concatenate(answer, view, static_cast<int32_t>(count), 0, true, string::ConcatMode::kAppend);
  // The answer takes the copy's place, the one cell this step leaves.
  *view = *answer;
  stack::pop(1);
  return view;
}

void init_type() {
  datatype::register_type(datatype::Registration(T_email, "email!")
                              .own<A_mold>(mold)
                              .own<A_eval_path>(eval_path)
                              .inherit({A_make, A_reflect, A_to, A_form, A_compare})
                              .inherit_range(A_append, A_select)
                              .inherit_range(A_skip, A_take)
                              .inherit({A_modify}));
}

}  // namespace

}  // namespace kiv::email

namespace kiv {
void init_type_email() { email::init_type(); }
}  // namespace kiv
