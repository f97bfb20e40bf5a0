// Shared by the object!, error! and ownership tests: a builder for blocks
// of literal values, stand-in function! values for change handlers, a
// handler hook that records every call, and a small evaluator of
// `set-word: value` blocks for make.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/ownership_table.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/error.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/object_internal.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

// One element of a built block.
struct Item {
  enum Kind { kCell, kWord, kSetWord, kLitWord, kGetWord, kRefinement, kString, kBlock } kind;
  Cell cell{T_none, 0, 0, 0};
  std::string text;
  std::vector<Item> items;

  Item(int32_t n) : kind(kCell), cell(cells::make_integer(n)) {}  // NOLINT: integers read naturally
  Item(const Cell& c) : kind(kCell), cell(c) {}                    // NOLINT
  Item(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  Item(std::initializer_list<Item> list) : kind(kBlock), items(list) {}
};
inline Item W(const char* name) { return Item(Item::kWord, name); }
inline Item SW(const char* name) { return Item(Item::kSetWord, name); }
inline Item LW(const char* name) { return Item(Item::kLitWord, name); }
inline Item GW(const char* name) { return Item(Item::kGetWord, name); }
inline Item REF(const char* name) { return Item(Item::kRefinement, name); }
inline Item S(const char* text) { return Item(Item::kString, text); }

// Pushes a new block holding the items.
inline Cell* push_items(const std::vector<Item>& items) {
  Cell* block = object::detail::push_block(static_cast<uint32_t>(items.size()));
  for (const Item& item : items) {
    switch (item.kind) {
      case Item::kCell:
        object::detail::append(block, item.cell);
        break;
      case Item::kWord:
      case Item::kSetWord:
      case Item::kLitWord:
      case Item::kGetWord: {
        Cell w = word::load(item.text);
        w.header = item.kind == Item::kWord      ? T_word
                   : item.kind == Item::kSetWord ? T_set_word
                   : item.kind == Item::kLitWord ? T_lit_word
                                                 : T_get_word;
        object::detail::append(block, w);
        break;
      }
      case Item::kRefinement:
        object::detail::append(block, word::refinement(item.text));
        break;
      case Item::kString: {
        Cell* s = RuntimeTest::push_text(item.text);
        object::detail::append(block, *s);
        stack::pop(1);
        break;
      }
      case Item::kBlock: {
        Cell* inner = push_items(item.items);
        object::detail::append(block, *inner);
        stack::pop(1);
        break;
      }
    }
  }
  return block;
}
inline Cell* blk(std::initializer_list<Item> items) { return push_items(std::vector<Item>(items)); }

// A function! value with the given spec and an empty body, pushed.
inline Cell* push_function(std::initializer_list<Item> spec) {
  Cell* saved_spec = blk(spec);
  memory::Node ctx = context::make_from_spec(saved_spec, true, false, context::kFunction);
  stack::push(Cell{T_object, ctx, 0, 0});
  Cell* body = object::detail::push_block(1);
  memory::Node info = memory::alloc_cells(5);
  Cell* c = reinterpret_cast<Cell*>(memory::buffer_of(info)->data());
  c[0] = *body;
  for (int i = 1; i < 5; ++i) c[i] = cells::unset_value;
  memory::buffer_of(info)->tail = 5 * sizeof(Cell);
  Cell f{T_function, ctx, series_node(*saved_spec), info};
  *context::owner_of(ctx) = f;
  stack::pop(2);
  *saved_spec = f;
  return saved_spec;
}

// What a handler call received.
struct HandlerCall {
  std::string name;   // on-change* or on-deep-change*
  int callback_class;
  memory::Node spec;  // identifies the handler
  std::vector<std::string> args;  // each argument and local slot, molded
};

struct Recorder {
  std::vector<HandlerCall> calls;
  // Runs inside each call, after it is recorded (for handlers that act).
  std::function<void(Cell* first)> action;
};
inline Recorder& recorder() {
  static Recorder r;
  return r;
}

inline void record_call(const Cell* handler, memory::Node, const Cell* name, int callback_class, Cell* first) {
  HandlerCall call{std::string(symbol::name_view(name->data2)), callback_class, handler->data2, {}};
  for (Cell* c = first; c < stack::top; ++c) call.args.push_back(RuntimeTest::mold_flat(*c));
  recorder().calls.push_back(call);
  if (recorder().action) recorder().action(first);
}

// The value an element of a spec block evaluates to in the stand-in
// evaluator: a lit-word gives its word, the words true/false/none their
// values, a word ending in "!" its datatype, another word its value; any
// other element is itself.
inline Cell evaluate_item(const Cell& item) {
  if (has_type(item, T_lit_word)) {
    Cell w = item;
    w.header = T_word;
    return w;
  }
  if (!has_type(item, T_word)) return item;
  std::string name(symbol::name_view(item.data2));
  if (name == "true") return cells::true_value;
  if (name == "false") return cells::false_value;
  if (name == "none") return cells::none_value;
  if (!name.empty() && name.back() == '!')
    for (int t = 1; t < kTypeCapacity; ++t)
      if (datatype::type_names[t].name && name == datatype::type_names[t].name) return cells::make_datatype(t);
  return *word::get(&item);
}

// Evaluates `set-word: value` pairs (runs of set-words share the value).
inline void eval_set_words(const Cell* block_in) {
  Cell* block = stack::push(*block_in);
  uint32_t n = object::detail::block_length(*block);
  for (uint32_t i = 0; i < n;) {
    uint32_t end = i;
    while (end < n && has_type(*object::detail::block_at(*block, end), T_set_word)) ++end;
    if (end == i || end >= n) {
      i = end + 1;
      continue;
    }
    Cell* value = stack::push(evaluate_item(*object::detail::block_at(*block, end)));
    for (uint32_t k = i; k < end; ++k) {
      Cell* target = stack::push(*object::detail::block_at(*block, k));
      word::set(target, *value);
      stack::pop(1);
    }
    stack::pop(1);
    i = end + 1;
  }
  stack::pop(1);
}

// Boots the runtime with the table, the catalog and the stand-in hooks.
class ObjectTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ownership::init();
    error::init();
    object::hooks.call_handler = record_call;
    object::hooks.eval_block = eval_set_words;
    recorder().calls.clear();
    recorder().action = nullptr;
  }
  void TearDown() override {
    recorder().action = nullptr;
    RuntimeTest::TearDown();
  }

  // make object! [spec...] (or make proto [spec...]), pushed.
  static Cell* make_object(std::initializer_list<Item> spec, const Cell* proto = nullptr) {
    Cell* p = stack::push(proto ? *proto : cells::make_datatype(T_object));
    Cell* s = blk(spec);
    Cell* r = object::make(p, s, T_object);
    *p = *r;
    stack::top = p + 1;
    return p;
  }

  // The value of the object's field [name] (a copy).
  static Cell field_of(const Cell& obj, const char* name) {
    Cell w = word::load(name);
    return *object::select_word(obj, w);
  }

  // Sets a field through the path machinery (firing on-change*).
  static void set_field(const Cell& obj, const char* name, const Cell& value) {
    Cell* o = stack::push(obj);
    Cell* w = stack::push(word::load(name));
    Cell* v = stack::push(value);
    object::eval_path(o, w, v, nullptr, nullptr, nullptr, 0, false, false, true, false);
    stack::pop(3);
  }
};

}  // namespace kiv::testing
