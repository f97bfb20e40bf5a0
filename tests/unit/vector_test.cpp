// vector!: construction from the plain and typed specs, element storage of
// every type and size, arithmetic with scalars and vectors, comparison
// (NaN elements included), append, insert and change, text forms and the
// series! actions that reach the elements through the vector's accessors.
#include "runtime/datatypes/vector.h"

#include <cmath>

#include "tests/unit/collection_fixture.h"

using namespace kiv;

namespace {

// Each test evaluates source text through the collection fixture's helpers and compares the
// molded, formed or raised result against the expected text.
class VectorTest : public kiv::testing::CollectionTest {
 protected:
  // A source line and the mold its evaluation must give.
  struct Case {
    const char* source;
    const char* result;
  };
  // Streams the source with each mismatch, so a failing case names itself while the remaining
  // cases still run.
  static void expect_molds(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
  }
  // A float! vector of the given elements, on the data stack.
  static Cell* floats(std::initializer_list<double> items) {
    // The vector starts empty and grows by append_value, so its length is the number of items
    // given.
    Cell* v = vector::init_cell(stack::push(cells::none_value), static_cast<int32_t>(items.size()), T_float_, 8);
    for (double d : items) vector::append_value(v, cells::make_float(d));
    return v;
  }
};

// string!'s series actions (swap, put and trim excepted) and vector!'s own;
// no to.
TEST_F(VectorTest, ActionTable) {
  // The expected set is built from single ids and ranges, so adding or dropping any action of
  // vector! breaks this test.
  EXPECT_EQ(supported_actions(T_vector),
            joined({{1, 2, 3, 5, 6, 7, 9, 11, 12, 13, 16, 18, 21, 23, 24}, range(25, 40), range(42, 46), {48, 49, 50, 55}}));
}

// Sizes below one give an empty vector, a float size is truncated (2.9 makes two elements), and a
// count in the spec pads with zeros but never cuts the values, so [integer! 16 1 [7 8 9]] keeps
// all three. 300 in 8 bits keeps its low byte: 300 - 256 = 44. Specs of integer! 32, float! 64 and
// percent! mold in the short form, while the empty vectors here mold with their spec.
TEST_F(VectorTest, Make) {
  expect_molds({
      {"make vector! [1 2 3]", "make vector! [1 2 3]"},
      {"make vector! [-7]", "make vector! [-7]"},
      {"make vector! 3", "make vector! [0 0 0]"},
      {"make vector! 2.9", "make vector! [0 0]"},
      {"make vector! 0", "make vector! [integer! 32 []]"},
      {"make vector! -4", "make vector! [integer! 32 []]"},
      {"make vector! []", "make vector! [integer! 32 []]"},
      {"make vector! [integer! 8 [1 2 300]]", "make vector! [integer! 8 [1 2 44]]"},
      {"make vector! [integer! 16 2 [7]]", "make vector! [integer! 16 [7 0]]"},
      {"make vector! [integer! 16 1 [7 8 9]]", "make vector! [integer! 16 [7 8 9]]"},
      {"make vector! [integer! 32 [5]]", "make vector! [5]"},
      {"make vector! [INTEGER! 32 2]", "make vector! [0 0]"},
      {"make vector! [char! 8 2]", "make vector! [char! 8 [#\"^@\" #\"^@\"]]"},
      {"make vector! [#\"a\" #\"b\"]", "make vector! [#\"a\" #\"b\"]"},
      {"make vector! [1.5 2.5]", "make vector! [1.5 2.5]"},
      {"make vector! [float! 32 [1.5 2.5]]", "make vector! [float! 32 [1.5 2.5]]"},
      {"make vector! [float! 64 1]", "make vector! [0.0]"},
      {"make vector! [percent! [50%]]", "make vector! [50%]"},
      {"make vector! [percent! 64 [50% 1%]]", "make vector! [50% 1%]"},
      {"make vector! [10% 20%]", "make vector! [10% 20%]"},
  });
}

// The error each source must raise, checked case by case.
TEST_F(VectorTest, Errors) {
  struct Case {
    const char* source;
    Err error;
  } cases[] = {
      {"make vector! [integer!]", Err::script_bad_make_arg},
      {"make vector! [foo! 8 [1]]", Err::script_bad_make_arg},
      {"make vector! [integer! x [1]]", Err::script_bad_make_arg},
      {"make vector! [integer! 12 [1]]", Err::script_bad_make_arg},
      {"make vector! [float! 16 [1.0]]", Err::script_bad_make_arg},
      {"make vector! [percent! 32 [1%]]", Err::script_bad_make_arg},
      {"make vector! [integer! 8 \"x\"]", Err::script_invalid_spec_field},
      {"make vector! [percent! 64]", Err::script_invalid_spec_field},
      {"make vector! [\"a\" \"b\"]", Err::script_invalid_type},
      {"make vector! [1 2.0]", Err::script_invalid_arg},
      {"make vector! [integer! 8 [1 #\"a\"]]", Err::script_invalid_arg},
      {"make vector! \"x\"", Err::internal_not_done},
      {"append make vector! [1.5] 1", Err::script_invalid_arg},
      {"append make vector! [1] \"x\"", Err::script_invalid_type},
      {"poke make vector! [1] 1 2.0", Err::script_invalid_arg},
      {"change make vector! [1] make vector! [integer! 8 [1]]", Err::script_not_same_type},
      {"change make vector! [1] make vector! [1.0]", Err::script_not_same_type},
      {"(make vector! [1]) = make vector! [1.0]", Err::script_not_same_type},
      {"(make vector! [1]) + make vector! [1.0]", Err::script_not_same_type},
      {"(make vector! [1]) + \"x\"", Err::internal_not_done},
      {"(make vector! [1.0]) + #\"a\"", Err::internal_not_done},
      {"(make vector! [1]) / 0", Err::math_zero_divide},
      {"(make vector! [1]) % 0", Err::math_zero_divide},
      {"(make vector! [1]) / make vector! [0]", Err::math_zero_divide},
      {"and~ make vector! [1.0] 1", Err::script_cannot_use},
      {"xor~ make vector! [1.0] make vector! [1.0]", Err::script_cannot_use},
      {"1 - make vector! [1]", Err::script_not_related},
      {"1 / make vector! [1]", Err::script_not_related},
      {"1 % make vector! [1]", Err::script_not_related},
      {"(make vector! [1]) < [1]", Err::script_invalid_compare},
  };
  // Covers bad specs, mixed element types, sizes a type does not allow, vector operands of another
  // type or size, division by zero and bitwise operations on floats. Subtraction, division and
  // remainder with the scalar first are refused, unlike + and *.
  for (const Case& c : cases) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
  // A value refused midway changes nothing.
  eval("v: make vector! [1 2]");
  // 3 would fit but 4.0 is refused; v still molds as [1 2] afterwards, so nothing of the block was
  // stored.
  EXPECT_EQ(eval_error("append v [3 4.0]"), Err::script_invalid_arg);
  EXPECT_EQ(eval_error("change v [3 \"x\"]"), Err::script_invalid_type);
  EXPECT_EQ(eval_mold("v"), "make vector! [1 2]");
}

// Traced: 200 in 8 bits is 200 - 256 = -56, 70000 in 16 bits is 70000 - 65536 = 4464, and the char
// ^(0141) stored in 8 bits keeps 41 hex, read back as A.
TEST_F(VectorTest, ElementStorage) {
  expect_molds({
      // Integers are truncated to the size and read back signed.
      {"pick make vector! [integer! 8 [200]] 1", "-56"},
      {"pick make vector! [integer! 16 [70000]] 1", "4464"},
      {"pick make vector! [integer! 32 [-5]] 1", "-5"},
      // Chars are read back as the code unit that was stored.
      {"pick make vector! [char! 8 [#\"^(E9)\"]] 1", "#\"\u00E9\""},
      {"pick make vector! [char! 16 [#\"^(8000)\"]] 1", "#\"\u8000\""},
      {"pick make vector! [char! 8 [#\"^(0141)\"]] 1", "#\"A\""},
      {"pick make vector! [float! 32 [0.5]] 1", "0.5"},
      {"pick make vector! [50%] 1", "50%"},
      {"v: make vector! [1 2 3] poke v 2 9 v", "make vector! [1 9 3]"},
      {"v: make vector! [float! 32 [1.0 2.0]] poke v 1 0.25 v", "make vector! [float! 32 [0.25 2.0]]"},
      {"to block! make vector! [1 2]", "[1 2]"},
      {"make block! make vector! [#\"a\" #\"b\"]", "[#\"a\" #\"b\"]"},
      {"to block! next make vector! [1.5 2.5]", "[2.5]"},
      {"to block! make vector! []", "[]"},
  });
}

// Division truncates toward zero (-7 / 2 gives -3), and a float scalar on an integer vector is
// truncated first, so + 1.9 adds 1. 32-bit elements wrap: 2147483647 + 1 gives -2147483648, and
// 65536 * 65536 = 2^32 leaves 0.
TEST_F(VectorTest, Arithmetic) {
  // Two vectors: [integer! 8 [100]] + [integer! 16 [100 5]] gives one 16-bit element, 200, which
  // would not fit 8 bits; next [1 2 3] + [1 1 1] adds [2 3] and [1 1], giving [3 4]. a * b leaves
  // both operands as they were.
  expect_molds({
      // A scalar changes the vector in place.
      {"v: make vector! [1 2 3] v + 1 v", "make vector! [2 3 4]"},
      {"v: make vector! [1 2 3] (next v) * 10 v", "make vector! [1 20 30]"},
      {"(make vector! [7 8]) - 2", "make vector! [5 6]"},
      {"(make vector! [7 8]) % 3", "make vector! [1 2]"},
      {"(make vector! [6 9]) / 3", "make vector! [2 3]"},
      {"(make vector! [-7]) / 2", "make vector! [-3]"},
      {"(make vector! [1 2]) + 1.9", "make vector! [2 3]"},
      {"or~ make vector! [1 4] 2", "make vector! [3 6]"},
      {"and~ make vector! [3 6] 2", "make vector! [2 2]"},
      {"xor~ make vector! [3 6] 5", "make vector! [6 3]"},
      {"(make vector! [2147483647]) + 1", "make vector! [-2147483648]"},
      {"(make vector! [-2147483648]) - 1", "make vector! [2147483647]"},
      {"(make vector! [65536]) * 65536", "make vector! [0]"},
      {"(make vector! [integer! 8 [100]]) + 100", "make vector! [integer! 8 [-56]]"},
      {"(make vector! [char! 8 [#\"a\"]]) + 1", "make vector! [char! 8 [#\"b\"]]"},
      {"(make vector! [1.5 2.5]) * 2", "make vector! [3.0 5.0]"},
      {"(make vector! [1.0]) / 4", "make vector! [0.25]"},
      {"(make vector! [float! 32 [1.0]]) + 0.5", "make vector! [float! 32 [1.5]]"},
      {"(make vector! [50%]) * 2", "make vector! [100%]"},
      {"(make vector! [50%]) + 10%", "make vector! [60%]"},
      // A scalar first: only the operations whose operands may trade places.
      {"10 + make vector! [1 2]", "make vector! [11 12]"},
      {"2 * make vector! [1.5]", "make vector! [3.0]"},
      {"1.5 + make vector! [1.0]", "make vector! [2.5]"},
      // Two vectors give a new one, as long as the shorter, of the larger
      // element size.
      {"(make vector! [1 2 3]) + make vector! [10 20]", "make vector! [11 22]"},
      {"a: make vector! [1 2] b: make vector! [3 4] c: a * b reduce [a b c]",
       "[make vector! [1 2] make vector! [3 4] make vector! [3 8]]"},
      {"(make vector! [integer! 8 [100]]) + make vector! [100]", "make vector! [200]"},
      {"(make vector! [integer! 8 [100]]) + make vector! [integer! 16 [100 5]]", "make vector! [integer! 16 [200]]"},
      {"(make vector! [1.5]) - make vector! [float! 32 [0.5 9.0]]", "make vector! [1.0]"},
      {"(next make vector! [1 2 3]) + make vector! [1 1 1]", "make vector! [3 4]"},
  });
}

// Equality ignores the element size. Ordering is decided at the first differing element and by
// length only after that, so [1 3] > [1 2 3] while [1 2] < [1 2 3]. A block operand is merely
// unequal here.
TEST_F(VectorTest, Compare) {
  expect_molds({
      {"(make vector! [1 2]) = make vector! [1 2]", "true"},
      {"(make vector! [1 2]) = make vector! [1 3]", "false"},
      {"(make vector! [1 2]) = make vector! [1 2 3]", "false"},
      {"(make vector! [1 2]) < make vector! [1 2 3]", "true"},
      {"(make vector! [1 3]) > make vector! [1 2 3]", "true"},
      {"(make vector! [integer! 8 [1 2]]) = make vector! [1 2]", "true"},
      {"(make vector! []) = make vector! [integer! 8 0]", "true"},
      {"(make vector! [-1]) < make vector! [1]", "true"},
      {"(make vector! [1 2]) = [1 2]", "false"},
      {"v: make vector! [1 2] same? v v", "true"},
      {"same? make vector! [1] make vector! [1]", "false"},
  });
  // A NaN element does not end the comparison: NaN equals NaN and orders
  // after every number.
  struct NanCase {
    // Item lists for floats, compared through actions::compare with one of the fixture's
    // comparison codes.
    std::initializer_list<double> left;
    std::initializer_list<double> right;
    int op;
    bool expected;
  } cases[] = {
      {{NAN, 1.0}, {NAN, 2.0}, kEqual, false},
      {{NAN, 1.0}, {NAN, 2.0}, kLesser, true},
      {{NAN, 1.0}, {NAN, 1.0}, kEqual, true},
      {{NAN}, {5.0}, kEqual, false},
      {{NAN}, {5.0}, kGreater, true},
      {{1.0, NAN}, {1.0, 2.0}, kNotEqual, true},
  };
  // {NaN 1} against {NaN 2}: the NaNs count as equal, so 1 against 2 decides and the left side is
  // lesser; {NaN} against {5} is greater.
  for (const NanCase& c : cases) {
    Cell* a = floats(c.left);
    Cell* b = floats(c.right);
    EXPECT_EQ(actions::compare(a, b, c.op), c.expected) << mold(*a) << " op " << c.op << " " << mold(*b);
  }
}

// insert and change answer the position just past what they wrote (index 4 after inserting two at
// index 2). change may write past the tail and lengthen the vector, and /part replaces that many
// elements with however many the value holds: [7 8 9] for one gives five elements, 0 for three
// leaves one. change next v v ends as [1 1 2 3], as if v were read whole before any element was
// overwritten.
TEST_F(VectorTest, AppendInsertChange) {
  expect_molds({
      {"v: make vector! [1 2] append v [3 4] v", "make vector! [1 2 3 4]"},
      {"append make vector! [1] 7", "make vector! [1 7]"},
      {"append/dup make vector! [1] 7 3", "make vector! [1 7 7 7]"},
      {"append/part make vector! [1] [4 5 6] 2", "make vector! [1 4 5]"},
      {"append/dup make vector! [1] [2 3] 2", "make vector! [1 2 3 2 3]"},
      {"append make vector! [1] []", "make vector! [1]"},
      {"append next make vector! [1 2] 3", "make vector! [2 3]"},
      {"v: make vector! [1 2] insert v 0 v", "make vector! [0 1 2]"},
      {"v: make vector! [1 2] index? insert next v [8 9]", "4"},
      {"v: make vector! [1 2] insert next v [8 9] v", "make vector! [1 8 9 2]"},
      {"v: make vector! [1 2] insert tail v 3 v", "make vector! [1 2 3]"},
      {"v: make vector! [1 2 3] index? change v 9", "2"},
      {"v: make vector! [1 2 3] change v 9 v", "make vector! [9 2 3]"},
      {"v: make vector! [1 2 3] change next v [7 8 9] v", "make vector! [1 7 8 9]"},
      {"v: make vector! [1 2 3] change/part v [7 8 9] 1 v", "make vector! [7 8 9 2 3]"},
      {"v: make vector! [1 2 3] change/part v 0 3 v", "make vector! [0]"},
      {"v: make vector! [1 2 3] change/dup v 5 2 v", "make vector! [5 5 3]"},
      {"v: make vector! [1 2 3] change v make vector! [5 6] v", "make vector! [5 6 3]"},
      {"v: make vector! [1 2 3] change next v v v", "make vector! [1 1 2 3]"},
      {"v: make vector! [float! 32 [1.0 2.0]] change v 5.5 v", "make vector! [float! 32 [5.5 2.0]]"},
  });
}

// mold/part cuts the text after the given count of characters: 16 ends just after "[1 ", 20 inside
// the type word. A vector at its tail molds like an empty one, spec included.
TEST_F(VectorTest, TextForms) {
  expect_molds({
      {"form make vector! [1 2 3]", "\"1 2 3\""},
      {"form make vector! [#\"a\" #\"b\"]", "\"a b\""},
      {"form make vector! [1.5 50.0]", "\"1.5 50.0\""},
      {"form make vector! [50%]", "\"50%\""},
      {"form make vector! []", "\"\""},
      {"mold next make vector! [1 2 3]", "\"make vector! [2 3]\""},
      {"mold tail make vector! [1 2 3]", "\"make vector! [integer! 32 []]\""},
      {"mold/only make vector! [1 2]", "\"1 2\""},
      {"mold/only make vector! [integer! 8 [1 2]]", "\"integer! 8 [1 2]\""},
      {"mold/part make vector! [1 2 3] 16", "\"make vector! [1 \""},
      {"mold/part make vector! [integer! 16 [1 2 3]] 20", "\"make vector! [intege\""},
  });
  // Chars are molded escaped where a char! would be.
  EXPECT_EQ(eval_form("mold make vector! [#\"^/\" #\"^(1234)\" #\"^(85)\"]"),
            "make vector! [#\"^/\" #\"\u1234\" #\"^(85)\"]");
}

// Series actions work from the vector's position, so length? of next [1 2 3] is 2 and copy keeps
// the float! 32 spec.
TEST_F(VectorTest, SeriesActions) {
  expect_molds({
      {"length? make vector! [1 2 3]", "3"},
      {"length? next make vector! [1 2 3]", "2"},
      {"copy next make vector! [float! 32 [1.0 2.0]]", "make vector! [float! 32 [2.0]]"},
      {"index? find make vector! [5 6 7] 6", "2"},
      {"select make vector! [5 6 7] 6", "7"},
      {"take make vector! [5 6 7]", "5"},
      {"reverse make vector! [5 6 7]", "make vector! [7 6 5]"},
      {"sort make vector! [3 -1 2]", "make vector! [-1 2 3]"},
      {"v: make vector! [5 6 7] remove next v v", "make vector! [5 7]"},
      {"v: make vector! [5 6 7] clear next v v", "make vector! [5]"},
  });
  // The draw engine's helpers.
  Cell* v = eval("make vector! [1 2 3]");
  // The pushed copy shares v's elements; data1 = 1 puts it at the second element, so truncating
  // there leaves [1], and the appended 40 shows up in v itself.
  Cell* at = stack::push(*v);
  at->data1 = 1;
  vector::truncate_at_head(*at);
  vector::append_int32(at, 40);
  EXPECT_EQ(mold(*v), "make vector! [1 40]");
}

}  // namespace
