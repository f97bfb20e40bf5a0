// money!: the packed decimal layout shared with the lexer, the currency
// list, exact arithmetic with its limits, rounding, conversions from and
// to floats (shortest decimal text), comparison, the text forms, fields
// and random.
#include "runtime/datatypes/money.h"

#include <cstring>
#include <limits>
#include <string>

#include "runtime/core/datatype.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "tests/unit/value_natives_fixture.h"

using namespace kiv;

namespace {

// Fixture helpers that turn script results into strings or booleans and build money cells without
// going through the lexer.
class MoneyTest : public kiv::testing::ValueNativesTest {
 protected:
  // The value of [source], molded with all five decimals.
  static std::string exact(const std::string& source) { return mold(*eval(source), true); }

  // The logic! result of [source].
  static bool truth(const std::string& source) {
    // The type is checked first, so a non-logic result fails the test here instead of silently
    // reading data1 as a flag.
    Cell r = *eval(source);
    EXPECT_EQ(type_of(r), T_logic) << source;
    return r.data1 != 0;
  }

  // Splits the text at the first '.', and treats a leading '-' on the whole part as the sign.
  // Currency index 0 means no code. For example, "-1.5" gives negative, whole "1" and fraction
  // "5", which is then passed to make_from_parts.
  static Cell money_of(const char* text) {
    Cell c;
    const char* point = std::strchr(text, '.');
    std::string_view whole = point ? std::string_view(text, static_cast<size_t>(point - text)) : text;
    std::string_view fraction = point ? std::string_view(point + 1) : std::string_view();
    // The size test keeps an empty whole part, as in ".5", from reading past the view.
    bool negative = whole.size() && whole[0] == '-';
    if (negative) whole.remove_prefix(1);
    EXPECT_TRUE(money::make_from_parts(&c, negative, 0, whole, fraction)) << text;
    return c;
  }
};

// Restores the shown fraction digits after a test changes them.
struct DigitsShown {
  // Captures the global at construction. The destructor puts it back even when an assertion
  // returns early, so later tests see the default number of shown digits.
  int saved = money::digits_shown;
  ~DigitsShown() { money::digits_shown = saved; }
};

}  // namespace

TEST_F(MoneyTest, RegistrationFollowsTheRow) {
  // Every action the money datatype implements must have a slot. A missing registration fails here
  // and names the action.
  for (int a : {A_make, A_random, A_to, A_form, A_mold, A_eval_path, A_compare, A_absolute, A_add, A_divide,
                A_multiply, A_negate, A_remainder, A_round, A_subtract, A_even_q, A_odd_q, A_pick})
    EXPECT_NE(datatype::action_slot(T_money, a), nullptr) << datatype::action_name(a);
  // These actions must stay unregistered, so money refuses them through the generic path rather
  // than through a stray handler.
  for (int a : {A_reflect, A_set_path, A_power, A_and_t, A_complement, A_append, A_poke, A_length_q})
    EXPECT_EQ(datatype::action_slot(T_money, a), nullptr) << datatype::action_name(a);
}

// The lexer and money! agree on the cell: sign bit 14, currency byte 4,
// 22 packed digits in bytes 5-15 with digit 17 the units.
TEST_F(MoneyTest, LiteralLayout) {
  // The magnitude counts hundred-thousandths, so 1'234.56789 is stored as 123456789. Its nine
  // digits fill the low nibbles of the last five bytes.
  Cell v = *eval("-USD$1'234.56789");
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
  EXPECT_EQ(type_of(v), T_money);
  EXPECT_TRUE(v.header & money::kSignBit);
  EXPECT_EQ(b[4], money::currency_index_of_text("USD"));
  const uint8_t want[11] = {0, 0, 0, 0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89};
  EXPECT_EQ(std::memcmp(b + 5, want, 11), 0);
  EXPECT_EQ(money::magnitude(v), static_cast<money::Magnitude>(123456789));

  // Rebuilding from sign, currency byte and packed digits must give the very same bytes, header
  // and unused bytes included. That is why memcmp compares the whole cell.
  Cell packed;
  money::init_cell_packed(&packed, true, b[4], b + 5);
  EXPECT_EQ(std::memcmp(&packed, &v, sizeof v), 0);
  // A zero amount never keeps a sign from the text.
  EXPECT_EQ(money::signum(*eval("-$0")), 0);
}

TEST_F(MoneyTest, Currencies) {
  // Lookup is case-insensitive and returns -1 for unknown codes. Index 0 is reserved for "no
  // currency", so currency_word(0) yields none.
  EXPECT_EQ(money::currency_index_of_text("AED"), 1);
  EXPECT_EQ(money::currency_index_of_text("usd"), money::currency_index_of_text("USD"));
  EXPECT_EQ(money::currency_index_of_text("ZMW"), 170);
  EXPECT_EQ(money::currency_index_of_text("XYZ"), -1);
  EXPECT_EQ(money::currency_index(symbol::make("Eur")), money::currency_index_of_text("EUR"));
  EXPECT_EQ(mold(money::currency_word(money::currency_index_of_text("EUR"))), "EUR");
  EXPECT_EQ(type_of(money::currency_word(0)), T_none);

  // The list grows up to 255 codes, whose index still fits its byte.
  EXPECT_EQ(money::add_currency(symbol::make("USD")), -1);
  int added = 0;
  std::string last;
  // The 676 candidates QAA to QZZ are more than the free slots. The loop therefore ends through a
  // negative index, not by running out of codes.
  for (int i = 0; i < 26 * 26; ++i) {
    std::string code = {'Q', static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
    // Codes already in the list are skipped, so the count covers only fresh additions.
    if (money::currency_index_of_text(code) > 0) continue;
    int index = money::add_currency(symbol::make(code));
    if (index < 0) break;
    // New codes take consecutive indexes right after the 170 built-in ones.
    EXPECT_EQ(index, 171 + added);
    ++added;
    last = code;
  }
  // The list stops exactly at kMaxCurrencies entries.
  EXPECT_EQ(added, money::kMaxCurrencies - 170);
  // The last added code still works with make and in arithmetic, where an amount with no currency
  // takes on the other operand's code.
  EXPECT_EQ(exact("make money! '" + last), last + "$0.00000");
  EXPECT_EQ(exact(last + "$1 + $2"), last + "$3.00000");
}

// Money divided by money gives a float, while money divided by a number stays money. Results are
// truncated toward zero at five decimals, as in $1 * 0.123456 giving $0.12345. A remainder takes
// the sign of the dividend.
TEST_F(MoneyTest, Arithmetic) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"$0.1 + $0.2", "$0.30000"},
      {"$1 - $3", "-$2.00000"},
      {"-$1 - -$3", "$2.00000"},
      {"-$1 + $1", "$0.00000"},
      {"$99999999999999999.99998 + $0.00001", "$99999999999999999.99999"},
      {"$1 / $3", "0.33333"},
      {"$10 / $4", "2.5"},
      {"$1 / 3", "$0.33333"},
      {"-$1 / 3", "-$0.33333"},
      {"remainder $10 $3", "$1.00000"},
      {"remainder -$10 $3", "-$1.00000"},
      {"remainder $10 -$3", "$1.00000"},
      {"remainder $99999999999999999 $0.00001", "$0.00000"},
      {"USD$1 + $1", "USD$2.00000"},
      {"$1 + USD$1", "USD$2.00000"},
      {"3 * $1.5", "$4.50000"},
      {"-2 * $1.25", "-$2.50000"},
      {"$1.5 * 3", "$4.50000"},
      {"$1 * 1.005", "$1.00500"},
      {"$1 * 0.123456", "$0.12345"},
      {"$100 * 2.5%", "$2.50000"},
      {"1 + $1", "$2.00000"},
      {"1.5 - $1", "$0.50000"},
      {"-2147483648 * $1", "-$2147483648.00000"},
  };
  for (const auto& c : cases) {
    Cell r = *eval(c.source);
    // Money results are molded with all five decimals. Float quotients such as "0.33333" and "2.5"
    // use the normal mold.
    std::string got = has_type(r, T_money) ? mold(r, true) : mold(r);
    EXPECT_EQ(got, c.result) << c.source;
  }
  EXPECT_EQ(type_of(*eval("$1 / $3")), T_float_);
  EXPECT_EQ(exact("absolute -$5"), "$5.00000");
  EXPECT_EQ(exact("negate USD$5"), "-USD$5.00000");
}

// Two amounts in different currencies raise wrong-denom. Results beyond the 17 integer digits
// raise type-limit. So does a nonzero product or quotient smaller than $0.00001: it is refused,
// not truncated to zero. A float operand that cannot become money, such as 1e17, raises
// bad-make-arg.
TEST_F(MoneyTest, ArithmeticErrors) {
  struct Case {
    const char* source;
    Err error;
  } cases[] = {
      {"$1 * $1", Err::script_invalid_type},
      {"1 / $1", Err::script_invalid_type},
      {"remainder 1 $1", Err::script_invalid_type},
      {"$1 + \"a\"", Err::script_invalid_type},
      {"1:00 + $1", Err::script_invalid_type},
      {"USD$1 + EUR$1", Err::script_wrong_denom},
      {"USD$1 / EUR$1", Err::script_wrong_denom},
      {"$99999999999999999 + $1", Err::script_type_limit},
      {"-$99999999999999999 - $1", Err::script_type_limit},
      {"$0.00001 * $0.00001", Err::script_invalid_type},
      {"$0.00001 * 0.00001", Err::script_type_limit},
      {"$0.00001 * 0.1", Err::script_type_limit},
      {"$10000000000 * 10000000", Err::script_type_limit},
      {"$0.00001 / 3", Err::script_type_limit},
      {"$10000000000000000 / 0.1", Err::script_type_limit},
      {"$1 / 0", Err::math_zero_divide},
      {"$1 / $0", Err::math_zero_divide},
      {"remainder $1 $0", Err::math_zero_divide},
      {"$1 + 1e17", Err::script_bad_make_arg},
  };
  // eval_error yields the error each source raises, so a case that succeeds fails here.
  for (const auto& c : cases) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

// A float becomes money through its shortest decimal text, so 0.1 is
// exactly $0.1; strict conversions refuse more than five decimals.
TEST_F(MoneyTest, FromFloat) {
  // Strict conversion refuses 0.123456, while non-strict truncates it to $0.12345. Values that
  // fall below $0.00001, such as 9e-6, are refused even when not strict, as are infinity and NaN.
  // For 99999999999999984.0 the shortest text has 16 significant digits, so the units digit comes
  // out as 0.
  struct Case {
    double x;
    bool strict;
    const char* result;  // null: bad-make-arg
  } cases[] = {
      {0.1, true, "$0.10000"},
      {1.005, true, "$1.00500"},
      {-2.5, true, "-$2.50000"},
      {0.0, true, "$0.00000"},
      {1e-5, true, "$0.00001"},
      {123456789012345.6, true, "$123456789012345.60000"},
      {99999999999999984.0, true, "$99999999999999980.00000"},  // the largest double below 1e17
      {1e16, true, "$10000000000000000.00000"},
      {0.123456, true, nullptr},
      {0.123456, false, "$0.12345"},
      {1e17, false, nullptr},
      {9e-6, false, nullptr},
      {-9e-6, false, nullptr},
      {std::numeric_limits<double>::infinity(), false, nullptr},
      {std::numeric_limits<double>::quiet_NaN(), false, nullptr},
  };
  for (const auto& c : cases) {
    if (!c.result) {
      // Refusals must be raised as errors, and error_of catches them. The cell a successful call
      // would return is never looked at.
      EXPECT_EQ(error_of([&] { money::make_from_float(c.x, c.strict); }), Err::script_bad_make_arg) << c.x;
      continue;
    }
    EXPECT_EQ(mold(money::make_from_float(c.x, c.strict), true), c.result) << c.x;
  }
}

TEST_F(MoneyTest, ToNumbers) {
  // to_float goes through the decimal digits, so each result equals the double nearest the same
  // literal.
  EXPECT_EQ(money::to_float(money_of("0.1")), 0.1);
  EXPECT_EQ(money::to_float(money_of("-12345678901234567.12345")), -12345678901234567.12345);
  EXPECT_EQ(money::to_float(money_of("0.00001")), 1e-5);
  // to_integer truncates toward zero before checking the range. -1.5 gives -1 and 0.99999 gives 0.
  // -2147483648.99999 still fits because its integer part is INT32_MIN, while 2147483648 does not.
  struct Case {
    const char* amount;
    bool fits;
    int32_t value;
  } cases[] = {
      {"2147483647.99999", true, 2147483647},
      {"-2147483648.99999", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"-1.5", true, -1},
      {"0.99999", true, 0},
  };
  for (const auto& c : cases) {
    int32_t out = 0;
    EXPECT_EQ(money::to_integer(money_of(c.amount), &out), c.fits) << c.amount;
    // When the value does not fit, out is not checked, so nothing depends on what is written
    // there.
    if (c.fits) {
      EXPECT_EQ(out, c.value) << c.amount;
    }
  }
  EXPECT_EQ(mold(*eval("to float! $1.5")), "1.5");
  EXPECT_EQ(mold(*eval("to integer! -$7.9")), "-7");
  // When a script conversion is out of range, it raises type-limit instead of returning false.
  EXPECT_EQ(eval_error("to integer! $3000000000"), Err::script_type_limit);
}

// In the block form, the second integer counts hundred-thousandths: [12 50] is $12.00050, not
// $12.50. to money! on a string truncates past five decimals, whereas the lexer rejects them.
TEST_F(MoneyTest, MakeAndTo) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"make money! 'usd", "USD$0.00000"},
      {"make money! [5]", "$5.00000"},
      {"make money! [USD 5 25]", "USD$5.00025"},
      {"make money! [12 50]", "$12.00050"},
      {"make money! [-12 50]", "-$12.00050"},
      {"make money! [EUR 1.25]", "EUR$1.25000"},
      {"make money! [99999]", "$99999.00000"},
      {"make money! 0.1", "$0.10000"},
      {"make money! 7", "$7.00000"},
      {"make money! \"-EUR$1'000.5\"", "-EUR$1000.50000"},
      {"to money! \"1.123456\"", "$1.12345"},
      {"to money! \"$00012\"", "$12.00000"},
      {"to money! $3", "$3.00000"},
      {"to money! -2147483648", "-$2147483648.00000"},
  };
  for (const auto& c : cases) EXPECT_EQ(exact(c.source), c.result) << c.source;

  // A fraction of 100000 or more, a negative fraction, a float whole with a fraction, or a second
  // currency code is refused. to money! refuses words, blocks and percents, which make accepts at
  // least in part.
  struct Refusal {
    const char* source;
    Err error;
  } refusals[] = {
      {"make money! 'XYZ", Err::script_bad_make_arg},
      {"make money! []", Err::script_bad_make_arg},
      {"make money! [1 2 3 4]", Err::script_bad_make_arg},
      {"make money! [1.5 50]", Err::script_bad_make_arg},
      {"make money! [1 100000]", Err::script_bad_make_arg},
      {"make money! [1 -1]", Err::script_bad_make_arg},
      {"make money! [XYZ 1]", Err::script_bad_make_arg},
      {"make money! [USD]", Err::script_bad_make_arg},
      {"make money! [USD EUR 1]", Err::script_bad_make_arg},
      {"make money! [\"1\"]", Err::script_bad_make_arg},
      {"make money! 0.123456", Err::script_bad_make_arg},
      {"to money! 'USD", Err::script_bad_to_arg},
      {"to money! [1]", Err::script_bad_to_arg},
      {"to money! \"US$1\"", Err::script_bad_to_arg},
      {"to money! \"1.'5\"", Err::script_bad_to_arg},
      {"to money! \"XYZ$1\"", Err::script_bad_to_arg},
      {"to money! \"123456789012345678\"", Err::script_bad_to_arg},
      {"to money! 10%", Err::script_bad_to_arg},
      {"to money! none", Err::script_bad_to_arg},
  };
  for (const auto& c : refusals) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

// Plain round moves halves away from zero, /even goes to the even neighbour, /half-down toward
// zero and /half-ceiling up. With /to, $17 goes to the nearest multiple of 5, which is $15. The
// scale's currency is ignored, and a zero scale returns the amount as it is.
TEST_F(MoneyTest, Round) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"round $2.5", "$3.00000"},
      {"round -$2.5", "-$3.00000"},
      {"round/even $2.5", "$2.00000"},
      {"round/even $3.5", "$4.00000"},
      {"round/half-down $2.5", "$2.00000"},
      {"round/half-ceiling -$2.5", "-$2.00000"},
      {"round/down -$2.7", "-$2.00000"},
      {"round/floor -$2.1", "-$3.00000"},
      {"round/floor $2.9", "$2.00000"},
      {"round/ceiling $2", "$2.00000"},
      {"round/ceiling $2.1", "$3.00000"},
      {"round/ceiling -$2.9", "-$2.00000"},
      {"round $2.4", "$2.00000"},
      {"round/to $1.2345 $0.01", "$1.23000"},
      {"round/to $1 * 1.005 $0.01", "$1.01000"},
      {"round/to $1.2345 0.01", "$1.23000"},
      {"round/to USD$17 5", "USD$15.00000"},
      {"round/to $17 EUR$5", "$15.00000"},
      {"round/to $17 0", "$17.00000"},
      {"round $0", "$0.00000"},
      {"round/to $12345678901234567.12345 $0.01", "$12345678901234567.12000"},
  };
  for (const auto& c : cases) EXPECT_EQ(exact(c.source), c.result) << c.source;
  // A time scale is not related to money. A scale with more than five decimals fails its
  // conversion to money.
  EXPECT_EQ(eval_error("round/to $1 1:00"), Err::script_not_related);
  EXPECT_EQ(eval_error("round/to $1 0.000001"), Err::script_bad_make_arg);
  EXPECT_EQ(eval_error("round/to $1 0.123456"), Err::script_bad_make_arg);
  // Rounding $99999999999999999.5 up would need an eighteenth integer digit.
  EXPECT_EQ(eval_error("round $99999999999999999.5"), Err::script_type_limit);
}

// A missing currency equals any code, but two different codes are unequal. Ordering them raises
// wrong-denom instead. equal? against a float with six decimals raises bad-make-arg. Ordering
// against 1e20 or 0.000001 still answers, so those comparisons succeed without a money conversion.
TEST_F(MoneyTest, Compare) {
  struct Case {
    const char* source;
    bool result;
  } cases[] = {
      {"equal? $1 1", true},
      {"equal? $0.1 0.1", true},
      {"equal? 0.1 $0.1", true},
      {"equal? 1 $1", true},
      {"equal? USD$1 $1", true},
      {"equal? USD$1 EUR$1", false},
      {"equal? $0 -$0", true},
      {"strict-equal? $1 1", false},
      {"lesser? $1 $2", true},
      {"lesser? -$2 -$1", true},
      {"lesser? -$1 $0", true},
      {"greater? $1.00001 1", true},
      {"lesser? 2 $3", true},
      {"lesser? $1 1e20", true},
      {"greater? $1 -1e20", true},
      {"greater? $0 0.000001", false},
      {"lesser? $0 0.000001", true},
      {"equal? $0 1.#NaN", false},
  };
  for (const auto& c : cases) EXPECT_EQ(truth(c.source), c.result) << c.source;
  EXPECT_EQ(eval_error("lesser? USD$1 EUR$2"), Err::script_wrong_denom);
  EXPECT_EQ(eval_error("equal? $1 0.123456"), Err::script_bad_make_arg);

  // Sorting orders by currency first: none, then the codes' text.
  EXPECT_EQ(eval_mold("sort [USD$1 $5 EUR$3 EUR$1 $2]"), "[$2.00 $5.00 EUR$1.00 EUR$3.00 USD$1.00]");
}

// form groups the integer digits by three with apostrophes, and mold does not. Both show two
// decimals by default, cut off rather than rounded, and mold with true shows all five.
TEST_F(MoneyTest, Forms) {
  // The loop below changes the global digits_shown, and this guard restores it when the test ends.
  DigitsShown restore;
  EXPECT_EQ(form(*eval("$1234567.891")), "$1'234'567.89");
  EXPECT_EQ(mold(*eval("$1234567.891")), "$1234567.89");
  EXPECT_EQ(mold(*eval("$1234567.891"), true), "$1234567.89100");
  EXPECT_EQ(mold(*eval("-USD$5")), "-USD$5.00");
  EXPECT_EQ(form(*eval("$12345678901234567")), "$12'345'678'901'234'567.00");
  EXPECT_EQ(form(*eval("$123")), "$123.00");
  EXPECT_EQ(form(*eval("$0.999")), "$0.99");  // truncated, never rounded
  EXPECT_EQ(form(*eval("-$0")), "$0.00");
  struct Case {
    int digits;
    const char* form;
  } cases[] = {{0, "$1'234'567"}, {-3, "$1'234'567"}, {1, "$1'234'567.8"}, {4, "$1'234'567.8910"},
               {9, "$1'234'567.89100"}};
  // Counts below zero act as 0 and counts above five act as 5: -3 prints no fraction and 9 prints
  // five digits.
  for (const auto& c : cases) {
    money::digits_shown = c.digits;
    EXPECT_EQ(form(*eval("$1234567.891")), c.form) << c.digits;
  }
}

TEST_F(MoneyTest, FieldsAndPick) {
  // Index 1 and 'code give the currency word, or none when there is no code. Index 2 and 'amount
  // give the signed amount without its currency.
  EXPECT_EQ(eval_mold("pick USD$5 1"), "USD");
  EXPECT_EQ(eval_mold("pick USD$5 'amount"), "$5.00");
  EXPECT_EQ(eval_mold("pick -$5 'code"), "none");
  EXPECT_EQ(eval_mold("m: -EUR$2.5 m/amount"), "-$2.50");
  EXPECT_EQ(eval_mold("m: -EUR$2.5 m/code"), "EUR");
  EXPECT_EQ(eval_mold("m: -EUR$2.5 m/2"), "-$2.50");
  EXPECT_EQ(eval_error("pick $5 3"), Err::script_out_of_range);
  EXPECT_EQ(eval_error("pick $5 'foo"), Err::script_out_of_range);
  EXPECT_EQ(eval_error("m: $5 m/foo"), Err::script_invalid_path);

  // The action is called directly with a value, as a set of m/code would pass it. The test expects
  // setting a money field to raise bad-path-set.
  Cell m = *eval("$5");
  Cell element = word::load("code");
  Cell value = *eval("'USD");
  auto step = datatype::action<A_eval_path>(T_money);
  EXPECT_EQ(error_of([&] { step(&m, &element, &value, nullptr, nullptr, nullptr, 0, false, false, true, false); }),
            Err::script_bad_path_set);
}

// Parity comes from the integer part alone: $3.9 is odd, while $12.1 and $10.9 are even.
TEST_F(MoneyTest, EvenOdd) {
  EXPECT_TRUE(truth("odd? $3.9"));
  EXPECT_TRUE(truth("even? $12.1"));
  EXPECT_TRUE(truth("odd? -$1"));
  EXPECT_TRUE(truth("even? $0.5"));
  EXPECT_FALSE(truth("odd? $10.9"));
}

// Each draw lies between zero and the bound's magnitude, keeps its currency, and takes its sign
// unless it is zero.
TEST_F(MoneyTest, Random) {
  Cell bound = *eval("-EUR$123.45");
  for (int i = 0; i < 200; ++i) {
    Cell r = *eval("random -EUR$123.45");
    ASSERT_EQ(type_of(r), T_money);
    EXPECT_LE(money::magnitude(r), money::magnitude(bound));
    EXPECT_EQ(money::currency_of(r), money::currency_of(bound));
    if (!money::is_zero(r)) {
      EXPECT_EQ(money::signum(r), -1);
    }
  }
  // Seeding with the same money value must replay the same draw.
  eval("random/seed $42");
  std::string first = eval_mold("random $1000");
  eval("random/seed $42");
  EXPECT_EQ(eval_mold("random $1000"), first);
  EXPECT_EQ(eval_mold("random $0"), "$0.00");
}

// The code word is case-insensitive and the number goes through strict float conversion. An
// unknown code raises bad-denom, and six decimals or infinity raise bad-make-arg.
TEST_F(MoneyTest, AsMoney) {
  EXPECT_EQ(exact("as-money 'eur 12.5"), "EUR$12.50000");
  EXPECT_EQ(exact("as-money 'USD -3"), "-USD$3.00000");
  EXPECT_EQ(exact("as-money 'USD 0.1"), "USD$0.10000");
  EXPECT_EQ(eval_error("as-money 'XYZ 1"), Err::script_bad_denom);
  EXPECT_EQ(eval_error("as-money 'USD 0.123456"), Err::script_bad_make_arg);
  EXPECT_EQ(eval_error("as-money 'USD 1.#INF"), Err::script_bad_make_arg);
}

TEST_F(MoneyTest, LexerLimits) {
  // At most 17 integer digits are allowed, but leading zeros beyond that count are accepted.
  // Apostrophes may also group the fraction digits.
  EXPECT_EQ(exact("$99999999999999999.99999"), "$99999999999999999.99999");
  EXPECT_EQ(exact("$000000000000000000001"), "$1.00000");
  EXPECT_EQ(exact("$1'000'000.12'34"), "$1000000.12340");
  // The five texts give 18 integer digits, six decimals, a doubled apostrophe, an unknown code and
  // a two-letter code.
  for (const char* bad : {"$123456789012345678", "$1.123456", "$1.1''2", "XYZ$1", "US$1"}) {
    Cell* text = string::push_new(32);
    string::append_c_string(text, bad);
    Cell out = cells::none_value;
    bool loaded = false;
    Err e = error_of([&] { loaded = lexer::load_one(text, &out); });
    // Any of three outcomes passes: error_of reports something other than Err::count, the load
    // returns false, or the loaded value isn't money. Only a clean load of a money value fails the
    // check.
    EXPECT_TRUE(e != Err::count || !loaded || !has_type(out, T_money)) << bad;
  }
}
