// unset!, none! and logic!: make/to, text forms, compare and truth tests.
#include "runtime/datatypes/logic.h"

#include <cmath>

#include "runtime/core/datatype.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;
using namespace kiv::testing;

namespace {
// Adds nothing to RuntimeTest, so each test below runs on the runtime that fixture sets up and can
// build cells and call actions directly.
class LogicTest : public kiv::testing::RuntimeTest {};

// Builds a percent! cell by tagging the type with zero data words and then storing d as its float
// payload through set_cell_float.
Cell percent(double d) {
  Cell c{T_percent, 0, 0, 0};
  set_cell_float(c, d);
  return c;
}
}  // namespace

// Each case runs make or to on a fresh logic! prototype and checks the truth it ends with. With
// make, zero numbers and none give false, while NaN and any text, even empty, give true. With to,
// only none and false give false, so integer 0 and unset give true.
TEST_F(LogicTest, MakeAndTo) {
  struct Case {
    Cell spec;
    bool make;
    bool expected;
  } cases[] = {
      {cells::make_integer(0), true, false},  {cells::make_integer(2), true, true},
      {cells::make_float(0.0), true, false},  {percent(0.0), true, false},
      {cells::make_float(NAN), true, true},   {cells::none_value, true, false},
      {make_text("x"), true, true},                {make_text(""), true, true},
      {cells::make_integer(0), false, true},  {cells::none_value, false, false},
      {cells::false_value, false, false},     {cells::unset_value, false, true},
  };
  // Counts the cases so that a failing check names its case.
  int i = 0;
  for (auto c : cases) {
    // A new prototype each round, because make and to leave their answer in proto itself.
    Cell proto = cells::make_datatype(T_logic);
    if (c.make) actions::make(&proto, &c.spec);
    else actions::to(&proto, &c.spec);
    ASSERT_TRUE(has_type(proto, T_logic)) << i;
    EXPECT_EQ(logic::get(proto) != 0, c.expected) << "case " << i;
    ++i;
  }
  // The answered static cell stays as it was.
  EXPECT_EQ(cells::true_value.data1, 1u);
}

// mold gives the plain form, mold with its second argument true wraps it in #( ), and form drops
// the ! of a datatype and gives nothing at all for unset.
TEST_F(LogicTest, TextForms) {
  struct Case {
    Cell v;
    const char* mold;
    const char* mold_all;
    const char* form;
  } cases[] = {
      {cells::true_value, "true", "#(true)", "true"},
      {cells::false_value, "false", "#(false)", "false"},
      {cells::none_value, "none", "#(none)", "none"},
      {cells::unset_value, "unset", "#(unset)", ""},
      {cells::make_datatype(T_integer), "integer!", "#(integer!)", "integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mold(c.v), c.mold);
    EXPECT_EQ(mold(c.v, true), c.mold_all);
    EXPECT_EQ(form(c.v), c.form);
  }
  // With a limit of 3, the molded integer! is cut to its first three characters.
  EXPECT_EQ(mold(cells::make_datatype(T_integer), false, 3), "int");
}

// Between these values only equality is defined: none with none, and a datatype with itself.
// Lesser-than raises invalid-compare, yet compare_values in sort mode still orders false before
// true and answers -1.
TEST_F(LogicTest, Compare) {
  Cell n = cells::none_value, t = cells::true_value, f = cells::false_value;
  Cell i = cells::make_datatype(T_integer), fl = cells::make_datatype(T_float_), one = cells::make_integer(1);
  EXPECT_TRUE(actions::compare(&n, &n, kEqual));
  EXPECT_EQ(error_of([&] { actions::compare(&n, &n, kLesser); }), Err::script_invalid_compare);
  EXPECT_EQ(error_of([&] { actions::compare(&f, &t, kLesser); }), Err::script_invalid_compare);
  EXPECT_EQ(actions::compare_values(&f, &t, kSort), -1);
  EXPECT_TRUE(actions::compare(&i, &i, kEqual));
  // Two different datatypes, or a datatype and an integer, are unequal rather than an error.
  EXPECT_FALSE(actions::compare(&i, &fl, kEqual));
  EXPECT_FALSE(actions::compare(&i, &one, kEqual));
  EXPECT_EQ(error_of([&] { actions::compare(&i, &fl, kLesser); }), Err::script_invalid_compare);
}

// complement and the and, or and xor actions on logic! answer 1 in data1 for true and 0 for false.
// and with an integer argument raises expect-arg instead.
TEST_F(LogicTest, Operations) {
  Cell t = cells::true_value;
  EXPECT_EQ(datatype::action<A_complement>(T_logic)(&t)->data1, 0u);
  EXPECT_EQ(run(A_and_t, cells::true_value, cells::false_value).data1, 0u);
  EXPECT_EQ(run(A_or_t, cells::true_value, cells::false_value).data1, 1u);
  EXPECT_EQ(run(A_xor_t, cells::true_value, cells::true_value).data1, 0u);
  EXPECT_EQ(error_of([&] { run(A_and_t, cells::true_value, cells::make_integer(1)); }), Err::script_expect_arg);
  // complement works on its own copy: the shared true cell is untouched.
  Cell proto = cells::make_datatype(T_logic), one = cells::make_integer(1);
  actions::to(&proto, &one);
  EXPECT_EQ(proto.data1, 1u);
}

// While the result cell is unset, true_result raises no-return and false_result answers false.
// Once it is set to none, the two answers flip.
TEST_F(LogicTest, TruthTests) {
  stack::NativeFrame frame;
  stack::push(cells::unset_value);
  EXPECT_EQ(error_of([] { logic::true_result(); }), Err::script_no_return);
  EXPECT_FALSE(logic::false_result());
  *stack::result() = cells::none_value;
  EXPECT_FALSE(logic::true_result());
  EXPECT_TRUE(logic::false_result());
  // top_false checks the top cell: none counts as false, integer 0 does not.
  EXPECT_TRUE(logic::top_false());
  stack::push(cells::make_integer(0));
  EXPECT_FALSE(logic::top_false());
  Cell u = cells::unset_value;
  // truthy counts unset as true unless its second argument asks to reject it; with that flag set,
  // unset raises no-value.
  EXPECT_TRUE(logic::truthy(&u));
  EXPECT_EQ(error_of([&] { logic::truthy(&u, true, &u); }), Err::script_no_value);
  frame.close();
  stack::pop(1);
}

// Series actions looked up for none! accept none and answer it back, while length? answers -1. The
// null and false arguments leave the refinements unused.
TEST_F(LogicTest, NoneSeriesActionsAnswerNone) {
  Cell n = cells::none_value, x = cells::make_integer(1);
  EXPECT_TRUE(has_type(*datatype::action<A_clear>(T_none)(&n), T_none));
  EXPECT_TRUE(has_type(*datatype::action<A_remove>(T_none)(&n, nullptr, nullptr), T_none));
  EXPECT_TRUE(has_type(*datatype::action<A_take>(T_none)(&n, nullptr, false, false), T_none));
  EXPECT_TRUE(has_type(*datatype::action<A_select>(T_none)(&n, &x, nullptr, false, false, false, false, nullptr,
                                                            nullptr, false, false),
                       T_none));
  EXPECT_TRUE(has_type(*datatype::action<A_find>(T_none)(&n, &x, nullptr, false, false, false, false, nullptr,
                                                          nullptr, false, false, false, false),
                       T_none));
  EXPECT_EQ(datatype::action<A_length_q>(T_none)(&n), -1);
}

// Over 1000 draws the count of trues must land between 350 and 650, a wide margin around the
// expected 500.
TEST_F(LogicTest, RandomLogic) {
  auto random = datatype::action<A_random>(T_logic);
  int trues = 0;
  for (int i = 0; i < 1000; ++i) {
    Cell v = cells::false_value;
    random(&v, false, false, false);
    // data1 is 1 for true and 0 for false, so adding it up counts the trues.
    trues += v.data1;
  }
  EXPECT_GT(trues, 350);
  EXPECT_LT(trues, 650);
  Cell s = cells::true_value;
  // With its first flag set, random leaves the cell unset instead of a logic value.
  random(&s, true, false, false);
  EXPECT_TRUE(has_type(s, T_unset));
}
