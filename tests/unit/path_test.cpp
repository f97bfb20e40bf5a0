// The path family: text forms of the four types, make and to, comparison
// between path! and lit-path!, copy and the inherited slots.
#include "runtime/datatypes/path.h"

#include "runtime/core/datatype.h"
#include "tests/unit/block_fixture.h"

using namespace kiv;

namespace {

class PathTest : public kiv::testing::BlockTest {
 protected:
  // Each call builds the three words a, b and c as a fresh block-like value of the given type, so
  // a case can change its copy without touching the next.
  Cell abc(TypeId type) { return block_of({word("a"), word("b"), word("c")}, type); }
};

TEST_F(PathTest, TextForms) {
  struct Case {
    TypeId type;
    const char* molded;
  } cases[] = {{T_path, "a/b/c"}, {T_lit_path, "'a/b/c"}, {T_set_path, "a/b/c:"}, {T_get_path, ":a/b/c"}};
  for (const auto& c : cases) {
    Cell p = abc(c.type);
    EXPECT_EQ(mold(p), c.molded);
    EXPECT_EQ(form(p), "a/b/c");
  }
  // Mold keeps the inner block's brackets and the string's quotes; form drops both, so the inner
  // block's words come out separated by a space.
  Cell nested = block_of({word("a"), block_of({word("b"), word("c")}), int_(2), text("s")}, T_path);
  EXPECT_EQ(mold(nested), "a/[b c]/2/\"s\"");
  EXPECT_EQ(form(nested), "a/b c/2/s");
  // No new-line markers or indentation inside a path.
  Cell marked = block_of({word("a"), block_of({nl(word("b"))})}, T_path);
  // The marker sits inside the nested block, so that block's own mold breaks the line and indents
  // b by four spaces.
  EXPECT_EQ(mold(marked), "a/[\n    b\n]");
  // A head past the tail of the three elements molds as empty text.
  EXPECT_EQ(mold(at(abc(T_path), 5)), "");
  // The third argument is a part limit in characters: "a/b" already fills 3, so the set-path's
  // trailing colon is cut. The lit-path's leading quote counts toward its limit of 4.
  EXPECT_EQ(mold(abc(T_set_path), false, 3), "a/b");
  EXPECT_EQ(mold(abc(T_lit_path), false, 4), "'a/b");

  // Appending the path to itself makes it contain itself; mold and form both write that inner
  // reference as "..." instead of recursing.
  Cell self = block_of({word("a")}, T_path);
  block::append_copy(&self, self);
  EXPECT_EQ(mold(self), "a/...");
  EXPECT_EQ(form(self), "a/...");
}

TEST_F(PathTest, MakeAndTo) {
  struct Case {
    int type;
    Cell spec;
    bool to;
    const char* molded;
  } cases[] = {
      {T_path, int_(3), false, ""},
      {T_path, int_(-2), false, ""},
      {T_set_path, cells::make_float(0.5), false, ":"},
      {T_path, block_of({word("a"), word("b")}), false, "a/b"},
      {T_get_path, block_of({word("a"), word("b")}, T_paren), false, ":a/b"},
      {T_path, block_of({word("a"), word("b")}), true, "a/b"},
      {T_lit_path, abc(T_set_path), true, "'a/b/c"},
      {T_path, int_(7), true, "7"},
      {T_set_path, text("a/b"), true, "a/b:"},
  };
  for (const auto& c : cases) {
    // The flag picks to over make. In the table, make from a number (even a negative or a float)
    // gives an empty path, while to from 7 gives a one-element path.
    Cell made = make_as(c.type, c.spec, c.to);
    // The answer always takes the requested type, even from a paren block or from another path
    // type.
    EXPECT_EQ(type_of(made), c.type);
    EXPECT_EQ(mold(made), c.molded);
  }
  // Make refuses text and none; only to accepts text.
  EXPECT_EQ(error_of([&] { make_as(T_path, text("a/b")); }), Err::script_bad_make_arg);
  EXPECT_EQ(error_of([&] { make_as(T_path, cells::none_value); }), Err::script_bad_make_arg);
}

// Path and lit-path match only under strict-word and symbol comparison. The other path types and
// block answer -2 under every op tried here.
TEST_F(PathTest, OnlyPathAndLitPathCompareAcrossTypes) {
  Cell p = abc(T_path);
  struct Case {
    TypeId other;
    int op;
    int32_t expected;
  } cases[] = {
      {T_path, kEqual, 0},           {T_lit_path, kStrictWordEqual, 0}, {T_lit_path, kSymbolEqual, 0},
      {T_lit_path, kEqual, -2},      {T_set_path, kStrictWordEqual, -2}, {T_get_path, kSymbolEqual, -2},
      {T_block, kEqual, -2},
  };
  for (const auto& c : cases) {
    Cell q = abc(c.other);
    EXPECT_EQ(actions::compare_values(&p, &q, c.op), c.expected) << c.other << " " << c.op;
  }
}

TEST_F(PathTest, CopyKeepsThePathType) {
  Cell p = at(abc(T_get_path), 1);
  Cell* copy = stack::push(cells::none_value);
  // The copy starts at the source's head (index 1), so only b and c are copied; the get-path type
  // is kept.
  datatype::action<A_copy>(T_get_path)(&p, copy, nullptr, false, nullptr);
  EXPECT_EQ(type_of(*copy), T_get_path);
  EXPECT_EQ(mold(*copy), ":b/c");
  // A distinct node shows the copy does not share the source's buffer.
  EXPECT_NE(series_node(*copy), series_node(p));
}

TEST_F(PathTest, Registration) {
  // All four types leave random, sort and trim empty, share path's form, and take pick from series
  // and eval_path from block.
  for (TypeId t : {T_path, T_lit_path, T_set_path, T_get_path}) {
    EXPECT_EQ(datatype::action_slot(t, A_random), nullptr);
    EXPECT_EQ(datatype::action_slot(t, A_sort), nullptr);
    EXPECT_EQ(datatype::action_slot(t, A_trim), nullptr);
    EXPECT_EQ(datatype::action_slot(t, A_form), datatype::action_slot(T_path, A_form));
    EXPECT_EQ(datatype::action_slot(t, A_pick), datatype::action_slot(T_series, A_pick));
    EXPECT_EQ(datatype::action_slot(t, A_eval_path), datatype::action_slot(T_block, A_eval_path));
  }
  // Only mold differs, because set-path! needs its trailing colon.
  EXPECT_NE(datatype::action_slot(T_set_path, A_mold), datatype::action_slot(T_path, A_mold));
}

}  // namespace
