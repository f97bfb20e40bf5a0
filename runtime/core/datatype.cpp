/*
 * Keeps the table of type names and the table of action slots, indexed by type id and action
 * number minus one. init_all clears both tables and runs each type's init routine in the order of
 * types.def. Each init routine builds a Registration of its own and inherited slots and passes it
 * to register_type. register_type resolves inherited slots from the parent's row as it stands at
 * that moment. Name words are made at registration once a word maker is set, or later by
 * make_words.
 */
#include "runtime/core/datatype.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::datatype {

TypeName type_names[kTypeCapacity];
void* type_actions[kTypeCapacity][kRowSize];
int highest_type = 0;

namespace {

struct TypeRow {
  TypeId id;
  TypeId parent;
  const char* name;
};

constexpr TypeId nil = kTypeNone;
// Defines an `<ident>_id` constant for each type, so that the parent names in types.def resolve as
// constants in the table below.
#define KIV_TYPE(ident, name, id, parent, marks) constexpr TypeId ident##_id = static_cast<TypeId>(id);
#include "runtime/core/types.def"
#undef KIV_TYPE
// Rows whose parent is `nil` resolve here to no parent.
constexpr TypeId nil_id = kTypeNone;

constexpr TypeRow kTypes[] = {
#define KIV_TYPE(ident, name, id, parent, marks) {static_cast<TypeId>(id), parent##_id, name},
#include "runtime/core/types.def"
#undef KIV_TYPE
};

// Listed in action-number order, so an action's name sits at index action - 1.
constexpr const char* kActionNames[] = {
#define KIV_ACTION(ident, name, number, sig) name,
#include "runtime/core/actions.def"
#undef KIV_ACTION
};

const TypeRow* row_of(int t) {
  for (const auto& r : kTypes)
    if (r.id == t) return &r;
  return nullptr;
}

WordMaker g_word_maker = nullptr;

}  // namespace

const char* action_name(int action) {
  // Numbers outside 1..kActionCount answer the empty string.
  return action >= 1 && action <= kActionCount ? kActionNames[action - 1] : "";
}

TypeId parent_of(TypeId t) {
  const TypeRow* r = row_of(t);
  return r ? r->parent : kTypeNone;
}

const char* type_name(int t) {
  // Id 0, ids out of range and unregistered ids answer the empty string.
  return t > 0 && t < kTypeCapacity && type_names[t].name ? type_names[t].name : "";
}

Registration::Registration(TypeId id, const char* name) : id_(id), name_(name) {}

Registration& Registration::inherit(std::initializer_list<int> actions) {
  // kInherit is only a marker; register_type replaces it with the parent's slot.
  for (int a : actions) slots_[a - 1] = kInherit;
  return *this;
}

Registration& Registration::inherit_range(int from, int to) {
  for (int a = from; a <= to; ++a) slots_[a - 1] = kInherit;
  return *this;
}

void register_type(const Registration& r) {
  int id = r.id();
  if (id > highest_type) highest_type = id;
  TypeId parent = parent_of(r.id());
  type_names[id].name = r.name();
  // The length leaves out the final "!": "datatype!" gives 8.
  type_names[id].length = static_cast<uint32_t>(std::strlen(r.name())) - 1;
  type_names[id].word = Cell{};
  if (g_word_maker) type_names[id].word = g_word_maker(r.name());
  for (int n = 0; n < kActionCount; ++n) {
    void* v = r.slot(n);
    // A type with no parent gets null for an inherited slot.
    if (v == kInherit) v = parent != kTypeNone ? type_actions[parent][n] : nullptr;
    type_actions[id][n] = v;
  }
}

void set_word_maker(WordMaker maker) { g_word_maker = maker; }

void make_words() {
  if (!g_word_maker) return;
  // Fills the words of types registered before the word maker was installed.
  for (int t = 1; t <= highest_type; ++t)
    if (type_names[t].name) type_names[t].word = g_word_maker(type_names[t].name);
}

// ---- datatype! ------------------------------------------------------------

Cell* init_cell(Cell* cell, int type) {
  cell->header = T_datatype;
  cell->data1 = static_cast<uint32_t>(type);
  return cell;
}

Cell* push(int type) { return init_cell(stack::push_cell(), type); }

Cell* add_to_block(Cell* block, int type) { return init_cell(cells::alloc_tail(block), type); }

namespace {

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  const TypeName& t = type_names[denoted(*value)];
  // Forming leaves out the "!".
  string::append_bytes(buffer, t.name, t.length);
  return limit - static_cast<int32_t>(t.length);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell*, int32_t limit, int32_t) {
  const TypeName& t = type_names[denoted(*value)];
  if (all) string::append_c_string(buffer, "#(");
  string::append_bytes(buffer, t.name, t.length + 1);
  if (all) {
    string::append_c_string(buffer, ")");
    // Takes off 3 for "#(" and ")". For example, molding datatype! with all writes "#(datatype!)"
    // and takes 12 off the limit.
    limit -= 3;
  }
  return limit - static_cast<int32_t>(t.length + 1);
}

int32_t compare(Cell* value1, Cell* value2, int op) {
  switch (op) {
    case kEqual:
    case kNotEqual:
    case kStrictEqual:
    case kSame:
    case kFindEqual:
      // Equal only when both are datatype! values denoting the same type. Other codes are not
      // comparable.
      return has_type(*value2, T_datatype) && value2->data1 == value1->data1 ? 0 : 1;
    default:
      return kNotComparable;
  }
}

}  // namespace

void init_datatype_type() {
  register_type(Registration(T_datatype, "datatype!")
                    .own<A_form>(form)
                    .own<A_mold>(mold)
                    .own<A_compare>(compare));
}

void init_all() {
  std::memset(type_names, 0, sizeof type_names);
  std::memset(type_actions, 0, sizeof type_actions);
  highest_type = 0;
  // Every row of types.def is initialised, in table order.
  for (const auto& r : kTypes) type_init(r.id)();
}

}  // namespace kiv::datatype

namespace kiv {
void init_type_datatype() { datatype::init_datatype_type(); }
}  // namespace kiv
