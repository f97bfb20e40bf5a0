// The base-2, base-16, base-58 and base-64 codecs: encoding, decoding with
// blanks and comments, invalid text, and text of every character width.
#include "runtime/datatypes/base_codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kiv;

namespace {

// Text of [unit]-byte characters (little-endian) holding [text]'s code
// points, one per char32_t.
std::vector<uint8_t> widen(std::u32string_view text, uint32_t unit) {
  std::vector<uint8_t> out;
  for (char32_t c : text)
    for (uint32_t i = 0; i < unit; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(c) >> (8 * i)));
  return out;
}

std::u32string ascii(std::string_view s) { return std::u32string(s.begin(), s.end()); }

// Decodes at every unit that can hold the text; answers the bytes, or
// "FAIL" when the text is invalid (the same at every unit).
std::string decoded(int base, std::u32string_view text) {
  std::string answer;
  for (uint32_t unit : {1u, 2u, 4u}) {
    bool fits = true;
    for (char32_t c : text) fits = fits && (unit == 4 || c < (1u << (8 * unit)));
    if (!fits) continue;
    std::vector<uint8_t> chars = widen(text, unit);
    std::vector<uint8_t> out{0xEE};  // decoders replace what is there
    bool ok = base_codecs::decode(base, chars.data(), static_cast<uint32_t>(text.size()), unit, out);
    std::string got = ok ? std::string(out.begin(), out.end()) : "FAIL";
    if (unit == 1 || answer.empty()) answer = got;
    EXPECT_EQ(got, answer) << "unit " << unit;
  }
  return answer;
}

std::string encoded(int base, std::string_view bytes) {
  int64_t room = base_codecs::encoded_room(base, static_cast<uint32_t>(bytes.size()));
  std::vector<uint8_t> out(static_cast<size_t>(room) + 1, 0xEE);
  uint8_t* end = base_codecs::encode(base, out.data(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                     static_cast<uint32_t>(bytes.size()));
  EXPECT_LE(end - out.data(), room);
  return std::string(out.data(), end);
}

const std::string kBin3("\0\0\1", 3);

}  // namespace

TEST(BaseCodecs, Decode) {
  struct Case {
    int base;
    const char* text;
    std::string bytes;
  } cases[] = {
      {2, "01000001", "A"},
      {2, "0100 0001", "A"},
      {2, "01000001 ; bits\n01000010", "AB"},
      {2, "0100", "FAIL"},  // a partial byte
      {2, "0102", "FAIL"},
      {16, "48 65 6C", "Hel"},
      {16, "48656c6C", "Hell"},
      {16, "41;comment\n42", "AB"},
      {16, "41 ; comment to the end", "A"},
      {16, "4G", "FAIL"},
      {16, "ABC", "FAIL"},  // a lone digit would be lost
      {58, "112", kBin3},
      {58, "1", std::string(1, '\0')},
      {58, "2", std::string(1, '\1')},
      {58, "5Q", std::string(1, '\xFF')},
      {58, "11 2", kBin3},
      {58, "0", "FAIL"},
      {58, "1I", "FAIL"},
      {64, "QUJD", "ABC"},
      {64, "QUI=", "AB"},
      {64, "QQ==", "A"},
      {64, "QQ==QUJD", "A"},  // nothing after the padding counts
      {64, "QUJD\nRA==", "ABCD"},
      {64, "QUJD'RA==", "ABCD"},
      {64, "QUJDRA", "ABCD"},  // unpadded: the last two characters still give a byte
      {64, "QUJDREU", "ABCDE"},
      {64, "QUJDR", "FAIL"},   // one character holds no whole byte
      {64, "Q===", "FAIL"},
      {64, "=", "FAIL"},
      {64, "QU*D", "FAIL"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.base, ascii(c.text)), c.bytes) << c.base << " " << c.text;
  for (int base : {2, 16, 58, 64}) EXPECT_EQ(decoded(base, U""), "") << base;
}

TEST(BaseCodecs, CharactersBeyondAsciiFail) {
  // Not reduced to their low 7 bits, and not an early end of the text.
  EXPECT_EQ(decoded(16, U"\u00C1"), "FAIL");   // low 7 bits: "A"
  EXPECT_EQ(decoded(16, U"4\u0131"), "FAIL");  // low byte: "1"
  EXPECT_EQ(decoded(58, U"2\u00E9"), "FAIL");
  EXPECT_EQ(decoded(64, U"QUJD\u00C1"), "FAIL");
  EXPECT_EQ(decoded(64, U"QUJD\U0001F600"), "FAIL");
  EXPECT_EQ(decoded(2, U"0100000\u0131"), "FAIL");
}

TEST(BaseCodecs, Encode) {
  struct Case {
    int base;
    std::string bytes;
    const char* text;
  } cases[] = {
      {2, "A", "01000001"},
      {2, "\x80\x01", "1000000000000001"},
      {16, "\x01\xAB\xff", "01ABFF"},
      {58, kBin3, "112"},
      {58, std::string(1, '\0'), "1"},
      {58, "\xFF", "5Q"},
      {58, "Hello World!", "2NEpo7TZRRrLZSi2U"},
      {64, "ABC", "QUJD"},
      {64, "ABCD", "QUJDRA=="},
      {64, "ABCDE", "QUJDREU="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.base, c.bytes), c.text) << c.base << " " << c.text;
    EXPECT_EQ(decoded(c.base, ascii(c.text)), c.bytes) << c.base << " " << c.text;
  }
  for (int base : {2, 16, 58, 64}) EXPECT_EQ(encoded(base, ""), "") << base;
}

TEST(BaseCodecs, RoundTripOfEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (int base : {2, 16, 58, 64})
    EXPECT_EQ(decoded(base, ascii(encoded(base, all))), all) << base;
}

TEST(BaseCodecs, EncodedRoom) {
  EXPECT_EQ(base_codecs::encoded_room(64, 3), 3 / 3 * 4 + 5);
  EXPECT_EQ(base_codecs::encoded_room(58, 10), 20);
  EXPECT_EQ(base_codecs::encoded_room(16, 64), 128 + 2 + 32);
  EXPECT_EQ(base_codecs::encoded_room(2, 16), 128 + 4 + 4);
  EXPECT_EQ(base_codecs::encoded_room(2, 0x10000000u), -1);  // beyond 32 bits
  EXPECT_EQ(base_codecs::encoded_room(64, 0xFFFFFFFFu), -1);
  EXPECT_EQ(base_codecs::encoded_room(10, 1), -1);
  EXPECT_FALSE(base_codecs::supported(10));
}
