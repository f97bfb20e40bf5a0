// tuple!: the action row, make/to from blocks, text, colour issues and
// binaries, saturating arithmetic (with numbers on either side),
// comparison, reverse with /part and /skip, pick, path steps that set or
// cut bytes, random, and the constructors other types call.
#include "runtime/datatypes/tuple.h"

#include <string>
#include <vector>

#include "runtime/core/datatype.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/integer.h"
#include "tests/unit/collection_fixture.h"

using namespace kiv;

namespace {

// Checks tuple! by evaluating source text and comparing the molded result or the raised error id,
// looping each case table with its source attached to failures. Byte results saturate: anything
// below 0 becomes 0 and anything above 255 becomes 255, in arithmetic, path sets and the direct
// constructors alike. A fixture helper calls the type's path action straight from C++ so that
// reads, sets and cuts can be checked. One test swaps the module's report hook and then restores
// it.
class TupleTest : public kiv::testing::CollectionTest {
 protected:
  // Pushes the element and, when given, the value, so the action receives stack cells. A null
  // value asks for a read; any other value asks for a set or a cut. Only the hook check in
  // PathStep sets grand_parent and owner_check.
  static Cell path_step(Cell* parent, Cell element, const Cell* value, Cell* grand_parent = nullptr,
                        bool owner_check = false) {
    Cell* e = stack::push(element);
    Cell* v = value ? stack::push(*value) : nullptr;
    auto step = datatype::action<A_eval_path>(T_tuple);
    return *step(parent, e, v, nullptr, grand_parent, nullptr, 0, false, false, true, owner_check);
  }
};

TEST_F(TupleTest, ActionRow) {
  // The ids form one joined list, so any action added to or dropped from the tuple! row changes
  // this expectation.
  EXPECT_EQ(supported_actions(T_tuple),
            joined({{1, 2}, range(4, 7), {9, 11, 12, 13, 16, 18}, range(21, 24), {36, 39, 43}}));
}

TEST_F(TupleTest, MakeAndTo) {
  struct Case {
    const char* source;
    const char* mold;
  } cases[] = {
      {"make tuple! []", "0.0.0"},
      {"make tuple! [1 2]", "1.2.0"},
      {"make tuple! [1 #\"A\" 2.9 255]", "1.65.2.255"},
      {"make tuple! [1 2 3 4 5 6 7 8 9 10 11 12]", "1.2.3.4.5.6.7.8.9.10.11.12"},
      {"to tuple! pick [(1 2 3)] 1", "1.2.3"},
      {"to tuple! \"1.2.3.4\"", "1.2.3.4"},
      {"to tuple! 1.2.3", "1.2.3"},
      {"to tuple! #FFF", "255.255.255"},
      {"to tuple! #F08", "255.0.136"},
      {"to tuple! #ff0080", "255.0.128"},
      {"to tuple! #FF008040", "255.0.128.64"},
      {"to tuple! #{0102}", "1.2.0"},
      {"to tuple! #{0102030405060708090A0B0C0D}", "1.2.3.4.5.6.7.8.9.10.11.12"},
      {"to tuple! next #{0102030405}", "2.3.4.5"},
  };
  // Traces: #"A" gives 65 and 2.9 truncates to 2. Three hex digits double each digit, so #F08 is
  // 255.0.136. A binary longer than twelve bytes keeps the first twelve, and next starts at the
  // second byte.
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.mold) << c.source;

  struct ErrorCase {
    const char* source;
    Err error;
  } errors[] = {
      {"make tuple! [256]", Err::script_bad_to_arg},
      {"make tuple! [-1]", Err::script_bad_to_arg},
      {"make tuple! [1.#NaN]", Err::script_bad_to_arg},
      {"make tuple! [1 2 3 4 5 6 7 8 9 10 11 12 13]", Err::script_bad_to_arg},
      {"make tuple! [1 \"a\"]", Err::script_bad_to_arg},
      {"to tuple! \"abc\"", Err::script_bad_to_arg},
      {"to tuple! \"1.2\"", Err::script_bad_to_arg},
      {"to tuple! 1", Err::script_bad_to_arg},
      {"to tuple! #12345", Err::script_invalid_data},
      {"to tuple! #GGG", Err::script_invalid_data},
      {"to tuple! #FF", Err::script_invalid_data},
  };
  // A thirteenth block value or a byte outside 0..255 is refused, not cut or clamped. An issue of
  // two or five digits, or of non-hex digits, is invalid data.
  for (const ErrorCase& c : errors) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

TEST_F(TupleTest, Arithmetic) {
  struct Case {
    const char* source;
    const char* mold;
  } cases[] = {
      {"1.2.3 + 1.1.1.1", "2.3.4.1"},
      {"1.2.3.4 + 1.1.1", "2.3.4.4"},
      {"10.20.30 - 15", "0.5.15"},
      {"200.0.0 + 100", "255.100.100"},
      {"100.100.100 / 3", "33.33.33"},
      {"7.8.9 % 4", "3.0.1"},
      {"1.2.3 * -1", "0.0.0"},
      {"10.20.30 / 3.2.1", "3.10.30"},
      // Results without a 32-bit value saturate by their sign.
      {"200.0.1 * 2147483647", "255.0.255"},
      {"0.0.0 - -2147483648", "255.255.255"},
      // Float and percent operands: computed on doubles, then truncated.
      {"1.2.3 * 1.5", "1.3.4"},
      {"1.2.3 + 50%", "1.2.3"},
      {"10.20.30 / 0.0", "255.255.255"},
      {"1.2.3 * 1.#NaN", "0.0.0"},
      {"100.100.100 - 0.5", "99.99.99"},
      // Bitwise operators; a float gives its whole part.
      {"and~ 7.7.7 1.2.4", "1.2.4"},
      {"or~ 1.2.3 256", "255.255.255"},
      {"xor~ 1.2.3 -1", "0.0.0"},
      {"or~ 1.2.3 1.5", "1.3.3"},
      // A number on the left hands add, multiply and remainder over.
      {"5 + 1.2.3", "6.7.8"},
      {"2.0 * 1.2.3", "2.4.6"},
      {"complement 1.2.3", "254.253.252"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.mold) << c.source;

  struct ErrorCase {
    const char* source;
    Err error;
  } errors[] = {
      {"1.2.3 / 0", Err::math_zero_divide},
      {"1.2.3 / 1.0.1", Err::math_zero_divide},
      {"remainder 1.2.3 0", Err::math_zero_divide},
      {"5 - 1.2.3", Err::script_not_related},
      {"5 / 1.2.3", Err::script_not_related},
      {"2.0 - 1.2.3", Err::script_not_related},
      {"1.2.3 + \"a\"", Err::script_invalid_type},
      {"1.2.3 + 1x2", Err::script_invalid_type},
      {"or~ 1.2.3 1e10", Err::script_type_limit},
  };
  // A zero integer divisor raises, and so does a zero byte in a tuple divisor such as 1.0.1,
  // though a float zero saturates above. A number on the left may not subtract or divide.
  for (const ErrorCase& c : errors) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

TEST_F(TupleTest, CompareAndPick) {
  struct Case {
    const char* source;
    const char* mold;
  } cases[] = {
      {"1.2.3 < 1.2.4", "true"},
      {"1.2.3 = 1.2.3.0", "true"},
      {"strict-equal? 1.2.3 1.2.3.0", "true"},
      {"1.2.3 = 1.2.3.1", "false"},
      {"1.2.3.4 > 1.2.3", "true"},
      {"2.0.0 > 1.255.255", "true"},
      {"1.2.3 = 1x2", "false"},
      {"pick 1.2.3 2", "2"},
      {"length? 1.2.3.4", "4"},
      {"length? 1.2.3.4.5.6.7.8.9.10.11.12", "12"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.mold) << c.source;
  EXPECT_EQ(eval_error("1.2.3 < 1x2"), Err::script_invalid_compare);
  // pick counts from 1 up to the length, so 0 and 4 both fail on three bytes.
  EXPECT_EQ(eval_error("pick 1.2.3 4"), Err::script_out_of_range);
  EXPECT_EQ(eval_error("pick 1.2.3 0"), Err::script_out_of_range);
}

TEST_F(TupleTest, Reverse) {
  struct Case {
    const char* source;
    const char* mold;
  } cases[] = {
      {"reverse 1.2.3.4", "4.3.2.1"},
      {"reverse/skip 1.2.3.4.5.6 2", "5.6.3.4.1.2"},
      {"reverse/skip 1.2.3.4.5.6 3", "4.5.6.1.2.3"},
      {"reverse/part 1.2.3.4 2", "2.1.3.4"},
      {"reverse/part 1.2.3.4 9", "4.3.2.1"},
      {"reverse/part/skip 1.2.3.4.5.6 4 2", "3.4.1.2.5.6"},
      {"reverse/skip 1.2.3.4 4", "1.2.3.4"},
      {"reverse/part 1.2.3 0", "1.2.3"},
  };
  // /skip reverses records, so 1.2|3.4|5.6 becomes 5.6|3.4|1.2. /part counts bytes and is clamped,
  // so 9 acts as 4. Part 4 with skip 2 reverses 1.2|3.4 and leaves 5.6.
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.mold) << c.source;

  struct ErrorCase {
    const char* source;
    Err error;
  } errors[] = {
      {"reverse/part 1.2.3 -1", Err::script_out_of_range},
      {"reverse/part 1.2.3 \"a\"", Err::script_invalid_refine_arg},
      {"reverse/skip 1.2.3 0", Err::script_out_of_range},
      {"reverse/skip 1.2.3 1.5", Err::script_invalid_refine_arg},
      {"reverse/skip 1.2.3.4 3", Err::script_invalid_refine_arg},
      {"reverse/part/skip 1.2.3.4 2 3", Err::script_invalid_refine_arg},
  };
  // The skip must divide the length, so 3 into 4 fails, and the part must be a multiple of the
  // skip.
  for (const ErrorCase& c : errors) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

TEST_F(TupleTest, PathStep) {
  Cell* t = eval("1.2.3.4.5");
  EXPECT_EQ(mold(path_step(t, cells::make_integer(2), nullptr)), "2");

  struct Case {
    int32_t index;
    Cell value;
    const char* mold;
  } cases[] = {
      {2, cells::make_integer(300), "1.255.3.4.5"},
      {3, cells::make_integer(-5), "1.2.0.4.5"},
      {5, cells::make_integer(9), "1.2.3.4.9"},
      // none cuts the tuple before the index, never below three bytes.
      {5, cells::none_value, "1.2.3.4"},
      {4, cells::none_value, "1.2.3"},
      {2, cells::none_value, "1.0.0"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps sets and cuts from carrying over. The step answers the value
    // given, while 300 is stored as 255.
    Cell* u = stack::push(*t);
    EXPECT_EQ(mold(path_step(u, cells::make_integer(c.index), &c.value)), mold(c.value));
    EXPECT_EQ(mold(*u), c.mold) << c.index;
  }
  // Bytes cut away are zero, past the new length too.
  Cell* u = stack::push(*t);
  path_step(u, cells::make_integer(2), &cells::none_value);
  // After cutting at 2, every slot from index 1 up to the maximum is zero, beyond the kept three
  // bytes too.
  for (int i = 1; i < tuple::kMaxLength; ++i) EXPECT_EQ(tuple::bytes(*u)[i], 0) << i;

  Cell text = *eval("\"a\"");
  Cell one = cells::make_integer(1);
  EXPECT_EQ(error_of([&] { path_step(t, word::load("x"), nullptr); }), Err::script_invalid_type);
  EXPECT_EQ(error_of([&] { path_step(t, cells::make_integer(6), nullptr); }), Err::script_out_of_range);
  EXPECT_EQ(error_of([&] { path_step(t, cells::make_integer(6), &one); }), Err::script_out_of_range);
  EXPECT_EQ(error_of([&] { path_step(t, cells::make_integer(1), &text); }), Err::script_invalid_type);

  // Static so the lambda, which captures nothing, can still write it.
  static int32_t reported_index;
  reported_index = 0;
  // The hook is module state; it is restored at the end so later tests see the saved one.
  auto saved = tuple::hooks.report_set_path;
  tuple::hooks.report_set_path = [](const Cell*, const Cell*, int32_t index, int32_t) { reported_index = index; };
  Cell* holder = eval("[1.2.3]");
  Cell* v = stack::push(*t);
  // With a holder and owner_check set, the hook receives the 1-based index that was set.
  path_step(v, cells::make_integer(3), &one, holder, true);
  EXPECT_EQ(reported_index, 3);
  tuple::hooks.report_set_path = saved;
}

TEST_F(TupleTest, Random) {
  EXPECT_EQ(mold(*eval("random/seed 9.9.9 random 255.255.255.255")),
            mold(*eval("random/seed 9.9.9 random 255.255.255.255")));
  for (int i = 0; i < 50; ++i) {
    // Each random byte stays within the matching argument byte, so 0 forces 0, and the length is
    // kept.
    Cell r = *eval("random 0.1.2.255");
    const uint8_t* b = tuple::bytes(r);
    EXPECT_EQ(tuple::length(r), 4);
    EXPECT_EQ(b[0], 0);
    EXPECT_LE(b[1], 1);
    EXPECT_LE(b[2], 2);
  }
  EXPECT_EQ(type_of(*eval("random/seed 1.2.3")), T_unset);
}

TEST_F(TupleTest, Constructors) {
  int32_t values[] = {1, 300, -4, 7};
  // Bytes clamp, so 300 becomes 255 and -4 becomes 0. A count of one still gives three bytes.
  EXPECT_EQ(mold(*tuple::push_from_integers(4, values)), "1.255.0.7");
  EXPECT_EQ(mold(*tuple::push_from_integers(1, values)), "1.0.0");
  // The packed word is read low byte first, so 0x04030201 gives 1.2.3.4.
  EXPECT_EQ(mold(*tuple::push(4, 0x04030201, 0, 0)), "1.2.3.4");
  EXPECT_TRUE(tuple::all_zero(*eval("0.0.0.0")));
  EXPECT_FALSE(tuple::all_zero(*eval("0.0.0.1")));

  Cell t = *eval("1.2.3");
  // poke_byte indexes from 1 and clamps 256 to 255; index 0 raises.
  tuple::poke_byte(&t, 3, cells::make_integer(256));
  EXPECT_EQ(mold(t), "1.2.255");
  EXPECT_EQ(error_of([&] { tuple::poke_byte(&t, 0, cells::make_integer(1)); }), Err::script_out_of_range);
  // The length field keeps the header's other bits.
  set_new_line(t, true);
  tuple::set_length(t, 7);
  EXPECT_TRUE(new_line_before(t));
  EXPECT_EQ(tuple::length(t), 7);
  EXPECT_EQ(type_of(t), T_tuple);
}

}  // namespace
