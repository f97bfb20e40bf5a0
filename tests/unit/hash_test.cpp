// Hashing core: MurmurHash3 x86-32 against published vectors, the
// finaliser, text hashing across unit widths and case, symbol names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/hash.h"

using namespace kiv;

namespace {

// Restores the process seed and the folding hook after each test.
class HashTest : public ::testing::Test {
 protected:
  // The seed is process-wide, so it is saved before each test; TearDown puts it back and clears
  // the fold hook, because a test that changed either one would otherwise alter the hashes of
  // every later test.
  void SetUp() override { saved_seed_ = hash::seed(); }
  void TearDown() override {
    hash::set_seed(saved_seed_);
    hash::set_fold_function(nullptr);
  }
  uint32_t saved_seed_ = 0;
};

// Packs code points as units of the given width, native byte order.
std::vector<uint8_t> pack_units(const std::vector<uint32_t>& cps, unsigned unit) {
  // Each code point is cut down to the width: one byte keeps the low 8 bits, two bytes keep the
  // low 16, and any other width copies all four bytes. On a little-endian host, width 4 gives the
  // UTF-32LE form that utf32_hash relies on.
  std::vector<uint8_t> out(cps.size() * unit);
  for (size_t i = 0; i < cps.size(); ++i) {
    if (unit == 1) {
      out[i] = static_cast<uint8_t>(cps[i]);
    } else if (unit == 2) {
      auto u = static_cast<uint16_t>(cps[i]);
      std::memcpy(&out[2 * i], &u, 2);
    } else {
      std::memcpy(&out[4 * i], &cps[i], 4);
    }
  }
  return out;
}

// Widens each char to one code point; callers pass ASCII text only.
std::vector<uint32_t> code_points(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// The published hash of the UTF-32LE form of the text.
uint32_t utf32_hash(const std::vector<uint32_t>& cps) { return hash::murmur3(pack_units(cps, 4).data(), cps.size() * 4); }

}  // namespace

// Covers empty data under three seeds, every tail length from four bytes down to one, and inputs
// longer than one 4-byte block, each with an explicit seed.
TEST_F(HashTest, Murmur3MatchesPublishedVectors) {
  struct Case {
    std::string data;
    uint32_t seed;
    uint32_t expected;
  } cases[] = {
      {"", 0, 0x00000000},
      {"", 1, 0x514E28B7},
      {"", 0xFFFFFFFF, 0x81F16F39},
      {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
      {std::string("\0\0\0", 3), 0, 0x85F0B427},
      {std::string("\0\0", 2), 0, 0x30F4C306},
      {std::string("\0", 1), 0, 0x514E28B7},
      {"\xFF\xFF\xFF\xFF", 0, 0x76293B50},
      {"\x21\x43\x65\x87", 0, 0xF55B516B},
      {"\x21\x43\x65\x87", 0x5082EDEE, 0x2362F9DE},
      {"\x21\x43\x65", 0, 0x7E4A8634},
      {"\x21\x43", 0, 0xA0F7B07A},
      {"\x21", 0, 0x72661CF4},
      {"aaaa", 0x9747B28C, 0x5A97808A},
      {"aaa", 0x9747B28C, 0x283E0130},
      {"aa", 0x9747B28C, 0x5D211726},
      {"a", 0x9747B28C, 0x7FA09EA6},
      {"abcd", 0x9747B28C, 0xF0478627},
      {"abc", 0x9747B28C, 0xC84A62DD},
      {"ab", 0x9747B28C, 0x74875592},
      {"abc", 0, 0xB3DD93FA},
      {"Hello, world!", 0x9747B28C, 0x24884CBA},
      {"\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80", 0x9747B28C, 0xD58063C1},
      {std::string(256, 'a'), 0x9747B28C, 0x37405BDC},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0, 0xEE925B90},
      {"The quick brown fox jumps over the lazy dog", 0x9747B28C, 0x2FA826CD},
  };
  for (const auto& c : cases) {
    // murmur3_seeded takes its seed as an argument, so these results do not depend on the process
    // seed.
    EXPECT_EQ(hash::murmur3_seeded(c.data.data(), c.data.size(), c.seed), c.expected)
        << "\"" << c.data << "\" seed " << std::hex << c.seed;
  }
}

TEST_F(HashTest, ProcessSeedIsUsedAndSettable) {
  hash::set_seed(0x9747B28C);
  EXPECT_EQ(hash::seed(), 0x9747B28Cu);
  // murmur3 uses the process seed: with seed 0x9747B28C it gives the same value as the seeded
  // table entry for this text.
  EXPECT_EQ(hash::murmur3("Hello, world!", 13), 0x24884CBAu);
  hash::set_seed(0x0059460C);
  // After a second set_seed the unseeded call follows the new seed, so the seed is read on each
  // call.
  EXPECT_EQ(hash::murmur3("Hello, world!", 13), hash::murmur3_seeded("Hello, world!", 13, 0x0059460C));
}

TEST_F(HashTest, Mix32IsTheMurmurFinaliser) {
  // The hash of empty data is the finaliser of the seed alone.
  EXPECT_EQ(hash::mix32(0), 0u);
  EXPECT_EQ(hash::mix32(1), 0x514E28B7u);
  EXPECT_EQ(hash::mix32(0xFFFFFFFF), 0x81F16F39u);
  // hash_int hashes the integer's 32-bit pattern: -1 is 0xFFFFFFFF, so it gives mix32(0xFFFFFFFF).
  EXPECT_EQ(hash::hash_int(-1), 0x81F16F39u);
}

TEST_F(HashTest, TextHashesAlikeInEveryUnitWidth) {
  struct Case {
    std::vector<uint32_t> cps;
    std::vector<unsigned> units;  // the widths that can hold the text
  } cases[] = {
      {{}, {1, 2, 4}},
      {code_points("abc"), {1, 2, 4}},
      {code_points("Hello, world!"), {1, 2, 4}},
      {{0xE9, 'x', 0xFF}, {1, 2, 4}},
      {{0x3C0, 'A', 0x4E2D}, {2, 4}},
      {{0x1F600, 'z'}, {4}},
  };
  // With flag 0 the expected hash uses the code points upper-cased by fold_upper; with
  // kCaseSensitive it uses them unchanged.
  for (int flag : {0, hash::kCaseSensitive}) {
    for (const auto& c : cases) {
      for (unsigned unit : c.units) {
        auto data = pack_units(c.cps, unit);
        auto folded = c.cps;
        if (flag != hash::kCaseSensitive)
          for (auto& cp : folded) cp = hash::fold_upper(cp);
        // hash_units takes a count of units, not bytes, so one length serves every width. For
        // example, with flag 0, 'abc' in one-byte units must hash as the 12 bytes of 'ABC' in
        // four-byte units.
        EXPECT_EQ(hash::hash_units(data.data(), c.cps.size(), unit, flag), utf32_hash(folded))
            << "unit " << unit << " flag " << flag << " length " << c.cps.size();
      }
    }
  }
}

TEST_F(HashTest, CaseFlagOneAloneIsCaseSensitive) {
  auto hash_of = [](const std::string& s, int flag) { return hash::hash_units(s.data(), s.size(), 1, flag); };
  // Only the exact value kCaseSensitive turns folding off; 0, 2, -1 and 255 all fold.
  for (int flag : {0, 2, -1, 255}) {
    EXPECT_EQ(hash_of("abc", flag), hash_of("ABC", flag)) << flag;
    EXPECT_EQ(hash_of("aBc", flag), hash_of("ABC", flag)) << flag;
  }
  EXPECT_NE(hash_of("abc", hash::kCaseSensitive), hash_of("ABC", hash::kCaseSensitive));
  EXPECT_NE(hash_of("aBc", hash::kCaseSensitive), hash_of("abc", hash::kCaseSensitive));
  // Letters differ from their neighbours outside a-z: '@' and '`' are not folded.
  EXPECT_NE(hash_of("`", 0), hash_of("@", 0));
  // '{' and '[' are 0x20 apart like 'a' and 'A', yet they stay distinct: the default folding
  // touches a-z only.
  EXPECT_NE(hash_of("{", 0), hash_of("[", 0));
}

TEST_F(HashTest, FoldHookReplacesAsciiFolding) {
  const uint8_t lower[] = {0xE9};  // é
  const uint8_t upper[] = {0xC9};  // É
  // With the default folding, 0xE9 and 0xC9 hash apart.
  EXPECT_NE(hash::hash_units(lower, 1, 1, 0), hash::hash_units(upper, 1, 1, 0));

  hash::set_fold_function([](uint32_t cp) -> uint32_t {
    // Lowers a-z, and 0xE0 to 0xFE except 0xF7, by 0x20; for example 0xE9 becomes 0xC9.
    if ((cp >= 'a' && cp <= 'z') || (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7)) return cp - 0x20;
    return cp;
  });
  EXPECT_EQ(hash::hash_units(lower, 1, 1, 0), hash::hash_units(upper, 1, 1, 0));
  // The hook applies only when folding: the case-sensitive flag still keeps the two bytes apart.
  EXPECT_NE(hash::hash_units(lower, 1, 1, hash::kCaseSensitive), hash::hash_units(upper, 1, 1, hash::kCaseSensitive));

  hash::set_fold_function(nullptr);
  // Clearing the hook restores ASCII-only folding, both in hash_units and in fold_upper.
  EXPECT_NE(hash::hash_units(lower, 1, 1, 0), hash::hash_units(upper, 1, 1, 0));
  EXPECT_EQ(hash::fold_upper('q'), static_cast<uint32_t>('Q'));
}

TEST_F(HashTest, SymbolNamesFoldAsciiOnly) {
  // Each name hashes as its ASCII-lowered bytes; lengths 1 to 9 cover every
  // tail length of the block loop.
  const char* names[] = {"A", "Fo", "Foo", "FOOD", "Hello", "MiXeD_", "Z-Y-X-W", "abcdEFGH", "@[`{AZaz"};
  // The expected hash lowers only A-Z and then hashes with the process seed; in '@[`{AZaz' only
  // 'A' and 'Z' change.
  for (const char* name : names) {
    std::string lowered(name);
    for (char& ch : lowered)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 0x20);
    EXPECT_EQ(hash::hash_symbol_name(name, std::strlen(name)), hash::murmur3(lowered.data(), lowered.size())) << name;
  }
  EXPECT_EQ(hash::hash_symbol_name("Foo", 3), hash::hash_symbol_name("foo", 3));
  // é is C3 A9 and É is C3 89 in UTF-8: non-ASCII letters keep their case.
  EXPECT_NE(hash::hash_symbol_name("\xC3\xA9", 2), hash::hash_symbol_name("\xC3\x89", 2));
}
