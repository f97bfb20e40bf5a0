// function! and routine!: the spec dialect and its errors, creation,
// auto-locals, local slots, make, reflect, the text forms, comparison, and
// a call of a made function through the evaluator.
#include "runtime/datatypes/function.h"

#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/runtime_words.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/routine.h"
#include "runtime/evaluator/interpreter.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

// Fixture with static helpers that parse spec text, run the function! and routine! entry points,
// and report the error raised, if any.
class FunctionTest : public kiv::testing::RuntimeTest {
 protected:
  // Parses the spec text and runs validate_spec on it. The answer is the error it raised; the
  // cases treat Err::count as the answer when nothing was raised.
  static Err validate(std::string_view spec) {
    return error_of([&] { function::validate_spec(*value_of(spec)); });
  }
  // Looks up the reflect action of f's own type and calls it with the field symbol as an int. The
  // cell it answers is copied out by value.
  static Cell reflect(Cell f, uint32_t field) {
    auto r = datatype::action<A_reflect>(type_of(f));
    return *r(&f, static_cast<int>(field));
  }
  // Starts from a function! datatype cell and runs make on it with the parsed value. make writes
  // its result over that prototype cell, so the cell returned is the new function, which the Make
  // test checks by type.
  static Cell make_function(std::string_view made) {
    Cell proto = cells::make_datatype(T_function);
    actions::make(&proto, value_of(made));
    return proto;
  }
};

// One case for each rule of the spec dialect. Type blocks and strings must follow a word, not come
// before it. return: needs a block and may appear only once, and after it only a string or /local
// may follow. /local may be followed only by plain words. Words clash regardless of case or of
// their get or lit form.
TEST_F(FunctionTest, SpecDialect) {
  // The value validate answers when validate_spec raised nothing.
  constexpr Err ok = Err::count;
  struct Case {
    const char* spec;
    Err error;
  } cases[] = {
      {"[a [integer!] \"doc\"]", ok},
      {"[a \"doc\" [integer!]]", Err::script_bad_func_def},
      {"[/ref [integer!]]", Err::script_bad_func_def},
      {"[/ref a [integer!] \"doc\" /other 'b]", ok},
      {"[return: [integer!] a]", Err::script_bad_func_def},
      {"[a return: [integer!] /local x]", ok},
      {"[a return: [integer!] \"doc\"]", ok},
      {"[a return: [integer!] b]", Err::script_bad_func_def},
      {"[a return: [integer!] /ref]", Err::script_bad_func_def},
      {"[a /local b return: [integer!]]", Err::script_bad_func_def},
      {"[a return: integer!]", Err::script_bad_func_def},
      {"[a return: [integer!] return: [integer!]]", Err::script_bad_func_def},
      {"[a other: [integer!]]", Err::script_bad_func_def},
      {"[a /local :b]", Err::script_bad_func_def},
      {"[a /local 'b]", Err::script_bad_func_def},
      {"[a /local b /ref]", Err::script_bad_func_def},
      {"[:a 'b]", ok},
      {"[a /local]", ok},
      {"[[catch] a]", ok},
      {"[[1] a]", Err::script_bad_func_def},
      {"[a [integer!] [string!]]", Err::script_bad_func_def},
      {"[a 1]", Err::script_bad_func_def},
      {"[a (b)]", Err::script_bad_func_def},
      {"[/ref 1]", Err::script_bad_func_def},
      {"[a b a]", Err::script_dup_vars},
      {"[a /A]", Err::script_dup_vars},
      {"[a :a]", Err::script_dup_vars},
      {"[/local x /local]", Err::script_dup_vars},
      {"[a [integer! unknown-type-word]]", Err::script_no_value},
      {"[a [1]]", Err::script_invalid_type_spec},
      {"[]", ok},
  };
  // Streaming the spec names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(validate(c.spec), c.error) << c.spec;

  // The word named by a refusal: the later duplicate, the bad type word.
  set_global("foo", cells::make_integer(1));
  // The refusal names the later duplicate in its own spelling. Here that is B, which clashes with
  // b case-insensitively.
  EXPECT_EQ(error_word([] { function::validate_spec(*value_of("[a b /B]")); }), "B");
  // foo now holds an integer, not a datatype, so the refusal names foo and raises
  // invalid_type_spec rather than no_value.
  EXPECT_EQ(error_word([] { function::validate_spec(*value_of("[a [foo]]")); }), "foo");
  EXPECT_EQ(validate("[a [foo]]"), Err::script_invalid_type_spec);
  set_global("foo", word::load("bar"));  // a word referring to a word is accepted
  EXPECT_EQ(validate("[a [foo]]"), ok);
}

// validate_spec answers the flag bits taken from a leading attribute block. catch contributes no
// bit, and trace and no-trace can both be set at once.
TEST_F(FunctionTest, AttributeFlags) {
  struct Case {
    const char* spec;
    uint32_t flags;
  } cases[] = {
      {"[a]", 0},
      {"[[trace] a]", function::kTraceFlag},
      {"[[no-trace] a]", function::kNoTraceFlag},
      {"[[catch] a]", 0},
      {"[[trace catch no-trace]]", function::kTraceFlag | function::kNoTraceFlag},
  };
  for (const auto& c : cases) EXPECT_EQ(function::validate_spec(*value_of(c.spec)), c.flags) << c.spec;
  // spec_flags answers -1 for [trace "x"], where a string follows the word trace.
  EXPECT_EQ(function::spec_flags(*value_of("[trace \"x\"]")), -1);

  Cell* s = value_of("[[trace] a]");
  // The flags are passed to make, which keeps them in the header bits above the type mask.
  Cell* f = function::make(s, value_of("[a]"), function::validate_spec(*s), memory::kNullNode);
  EXPECT_EQ(f->header & ~kTypeMask, function::kTraceFlag);
}

// Checks where push_new puts each part of a new function. The pushed cell holds the context node
// in data1 and the spec's series node in data2. The info block holds a bound copy of the body,
// plus the fourth argument, 77, in its owner slot.
TEST_F(FunctionTest, CreationLayout) {
  Cell* spec = value_of("[a b /local c]");
  Cell* body = value_of("[a [b] (c)]");
  // push_new pushes the function on the stack and answers its context node. The 77 passed here
  // reappears as the owner slot's data2.
  memory::Node ctx = function::push_new(spec, body, memory::kNullNode, 0, 77, 0);
  Cell f = stack::top[-1];
  ASSERT_TRUE(has_type(f, T_function));
  EXPECT_EQ(f.data1, ctx);
  // The spec series is shared rather than copied because the spec's index is 0.
  // SpecSharingFollowsItsIndex shows the other case.
  EXPECT_EQ(f.data2, series_node(*spec));  // a spec at index 0 is shared
  // Every word, /local and the local included, has a slot.
  EXPECT_EQ(context::word_count(ctx), 4u);
  EXPECT_EQ(context::owner_of(ctx)->data3, f.data3);

  Cell* info = function::info_of(f);
  EXPECT_TRUE(has_type(info[function::kBody], T_block));
  // The body is a new series, not the caller's block.
  EXPECT_NE(series_node(info[function::kBody]), series_node(*body));
  // The arg cache, entry and op-source slots start unset. The arg cache is filled by the first
  // call, as CallMadeFunction shows.
  EXPECT_TRUE(has_type(info[function::kArgCache], T_unset));
  EXPECT_TRUE(has_type(info[function::kEntry], T_unset));
  EXPECT_TRUE(has_type(info[function::kOpSource], T_unset));
  EXPECT_EQ(info[function::kOwner].data2, 77u);

  // The copy is deep, and its words are bound to the function's context,
  // in nested blocks and parens too.
  Cell copy = info[function::kBody];
  Cell a = *block::cell_at(copy, 0);
  Cell inner = *block::cell_at(copy, 1);
  Cell paren = *block::cell_at(copy, 2);
  EXPECT_EQ(a.data1, ctx);
  EXPECT_NE(series_node(inner), series_node(*block::cell_at(*body, 1)));
  EXPECT_EQ(block::cell_at(inner, 0)->data1, ctx);
  EXPECT_EQ(block::cell_at(paren, 0)->data1, ctx);
  // The source body's words stay bound to the global context.
  EXPECT_EQ(block::cell_at(*body, 0)->data1, context::global());  // the source is untouched

  // Without a body the body cell holds none.
  function::push_new(spec, nullptr, memory::kNullNode, 0, 0, 0);
  EXPECT_TRUE(has_type(function::info_of(stack::top[-1])[function::kBody], T_none));
}

// A spec at index 0 is shared, so a later append to the source shows through reflect. A spec at
// any other index is copied from that index, so the append does not reach it.
TEST_F(FunctionTest, SpecSharingFollowsItsIndex) {
  Cell* spec = value_of("[x a]");
  Cell* shared = function::make(spec, value_of("[a]"), 0, memory::kNullNode);
  Cell later = *spec;
  // data1 is the series index: setting it to 1 skips x, which is why the copy reflects as [a].
  later.data1 = 1;
  Cell* copied = function::make(&later, value_of("[a]"), 0, memory::kNullNode);
  block::append_copy(spec, word::load("y"));
  EXPECT_EQ(mold(reflect(*shared, sym::spec)), "[x a y]");
  EXPECT_EQ(mold(reflect(*copied, sym::spec)), "[a]");
}

TEST_F(FunctionTest, Make) {
  // make takes a block of spec then body; items after the body are ignored, as the mold shows.
  Cell f = make_function("[[a] [a] extra]");
  ASSERT_TRUE(has_type(f, T_function));
  EXPECT_EQ(mold(f), "func [a][a]");
  struct Case {
    const char* made;
    Err error;
  } cases[] = {
      {"[[a]]", Err::script_bad_func_def},
      {"[a [a]]", Err::script_bad_func_def},
      {"[[a] a]", Err::script_bad_func_def},
      {"[[a a] []]", Err::script_dup_vars},
      {"[[a 1] []]", Err::script_bad_func_def},
      {"3", Err::script_bad_func_def},
  };
  // Each of these is refused: a missing body, a spec or body that is not a block, a duplicate
  // word, a bad spec entry, or a value that is not a block.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { make_function(c.made); }), c.error) << c.made;
}

TEST_F(FunctionTest, ReflectAndTextForms) {
  Cell f = *func("[a b /local c]", "[add a b]");
  EXPECT_EQ(mold(f), "func [a b /local c][add a b]");
  EXPECT_EQ(form(f), "?function?");
  EXPECT_EQ(mold(reflect(f, sym::spec)), "[a b /local c]");
  EXPECT_EQ(mold(reflect(f, sym::body)), "[add a b]");
  Cell words = reflect(f, sym::words);
  // The words reflect as plain words, so /local becomes local. Each is bound to the function's
  // context, held in f.data1.
  EXPECT_EQ(mold(words), "[a b local c]");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(block::cell_at(words, i)->data1, f.data1);
  // A field the reflect action does not know raises internal_not_done.
  EXPECT_EQ(error_of([&] { reflect(f, symbol::make("class")); }), Err::internal_not_done);

  // A function without body molds its body as none.
  function::push_new(value_of("[a]"), nullptr, memory::kNullNode, 0, 0, 0);
  // A function with no body molds its body as the word none.
  EXPECT_EQ(mold(stack::top[-1]), "func [a] none");
  EXPECT_TRUE(has_type(reflect(stack::top[-1], sym::body), T_none));
}

// Functions compare by identity. A copy of the cell is both equal and same. A second function made
// from the same text is unequal, as is any non-function. Ordering comparisons raise an error.
TEST_F(FunctionTest, CompareByIdentity) {
  Cell f = *func("[a]", "[a]");
  Cell g = *func("[a]", "[a]");
  Cell copy = f;
  Cell n = cells::make_integer(1);
  EXPECT_TRUE(actions::compare(&f, &copy, kEqual));
  EXPECT_TRUE(actions::compare(&f, &copy, kSame));
  EXPECT_FALSE(actions::compare(&f, &g, kEqual));
  EXPECT_FALSE(actions::compare(&f, &n, kEqual));
  EXPECT_EQ(error_of([&] { actions::compare(&f, &g, kLesser); }), Err::script_invalid_compare);
}

// collect_locals appends to the spec, in place after /local, the words the body sets. These are
// set-words, including those nested in parens or in a does body, and the loop words of foreach,
// repeat and remove-each. Each word is collected once. Arguments, existing locals, /extern words,
// the word local and a block given to repeat are skipped. It answers a block of only the words it
// added.
TEST_F(FunctionTest, CollectLocals) {
  struct Case {
    const char* spec;
    const char* body;
    const char* result_spec;
    const char* locals;
  } cases[] = {
      {"[a]", "[b: 1 foreach [c d] x [] repeat i 3 [] e: does [f: 1]]", "[a /local b c d i e f]", "[b c d i e f]"},
      {"[a /extern b]", "[b: 1 c: 2]", "[a /local c]", "[c]"},
      {"[a /extern b /local x]", "[c: 1]", "[a /local x c]", "[x c]"},
      {"[a /local x]", "[x: 1 a: 2 (y: 3)]", "[a /local x y]", "[y]"},
      {"[a]", "[b: 1 b: 2 remove-each z x [] foreach w x []]", "[a /local b z w]", "[b z w]"},
      {"[a]", "[repeat [n] 3 []]", "[a]", "[]"},
      {"[a]", "[local: 1 k: 2]", "[a /local k]", "[k]"},
      {"[a]", "[a + 1]", "[a]", "[]"},
  };
  for (const auto& c : cases) {
    Cell* spec = value_of(c.spec);
    Cell found = *function::collect_locals(spec, value_of(c.body));
    EXPECT_EQ(mold(*spec), c.result_spec) << c.spec << " " << c.body;
    EXPECT_EQ(mold(found), c.locals) << c.spec << " " << c.body;
  }
  // After /extern, only words may follow.
  EXPECT_EQ(error_of([&] { function::collect_locals(value_of("[a /extern 1]"), value_of("[]")); }),
            Err::script_bad_func_extern);
  // Without /extern a non-word entry is left alone.
  EXPECT_EQ(error_of([&] { function::collect_locals(value_of("[a [integer!] 1]"), value_of("[b: 1]")); }),
            Err::count);
}

// count_locals counts the spec entries from /local to the end, /local itself included. [a /local b
// c] gives 3 and [a /local] gives 1. With no /local it gives 0, or -1 when the third argument
// requires one.
TEST_F(FunctionTest, LocalSlots) {
  struct Case {
    const char* spec;
    bool require;
    int32_t count;
  } cases[] = {
      {"[a /local b c]", false, 3},
      {"[a]", false, 0},
      {"[a]", true, -1},
      {"[a /local]", true, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(function::count_locals(series_node(*value_of(c.spec)), 0, c.require), c.count) << c.spec;

  Cell* before = stack::top;
  // push_locals fills the slots in a fixed order. The first slot, the one for /local itself, is
  // logic false, and the rest are none.
  function::push_locals(3);
  ASSERT_EQ(stack::top - before, 3);
  EXPECT_TRUE(has_type(before[0], T_logic) && before[0].data1 == 0);
  EXPECT_TRUE(has_type(before[1], T_none) && has_type(before[2], T_none));
}

// A made function runs through the evaluator: its arguments and local
// slot are the words of its body, bound to its own context.
TEST_F(FunctionTest, CallMadeFunction) {
  // With a = 2 and b = 5, c becomes 7 and the body's last value, multiply c c, is 49.
  Cell f = *func("[a b /local c]", "[c: add a b multiply c c]");
  Cell args[2] = {cells::make_integer(2), cells::make_integer(5)};
  Cell out;
  // call_with answers true on success and writes the function's result to out.
  ASSERT_TRUE(interp::call_with(f, args, 2, &out));
  EXPECT_EQ(mold(out), "49");
  // The evaluator left its argument descriptor in the info block.
  EXPECT_TRUE(has_type(function::info_of(f)[function::kArgCache], T_block));
}

// routine!: the same layout as function!, made only through push_new.
TEST_F(FunctionTest, Routines) {
  Cell* spec = value_of("[a [integer!] b [integer!] \"doc\" /local c]");
  // The third argument, 4096, goes to the entry slot and the fourth, 11, to the owner slot. false
  // leaves kCellConvention clear in the header, while true, as in bare, sets it.
  Cell r = *routine::push_new(spec, value_of("[source of the body]"), 4096, 11, false);
  ASSERT_TRUE(has_type(r, T_routine));
  EXPECT_EQ(routine::arg_count(r), 3u);
  EXPECT_EQ(r.header & routine::kCellConvention, 0u);
  Cell* info = function::info_of(r);
  EXPECT_EQ(info[function::kEntry].data2, 4096u);
  EXPECT_EQ(info[function::kOwner].data2, 11u);

  EXPECT_EQ(form(r), "?routine?");
  EXPECT_EQ(mold(r), "routine [a [integer!] b [integer!] \"doc\" /local c][source of the body]");
  // mold_only drops the outer brackets of spec and body and joins their texts with no separator,
  // giving "/local csource".
  EXPECT_EQ(mold_only(r), "routine a [integer!] b [integer!] \"doc\" /local csource of the body");
  EXPECT_EQ(mold(reflect(r, sym::body)), "[source of the body]");
  EXPECT_EQ(mold(reflect(r, sym::spec)), "[a [integer!] b [integer!] \"doc\" /local c]");

  // A null body molds as none, as it does for function!.
  Cell bare = *routine::push_new(value_of("[]"), nullptr, 1, -1, true);
  EXPECT_EQ(mold(bare), "routine [] none");
  EXPECT_NE(bare.header & routine::kCellConvention, 0u);

  // form/part keeps a following value when the limit allows both texts.
  Cell* both = load("[x]");
  *block::cell_at(*both, 0) = r;
  block::append_copy(both, cells::make_integer(7));
  // The limit of 11 holds "?routine?" (9 characters) plus " 7" exactly, so both values are kept.
  EXPECT_EQ(form(*both, 11), "?routine? 7");

  Cell copy = r;
  Cell f = *func("[a]", "[a]");
  EXPECT_TRUE(actions::compare(&r, &copy, kEqual));
  EXPECT_FALSE(actions::compare(&r, &bare, kEqual));
  EXPECT_FALSE(actions::compare(&r, &f, kEqual));
  EXPECT_EQ(error_of([&] { actions::compare(&r, &bare, kLesser); }), Err::script_invalid_compare);

  Cell proto = cells::make_datatype(T_routine);
  // make is refused for routine!, since push_new is its only constructor.
  EXPECT_EQ(error_of([&] { actions::make(&proto, value_of("[[a] [b]]")); }), Err::internal_routines);
}

}  // namespace
