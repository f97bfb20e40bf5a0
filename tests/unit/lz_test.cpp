// The LZ codec: round trips through the encoder, hand-built payloads for
// each decoder rule, and corrupt or truncated payloads that must answer
// null without reading or writing out of bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/lz.h"

using namespace kiv;

namespace {

using Bytes = std::vector<uint8_t>;

// ok tells whether decompress answered a buffer; data stays empty when it did not.
struct Decoded {
  bool ok = false;
  Bytes data;
};

// Runs the decoder and copies its output into a vector so the library's buffer can be freed at
// once. The size reported through the out parameter decides how many bytes are kept.
Decoded decode(const Bytes& payload) {
  Decoded d;
  uint32_t size = 0xDEADBEEF;
  uint8_t* out = lz::decompress(payload.data(), payload.size(), &size);
  // A null answer means the payload was refused, so d is returned not-ok and empty.
  if (!out) return d;
  d.ok = true;
  d.data.assign(out, out + size);
  lz::free_buffer(out);
  return d;
}

// Compresses [input] into a buffer of its own size; empty on -1.
Bytes encode(const Bytes& input) {
  // The output has only the input's room, so a payload that would not fit makes compress answer
  // -1. This is what lets the round-trip test demand a payload no larger than its input.
  Bytes out(input.size());
  int32_t n = lz::compress(input.data(), static_cast<int32_t>(input.size()), out.data());
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// Writes v little-endian into b[at] to b[at+3]. b must already be that long, because it indexes
// rather than appends.
void put_le32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads four little-endian bytes. The top byte is widened to uint32_t before its shift, so bit 31
// never lands in a signed int.
uint32_t get_le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Builds payloads item by item, for decoder cases the encoder never makes.
class PayloadBuilder {
 public:
  // Reserves 8 bytes for the header that build fills in: the byte count after the header, then the
  // uncompressed size.
  PayloadBuilder() : bytes_(8, 0) {}

  PayloadBuilder& chunk(uint32_t n) {
    // flush makes the length field start on a byte boundary, and the items after it start in a
    // fresh byte.
    flush();
    bytes_.resize(bytes_.size() + 4);
    put_le32(bytes_, bytes_.size() - 4, n);
    return *this;
  }
  PayloadBuilder& literal(uint8_t byte) {
    // A literal is a 0 flag bit followed by the byte's 8 bits, low bit first.
    bits(1, 0);
    bits(8, byte);
    return *this;
  }
  // A match of L + 3 bytes from D + 1 back.
  PayloadBuilder& match(uint32_t l, uint32_t d) {
    // After a 1 flag bit comes a prefix code for l, with shorter codes for smaller lengths. For
    // example, l = 563 takes bits(5, 0) and then 511 in 9 bits, which is the longest length, a
    // 566-byte match.
    bits(1, 1);
    if (l < 4) { bits(1, 1); bits(2, l); }
    else if (l < 8) { bits(2, 0b10); bits(2, l - 4); }
    else if (l < 12) { bits(3, 0b100); bits(2, l - 8); }
    else if (l < 20) { bits(4, 0b1000); bits(3, l - 12); }
    else if (l < 52) { bits(5, 0b10000); bits(5, l - 20); }
    else { bits(5, 0); bits(9, l - 52); }
    // Distances under 8 take 4 zero bits and 3 bits of d. A larger d writes k - 2 in 4 bits, where
    // k is the index of its top bit, and then the k bits below that top bit. For example, d = 15
    // gives k = 3, code 1, then 7 in 3 bits.
    if (d < 8) {
      bits(4, 0);
      bits(3, d);
    } else {
      int k = 31 - __builtin_clz(d);
      bits(4, static_cast<uint32_t>(k - 2));
      bits(k, d - (1u << k));
    }
    return *this;
  }
  // Finishes with the header; [total] defaults to the bytes the items make.
  Bytes build(int64_t total = -1) {
    // The first header word counts every byte after the 8-byte header. The second is total, or the
    // produced_ sum built up through count() when total is negative.
    flush();
    put_le32(bytes_, 0, static_cast<uint32_t>(bytes_.size() - 8));
    put_le32(bytes_, 4, total < 0 ? produced_ : static_cast<uint32_t>(total));
    return bytes_;
  }
  // The builder does not track output itself, so callers add the bytes each item yields; build
  // uses that sum as the default uncompressed size.
  PayloadBuilder& count(uint32_t n) {
    produced_ += n;
    return *this;
  }

 private:
  // Packs the low count bits of value least significant first, opening a new zeroed byte whenever
  // the bit count reaches a byte boundary.
  void bits(int count, uint32_t value) {
    for (int i = 0; i < count; ++i) {
      if (nbits_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(1u << (nbits_ % 8));
      ++nbits_;
    }
  }
  // Resetting the counter makes the next bit open a new byte, which leaves any partial byte padded
  // with zeros.
  void flush() { nbits_ = 0; }

  Bytes bytes_;
  size_t nbits_ = 0;
  uint32_t produced_ = 0;
};

// Word-repeating text from the fixed seed 7, cut to exactly n bytes, so every run gets the same
// compressible input.
Bytes text_input(size_t n) {
  static const std::string words[] = {"series ", "block ", "value ", "context ", "the ", "word ", "[", "]", "\n"};
  std::mt19937 rng(7);
  Bytes out;
  while (out.size() < n) {
    const std::string& w = words[rng() % 9];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

// Seeded noise that compresses poorly; the seed keeps each case repeatable.
Bytes random_input(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace

// Each input must shrink or stay the same size, carry a header giving the payload length and the
// input size, and decode back byte for byte. The cases sit on both sides of kMaxChunk and include
// repeated noise, both adjacent and far apart.
TEST(LzRoundTrip, DecodesBackToTheInput) {
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"128 zeros", Bytes(128, 0)},
      {"text 129", text_input(129)},
      {"text 10000", text_input(10000)},
      {"period 7", [] { Bytes b(5000); for (size_t i = 0; i < b.size(); ++i) b[i] = "abcdefg"[i % 7]; return b; }()},
      {"exactly one chunk", text_input(lz::kMaxChunk)},
      {"one chunk and a byte", text_input(lz::kMaxChunk + 1)},
      {"random prefix, repeated tail", [] { Bytes b = random_input(3000, 1); b.insert(b.end(), b.begin(), b.end()); return b; }()},
      {"far repeat", [] {
         // The same noise appears before and after 250000 bytes of text, so any match for the
         // second copy has to reach back past all the text.
         Bytes noise = random_input(5000, 2), b = noise, text = text_input(250000);
         b.insert(b.end(), text.begin(), text.end());
         b.insert(b.end(), noise.begin(), noise.end());
         return b; }()},
  };
  for (const auto& c : cases) {
    Bytes payload = encode(c.input);
    ASSERT_FALSE(payload.empty()) << c.name;
    EXPECT_LE(payload.size(), c.input.size()) << c.name;
    EXPECT_EQ(get_le32(payload, 0), payload.size() - 8) << c.name;
    EXPECT_EQ(get_le32(payload, 4), c.input.size()) << c.name;
    Decoded d = decode(payload);
    ASSERT_TRUE(d.ok) << c.name;
    EXPECT_TRUE(d.data == c.input) << c.name;
  }
}

TEST(LzRoundTrip, FourMegabytesOfZerosMakeFourSmallChunks) {
  Bytes zeros(4 * lz::kMaxChunk, 0);
  Bytes payload = encode(zeros);
  ASSERT_FALSE(payload.empty());
  // One literal, then matches of 566 bytes at distance 1 (22 bits each).
  size_t per_chunk = 4 + (9 + (lz::kMaxChunk / lz::kMaxMatch + 1) * 22 + 7) / 8;
  EXPECT_LE(payload.size(), 8 + 4 * per_chunk);
  // The first chunk holds the first megabyte.
  EXPECT_EQ(get_le32(payload, 8), lz::kMaxChunk);
  Decoded d = decode(payload);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.data == zeros);
}

// 127 zeros are refused, while 128 compress in the round-trip cases, so 128 bytes is the least
// input compress accepts. Noise that will not shrink is refused as well.
TEST(LzCompress, RefusesShortOrIncompressibleInput) {
  Bytes out(4096, 0xAA);
  Bytes zeros(127, 0);
  EXPECT_EQ(lz::compress(zeros.data(), 127, out.data()), -1);
  EXPECT_EQ(lz::compress(zeros.data(), 0, out.data()), -1);
  Bytes noise = random_input(4096, 3);
  EXPECT_EQ(lz::compress(noise.data(), 4096, out.data()), -1);
}

// Worked cases: "D = 0" writes x and then copies 7 bytes from 1 back, giving 8 bytes. The
// overlapping case writes ab and copies 7 bytes from 2 back, giving ababababa. A header U of 0
// allows at most 8 bytes of output, so a 9-byte chunk is refused.
TEST(LzDecompress, HandBuiltPayloads) {
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    std::string expected;
  } cases[] = {
      {"C = 0 is empty", PayloadBuilder().build(0), true, ""},
      {"chunk of 0 bytes", PayloadBuilder().chunk(0).literal('a').build(1), false, ""},
      {"chunk over 1 MiB", PayloadBuilder().chunk(lz::kMaxChunk + 1).literal('a').build(1), false, ""},
      {"literals", PayloadBuilder().chunk(3).literal('a').literal('b').literal('c').count(3).build(), true, "abc"},
      {"D = 0 repeats the last byte",
       PayloadBuilder().chunk(8).literal('x').match(4, 0).count(8).build(), true, "xxxxxxxx"},
      {"overlapping copy repeats a period",
       PayloadBuilder().chunk(9).literal('a').literal('b').match(4, 1).count(9).build(), true, "ababababa"},
      {"longest match",
       PayloadBuilder().chunk(567).literal('q').match(563, 0).count(567).build(), true, std::string(567, 'q')},
      {"far distance code",
       [] {
         PayloadBuilder b;
         // 16 bytes are written and then 4 are copied from 16 back, which appends kabc.
         b.chunk(20).literal('k');
         for (int i = 0; i < 15; ++i) b.literal(static_cast<uint8_t>('a' + i));
         return b.match(1, 15).count(20).build();
       }(),
       true, "kabcdefghijklmnokabc"},
      {"two chunks", PayloadBuilder().chunk(2).literal('h').literal('i').chunk(1).literal('!').count(3).build(), true,
       "hi!"},
      {"match before the chunk start",
       PayloadBuilder().chunk(1).literal('a').chunk(3).match(0, 0).count(4).build(), false, ""},
      {"match past the chunk end", PayloadBuilder().chunk(3).literal('a').match(0, 0).count(3).build(), false, ""},
      {"match into nothing", PayloadBuilder().chunk(3).match(0, 0).count(3).build(), false, ""},
      {"output past U + 8", PayloadBuilder().chunk(9).literal('a').match(5, 0).build(0), false, ""},
      {"output up to U + 8", PayloadBuilder().chunk(8).literal('a').match(4, 0).build(0), true, "aaaaaaaa"},
      {"items run past the payload", PayloadBuilder().chunk(5).literal('a').literal('b').build(5), false, ""},
      {"chunk length cut short", [] { Bytes b = PayloadBuilder().chunk(1).literal('a').build(); b.resize(b.size() + 2);
                                       // Two zero bytes are appended and the header length grows
                                       // to cover them, so after the first chunk the decoder finds
                                       // a chunk length field only two bytes long.
                                       put_le32(b, 0, static_cast<uint32_t>(b.size() - 8)); return b; }(),
       false, ""},
      {"U larger than C can describe", PayloadBuilder().chunk(1).literal('a').build(0x7FFFFFFF), false, ""},
  };
  // Refused cases are checked for refusal alone; the text is compared only when both the case and
  // the decoder say ok.
  for (const auto& c : cases) {
    Decoded d = decode(c.payload);
    EXPECT_EQ(d.ok, c.ok) << c.name;
    if (c.ok && d.ok) {
      EXPECT_EQ(std::string(d.data.begin(), d.data.end()), c.expected) << c.name;
    }
  }
}

TEST(LzDecompress, OutSizeIsOptional) {
  Bytes payload = PayloadBuilder().chunk(2).literal('o').literal('k').count(2).build();
  // A null size pointer still yields the output, and free_buffer is called on null too.
  uint8_t* out = lz::decompress(payload.data(), payload.size(), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::memcmp(out, "ok", 2), 0);
  lz::free_buffer(out);
  lz::free_buffer(nullptr);
}

// Null input, and any input shorter than the 8-byte header, both answer null.
TEST(LzDecompress, ShortOrMissingInputIsRefused) {
  Bytes header(7, 0);
  EXPECT_EQ(lz::decompress(nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(lz::decompress(header.data(), header.size(), nullptr), nullptr);
}

// Every truncation of a valid payload is refused when the header still
// claims the full size; with the header adjusted to the cut, the decoder
// either refuses it or yields a prefix of the input (a cut that falls
// exactly between chunks is a shorter valid payload).
TEST(LzDecompress, TruncatedPayloadsNeverOverrun) {
  Bytes input = text_input(3000);
  Bytes payload = encode(input);
  ASSERT_FALSE(payload.empty());
  for (size_t cut = 0; cut < payload.size(); ++cut) {
    Bytes truncated(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_FALSE(decode(truncated).ok) << cut;
    // Cuts of under 8 bytes have no whole header to rewrite.
    if (cut < 8) continue;
    put_le32(truncated, 0, static_cast<uint32_t>(cut - 8));
    Decoded d = decode(truncated);
    if (d.ok) {
      ASSERT_LE(d.data.size(), input.size()) << cut;
      EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), input.begin())) << cut;
    }
  }
}

// Random corruption of a valid multi-chunk payload: the decoder answers
// null or at most U + 8 bytes, and never touches memory it does not own
// (run under the sanitizer build to check the latter).
TEST(LzDecompress, CorruptPayloadsAreContained) {
  // Input spanning more than two chunks, so flips can land in chunk length fields as well as in
  // item bits.
  Bytes input = text_input(2 * lz::kMaxChunk + 5000);
  Bytes payload = encode(input);
  ASSERT_FALSE(payload.empty());
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    Bytes bad = payload;
    int flips = 1 + static_cast<int>(rng() % 4);
    // Flips one to four bits, always past the 8-byte header, so the declared sizes stay those of
    // the original payload.
    for (int f = 0; f < flips; ++f) bad[8 + rng() % (bad.size() - 8)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    Decoded d = decode(bad);
    if (d.ok) {
      EXPECT_LE(d.data.size(), input.size() + 8) << round;
    }
  }
}
