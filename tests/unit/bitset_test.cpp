// bitset!: the specification language of make and to, membership tests
// and changes on normal and complemented bitsets, the bitwise and set
// operations, comparison by members and the text form.
#include "runtime/datatypes/bitset.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "runtime/core/datatype.h"

#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

// Test fixture that evaluates Kiv source, with nothing added.
class BitsetTest : public kiv::testing::EvalTest {};

// One table row: Kiv source and the mold its result must give.
struct SourceCase {
  const char* source;
  const char* expected;
};

// One table row: Kiv source and the error it must raise.
struct ErrorCase {
  const char* source;
  Err error;
};

}  // namespace

// Bit n lies in byte n>>3 under mask 80h>>(n&7). For example, #"a" is 97: byte 12, mask 40, so 13
// bytes in all. [0 7 8] sets 80 and 01 in byte 0 and 80 in byte 1. A number of bits rounds up to
// whole bytes (10 gives 2). A float in a block is truncated ([3.7] sets bit 3). An empty string or
// block still stores one byte, whereas make with 0 stores none.
TEST_F(BitsetTest, MakeFromSpecs) {
  const SourceCase cases[] = {
      // Bit n is byte n >> 3, mask 80h >> (n & 7).
      {"make bitset! \"a\"", "make bitset! #{00000000000000000000000040}"},
      {"make bitset! #\"^@\"", "make bitset! #{80}"},
      {"make bitset! [0 7 8]", "make bitset! #{8180}"},
      {"make bitset! 10", "make bitset! #{0000}"},
      {"make bitset! 0", "make bitset! #{}"},
      {"make bitset! 9.9", "make bitset! #{0000}"},
      {"make bitset! [3.7]", "make bitset! #{10}"},
      {"make bitset! \"\"", "make bitset! #{00}"},
      {"make bitset! []", "make bitset! #{00}"},
      {"make bitset! [#\"a\" - #\"c\"]", "make bitset! #{00000000000000000000000070}"},
      {"make bitset! [1 - 3 \"^A\" [6]]", "make bitset! #{72}"},
      {"make bitset! next \"ba\"", "make bitset! #{00000000000000000000000040}"},
      {"make bitset! #{F0}", "make bitset! #{F0}"},
      {"make bitset! next #{00F0}", "make bitset! #{F0}"},
      {"make bitset! [not \"a\"]", "make bitset! [not #{00000000000000000000000040}]"},
      {"make bitset! [not #{0F}]", "make bitset! [not #{0F}]"},
      {"make bitset! [not]", "make bitset! [not #{00}]"},
      {"make bitset! make bitset! [1]", "make bitset! #{40}"},
      {"to bitset! \"a\"", "make bitset! #{00000000000000000000000040}"},
      {"to bitset! [not 1]", "make bitset! [not #{40}]"},
  };
  // Each source must mold to exactly the listed text.
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
}

// A range must ascend, and it needs an end of the same kind as its start: a char range cannot end
// on an integer. Negative bits are out of range, a binary inside a spec block is not done, and to
// refuses a bare number of bits.
TEST_F(BitsetTest, SpecErrors) {
  const ErrorCase cases[] = {
      {"make bitset! -1", Err::script_out_of_range},
      {"make bitset! [-1]", Err::script_out_of_range},
      {"make bitset! [#\"c\" - #\"a\"]", Err::script_past_end},
      {"make bitset! [1 -]", Err::script_past_end},
      {"make bitset! [1 - \"a\"]", Err::script_past_end},
      {"make bitset! [#\"a\" - 99]", Err::script_invalid_arg},
      {"make bitset! [#{01}]", Err::internal_not_done},
      {"make bitset! none", Err::script_bad_make_arg},
      {"make bitset! [a]", Err::script_bad_make_arg},
      {"to bitset! 10", Err::script_bad_to_arg},
      {"to bitset! [1.2.3]", Err::script_bad_to_arg},
      {"append make bitset! 8 'a", Err::script_invalid_arg},
      {"pick make bitset! 8 none", Err::script_invalid_arg},
  };
  // Each source must raise exactly the listed error.
  for (const auto& c : cases) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

// The spec includes 200, so s stores 26 bytes (208 bits). A string or block is a member only if
// every char or bit in it is. A bit past the stored bits, or a negative one, is a member of a
// complemented bitset and not of a normal one. find answers true or none.
TEST_F(BitsetTest, Membership) {
  eval("s: make bitset! [#\"a\" - #\"c\" 200] n: make bitset! [not \"a\"]");
  const SourceCase cases[] = {
      {"pick s #\"b\"", "true"},
      {"pick s 98", "true"},
      {"pick s #\"d\"", "false"},
      {"pick s 100000", "false"},
      {"pick s -1", "false"},
      {"pick s \"cab\"", "true"},
      {"pick s \"cad\"", "false"},
      {"pick s [#\"a\" - #\"c\" 200]", "true"},
      {"pick s [#\"a\" - #\"d\"]", "false"},
      {"find s #\"a\"", "true"},
      {"find s #\"z\"", "none"},
      {"s/200", "true"},
      {"s/#\"z\"", "false"},
      {"pick n 97", "false"},
      {"pick n 98", "true"},
      {"pick n 100000", "true"},
      {"pick n -5", "true"},
      {"pick n [98 - 100000]", "true"},
      // A character past the stored bits does not end the test early.
      {"pick n \"^(1000)a\"", "false"},
      {"length? s", "208"},
      {"length? make bitset! 10", "16"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
  // Only integer and char paths select a bit; a word path raises invalid_type.
  EXPECT_EQ(eval_error("s/foo"), Err::script_invalid_type);
}

// Poke sets a bit with true or a nonzero number, and clears it with false, zero, 0.0 or none. s/9:
// true sets bit 9, which is 40 in byte 1. Appending 200 grows a normal bitset to 26 bytes, but a
// complemented one stays at one byte because 200 already counts as a member.
TEST_F(BitsetTest, Changes) {
  const SourceCase cases[] = {
      {"s: make bitset! 8 poke s 5 true s", "make bitset! #{04}"},
      {"s: make bitset! [5] poke s 5 false s", "make bitset! #{00}"},
      {"s: make bitset! 8 poke s 5 1 s", "make bitset! #{04}"},
      {"s: make bitset! [5] poke s 5 0 s", "make bitset! #{00}"},
      {"s: make bitset! [5] poke s 5 0.0 s", "make bitset! #{00}"},
      {"s: make bitset! [5] poke s 5 none s", "make bitset! #{00}"},
      {"s: make bitset! 8 s/9: true s", "make bitset! #{0040}"},
      {"poke make bitset! 8 1 true", "true"},
      // Adding grows a normal bitset; a complemented one already has it.
      {"length? append make bitset! 8 200", "208"},
      {"length? append make bitset! [not #{00}] 200", "8"},
      {"append make bitset! 8 [#\"^A\" - #\"^C\"]", "make bitset! #{70}"},
      {"insert make bitset! 8 \"^@\"", "make bitset! #{80}"},
      // Removing from a complemented bitset grows it; a normal one needs not.
      {"s: make bitset! [not #{00}] remove/key s 20 s", "make bitset! [not #{00}]"},
      {"s: make bitset! [1 2] remove/key s 2 s", "make bitset! #{40}"},
      {"s: make bitset! [1 2] remove/key s 500 length? s", "8"},
      {"clear make bitset! [1 2]", "make bitset! #{00}"},
      {"clear make bitset! [not 1 2]", "make bitset! [not #{00}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
  // remove without /key has no bit to remove and raises missing_arg.
  EXPECT_EQ(eval_error("remove make bitset! 8"), Err::script_missing_arg);
}

// Every integer of a string or range is handled on its own: one past the
// stored bits never stops the others from being added or removed.
TEST_F(BitsetTest, StringsAndRangesPastTheStoredBits) {
  // The first three cases add to a complemented bitset, where 4096 or a range end past the stored
  // bits must not stop "a" from being added, nor grow the bitset past its one byte. The last two
  // remove from "a", and clearing bit 97 keeps all 13 stored bytes even though 5000 lies far past
  // them.
  const SourceCase cases[] = {
      {"s: make bitset! [not \"a\"] append s \"^(1000)a\" pick s #\"a\"", "true"},
      {"s: make bitset! [not \"a\"] append s [#\"a\" - #\"^(1000)\"] pick s #\"a\"", "true"},
      {"s: make bitset! [not #{00}] append s [0 - 100] length? s", "8"},
      {"s: make bitset! \"a\" remove/key s \"^(1000)a\" pick s #\"a\"", "false"},
      {"s: make bitset! \"a\" remove/key s [90 - 5000] s", "make bitset! #{00000000000000000000000000}"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
}

// a is the single byte F0 and b is 0F0F. and~ and intersect give as many bytes as the shorter
// operand (and~ of 16 and 32 bits gives 2 bytes), while or~, union and exclude give the longer
// operand's. complement only sets the not flag, and negate clears it again.
TEST_F(BitsetTest, BitwiseAndSetOperations) {
  eval("a: make bitset! #{F0} b: make bitset! #{0F0F}");
  const SourceCase cases[] = {
      {"and~ make bitset! 16 make bitset! 32", "make bitset! #{0000}"},
      {"or~ make bitset! 16 make bitset! 32", "make bitset! #{00000000}"},
      {"and~ a b", "make bitset! #{00}"},
      {"or~ a b", "make bitset! #{FF0F}"},
      {"xor~ a b", "make bitset! #{FF0F}"},
      {"union a b", "make bitset! #{FF0F}"},
      {"intersect a b", "make bitset! #{0000}"},
      {"exclude b a", "make bitset! #{0F0F}"},
      {"exclude a b", "make bitset! #{F000}"},
      {"difference a b", "make bitset! #{FF0F}"},
      {"complement a", "make bitset! [not #{F0}]"},
      {"negate make bitset! [not #{F0}]", "make bitset! #{F0}"},
      {"a", "make bitset! #{F0}"},  // the operands are left as they were
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
  // Both operands must be bitsets.
  EXPECT_EQ(eval_error("and~ a 1"), Err::script_invalid_type);
  // unique is not an action of bitset!.
  EXPECT_EQ(eval_error("unique a"), Err::script_expect_arg);
}

// With complemented operands the bytes past a shorter operand and the
// complement flag combine as the members do.
TEST_F(BitsetTest, SetOperationsOnComplementedBitsets) {
  // na and nb are complemented; c and big are normal. big stores bits up to 500, beyond the other
  // operands' bytes. 100000 stands for a bit past every stored byte, which checks how the not flag
  // of the result came out.
  eval("na: make bitset! [not \"a\"] nb: make bitset! [not \"b\"] c: make bitset! \"c\" big: make bitset! [500]");
  const struct {
    const char* operation;
    const char* members;
    const char* non_members;
  } cases[] = {
      {"union na nb", "[#\"a\" #\"b\" 100000]", ""},
      {"intersect na nb", "[#\"c\" 100000]", "a"},
      {"intersect na c", "[#\"c\"]", "a"},
      {"and~ na big", "[500]", "a"},
      {"union c na", "[#\"c\" 100000]", "a"},
      {"exclude na c", "[100000]", "c"},
      {"exclude c na", "[]", "c"},
      {"difference na c", "[100000]", "c"},
      {"difference na nb", "[#\"a\" #\"b\"]", "c"},
  };
  // Members are checked with pick on a block, which must answer true. Non-members are checked with
  // find on a string of one char, which must answer none.
  for (const auto& c : cases) {
    std::string r = "r: " + std::string(c.operation);
    eval(r);
    EXPECT_EQ(eval_mold("pick r " + std::string(c.members)), "true") << c.operation;
    // An empty non_members entry skips the second check.
    if (*c.non_members) {
      EXPECT_EQ(eval_mold("find r \"" + std::string(c.non_members) + "\""), "none") << c.operation;
    }
  }
}

// Equality is by members: the stored size does not matter.
TEST_F(BitsetTest, Compare) {
  // [1] equals the same bit in a 200-bit bitset, and zero bytes equal 8 zero bits. A complemented
  // bitset does not equal the plain one with the same stored bits. A bitset never equals a string.
  const SourceCase cases[] = {
      {"(make bitset! \"a\") = (make bitset! \"a\")", "true"},
      {"(make bitset! [1]) = append make bitset! 200 1", "true"},
      {"(make bitset! 8) = make bitset! 0", "true"},
      {"(make bitset! [not #{00}]) = make bitset! [not #{0000}]", "true"},
      {"(make bitset! [not \"a\"]) = make bitset! \"a\"", "false"},
      {"(make bitset! [1]) = make bitset! [2]", "false"},
      {"(make bitset! [200]) > make bitset! [0]", "true"},
      {"(make bitset! [200]) > make bitset! [199]", "true"},
      {"(make bitset! \"a\") < make bitset! [not]", "true"},
      {"(make bitset! \"a\") = \"a\"", "false"},
      {"s: make bitset! 8 same? s s", "true"},
      {"same? make bitset! 8 make bitset! 8", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.expected) << c.source;
}

// Stored bits of a complemented bitset mark its non-members. Appending #"a" to the copy t
// therefore clears t's stored 40, while s keeps its own 40, which shows the two share no bytes.
TEST_F(BitsetTest, CopyAndOwnership) {
  EXPECT_EQ(eval_mold("s: make bitset! [not \"a\"] t: copy s append t #\"a\" s"),
            "make bitset! [not #{00000000000000000000000040}]");
  EXPECT_EQ(eval_mold("t"), "make bitset! [not #{00000000000000000000000000}]");
  // A fresh bitset has no owner.
  EXPECT_EQ(eval_mold("reflect make bitset! 8 'owned"), "none");
  EXPECT_EQ(eval_error("reflect make bitset! 8 'words"), Err::internal_not_done);

  // Every change reports index 0 and count 1, once before and once after, in the order the changes
  // run.
  record_reports();
  eval("s: make bitset! 8 poke s 1 true append s 2 insert s 3 remove/key s 2 clear s");
  EXPECT_EQ(reports(), (std::vector<std::string>{"poke 1 1", "poked 1 1", "append 0 1", "appended 0 1", "insert 0 1",
                                                 "inserted 0 1", "remove 0 1", "removed 0 1", "clear 0 1",
                                                 "cleared 0 1"}));
}

// Form writes the same make text as mold. A limit counts characters: 17 is the length of "make
// bitset! #{01", and 20 is the length of "make bitset! [not #{".
TEST_F(BitsetTest, TextFormRefinements) {
  EXPECT_EQ(form(*eval("make bitset! #{0102}")), "make bitset! #{0102}");
  EXPECT_EQ(mold(*eval("make bitset! [not #{0102}]"), true), "make bitset! [not #{0102}]");
  // A used-up /part limit stops the bytes and the closing characters.
  EXPECT_EQ(mold(*eval("make bitset! #{010203}"), false, 17), "make bitset! #{01");
  EXPECT_EQ(mold(*eval("make bitset! [not #{01}]"), false, 20), "make bitset! [not #{");
}

// "a" needs 13 bytes, so bit 104 is the first one beyond the stored bits and 103 the last one
// inside. Growing to bit 200 doubles the store to 26 bytes, and in a complemented bitset the new
// bytes still count as members.
TEST_F(BitsetTest, CSupport) {
  Cell* s = eval("make bitset! [not \"a\"]");
  EXPECT_TRUE(bitset::complemented(*s));
  EXPECT_EQ(bitset::byte_count(*s), 13u);
  EXPECT_FALSE(bitset::has_bit(*s, 97));
  EXPECT_TRUE(bitset::has_bit(*s, 1000));
  EXPECT_TRUE(bitset::beyond_stored(*s, 104));
  EXPECT_FALSE(bitset::beyond_stored(*s, 103));
  bitset::grow_to_bit(*s, 200);
  EXPECT_EQ(bitset::byte_count(*s), 26u);
  EXPECT_TRUE(bitset::has_bit(*s, 200));  // grown bytes keep the membership
  Cell* spec = eval("\"xyz\"");
  // Measuring "xyz" answers 16, since z is 122, which needs byte 15.
  EXPECT_EQ(bitset::process_spec(*spec, nullptr, bitset::SpecOp::kMeasure, bitset::Caller::kOther), 16);
}

// Only the presence of each slot is checked here; bitset! is not compared against a parent type.
TEST_F(BitsetTest, ActionTable) {
  const int own[] = {A_make,  A_reflect,    A_to,   A_form,   A_mold,   A_eval_path, A_compare, A_negate,
                     A_and_t, A_complement, A_or_t, A_xor_t,  A_append, A_clear,     A_copy,    A_find,
                     A_insert, A_length_q,  A_pick, A_poke,   A_remove, A_modify};
  for (int a = 1; a <= kActionCount; ++a) {
    bool expected = std::find(std::begin(own), std::end(own), a) != std::end(own);
    EXPECT_EQ(datatype::action_slot(T_bitset, a) != nullptr, expected) << datatype::action_name(a);
  }
}
