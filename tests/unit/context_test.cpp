// Contexts, binding and words: spellings sharing one global value, deep
// binding through cycles, self, function contexts after their call, object
// fields' changed marks, and the word actions.
#include "runtime/core/context.h"

#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/core/datatype.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;
using namespace kiv::testing;

namespace {

class ContextTest : public kiv::testing::RuntimeTest {};

// Only the type in the header is replaced; the other fields from load stay, so one name yields a
// word, set-word, lit-word and so on.
Cell word_of(const char* name, TypeId t = T_word) {
  Cell w = word::load(name);
  w.header = t;
  return w;
}

}  // namespace

TEST_F(ContextTest, SpellingsOfANameShareOneGlobalValue) {
  Cell foo = word::load("ctx-foo");
  Cell Foo = word::load("Ctx-Foo");
  // data2 differs for each spelling, data3 is the same for both.
  EXPECT_NE(foo.data2, Foo.data2);  // own spellings
  EXPECT_EQ(foo.data3, Foo.data3);  // one value slot
  // Setting through one spelling and reading through the other shows that both use the one slot,
  // while mold keeps each cell's own spelling.
  word::set(&foo, cells::make_integer(42));
  EXPECT_EQ(word::get(&Foo)->data2, 42u);
  EXPECT_EQ(mold(Foo), "Ctx-Foo");
}

TEST_F(ContextTest, ReadingErrors) {
  Cell unset_word = word::load("ctx-never-set");
  // A global word that was never set reads as unset, and pushing its value raises no-value.
  EXPECT_TRUE(has_type(*word::get(&unset_word), T_unset));
  EXPECT_EQ(error_of([&] { word::push_value(&unset_word); }), Err::script_no_value);
  // A refinement made on its own has no binding, and reading it raises not-defined.
  Cell unbound = word::refinement("ctx-unbound");
  EXPECT_EQ(error_of([&] { word::get(&unbound); }), Err::script_not_defined);
}

TEST_F(ContextTest, FunctionContextValuesExistOnlyDuringTheCall) {
  Cell spec = make_block({word_of("ctx-a"), word_of("ctx-b")});
  Cell* keep = stack::push(spec);
  // A function context built from a two-word spec: word 0 is ctx-a, word 1 is ctx-b.
  memory::Node fn = context::make_from_spec(keep, true, false, context::kFunction);
  stack::push(Cell{T_object, fn, 0, 0});
  Cell a = *context::word_at(fn, 0);
  // A call: the arguments on the data stack.
  Cell* args = stack::push(cells::make_integer(1));
  stack::push(cells::make_integer(2));
  // Points the context's values at the argument cells on the data stack and answers what
  // restore_stack_values needs to undo it. Reading a word gives args[0], and setting it writes
  // into that stack cell, as the 10 shows.
  uint32_t saved = context::set_stack_values(fn, args);
  EXPECT_EQ(word::get(&a)->data2, 1u);
  word::set(&a, cells::make_integer(10));
  EXPECT_EQ(args->data2, 10u);
  context::restore_stack_values(fn, saved);
  // After the call.
  EXPECT_EQ(error_of([&] { word::get(&a); }), Err::script_not_in_context);
  EXPECT_EQ(error_of([&] { word::set(&a, cells::make_integer(3)); }), Err::script_not_defined);
}

TEST_F(ContextTest, DeepBindingFollowsNestedBlocksAndStopsAtCycles) {
  // An object context with room for four words, of which only ctx-x is added.
  memory::Node obj = context::make(4, false, true, memory::kNullNode, context::kObject);
  stack::push(Cell{T_object, obj, 0, 0});
  context::add_word_slot(obj, symbol::make("ctx-x"));
  Cell inner = make_block({word_of("ctx-x", T_set_word)});
  Cell* outer = stack::push(make_block({word_of("ctx-x"), inner, word_of("ctx-y"), word_of("self")}));
  // The inner block holds the outer one: a cycle.
  *cells::alloc_tail(&inner) = *outer;
  // Deep binding enters nested blocks and returns despite the cycle. ctx-x is bound in both
  // blocks, ctx-y, which the object lacks, goes to the global context, and self is bound to the
  // object with index -1.
  context::bind(outer, obj, true);
  Cell* items = reinterpret_cast<Cell*>(memory::buffer_of(series_node(*outer))->head_ptr());
  EXPECT_EQ(items[0].data1, obj);
  EXPECT_EQ(items[2].data1, context::global());  // ctx-y is not in the object
  EXPECT_EQ(items[3].data1, obj);                // self
  EXPECT_EQ(static_cast<int32_t>(items[3].data3), -1);
  Cell* inner_items = reinterpret_cast<Cell*>(memory::buffer_of(series_node(inner))->head_ptr());
  EXPECT_EQ(inner_items[0].data1, obj);
  // self reads as the owner of the context.
  *context::owner_of(obj) = Cell{T_object, obj, 0, 0};
  EXPECT_TRUE(has_type(*word::get(&items[3]), T_object));
}

TEST_F(ContextTest, SettingAnObjectFieldMarksItChanged) {
  memory::Node obj = context::make(2, false, true, memory::kNullNode, context::kObject);
  stack::push(Cell{T_object, obj, 0, 0});
  int32_t i = context::add_word_slot(obj, symbol::make("ctx-field"));
  Cell w = *context::word_at(obj, i);
  // A new field starts without the changed mark; setting it through a bound word sets the mark in
  // the header of the context's own word cell.
  EXPECT_EQ(context::word_at(obj, i)->header & context::kChangedMark, 0u);
  word::set(&w, cells::make_integer(5));
  EXPECT_NE(context::word_at(obj, i)->header & context::kChangedMark, 0u);
}

TEST_F(ContextTest, CollectSetWords) {
  memory::Node obj = context::make(2, false, false, memory::kNullNode, context::kObject);
  stack::push(Cell{T_object, obj, 0, 0});
  Cell* body = stack::push(make_block({word_of("ctx-p", T_set_word), cells::make_integer(1),
                                     word_of("ctx-q", T_word), word_of("ctx-p", T_set_word)}));
  // Only set-words are collected and each name once, so ctx-p is added though it occurs twice and
  // ctx-q is not. The call answers true when it added a word, and so false on the second pass.
  EXPECT_TRUE(context::collect_set_words(obj, body));
  EXPECT_EQ(context::word_count(obj), 1u);
  EXPECT_FALSE(context::collect_set_words(obj, body));
}

TEST_F(ContextTest, WordTextForms) {
  struct Case {
    TypeId type;
    const char* mold;
  } cases[] = {{T_word, "ctx-w"}, {T_set_word, "ctx-w:"}, {T_get_word, ":ctx-w"}, {T_lit_word, "'ctx-w"},
               {T_refinement, "/ctx-w"}};
  for (const auto& c : cases) {
    // mold adds each word type's sign, while form gives the bare name for every type.
    EXPECT_EQ(mold(word_of("ctx-w", c.type)), c.mold);
    EXPECT_EQ(form(word_of("ctx-w", c.type)), "ctx-w");
  }
}

TEST_F(ContextTest, WordComparison) {
  Cell foo = word_of("ctx-cmp"), FOO = word_of("CTX-CMP"), set_foo = word_of("ctx-cmp", T_set_word);
  Cell lit_foo = word_of("ctx-cmp", T_lit_word), bar = word_of("ctx-bar");
  // Equal ignores both case and word type; strict-equal honours both; strict-word-equal still
  // counts a word and a lit-word of one spelling as equal.
  EXPECT_TRUE(actions::compare(&foo, &FOO, kEqual));
  EXPECT_FALSE(actions::compare(&foo, &FOO, kStrictEqual));
  EXPECT_TRUE(actions::compare(&foo, &set_foo, kEqual));
  EXPECT_FALSE(actions::compare(&foo, &set_foo, kStrictEqual));
  EXPECT_TRUE(actions::compare(&foo, &lit_foo, kStrictWordEqual));
  // Lesser orders by spelling: ctx-bar comes before ctx-cmp. A word never equals an integer.
  EXPECT_TRUE(actions::compare(&bar, &foo, kLesser));
  Cell one = cells::make_integer(1);
  EXPECT_FALSE(actions::compare(&foo, &one, kEqual));
}

TEST_F(ContextTest, WordConversions) {
  Cell proto = cells::make_datatype(T_word);
  Cell spec = cells::make_datatype(T_integer);
  // to with a word datatype as prototype turns a datatype into the word naming it and a logic into
  // the word true.
  actions::to(&proto, &spec);
  EXPECT_EQ(mold(proto), "integer!");
  proto = cells::make_datatype(T_word);
  Cell t = cells::true_value;
  actions::to(&proto, &t);
  EXPECT_EQ(mold(proto), "true");
  proto = cells::make_datatype(T_set_word);
  Cell w = word_of("ctx-conv");
  actions::to(&proto, &w);
  EXPECT_EQ(mold(proto), "ctx-conv:");
  // Converting a word to a set-word keeps data1, so the binding survives.
  EXPECT_EQ(proto.data1, w.data1);
  proto = cells::make_datatype(T_word);
  Cell one = cells::make_integer(1);
  // An integer has no word form and is refused with bad-to-arg.
  EXPECT_EQ(error_of([&] { actions::to(&proto, &one); }), Err::script_bad_to_arg);
}

TEST_F(ContextTest, IndexOfWords) {
  Cell w = word_of("ctx-index");
  stack::NativeFrame frame;
  stack::push(w);
  // index? runs as a native inside the frame, on the word just pushed, and answers data3 + 1, the
  // one-based index.
  datatype::action<A_index_q>(T_word)();
  EXPECT_EQ(stack::result()->data2, w.data3 + 1);
  frame.close();
  stack::pop(1);
  // Refinements have no index? action.
  EXPECT_EQ(datatype::action_slot(T_refinement, A_index_q), nullptr);
}

TEST_F(ContextTest, RuntimeWordsExist) {
  // Each pair names the same symbol or word under two names.
  EXPECT_EQ(sym::code, sym::code2);
  EXPECT_EQ(words::throw_.data2, words::throw2.data2);
  EXPECT_EQ(refs::part.data1, 0u);
  EXPECT_TRUE(has_type(refs::with, T_refinement));
  EXPECT_EQ(words::changed_symbol, words::changed.data2);
  EXPECT_EQ(mold(words::on_change_s), "on-change*");
}
