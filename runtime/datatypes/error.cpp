/*
 * Builds the error catalog on first use and makes, fills, forms and molds error! values. The
 * catalog is an object with one object per category, each holding its code, its title and one
 * message per id. It is built once from the static error table, together with a prototype object
 * holding the ten error fields. An error is a deep copy of the prototype whose code, type and id
 * come from catalog positions (code = category position × 100 + id offset); create and make turn
 * words, numbers or specs into those positions, then fill the arguments and near. Forming looks up
 * the catalog message and puts the error's fields into it. Most functions push temporaries on the
 * data stack so they stay reachable, and reset stack::top before returning; each step that needs
 * evaluator information runs only when the matching hook is set.
 */
#include "runtime/datatypes/error.h"

#include <cstring>
#include <string>
#include <string_view>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/object_internal.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"

namespace kiv::error {

// Evaluator callbacks set from outside. Every use checks its pointer first, so a null hook just
// skips that step (no near, no where, no trace, the built-in message parser).
Hooks hooks;

namespace {

namespace detail = object::detail;

// The prototype's words are put in this order, and field() indexes values by Field position, so
// this order must match the kCode, kType, kId, kArg1 … positions.
constexpr const char* kFieldNames[kFieldCount] = {"code", "type", "id",    "arg1",  "arg2",
                                                  "arg3", "near", "where", "stack", "files"};
constexpr int32_t kCategoryCount = static_cast<int32_t>(ErrorCategory::count);
constexpr int32_t kSyntaxCategory = static_cast<int32_t>(ErrorCategory::cat_syntax);
constexpr int32_t kUserCategory = static_cast<int32_t>(ErrorCategory::cat_user);
constexpr int32_t kInternalCategory = static_cast<int32_t>(ErrorCategory::cat_internal);
// Category objects: code at 0, title at 1, the ids from 2.
constexpr int32_t kTitleIndex = 1;
constexpr int32_t kFirstId = 2;

// Both globals are registered as collector roots in build(), so the catalog and prototype survive
// collections without living on the stack.
Cell g_catalog{T_none, 0, 0, 0};
Cell g_prototype{T_none, 0, 0, 0};
// Keeps a second build() from registering the same roots twice.
bool g_roots_registered = false;

inline memory::Node errors_context() { return catalog()->data1; }
inline memory::Node category_context(int32_t position) {
  return context::value_at(errors_context(), position)->data1;
}

// The header is reset to T_word so the result is a plain word whatever kind of word the context
// stores.
inline Cell plain_word(memory::Node ctx, int32_t index) {
  Cell w = *context::word_at(ctx, index);
  w.header = T_word;
  return w;
}

// ---- The catalog's messages -------------------------------------------------------

// Reads a string literal that starts at text[i] (the opening quote); the
// caret escapes the next character. Leaves i after the closing quote.
std::string read_string_literal(std::string_view text, size_t& i) {
  // Example: starting at the opening quote of "a^"b" the result is a"b, with i just past the last
  // quote. An unterminated literal runs to the end of the text, and a caret as the final character
  // is kept as is.
  std::string out;
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '^' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  if (i < text.size()) ++i;
  return out;
}

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Cell make_word(std::string_view token) {
  TypeId t = T_word;
  // A leading colon gives a get-word, so ":arg1" loads arg1 with type T_get_word.
  if (!token.empty() && token.front() == ':') {
    t = T_get_word;
    token.remove_prefix(1);
  }
  Cell w = word::load(token);
  w.header = t;
  return w;
}

// Builds a message from its Kiv text, for use before the lexer exists: a
// string literal, a block of string literals and (get-)words, or otherwise
// the word that the text names ("the word arg1 ..." names arg1).
Cell* push_parsed_message(std::string_view text) {
  // Leading blanks are skipped before the first character picks the form.
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i < text.size() && text[i] == '"') {
    std::string s = read_string_literal(text, i);
    Cell* str = string::push_new(static_cast<uint32_t>(s.size()));
    string::append_text(str, s);
    return str;
  }
  // Block items end at a blank or a closing bracket; each string is built on the stack and popped
  // once it has been copied into the block.
  if (i < text.size() && text[i] == '[') {
    Cell* block = detail::push_block(4);
    ++i;
    while (i < text.size()) {
      while (i < text.size() && is_blank(text[i])) ++i;
      if (i >= text.size() || text[i] == ']') break;
      if (text[i] == '"') {
        std::string s = read_string_literal(text, i);
        Cell* str = string::push_new(static_cast<uint32_t>(s.size()));
        string::append_text(str, s);
        detail::append(block, *str);
        stack::pop(1);
        continue;
      }
      size_t start = i;
      while (i < text.size() && !is_blank(text[i]) && text[i] != ']') ++i;
      detail::append(block, make_word(text.substr(start, i - start)));
    }
    return block;
  }
  // A bare word: "the word arg1 (...)" or just "arg1".
  std::string_view rest = text.substr(i);
  // "the word arg1 (...)" drops the lead and keeps the first blank-delimited token, arg1.
  constexpr std::string_view kLead = "the word ";
  if (rest.substr(0, kLead.size()) == kLead) rest.remove_prefix(kLead.size());
  size_t end = 0;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  return stack::push(make_word(rest.substr(0, end)));
}

// The message value of a catalog entry: loaded by the lexer when it is
// installed, else parsed here.
Cell* push_message(const char* text) {
  // On success the loaded value overwrites the pushed source, so either path leaves exactly one
  // cell pushed for the caller to pop.
  if (hooks.load_one) {
    Cell* source = string::push_new(static_cast<uint32_t>(std::strlen(text)));
    string::append_c_string(source, text);
    Cell out;
    if (hooks.load_one(source, &out)) {
      *source = out;
      return source;
    }
    stack::pop(1);
  }
  return push_parsed_message(text);
}

void build() {
  if (!g_roots_registered) {
    collector::add_root_cell(&g_catalog);
    collector::add_root_cell(&g_prototype);
    g_roots_registered = true;
  }
  // Every temporary pushed below, the finished catalog and prototype included, is dropped when the
  // top is reset at the end; the globals keep them.
  Cell* saved = stack::top;
  Cell* errors = object::push_new(kCategoryCount);
  errors->data2 = kErrorsClassId;
  *context::owner_of(errors->data1) = *errors;
  size_t next = 0;
  constexpr size_t kIds = static_cast<size_t>(Err::count);
  // Ids are taken as a consecutive run per category: next moves forward while the table's category
  // equals c. The table must therefore list ids grouped by category in category order, or an id
  // would be left out.
  for (int32_t c = 0; c < kCategoryCount; ++c) {
    const CategoryInfo& cat = category_info(static_cast<ErrorCategory>(c));
    size_t first = next;
    while (next < kIds && static_cast<int32_t>(error_info(static_cast<Err>(next)).category) == c) ++next;
    // Sized for code, type and the run's ids; putting code and type first gives them positions 0
    // and 1, and the ids follow from kFirstId in table order.
    Cell* object = object::push_new(static_cast<uint32_t>(kFirstId + (next - first)));
    // Category c gets class id kFirstCategoryClassId + 2c, e.g. 3 for c = 0 when the first id is
    // 3.
    object->data2 = kFirstCategoryClassId + 2 * static_cast<uint32_t>(c);
    *context::owner_of(object->data1) = *object;
    context::put(object->data1, symbol::make("code"), cells::make_integer(cat.code));
    Cell* title = string::push_new(static_cast<uint32_t>(std::strlen(cat.title)));
    string::append_c_string(title, cat.title);
    context::put(object->data1, symbol::make("type"), *title);
    stack::pop(1);
    for (size_t k = first; k < next; ++k) {
      const ErrorInfo& info = error_info(static_cast<Err>(k));
      Cell* message = push_message(info.message);
      context::put(object->data1, symbol::make(info.name), *message);
      stack::pop(1);
    }
    context::put(errors->data1, symbol::make(cat.name), *object);
    stack::pop(1);
  }
  g_catalog = *errors;

  // The prototype holds every field name set to none; push_base deep-copies it for each new error.
  Cell* proto = object::push_new(kFieldCount);
  proto->data2 = kPrototypeClassId;
  *context::owner_of(proto->data1) = *proto;
  for (const char* name : kFieldNames) context::put(proto->data1, symbol::make(name), cells::none_value);
  g_prototype = *proto;
  stack::top = saved;
}

// ---- Making errors ---------------------------------------------------------------

// A new error! on the data stack: a copy of the prototype with the error
// type, class id 1 and no events record.
Cell* push_base() {
  // The slot is pushed first so the deep copy lands in a cell that is already reachable.
  Cell* err = stack::push(cells::none_value);
  object::deep_copy(prototype(), err, false, nullptr, true);
  err->header = T_error;
  err->data2 = object::kErrorClassId;
  // The owner cell is rewritten after the header and class id change, so the context points back
  // at an error! and not at the prototype.
  err->data3 = 0;
  *context::owner_of(err->data1) = *err;
  return err;
}

// Sets code, type and id from a category position and an id position.
void set_ids(const Cell* err, int32_t category_position, int32_t id_position) {
  // Example: category position 3 and id position 5 give code 3×100 + 5 − 2 = 303, with type and id
  // as plain words read from the catalog.
  Cell type = plain_word(errors_context(), category_position);
  Cell id = plain_word(category_context(category_position), id_position);
  memory::Node ctx = err->data1;
  *context::value_at(ctx, kCode) = cells::make_integer(category_position * 100 + id_position - kFirstId);
  *context::value_at(ctx, kType) = type;
  *context::value_at(ctx, kId) = id;
}

void set_near(const Cell* err) {
  if (!hooks.code_position) return;
  Cell position = hooks.code_position();
  // An unset position means none is known, and near keeps whatever it already holds.
  if (!has_type(position, T_unset)) *field(*err, kNear) = position;
}

// The position of the category named by [word] in the catalog, or -1.
int32_t find_category(const Cell& word) {
  // Only plain word types are looked up; anything else answers -1 without touching the catalog.
  if (!type_class::plain_word(type_of(word))) return -1;
  return context::find_word(errors_context(), word.data2, true);
}

// The position of the id named by [word] in the category object, or -1.
int32_t find_id(int32_t category_position, const Cell& word) {
  if (!type_class::plain_word(type_of(word))) return -1;
  int32_t i = context::find_word(category_context(category_position), word.data2, true);
  // Positions below kFirstId are refused, so code or type used as an id answers -1.
  return i >= kFirstId ? i : -1;
}

// ---- Forming -----------------------------------------------------------------------

// The fields forming reads, with type, id and arg1 taken from working
// copies: an error that the catalog does not know is shown as
// internal/invalid-error without changing its own fields.
struct View {
  // Stack copies of the error's type, id and arg1; show_as_invalid rewrites them, leaving the
  // error itself unchanged.
  Cell* error;
  Cell* type;
  Cell* id;
  Cell* arg1;
  int32_t category;
};

// Fields are found by symbol in the error's own context, but type, id and arg1 come from the view
// copies, so a substituted invalid-error is what gets shown.
const Cell* view_field(const View& v, uint32_t symbol) {
  int32_t i = context::find_word(v.error->data1, symbol, true);
  switch (i) {
    case -1: return nullptr;
    case kType: return v.type;
    case kId: return v.id;
    case kArg1: return v.arg1;
    default: return context::value_at(v.error->data1, i);
  }
}

// Syntax errors form their values and all other categories mold them, cut to [part] characters;
// the formed text is dropped with the stack reset.
void append_limited(Cell* buffer, Cell* value, bool formed, int32_t part) {
  Cell* saved = stack::top;
  Cell* text = formed ? actions::form_new(value, part) : actions::mold_new(value, false, false, true, part);
  string::concatenate(buffer, text);
  stack::top = saved;
}

void form_message_in(const Cell* message, Cell* buffer, const View& v) {
  Cell* saved = stack::top;
  Cell* block = stack::push(*message);
  stack::NativeFrame frame(words::body.data2);
  // Items are joined by single spaces. A word that names no field is skipped without adding a
  // space, and items that are neither strings nor words are ignored.
  bool first = true;
  for (uint32_t i = 0; i < detail::block_length(*block); ++i) {
    Cell item = *detail::block_at(*block, i);
    if (has_type(item, T_string)) {
      if (!first) string::append_char(buffer, ' ');
      string::concatenate(buffer, stack::push(item));
      stack::pop(1);
      first = false;
    } else if (has_type(item, T_word) || has_type(item, T_get_word)) {
      const Cell* found = view_field(v, item.data2);
      if (!found) continue;
      Cell* value = stack::push(*found);
      if (!first) string::append_char(buffer, ' ');
      append_limited(buffer, value, v.category == kSyntaxCategory, kArgumentLimit);
      stack::pop(1);
      first = false;
    }
  }
  frame.close();
  stack::top = saved;
}

// Points the view at internal/invalid-error with [culprit] as its argument.
void show_as_invalid(View& v, const Cell& culprit) {
  *v.arg1 = culprit;
  // The culprit (the unknown type or id) becomes arg1, so the invalid-error message can show it.
  v.category = kInternalCategory;
  *v.type = plain_word(errors_context(), kInternalCategory);
  int32_t id = context::find_word(category_context(kInternalCategory), words::invalid_error.data2, true);
  *v.id = plain_word(category_context(kInternalCategory), id);
}

}  // namespace

// ---- Catalog -------------------------------------------------------------------------

void init() {
  // Builds only while g_catalog is not an object; after that every call returns at once.
  if (!has_type(g_catalog, T_object)) build();
}

const Cell* catalog() {
  init();
  return &g_catalog;
}

const Cell* prototype() {
  init();
  return &g_prototype;
}

Cell category(int32_t position) { return *context::value_at(errors_context(), position); }

// ---- Creating ------------------------------------------------------------------------

Cell* field(const Cell& error, Field f) { return context::value_at(error.data1, f); }

namespace {

// Fills a new error with its ids and arguments: the result cell is pushed
// first and the arguments after it, so that they stay reachable while the
// error is built; answers the result cell, the stack ending just above it.
Cell* build_error(int32_t category_position, int32_t id_position, const Cell* const args[3]) {
  // The result slot lies below the argument copies, so resetting the top to result + 1 drops the
  // copies and the base error while keeping the finished error.
  Cell* result = stack::push(cells::none_value);
  Cell* kept[3] = {nullptr, nullptr, nullptr};
  for (int k = 0; k < 3; ++k)
    if (args[k]) kept[k] = stack::push(*args[k]);
  Cell* err = push_base();
  set_ids(err, category_position, id_position);
  for (int k = 0; k < 3; ++k)
    if (kept[k]) *field(*err, static_cast<Field>(kArg1 + k)) = *kept[k];
  set_near(err);
  *result = *err;
  stack::top = result + 1;
  return result;
}

}  // namespace

Cell* create(const Cell* category_word, const Cell* id_word, const Cell* arg1, const Cell* arg2,
             const Cell* arg3) {
  int32_t c = find_category(*category_word);
  // An unknown category or id fires invalid-spec-field naming type or id, before anything is
  // pushed.
  if (c < 0) fire(Err::script_invalid_spec_field, words::type);
  int32_t i = find_id(c, *id_word);
  if (i < 0) fire(Err::script_invalid_spec_field, words::id);
  const Cell* args[3] = {arg1, arg2, arg3};
  return build_error(c, i, args);
}

Cell* create(Err id, const Cell* args, int argc) {
  const ErrorInfo& info = error_info(id);
  int32_t c = static_cast<int32_t>(info.category);
  // The id's position is its code minus its category's code, moved past code and title: category
  // code 300 and id code 303 give position 5.
  int32_t position = info.code - category_info(info.category).code + kFirstId;
  const Cell* given[3] = {nullptr, nullptr, nullptr};
  // Argument cells are read from one contiguous array; counts above three are ignored.
  for (int k = 0; k < argc && k < 3; ++k) given[k] = args + k;
  return build_error(c, position, given);
}

Cell* from_kiv_error(const KivError& e) {
  Cell* err = create(e.id, e.args, e.argc);
  // A near carried by the KivError replaces the one set_near may have stored; a depth goes into
  // stack as an integer that capture_stack later expands.
  if (!has_type(e.near, T_unset)) *field(*err, kNear) = e.near;
  if (e.where_symbol) set_where(err, word::make_global(e.where_symbol));
  if (e.depth) *field(*err, kStack) = cells::make_integer(static_cast<int32_t>(e.depth));
  return err;
}

void set_where(const Cell* error, const Cell& value) {
  Cell v = value;
  Cell* where = field(*error, kWhere);
  // Stores only while where is still none, so the first where recorded is kept.
  if (has_type(*where, T_none)) context::store(where, v);
}

uint32_t type_symbol(const Cell& error) { return field(error, kType)->data2; }
uint32_t id_symbol(const Cell& error) { return field(error, kId)->data2; }

// Answers the n-th word, lit-word, get-word or refinement of the current function's spec, counting
// from 0: for [a b /only c] and n = 2 it is /only. Any missing hook, context, value or spec, or a
// value that is not a function kind, gives the anonymous word.
Cell argument_word(int32_t n) {
  Cell anon = words::anon;
  if (!hooks.function_name) return anon;
  Cell name = hooks.function_name();
  if (!word::any_word_type(type_of(name)) || !word::context_of(name) || word::index_of(name) < 0) return anon;
  const Cell* value = context::value_at(word::context_of(name), word::index_of(name));
  if (!value) return anon;
  switch (type_of(*value)) {
    case T_function:
    case T_action:
    case T_native:
    case T_op:
    case T_routine:
      break;
    default:
      return anon;
  }
  memory::Node spec = value->data2;
  if (!spec) return anon;
  memory::SeriesBuffer* b = memory::buffer_of(spec);
  const Cell* c = reinterpret_cast<const Cell*>(b->head_ptr());
  for (uint32_t i = 0, count = b->length(); i < count; ++i) {
    TypeId t = type_of(c[i]);
    if (t != T_word && t != T_lit_word && t != T_get_word && t != T_refinement) continue;
    if (n-- == 0) return c[i];
  }
  return anon;
}

void capture_stack(const Cell* error_in) {
  if (!has_type(*error_in, T_error)) return;
  Cell* saved = stack::top;
  Cell* err = stack::push(*error_in);
  // An integer in stack marks the stack position when the error was raised; it is replaced by a
  // block of frame names, asking for at least one frame even when the hook reports depth 0.
  if (has_type(*field(*err, kStack), T_integer)) {
    int32_t position = static_cast<int32_t>(field(*err, kStack)->data2);
    int32_t depth = hooks.stack_trace_depth ? hooks.stack_trace_depth() : 0;
    Cell* names = detail::push_block(20);
    if (hooks.trace_frames) hooks.trace_frames(depth > 0 ? depth : 1, names, position);
    context::store(field(*err, kStack), *names);
  }
  if (hooks.source_files) {
    Cell* files = stack::push(hooks.source_files());
    // Only a non-empty block of files is copied in; otherwise files keeps its value.
    if (has_type(*files, T_block) && detail::block_length(*files) > 0) {
      Cell copy = detail::copy_series(*files, false);
      context::store(field(*err, kFiles), copy);
    }
  }
  stack::top = saved;
}

// ---- Actions ---------------------------------------------------------------------------

Cell* make(Cell*, Cell* spec, int) {
  // A string makes a user error with the category's first id and the string as arg1. Resetting the
  // top to the first pushed word drops all the temporaries before the result is pushed again.
  if (has_type(*spec, T_string)) {
    Cell* user = stack::push(plain_word(errors_context(), kUserCategory));
    Cell* message = stack::push(plain_word(category_context(kUserCategory), kFirstId));
    Cell* text = stack::push(*spec);
    Cell* err = create(user, message, text, nullptr, nullptr);
    Cell result = *err;
    stack::top = user;
    return stack::push(result);
  }
  if (!has_type(*spec, T_integer) && !has_type(*spec, T_block))
    fire(Err::script_bad_make_arg, cells::make_datatype(T_error), *spec);
  Cell* err = push_base();
  if (has_type(*spec, T_integer)) {
    int32_t n = static_cast<int32_t>(spec->data2);
    *field(*err, kCode) = *spec;
    // Example: 303 gives category 3 and id position 3 + 2 = 5. A negative code, a category past
    // the last one, or an offset past the category's ids (e.g. 399 gives position 101) fires
    // out-of-range.
    int32_t c = n / 100;
    if (n < 0 || c >= kCategoryCount) fire(Err::script_out_of_range, *spec);
    int32_t position = n % 100 + kFirstId;
    if (position >= static_cast<int32_t>(context::word_count(category_context(c))))
      fire(Err::script_out_of_range, *spec);
    set_ids(err, c, position);
  } else {
    Cell* block = stack::push(*spec);
    Cell first = detail::block_length(*block) > 0 ? *detail::block_at(*block, 0) : cells::none_value;
    int32_t c, i;
    // [category id] words are looked up directly, and a second item that is not a word fires
    // invalid-arg.
    if (has_type(first, T_word)) {
      c = find_category(first);
      if (c < 0) fire(Err::script_invalid_spec_field, words::type);
      if (detail::block_length(*block) < 2) fire(Err::script_invalid_spec_field, words::id);
      Cell second = *detail::block_at(*block, 1);
      if (!has_type(second, T_word)) fire(Err::script_invalid_arg, second);
      i = find_id(c, second);
      if (i < 0) fire(Err::script_invalid_spec_field, words::id);
    } else if (has_type(first, T_set_word)) {
      // A block of set-words is bound to the new error's context and evaluated, so its set-words
      // write the fields; type and id are then read back and must name a catalog entry.
      context::bind(block, err->data1, true);
      if (!object::hooks.eval_block) fire(Err::internal_not_done);
      Cell* top = stack::top;
      object::hooks.eval_block(block);
      stack::top = top;
      Cell type = *field(*err, kType);
      c = has_type(type, T_word) ? find_category(type) : -1;
      if (c < 0) fire(Err::script_invalid_spec_field, words::type);
      Cell id = *field(*err, kId);
      i = has_type(id, T_word) ? find_id(c, id) : -1;
      if (i < 0) fire(Err::script_invalid_spec_field, words::id);
    } else {
      fire(Err::internal_invalid_error);
    }
    // set_ids rewrites code from the positions, so any code written by the spec block is replaced.
    set_ids(err, c, i);
    // Drops the block copy, leaving the error on top for the caller.
    stack::pop(1);
  }
  set_near(err);
  return err;
}

int32_t form_message(const Cell* message, Cell* buffer, const Cell* error, int32_t limit) {
  Cell* saved = stack::top;
  Cell* err = stack::push(*error);
  Cell* type = stack::push(*field(*err, kType));
  Cell* id = stack::push(*field(*err, kId));
  Cell* arg1 = stack::push(*field(*err, kArg1));
  View v{err, type, id, arg1, find_category(*type)};
  uint32_t before = string::length(*buffer);
  form_message_in(message, buffer, v);
  stack::top = saved;
  // Answers the limit left after the appended text: limit 100 and 30 new characters give 70, and
  // the result can go below zero.
  return limit - static_cast<int32_t>(string::length(*buffer) - before);
}

int32_t form(Cell* error, Cell* buffer, Cell*, int32_t limit) {
  Cell* saved = stack::top;
  uint32_t before = string::length(*buffer);
  Cell* err = stack::push(*error);
  View v{err, stack::push(*field(*err, kType)), stack::push(*field(*err, kId)), stack::push(*field(*err, kArg1)), 0};
  // The output reads "*** Title: message", then the Where and Near lines, then optional Stack and
  // Files lines.
  string::append_c_string(buffer, "*** ");

  v.category = find_category(*v.type);
  // An unknown type shows the whole error as internal/invalid-error. An unknown id within a known
  // type is substituted the same way and looked up again, so message_index is always valid below.
  if (v.category < 0) show_as_invalid(v, *field(*err, kType));
  int32_t message_index = find_id(v.category, *v.id);
  if (message_index < 0) {
    show_as_invalid(v, *field(*err, kId));
    message_index = find_id(v.category, *v.id);
  }
  memory::Node cat = category_context(v.category);
  Cell* message = stack::push(*context::value_at(cat, message_index));
  // A single-word message is replaced by the field it names, e.g. arg1's value, or by none if no
  // such field exists.
  if (has_type(*message, T_word)) {
    const Cell* value = view_field(v, message->data2);
    *message = value ? *value : cells::none_value;
  }
  Cell* title = stack::push(*context::value_at(cat, kTitleIndex));
  if (string::any_string(type_of(*title))) string::concatenate(buffer, title);
  string::append_c_string(buffer, ": ");
  if (has_type(*message, T_string))
    string::concatenate(buffer, message);
  else if (has_type(*message, T_block))
    form_message_in(message, buffer, v);

  string::append_c_string(buffer, "\n*** Where: ");
  Cell* where = stack::push(*field(*err, kWhere));
  if (word::any_word_type(type_of(*where)))
    string::append_text(buffer, std::string(symbol::name_view(where->data2)));
  else if (string::any_string(type_of(*where)))
    string::concatenate(buffer, where);
  else if (has_type(*where, T_block))  // the preprocessor's [#directive]
    string::concatenate(buffer, actions::mold_new(where, true, false, true, kNearLimit));
  else
    string::append_c_string(buffer, "???");

  string::append_c_string(buffer, "\n*** Near : ");
  Cell* near = stack::push(*field(*err, kNear));
  string::concatenate(buffer, actions::mold_new(near, true, false, true, kNearLimit));

  // The stack line appears only while the trace depth hook reports a positive depth. An integer
  // stack is formed through form_trace from that position, while a block already captured is
  // formed as it is.
  int32_t depth = hooks.stack_trace_depth ? hooks.stack_trace_depth() : 0;
  if (depth > 0) {
    Cell* trace = stack::push(*field(*err, kStack));
    if (has_type(*trace, T_integer) && hooks.form_trace) {
      string::append_c_string(buffer, "\n*** Stack: ");
      hooks.form_trace(depth, trace, buffer, actions::kNoLimit);
    } else if (has_type(*trace, T_block)) {
      string::append_c_string(buffer, "\n*** Stack: ");
      actions::form(trace, buffer, nullptr, actions::kNoLimit);
    }
  }

  // Files appear only after capture_stack has stored a block there.
  Cell* files = stack::push(*field(*err, kFiles));
  if (has_type(*files, T_block)) {
    string::append_c_string(buffer, "\n*** Files: ");
    string::concatenate(buffer, actions::mold_new(files, true, false, true, kNearLimit));
  }
  stack::top = saved;
  // Same remaining-limit arithmetic as form_message, counted over everything form appended.
  return limit - static_cast<int32_t>(string::length(*buffer) - before);
}

int32_t mold(Cell* error, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent) {
  return object::mold_with_prefix(error, buffer, only, all, flat, part, limit, indent, "make error! [");
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int index,
                bool case_sensitive, bool get, bool last, bool owner_check) {
  // Any path step naming stack fires invalid-path-set, whether reading or setting; every other
  // step goes to the object path code.
  if (word::any_word_type(type_of(*element)) && symbol::resolve(element->data2) == symbol::resolve(sym::stack))
    fire(Err::script_invalid_path_set, path ? *path : cells::none_value);
  return object::eval_path(parent, element, value, path, grand_parent, previous, index, case_sensitive, get, last,
                           owner_check);
}

int32_t compare(Cell* a, Cell* b, int op) {
  // Errors compare only with errors, by the object comparison; any other right-hand type is not
  // comparable.
  if (!has_type(*b, T_error)) return kNotComparable;
  return object::compare_objects(a, b, op);
}

}  // namespace kiv::error

namespace kiv {

// make, form, mold, path access and compare are error-specific; reflect, copy, find and select
// come from the inherited actions.
void init_type_error() {
  datatype::register_type(datatype::Registration(T_error, "error!")
                              .own<A_make>(error::make)
                              .own<A_form>(error::form)
                              .own<A_mold>(error::mold)
                              .own<A_eval_path>(error::eval_path)
                              .own<A_compare>(error::compare)
                              .inherit({A_reflect, A_copy, A_find, A_select}));
}

}  // namespace kiv
