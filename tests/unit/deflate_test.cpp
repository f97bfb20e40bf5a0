// The deflate codec and its zlib and gzip framings, with zlib as the
// oracle: our streams must decode in zlib, zlib's streams (every level and
// strategy) must decode in ours, and hand-made streams give each result
// code of the readers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "runtime/evaluator/checksum.h"
#include "runtime/io/deflate.h"
#include "runtime/io/inflate.h"
#include "runtime/io/zframe.h"

using namespace kiv;

namespace {

using Bytes = std::vector<uint8_t>;
using Codec = int (*)(uint8_t*, size_t&, const uint8_t*, size_t);

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Seeding the Mersenne Twister makes every run give the same bytes. Each byte is the low eight
// bits of one draw, so the data has almost no repeats for a matcher to find.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Text-like bytes: words drawn from a small vocabulary.
Bytes words(size_t n, uint32_t seed) {
  // Text made only from these words has many repeated strings at short distances, so it compresses
  // well and uses length and distance codes heavily.
  static const char* vocabulary[] = {"the ", "deflate ", "stream ", "of ", "tokens ", "and ", "blocks\n", "a ",
                                     "window ", "hash ", "chain ", "lazy ", "match ", "literal ", "code "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    // The modulus 15 equals the number of entries above, so each word can be drawn; the two must
    // change together.
    const char* w = vocabulary[rng() % 15];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  // The last word is cut off so the result is exactly n bytes, even in the middle of a word.
  out.resize(n);
  return out;
}

// The first [limit] bytes of a file of this machine, empty when it is missing.
Bytes file_bytes(const char* path, size_t limit) {
  // A missing file leaves the stream failed, so the iterators read nothing and the result is
  // empty; corpus then leaves that sample out.
  std::ifstream in(path, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Runs a codec with ample room.
Bytes run(Codec codec, const Bytes& input, int* result = nullptr) {
  // Twice the input plus 1024 leaves room for the growth of incompressible data and for the
  // framing, so a result of 1 is not expected here. For example, 100,000 random bytes get 201,024
  // bytes of room.
  size_t size = input.size() * 2 + 1024;
  Bytes out(size);
  int r = codec(out.data(), size, input.data(), input.size());
  // Without a result pointer, any nonzero code fails the test. With one, the caller checks the
  // code itself.
  if (result) *result = r;
  else EXPECT_EQ(r, 0);
  // On success, size holds the bytes written. On any other result the output is empty rather than
  // full of unwritten room.
  out.resize(r == 0 ? size : 0);
  return out;
}

// Runs a decoder: measuring first, then into the exact size.
int decode(Codec codec, const Bytes& input, Bytes& out) {
  // A null output with size 0 asks the decoder only to measure. It then answers 1 and sets size to
  // the full length, or 0 for a stream that yields nothing.
  size_t size = 0;
  int r = codec(nullptr, size, input.data(), input.size());
  // Other codes mean the stream is bad, which is already found by the measuring pass, so there is
  // no second call.
  if (r != 0 && r != 1) return r;
  out.assign(size, 0);
  size_t exact = size;
  r = codec(out.data(), exact, input.data(), input.size());
  // A successful second pass must write exactly the measured length; any other count means
  // measuring and writing disagree.
  EXPECT_TRUE(r != 0 || exact == size);
  return r;
}

// zlib with a window of [window_bits] (-15 raw, 15 zlib, 31 gzip).
Bytes zlib_pack(const Bytes& input, int window_bits, int level, int strategy = Z_DEFAULT_STRATEGY) {
  // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
  z_stream z{};
  // Memory level 8 is zlib's default. Negative window bits give raw deflate, 15 adds the zlib
  // header and Adler-32 trailer, and 31 (15 + 16) adds the gzip header and CRC-32 trailer.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
  // deflateBound gives the worst case for a single Z_FINISH call, so the one call below can finish
  // the stream in this buffer.
  Bytes out(deflateBound(&z, input.size()) + 64);
  z.next_in = const_cast<uint8_t*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib's reading of a stream; false when it fails.
bool zlib_unpack(const Bytes& input, int window_bits, size_t expected, Bytes& out) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
  // One byte more than expected means output longer than the original shows up as a size mismatch
  // instead of being cut off without notice.
  out.assign(expected + 1, 0);
  z.next_in = const_cast<uint8_t*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int r = ::inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Success needs both the end of the stream and every input byte used, so bytes left after the
  // stream count as a failure.
  bool whole = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

struct Sample {
  const char* name;
  Bytes data;
};

std::vector<Sample> corpus() {
  std::vector<Sample> c = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"one byte 300 times", Bytes(300, 'x')},
      {"random 100 KB", random_bytes(100000, 1)},
      {"random 200 KB", random_bytes(200000, 2)},
      // Random bytes are one literal token each: a block ends after 16,384.
      {"random 16,383", random_bytes(16383, 3)},
      {"random 16,384", random_bytes(16384, 4)},
      {"random 16,385", random_bytes(16385, 5)},
      {"words 1 MB", words(1 << 20, 6)},
      {"zeros 1 MB", Bytes(1 << 20, 0)},
      {"two bytes", {1, 2}},
      {"three bytes", {1, 2, 3}},
  };
  // Text followed by noise makes an encoder switch from mostly matches to all literals partway
  // through.
  Bytes mixed = words(40000, 7);
  Bytes noise = random_bytes(40000, 8);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  c.push_back({"text then noise", mixed});
  // These are real files when the machine has them: a licence text and two executables. Each is
  // capped at 600,000 bytes, and absent ones are skipped, so the corpus size depends on the
  // machine.
  for (const char* path : {"/usr/share/common-licenses/GPL-3", "/bin/ls", "/usr/bin/cmake"}) {
    Bytes b = file_bytes(path, 600000);
    if (!b.empty()) c.push_back({path, b});
  }
  return c;
}

// ---- Round trips ------------------------------------------------------------------

TEST(DeflateTest, OurStreamsDecodeInZlibAndOurs) {
  // Each sample is encoded in all three framings. Each result must decode to the original bytes in
  // zlib and again in the matching decoder here.
  for (const Sample& s : corpus()) {
    SCOPED_TRACE(s.name);
    struct Case {
      Codec encode;
      Codec decode;
      int window_bits;
    } cases[] = {{deflate::compress, inflate::decompress, -15},
                 {deflate::zlib_encode, inflate::zlib_decode, 15},
                 {deflate::gzip_encode, inflate::gzip_decode, 31}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.window_bits);
      Bytes packed = run(c.encode, s.data);
      Bytes back;
      // zlib is given the original length, so its one byte of extra room catches output that is
      // too long.
      EXPECT_TRUE(zlib_unpack(packed, c.window_bits, s.data.size(), back));
      EXPECT_TRUE(back == s.data);
      // decode reassigns back to the measured size, so the comparison below sees only this
      // decoder's output.
      EXPECT_EQ(decode(c.decode, packed, back), 0);
      EXPECT_TRUE(back == s.data);
    }
  }
}

TEST(DeflateTest, ZlibStreamsOfEveryLevelAndStrategyDecodeInOurs) {
  for (const Sample& s : corpus()) {
    SCOPED_TRACE(s.name);
    Bytes back;
    // Level 0 makes stored blocks only. Higher levels make Huffman-coded blocks with matches
    // chosen by zlib's own search.
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE(level);
      // ASSERT ends the whole test at the first failing decode, so one bad sample does not pile up
      // failures.
      ASSERT_EQ(decode(inflate::zlib_decode, zlib_pack(s.data, 15, level), back), 0);
      EXPECT_TRUE(back == s.data);
    }
    // Z_FIXED forces the fixed code, Z_HUFFMAN_ONLY sends literals only, Z_RLE matches only at
    // distance one, and Z_FILTERED favours literals. Each is decoded as raw deflate.
    for (int strategy : {Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED}) {
      SCOPED_TRACE(strategy);
      ASSERT_EQ(decode(inflate::decompress, zlib_pack(s.data, -15, 6, strategy), back), 0);
      EXPECT_TRUE(back == s.data);
    }
    ASSERT_EQ(decode(inflate::gzip_decode, zlib_pack(s.data, 31, 6), back), 0);
    EXPECT_TRUE(back == s.data);
  }
}

TEST(DeflateTest, EmptyInputGivesTheShortestStreams) {
  // The bits are: final flag 1, fixed type 01, then the 7-bit end-of-block code 0000000. Those 10
  // bits, least significant first, pack into 0x03 0x00.
  EXPECT_EQ(run(deflate::compress, {}), (Bytes{0x03, 0x00}));
  // The zlib framing adds header 0x78 0x01, whose value 30,721 is 31 × 991, and the Adler-32 of no
  // data, which is 1, big-endian.
  EXPECT_EQ(run(deflate::zlib_encode, {}), (Bytes{0x78, 0x01, 0x03, 0x00, 0, 0, 0, 1}));
  EXPECT_EQ(run(deflate::gzip_encode, {}),
            (Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 4, 4, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DeflateTest, RepeatedByteIsOneLiteralAndMatchesAtDistanceOne) {
  // A fixed block: the literal, then length 258 at distance 1 and length
  // 41 at distance 1; anything longer means the matches were missed.
  Bytes packed = run(deflate::compress, Bytes(300, 'x'));
  // The total is 3 header bits, 8 for the literal, 8 + 5 for length 258 at distance 1, 7 + 3 + 5
  // for length 41 at distance 1, and 7 for end of block. That is 46 bits, which rounds up to 6
  // bytes.
  EXPECT_LE(packed.size(), 6u);
}

TEST(DeflateTest, TooSmallOutputReportsTheSizeAndTheRetryGivesTheSameStream) {
  Bytes input = words(100000, 9);
  for (Codec codec : {deflate::compress, deflate::zlib_encode, deflate::gzip_encode}) {
    Bytes whole = run(codec, input);
    // 20 bytes is smaller than any framing's output of this input; the other two rooms are half
    // the stream and one byte short of it.
    for (size_t room : {size_t{20}, whole.size() / 2, whole.size() - 1}) {
      // The 16 guard bytes of 0xEE past the room show any write beyond it.
      Bytes out(room + 16, 0xEE);
      size_t size = room;
      // Result 1 means the room was too small, and size then reports the full length needed.
      EXPECT_EQ(codec(out.data(), size, input.data(), input.size()), 1);
      EXPECT_EQ(size, whole.size());
      // Nothing is written past the room given.
      for (size_t k = room; k < out.size(); ++k) ASSERT_EQ(out[k], 0xEE);
    }
    Bytes again(whole.size());
    size_t size = again.size();
    // A retry with exactly the reported size must give the same bytes, so the output does not
    // depend on how much room was offered.
    EXPECT_EQ(codec(again.data(), size, input.data(), input.size()), 0);
    EXPECT_TRUE(again == whole);
  }
}

TEST(DeflateTest, OutputTooSmallForTheFramingIsResultTwo) {
  Bytes input(100, 'a');
  Bytes out(17);
  size_t size = 5;
  // 5 bytes cannot hold zlib's 2-byte header and 4-byte trailer, so the result is 2. size becomes
  // the input length plus 6, that is 106.
  EXPECT_EQ(deflate::zlib_encode(out.data(), size, input.data(), input.size()), 2);
  EXPECT_EQ(size, 106u);
  size = 17;
  // 17 bytes is under gzip's 10-byte header plus 8-byte trailer. size becomes the input length
  // plus 18, that is 118.
  EXPECT_EQ(deflate::gzip_encode(out.data(), size, input.data(), input.size()), 2);
  EXPECT_EQ(size, 118u);
}

TEST(DeflateTest, GzipDataIsCompressedAgainAndRoundTrips) {
  // Input that itself starts like a gzip member was once passed through.
  Bytes gz = zlib_pack(words(5000, 10), 31, 6);
  Bytes packed = run(deflate::gzip_encode, gz);
  // The gzip member given as input must be compressed again, not returned as it is.
  EXPECT_NE(packed, gz);
  Bytes back;
  EXPECT_EQ(decode(inflate::gzip_decode, packed, back), 0);
  EXPECT_TRUE(back == gz);
}

// ---- Hand-made streams ------------------------------------------------------------

// Writes bits least significant first, and Huffman codes most significant
// bit first, as the format sends them.
struct BitSink {
  // Whole bytes written so far; acc holds the n bits of the byte still being filled.
  Bytes bytes;
  uint32_t acc = 0;
  int n = 0;
  BitSink& put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      // Bit i of value goes to bit n of the byte being filled, so the first bit put becomes that
      // byte's lowest bit.
      acc |= ((value >> i) & 1) << n;
      if (++n == 8) {
        bytes.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        n = 0;
      }
    }
    return *this;
  }
  BitSink& code(uint32_t value, int length) {
    // Putting one bit at a time, highest bit first, sends a Huffman code in the order the decoder
    // reads it.
    for (int i = length - 1; i >= 0; --i) put((value >> i) & 1, 1);
    return *this;
  }
  // The partial byte is added with its high bits zero, and the sink itself is left unchanged.
  Bytes done() {
    Bytes out = bytes;
    if (n) out.push_back(static_cast<uint8_t>(acc));
    return out;
  }
};

// A final fixed block header.
BitSink fixed_block() {
  BitSink b;
  // One bit for the final flag, then type 1 (fixed) in two bits.
  b.put(1, 1).put(1, 2);
  return b;
}
// The fixed code gives literals 0 to 143 the 8-bit codes 0x30 to 0xBF, so 'a' (0x61) is sent as
// 0x91.
BitSink& fixed_literal(BitSink& b, uint8_t c) { return b.code(0x30 + c, 8); }  // bytes 0-143

// A final dynamic block header whose code-length code gives every one of
// the 19 symbols 5 bits (symbol s has code s), then the given lengths.
BitSink dynamic_block(const std::vector<int>& literal, const std::vector<int>& distance) {
  BitSink b;
  // Type 2 is a dynamic block.
  b.put(1, 1).put(2, 2);
  // HLIT and HDIST are the counts less 257 and less 1. HCLEN 15 means all 15 + 4 = 19 code-length
  // code lengths follow.
  b.put(static_cast<uint32_t>(literal.size() - 257), 5).put(static_cast<uint32_t>(distance.size() - 1), 5).put(15, 4);
  // Every length is 5, so the usual permuted order of these 19 lengths makes no difference.
  for (int k = 0; k < 19; ++k) b.put(5, 3);
  // Each length is sent directly as its own code-length symbol. Repeat symbols 16 to 18 are never
  // used here.
  for (int len : literal) b.code(static_cast<uint32_t>(len), 5);
  for (int len : distance) b.code(static_cast<uint32_t>(len), 5);
  return b;
}

int raw(const Bytes& stream, Bytes* out = nullptr) {
  Bytes local;
  return decode(inflate::decompress, stream, out ? *out : local);
}

TEST(InflateTest, HandMadeStreamsGiveEachResult) {
  // 'a' then a length-3 match at distance 2 with one byte produced.
  BitSink too_far = fixed_block();
  // The 7-bit code 1 is length symbol 257, which means length 3. Distance code 1 means distance 2,
  // one byte further back than anything produced.
  fixed_literal(too_far, 'a').code(1, 7).code(1, 5);
  // Symbol 286 and distance code 30 exist in the fixed code but mean nothing.
  BitSink symbol_286 = fixed_block();
  // The 8-bit codes for symbols 280 to 287 start at 0xC0, so 0xC6 is symbol 286.
  symbol_286.code(0xC0 + 6, 8);
  BitSink distance_30 = fixed_block();
  fixed_literal(distance_30, 'a').code(1, 7).code(30, 5);

  // The table expects these codes: 0 for a whole stream, 2 for malformed or cut-short input, 3 for
  // a stored block longer than its input, 4 for block type 3, and 5 for a distance before the
  // first byte. A stored block is 0x01 (final flag, type 0), then LEN and its ones' complement
  // NLEN, little-endian, such as 2 and 0xFFFD.
  struct Case {
    const char* name;
    Bytes stream;
    int result;
  } cases[] = {
      {"empty fixed block", {0x03, 0x00}, 0},
      {"stored block", {0x01, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i'}, 0},
      {"stored block longer than the input", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'i'}, 3},
      {"stored length without its complement", {0x01, 0x02, 0x00, 0x00, 0x00, 'h', 'i'}, 2},
      {"stored header cut short", {0x01, 0x02, 0x00}, 2},
      {"block type 3", {0x07}, 4},
      {"distance before the first byte", too_far.done(), 5},
      {"literal/length symbol 286", symbol_286.done(), 2},
      {"distance code 30", distance_30.done(), 2},
      {"no input", {}, 2},
      {"only a non-final block", {0x00, 0x00, 0x00, 0xFF, 0xFF}, 2},
      {"fixed block without its end code", {0x03}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw(c.stream), c.result);
  }
}

TEST(InflateTest, MalformedDynamicCodesAreInvalid) {
  // With every length zero, not even end of block has a code.
  std::vector<int> no_literals(257, 0);
  // 'a' 1 bit, end of block and length symbol 257 2 bits each.
  std::vector<int> small(258, 0);
  small['a'] = 1;
  small[256] = 2;
  small[257] = 2;
  // 'a' 1 bit and end of block 2 bits: the code 11 is unused.
  std::vector<int> incomplete(257, 0);
  incomplete['a'] = 1;
  incomplete[256] = 2;
  std::vector<int> over(257, 0);
  // Three 1-bit codes ask for 3/2 of the code space, which is more than exists.
  over[0] = over[1] = over[256] = 1;

  // The canonical codes of [small]: 'a' 0, 256 10, 257 11.
  BitSink literals_only = dynamic_block(small, {0});
  // The bits are 'a', 'a', then end of block. The single distance length of 0 is accepted because
  // no match needs a distance.
  literals_only.code(0, 1).code(0, 1).code(2, 2);
  BitSink empty_distance = dynamic_block(small, {0});
  // After 'a', the code 11 is length symbol 257, which needs a distance from a code with no
  // symbols.
  empty_distance.code(0, 1).code(3, 2).code(0, 1);
  BitSink unused_code = dynamic_block(incomplete, {0});
  // After 'a', the code 11 belongs to no symbol.
  unused_code.code(0, 1).code(3, 2);
  BitSink over_literals = dynamic_block(over, {1});
  over_literals.code(0, 1);
  // Every code-length code length 1.
  BitSink over_code_lengths;
  // HLIT 0 and HDIST 0 mean 257 and 1 lengths, and HCLEN 15 means 19 code-length lengths.
  over_code_lengths.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(15, 4);
  // Nineteen 1-bit codes ask for far more than the code space.
  for (int k = 0; k < 19; ++k) over_code_lengths.put(1, 3);
  // Symbol 16 with no length before it.
  BitSink repeat_first;
  repeat_first.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(15, 4);
  for (int k = 0; k < 19; ++k) repeat_first.put(5, 3);
  // Symbol 16 with 2 extra bits of 0 repeats the previous length 3 times, but no length has come
  // yet.
  repeat_first.code(16, 5).put(0, 2);
  // Two runs of 138 zeros where 258 lengths are due.
  BitSink long_run;
  long_run.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(15, 4);
  for (int k = 0; k < 19; ++k) long_run.put(5, 3);
  // Symbol 18 with 7 extra bits of 127 gives 11 + 127 = 138 zeros. Two runs make 276, more than
  // the 258 lengths that are due.
  long_run.code(18, 5).put(127, 7).code(18, 5).put(127, 7);

  struct Case {
    const char* name;
    Bytes stream;
    int result;
  } cases[] = {
      {"literals with an empty distance code", literals_only.done(), 0},
      {"empty literal/length code", dynamic_block(no_literals, {0}).done(), 2},
      {"a match through an empty distance code", empty_distance.done(), 2},
      {"a code no symbol has", unused_code.done(), 2},
      {"over-subscribed literal/length code", over_literals.done(), 2},
      {"over-subscribed code-length code", over_code_lengths.done(), 2},
      {"repeat with no previous length", repeat_first.done(), 2},
      {"run past the lengths due", long_run.done(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(raw(c.stream, &out), c.result);
    // Only the one success case produces output, the two 'a' bytes.
    if (c.result == 0) {
      EXPECT_EQ(out, (Bytes{'a', 'a'}));
    }
  }
}

TEST(InflateTest, MeasuringAndShortOutputsCountWithoutWriting) {
  Bytes input = words(50000, 11);
  Bytes packed = run(deflate::compress, input);
  size_t size = 0;
  // With a null output, the whole stream is decoded only to count. The result is 1 and size is the
  // full length.
  EXPECT_EQ(inflate::decompress(nullptr, size, packed.data(), packed.size()), 1);
  EXPECT_EQ(size, input.size());
  size = 0;
  Bytes empty{0x03, 0x00};
  // A stream that produces nothing fits even a null output, so the result is 0.
  EXPECT_EQ(inflate::decompress(nullptr, size, empty.data(), empty.size()), 0);
  EXPECT_EQ(size, 0u);
  // Matches reaching into bytes that were never stored only count.
  for (size_t room : {size_t{1}, size_t{100}, size_t{49999}}) {
    Bytes out(room + 300, 0xEE);
    size = room;
    EXPECT_EQ(inflate::decompress(out.data(), size, packed.data(), packed.size()), 1);
    EXPECT_EQ(size, input.size());
    // The first room bytes must be the start of the input, even when a match reaches past the
    // room.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(room), input.begin()));
    for (size_t k = room; k < out.size(); ++k) ASSERT_EQ(out[k], 0xEE);
  }
}

TEST(InflateTest, TruncatedStreamsAreInvalid) {
  Bytes input = words(20000, 12);
  Bytes packed = run(deflate::compress, input);
  // The cuts are 1 byte, 2 bytes, half the stream, and the stream less its last byte. Each must
  // give 2, never a partial success.
  for (size_t cut : {size_t{1}, size_t{2}, packed.size() / 2, packed.size() - 1}) {
    Bytes part(packed.begin(), packed.begin() + static_cast<long>(cut));
    EXPECT_EQ(raw(part), 2) << cut;
  }
}

// ---- Framings -------------------------------------------------------------------

Bytes zlib_stream(const Bytes& payload) { return run(deflate::zlib_encode, payload); }

TEST(FramingTest, ZlibHeaderAndTrailerChecks) {
  Bytes good = zlib_stream(bytes_of("hello, hello"));
  // Makes a copy of the good stream with one byte replaced.
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // CMF's low nibble is the method (8 means deflate) and its high nibble is the window's log minus
  // 8, so 0x88 asks for 64 KB. FLG bit 0x20 asks for a preset dictionary. CMF and FLG read
  // big-endian must be a multiple of 31, which 0x78 0x02 is not. Code 4 from the inner block
  // passes through the framing.
  struct Case {
    const char* name;
    Bytes stream;
    int result;
  } cases[] = {
      {"good", good, 0},
      {"shorter than 6 bytes", Bytes(good.begin(), good.begin() + 5), 2},
      {"check bits", with(1, 0x02), 2},
      {"method 7", {0x77, 0x85, 0x03, 0x00, 0, 0, 0, 1}, 2},
      {"window over 32 KB", {0x88, 0x98, 0x03, 0x00, 0, 0, 0, 1}, 2},
      {"preset dictionary", {0x78, 0x20, 0x03, 0x00, 0, 0, 0, 1}, 2},
      {"Adler-32", with(good.size() - 1, good.back() ^ 1), 2},
      {"block type 3 inside", {0x78, 0x01, 0x07, 0, 0, 0, 1}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(decode(inflate::zlib_decode, c.stream, out), c.result);
  }
}

// A gzip member from its header bytes and a payload.
Bytes gzip_member(Bytes header, const Bytes& payload, uint32_t size_field, bool good_crc = true) {
  // The member is the given header bytes, the raw deflate of payload, the CRC-32 of payload and
  // then size_field, both little-endian.
  Bytes body = run(deflate::compress, payload);
  header.insert(header.end(), body.begin(), body.end());
  // Flipping the lowest bit gives a CRC-32 that cannot match.
  uint32_t crc = checksum::crc32(payload.data(), payload.size()) ^ (good_crc ? 0u : 1u);
  for (int k = 0; k < 4; ++k) header.push_back(static_cast<uint8_t>(crc >> (8 * k)));
  for (int k = 0; k < 4; ++k) header.push_back(static_cast<uint8_t>(size_field >> (8 * k)));
  return header;
}

TEST(FramingTest, GzipHeaderFieldsAndTrailerChecks) {
  const Bytes payload = bytes_of("gzip members carry a CRC-32 and the size");
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // A 10-byte header with every flag clear.
  const Bytes plain{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  // FEXTRA (2 bytes), FNAME, FCOMMENT and FHCRC.
  Bytes fields{0x1F, 0x8B, 8, 0x1E, 0, 0, 0, 0, 0, 3, 2, 0, 'x', 'y', 'a', '.', 't', 0, 'c', 0};
  // The 2-byte FHCRC is the low half of the CRC-32 of every header byte before it, little-endian.
  uint32_t header_crc = checksum::crc32(fields.data(), fields.size());
  Bytes with_crc = fields;
  with_crc.push_back(static_cast<uint8_t>(header_crc));
  with_crc.push_back(static_cast<uint8_t>(header_crc >> 8));
  Bytes bad_header_crc = with_crc;
  bad_header_crc.back() ^= 1;
  // A plain header with its flag byte replaced and the flagged fields appended, with no body or
  // trailer.
  auto flagged = [&](uint8_t flags, Bytes rest) {
    Bytes h = plain;
    h[3] = flags;
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
  };
  Bytes good = gzip_member(plain, payload, n);

  // 18 bytes is the smallest member possible: a 10-byte header plus an 8-byte trailer. An extra
  // length of 0x00FF is more than the bytes left. The 8-byte name ends exactly at the member's
  // end, so there is no room for a trailer. The 12-byte comment has no terminating zero.
  struct Case {
    const char* name;
    Bytes member;
    int result;
  } cases[] = {
      {"plain", good, 0},
      {"all optional fields", gzip_member(with_crc, payload, n), 0},
      {"header CRC", gzip_member(bad_header_crc, payload, n), 2},
      {"shorter than 18 bytes", Bytes(good.begin(), good.begin() + 17), 2},
      {"magic", [&] { Bytes b = good; b[1] = 0x8C; return b; }(), 2},
      {"method", [&] { Bytes b = good; b[2] = 7; return b; }(), 2},
      {"reserved flag", [&] { Bytes b = good; b[3] = 0x20; return b; }(), 2},
      {"extra field longer than the member", flagged(0x04, {0xFF, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}), 2},
      // The header's end must leave the 8 trailer bytes.
      {"name running into the trailer", flagged(0x08, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0}), 2},
      {"unterminated comment", flagged(0x10, Bytes(12, 'c')), 2},
      {"CRC-32", gzip_member(plain, payload, n, false), 2},
      {"size field smaller than the data", gzip_member(plain, payload, n - 1), 2},
      {"size field of 4 GiB", gzip_member(plain, payload, 0xFFFFFFF0u), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(decode(inflate::gzip_decode, c.member, out), c.result);
    if (c.result == 0) {
      EXPECT_EQ(out, payload);
    }
  }
}

TEST(FramingTest, GzipSizeNeededComesFromDecoding) {
  // The trailer's size never stands in for decoding: a huge one is refused
  // rather than reported as the size needed.
  const Bytes payload = words(3000, 13);
  // The trailer claims 0x7FFFFFFF bytes while the data decodes to 3,000. Even when only measuring,
  // the result is 2.
  Bytes member = gzip_member({0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}, payload, 0x7FFFFFFF);
  size_t size = 0;
  EXPECT_EQ(inflate::gzip_decode(nullptr, size, member.data(), member.size()), 2);
  Bytes good = run(deflate::gzip_encode, payload);
  size = 10;
  Bytes out(10);
  // 10 bytes of room is too small, so the result is 1 and size is the length found by decoding.
  EXPECT_EQ(inflate::gzip_decode(out.data(), size, good.data(), good.size()), 1);
  EXPECT_EQ(size, payload.size());
}

}  // namespace
