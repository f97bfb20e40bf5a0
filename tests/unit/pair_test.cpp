// pair!, point2D! and point3D!: the action rows, arithmetic with its
// fall-over from pair! to point2D! and the operands handed over by
// integer! and float!, comparison, conversions (with the 32-bit limits of
// float components), rounding, text forms, component access by pick and
// by path step, and random.
#include "runtime/datatypes/pair.h"

#include <cmath>
#include <string>

#include "runtime/core/datatype.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/integer.h"
#include "tests/unit/collection_fixture.h"

using namespace kiv;

namespace {

// CollectionTest supplies the evaluation helpers used below: eval_mold, eval_form, eval_error,
// supported_actions, joined and range.
class PairTest : public kiv::testing::CollectionTest {
 protected:
  // One path step on [parent]: reads the component when [value] is null.
  static Cell path_step(Cell* parent, Cell element, const Cell* value, Cell* path = nullptr,
                        Cell* grand_parent = nullptr, bool owner_check = false) {
    // The element and value are pushed so they stay on the runtime stack during the step. A null
    // value means the step reads a component instead of setting it.
    Cell* e = stack::push(element);
    Cell* v = value ? stack::push(*value) : nullptr;
    auto step = datatype::action<A_eval_path>(type_of(*parent));
    // Calls the eval-path action of the parent's own type and returns a copy of the cell it
    // answers.
    return *step(parent, e, v, path, grand_parent, nullptr, 0, false, false, true, owner_check);
  }
  static Cell w(const char* name) { return word::load(name); }
};

TEST_F(PairTest, ActionRows) {
  // The two point types share one action list. pair! has the same list plus three extra rows.
  EXPECT_EQ(supported_actions(T_pair),
            joined({{1, 2}, range(4, 7), range(9, 14), range(16, 18), {21, 23, 24, 39, 43}}));
  for (TypeId t : {T_point2d, T_point3d})
    EXPECT_EQ(supported_actions(t), joined({{1, 2}, range(4, 7), range(9, 14), range(16, 18), {39, 43}}))
        << datatype::type_name(t);
}

TEST_F(PairTest, Arithmetic) {
  struct Case {
    const char* source;
    const char* mold;
  } cases[] = {
      // Exact integer results stay pairs; the others become point2D!.
      {"4x6 / 2", "2x3"},
      {"3x4 / 2", "(1.5, 2)"},
      {"10x10 + 1", "11x11"},
      {"10x20 - 3x4", "7x16"},
      {"3x4 * 2x3", "6x12"},
      {"7x9 % 4", "3x1"},
      {"2147483647x0 + 1", "(2.147484e9, 1)"},
      {"-2147483648x0 - 1", "(-2.147484e9, -1)"},
      {"65536x1 * 65536", "(4.294967e9, 65536)"},
      // A float multiplier or divisor gives a point; other float operands
      // are truncated.
      {"3x4 * 0.5", "(1.5, 2)"},
      {"3x4 * 50%", "(1.5, 2)"},
      {"3x4 / 0.5", "(6, 8)"},
      {"3x4 / 0.0", "(1.#INF, 1.#INF)"},
      {"3x4 / 1.#INF", "(0, 0)"},
      {"3x4 + 0.5", "3x4"},
      {"3x4 - 1.9", "2x3"},
      {"1x2 + (0.5, 0.5)", "(1.5, 2.5)"},
      // Bitwise operators per component.
      {"and~ 1x2 3x3", "1x2"},
      {"or~ 1x2 4", "5x6"},
      {"xor~ 1x2 1x1", "0x3"},
      // A number on the left hands the operation over.
      {"5 + 1x2", "6x7"},
      {"10 - 2x3", "8x7"},
      {"10 - 2147483647x-2147483648", "(-2.147484e9, 2.147484e9)"},
      {"2 * 3x4", "6x8"},
      {"2.0 * 1x2", "(2, 4)"},
      {"10 - (1.0, 2.0)", "(9, 8)"},
      {"2 * (1, 2, 3)", "(2, 4, 6)"},
      // Points compute on doubles and store 32-bit floats.
      {"(1, 2) + 1x1", "(2, 3)"},
      {"(1, 2) / 0", "(1.#INF, 1.#INF)"},
      {"(0.1, 0.2) + 0.1", "(0.2, 0.3)"},
      {"(1, 2, 3) * 2", "(2, 4, 6)"},
      {"(5, 7, 9) % 4", "(1, 3, 1)"},
      {"(1, 2, 3) - (1, 1, 1)", "(0, 1, 2)"},
      {"(1e38, 1) * 10", "(1.#INF, 10)"},
      // Unary actions.
      {"absolute -1x-2", "1x2"},
      {"negate 1x2", "-1x-2"},
      {"negate (1, 0)", "(-1, 0)"},
      {"absolute (-1.5, 2, -3)", "(1.5, 2, 3)"},
      {"reverse 1x2", "2x1"},
      {"reverse (1, 2)", "(2, 1)"},
      {"reverse (1, 2, 3)", "(3, 2, 1)"},
  };
  // When an integer result leaves 32 bits, the pair falls over to point2D!. For example, 10 -
  // 2147483647x-2147483648 gives x = -2147483637, which fits, but y = 2147483658, which does not,
  // so the result prints as a point. Float addends are truncated first: 3x4 - 1.9 subtracts 1.
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.mold) << c.source;
}

TEST_F(PairTest, Errors) {
  struct Case {
    const char* source;
    Err error;
  } cases[] = {
      {"1x2 / 0", Err::math_zero_divide},
      {"remainder 1x2 0", Err::math_zero_divide},
      {"-2147483648x1 / -1", Err::math_overflow},
      {"absolute -2147483648x0", Err::math_overflow},
      {"negate 0x-2147483648", Err::math_overflow},
      {"3x4 * 1.#INF", Err::script_invalid_arg},
      {"3x4 / 1.#NaN", Err::script_invalid_arg},
      {"3x4 + 1.#INF", Err::script_invalid_arg},
      {"3x4 + 3e9", Err::script_type_limit},
      {"3x4 + \"a\"", Err::script_invalid_type},
      {"1x2 + (1, 2, 3)", Err::script_invalid_type},
      {"(1, 2, 3) + 1x2", Err::script_invalid_type},
      {"(1, 2) + 1.2.3", Err::script_invalid_type},
      {"and~ 1 (1.0, 2.0)", Err::script_invalid_type},
      // Only add, multiply and remainder take a pair or point on the right.
      {"2.0 - 1x2", Err::script_not_related},
      {"2 / 1x2", Err::script_not_related},
      {"2.0 / (1, 2)", Err::script_not_related},
      {"pick 10x20 3", Err::script_out_of_range},
      {"pick 10x20 'z", Err::script_out_of_range},
      {"pick (1, 2) 0", Err::script_out_of_range},
      {"pick (1, 2, 3) 4", Err::script_out_of_range},
      {"round/to 1x2 (1, 2, 3)", Err::script_invalid_type},
  };
  // The first three errors come from integer limits: -2147483648 divided by -1, and the absolute
  // value or negation of -2147483648, have no 32-bit result. 3e9 is a finite float, yet it is
  // refused with type_limit because it cannot become a 32-bit integer.
  for (const Case& c : cases) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

TEST_F(PairTest, Compare) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"1x5 < 2x0", "true"},
      {"1x5 > 1x4", "true"},
      {"-1x0 < 0x-5", "true"},
      {"1x2 = 1x2", "true"},
      {"1x2 = (1, 2)", "true"},
      {"(1, 2) = 1x2", "true"},
      {"1x2 = 1.2.3", "false"},
      {"(1, 2) = (1, 2, 0)", "false"},
      // Points are equal within ten units in the last place.
      {"(1.0, 2.0) = (1.0000001, 2.0)", "true"},
      {"strict-equal? (1.0, 2.0) (1.0000001, 2.0)", "false"},
      {"(1, 2, 3) = (1, 2, 3.0000002)", "true"},
      // (0, 1) * -1 holds a negative zero.
      {"strict-equal? (0, -1) (0, 1) * -1", "true"},
      {"same? (0, -1) (0, 1) * -1", "false"},
      {"same? (0.5, 1) (0.5, 1)", "true"},
      // Ordering falls through x, then y, then z.
      {"(1, 2) < (1, 3)", "true"},
      {"(2, 0) > (1, 9)", "true"},
      {"(1, 2, 3) < (1, 2, 4)", "true"},
      {"(1, 2, 5) > (1, 2, 4)", "true"},
  };
  // Ordering compares x first and looks at y only on a tie, so -1x0 < 0x-5 holds. Equality between
  // pair! and point2D! compares values. strict-equal? and same? require exact bits, and same? also
  // tells negative zero from zero.
  for (const Case& c : cases) EXPECT_EQ(eval_form(c.source), c.result) << c.source;
  // Ordering a 2D value against a 3D one raises an error, whereas the equality cases above just
  // answer false.
  EXPECT_EQ(eval_error("1x2 < (1, 2, 3)"), Err::script_invalid_compare);
  EXPECT_EQ(eval_error("(1, 2, 3) < 1x2"), Err::script_invalid_compare);
}

TEST_F(PairTest, MakeAndTo) {
  struct Case {
    const char* source;
    const char* mold;
  } cases[] = {
      {"make pair! 3", "3x3"},
      {"to pair! 2.7", "2x2"},
      {"to pair! -2.7", "-2x-2"},
      {"make pair! [1.5 2 3]", "1x2"},
      {"to pair! (1.9, -2.9)", "1x-2"},
      {"to pair! \"3x4\"", "3x4"},
      {"to pair! 5x6", "5x6"},
      {"make point2D! 1x2", "(1, 2)"},
      {"make point2D! 3", "(3, 3)"},
      {"make point2D! 0.1", "(0.1, 0.1)"},
      {"make point2D! [1 2.5]", "(1, 2.5)"},
      {"to point2D! \"(1, 2)\"", "(1, 2)"},
      {"make point3D! 1x2", "(1, 2, 0)"},
      {"make point3D! (1, 2)", "(1, 2, 0)"},
      {"make point3D! 7", "(7, 7, 7)"},
      {"make point3D! [1 2 3]", "(1, 2, 3)"},
      {"to point3D! (4, 5, 6)", "(4, 5, 6)"},
  };
  // Floats are truncated toward zero, so -2.7 gives -2. A block must hold as many numbers as the
  // type has components, or the make is malconstructed. A 2D source made into point3D! gets z = 0.
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.mold) << c.source;

  struct ErrorCase {
    const char* source;
    Err error;
  } errors[] = {
      {"make point3D! [1 2]", Err::syntax_malconstruct},
      {"make pair! [1]", Err::syntax_malconstruct},
      {"make pair! [1 \"a\"]", Err::syntax_malconstruct},
      {"make point2D! [x 1 2]", Err::syntax_malconstruct},
      // Whole numbers are taken from floats only within 32 bits.
      {"to pair! 1e10", Err::script_type_limit},
      {"to pair! (1e10, 2)", Err::script_type_limit},
      {"make pair! [3e9 1]", Err::script_type_limit},
      {"to pair! (1.#INF, 2)", Err::script_invalid_arg},
      {"to pair! 1.#NaN", Err::script_invalid_arg},
      {"to pair! \"abc\"", Err::script_bad_to_arg},
      {"to pair! \"1x2 3\"", Err::script_bad_to_arg},
      {"to pair! \"((\"", Err::script_bad_to_arg},
      {"to pair! 'a", Err::script_bad_to_arg},
      {"to pair! (1, 2, 3)", Err::script_bad_to_arg},
      {"to point2D! (1, 2, 3)", Err::script_bad_to_arg},
      {"to point2D! \"1x2\"", Err::script_bad_to_arg},
      {"to point3D! 1.2.3", Err::script_bad_to_arg},
  };
  // A float becomes a pair component only if it is finite and its truncation fits in 32 bits. Text
  // must parse as a single value of the target type.
  for (const ErrorCase& c : errors) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

TEST_F(PairTest, Round) {
  struct Case {
    const char* source;
    const char* mold;
  } cases[] = {
      {"round 1x2", "1x2"},
      {"round/to 17x23 10", "20x20"},
      {"round/to 17x23 5x10", "15x20"},
      {"round/to 17x23 2.5", "17x22"},
      {"round/even/to 25x35 10", "20x40"},
      {"round/floor/to 17x-23 10", "10x-30"},
      {"round (1.5, -2.5)", "(2, -3)"},
      {"round/down (1.7, -1.7)", "(1, -1)"},
      {"round/to (1.26, 2.74) 0.5", "(1.5, 2.5)"},
      {"round/to (17, 23) 5x10", "(15, 20)"},
      {"round/to (1.26, 2.74, 3.3) (1, 0.5)", "(1, 2.5, 3.3)"},
      {"round/to (1.26, 2.74, 3.3) (1, 0.5, 2)", "(1, 2.5, 4)"},
      // A point component keeps its size whatever the scale's type.
      {"round/to (3e9, 1) 1", "(3e9, 1)"},
  };
  // With a float scale the scaled result is truncated back to an integer. For 17x23 with 2.5,
  // 17/2.5 = 6.8 rounds to 7 and gives 17.5, which becomes 17; 23/2.5 = 9.2 rounds to 9 and gives
  // 22.5, which becomes 22. A 2D scale leaves z unrounded. With a scale of 2, z = 3.3 goes to
  // 1.65, rounds to 2 and gives 4.
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.mold) << c.source;
  EXPECT_EQ(eval_error("round/to 1x2 \"a\""), Err::script_invalid_type);
  EXPECT_EQ(eval_error("round/to (1, 2) (1, 2, 3)"), Err::script_invalid_type);
}

TEST_F(PairTest, TextForms) {
  struct Case {
    const char* source;
    const char* text;
  } cases[] = {
      {"10x-20", "10x-20"},
      {"-2147483648x2147483647", "-2147483648x2147483647"},
      {"(1.5, 2.0)", "(1.5, 2)"},
      {"(1e-20, -2.5)", "(0, -2.5)"},
      {"(1, 2, 3)", "(1, 2, 3)"},
      {"(0.1, 1.#INF, -1.#INF)", "(0.1, 1.#INF, -1.#INF)"},
  };
  for (const Case& c : cases) {
    // Each value must print the same with mold and with form.
    EXPECT_EQ(eval_mold(c.source), c.text) << c.source;
    EXPECT_EQ(eval_form(c.source), c.text) << c.source;
  }
}

TEST_F(PairTest, Pick) {
  struct Case {
    const char* source;
    const char* mold;
  } cases[] = {
      {"pick 10x20 1", "10"},
      {"pick 10x20 'y", "20"},
      {"pick (1.0, 2.0, 3.0) 3", "3.0"},
      {"pick (1.0, 2.0, 3.0) 'z", "3.0"},
      {"pick (1.5, 2.5) 'X", "1.5"},
  };
  // Components are chosen by one-based index or by word, and the word ignores case ('X). Point
  // components come back as float! values.
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.mold) << c.source;
}

TEST_F(PairTest, PathStep) {
  Cell* p = stack::push(pair::make(10, 20));
  EXPECT_EQ(mold(path_step(p, w("y"), nullptr)), "20");
  EXPECT_EQ(mold(path_step(p, cells::make_integer(1), nullptr)), "10");
  Cell seven = cells::make_integer(7);
  // Setting a component writes into the parent cell in place and returns the value that was set.
  EXPECT_EQ(mold(path_step(p, w("x"), &seven)), "7");
  EXPECT_EQ(mold(*p), "7x20");

  Cell* q = stack::push(point3d::make(1, 2, 3));
  Cell tenth = cells::make_float(0.1);
  path_step(q, w("z"), &tenth);
  // Point components are stored as 32-bit floats, so z compares equal to 0.1f. Reading it back
  // molds as that narrowed value, not as the double 0.1.
  EXPECT_EQ(point3d::z(*q), 0.1f);
  Cell five = cells::make_integer(5);
  path_step(q, cells::make_integer(2), &five);
  EXPECT_EQ(mold(*q), "(1, 5, 0.1)");
  EXPECT_EQ(mold(path_step(q, w("z"), nullptr)), mold(cells::make_float(0.1f)));

  Cell none_value = cells::none_value;
  struct Case {
    const char* label;
    Cell* parent;
    Cell element;
    const Cell* value;
    Err error;
  } cases[] = {
      {"pair/3", p, cells::make_integer(3), nullptr, Err::script_invalid_path},
      {"pair/z", p, w("z"), nullptr, Err::script_invalid_path},
      {"pair/0", p, cells::make_integer(0), nullptr, Err::script_invalid_path},
      {"point3D/4", q, cells::make_integer(4), nullptr, Err::script_invalid_path},
      {"pair/1.0", p, cells::make_float(1), nullptr, Err::script_invalid_path},
      {"pair/x: 1.5", p, w("x"), &tenth, Err::script_invalid_type},
      {"point/x: none", q, w("x"), &none_value, Err::script_invalid_type},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { path_step(c.parent, c.element, c.value); }), c.error) << c.label;
  // A pick by word passes the value itself as the path.
  Cell self = *p;
  // When the path passed in is the parent value itself, an unknown word raises script_cannot_use
  // instead of script_invalid_path.
  EXPECT_EQ(error_of([&] { path_step(p, w("w"), nullptr, &self); }), Err::script_cannot_use);
}

// A component set through a path inside a series reports to the series'
// owner; an object field fires the object's on-change*.
TEST_F(PairTest, PathSetNotifiesOwner) {
  // The hook gets a lambda without captures, so results are kept in statics. They are reset before
  // the steps that read them.
  static int32_t reported_index;
  static Cell reported_value;
  reported_index = 0;
  auto saved = pair::hooks.report_set_path;
  pair::hooks.report_set_path = [](const Cell*, const Cell* value, int32_t index, int32_t) {
    reported_index = index;
    reported_value = *value;
  };
  Cell* holder = eval("[1x2]");
  Cell* p = stack::push(pair::make(1, 2));
  Cell nine = cells::make_integer(9);
  // With owner_check set and a grand parent given, the hook hears the whole updated pair (1x9) and
  // index 2. Without owner_check it is never called.
  path_step(p, w("y"), &nine, nullptr, holder, true);
  EXPECT_EQ(reported_index, 2);
  EXPECT_EQ(mold(reported_value), "1x9");
  reported_index = 0;
  path_step(p, w("y"), &nine, nullptr, holder, false);
  EXPECT_EQ(reported_index, 0);
  // Restores the previous hook so later tests keep the default reporting.
  pair::hooks.report_set_path = saved;

  // Setting a component through an object field's path fires on-change* with the field word, the
  // old point and the new point.
  EXPECT_EQ(eval_mold("log: none o: make object! [pos: (1, 2) on-change*: func [w o n] [log: reduce [w o n]]] "
                      "o/pos/y: 7 log"),
            "[pos (1, 2) (1, 7)]");
}

TEST_F(PairTest, Random) {
  Cell first = *eval("random/seed 1x2 random 100x-100");
  Cell again = *eval("random/seed 1x2 random 100x-100");
  // Reseeding with the same pair must repeat the same random pair.
  EXPECT_EQ(mold(first), mold(again));
  for (int i = 0; i < 50; ++i) {
    Cell p = *eval("random 5x-5");
    EXPECT_TRUE(pair::x(p) >= 1 && pair::x(p) <= 5) << mold(p);
    // A positive component n gives a value from 1 to n and a negative one gives a value from n to
    // -1. Float components range between 0 and the component, and a zero component stays zero.
    EXPECT_TRUE(pair::y(p) >= -5 && pair::y(p) <= -1) << mold(p);
    Cell q = *eval("random (2.5, 0, -1)");
    EXPECT_TRUE(point3d::x(q) >= 0 && point3d::x(q) <= 2.5f) << mold(q);
    EXPECT_EQ(point3d::y(q), 0.0f);
    EXPECT_TRUE(point3d::z(q) >= -1 && point3d::z(q) <= 0) << mold(q);
  }
  EXPECT_EQ(eval_mold("random 0x0"), "0x0");
  EXPECT_EQ(mold(*eval("random/seed (1, 2) random (100, 100)")), mold(*eval("random/seed (1, 2) random (100, 100)")));
  // Different seeds, here (1, 2) and (2, 1), must lead to different results.
  EXPECT_NE(mold(*eval("random/seed (1, 2) random 1000000x1")), mold(*eval("random/seed (2, 1) random 1000000x1")));
}

TEST_F(PairTest, Float32Conversion) {
  EXPECT_EQ(to_float32(0.1), 0.1f);
  // Narrowing a double above the float range gives a signed infinity, while the largest float
  // itself converts exactly and NaN stays NaN.
  EXPECT_EQ(to_float32(1e39), INFINITY);
  EXPECT_EQ(to_float32(-1e39), -INFINITY);
  EXPECT_EQ(to_float32(3.4028235e38), 3.4028235e38f);
  EXPECT_TRUE(std::isnan(to_float32(NAN)));
}

}  // namespace
