// time!: conversions, the text form with its rounding carry, the fields
// read and set through paths and pick (negative times included), the
// arithmetic entries, round and even?/odd?.
#include "runtime/datatypes/time.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/datatype.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/object.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;
using namespace kiv::testing;
using kiv::cells::make_float;
using kiv::cells::make_integer;

namespace {

// Adds nothing of its own, so each test gets only the runtime setup that RuntimeTest provides.
class TimeTest : public kiv::testing::RuntimeTest {};

// Builds a time! cell whose float payload is the given number of seconds. time::get reads that
// same number back.
Cell at_seconds(double seconds) {
  Cell c{T_time, 0, 0, 0};
  set_cell_float(c, seconds);
  return c;
}

Cell w(const char* name) { return word::load(name); }

// Pushes the element onto the runtime stack and calls time!'s eval_path action directly. A
// non-null value makes it a set. grand_parent, previous and owner_check are passed straight
// through, so OwnerCheckReportsTheChange can supply a containing series or object and the field
// word.
Cell* path_step(Cell* t, Cell element, Cell* value = nullptr, Cell* grand_parent = nullptr, Cell* previous = nullptr,
                bool owner_check = false) {
  Cell* e = stack::push(element);
  return datatype::action<A_eval_path>(T_time)(t, e, value, nullptr, grand_parent, previous, 0, false, false, true,
                                               owner_check);
}

}  // namespace

// Actions in the first list have time!-specific or at least non-empty handlers. Those in the
// second reuse float!'s handler outright. Those in the third are left empty.
TEST_F(TimeTest, RegistrationFollowsTheRow) {
  for (int a : {A_make, A_to, A_form, A_mold, A_eval_path, A_add, A_divide, A_multiply, A_round, A_subtract, A_even_q,
                A_odd_q, A_pick})
    EXPECT_NE(datatype::action_slot(T_time, a), nullptr) << datatype::action_name(a);
  for (int a : {A_random, A_compare, A_absolute, A_negate, A_remainder})
    EXPECT_EQ(datatype::action_slot(T_time, a), datatype::action_slot(T_float_, a)) << datatype::action_name(a);
  for (int a : {A_power, A_and_t, A_append, A_poke, A_reflect})
    EXPECT_EQ(datatype::action_slot(T_time, a), nullptr) << datatype::action_name(a);
}

// Numbers convert as seconds, and the percent cell with zero payload converts to 0. In a block the
// sign of the hour applies to the whole time: [-1 30] gives -(3600 + 1800) = -5400, with or
// without a trailing 0 seconds. An empty block gives 0.
TEST_F(TimeTest, Conversions) {
  struct Case {
    const char* what;
    Cell spec;
    double seconds;
  } cases[] = {
      {"integer", make_integer(90), 90},
      {"float", make_float(1.5), 1.5},
      {"percent", Cell{T_percent, 0, 0, 0}, 0},
      {"time", at_seconds(-3), -3},
      {"block h m s", make_block({make_integer(1), make_integer(2), make_integer(3)}), 3723},
      {"block float seconds", make_block({make_integer(1), make_integer(2), make_float(3.5)}), 3723.5},
      {"block h m", make_block({make_integer(1), make_integer(30)}), 5400},
      {"block negative hour", make_block({make_integer(-1), make_integer(30)}), -5400},
      {"block negative hour, seconds", make_block({make_integer(-1), make_integer(30), make_integer(0)}), -5400},
      {"empty block", make_block({}), 0},
      {"text", make_text("1:30"), 5400},
      {"text negative", make_text("-0:00:02.5"), -2.5},
  };
  for (const auto& c : cases) {
    Cell r = converted(T_time, c.spec);
    EXPECT_EQ(type_of(r), T_time) << c.what;
    EXPECT_EQ(time::get(r), c.seconds) << c.what;
  }
}

// Only the hour may be negative and it must be an integer, a block holds at most three items, and
// text must read as exactly one time. "10" is refused even though it is a number.
TEST_F(TimeTest, ConversionRefusals) {
  struct Case {
    const char* what;
    Cell spec;
  } cases[] = {
      {"float hour", make_block({make_float(1.5), make_integer(0), make_integer(0)})},
      {"negative minute", make_block({make_integer(1), make_integer(-2), make_integer(0)})},
      {"negative seconds", make_block({make_integer(1), make_integer(2), make_float(-0.5)})},
      {"four items", make_block({make_integer(1), make_integer(2), make_integer(3), make_integer(4)})},
      {"word item", make_block({w("a")})},
      {"text of a number", make_text("10")},
      {"text of two times", make_text("1:30 2:00")},
      {"empty text", make_text("")},
      {"logic", cells::make_logic(true)},
      {"none", cells::none_value},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { converted(T_time, c.spec); }), Err::script_bad_to_arg) << c.what;
}

// Seconds are rounded to six significant digits before the fields are written. For example,
// 12.34567 becomes 12.3457. The magnitude is formatted and a leading minus is added for negative
// times.
TEST_F(TimeTest, TextForm) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0:00:00"},
      {0.5, "0:00:00.5"},
      {-0.5, "-0:00:00.5"},
      {3600.25, "1:00:00.25"},
      {5.25, "0:00:05.25"},
      {5, "0:00:05"},
      {12.34567, "0:00:12.3457"},
      {59.5, "0:00:59.5"},
      {5400, "1:30:00"},
      {-5415.5, "-1:30:15.5"},
      {360000, "100:00:00"},
      {0.0000001, "0:00:00"},
      // The 6-digit rounding of the seconds carries into the minutes and
      // the hours instead of giving 60 seconds.
      {59.9999999, "0:01:00"},
      {3599.9999999, "1:00:00"},
      {-119.9999999, "-0:02:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form(at_seconds(c.seconds)), c.text) << c.seconds;
    // Molding with true gives the same text as form.
    EXPECT_EQ(mold(at_seconds(c.seconds), true), c.text) << c.seconds;
  }
  // A limit of 4 cuts "1:30:00" to its first four characters.
  EXPECT_EQ(mold(at_seconds(5400), false, 4), "1:30");
  Cell* buffer = string::push_new(8);
  // form_into answers the limit left after writing. "-1:30:15.5" is 10 characters, so 100 becomes
  // 90.
  EXPECT_EQ(time::form_into(-5415.5, buffer, 100), 100 - 10);
}

// The hour and the second carry the time's sign, while the minute is always a magnitude. For -1800
// the hour is 0, so neither the hour nor the zero second shows the sign. Integer path elements 1
// and 2 stand for the hour and the minute.
TEST_F(TimeTest, FieldsReadThroughPathsAndPick) {
  struct Case {
    double seconds;
    int32_t hour, minute;
    double second;
  } cases[] = {
      {3723.5, 1, 2, 3.5},
      {-5415.5, -1, 30, -15.5},
      {-1800, 0, 30, 0},
      {359999, 99, 59, 59},
  };
  for (const auto& c : cases) {
    Cell t = at_seconds(c.seconds);
    EXPECT_EQ(integer::get(*path_step(&t, w("hour"))), c.hour) << c.seconds;
    EXPECT_EQ(integer::get(*path_step(&t, w("MINUTE"))), c.minute) << c.seconds;
    Cell* s = path_step(&t, w("second"));
    EXPECT_EQ(type_of(*s), T_float_);
    EXPECT_EQ(cell_float(*s), c.second) << c.seconds;
    EXPECT_EQ(integer::get(*path_step(&t, make_integer(1))), c.hour);
    EXPECT_EQ(integer::get(*path_step(&t, make_integer(2))), c.minute);
    // pick takes a numeric index along with the element cell. The word case here passes 0, and the
    // integer case passes 3 together with the integer 3.
    auto pick = datatype::action<A_pick>(T_time);
    Cell minute_word = w("minute");
    EXPECT_EQ(integer::get(*pick(&t, 0, &minute_word)), c.minute);
    Cell three = make_integer(3);
    EXPECT_EQ(cell_float(*pick(&t, 3, &three)), c.second);
    // The free functions give the same fields from raw seconds, without any cell.
    EXPECT_EQ(time::hours(c.seconds), c.hour);
    EXPECT_EQ(time::minutes(c.seconds), c.minute);
  }
}

// Path steps refuse anything but the three field words and the integers 1 to 3. pick reports a
// word it does not know as cannot_use and an index of 0 or 4 as out of range. The hour and minute
// setters take only integers, and the second setter refuses a string.
TEST_F(TimeTest, FieldAccessErrors) {
  Cell t = at_seconds(3723.5);
  auto pick = datatype::action<A_pick>(T_time);
  Cell foo = w("foo"), zero = make_integer(0), four = make_integer(4), text_value = make_text("x");
  Cell one_and_half = make_float(1.5);
  struct Case {
    const char* what;
    std::function<void()> run;
    Err err;
  } cases[] = {
      {"t/4", [&] { path_step(&t, four); }, Err::script_invalid_path},
      {"t/foo", [&] { path_step(&t, foo); }, Err::script_invalid_path},
      {"t/\"x\"", [&] { path_step(&t, text_value); }, Err::script_invalid_path},
      {"pick t 'foo", [&] { pick(&t, 0, &foo); }, Err::script_cannot_use},
      {"pick t 0", [&] { pick(&t, 0, &zero); }, Err::script_out_of_range},
      {"pick t 4", [&] { pick(&t, 4, &four); }, Err::script_out_of_range},
      {"t/second: string", [&] { path_step(&t, w("second"), &text_value); }, Err::script_invalid_arg},
      {"t/hour: float", [&] { path_step(&t, w("hour"), &one_and_half); }, Err::script_invalid_arg},
      {"t/minute: float", [&] { path_step(&t, make_integer(2), &one_and_half); }, Err::script_invalid_arg},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.err) << c.what;
  // Even after three refused sets the time still reads 3723.5.
  EXPECT_EQ(time::get(t), 3723.5) << "a refused set leaves the time alone";
}

// A negative hour makes the whole time negative, and a positive hour makes it positive. Setting a
// field to 0 keeps the existing sign, as in -1800 with hour 0 giving -0:30:00. In the -10 case the
// 10 seconds stay and the minutes become 5, which gives -0:05:10.
TEST_F(TimeTest, FieldSettersKeepTheOtherFields) {
  struct Case {
    double seconds;
    const char* field;
    Cell value;
    const char* result;
  } cases[] = {
      {5400, "hour", make_integer(2), "2:30:00"},
      {5400, "minute", make_integer(5), "1:05:00"},
      {5400, "second", make_float(7.5), "1:30:07.5"},
      {5400, "second", make_integer(7), "1:30:07"},
      {5415.5, "hour", make_integer(0), "0:30:15.5"},
      // Negative times: each setter of the value a reader answers keeps the
      // time, and the other fields keep their magnitude.
      {-5400, "hour", make_integer(-1), "-1:30:00"},
      {-5400, "minute", make_integer(30), "-1:30:00"},
      {-5415.5, "second", make_float(-15.5), "-1:30:15.5"},
      {-1800, "hour", make_integer(0), "-0:30:00"},
      {-5400, "minute", make_integer(5), "-1:05:00"},
      {-5400, "hour", make_integer(-2), "-2:30:00"},
      {-5400, "hour", make_integer(2), "2:30:00"},
      {5400, "hour", make_integer(-2), "-2:30:00"},
      {-10, "minute", make_integer(5), "-0:05:10"},
  };
  for (const auto& c : cases) {
    Cell t = at_seconds(c.seconds);
    Cell value = c.value;
    Cell* answer = path_step(&t, w(c.field), &value);
    // A set answers the value pointer it was given, not the time.
    EXPECT_EQ(answer, &value);
    EXPECT_EQ(form(t), c.result) << c.seconds << " " << c.field;
  }
}

namespace {
// The hook lambda captures nothing, so it records each call through this file-scope struct, which
// the test resets first.
struct SetPathLog {
  int calls = 0;
  double seconds = 0;
  int32_t index = 0, part = 0;
} set_path_log;
}  // namespace

// Sets run with owner_check true and a block as grand_parent. Setting the minute to 2 turns
// 1:30:00 into 1:02:00, which is 3720 seconds. The report receives that new value with index 2 and
// part 1.
TEST_F(TimeTest, OwnerCheckReportsTheChange) {
  time::Hooks saved = time::hooks;
  set_path_log = {};
  time::hooks.report_set_path = [](const Cell*, const Cell* value, int32_t index, int32_t part) {
    ++set_path_log.calls;
    set_path_log.seconds = time::get(*value);
    set_path_log.index = index;
    set_path_log.part = part;
  };
  Cell t = at_seconds(5400);
  Cell two = make_integer(2);
  Cell series = make_block({t});
  path_step(&t, w("minute"), &two, &series, nullptr, true);
  EXPECT_EQ(set_path_log.calls, 1);
  EXPECT_EQ(set_path_log.seconds, 3720);
  EXPECT_EQ(set_path_log.index, 2);
  EXPECT_EQ(set_path_log.part, 1);
  // This set still changes t, which becomes 2:02:00, but with the check off the hook is not
  // called.
  path_step(&t, w("hour"), &two, &series, nullptr, false);
  EXPECT_EQ(set_path_log.calls, 1) << "no report without the owner check";
  // A time in an object goes to the object's on-change*, not to the
  // series report; an object without handlers hears nothing.
  Cell* object = object::push_new(1);
  Cell field = w("t");
  // The second becomes 2, giving 2:02:02. The call count stays at 1 because the object path does
  // not use report_set_path.
  path_step(&t, w("second"), &two, object, &field, true);
  EXPECT_EQ(set_path_log.calls, 1);
  EXPECT_EQ(form(t), "2:02:02");
  // The saved hooks are restored so that later tests see the original report function.
  time::hooks = saved;
}

// Numbers act as seconds. Dividing a time by a time answers a plain float ratio, and dividing by
// zero answers an infinite time instead of raising an error.
TEST_F(TimeTest, Arithmetic) {
  struct Case {
    int action;
    double left;
    Cell right;
    TypeId type;
    double result;
  } cases[] = {
      {A_add, 3600, make_integer(30), T_time, 3630},
      {A_multiply, 3600, make_integer(2), T_time, 7200},
      {A_divide, 3600, make_integer(4), T_time, 900},
      {A_add, 3600, at_seconds(1800), T_time, 5400},
      {A_subtract, 3600, at_seconds(7200), T_time, -3600},
      {A_multiply, 3600, make_float(0.5), T_time, 1800},
      {A_divide, 3600, at_seconds(1800), T_float_, 2.0},
      {A_divide, 3600, make_integer(0), T_time, INFINITY},
  };
  for (const auto& c : cases) {
    Cell r = run(c.action, at_seconds(c.left), c.right);
    EXPECT_EQ(type_of(r), c.type) << datatype::action_name(c.action);
    EXPECT_EQ(cell_float(r), c.result) << datatype::action_name(c.action);
  }
}

// Multiplying two times, or subtracting a date, is not_related. A char or a string on the right is
// invalid_type.
TEST_F(TimeTest, ArithmeticRefusals) {
  Cell date{T_date, 0, 0, 0};
  struct Case {
    const char* what;
    int action;
    Cell right;
    Err err;
  } cases[] = {
      {"time * time", A_multiply, at_seconds(3600), Err::script_not_related},
      {"time - date", A_subtract, date, Err::script_not_related},
      {"time + char", A_add, Cell{T_char_, 0, 'a', 0}, Err::script_invalid_type},
      {"time + string", A_add, make_text("1"), Err::script_invalid_type},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { run(c.action, at_seconds(3600), c.right); }), c.err) << c.what;
}

// The stub stands in for date math. Even though the time was the left operand, the stub sees the
// date as argument 0 and the time as argument 1. Its answer, the date with data1 7, becomes the
// result.
TEST_F(TimeTest, AddingADateHandsTheSumToDate) {
  integer::MathHooks saved = integer::hooks;
  integer::hooks.date_do_math = [](int op) {
    // The date arrives first and the time second.
    EXPECT_EQ(op, integer::kAdd);
    EXPECT_EQ(type_of(*stack::arg(0)), T_date);
    EXPECT_EQ(type_of(*stack::arg(1)), T_time);
    return stack::arg(0);
  };
  Cell r = run(A_add, at_seconds(3600), Cell{T_date, 7, 0, 0});
  EXPECT_EQ(type_of(r), T_date);
  EXPECT_EQ(r.data1, 7u);
  integer::hooks = saved;
}

TEST_F(TimeTest, Round) {
  enum Mode { kNone, kEven, kDown, kFloor, kCeiling };
  struct Case {
    double seconds;
    Cell scale;
    Mode mode;
    double result;
  } cases[] = {
      {3600.6, cells::none_value, kNone, 3601},
      {3600.5, cells::none_value, kNone, 3601},
      {3600.5, cells::none_value, kEven, 3600},
      {-2.5, cells::none_value, kNone, -3},
      {3600.6, cells::none_value, kDown, 3600},
      {-2.2, cells::none_value, kFloor, -3},
      {2.2, cells::none_value, kCeiling, 3},
      {4020, make_integer(900), kNone, 3600},
      {4080, at_seconds(900), kNone, 4500},
      {1.26, make_float(0.1), kNone, 1.3},
  };
  auto round = datatype::action<A_round>(T_time);
  for (const auto& c : cases) {
    Cell t = at_seconds(c.seconds);
    Cell scale = c.scale;
    // The flags follow the action's parameter order: scale or null, even, down, then an unused
    // false, floor, ceiling, and a final false.
    Cell* r = round(&t, has_type(scale, T_none) ? nullptr : &scale, c.mode == kEven, c.mode == kDown, false,
                    c.mode == kFloor, c.mode == kCeiling, false);
    EXPECT_EQ(type_of(*r), T_time) << c.seconds;
    EXPECT_NEAR(time::get(*r), c.result, 1e-9) << c.seconds;
  }
  Cell t = at_seconds(1);
  Cell money{T_money, 0, 0, 0};
  EXPECT_EQ(error_of([&] { round(&t, &money, false, false, false, false, false, false); }), Err::script_not_related);
}

// 2.5 counts as even, while 2.9999999 counts as the whole second 3 and so is odd.
TEST_F(TimeTest, EvenAndOddTestTheWholeSeconds) {
  struct Case {
    double seconds;
    bool odd;
  } cases[] = {
      {3, true}, {3600, false}, {1, true}, {-1, true}, {-2, false}, {63, true}, {2.5, false},
      {2.9999999, true},  // a hair below a whole second counts as it
  };
  for (const auto& c : cases) {
    Cell t = at_seconds(c.seconds);
    EXPECT_EQ(datatype::action<A_odd_q>(T_time)(&t), c.odd) << c.seconds;
    EXPECT_EQ(datatype::action<A_even_q>(T_time)(&t), !c.odd) << c.seconds;
  }
}

TEST_F(TimeTest, Constructors) {
  Cell* pushed = time::push(90);
  EXPECT_EQ(type_of(*pushed), T_time);
  // The starting cell is an integer! carrying the new-line flag. init_cell rewrites its type and
  // value but keeps the flag.
  Cell flagged{T_integer | kNewLineFlag, 0, 0, 0};
  time::init_cell(1.5, &flagged);
  EXPECT_EQ(type_of(flagged), T_time);
  EXPECT_TRUE(new_line_before(flagged));
  EXPECT_EQ(time::get(flagged), 1.5);
  Cell b = make_block({});
  Cell source = at_seconds(5415.5);
  // Takes the data3 and data2 words of an existing time cell and appends a time built from them,
  // which reads back the same number of seconds.
  Cell* added = time::add_to_block(&b, source.data3, source.data2);
  EXPECT_EQ(type_of(*added), T_time);
  EXPECT_EQ(time::get(*added), 5415.5);
}
