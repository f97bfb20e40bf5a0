// binary!: conversion of values into bytes, append/insert/change of byte
// runs, the byte range of poke, comparison, trimming, the bitwise
// operations, the hexadecimal text form and the parse engine's byte tests.
#include "runtime/datatypes/binary.h"

#include <algorithm>
#include <string>

#include "runtime/core/datatype.h"

#include "runtime/datatypes/bitset.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

// Test fixture that evaluates Kiv source. Its two helpers build the hexadecimal text of counting
// bytes, which the text-form tests use as both input and expected output.
class BinaryTest : public kiv::testing::EvalTest {
 protected:
  // "#{...}" source of the bytes 0, 1, 2 ... n - 1.
  static std::string counting(int n) {
    // For example, counting(3) gives "#{" followed by the digits of the bytes 0, 1 and 2, then
    // "}". Evaluating that source yields a binary of exactly those bytes.
    std::string s = "#{";
    for (int i = 0; i < n; ++i) s += string::byte_to_hex(static_cast<uint8_t>(i));
    return s + "}";
  }
  // Gives the bare digits of bytes from..to-1, without the braces. This lets an expected
  // multi-line mold be put together line by line: hex_of(32, 40) is the second data line of a
  // 40-byte mold.
  static std::string hex_of(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += string::byte_to_hex(static_cast<uint8_t>(i));
    return s;
  }
};

// One table row: Kiv source and the mold its result must give.
struct SourceCase {
  const char* source;
  const char* expected;
};

}  // namespace

// Integers become four big-endian bytes (1 gives 00000001, -1 gives FFFFFFFF), and 1.0 becomes its
// eight IEEE 754 bytes. Chars and strings are encoded as UTF-8 (é gives C3A9), a tuple gives one
// byte per part, and series start at their current position. A block is converted element by
// element, while make with a number gives an empty binary.
TEST_F(BinaryTest, ToBinary) {
  const SourceCase cases[] = {
      {"to binary! 1", "#{00000001}"},
      {"to binary! -1", "#{FFFFFFFF}"},
      {"to binary! 1.0", "#{3FF0000000000000}"},
      {"to binary! #\"\u00e9\"", "#{C3A9}"},
      {"to binary! #\"A\"", "#{41}"},
      {"to binary! 1.2.3", "#{010203}"},
      {"to binary! \"a\u00e9\"", "#{61C3A9}"},
      {"to binary! next \"abc\"", "#{6263}"},
      {"to binary! %ab", "#{6162}"},
      {"to binary! #ABcd", "#{ABCD}"},
      {"to binary! [1 \"ab\" #\"c\" #{FF} [2]]", "#{01616263FF02}"},
      {"to binary! next #{010203}", "#{0203}"},
      {"to binary! make bitset! \"a\"", "#{00000000000000000000000040}"},
      {"make binary! \"ab\"", "#{6162}"},
      {"make binary! 10", "#{}"},
      {"make binary! 2.5", "#{}"},
  };
  // Streaming the source into the failure message names the failing case.
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
}

// Poking the result must not show up in b, so the conversion cannot share b's bytes.
TEST_F(BinaryTest, ToBinaryCopiesItsSource) {
  eval("b: #{0102} c: to binary! b poke c 1 255");
  EXPECT_EQ(eval_mold("b"), "#{0102}");
}

// A non-hex issue and one with an odd digit count are refused as invalid data. Unsupported types
// are refused as bad to arguments, and 256 in a block is out of byte range.
TEST_F(BinaryTest, ConversionErrors) {
  const struct {
    const char* source;
    Err error;
  } cases[] = {
      {"to binary! none", Err::script_bad_to_arg},
      {"to binary! 'word", Err::script_bad_to_arg},
      {"to binary! #XYZ", Err::script_invalid_data},
      {"to binary! #ABC", Err::script_invalid_data},  // an odd digit count would lose a digit
      {"to binary! [1 foo]", Err::script_bad_to_arg},
      {"to binary! [256]", Err::script_invalid_arg},
      {"make binary! -1", Err::script_out_of_range},
  };
  // Each source must raise exactly the listed error.
  for (const auto& c : cases) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

// An integer is stored as one byte when it lies in -128..255, and negative values wrap: -1 gives
// FF and -128 gives 80. Append answers the head, while insert answers the position just past what
// it inserted. For example, insert at index 2 of #{0102} with two bytes answers index 4.
TEST_F(BinaryTest, AppendAndInsert) {
  const SourceCase cases[] = {
      {"append #{01} 255", "#{01FF}"},
      {"append #{01} -1", "#{01FF}"},
      {"append #{01} -128", "#{0180}"},
      {"append #{01} #\"\u00e9\"", "#{01C3A9}"},
      {"append #{} \"ab\"", "#{6162}"},
      {"append #{} 1.2.3", "#{010203}"},
      {"append #{} [1 #{0203} \"d\"]", "#{01020364}"},
      {"append #{} []", "#{}"},
      {"append next #{0102} #{03}", "#{010203}"},  // append answers the head
      {"append/dup #{00} #{0102} 3", "#{00010201020102}"},
      {"append/part #{} \"abcd\" 2", "#{6162}"},
      {"append/part #{} [1 2 3] 2", "#{0102}"},        // elements without /only
      {"append/part/only #{} [#{0102} #{0304}] 3", "#{010203}"},  // bytes with /only
      {"insert #{0102} #{FF}", "#{0102}"},             // just past the inserted bytes
      {"head insert next #{0102} #{FFEE}", "#{01FFEE02}"},
      {"index? insert next #{0102} #{FFEE}", "4"},
      {"head insert/dup #{01} 2 3", "#{02020201}"},
      {"insert tail #{01} 2", "#{}"},
      {"head insert tail #{01} 2", "#{0102}"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
}

// The source is read as it was before the change. Inserting b at next b therefore puts 01 02
// between the original 01 and 02, and does not copy bytes that the insertion has already moved.
TEST_F(BinaryTest, InsertIntoItself) {
  EXPECT_EQ(eval_mold("b: #{0102} head insert next b b"), "#{01010202}");
  EXPECT_EQ(eval_mold("b: #{0102} append b b"), "#{01020102}");
}

// The binary starts with a capacity of 1 and gets 200 appends of two bytes each, 400 bytes in all.
// Checking the last four bytes, taken from offset 396, shows that the data survived every
// reallocation.
TEST_F(BinaryTest, AppendGrowsPastManyCapacities) {
  eval("b: make binary! 1 repeat i 200 [append b #{0102}]");
  EXPECT_EQ(eval_mold("length? b"), "400");
  EXPECT_EQ(eval_mold("copy/part skip b 396 4"), "#{01020102}");
}

// 256 and -129 lie outside -128..255. A float is refused by append, although change accepts one as
// formed text (see Change).
TEST_F(BinaryTest, AppendRefusals) {
  const struct {
    const char* source;
    Err error;
  } cases[] = {
      {"append #{} 256", Err::script_invalid_arg},
      {"append #{} -129", Err::script_invalid_arg},
      {"append #{} 'word", Err::script_bad_to_arg},
      {"append #{} 1.5", Err::script_bad_to_arg},
      {"insert #{} [1 none]", Err::script_bad_to_arg},
  };
  // Each source must raise exactly the listed error.
  for (const auto& c : cases) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
  // A refused value leaves the binary as it was.
  EXPECT_EQ(eval_mold("b: #{01} try [append b [2 300]] b"), "#{01}");
}

// Change answers the position just past the new bytes. /part 1 replaces one byte with two
// (FFEE0203), and a part past the end replaces everything to the tail. Changing b with next b
// gives 02030404: the source's three bytes overwrite the first three and the 04 stays. Changing
// next b with b makes the binary longer.
TEST_F(BinaryTest, Change) {
  const SourceCase cases[] = {
      {"head change #{010203} #{FF}", "#{FF0203}"},
      {"change #{010203} #{FF}", "#{0203}"},  // just past the new bytes
      {"head change #{010203} 'ab", "#{616203}"},  // other values give their formed text
      {"head change #{010203} 1.5", "#{312E35}"},
      {"head change/part #{010203} #{FFEE} 1", "#{FFEE0203}"},
      {"head change/part #{010203} #{FF} 5", "#{FF}"},
      {"head change/dup #{010203} #{FF} 2", "#{FFFF03}"},
      {"head change next #{0102} #{AABBCC}", "#{01AABBCC}"},
      {"head change tail #{01} #{02}", "#{0102}"},
      {"b: #{01020304} head change b next b", "#{02030404}"},
      {"b: #{01020304} head change next b b", "#{0101020304}"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
  // Change applies the same byte range check as append.
  EXPECT_EQ(eval_error("change #{01} 256"), Err::script_invalid_arg);
}

// poke and path setting store one byte, with the range check of append.
TEST_F(BinaryTest, PokeChecksTheByteRange) {
  // A char counts as its code point, so #"A" stores 41. Path setting b/2: goes through the same
  // store as poke, and pick and paths answer the byte as an integer.
  const SourceCase cases[] = {
      {"b: #{0000} poke b 1 255 b", "#{FF00}"},
      {"b: #{0000} poke b 2 -1 b", "#{00FF}"},
      {"b: #{0000} poke b 1 -128 b", "#{8000}"},
      {"b: #{0000} poke b 1 #\"A\" b", "#{4100}"},
      {"b: #{0000} b/2: 7 b", "#{0007}"},
      {"pick #{01FF} 2", "255"},
      {"b: #{01FF} b/1", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
  const char* refused[] = {"poke #{00} 1 256", "poke #{00} 1 -129", "poke #{00} 1 #\"\u0100\"",
                           "poke #{00} 1 \"a\"", "b: #{00} b/1: 300"};
  // A char of 256 is past the byte range, and a string is never a single byte, so every one of
  // these sources raises invalid_arg.
  for (const char* source : refused) EXPECT_EQ(eval_error(source), Err::script_invalid_arg) << source;
  // The refused poke must leave the binary as it was.
  EXPECT_EQ(eval_mold("b: #{00} try [poke b 1 256] b"), "#{00}");
}

// Bytes are compared one at a time: a shorter binary that is a prefix of the other orders first
// (#{01} < #{0100}), and otherwise the first byte that differs decides (#{02} > #{0100}). equal?
// with a string answers false, but < with a string raises an error. same? compares identity, and
// strict-equal? compares from the current positions.
TEST_F(BinaryTest, Compare) {
  const SourceCase cases[] = {
      {"#{01} = #{0100}", "false"},
      {"#{01} < #{0100}", "true"},
      {"#{02} > #{0100}", "true"},
      {"#{0102} = #{0102}", "true"},
      {"#{} = #{}", "true"},
      {"#{FF} > #{01}", "true"},  // bytes are unsigned
      {"equal? #{61} \"a\"", "false"},
      {"b: #{0102} same? b b", "true"},
      {"same? #{0102} #{0102}", "false"},
      {"b: #{0102} equal? next b next b", "true"},
      {"strict-equal? #{0102} next #{000102}", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
  // Ordering against a string is refused.
  EXPECT_EQ(eval_error("#{01} < \"a\""), Err::script_invalid_compare);
}

// With no refinement, zero bytes are trimmed from both ends. Only bytes from the value's position
// onward are trimmed: in next #{00000100} the first 00 stays and 00 01 00 becomes 01. /with gives
// the bytes to remove, either as a binary or as an integer, and /all removes them anywhere, not
// just at the ends.
TEST_F(BinaryTest, Trim) {
  const SourceCase cases[] = {
      {"trim #{0000010200}", "#{0102}"},
      {"trim/head #{0000010200}", "#{010200}"},
      {"trim/tail #{0000010200}", "#{00000102}"},
      {"trim/head/tail #{0000010200}", "#{0102}"},
      {"trim #{000000}", "#{}"},
      {"head trim next #{00000100}", "#{0001}"},  // from the head only
      {"trim/all #{00010002}", "#{0102}"},
      {"trim/with #{01020301} #{01}", "#{0203}"},
      {"trim/all/with #{01020301} 2", "#{010301}"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
  // /auto and /lines are not done for binary!.
  EXPECT_EQ(eval_error("trim/auto #{00}"), Err::internal_not_done);
  EXPECT_EQ(eval_error("trim/lines #{00}"), Err::internal_not_done);
}

// The result is as long as the longer operand, and the shorter one acts as if padded with zero
// bytes. For example, and~ #{FF0F} #{0F} gives 0F&FF = 0F, then 0F&00 = 00. Operands are read from
// their positions, so or~ next #{00F0} #{0F} gives FF.
TEST_F(BinaryTest, BitwiseAndComplement) {
  const SourceCase cases[] = {
      {"and~ #{FF0F} #{0F}", "#{0F00}"},
      {"or~ #{FF0F} #{0F}", "#{FF0F}"},
      {"xor~ #{FF0F} #{0F}", "#{F00F}"},
      {"and~ #{0F} #{FF0F}", "#{0F00}"},
      {"or~ next #{00F0} #{0F}", "#{FF}"},
      {"and~ #{} #{}", "#{}"},
      {"complement #{00F0}", "#{FF0F}"},
      {"b: #{0000} complement next b b", "#{00FF}"},  // in place, from the head
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
  // The second operand must be a binary.
  EXPECT_EQ(eval_error("and~ #{01} 1"), Err::script_invalid_arg);
  EXPECT_EQ(eval_error("or~ #{01} \"a\""), Err::script_invalid_arg);
}

// These actions come from string! and work on bytes. select answers the byte after a match as an
// integer, and take answers the first byte.
TEST_F(BinaryTest, InheritedSeriesActions) {
  const SourceCase cases[] = {
      {"length? next #{010203}", "2"},
      {"copy/part next #{01020304} 2", "#{0203}"},
      {"find #{01020304} #{0304}", "#{0304}"},
      {"select #{010203} 2", "3"},
      {"take #{0102}", "1"},
      {"head remove next #{010203}", "#{0103}"},
      {"head reverse #{010203}", "#{030201}"},
      {"sort #{030102}", "#{010203}"},
      {"index? tail #{0102}", "3"},
      {"clear next #{010203}", "#{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
  // put and the arithmetic actions are not binary!'s.
  EXPECT_EQ(eval_error("add #{01} #{01}"), Err::script_expect_arg);
}

// Mold starts at the value's current position. A binary of 30 bytes or fewer stays on one line. A
// longer one starts on a new line indented by four spaces and breaks after every 32 bytes.
TEST_F(BinaryTest, TextForm) {
  EXPECT_EQ(eval_mold("#{0102FF}"), "#{0102FF}");
  EXPECT_EQ(mold(*eval("next #{0102FF}")), "#{02FF}");
  EXPECT_EQ(form(*eval("#{0102}")), "#{0102}");
  EXPECT_EQ(eval_mold("#{}"), "#{}");
  // Up to 30 bytes stay on one line.
  EXPECT_EQ(eval_mold(counting(30)), counting(30));
  // More start on a new line, break after every 32 bytes, and close on
  // the starting indentation.
  EXPECT_EQ(eval_mold(counting(31)), "#{\n    " + hex_of(0, 31) + "\n}");
  EXPECT_EQ(eval_mold(counting(40)), "#{\n    " + hex_of(0, 32) + "\n    " + hex_of(32, 40) + "\n}");
  // With exactly 32 bytes the break after the 32nd byte comes before the brace. The brace
  // therefore follows that new line's indentation, unlike the 31-byte case, where it sits at the
  // start of its own line.
  EXPECT_EQ(eval_mold(counting(32)), "#{\n    " + hex_of(0, 32) + "\n    }");
  // At an indentation level the data goes one level deeper.
  Cell* buffer = string::push_new(16);
  // The last argument is the indentation level. At level 1 the data lines carry eight spaces and
  // the closing brace carries four.
  binary::mold(eval(counting(31)), buffer, false, false, false, nullptr, actions::kNoLimit, 1);
  EXPECT_EQ(string::to_utf8(*buffer), "#{\n        " + hex_of(0, 31) + "\n    }");
  // form writes the same text as mold.
  EXPECT_EQ(form(*eval(counting(31))), "#{\n    " + hex_of(0, 31) + "\n}");
}

// These cases use the options of mold_new and mold directly. A limit counts characters and cuts
// the text anywhere, even inside the data: 7 leaves "#{", a newline and four spaces, and 6 leaves
// "#{0102".
TEST_F(BinaryTest, TextFormRefinements) {
  Cell* long_one = eval(counting(40));
  // mold_new reads its value from a stack slot, so the binary is pushed first.
  Cell* slot = stack::push(*long_one);
  // With the third flag set, all 40 bytes stay on one line; setting the first flag as well also
  // drops the braces.
  EXPECT_EQ(string::to_utf8(*actions::mold_new(slot, false, false, true)), "#{" + hex_of(0, 40) + "}");
  EXPECT_EQ(string::to_utf8(*actions::mold_new(slot, true, false, true)), hex_of(0, 40));
  EXPECT_EQ(string::to_utf8(*actions::mold_new(slot, false, false, false, 7)), "#{\n    ");
  EXPECT_EQ(mold(*eval("#{0102030405}"), false, 6), "#{0102");
}

// Each change reports to the owner twice, before and after, each time with an index and a count.
// For example, appending #{03} to #{0102} reports "append 2 -1" and then "appended 2 1": the count
// is -1 before the change and 1 after. trim next #{01000200} reports index 1 and count 3 both
// times.
TEST_F(BinaryTest, ReportsChangesToTheOwner) {
  const struct {
    const char* source;
    std::vector<std::string> reports;
  } cases[] = {
      {"append #{0102} #{03}", {"append 2 -1", "appended 2 1"}},
      {"insert next #{0102} #{0304}", {"insert 1 -1", "inserted 1 1"}},
      {"change/part #{010203} #{FF} 2", {"change 0 2", "changed 0 1"}},
      {"trim next #{01000200}", {"trim 1 3", "trimmed 1 3"}},
      {"poke #{0102} 2 5", {"poke 1 1", "poked 1 1"}},
  };
  for (const auto& c : cases) {
    // The case is loaded as a block and run only after record_reports, so that only its evaluation
    // is recorded.
    Cell* code = eval("[" + std::string(c.source) + "]");
    record_reports();
    stack::NativeFrame frame;
    interp::eval_block(*code, false);
    frame.close();
    // Clearing the hook keeps the next cases and tests from recording.
    ownership::set_check_hook(nullptr);
    EXPECT_EQ(reports(), c.reports) << c.source;
  }
}

// The byte-level tests that the parse engine runs at a binary's head.
TEST_F(BinaryTest, ParseByteTests) {
  // next skips the 00, so the tests at the head see 61 62 63.
  Cell* input = eval("next #{00616263}");
  const struct {
    const char* pattern;
    int op;
    int32_t expected;
  } cases[] = {
      {"#{6162}", kEqual, 0},   {"\"ab\"", kEqual, 0},      {"#{62}", kEqual, 1},
      {"#\"a\"", kEqual, 0},    {"#\"b\"", kEqual, 1},      {"#{}", kEqual, 0},
      {"#{}", kStrictEqual, 0}, {"#{}", kFindEqual, 0},     {"#{}", kNotEqual, 1},
      {"#{61626364}", kEqual, 1},  // longer than the input
      {"1", kEqual, kNotComparable},
  };
  // An answer of 0 means the pattern matches at the head and 1 means it does not. An empty pattern
  // matches under kEqual, kStrictEqual and kFindEqual but not under kNotEqual. A pattern longer
  // than the input gives 1, and an integer pattern is not comparable.
  for (const auto& c : cases) {
    Cell* pattern = eval(c.pattern);
    EXPECT_EQ(binary::compare_bytes(*input, *pattern, c.op, true), c.expected) << c.pattern << " op " << c.op;
  }
  // head_in_bitset tests only the byte at the head. Bitset "a" stores 13 bytes, bits 0..103, so FF
  // lies past its stored bits: it is a member of the complemented set and not of the normal one.
  // At the tail there is no byte, so the answer is false.
  Cell* set = eval("make bitset! \"a\"");
  Cell* other = eval("make bitset! \"b\"");
  Cell* not_set = eval("make bitset! [not \"b\"]");
  EXPECT_TRUE(binary::head_in_bitset(*input, *set));
  EXPECT_FALSE(binary::head_in_bitset(*input, *other));
  EXPECT_TRUE(binary::head_in_bitset(*eval("#{FF}"), *not_set));  // past the stored bits
  EXPECT_FALSE(binary::head_in_bitset(*eval("#{FF}"), *set));
  EXPECT_FALSE(binary::head_in_bitset(*eval("tail #{61}"), *set));
}

// load gives 010203, append adds 0102, and inserting 03 at index 1 gives 01 03 02 03 01 02. Once
// the head is set to 2 by data1, the length, head pointer and byte_at all count from there: 4
// bytes, the byte 02, and the byte 03 at offset 1.
TEST_F(BinaryTest, MemoryHelpers) {
  const uint8_t bytes[] = {1, 2, 3};
  Cell* b = binary::load(bytes, 3);
  binary::append_bytes(b, bytes, 2);
  binary::insert_bytes(b, 1, bytes + 2, 1);
  EXPECT_EQ(mold(*b), "#{010302030102}");
  b->data1 = 2;
  EXPECT_EQ(binary::byte_length(*b), 4u);
  EXPECT_EQ(*binary::head_pointer(*b), 2);
  EXPECT_EQ(binary::byte_at(*b, 1), 3);
  Cell* block = eval("copy []");
  // load_in adds the new binary to the block as one value.
  binary::load_in(bytes, 1, block);
  EXPECT_EQ(mold(*block), "[#{01}]");
  // -1 wraps to 255, while 256 is refused with invalid_arg.
  EXPECT_EQ(binary::value_to_byte(cells::make_integer(-1)), 255);
  EXPECT_EQ(error_of([] { binary::value_to_byte(cells::make_integer(256)); }), Err::script_invalid_arg);
}

// binary!'s row: its own slots, string!'s where it inherits, none else.
TEST_F(BinaryTest, ActionTable) {
  // A slot of binary!'s own must be set and must differ from string!'s. An inherited slot must
  // equal string!'s, and every other slot must be empty.
  const std::vector<int> own = {A_to,  A_form,   A_mold,   A_compare, A_and_t, A_complement,
                                A_or_t, A_xor_t, A_append, A_change,  A_insert, A_trim};
  std::vector<int> inherited = {A_make, A_random, A_reflect, A_eval_path, A_at, A_back, A_modify};
  // These ranges rely on the action numbers being consecutive from the first to the last named
  // action.
  for (int a = A_clear; a <= A_index_q; ++a) inherited.push_back(a);
  for (int a = A_length_q; a <= A_poke; ++a) inherited.push_back(a);
  for (int a = A_remove; a <= A_take; ++a) inherited.push_back(a);
  auto in = [](const std::vector<int>& list, int a) { return std::find(list.begin(), list.end(), a) != list.end(); };
  for (int a = 1; a <= kActionCount; ++a) {
    void* slot = datatype::action_slot(T_binary, a);
    void* parent = datatype::action_slot(T_string, a);
    if (in(own, a)) EXPECT_TRUE(slot && slot != parent) << datatype::action_name(a);
    else if (in(inherited, a)) EXPECT_EQ(slot, parent) << datatype::action_name(a);
    else EXPECT_EQ(slot, nullptr) << datatype::action_name(a);
  }
}
