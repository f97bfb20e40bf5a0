// block! and paren!: storage routines, constructors, make and to, form and
// mold with new-line markers and indentation, cycles, comparison and path
// steps.
#include "runtime/datatypes/block.h"

#include "runtime/core/datatype.h"
#include "runtime/datatypes/series.h"
#include "tests/unit/block_fixture.h"

using namespace kiv;

namespace {

// Local fixture that reuses the shared block fixture and adds a helper for molding with the only
// and flat switches set explicitly.
class BlockTest : public kiv::testing::BlockTest {
 protected:
  static std::string mold_with(Cell v, bool only, bool flat) {
    // The value is pushed so that mold_new gets a stack slot to work from; the third argument
    // stays false for every case in this file.
    Cell* slot = stack::push(v);
    return text_of(*actions::mold_new(slot, only, false, flat));
  }
};

TEST_F(BlockTest, MakeAndTo) {
  // type is the target datatype, and to selects conversion instead of make. The molded text also
  // serves as the failure label, so a type mismatch shows which case failed.
  struct Case {
    int type;
    Cell spec;
    bool to;
    TypeId result;
    const char* molded;
  } cases[] = {
      {T_block, int_(0), false, T_block, "[]"},
      {T_block, int_(-5), false, T_block, "[]"},
      {T_block, cells::make_float(2.9), false, T_block, "[]"},
      {T_paren, int_(3), false, T_paren, "()"},
      {T_paren, block_of({word("a"), word("b")}), false, T_paren, "(a b)"},
      {T_block, at(block_of({int_(1), int_(2)}), 1), false, T_block, "[2]"},
      {T_block, int_(5), true, T_block, "[5]"},
      {T_block, text("a b 1"), true, T_block, "[a b 1]"},
      {T_paren, at(text("x [y] 2"), 2), true, T_paren, "([y] 2)"},
      {T_paren, cells::none_value, true, T_paren, "(none)"},
      {T_block, block_of({int_(1)}, T_paren), true, T_block, "[1]"},
  };
  for (const auto& c : cases) {
    Cell made = make_as(c.type, c.spec, c.to);
    EXPECT_EQ(type_of(made), c.result) << c.molded;
    EXPECT_EQ(mold(made), c.molded);
    // Whether it comes from make or to, every result must be free of a new-line marker of its own.
    EXPECT_FALSE(new_line_before(made));
  }
  // make copies shallowly: the copy is a buffer of its own.
  Cell source = block_of({int_(1)});
  Cell copy = make_as(T_block, source);
  EXPECT_NE(series_node(copy), series_node(source));

  // A text spec is accepted only through to, so make rejects it. A float of 1e12 fails as out of
  // range, while 2.9 above was accepted and still gave an empty block.
  EXPECT_EQ(error_of([&] { make_as(T_block, text("a")); }), Err::script_bad_make_arg);
  EXPECT_EQ(error_of([&] { make_as(T_block, cells::make_float(1e12)); }), Err::script_out_of_range);
}

TEST_F(BlockTest, MoldNewLinesAndIndentation) {
  Cell a = word("a"), b = word("b");
  Cell first_marked = block_of({nl(a), b});
  Cell second_marked = block_of({a, nl(b)});
  // A marker on the first element puts the whole body on indented lines, giving "[\n    a b\n]". A
  // marker on a later element only breaks the line before it, with no indent. flat ignores all
  // markers. only drops the brackets and the break from a first-element marker but keeps later
  // breaks. Each nesting level indents four more spaces.
  struct Case {
    Cell value;
    bool only, flat;
    const char* expected;
  } cases[] = {
      {block_of({a, b}), false, false, "[a b]"},
      {block_of({a, b}), true, false, "a b"},
      {first_marked, false, false, "[\n    a b\n]"},
      {second_marked, false, false, "[a\nb]"},
      {first_marked, false, true, "[a b]"},
      {second_marked, false, true, "[a b]"},
      {first_marked, true, false, "a b"},
      {block_of({nl(a), nl(b)}), true, false, "a\nb"},
      {block_of({nl(a), block_of({nl(int_(1))})}), false, false, "[\n    a [\n        1\n    ]\n]"},
      {block_of({a, nl(block_of({nl(int_(1)), int_(2)}))}), false, false, "[a\n[\n    1 2\n]]"},
      {block_of({int_(1), text("b"), block_of({word("c"), block_of({}, T_paren)})}), false, false,
       "[1 \"b\" [c ()]]"},
      {block_of({cells::true_value, cells::none_value, block_of({int_(2)}, T_paren)}, T_paren), false, false,
       "(true none (2))"},
  };
  for (const auto& c : cases) EXPECT_EQ(mold_with(c.value, c.only, c.flat), c.expected);
}

TEST_F(BlockTest, MoldPartStopsEarly) {
  Cell b = block_of({int_(1), int_(2), int_(3), int_(4), int_(5)});
  // The limit counts output characters: with 4 the mold stops at "[1 2". With 0 the result is
  // empty, so 0 does not mean unlimited.
  EXPECT_EQ(mold(b, false, 4), "[1 2");
  EXPECT_EQ(form(b, 3), "1 2");
  EXPECT_EQ(mold(b, false, 0), "");
}

TEST_F(BlockTest, FormSeparatesWithSpacesUnlessALineEnded) {
  struct Case {
    Cell value;
    const char* expected;
  } cases[] = {
      {block_of({word("a"), text("b"), block_of({word("c"), word("d")})}), "a b c d"},
      {block_of({text("x\n"), word("y")}), "x\ny"},
      {block_of({text("x\t"), text(""), word("y")}), "x\ty"},
      {block_of({}), ""},
  };
  // Nested blocks are flattened without brackets. The second case shows no space after text ending
  // in a newline. The third shows that text ending in a tab, and an empty string, add no
  // separator.
  for (const auto& c : cases) EXPECT_EQ(form(c.value), c.expected);
}

TEST_F(BlockTest, SelfContainingValuesMoldWithAMarker) {
  Cell b = block_of({int_(1)});
  // The appended cell refers to b's own series, so molding b meets b again and writes the marker
  // in place of recursing.
  block::append_copy(&b, b);
  EXPECT_EQ(mold(b), "[1 [...]]");
  EXPECT_EQ(form(b), "1 ...");
  Cell only_self = block_of({});
  block::append_copy(&only_self, only_self);
  EXPECT_EQ(mold(only_self), "[[...]]");

  Cell p = block_of({int_(1)}, T_paren);
  block::append_copy(&p, p);
  EXPECT_EQ(mold(p), "(1 (...))");

  // A block and a paren that hold each other.
  Cell outer = block_of({});
  Cell inner = block_of({outer}, T_paren);
  block::append_copy(&outer, inner);
  // The outer block holds a paren that holds the outer block. The marker takes the brackets of the
  // repeated value, which is a block here.
  EXPECT_EQ(mold(outer), "[([...])]");

  // Comparing two cyclic structures ends.
  Cell other = block_of({int_(1)});
  block::append_copy(&other, other);
  // b and other are distinct series with the same shape, and the equality walk must still
  // terminate.
  EXPECT_TRUE(actions::compare(&b, &other, kEqual));
}

TEST_F(BlockTest, CompareOrdersByLengthTypeAndElements) {
  Cell one_two = block_of({int_(1), int_(2)});
  Cell empty = block_of({});
  Cell path = block_of({word("a"), word("b")}, T_path);
  Cell lit_path = block_of({word("a"), word("b")}, T_lit_path);
  struct Case {
    Cell a, b;
    int op;
    // expected is the raw result of compare_values: 0 for a match, -1 or 1 for order. A kEqual
    // mismatch gives 1, as the length case shows, and kNotComparable marks type pairs the operator
    // refuses.
    int32_t expected;
  } cases[] = {
      {one_two, block_of({int_(1), int_(2)}), kEqual, 0},
      {one_two, block_of({int_(1), int_(2), int_(3)}), kEqual, 1},
      {one_two, block_of({int_(1), int_(2), int_(3)}), kLesser, -1},
      {one_two, block_of({int_(1), int_(3)}), kLesser, -1},
      {empty, block_of({int_(1)}), kLesser, -1},
      {block_of({int_(1)}), empty, kLesser, 1},
      {empty, block_of({}), kEqual, 0},
      {block_of({int_(1)}), block_of({text("a")}), kLesser, 1},
      {block_of({word("a")}), block_of({text("a")}), kSort, 1},
      {block_of({word("a")}), block_of({word("A")}), kEqual, 0},
      {block_of({word("a")}), block_of({word("A")}), kStrictEqual, 1},
      {one_two, one_two, kSame, 0},
      {one_two, block_of({int_(1), int_(2)}), kSame, -1},
      {one_two, block_of({int_(1), int_(2)}, T_paren), kEqual, kNotComparable},
      {path, lit_path, kStrictWordEqual, 0},
      {path, lit_path, kSymbolEqual, 0},
      {path, lit_path, kEqual, kNotComparable},
  };
  // By these cases a shorter block sorts first whatever its contents. Integer sorts after text
  // under kLesser, and a word after text under kSort. kSame is 0 only for the very same cell, and
  // an equal copy gives -1. Path and lit-path match under the word modes but are not comparable
  // under kEqual.
  for (auto& c : cases) EXPECT_EQ(actions::compare_values(&c.a, &c.b, c.op), c.expected) << mold(c.a) << " " << c.op;
  // compare wraps the same ordering as a boolean for the chosen operator.
  EXPECT_TRUE(actions::compare(&empty, &one_two, kLesser));
  EXPECT_TRUE(actions::compare(&one_two, &empty, kGreater));
}

TEST_F(BlockTest, EvalPathGetsAndSets) {
  auto step = datatype::action<A_eval_path>(T_block);
  auto get = [&](Cell parent, Cell element, bool case_sensitive = false) {
    // The ninth argument is true for these reads and false for the writes below; the other
    // trailing arguments are fixed across this test.
    return mold(*step(&parent, &element, nullptr, nullptr, nullptr, nullptr, 0, case_sensitive, true, true, false));
  };
  Cell xy = block_of({word("x"), int_(1), word("y"), int_(2)});
  EXPECT_EQ(get(xy, word("x")), "1");
  EXPECT_EQ(get(xy, word("X")), "1");
  EXPECT_EQ(get(xy, word("X"), true), "none");
  EXPECT_EQ(get(xy, word("z")), "none");
  // An integer picks by 1-based position, so 2 yields the second element, 1. A position past the
  // tail gives none, not an error.
  EXPECT_EQ(get(xy, int_(2)), "1");
  EXPECT_EQ(get(xy, int_(9)), "none");
  // A matching word with nothing after it yields none.
  EXPECT_EQ(get(block_of({word("x")}), word("x")), "none");
  EXPECT_EQ(get(block_of({text("k"), int_(7)}), text("K")), "7");
  EXPECT_EQ(get(block_of({text("k"), int_(7)}), text("K"), true), "none");

  Cell five = int_(5);
  Cell x = word("x");
  // With a value to set, a word key replaces the element after the match: x's 1 becomes 5.
  step(&xy, &x, &five, nullptr, nullptr, nullptr, 0, false, false, true, false);
  EXPECT_EQ(mold(xy), "[x 5 y 2]");
  Cell three = int_(3);
  // An integer key replaces the element at that position: position 3, the word y, becomes x.
  step(&xy, &three, &x, nullptr, nullptr, nullptr, 0, false, false, true, false);
  EXPECT_EQ(mold(xy), "[x 5 x 2]");

  Cell y2 = block_of({word("y"), int_(2)});
  Cell path = block_of({word("blk"), x}, T_set_path);
  // Once a path is passed, failures raise errors instead of giving none: a word that is absent, a
  // position past the tail, and a word found last with no slot after it.
  EXPECT_EQ(error_of([&] { step(&y2, &x, &five, &path, nullptr, nullptr, 0, false, false, true, false); }),
            Err::script_bad_path_set);
  Cell nine = int_(9);
  EXPECT_EQ(error_of([&] { step(&y2, &nine, &five, &path, nullptr, nullptr, 0, false, false, true, false); }),
            Err::script_out_of_range);
  Cell last = block_of({word("x")});
  EXPECT_EQ(error_of([&] { step(&last, &x, &five, &path, nullptr, nullptr, 0, false, false, true, false); }),
            Err::script_out_of_range);
}

TEST_F(BlockTest, ReadingRoutines) {
  Cell b = block_of({word("a"), int_(1), word("b"), int_(2)});
  EXPECT_EQ(block::length(b), 4);
  // length is tail minus head, so a head of 6 over four elements gives -2.
  EXPECT_EQ(block::length(at(b, 6)), -2);  // not clamped
  Cell past = at(b, 6);
  // head_cell takes the cell by pointer and pulls a head beyond the tail back to it, so afterwards
  // series_head reads 4 rather than 6.
  EXPECT_EQ(block::head_cell(&past), block::tail_cell(b));
  EXPECT_EQ(series_head(past), 4);
  EXPECT_TRUE(block::at_tail(&past));

  Cell s = at(b, 2);
  // advance moves one step and reports whether the tail is reached: 2 to 3 gives false, 3 to 4
  // gives true. At the tail it stays at 4 and keeps returning true.
  EXPECT_FALSE(block::advance(&s));
  EXPECT_TRUE(block::advance(&s));
  EXPECT_TRUE(block::advance(&s));
  EXPECT_EQ(series_head(s), 4);

  Cell key = word("B");
  // Word keys match case-insensitively unless the flag is set, and the result is the element after
  // the match.
  EXPECT_EQ(mold(*block::select_word(&b, &key, false)), "2");
  EXPECT_TRUE(has_type(*block::select_word(&b, &key, true), T_none));
  Cell one = int_(1);
  EXPECT_EQ(mold(*block::select_value(&b, &one)), "b");
  Cell two = int_(2);
  // 2 is the last element, so there is nothing to select after it.
  EXPECT_TRUE(has_type(*block::select_value(&b, &two), T_none));
  // A set-word names its key too; an issue! never does.
  Cell keyed = block_of({Cell{T_issue, 0, word("k").data2, 0}, int_(1), Cell{T_set_word, 0, word("k").data2, 0},
                         int_(2)});
  Cell k = word("k");
  EXPECT_EQ(mold(*block::select_word(&keyed, &k, false)), "2");
}

TEST_F(BlockTest, ChangingRoutines) {
  Cell b = block_of({});
  // A hundred appends start from an empty block, so the buffer must grow along the way.
  for (int i = 0; i < 100; ++i) block::append_copy(&b, int_(i));
  EXPECT_EQ(block::length(b), 100);
  block::truncate_at(b, 3);
  EXPECT_EQ(mold(b), "[0 1 2]");

  Cell s = at(b, 1);
  // The cell goes in at the cursor's index, and the cursor then moves past it, from 1 to 2.
  block::insert_cell(&s, word("x"), true, false);
  EXPECT_EQ(mold(b), "[0 x 1 2]");
  EXPECT_EQ(series_head(s), 2);
  // This call inserts at the series start rather than at the cursor, giving [y 0 x 1 2].
  block::insert_cell(&s, word("y"), false, true);
  EXPECT_EQ(mold(b), "[y 0 x 1 2]");

  // Inserting a block into itself reads it as it was.
  Cell self = block_of({int_(1), int_(2)});
  // The source is read as it was before insertion, so the result is [1 2 1 2], not a repeated
  // self-copy. The head moves to 2, just past what was inserted.
  block::insert_block(&self, &self);
  EXPECT_EQ(mold(at(self, 0)), "[1 2 1 2]");
  EXPECT_EQ(series_head(self), 2);
  // self now starts at 2, so only [1 2] is appended, giving six elements in all.
  block::append_block(&self, &self);
  EXPECT_EQ(mold(at(self, 0)), "[1 2 1 2 1 2]");

  Cell r = block_of({int_(1), int_(2), int_(3)});
  Cell from = at(r, 1);
  Cell three = int_(3);
  // With the third argument false the search starts at the cursor. This call removes 3 yet returns
  // false.
  EXPECT_FALSE(block::remove_value(&from, &three, false));  // after the head
  EXPECT_EQ(mold(r), "[1 2]");
  Cell one = int_(1);
  // 1 lies before the cursor, so it is out of reach until the third argument widens the search to
  // the whole series.
  EXPECT_FALSE(block::remove_value(&from, &one, false));  // not from the head on
  EXPECT_TRUE(block::remove_value(&from, &one, true));
  EXPECT_EQ(mold(r), "[2]");
  Cell absent = int_(9);
  EXPECT_FALSE(block::remove_value(&r, &absent, true));

  Cell end = at(block_of({int_(1), int_(2)}), 2);
  block::remove_last(&end);
  // Removing the last element shortens the series to 1 and pulls the past-tail head back to that
  // new tail.
  EXPECT_EQ(series_head(end), 1);
  block::truncate_at_head(at(end, 0));
  EXPECT_EQ(mold(at(end, 0)), "[]");
}

TEST_F(BlockTest, CloneShallowDeepAndCycles) {
  Cell inner = block_of({int_(1)});
  Cell paren = block_of({int_(2)}, T_paren);
  Cell source = block_of({int_(0), nl(inner), paren}, T_paren);

  Cell* shallow = block::clone(&source, false, false);
  EXPECT_EQ(type_of(*shallow), T_paren);
  // A shallow clone shares the nested block's series with the source.
  EXPECT_EQ(series_node(*block::cell_at(*shallow, 1)), series_node(inner));

  Cell* deep = block::clone(&source, true, false);
  Cell* nested = block::cell_at(*deep, 1);
  EXPECT_NE(series_node(*nested), series_node(inner));
  // A deep clone gives the nested block a series of its own but keeps its new-line marker.
  EXPECT_TRUE(new_line_before(*nested));
  EXPECT_EQ(series_node(*block::cell_at(*deep, 2)), series_node(paren));  // parens only with nested-any

  Cell* any = block::clone(&source, true, true);
  EXPECT_NE(series_node(*block::cell_at(*any, 2)), series_node(paren));
  // The marker on the second element shows as a line break before [1].
  EXPECT_EQ(mold(*any), "(0\n[1] (2))");

  Cell cyclic = block_of({int_(1)});
  block::append_copy(&cyclic, cyclic);
  // A deep clone of a self-containing block raises an error instead of recursing.
  EXPECT_EQ(error_of([&] { block::clone(&cyclic, true, false); }), Err::internal_no_cycle);
  // A shallow copy still points at the original block, which contains itself, so the marker
  // appears one level deeper.
  EXPECT_EQ(mold(*block::clone(&cyclic, false, false)), "[1 [1 [...]]]");
}

TEST_F(BlockTest, ConstructorsAndRegistration) {
  Cell* b = block::push_new(0);
  EXPECT_EQ(type_of(*b), T_block);
  EXPECT_EQ(block::length(*b), 0);
  Cell* parent = block::push_new(1);
  // add_block appends a new block into parent and returns it. Appending 7 through the returned
  // pointer shows up in parent's mold.
  Cell* child = block::add_block(parent, 4);
  EXPECT_EQ(type_of(*child), T_block);
  block::append_copy(child, int_(7));
  EXPECT_EQ(mold(*parent), "[[7]]");
  Cell* fixed = block::add_block_fixed(parent, 2);
  // add_block_fixed marks the new block's buffer with the fixed flag.
  EXPECT_TRUE(memory::buffer_of(series_node(*fixed))->flags & memory::kFlagFixed);
  Cell p = block_of({int_(1)});
  Cell* pushed = paren::push(&p);
  EXPECT_EQ(mold(*pushed), "(1)");

  // paren shares make with block but molds with its own routine. It has no trim action, and block
  // takes its pick action from series.
  EXPECT_EQ(datatype::action_slot(T_paren, A_make), datatype::action_slot(T_block, A_make));
  EXPECT_NE(datatype::action_slot(T_paren, A_mold), datatype::action_slot(T_block, A_mold));
  EXPECT_EQ(datatype::action_slot(T_paren, A_trim), nullptr);
  EXPECT_EQ(datatype::action_slot(T_block, A_pick), datatype::action_slot(T_series, A_pick));
}

}  // namespace
