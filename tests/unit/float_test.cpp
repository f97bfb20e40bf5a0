// float! and percent!: the formatter and its pretty-print fix-ups, form
// versus mold, near-equality and compare, the arithmetic core shared with
// integer! and time!, every rounding mode, make/to, power, random, and the
// conversion scanners that read numbers out of strings.
#include "runtime/datatypes/float.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/core/datatype.h"
#include "runtime/datatypes/integer.h"
#include "runtime/lexer/convert.h"
#include "runtime/lexer/lexer.h"
#include "tests/unit/lexer_fixture.h"

using namespace kiv;
using kiv::cells::make_float;
using kiv::cells::make_integer;

namespace {

// Tests float! and percent! through their action slots, the shared formatter and the lexer's
// number scanners. Most tests build cells with small helpers, push them, run an action or
// conversion, and compare the result rendered by shown. shown joins the result type with its
// number, so a wrong type fails as clearly as a wrong value. The cases cover pretty-printed form
// against exact mold, near-equality and three-way compare, and how mixed operand types choose the
// result type. They also cover every rounding mode with and without a scale, make/to from many
// source types, and the error each refused input raises.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class FloatTest : public kiv::testing::LexerTest {};

// The cell is zeroed first and the double stored after, so percent! and time! share float!'s
// payload layout and differ only in the type.
Cell typed(TypeId t, double d) {
  Cell c{t, 0, 0, 0};
  set_cell_float(c, d);
  return c;
}
Cell flt(double d) { return typed(T_float_, d); }
Cell pct(double d) { return typed(T_percent, d); }
Cell at_time(double d) { return typed(T_time, d); }
Cell chr(uint32_t cp) { return Cell{T_char_, 0, cp, 0}; }

// A string! of code points, with the unit they need, pushed.
Cell text(std::u32string cps) {
  Cell* s = string::push_new(16);
  for (char32_t c : cps) string::append_char(s, c);
  return *s;
}

// The bytes go into a new byte series, and the tail is set so the series length equals the
// vector's size. The copy is skipped when the vector is empty.
Cell binary(std::vector<uint8_t> bytes) {
  memory::Node node = memory::alloc_bytes(static_cast<uint32_t>(bytes.size()));
  memory::SeriesBuffer* b = memory::buffer_of(node);
  if (!bytes.empty()) std::memcpy(b->head_ptr(), bytes.data(), bytes.size());
  b->tail = b->head + static_cast<uint32_t>(bytes.size());
  Cell c;
  set_series(c, T_binary, node, 0);
  return *stack::push(c);
}

Cell block(std::vector<Cell> items) {
  Cell* b = stack::push_cell();
  set_series(*b, T_block, memory::alloc_cells(static_cast<uint32_t>(items.size()) + 1), 0);
  for (const Cell& item : items) *cells::alloc_tail(b) = item;
  return *b;
}

// make and to both write their result into the pushed prototype cell. It is copied out before both
// pushed cells are popped.
Cell convert(TypeId target, const Cell& spec, bool make = false) {
  Cell* proto = stack::push(cells::make_datatype(target));
  Cell* s = stack::push(spec);
  if (make) actions::make(proto, s);
  else actions::to(proto, s);
  Cell r = *proto;
  stack::pop(2);
  return r;
}

// Comparing bit patterns tells -0.0 from 0.0, which == on doubles cannot.
uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The type and value of a result, in one comparable text.
std::string shown(const Cell& c) {
  switch (type_of(c)) {
    case T_integer: return "integer " + std::to_string(integer::get(c));
    case T_float_: return "float " + kiv::testing::LexerTest::number(cell_float(c));
    case T_percent: return "percent " + kiv::testing::LexerTest::number(cell_float(c));
    case T_time: return "time " + kiv::testing::LexerTest::number(cell_float(c));
    default: return "type " + std::to_string(type_of(c));
  }
}

struct Rounding {
  bool even = false, down = false, half_down = false, floor = false, ceiling = false, half_ceiling = false;
};

// The scale is pushed only when given. The action is looked up by the value's own type, so an
// integer! value goes through integer!'s round.
Cell round_value(Cell value, const Cell* scale = nullptr, Rounding m = {}) {
  Cell* v = stack::push(value);
  Cell* s = scale ? stack::push(*scale) : nullptr;
  Cell* r = datatype::action<A_round>(type_of(value))(v, s, m.even, m.down, m.half_down, m.floor, m.ceiling,
                                                      m.half_ceiling);
  return *r;
}

}  // namespace

TEST_F(FloatTest, RegistrationFollowsTheTable) {
  // percent! shares float!'s make, math and compare slots but has its own form and mold. The
  // integer hooks being set shows that integer! passes float math and rounding over to float!.
  for (int a : {A_make, A_random, A_to, A_form, A_mold, A_compare, A_absolute, A_add, A_divide, A_multiply, A_negate,
                A_power, A_remainder, A_round, A_subtract, A_even_q, A_odd_q})
    EXPECT_NE(datatype::action_slot(T_float_, a), nullptr) << datatype::action_name(a);
  for (int a : {A_reflect, A_eval_path, A_and_t, A_complement, A_append, A_pick, A_write})
    EXPECT_EQ(datatype::action_slot(T_float_, a), nullptr) << datatype::action_name(a);
  for (int a : {A_make, A_random, A_to, A_compare, A_absolute, A_add, A_power, A_round, A_even_q})
    EXPECT_EQ(datatype::action_slot(T_percent, a), datatype::action_slot(T_float_, a)) << datatype::action_name(a);
  for (int a : {A_form, A_mold})
    EXPECT_NE(datatype::action_slot(T_percent, a), datatype::action_slot(T_float_, a)) << datatype::action_name(a);
  EXPECT_NE(integer::hooks.float_do_math, nullptr);
  EXPECT_NE(integer::hooks.float_round, nullptr);
}

TEST_F(FloatTest, FormAndMold) {
  struct Case {
    double value;
    const char* form;
    const char* mold;
  } cases[] = {
      {0.1 + 0.2, "0.3", "0.30000000000000004"},
      {0.1 + 0.7, "0.8", "0.7999999999999999"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {2.0 / 3, "0.6666666666666666", "0.6666666666666666"},
      {1.0, "1.0", "1.0"},
      {-3.0, "-3.0", "-3.0"},
      {1e16, "1.0e16", "10000000000000000.0"},
      {1e100, "1.0e100", "1.0e100"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {1.5e-8, "1.5e-8", "1.5e-8"},
      {-2.5e300, "-2.5e300", "-2.5e300"},
      {1e-17, "0.0", "1.0e-17"},
      {-0.0, "0.0", "-0.0"},
      {123456.789, "123456.789", "123456.789"},
      {kInf, "1.#INF", "1.#INF"},
      {-kInf, "-1.#INF", "-1.#INF"},
      {kNaN, "1.#NaN", "1.#NaN"},
  };
  // form pretty-prints and mold keeps full precision. 0.1 + 0.2 forms as 0.3 but molds as
  // 0.30000000000000004. form also switches 1e16 to exponent notation, prints 1e-17 as 0.0 and
  // drops the sign of -0.0, while mold keeps all three exact.
  for (const Case& c : cases) {
    EXPECT_EQ(form(flt(c.value)), c.form) << c.mold;
    EXPECT_EQ(mold(flt(c.value)), c.mold) << c.mold;
  }
}

TEST_F(FloatTest, FormWithoutPrettyPrinting) {
  // The global is restored before any expectation runs, so a failing check cannot leave pretty
  // printing off for later tests.
  float_::pretty_print = 0;
  std::string a = form(flt(0.1 + 0.7)), b = form(flt(1e-17)), c = form(flt(-0.0));
  float_::pretty_print = 1;
  EXPECT_EQ(a, "0.7999999999999999");
  EXPECT_EQ(b, "1.0e-17");
  EXPECT_EQ(c, "-0.0");
}

TEST_F(FloatTest, PercentFormAndMold) {
  struct Case {
    double fraction;
    const char* text;
  } cases[] = {
      {0.5, "50%"},     {0.123, "12.3%"}, {0.125, "12.5%"}, {0.0, "0%"},       {1e-22, "0%"},
      {-0.015, "-1.5%"}, {1.0, "100%"},  {1e20, "1e22%"},   {kInf, "1.#INF"}, {kNaN, "1.#NaN"},
  };
  // A percent! holds the fraction and is shown multiplied by 100, so 0.123 prints as 12.3% and
  // 1e20 as 1e22%. Values too small to show, such as 1e-22, print as 0%. form and mold give the
  // same text.
  for (const Case& c : cases) {
    EXPECT_EQ(form(pct(c.fraction)), c.text);
    EXPECT_EQ(mold(pct(c.fraction)), c.text);
  }
}

TEST_F(FloatTest, FormatterKinds) {
  struct Case {
    double value;
    int kind;
    const char* text;
  } cases[] = {
      {static_cast<float>(0.1), float_::kFloat32, "0.1"},
      {3.0, float_::kFloat32, "3.0"},
      {static_cast<float>(1.0 / 3), float_::kFloat32, "0.3333333"},
      {50.0, float_::kPercent32, "50%"},
      {3.0, float_::kPointComponent, "3"},
      {0.0, float_::kPointComponent, "0"},
      {1e10, float_::kPointComponent, "1e10"},
      {1.5, float_::kTimeSeconds, "1.5"},
      {59.9999999, float_::kTimeSeconds, "60"},
      {0.0, float_::kTimeSeconds, "0.0"},
      {1e20, float_::kFloat, "1.0e20"},
      {1.0, float_::kPercent, "1%"},
      {-kInf, float_::kPercent, "-1.#INF"},
  };
  // The kind picks the precision and style. kFloat32 stops at single precision, so 1/3 prints as
  // 0.3333333. The percent kinds print the number as given plus '%', so 1.0 gives 1%.
  // kPointComponent drops ".0", and kTimeSeconds rounds 59.9999999 to 60.
  for (const Case& c : cases) EXPECT_STREQ(float_::format(c.value, c.kind), c.text) << c.value << " " << c.kind;
}

TEST_F(FloatTest, NearEquality) {
  // one_ulp is the gap between 1.0 and the next double. Values up to ten such steps apart count as
  // equal and eleven do not. Near zero an absolute tolerance applies instead, so 1e-17 equals 0.0.
  // Infinity equals itself, and NaN equals nothing, not even NaN.
  double one_ulp = std::nextafter(1.0, 2.0) - 1.0;
  struct Case {
    double a, b;
    bool equal;
  } cases[] = {
      {0.1 + 0.2, 0.3, true},
      {1.0, 1.0 + 10 * one_ulp, true},
      {1.0, 1.0 + 11 * one_ulp, false},
      {1e-17, 0.0, true},  // absolute tolerance near zero
      {-0.0, 0.0, true},
      {1e-300, -1e-300, true},
      {1.0, -1.0, false},
      {1.0, 1.0001, false},
      {kInf, kInf, true},
      {kNaN, kNaN, false},
      {kNaN, 1.0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(float_::near_equal(c.a, c.b), c.equal) << c.a << " " << c.b;

  // The single-precision check counts float steps the same way: ten nextafter steps from 1.0f are
  // equal and eleven are not. Steps also cross zero and reach infinity, so FLT_MAX is equal to
  // +infinity but not to -infinity.
  float f = 1.0f;
  float f10 = f, f11;
  for (int i = 0; i < 10; ++i) f10 = std::nextafter(f10, 2.0f);
  f11 = std::nextafter(f10, 2.0f);
  EXPECT_TRUE(float_::near_equal32(f, f10));
  EXPECT_FALSE(float_::near_equal32(f, f11));
  EXPECT_TRUE(float_::near_equal32(0.0f, -0.0f));
  EXPECT_TRUE(float_::near_equal32(1e-45f, -1e-45f));  // neighbours across zero
  EXPECT_TRUE(float_::near_equal32(FLT_MAX, std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(float_::near_equal32(FLT_MAX, -std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(float_::near_equal32(std::nanf(""), std::nanf("")));
}

TEST_F(FloatTest, Compare) {
  struct Case {
    Cell a, b;
    int op;
    int32_t answer;
  } cases[] = {
      {flt(0.1 + 0.2), flt(0.3), kEqual, 0},
      {flt(0.1 + 0.2), flt(0.3), kStrictEqual, 1},
      {flt(0.1 + 0.2), flt(0.3), kNotEqual, 0},
      {flt(1.0), make_integer(1), kEqual, 0},
      {flt(1.0), make_integer(1), kStrictEqual, 1},
      {flt(0.5), pct(0.5), kEqual, 0},
      {flt(0.5), pct(0.5), kSame, 1},
      {flt(-0.0), flt(0.0), kStrictEqual, 0},
      {flt(-0.0), flt(0.0), kSame, 1},
      {flt(2.0), flt(2.0), kSame, 0},
      {flt(60.0), at_time(60.0), kEqual, 0},
      {flt(1.0), flt(2.0), kLesser, -1},
      {flt(2.0), make_integer(1), kGreater, 1},
      {flt(kNaN), flt(kNaN), kEqual, 1},
      {flt(kNaN), flt(kNaN), kStrictEqual, 1},
      {flt(kNaN), flt(1.0), kLesser, 1},
      {flt(kNaN), flt(1.0), kLesserOrEqual, 1},
      {flt(1.0), flt(kNaN), kGreater, -1},
      {flt(1.0), flt(kNaN), kGreaterOrEqual, -1},
      {flt(kNaN), flt(1.0), kSort, 0},
      {flt(kNaN), flt(kNaN), kFindEqual, 0},
      {flt(1.0), chr('A'), kEqual, kNotComparable},
      {flt(1.0), cells::none_value, kLesser, kNotComparable},
  };
  // compare_values answers three-way: 0 when the values match under the op, otherwise a sign, or
  // kNotComparable for types it cannot relate. kEqual uses near-equality, and kStrictEqual also
  // needs the same type. kSame also needs identical bits and type: -0.0 and 0.0 pass strict
  // equality but fail kSame. NaN differs under equality and ordering ops, yet gives 0 under kSort
  // and kFindEqual.
  for (const Case& c : cases) {
    Cell a = c.a, b = c.b;
    EXPECT_EQ(actions::compare_values(&a, &b, c.op), c.answer) << shown(c.a) << " op " << c.op;
  }
  // The ordering tests through the generic entry: NaN makes them all false.
  Cell n = flt(kNaN), one = flt(1.0);
  // The generic compare turns every ordering with a NaN operand into false, even though
  // compare_values returns a nonzero sign for them.
  for (int op : {kLesser, kLesserOrEqual, kGreater, kGreaterOrEqual}) EXPECT_FALSE(actions::compare(&n, &one, op));
  // integer! hands float operands over.
  Cell i = make_integer(1), f = flt(1.0 + 1e-16);
  // integer! hands a comparison with a float operand to float!, which returns true for these two.
  EXPECT_TRUE(actions::compare(&i, &f, kEqual));
}

TEST_F(FloatTest, Arithmetic) {
  struct Case {
    Cell a;
    int action;
    Cell b;
    const char* result;
  } cases[] = {
      {flt(0.1), A_add, flt(0.2), "float 0.30000000000000004"},
      {flt(5.0), A_subtract, make_integer(7), "float -2"},
      {flt(1.5), A_multiply, chr('A'), "float 97.5"},
      {flt(1.0), A_divide, make_integer(0), "float inf"},
      {flt(-1.0), A_divide, flt(0.0), "float -inf"},
      {flt(0.0), A_divide, make_integer(0), "float nan"},
      {flt(5.5), A_remainder, make_integer(2), "float 1.5"},
      {flt(-5.5), A_remainder, make_integer(2), "float -1.5"},
      {flt(5.0), A_remainder, flt(kInf), "float 5"},
      {flt(kInf), A_remainder, flt(kInf), "float nan"},
      {flt(kInf), A_remainder, make_integer(2), "float nan"},
      {flt(5.0), A_remainder, flt(kNaN), "float nan"},
      {flt(5.0), A_remainder, make_integer(0), "float nan"},
      {pct(0.5), A_multiply, make_integer(2), "percent 1"},
      {pct(0.5), A_add, pct(0.5), "percent 1"},
      {pct(0.5), A_add, flt(1.0), "percent 1.5"},
      {flt(2.0), A_multiply, pct(0.5), "float 1"},
      {flt(1.0), A_add, pct(0.5), "float 1.5"},
      {make_integer(1), A_add, flt(0.5), "float 1.5"},
      {make_integer(7), A_divide, flt(2.0), "float 3.5"},
      {make_integer(1), A_add, pct(0.5), "float 1.5"},
      {make_integer(60), A_add, at_time(30.0), "time 90"},
      {flt(1.5), A_add, at_time(60.0), "time 61.5"},
      {at_time(90.0), A_add, flt(1.5), "time 91.5"},
      {at_time(90.0), A_multiply, make_integer(2), "time 180"},
      {at_time(90.0), A_divide, pct(0.5), "time 180"},
      {at_time(90.0), A_remainder, make_integer(60), "time 30"},
      {at_time(90.0), A_divide, at_time(30.0), "float 3"},
      {at_time(90.0), A_subtract, at_time(30.0), "time 60"},
      {at_time(90.0), A_add, at_time(30.0), "time 120"},
      {pct(0.5), A_add, at_time(60.0), "time 60.5"},
      {at_time(1.0), A_divide, make_integer(0), "time inf"},
  };
  for (const Case& c : cases) {
    // The left operand chooses between float! and percent!, and an integer! on the left gives
    // float!. time! on either side gives time!, except time divided by time, which gives a plain
    // float. A percent adds its raw fraction, so 50% plus 60 seconds is 60.5. Division by zero
    // yields IEEE infinity or NaN rather than an error. A remainder by infinity returns the
    // dividend, and one by zero, NaN, or of an infinite dividend gives NaN.
    Cell r = run(c.action, c.a, c.b);
    EXPECT_EQ(shown(r), c.result) << shown(c.a) << " " << datatype::action_name(c.action) << " " << shown(c.b);
  }
  // The result carries its type alone: the left cell's new-line flag goes.
  Cell marked = flt(1.0);
  set_new_line(marked, true);
  // The result cell is built fresh, so a new-line marker on the left operand is not carried into
  // it.
  EXPECT_FALSE(new_line_before(run(A_add, marked, flt(1.0))));
}

TEST_F(FloatTest, ArithmeticRefusals) {
  Cell pair{T_pair, 0, 1, 2};
  Cell tuple{T_tuple | 3u << 19, 0x030201, 0, 0};
  struct Case {
    Cell a;
    int action;
    Cell b;
    Err error;
  } cases[] = {
      {flt(1.0), A_add, cells::none_value, Err::script_invalid_type},
      {pct(0.5), A_add, chr('A'), Err::script_invalid_type},
      {at_time(1.0), A_add, chr('A'), Err::script_invalid_type},
      {at_time(1.0), A_add, pair, Err::script_invalid_type},
      {flt(1.0), A_subtract, pair, Err::script_not_related},
      {flt(1.0), A_divide, pair, Err::script_not_related},
      {flt(1.0), A_subtract, tuple, Err::script_not_related},
      {pct(0.5), A_divide, tuple, Err::script_not_related},
  };
  // char!, none! and pair! are rejected as invalid types for add. pair! and tuple! are rejected as
  // not related for subtract and divide.
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { run(c.action, c.a, c.b); }), c.error)
        << shown(c.a) << " " << datatype::action_name(c.action) << " " << int(type_of(c.b));
}

TEST_F(FloatTest, EveryRoundingMode) {
  Rounding even, down, half_down, floor, ceiling, half_ceiling;
  even.even = true;
  down.down = true;
  half_down.half_down = true;
  floor.floor = true;
  ceiling.ceiling = true;
  half_ceiling.half_ceiling = true;
  struct Case {
    double value;
    Rounding mode;
    double result;
  } cases[] = {
      {2.5, {}, 3.0},          {-2.5, {}, -3.0},           {2.4, {}, 2.0},            {2.6, {}, 3.0},
      {2.5, even, 2.0},        {3.5, even, 4.0},           {-2.5, even, -2.0},        {2.6, even, 3.0},
      {2.5, half_down, 2.0},   {-2.5, half_down, -2.0},    {2.6, half_down, 3.0},     {-2.5, half_ceiling, -2.0},
      {2.5, half_ceiling, 3.0}, {-2.7, down, -2.0},        {2.7, down, 2.0},          {-2.5, floor, -3.0},
      {2.1, floor, 2.0},       {-2.5, ceiling, -2.0},      {2.1, ceiling, 3.0},       {1e300, {}, 1e300},
      {kInf, {}, kInf},
  };
  for (const Case& c : cases) {
    // With no flag set, ties round away from zero: 2.5 gives 3 and -2.5 gives -3. even sends ties
    // to the even neighbour, and half_down sends them toward zero. half_ceiling sends ties toward
    // +infinity, so -2.5 gives -2. down truncates, and floor and ceiling round toward -infinity
    // and +infinity. 1e300 and infinity come back unchanged.
    Cell r = round_value(flt(c.value), nullptr, c.mode);
    EXPECT_EQ(shown(r), shown(flt(c.result))) << c.value;
  }
}

TEST_F(FloatTest, RoundToAScale) {
  Cell hundredth = flt(0.01), two = make_integer(2), half = pct(0.5), quarter = flt(0.25), minute = at_time(60.0);
  Cell tiny = flt(5e-324), negative_two = make_integer(-2);
  struct Case {
    Cell value;
    const Cell* scale;
    TypeId type;
    double result;
  } cases[] = {
      {flt(3.14159), &hundredth, T_float_, 3.14},
      {flt(-3.14159), &hundredth, T_float_, -3.14},
      {flt(7.3), &two, T_integer, 8},
      {flt(7.3), &negative_two, T_integer, 8},
      {flt(-7.3), &two, T_integer, -8},
      {flt(1.3), &quarter, T_float_, 1.25},
      {flt(1.3), &half, T_percent, 1.5},    // the scale's type
      {pct(0.12345), nullptr, T_percent, 0.12},  // 12.345% to 12%
      {pct(0.12346), &hundredth, T_float_, 0.1235},  // the scale is divided by 100
      {flt(100.0), &minute, T_time, 120},
      {flt(1e-310), &tiny, T_float_, 1e-310},  // a scale without a finite reciprocal
      {flt(1e300), &hundredth, T_float_, 1e300},  // too fine a scale leaves the value
      {at_time(95.0), &minute, T_time, 120},
  };
  for (const Case& c : cases) {
    // The result takes the scale's type: an integer scale gives an integer, a percent scale a
    // percent, a time scale a time. Only the scale's size counts, so -2 rounds 7.3 like 2: 7.3 / 2
    // = 3.65, which rounds to 4, giving 8. A percent with no scale rounds to whole percent points,
    // so 12.345% gives 12%. A scale whose reciprocal is not finite, or one too fine for the value,
    // leaves the value unchanged.
    Cell r = round_value(c.value, c.scale);
    EXPECT_EQ(type_of(r), c.type) << shown(c.value);
    double got = has_type(r, T_integer) ? integer::get(r) : cell_float(r);
    EXPECT_DOUBLE_EQ(got, c.result) << shown(c.value);
  }

  Cell money{T_money, 0, 0, 0}, big = flt(1e308), one = make_integer(1);
  // A money! scale is not related. Rounding 1.7e308 to a step of 1e308 gives 2e308, which
  // overflows. A float too large for an integer! result raises type_limit.
  EXPECT_EQ(error_of([&] { round_value(flt(1.0), &money); }), Err::script_not_related);
  EXPECT_EQ(error_of([&] { round_value(flt(1.7e308), &big); }), Err::math_overflow);
  EXPECT_EQ(error_of([&] { round_value(flt(1e20), &one); }), Err::script_type_limit);
  // integer! hands a float scale over.
  EXPECT_EQ(shown(round_value(make_integer(7), &quarter)), "float 7");
}

TEST_F(FloatTest, Conversions) {
  struct Case {
    const char* what;
    TypeId target;
    Cell spec;
    const char* result;
  } cases[] = {
      {"integer", T_float_, make_integer(-3), "float -3"},
      {"char", T_float_, chr('A'), "float 65"},
      {"time", T_float_, at_time(90.5), "float 90.5"},
      {"percent", T_float_, pct(0.5), "float 0.5"},
      {"float to percent", T_percent, flt(0.5), "percent 0.5"},
      {"integer to percent", T_percent, make_integer(2), "percent 2"},
      {"text", T_float_, text(U"1.5"), "float 1.5"},
      {"comma point", T_float_, text(U"1,5"), "float 1.5"},
      {"separators", T_float_, text(U"-1'000.25"), "float -1000.25"},
      {"exponent", T_float_, text(U"2e3"), "float 2000"},
      {"binary", T_float_, binary({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), "float 1"},
      {"long binary", T_float_, binary({0x40, 0, 0, 0, 0, 0, 0, 0, 0xFF}), "float 2"},
      {"short binary", T_float_, binary({0x01}), "float 4.9406564584124654e-324"},
      {"block", T_float_, block({make_integer(15), make_integer(-1)}), "float 1.5"},
      {"block of floats", T_float_, block({flt(1.5), flt(2.9)}), "float 150"},
      {"percent text", T_percent, text(U"50%"), "percent 0.5"},
      {"percent from float text", T_percent, text(U"0.5"), "percent 0.5"},
      {"percent from integer text", T_percent, text(U"50"), "percent 50"},
  };
  // make and to must agree on every case. Text accepts ',' as the decimal point and ' as a digit
  // separator. Eight bytes are read as the double's bits and extra bytes are ignored. Shorter
  // binaries fill the low-order end, so one byte of 1 gives the smallest subnormal. A two-item
  // block is a mantissa and a power of ten: 15 and -1 give 1.5. A float exponent is truncated, so
  // 1.5 and 2.9 give 1.5 * 100 = 150. Percent text without a '%' is the raw fraction, so "50"
  // gives 50.
  for (const Case& c : cases) {
    EXPECT_EQ(shown(convert(c.target, c.spec)), c.result) << c.what;
    EXPECT_EQ(shown(convert(c.target, c.spec, true)), c.result) << c.what;
  }
}

TEST_F(FloatTest, ConversionRefusals) {
  struct Case {
    const char* what;
    TypeId target;
    Cell spec;
    Err error;
  } cases[] = {
      {"none", T_float_, cells::none_value, Err::script_bad_to_arg},
      {"logic", T_float_, cells::true_value, Err::script_bad_to_arg},
      {"empty text", T_float_, text(U""), Err::script_bad_to_arg},
      {"letters", T_float_, text(U"abc"), Err::script_bad_to_arg},
      {"trailing letter", T_float_, text(U"1.5x"), Err::script_bad_to_arg},
      {"blank", T_float_, text(U" 1.5"), Err::script_bad_to_arg},
      // U+0131's low byte is "1": a non-ASCII character is never a digit.
      {"dotless i", T_float_, text(U"\u0131"), Err::script_bad_to_arg},
      {"wide digit", T_float_, text(U"1\U00010031"), Err::script_bad_to_arg},
      {"special text", T_float_, text(U"1.#INF"), Err::script_bad_to_arg},
      {"block of three", T_float_, block({make_integer(1), make_integer(2), make_integer(3)}),
       Err::script_bad_to_arg},
      {"block with text", T_float_, block({make_integer(1), text(U"2")}), Err::script_bad_to_arg},
      {"huge exponent", T_float_, block({make_integer(1), flt(1e20)}), Err::script_type_limit},
      {"percent word text", T_percent, text(U"abc"), Err::script_bad_to_arg},
      {"percent bad syntax", T_percent, text(U"1.5.x"), Err::script_bad_to_arg},
      {"percent two values", T_percent, text(U"1 2"), Err::script_bad_to_arg},
  };
  // Text must be a bare number with nothing before or after it, and the special infinity spelling
  // is not accepted. A block exponent of 1e20 is beyond integer range and raises type_limit rather
  // than a bad argument.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { convert(c.target, c.spec); }), c.error) << c.what;
}

TEST_F(FloatTest, PowerNegateAbsoluteParity) {
  // Powers of floats and of integers with negative exponents return float!, and a percent base
  // keeps percent!. A percent exponent is refused with script_expect_arg.
  EXPECT_EQ(shown(run(A_power, flt(2.0), make_integer(10))), "float 1024");
  EXPECT_EQ(shown(run(A_power, flt(4.0), flt(0.5))), "float 2");
  EXPECT_EQ(shown(run(A_power, pct(0.5), make_integer(2))), "percent 0.25");
  EXPECT_EQ(shown(run(A_power, make_integer(2), make_integer(-1))), "float 0.5");
  EXPECT_EQ(error_of([&] { run(A_power, flt(2.0), pct(0.5)); }), Err::script_expect_arg);

  Cell zero = flt(0.0), minus_zero = flt(-0.0), x = flt(1.5), p = pct(-0.5);
  auto negate = datatype::action<A_negate>(T_float_);
  // The bit checks show negate returns +0.0 for both zeros, and absolute of -0.0 also returns
  // +0.0, which plain == could not tell apart.
  EXPECT_EQ(bits(cell_float(*negate(&zero))), bits(0.0));
  EXPECT_EQ(bits(cell_float(*negate(&minus_zero))), bits(0.0));
  EXPECT_EQ(cell_float(*negate(&x)), -1.5);
  EXPECT_EQ(shown(*negate(&p)), "percent 0.5");
  EXPECT_EQ(shown(run(A_absolute, flt(-2.5))), "float 2.5");
  EXPECT_EQ(bits(cell_float(run(A_absolute, flt(-0.0)))), bits(0.0));
  EXPECT_EQ(shown(run(A_absolute, pct(-0.5))), "percent 0.5");

  struct Case {
    double value;
    bool even;
  } parity[] = {{2.0, true}, {2.9, true}, {3.5, false}, {-3.5, false}, {-0.5, true}, {2147483647.0, false}};
  auto even_q = datatype::action<A_even_q>(T_float_);
  auto odd_q = datatype::action<A_odd_q>(T_float_);
  // Parity looks at the value truncated toward zero: 2.9 is even, -3.5 is odd, -0.5 is even.
  // INT32_MAX is still accepted. Values beyond 32-bit range, infinity and NaN raise type_limit.
  for (const Case& c : parity) {
    Cell v = flt(c.value);
    EXPECT_EQ(even_q(&v), c.even) << c.value;
    EXPECT_EQ(odd_q(&v), !c.even) << c.value;
  }
  for (double out : {1e20, -2147483649.0, kInf, kNaN}) {
    Cell v = flt(out);
    EXPECT_EQ(error_of([&] { even_q(&v); }), Err::script_type_limit) << out;
  }
}

TEST_F(FloatTest, Random) {
  auto random = datatype::action<A_random>(T_float_);
  Cell seed = flt(42.0);
  // With the seed flag the value reseeds the generator and the call returns unset!. Reseeding with
  // 42.0 again repeats the same five results, each between 0 and 10.
  random(&seed, true, false, false);
  EXPECT_EQ(type_of(seed), T_unset);
  std::vector<double> first;
  for (int i = 0; i < 5; ++i) {
    Cell v = flt(10.0);
    first.push_back(cell_float(*random(&v, false, false, false)));
  }
  seed = flt(42.0);
  random(&seed, true, false, false);
  for (int i = 0; i < 5; ++i) {
    Cell v = flt(10.0);
    EXPECT_EQ(cell_float(*random(&v, false, false, false)), first[i]);
    EXPECT_GE(first[i], 0.0);
    EXPECT_LE(first[i], 10.0);
  }
  for (int i = 0; i < 20; ++i) {
    Cell v = pct(-2.0);
    // A negative percent limit gives a percent! between that limit and 0.
    Cell* r = random(&v, false, true, false);
    EXPECT_EQ(type_of(*r), T_percent);
    EXPECT_LE(cell_float(*r), 0.0);
    EXPECT_GE(cell_float(*r), -2.0);
  }
}

TEST_F(FloatTest, Constructors) {
  Cell* block_cell = stack::push(block({}));
  // add_to_block appends a new cell to the block, and the items are read straight from the series
  // buffer to check type and value.
  float_::add_to_block(block_cell, 1.5);
  percent::add_to_block(block_cell, 0.5);
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*block_cell));
  auto* items = reinterpret_cast<Cell*>(b->head_ptr());
  EXPECT_EQ(shown(items[0]), "float 1.5");
  EXPECT_EQ(shown(items[1]), "percent 0.5");
  EXPECT_EQ(shown(*float_::push64(0, 0x3FF00000)), "float 1");
  Cell marked = make_integer(1);
  set_new_line(marked, true);
  // init_cell replaces the type and value but keeps the cell's new-line flag, unlike arithmetic
  // results.
  percent::init_cell(&marked, 0.25);
  EXPECT_TRUE(new_line_before(marked));
  EXPECT_EQ(shown(marked), "percent 0.25");
  EXPECT_EQ(float_::round_to_integer(2.4), 2);
  EXPECT_EQ(float_::round_to_integer(2.5), 3);
  // This is the largest double below 0.5. It rounds to 0, where adding 0.5 and flooring would give
  // 1.
  EXPECT_EQ(float_::round_to_integer(0.49999999999999994), 0);
  // Results outside 32-bit integer range raise type_limit.
  EXPECT_EQ(error_of([] { float_::round_to_integer(3e9); }), Err::script_type_limit);
  EXPECT_TRUE(float_::nan_bits(kNaN));
  EXPECT_FALSE(float_::nan_bits(kInf));
  EXPECT_TRUE(float_::nan_or_inf(-kInf));
  EXPECT_FALSE(float_::nan_or_inf(DBL_MAX));
}

// ---- The conversion scanners ---------------------------------------------------

namespace {

// [text] in units of [unit] bytes, little-endian.
std::vector<uint8_t> units(std::u32string text, uint32_t unit) {
  // Each code point is split into unit bytes, low byte first, the layout the scanners read.
  std::vector<uint8_t> out;
  for (char32_t c : text)
    for (uint32_t i = 0; i < unit; ++i) out.push_back(static_cast<uint8_t>(c >> (8 * i)));
  return out;
}

}  // namespace

TEST_F(FloatTest, IntegerScanner) {
  struct Case {
    std::u32string text;
    int32_t value;
    int status;
  } cases[] = {
      {U"1'000", 1000, 0},        {U"-2147483648", INT32_MIN, 0}, {U"+2147483647", INT32_MAX, 0},
      {U"2147483648", 0, -2},     {U"-2147483649", 0, -2},        {U"99999999999", 0, -2},
      {U"12a", 12, -1},           {U"-12a", -12, -1},              {U"", 0, -1},
      {U"-", 0, -1},              {U"'", 0, -1},                   {U"1\u0131", 1, -1},
  };
  // Status 0 means success, and -2 means overflow, which returns 0. -1 means a character that is
  // not a digit; the value read before it is returned, so "12a" gives 12. Every case runs at unit
  // widths 1, 2 and 4.
  for (const Case& c : cases)
    for (uint32_t unit : {1u, 2u, 4u}) {
      // A one-byte unit cannot hold a non-ASCII code point, so that case runs only at widths 2 and
      // 4.
      if (unit == 1 && c.text.find_first_of(U"\u0131") != std::u32string::npos) continue;
      std::vector<uint8_t> t = units(c.text, unit);
      int status = 0;
      int32_t v = lexer::scan_integer(t.data(), static_cast<uint32_t>(c.text.size()), unit, &status);
      EXPECT_EQ(status, c.status) << unit;
      EXPECT_EQ(v, c.value) << unit;
    }
}

TEST_F(FloatTest, FloatScanner) {
  struct Case {
    std::u32string text;
    double value;  // NaN when refused
  } cases[] = {
      {U"1,5", 1.5},   {U"1'000.5", 1000.5}, {U"-.5", -0.5}, {U"1e-3", 0.001}, {U"1.", 1.0},
      {U"1e", kNaN},   {U".", kNaN},         {U"1.5x", kNaN}, {U"--1", kNaN},  {U"\u0131.5", kNaN},
      {U"1\u00B2", kNaN},
  };
  for (const Case& c : cases)
    for (uint32_t unit : {2u, 4u}) {
      std::vector<uint8_t> t = units(c.text, unit);
      int status = 0;
      // A refused text gives status -1 and a NaN value. ',' and '.' both work as decimal points
      // and ' separates digit groups. An exponent with no digits, a lone point, a doubled sign and
      // a superscript digit are all refused.
      double v = lexer::scan_float(t.data(), static_cast<uint32_t>(c.text.size()), unit, &status);
      if (std::isnan(c.value)) {
        EXPECT_EQ(status, -1) << unit;
        EXPECT_TRUE(std::isnan(v));
      } else {
        EXPECT_EQ(status, 0) << unit;
        EXPECT_EQ(v, c.value) << unit;
      }
    }
  // The scanner accepts 312 characters and refuses 313 with status -1, whatever the digits.
  std::string long_text(312, '1'), too_long(313, '1');
  int status = 0;
  lexer::scan_float(reinterpret_cast<const uint8_t*>(long_text.data()), 312, 1, &status);
  EXPECT_EQ(status, 0);
  lexer::scan_float(reinterpret_cast<const uint8_t*>(too_long.data()), 313, 1, &status);
  EXPECT_EQ(status, -1);
}

TEST_F(FloatTest, MoneyScanner) {
  struct Case {
    const char* text;
    int status;
    const char* parts;  // sign, code, whole, fraction
  } cases[] = {
      {"USD$1.50", 0, "+USD 1 50"},      {"$1.50", 0, "+ 1 50"},        {"1.50", 0, "+ 1 50"},
      {"-eur$1'000.5", 0, "-eur 1000 5"}, {"+007", 0, "+ 007 "},        {"US$1", -1, ""},
      {"1.'5", -1, ""},                  {"$", -1, ""},                 {"USD$", -1, ""},
      {"", -1, ""},                      {"1.", -1, ""},                {".5", -1, ""},
      {"'1", -1, ""},                    {"1''0", -1, ""},              {"1'", -1, ""},
      {"1.5'0", -1, ""},                 {"1.2.3", -1, ""},             {"1x", -1, ""},
      {"USDD$1", -1, ""},                {"123456789012345678", -2, ""}, {"00000000000000000001", 0, "+ 00000000000000000001 "},
  };
  for (const Case& c : cases) {
    lexer::MoneyText parts;
    int status = 0;
    // An optional sign is followed by an optional three-letter code with '$', or just '$', so
    // "US$" and "USDD$" fail. A point must have digits on both sides, and ' only separates digits
    // of the whole part. Eighteen significant digits overflow with -2, while leading zeros are not
    // counted, so the twenty-digit "0…01" passes.
    bool ok = lexer::scan_money_text(reinterpret_cast<const uint8_t*>(c.text), static_cast<uint32_t>(std::strlen(c.text)),
                                     1, &status, &parts);
    EXPECT_EQ(status, c.status) << c.text;
    EXPECT_EQ(ok, c.status == 0) << c.text;
    if (ok) {
      std::string shown_parts = std::string(parts.negative ? "-" : "+") + parts.code + " " + parts.whole + " " +
                                parts.fraction;
      EXPECT_EQ(shown_parts, c.parts) << c.text;
    }
  }

  // The money! itself comes from money!'s builder, which may refuse the code.
  auto saved = lexer::money_maker;
  Cell result = cells::none_value;
  int status = 0;
  lexer::money_maker = nullptr;
  lexer::scan_money(reinterpret_cast<const uint8_t*>("$1"), 2, 1, &status, &result);
  EXPECT_EQ(status, -1);
  lexer::money_maker = [](Cell* out, const lexer::MoneyText& t) {
    if (t.code == "XXX") return false;
    *out = make_integer(std::stoi(t.whole));
    return true;
  };
  status = 0;
  lexer::scan_money(reinterpret_cast<const uint8_t*>("USD$12"), 6, 1, &status, &result);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shown(result), "integer 12");
  lexer::scan_money(reinterpret_cast<const uint8_t*>("XXX$12"), 6, 1, &status, &result);
  EXPECT_EQ(status, -1);
  lexer::money_maker = saved;
}

// ---- Loading numbers and times --------------------------------------------------

TEST_F(FloatTest, LoadedValuesFormAndArithmetic) {
  // Loaded through the lexer, then formed: the whole road of a literal.
  struct Case {
    const char* source;
    const char* formed;
  } cases[] = {
      {"1.5", "1.5"},      {"1'000.5", "1000.5"}, {"1.5%", "1.5%"}, {"-1.#INF", "-1.#INF"}, {"1.#nan", "1.#NaN"},
      {"1e400", "1.#INF"}, {"1e-400", "0.0"},     {"12.5%", "12.5%"}, {"-0.0", "0.0"},
  };
  // Each literal goes through the lexer and then form. 1e400 overflows to infinity and 1e-400
  // underflows to 0.0. The NaN spelling is read regardless of case, and -0.0 forms without its
  // sign.
  for (const Case& c : cases) {
    Cell* slot = stack::push(cells::none_value);
    Cell* source = text_value(c.source);
    ASSERT_TRUE(lexer::load_one(source, slot)) << c.source;
    EXPECT_EQ(form(*slot), c.formed) << c.source;
  }
  // The hours count is multiplied into seconds: -2147483648 * 3600 = -7730941132800. The same
  // count made positive is beyond the hour range and is refused as an invalid time.
  EXPECT_EQ(load("-2147483648:00"), "time:-7730941132800");
  EXPECT_EQ(load_error("2147483648:00"), "(line 1) invalid time! at 2147483648:00");
}
