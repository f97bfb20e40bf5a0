/*
 * Builds, reads and assigns word cells, and registers the actions of the word types. Constructors
 * get a global word for the symbol and then overwrite its type. get and set find the context from
 * the word's own cell and pass it to get_in and set_in, which resolve the word's index there;
 * set_in caches that index in the cell on a first assignment. An assignment into an object context
 * marks the field changed, and it hands the old and new values to the change hook when the hook is
 * installed and the owner qualifies. The scan hook lets make and to read words from text, and init
 * must run before a word named self can read its context's owner.
 */
#include "runtime/core/word.h"

#include <cstring>

#include "runtime/core/case_folding.h"
#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::word {

namespace {

// Installed through set_change_hook; while it is null, object assignments notify nobody.
ChangeHook g_change_hook = nullptr;
// Installed through set_scan_one_hook; while it is null, make from text fails and scans_as_word
// accepts every name.
ScanOneHook g_scan_one = nullptr;
// Set by init; get_in compares symbol ids against it.
uint32_t g_self_symbol = 0;

// True for equal ids, or for ids whose symbol::resolve gives the same canonical id, so different
// spellings of one name match.
inline bool same_canonical(uint32_t a, uint32_t b) { return a == b || symbol::resolve(a) == symbol::resolve(b); }

}  // namespace

void set_change_hook(ChangeHook hook) { g_change_hook = hook; }
void set_scan_one_hook(ScanOneHook hook) { g_scan_one = hook; }

Cell make_global(uint32_t symbol) { return context::add_global(symbol, true, true); }

Cell load(std::string_view name) { return make_global(symbol::make(name)); }

// The global word is made first and then retyped, so the data1 and data3 that make_global answers
// are kept under the new type.
Cell* init_cell(Cell* cell, uint32_t symbol, TypeId type) {
  Cell w = make_global(symbol);
  w.header = type;
  *cell = w;
  return cell;
}

Cell* push_new(uint32_t symbol, TypeId type) {
  // A none value reserves the stack slot before make_global runs; the slot is then overwritten in
  // place.
  Cell* slot = stack::push(cells::none_value);
  return init_cell(slot, symbol, type);
}

Cell* add_to_block(const Cell* block, uint32_t symbol, TypeId type) {
  Cell w = make_global(symbol);
  w.header = type;
  // The word is built before the block's tail is allocated and is copied into the new slot
  // afterwards.
  Cell* slot = cells::alloc_tail(block);
  *slot = w;
  return slot;
}

// No context (0), the symbol, and kUnresolved as index, so get on it raises script/not-defined.
Cell refinement(std::string_view name) { return Cell{T_refinement, 0, symbol::make(name), kUnresolved}; }

Cell* get_in(const Cell* word, memory::Node ctx) {
  int32_t index = index_of(*word);
  if (index < 0) {
    // Only a self word that still has a context answers its owner; every other unresolved word
    // raises script/no-value.
    if (word->data2 == g_self_symbol && context_of(*word)) return context::owner_of(context_of(*word));
    fire(Err::script_no_value, *word);
  }
  // value_at answers null when ctx holds no values, and that raises script/not-in-context.
  Cell* value = context::value_at(ctx, index);
  if (!value) fire(Err::script_not_in_context, *word);
  return value;
}

Cell* get(const Cell* word) {
  memory::Node ctx = context_of(*word);
  if (!ctx) fire(Err::script_not_defined, *word);
  return get_in(word, ctx);
}

Cell* set_in(Cell* word, const Cell& value, memory::Node ctx, bool notify) {
  Cell v = value;
  // A first assignment of an unresolved word looks for the exact spelling only, with no canonical
  // match, and adds a slot when it is absent. The index is cached in word->data3, so later gets
  // and sets skip the search.
  if (index_of(*word) < 0) {
    int32_t index = context::find_word(ctx, word->data2, false);
    if (index < 0) index = context::add_word_slot(ctx, word->data2);
    word->data3 = static_cast<uint32_t>(index);
  }
  int32_t index = index_of(*word);
  Cell* ctx_cell = context::cell_of(ctx);
  // Contexts whose values are on the stack are written directly, with no changed mark and no hook.
  if (ctx_cell->header & context::kValuesOnStack) {
    Cell* slot = context::value_at(ctx, index);
    if (!slot) fire(Err::script_not_defined, *word);
    *slot = v;
    return slot;
  }
  // A context cell whose data2 is 0 has no value buffer to write into.
  if (!ctx_cell->data2) fire(Err::script_not_defined, *word);
  if (context::kind_of(*ctx_cell) == context::kObject) {
    // The mark is set on every object assignment, notified or not; quiet_field relies on it.
    context::word_at(ctx, index)->header |= context::kChangedMark;
    const Cell owner = *context::owner_of(ctx);
    // The hook runs only with notify set, an installed hook, and an owner of type object! whose
    // data3 is nonzero.
    if (notify && g_change_hook && has_type(owner, T_object) && owner.data3 != 0) {
      Cell* saved_top = stack::top;
      // The old value is copied onto the stack before the store overwrites it, and the new value
      // is pushed after, so the hook gets two stack cells. The stack top is restored after the
      // call.
      Cell* old_value = stack::push(*context::value_at(ctx, index));
      context::store(context::value_at(ctx, index), v);
      Cell w = *word;
      Cell* new_value = stack::push(v);
      g_change_hook(&owner, &w, old_value, new_value);
      stack::top = saved_top;
      // The slot is looked up again after the hook instead of reusing a pointer taken before it.
      return context::value_at(ctx, index);
    }
  }
  Cell* slot = context::value_at(ctx, index);
  context::store(slot, v);
  return slot;
}

Cell* quiet_field(memory::Node ctx, int32_t index) {
  const Cell* cc = context::cell_of(ctx);
  // The owner is the cell that follows the context cell.
  const Cell& owner = cc[1];
  // Null for the owners that set_in would notify and for a field not yet marked changed, so a
  // first assignment still goes through set_in.
  if (has_type(owner, T_object) && owner.data3 != 0) return nullptr;
  if (!(context::word_at(ctx, index)->header & context::kChangedMark)) return nullptr;
  // Addresses the value by index from the head of the buffer named by the context cell's data2.
  return reinterpret_cast<Cell*>(memory::buffer_of(cc->data2)->head_ptr()) + index;
}

Cell* set(Cell* word, const Cell& value) {
  memory::Node ctx = context_of(*word);
  if (!ctx) fire(Err::script_not_defined, *word);
  return set_in(word, value, ctx, true);
}

Cell* push_value(const Cell* word) {
  Cell* value = get(word);
  if (has_type(*value, T_unset)) fire(Err::script_no_value, *word);
  return stack::push(*value);
}

namespace {

// ---- Actions shared by the word types ----------------------------------

// Compares two names as text, case-insensitively unless [case_sensitive].
int32_t compare_names(uint32_t a, uint32_t b, bool case_sensitive) {
  // Both name strings stay on the data stack while they are read and are popped together at the
  // end. Example without case: "abc" against "ABD" compares C with D and gives -1; "ab" against
  // "abc" ties on the shared letters, and the shorter name sorts first, giving -1.
  Cell sa = symbol::string_of(a);
  stack::push(sa);
  Cell sb = symbol::string_of(b);
  stack::push(sb);
  uint32_t na = string::length(sa), nb = string::length(sb);
  int32_t r = 0;
  for (uint32_t i = 0; i < na && i < nb && r == 0; ++i) {
    uint32_t ca = string::char_at(sa, i), cb = string::char_at(sb, i);
    if (!case_sensitive) {
      ca = unicode::to_upper(ca);
      cb = unicode::to_upper(cb);
    }
    r = ca < cb ? -1 : ca > cb ? 1 : 0;
  }
  if (r == 0) r = na < nb ? -1 : na > nb ? 1 : 0;
  stack::pop(2);
  return r;
}

int32_t compare(Cell* a, Cell* b, int op) {
  TypeId ta = type_of(*a), tb = type_of(*b);
  // Not comparable when the second value is not of a word-layout type, or when it is an issue! and
  // the first is not.
  if ((tb == T_issue && ta != T_issue) || !any_word_type(tb)) return kNotComparable;
  uint32_t sa = a->data2, sb = b->data2;
  // A word! and a lit-word! count as the same type for the two word-equality modes below.
  bool word_pair = (ta == T_word && tb == T_lit_word) || (ta == T_lit_word && tb == T_word);
  switch (op) {
    case kEqual:
    case kNotEqual:
    case kFindEqual:
      // Loose equality looks only at the canonical ids of the names, whatever the two word types
      // are.
      return same_canonical(sa, sb) ? 0 : 1;
    case kStrictEqual:
      return ta == tb && sa == sb ? 0 : 1;
    case kSame:
      // kSame also needs the same binding context in data1.
      return sa == sb && a->data1 == b->data1 && ta == tb ? 0 : 1;
    case kStrictWordEqual:
      if (word_pair) return sa == sb ? 0 : 1;
      return ta == tb && sa == sb ? 0 : 1;
    case kSymbolEqual:
      if (word_pair) return same_canonical(sa, sb) ? 0 : 1;
      return ta == tb && same_canonical(sa, sb) ? 0 : 1;
    default:
      // Every other op orders by the text of the names; only kCaseSort is case-sensitive.
      return compare_names(sa, sb, op == kCaseSort);
  }
}

int32_t append_name(Cell* value, Cell* buffer) {
  std::string_view name = symbol::name_view(value->data2);
  std::string copy(name);  // the name's bytes may move while the buffer grows
  uint32_t before = string::length(*buffer);
  string::append_bytes(buffer, copy.data(), copy.size());
  return static_cast<int32_t>(string::length(*buffer) - before);
}

// Answers the limit less the bytes the name took.
int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) { return limit - append_name(value, buffer); }

template <char prefix, char suffix>
int32_t mold_with(Cell* value, Cell* buffer, bool, bool, bool, Cell*, int32_t limit, int32_t) {
  if (prefix) string::append_char(buffer, static_cast<uint8_t>(prefix));
  int32_t n = append_name(value, buffer);
  if (suffix) string::append_char(buffer, static_cast<uint8_t>(suffix));
  // Each registration sets at most one of prefix and suffix, so one byte is charged for the
  // decoration. Example: a set-word! foo with limit 10 answers 10 - 3 - 1 = 6.
  return limit - n - ((prefix || suffix) ? 1 : 0);
}

Cell* index_q() {
  Cell* w = stack::arg(0);
  // The argument cell is rewritten in place: none for an unresolved word, otherwise its index
  // counted from 1, so index 0 answers 1.
  int32_t index = index_of(*w);
  if (index < 0) {
    w->header = T_none;
  } else {
    w->header = T_integer;
    w->data2 = static_cast<uint32_t>(index + 1);
  }
  return w;
}

// Whether a name reads back as a word of one of the four plain kinds.
bool scans_as_word(const Cell& value) {
  if (!g_scan_one) return true;
  Cell text = symbol::string_of(value.data2);
  Cell* slot = stack::push(text);
  Cell out;
  bool ok = g_scan_one(slot, &out);
  stack::pop(1);
  // Fails when the scanner rejects the text or when the value it reads is not of a type that
  // plain_word accepts.
  return ok && type_class::plain_word(type_of(out));
}

Cell* make(Cell* proto, Cell* spec, int type) {
  Cell result;
  switch (type_of(*spec)) {
    case T_word:
    case T_set_word:
    case T_lit_word:
    case T_get_word:
      result = *spec;
      break;
    case T_issue:
    case T_refinement:
      // An issue! or refinement is accepted only when its name scans as a plain word, and it is
      // then bound in the global context.
      if (!scans_as_word(*spec)) fire(Err::script_bad_to_arg, cells::make_datatype(type), *spec);
      result = *spec;
      context::bind_word(context::global(), &result);
      break;
    case T_string:
    case T_char_: {
      Cell* text = stack::push(*spec);
      // A char! becomes a new string with room 4 that holds that one code point. The stack cell of
      // string::push_new is popped, and the text slot keeps the string.
      if (has_type(*spec, T_char_)) {
        uint32_t cp = spec->data2;
        *text = *string::push_new(4);
        stack::pop(1);
        string::append_char(text, cp);
      }
      Cell out;
      bool ok = g_scan_one && g_scan_one(text, &out);
      stack::pop(1);
      // The text must scan as exactly one value of a word-layout type.
      if (!ok || !any_word_type(type_of(out))) fire(Err::script_invalid_chars);
      result = out;
      break;
    }
    case T_datatype:
      // The word that spells the datatype's name, taken from the type-name table.
      result = datatype::type_names[datatype::denoted(*spec)].word;
      break;
    case T_logic:
      // A nonzero data1 gives the word true, zero gives false.
      result = load(spec->data1 ? "true" : "false");
      break;
    default:
      fire(Err::script_bad_to_arg, cells::make_datatype(type), *spec);
  }
  // Whatever type the spec yielded, the result takes the requested type, so to set-word! of the
  // string "a" gives a set-word!.
  result.header = static_cast<uint32_t>(type);
  *proto = result;
  return proto;
}

}  // namespace

void init() { g_self_symbol = symbol::make("self"); }

void init_types() {
  datatype::register_type(datatype::Registration(T_word, "word!")
                              .own<A_make>(make)
                              .own<A_to>(make)
                              .own<A_form>(form)
                              .own<A_mold>(mold_with<0, 0>)
                              .own<A_compare>(compare)
                              .own<A_index_q>(index_q));
}

}  // namespace kiv::word

namespace kiv {

void init_type_word() { word::init_types(); }

namespace {
// The word! actions that the other word types share; each of those types supplies its own mold.
constexpr std::initializer_list<int> kWordInherited = {A_make, A_to, A_form, A_compare, A_index_q};
}

void init_type_lit_word() {
  datatype::register_type(datatype::Registration(T_lit_word, "lit-word!")
                              .own<A_mold>(word::mold_with<'\'', 0>)
                              .inherit(kWordInherited));
}
void init_type_set_word() {
  datatype::register_type(datatype::Registration(T_set_word, "set-word!")
                              .own<A_mold>(word::mold_with<0, ':'>)
                              .inherit(kWordInherited));
}
void init_type_get_word() {
  datatype::register_type(datatype::Registration(T_get_word, "get-word!")
                              .own<A_mold>(word::mold_with<':', 0>)
                              .inherit(kWordInherited));
}
// refinement! does not take index? from word!.
void init_type_refinement() {
  datatype::register_type(datatype::Registration(T_refinement, "refinement!")
                              .own<A_mold>(word::mold_with<'/', 0>)
                              .inherit({A_make, A_to, A_form, A_compare}));
}

}  // namespace kiv
