/*
 * Tests the object runtime through its C++ entry points rather than through evaluated source.
 * Objects are built with the fixture's make_object, optionally from a prototype, and fields are
 * read and written with field_of and set_field. Handler calls are captured by the fixture's
 * recorder as a handler name, a callback class and molded arguments, and the tests clear it
 * between cases. Most values pass through the value stack, where helpers push their results. The
 * cases cover how class ids follow an object's word layout, how children and copies take their own
 * series and function clones, when on-change* fires and with what arguments, and how set,
 * construct, mold, reflect, select, put, path steps, compare and transfer treat edge cases.
 */
#include <string>
#include <vector>

#include "runtime/core/runtime_words.h"
#include "tests/unit/object_test_support.h"

namespace kiv::testing {
namespace {

using ObjectMachinery = ObjectTest;

// ---- Class ids ------------------------------------------------------------------

TEST_F(ObjectMachinery, ClassIdsFollowTheShape) {
  Cell* p = make_object({SW("a"), 1, SW("b"), 2});
  uint32_t id = object::class_id(*p);
  EXPECT_GT(id, object::kFirstClassId);

  // A child with the same word layout as its prototype keeps the prototype's class id, while its
  // values stay separate from the parent's.
  Cell* same_shape = make_object({SW("a"), 5}, p);
  EXPECT_EQ(object::class_id(*same_shape), id);
  EXPECT_EQ(field_of(*same_shape, "a").data2, 5u);
  EXPECT_EQ(field_of(*p, "a").data2, 1u);

  // Adding z to the inherited a and b changes the layout, so the child draws a fresh, higher id
  // and holds three words.
  Cell* grown = make_object({SW("z"), 0}, p);
  EXPECT_GT(object::class_id(*grown), id);
  EXPECT_EQ(object::word_count(*grown), 3u);

  Cell* copy = stack::push(cells::none_value);
  // A copy keeps the class id but gets its own context, as the differing data1 shows.
  object::copy(p, copy, nullptr, false, nullptr);
  EXPECT_EQ(object::class_id(*copy), id);
  EXPECT_NE(copy->data1, p->data1);

  // Every object made from the datatype draws a new id, an empty one too.
  Cell* empty1 = make_object({});
  Cell* empty2 = make_object({});
  // Two empty objects made in a row draw consecutive ids, so an empty layout is never shared.
  EXPECT_EQ(object::class_id(*empty2), object::class_id(*empty1) + 1);
  EXPECT_EQ(object::word_count(*empty1), 0u);
  EXPECT_EQ(object::detail::block_length(*object::reflect(empty1, sym::body)), 0u);
}

TEST_F(ObjectMachinery, MakeFromAnObjectSpecMerges) {
  Cell* p = make_object({SW("a"), 1});
  Cell* q = make_object({SW("a"), 2});
  Cell* r = stack::push(*p);
  // A copy of p is pushed as the prototype slot. Merging a spec with the same words keeps p's
  // class id and takes the spec's values; a spec with a new word yields a two-word object with a
  // new id.
  Cell* merged = object::make(r, q, T_object);
  EXPECT_EQ(field_of(*merged, "a").data2, 2u);
  EXPECT_EQ(object::class_id(*merged), object::class_id(*p));

  Cell* s = make_object({SW("b"), 3});
  Cell* r2 = stack::push(*p);
  Cell* grown = object::make(r2, s, T_object);
  EXPECT_NE(object::class_id(*grown), object::class_id(*p));
  EXPECT_EQ(object::word_count(*grown), 2u);
}

TEST_F(ObjectMachinery, MakeRefusesOtherSpecs) {
  Cell* p = stack::push(cells::make_datatype(T_object));
  Cell* spec = stack::push(cells::make_integer(1));
  // Only an object spec is accepted here; an integer spec fails as malconstruct.
  EXPECT_EQ(error_of([&] { object::make(p, spec, T_object); }), Err::syntax_malconstruct);
}

TEST_F(ObjectMachinery, CopiesOwnTheirSeries) {
  Cell* p = make_object({SW("s"), S("abc"), SW("b"), {1, 2}});
  Cell* child = make_object({}, p);
  Cell s = field_of(*child, "s");
  // Appending to the child's string leaves the parent's "abc" intact, which shows that the child
  // took its own copy of the string and of the block.
  string::append_c_string(&s, "d");
  EXPECT_EQ(string::to_utf8(field_of(*p, "s")), "abc");
  EXPECT_EQ(string::to_utf8(field_of(*child, "s")), "abcd");
  EXPECT_NE(series_node(field_of(*child, "b")), series_node(field_of(*p, "b")));

  Cell* copy = stack::push(cells::none_value);
  // With the deep flag the copy takes new series; without it, the copy shares the parent's series
  // node. Any /part argument is refused as a refinement error.
  object::copy(p, copy, nullptr, true, nullptr);
  EXPECT_NE(series_node(field_of(*copy, "s")), series_node(field_of(*p, "s")));
  object::copy(p, copy, nullptr, false, nullptr);
  EXPECT_EQ(series_node(field_of(*copy, "s")), series_node(field_of(*p, "s")));

  Cell part = cells::make_integer(1);
  EXPECT_EQ(error_of([&] { object::copy(p, copy, &part, false, nullptr); }), Err::script_invalid_refine_arg);
}

TEST_F(ObjectMachinery, FunctionsAreClonedIntoTheNewObject) {
  Cell* fn = push_function({W("x")});
  Cell* p = make_object({SW("f"), *fn, SW("a"), 1});
  Cell* child = make_object({}, p);
  Cell f = field_of(*child, "f");
  ASSERT_TRUE(has_type(f, T_function));
  EXPECT_NE(f.data1, fn->data1);  // its own context record
  EXPECT_EQ(f.data2, fn->data2);  // the spec is shared
  EXPECT_NE(f.data3, fn->data3);  // a new info block with a copied body

  // Replacing the info block with five unset cells, with the tail set in bytes to cover them,
  // leaves no usable body, so cloning reports bad_func_def.
  Cell bodiless = *fn;
  bodiless.data3 = memory::alloc_unset_cells(5);
  memory::buffer_of(bodiless.data3)->tail = 5 * sizeof(Cell);
  Cell* slot = stack::push(bodiless);
  EXPECT_EQ(error_of([&] { object::clone_function(slot, p->data1); }), Err::script_bad_func_def);
}

// ---- Change events ---------------------------------------------------------------

TEST_F(ObjectMachinery, OnChangeReceivesWordOldAndNew) {
  Cell* handler = push_function({W("word"), W("old"), W("new")});
  Cell* o = make_object({SW("a"), 1, SW("b"), S("x"), SW("on-change*"), *handler});
  ASSERT_TRUE(recorder().calls.empty()) << "a new object fires nothing while it is made";

  // Each assignment fires once. The arguments arrive molded in the order word, old value, new
  // value, so the string old value appears with its quotes.
  set_field(*o, "a", cells::make_integer(5));
  set_field(*o, "b", cells::none_value);
  ASSERT_EQ(recorder().calls.size(), 2u);
  const HandlerCall& first = recorder().calls[0];
  EXPECT_EQ(first.name, "on-change*");
  EXPECT_EQ(first.callback_class, object::kOnChangeCallback);
  EXPECT_EQ(first.args, (std::vector<std::string>{"a", "1", "5"}));
  EXPECT_EQ(recorder().calls[1].args, (std::vector<std::string>{"b", "\"x\"", "none"}));
  EXPECT_EQ(field_of(*o, "a").data2, 5u);

  // A word of another context reaches the handler as the object's word.
  recorder().calls.clear();
  Cell* w = stack::push(word::load("a"));
  Cell* v = stack::push(cells::make_integer(7));
  Cell* old = stack::push(cells::make_integer(5));
  // fire_on_change is called directly with a word loaded outside the object, and the handler still
  // sees it named a.
  object::fire_on_change(o, w, old, v);
  ASSERT_EQ(recorder().calls.size(), 1u);
  EXPECT_EQ(recorder().calls[0].args, (std::vector<std::string>{"a", "5", "7"}));
}

TEST_F(ObjectMachinery, HandlerLocalsFollowTheArguments) {
  Cell* handler = push_function({W("word"), W("old"), W("new"), REF("local"), W("x"), W("y")});
  Cell* o = make_object({SW("a"), 1, SW("on-change*"), *handler});
  set_field(*o, "a", cells::make_integer(2));
  ASSERT_EQ(recorder().calls.size(), 1u);
  // The /local refinement arrives as false and its two words as none, and both counters agree on
  // three locals past the three arguments.
  EXPECT_EQ(recorder().calls[0].args, (std::vector<std::string>{"a", "1", "2", "false", "none", "none"}));
  EXPECT_EQ(object::handler_locals(o->data3, 0), 3);
  EXPECT_EQ(function::count_locals(handler->data2, 0, false), 3);
}

TEST_F(ObjectMachinery, AssignmentsDuringMakeFireTheCopiedHandler) {
  Cell* handler = push_function({W("word"), W("old"), W("new")});
  Cell* p = make_object({SW("a"), 1, SW("on-change*"), *handler});
  // Setting a to 2 while the child is made fires once, with the prototype's value 1 as the old
  // value. The call goes to the child's own clone of the handler.
  Cell* child = make_object({SW("a"), 2}, p);
  ASSERT_EQ(recorder().calls.size(), 1u);
  EXPECT_EQ(recorder().calls[0].args, (std::vector<std::string>{"a", "1", "2"}));
  EXPECT_NE(field_of(*child, "on-change*").data1, handler->data1) << "the child runs its own clone";
  EXPECT_TRUE(object::detail::block_length(*object::reflect(child, words::changed_symbol)) == 0)
      << "make clears the changed marks";
}

TEST_F(ObjectMachinery, HandlerFieldsMustHoldFunctions) {
  // make refuses a handler field that holds anything other than a function, whether it is
  // on-change* or on-deep-change*.
  EXPECT_EQ(error_of([&] { make_object({SW("a"), 1, SW("on-change*"), 10}); }), Err::script_bad_field_set);
  EXPECT_EQ(error_of([&] { make_object({SW("on-deep-change*"), S("x")}); }), Err::script_bad_field_set);

  Cell* handler = push_function({W("word"), W("old"), W("new")});
  Cell* o = make_object({SW("a"), 1, SW("on-change*"), *handler});
  // The assignment stores the value, then finds no handler to call.
  EXPECT_EQ(error_of([&] { set_field(*o, "on-change*", cells::make_integer(10)); }), Err::script_invalid_obj_evt);
  EXPECT_EQ(field_of(*o, "on-change*").data2, 10u);
  // Once the handler field holds 10, every later assignment stores its value and then fails with
  // invalid_obj_evt, because no function remains to call.
  EXPECT_EQ(error_of([&] { set_field(*o, "a", cells::make_integer(2)); }), Err::script_invalid_obj_evt);
}

TEST_F(ObjectMachinery, HandlerAssigningItsOwnObjectFiresAgain) {
  Cell* handler = push_function({W("word"), W("old"), W("new")});
  Cell* o = make_object({SW("a"), 1, SW("b"), 0, SW("on-change*"), *handler});
  Cell obj = *o;
  // The action receives the handler's first argument cell, so first[2] is the new value. Setting b
  // from inside the handler fires a second, nested call with b's old 0 and new 9.
  recorder().action = [obj](Cell* first) {
    if (symbol::name_view(first->data2) == "a") set_field(obj, "b", first[2]);
  };
  set_field(*o, "a", cells::make_integer(9));
  ASSERT_EQ(recorder().calls.size(), 2u);
  EXPECT_EQ(recorder().calls[1].args, (std::vector<std::string>{"b", "0", "9"}));
}

// ---- set and construct ---------------------------------------------------------------

TEST_F(ObjectMachinery, SetManyRules) {
  Cell* handler = push_function({W("word"), W("old"), W("new")});
  auto fresh = [&] { return make_object({SW("a"), 1, SW("b"), 2, SW("c"), 3, SW("on-change*"), *handler}); };
  auto fields = [&](const Cell& o) {
    return mold_flat(field_of(o, "a")) + " " + mold_flat(field_of(o, "b")) + " " + mold_flat(field_of(o, "c"));
  };
  struct Case {
    const char* what;
    Item value;
    bool any, only, some;
    const char* expected;  // a b c after the call
    const char* handler;   // the on-change* field after the call
    size_t calls;
  };
  // A short block pads the remaining fields, including on-change*, with none. /some leaves a field
  // alone when its value is none. /only stores the block itself in every field. A lone value is
  // copied into every field. In every case no handler call names the on-change* field.
  const Case cases[] = {
      {"short block pads with none", {7, 8}, false, false, false, "7 8 none", "none", 3},
      {"some skips none", {7, cells::none_value, 9}, false, false, true, "7 2 9", "function", 2},
      {"only stores the block itself", {4}, false, true, false, "[4] [4] [4]", "[4]", 3},
      {"a single value goes everywhere", 0, false, false, false, "0 0 0", "0", 3},
  };
  for (const Case& c : cases) {
    Cell* o = fresh();
    recorder().calls.clear();
    Cell* v = push_items({c.value});
    // push_items wraps the case value in a block, so taking its first cell yields either the inner
    // block or the lone scalar.
    Cell* value = stack::push(*object::detail::block_at(*v, 0));
    object::set_many(o, value, c.any, c.only, c.some);
    EXPECT_EQ(fields(*o), c.expected) << c.what;
    Cell h = field_of(*o, "on-change*");
    EXPECT_EQ(has_type(h, T_function) ? std::string("function") : mold_flat(h), c.handler) << c.what;
    EXPECT_EQ(recorder().calls.size(), c.calls) << c.what;
    for (const HandlerCall& call : recorder().calls) EXPECT_NE(call.args[0], "on-change*") << c.what;
  }

  Cell* o = fresh();
  Cell* with_unset = blk({1, cells::unset_value, 3});
  // The unset value is rejected before any field is written, so a, b and c keep 1 2 3.
  EXPECT_EQ(error_of([&] { object::set_many(o, with_unset, false, false, false); }), Err::script_need_value);
  EXPECT_EQ(fields(*o), "1 2 3") << "the check runs before any field changes";
  object::set_many(o, with_unset, false, false, true);  // /some
  // After the /any call, b holds unset.
  object::set_many(o, with_unset, true, false, false);  // /any
  EXPECT_TRUE(has_type(field_of(*o, "b"), T_unset));

  Cell* target = fresh();
  Cell* source = make_object({SW("c"), 30, SW("zz"), 1});
  // Fields are matched by name: only c exists in both objects, and zz is ignored.
  object::set_many(target, source, false, false, false);
  EXPECT_EQ(fields(*target), "1 2 30") << "fields the source lacks are left alone";
}

TEST_F(ObjectMachinery, ConstructConvertsOnlyWords) {
  // A run of set-words shares the next value, so a and b both take yes, which becomes true. Only
  // the word forms of true, false and none are converted: a lit-word stays quoted and an unknown
  // word stays a word. A set-word at the very end takes none.
  Cell* spec = blk({SW("a"), SW("b"), W("yes"), SW("c"), LW("none"), SW("d"), W("none"), SW("e"), W("off"),
                    SW("f"), W("other"), SW("g")});
  Cell* o = object::construct(spec, nullptr, false);
  EXPECT_EQ(mold_flat(field_of(*o, "a")), "true");
  EXPECT_EQ(mold_flat(field_of(*o, "b")), "true");
  EXPECT_EQ(mold_flat(field_of(*o, "c")), "'none");
  EXPECT_EQ(mold_flat(field_of(*o, "d")), "none");
  EXPECT_TRUE(has_type(field_of(*o, "d"), T_none));
  EXPECT_EQ(mold_flat(field_of(*o, "e")), "false");
  EXPECT_EQ(mold_flat(field_of(*o, "f")), "other");
  EXPECT_TRUE(has_type(field_of(*o, "g"), T_none)) << "a run at the end takes none";
  EXPECT_GT(object::class_id(*o), object::kFirstClassId);

  // /only stores the words themselves and skips the conversion.
  Cell* only = object::construct(spec, nullptr, true);
  EXPECT_TRUE(has_type(field_of(*only, "a"), T_word));

  Cell* proto = make_object({SW("a"), 1, SW("x"), 2});
  // Building from a prototype with a spec that adds no words keeps the prototype's class id and
  // its other values.
  Cell* derived = object::construct(blk({SW("a"), 5}), proto, false);
  EXPECT_EQ(object::class_id(*derived), object::class_id(*proto));
  EXPECT_EQ(field_of(*derived, "a").data2, 5u);
  EXPECT_EQ(field_of(*derived, "x").data2, 2u);
}

// ---- Text forms -----------------------------------------------------------------------

TEST_F(ObjectMachinery, MoldAndForm) {
  Cell* o = make_object({SW("a"), 1, SW("b"), S("x"), SW("w"), LW("foo")});
  struct Case {
    const char* what;
    bool only, all, flat;
    const char* expected;
  };
  // /only drops the "make object!" wrapper, and /flat puts the fields on one line with single
  // spaces.
  const Case cases[] = {
      {"multi-line", false, false, false, "make object! [\n    a: 1\n    b: \"x\"\n    w: 'foo\n]"},
      {"flat", false, false, true, "make object! [a: 1 b: \"x\" w: 'foo]"},
      {"only", true, false, false, "a: 1\nb: \"x\"\nw: 'foo"},
      {"only flat", true, false, true, "a: 1 b: \"x\" w: 'foo"},
  };
  for (const Case& c : cases) {
    Cell* slot = stack::push(*o);
    EXPECT_EQ(string::to_utf8(*actions::mold_new(slot, c.only, c.all, c.flat)), c.expected) << c.what;
  }
  EXPECT_EQ(form(*o), "a: 1\nb: \"x\"\nw: 'foo");
  EXPECT_EQ(mold(*make_object({})), "make object! []");
  EXPECT_EQ(form(*make_object({})), "");
  // The limit cuts the text at 20 characters: "make object! [" has 14, then a line break, four
  // spaces and the a.
  EXPECT_EQ(mold(*o, false, 20), "make object! [\n    a");
}

TEST_F(ObjectMachinery, NestedAndCyclicMolds) {
  Cell* inner = make_object({SW("b"), 2});
  Cell* outer = make_object({SW("a"), 1, SW("o"), *inner});
  EXPECT_EQ(mold(*outer), "make object! [\n    a: 1\n    o: make object! [\n        b: 2\n    ]\n]");

  Cell* self_ref = make_object({SW("me"), cells::none_value});
  *context::value_at(self_ref->data1, 0) = *self_ref;
  EXPECT_EQ(mold(*self_ref), "make object! [\n    me: make object! [...]\n]");
  EXPECT_EQ(form(*self_ref), "me: make object! [...]");
}

TEST_F(ObjectMachinery, HandlerFieldsMoldOnlyWithAll) {
  // construct installs no events, so the handler field may hold anything.
  Cell* o = object::construct(blk({SW("a"), 1, SW("on-change*"), 10}), nullptr, false);
  EXPECT_EQ(mold(*o), "make object! [\n    a: 1\n]");
  // Passing true as the second argument shows the handler field, which plain mold hides.
  EXPECT_EQ(mold(*o, true), "make object! [\n    a: 1\n    on-change*: 10\n]");
  EXPECT_EQ(mold_flat(*o), "make object! [a: 1]") << "no separator is left for the skipped field";
}

// ---- reflect, select, put, modify, eval-path ----------------------------------------------

TEST_F(ObjectMachinery, Reflect) {
  Cell* o = make_object({SW("a"), 1, SW("b"), LW("w"), SW("p"), cells::none_value});
  // The changed list starts empty, and a set_field on b adds b to it.
  EXPECT_EQ(object::detail::block_length(*object::reflect(o, words::changed_symbol)), 0u);
  set_field(*o, "b", cells::make_integer(2));
  EXPECT_EQ(mold_flat(*object::reflect(o, words::changed_symbol)), "[b]");
  EXPECT_EQ(mold_flat(*object::reflect(o, sym::words)), "[a b p]");
  EXPECT_EQ(mold_flat(*object::reflect(o, sym::values)), "[1 2 none]");
  EXPECT_EQ(object::reflect(o, sym::class_)->data2, object::class_id(*o));
  EXPECT_EQ(mold_flat(*object::reflect(o, sym::events_q)), "false");
  EXPECT_EQ(mold_flat(*object::reflect(o, sym::owner)), "false");

  set_field(*o, "b", word::load("w"));
  Cell* body = object::reflect(o, sym::body);
  // The body holds set-word and value pairs, six cells for three fields. The second set-word
  // starts a new line, a word value comes back as a lit-word, and the set-words stay bound to the
  // object.
  ASSERT_EQ(object::detail::block_length(*body), 6u);
  EXPECT_TRUE(has_type(*object::detail::block_at(*body, 0), T_set_word));
  EXPECT_TRUE(new_line_before(*object::detail::block_at(*body, 2)));
  EXPECT_TRUE(has_type(*object::detail::block_at(*body, 3), T_lit_word)) << "a word value comes back quoted";
  EXPECT_EQ(word::context_of(*object::detail::block_at(*body, 0)), o->data1);

  // A spec reflection is not supported for objects and raises internal_not_done.
  EXPECT_EQ(error_of([&] { object::reflect(o, sym::spec); }), Err::internal_not_done);
}

TEST_F(ObjectMachinery, SelectPutModify) {
  Cell* o = make_object({SW("a"), 1});
  Cell* a = stack::push(word::load("a"));
  Cell* zz = stack::push(word::load("zz"));
  Cell* text = push_text("a");
  auto select = [&](Cell* v) {
    return object::select(o, v, nullptr, false, false, false, false, nullptr, nullptr, false, false);
  };
  // A missing word gives none, while a string key is rejected by type.
  EXPECT_EQ(select(a)->data2, 1u);
  EXPECT_TRUE(has_type(*select(zz), T_none));
  EXPECT_EQ(error_of([&] { select(text); }), Err::script_invalid_type);

  Cell* v = stack::push(cells::make_integer(8));
  object::put(o, a, v, false);
  EXPECT_EQ(field_of(*o, "a").data2, 8u);
  // put can only write a word the object already has, and it needs a word key.
  EXPECT_EQ(error_of([&] { object::put(o, zz, v, false); }), Err::script_invalid_path);
  EXPECT_EQ(error_of([&] { object::put(o, text, v, false); }), Err::script_invalid_key_type);

  Cell* changed = stack::push(words::changed);
  EXPECT_EQ(mold_flat(*object::reflect(o, words::changed_symbol)), "[a]");
  // The earlier put marked a as changed. modify on the changed word accepts only none, which
  // clears the list.
  EXPECT_EQ(error_of([&] { object::modify(o, changed, v, false); }), Err::script_invalid_arg);
  Cell* none = stack::push(cells::none_value);
  object::modify(o, changed, none, false);
  EXPECT_EQ(mold_flat(*object::reflect(o, words::changed_symbol)), "[]");
}

TEST_F(ObjectMachinery, EvalPathMissRules) {
  Cell* o = make_object({SW("a"), 1, SW("u"), cells::none_value});
  *context::value_at(o->data1, 1) = cells::unset_value;
  Cell* path = blk({W("o"), W("missing")});
  auto step = [&](const char* name, bool get, bool last) {
    Cell* e = stack::push(word::load(name));
    return object::eval_path(o, e, nullptr, path, nullptr, nullptr, 1, false, get, last, false);
  };
  // In step's arguments, get and last come in that order. A missing last element without get is
  // invalid_path, with get it yields unset, and a missing or unset middle element is unset_path.
  // The word self yields the object itself, but it cannot be assigned to, and a non-word element
  // is an invalid path.
  EXPECT_EQ(step("a", false, true)->data2, 1u);
  EXPECT_EQ(error_of([&] { step("missing", false, true); }), Err::script_invalid_path);
  EXPECT_TRUE(has_type(*step("missing", true, true), T_unset));
  EXPECT_EQ(error_of([&] { step("missing", false, false); }), Err::script_unset_path);
  EXPECT_EQ(error_of([&] { step("u", false, false); }), Err::script_unset_path);
  EXPECT_EQ(step("self", false, true)->data1, o->data1);
  Cell* v = stack::push(cells::make_integer(1));
  Cell* self = stack::push(word::load("self"));
  EXPECT_EQ(error_of([&] { object::eval_path(o, self, v, path, nullptr, nullptr, 1, false, false, true, false); }),
            Err::script_invalid_path);
  Cell* number = stack::push(cells::make_integer(1));
  EXPECT_EQ(error_of([&] { object::eval_path(o, number, nullptr, path, nullptr, nullptr, 1, false, false, true, false); }),
            Err::script_invalid_path);

  // The element is rebound to the object, so a second walk skips the lookup.
  Cell* e = stack::push(word::load("a"));
  object::eval_path(o, e, nullptr, path, nullptr, nullptr, 1, false, false, true, false);
  EXPECT_EQ(word::context_of(*e), o->data1);
  EXPECT_EQ(word::index_of(*e), 0);
}

TEST_F(ObjectMachinery, CompareByNamesThenValues) {
  Cell* a1 = make_object({SW("a"), 1});
  Cell* a1b = make_object({SW("a"), 1});
  Cell* a2 = make_object({SW("a"), 2});
  Cell* ab = make_object({SW("a"), 1, SW("b"), 1});
  Cell* z1 = make_object({SW("z"), 0});
  Cell* aw = make_object({SW("a"), LW("x")});
  Cell* alw = object::construct(blk({SW("a"), LW("x")}), nullptr, false);
  Cell* as = make_object({SW("a"), S("x")});
  Cell* i = stack::push(cells::make_integer(1));
  struct Case {
    const char* what;
    Cell *x, *y;
    int op;
    int32_t expected;
  };
  // compare returns -1, 0 or 1. same? needs one and the same context. Objects with fewer words
  // order first, names order before values by their resolved symbol ids, word and lit-word values
  // count as equal, values of different types order by type id, and a non-object gives
  // kNotComparable.
  const Case cases[] = {
      {"same fields and values", a1, a1b, kEqual, 0},
      {"same? needs the same context", a1, a1b, kSame, -1},
      {"same? of itself", a1, a1, kSame, 0},
      {"values order", a1, a2, kLesser, -1},
      {"fewer words first", a1, ab, kLesser, -1},
      {"more words after", ab, a1, kLesser, 1},
      {"names before values", a2, z1, kLesser, static_cast<int32_t>(symbol::resolve(word::load("a").data2)) <
                                                         static_cast<int32_t>(symbol::resolve(word::load("z").data2))
                                                     ? -1
                                                     : 1},
      {"word kinds compare as values", aw, alw, kEqual, 0},
      {"other types by type id", a1, as, kLesser, T_integer < T_string ? -1 : 1},
      {"not an object", a1, i, kEqual, kNotComparable},
  };
  for (const Case& c : cases) EXPECT_EQ(object::compare(c.x, c.y, c.op), c.expected) << c.what;
}

TEST_F(ObjectMachinery, TransferCopiesMatchingFields) {
  Cell* from = make_object({SW("a"), S("x"), SW("b"), 2, SW("only-here"), 3});
  Cell* to = make_object({SW("b"), 0, SW("a"), cells::none_value, SW("c"), 9});
  object::transfer_values(from->data1, to->data1);
  // Fields are matched by name regardless of their order. The target keeps c and ignores
  // only-here, and the string it receives is a new series rather than the source's.
  EXPECT_EQ(mold_flat(*to), "make object! [b: 2 a: \"x\" c: 9]");
  EXPECT_NE(series_node(field_of(*to, "a")), series_node(field_of(*from, "a")));
}

TEST_F(ObjectMachinery, CompiledCodeConstructors) {
  memory::Node ctx = context::make(2, false, true, memory::kNullNode, context::kObject);
  // The object cell is pushed before any word slots are added, then the two words are added
  // directly to the context.
  stack::push(Cell{T_object, ctx, 0, 0});
  context::add_word_slot(ctx, symbol::make("a"));
  context::add_word_slot(ctx, symbol::make("on-deep-change*"));
  // push_from_context takes the class id as given, and the context's owner cell records the same
  // id.
  Cell* o = object::push_from_context(ctx, 77);
  EXPECT_EQ(object::class_id(*o), 77u);
  EXPECT_EQ(context::owner_of(ctx)->data2, 77u);
  // A word cell with zero in every field does not belong to class 77.
  EXPECT_TRUE(object::word_of_class(Cell{T_word, 0, 0, 0}, 77) == false);
  object::attach_events(ctx, object::kNoHandler, 0, 1, 0);
  EXPECT_TRUE(object::has_deep_handler(*stack::last()));
  // After attach_events the object reports a deep handler, while handler_index for index 0 returns
  // kNoHandler. The context is also marked as having an owner.
  EXPECT_EQ(object::handler_index(stack::last()->data3, 0), object::kNoHandler);
  EXPECT_TRUE(context::cell_of(ctx)->header & context::kOwnerMark);
}

}  // namespace
}  // namespace kiv::testing
