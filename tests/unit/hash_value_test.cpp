// Value hashing: text across unit widths, case and head positions; words
// and symbols by name; fixed hashes; identity hashing of series; the byte
// ranges taken from scalar payloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/hash_value.h"
#include "runtime/core/memory.h"
#include "runtime/core/symbol.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

class HashValueTest : public kiv::testing::RuntimeTest {
 protected:
  // A string value holding [cps] in a buffer of [unit]-byte units, with its
  // head at [head].
  static Cell text(const std::vector<uint32_t>& cps, uint32_t unit, int32_t head = 0, TypeId type = T_string) {
    memory::Node n = memory::alloc_codepoints(static_cast<uint32_t>(cps.size()) + 1, unit);
    memory::SeriesBuffer* b = memory::buffer_of(n);
    for (size_t i = 0; i < cps.size(); ++i) std::memcpy(b->data() + i * unit, &cps[i], unit);
    b->tail = static_cast<uint32_t>(cps.size() * unit);
    Cell c;
    set_series(c, type, n, head);
    stack::push(c);
    return c;
  }
  static std::vector<uint32_t> cps(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }
  static uint32_t h(const Cell& c, int flag = 0) { return hashing::hash_value(c, flag); }
};

}  // namespace

TEST_F(HashValueTest, TextHashesByCodePointsFoldedUnlessCaseSensitive) {
  Cell abc1 = text(cps("abc"), 1);
  Cell abc2 = text(cps("abc"), 2);
  Cell abc4 = text(cps("abc"), 4);
  Cell upper = text(cps("ABC"), 1);
  Cell mixed = text(cps("aBc"), 4);
  for (const Cell* c : {&abc2, &abc4, &upper, &mixed}) EXPECT_EQ(h(*c), h(abc1));
  EXPECT_EQ(h(abc4, 1), h(abc1, 1));
  EXPECT_NE(h(upper, 1), h(abc1, 1));
  EXPECT_NE(h(mixed, 1), h(abc1, 1));
  // Any flag other than 1 folds.
  EXPECT_EQ(h(upper, 2), h(abc1, 0));

  // The whole string family hashes alike.
  for (TypeId t : {T_file, T_url, T_tag, T_email, T_ref}) EXPECT_EQ(h(text(cps("abc"), 1, 0, t)), h(abc1)) << t;
  // The hash equals the published hash of the upper-cased UTF-32LE text.
  std::vector<uint32_t> utf32 = cps("ABC");
  EXPECT_EQ(h(abc1), hash::murmur3(utf32.data(), 12));
}

TEST_F(HashValueTest, OneByteTextFoldsLikeWiderText) {
  // One-byte text is folded four bytes at a time: the bytes next to the
  // letters ('@' '[' '`' '{', DEL), a non-ASCII byte inside or after a
  // group of four or among the bytes after the last group, and every
  // length around the group size; every ASCII code once, each through its
  // own entry of the table of blocks.
  std::vector<uint32_t> all_ascii;
  for (uint32_t c = 0; c < 128; ++c) all_ascii.push_back(c);
  const std::vector<std::vector<uint32_t>> texts = {
      cps("@AZ["), cps("`az{"), cps("aZ`{@"), cps("zzzzzzzz"), cps("Mixed Case Key!"), cps("\x7F~_^"),
      {'a', 'b', 0xE9, 'c'}, {'a', 'b', 'c', 'd', 0xE9}, {'a', 'b', 'c', 'd', 'e', 0xE9, 'f'}, {0xFF, 'q'},
      cps("abcdefg"), {}, all_ascii};
  for (const auto& t : texts) {
    std::vector<uint32_t> upper = t;
    for (auto& cp : upper) cp = hash::fold_upper(cp);
    Cell one = text(t, 1);
    EXPECT_EQ(h(one), h(text(t, 4))) << t.size();
    EXPECT_EQ(h(one), hash::murmur3(upper.data(), upper.size() * 4)) << t.size();
    EXPECT_EQ(h(one), hashing::hash_text(memory::buffer_of(series_node(one))->data(), static_cast<uint32_t>(t.size()), 1));
  }
}

TEST_F(HashValueTest, TextHashesFromItsHead) {
  Cell whole = text(cps("xyabc"), 1, 2);
  EXPECT_EQ(h(whole), h(text(cps("abc"), 1)));
  // A head at or past the tail hashes as empty text.
  Cell empty = text({}, 1);
  EXPECT_EQ(h(text(cps("abc"), 1, 3)), h(empty));
  EXPECT_EQ(h(text(cps("abc"), 1, 9)), h(empty));
  EXPECT_EQ(h(text(cps("abc"), 1, -1)), h(text(cps("abc"), 1)));
}

TEST_F(HashValueTest, WordsHashByCanonicalSymbolAndSymbolsByLoweredName) {
  uint32_t foo = symbol::make("hvfoo");
  uint32_t big = symbol::make("HVFOO");
  uint32_t other = symbol::make("hvbar");
  ASSERT_EQ(symbol::resolve(big), foo);
  for (TypeId t : {T_word, T_set_word, T_lit_word, T_get_word, T_refinement, T_issue}) {
    EXPECT_EQ(h(Cell{t, 0, big, 7}), hash::mix32(foo)) << t;
    EXPECT_EQ(h(Cell{t, 0, foo, 0}), h(Cell{T_word, 99, big, 3})) << t;
  }
  EXPECT_NE(h(Cell{T_word, 0, other, 0}), h(Cell{T_word, 0, foo, 0}));

  EXPECT_EQ(h(*symbol::cell(foo)), h(*symbol::cell(big)));
  EXPECT_EQ(h(*symbol::cell(foo)), hash::murmur3("hvfoo", 5));
  // Only ASCII letters are lowered: é (C3 A9) and É (C3 89) differ.
  uint32_t small_e = symbol::make("caf\xC3\xA9");
  uint32_t capital_e = symbol::make("CAF\xC3\x89");
  EXPECT_NE(h(*symbol::cell(small_e)), h(*symbol::cell(capital_e)));
}

TEST_F(HashValueTest, FixedAndPayloadHashes) {
  struct Case {
    const char* what;
    Cell value;
    uint32_t expected;
  };
  Cell f = cells::make_float(1.5);
  uint32_t w12[2] = {1, 2};
  uint32_t w123[3] = {1, 2, 3};
  std::vector<Case> cases = {
      {"none", cells::none_value, 0xFFFFFFFF},
      {"unset", cells::unset_value, 0xFFFFFFFE},
      {"integer", cells::make_integer(-5), hash::mix32(static_cast<uint32_t>(-5))},
      {"char", Cell{T_char_, 0, 'a', 0}, hash::mix32('a')},
      {"float", f, hash::hash_double(1.5)},
      {"percent", Cell{T_percent, 0, f.data2, f.data3}, hash::hash_double(1.5)},
      {"pair", Cell{T_pair, 9, 1, 2}, hash::murmur3(w12, 8)},
      {"point2D", Cell{T_point2d, 1, 2, 9}, hash::murmur3(w12, 8)},
      {"point3D", Cell{T_point3d, 1, 2, 3}, hash::murmur3(w123, 12)},
      {"date", Cell{T_date, 1, 2, 3}, hash::murmur3(w123, 12)},
      {"logic", cells::true_value, hash::mix32(1)},
      {"datatype", cells::make_datatype(T_block), hash::mix32(T_block)},
      {"object", Cell{T_object, 77, 1, 2}, hash::mix32(77)},
      {"native", Cell{T_native, 1, 2, 55}, hash::mix32(55)},
      {"map", Cell{T_map, 1, 66, 2}, hash::mix32(66)},
      {"bitset", Cell{T_bitset, 1, 2, 3}, 0},
      {"vector", Cell{T_vector, 1, 2, 3}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(h(c.value), c.expected) << c.what;
  // Flags in the header do not change a payload hash.
  Cell flagged = cells::make_integer(-5);
  flagged.header |= kNewLineFlag;
  EXPECT_EQ(h(flagged), hash::mix32(static_cast<uint32_t>(-5)));
}

TEST_F(HashValueTest, MoneyKeepsOnlyTypeAndSignFromTheHeader) {
  Cell plus{T_money, 0x01020304, 5, 6};
  Cell flagged = plus;
  flagged.header |= kNewLineFlag | (1u << 20);
  Cell minus = plus;
  minus.header |= 1u << 14;
  EXPECT_EQ(h(plus), h(flagged));
  EXPECT_NE(h(plus), h(minus));
  EXPECT_EQ(h(plus), hash::murmur3(&plus, 16));
}

TEST_F(HashValueTest, TupleHashesOnlyItsLength) {
  auto tuple = [](uint32_t length, uint32_t w1, uint32_t w2) { return Cell{T_tuple | (length << 19), w1, w2, 0}; };
  // 1.2.3 with garbage past its three bytes.
  EXPECT_EQ(h(tuple(3, 0x00030201, 0)), h(tuple(3, 0xFF030201, 0x12345678)));
  EXPECT_NE(h(tuple(3, 0x00030201, 0)), h(tuple(4, 0x00030201, 0)));
  uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(h(tuple(3, 0x00030201, 0)), hash::murmur3(bytes, 3));
}

TEST_F(HashValueTest, SeriesHashByIdentityAndBinaryByContents) {
  memory::Node a = memory::alloc_cells(4);
  memory::Node b = memory::alloc_cells(4);
  Cell block_a{T_block, 0, a, 0};
  stack::push(block_a);
  stack::push(Cell{T_block, 0, b, 0});
  EXPECT_NE(h(block_a), h(Cell{T_block, 0, b, 0}));
  EXPECT_NE(h(block_a), h(Cell{T_block, 1, a, 0}));
  EXPECT_EQ(h(block_a), h(Cell{T_paren, 0, a, 99}));
  uint32_t words[2] = {0, a};
  EXPECT_EQ(h(block_a), hash::murmur3(words, 8));

  Cell bin1 = text({1, 2, 3, 4}, 1, 1, T_binary);
  Cell bin2 = text({2, 3, 4}, 1, 0, T_binary);
  EXPECT_EQ(h(bin1), h(bin2));
  uint8_t bytes[3] = {2, 3, 4};
  EXPECT_EQ(h(bin1), hash::murmur3(bytes, 3));
}

TEST_F(HashValueTest, IdentityHashedTypes) {
  for (TypeId t : {T_block, T_paren, T_path, T_lit_path, T_set_path, T_get_path, T_hash, T_image, T_event, T_map,
                   T_native, T_action, T_op, T_function, T_port, T_error, T_object})
    EXPECT_TRUE(hashing::identity_hashed(t)) << t;
  for (TypeId t : {T_integer, T_string, T_word, T_symbol, T_float_, T_none, T_binary, T_tuple, T_date, T_typeset})
    EXPECT_FALSE(hashing::identity_hashed(t)) << t;
}
