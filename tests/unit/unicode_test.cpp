// UTF-8 and UTF-16LE at the text boundary: the two decoders, encoding,
// loading into buffers that widen 1 -> 2 -> 4, line-end handling, and the
// exports through a value's conversion buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/cell.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/unicode.h"

using namespace kiv;
namespace mem = kiv::memory;
namespace uni = kiv::unicode;

namespace {

// Checks the unicode module on raw memory-series buffers, with no evaluator; a global gtest
// environment initialises memory and opens a node frame and a series frame once, before any test.
// Text buffers hold code points in units of 1, 2 or 4 bytes. Helpers build them full to the tail
// and read them back by copying each unit into a zeroed uint32_t. Loaders choose the narrowest
// unit that fits and widen as wider code points appear, raising KivError with the offending bytes
// as a binary argument, which raised_by captures. Exporters write into a conversion buffer held by
// a TextRef next to the text node, and a value can keep that buffer for reuse.
class MemoryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    mem::init();
    mem::new_node_frame();
    mem::new_series_frame();
  }
};
// Registered during static initialisation through this pointer; gtest owns the environment and
// runs its SetUp before the first test.
const auto* const memory_environment = ::testing::AddGlobalTestEnvironment(new MemoryEnvironment);

using Bytes = std::vector<uint8_t>;
using CodePoints = std::vector<uint32_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

uint32_t unit_of(mem::Node n) { return mem::buffer_of(n)->unit(); }

CodePoints code_points_of(mem::Node n) {
  mem::SeriesBuffer* b = mem::buffer_of(n);
  CodePoints out;
  // length() counts units, not bytes; each unit is copied into a zeroed word, so a unit-1 buffer
  // holding 0xE9 reads as 0xE9.
  for (uint32_t i = 0; i < b->length(); i++) {
    uint32_t v = 0;
    std::memcpy(&v, b->head_ptr() + i * b->unit(), b->unit());
    out.push_back(v);
  }
  return out;
}

// A text buffer of [unit] holding [cps], with no spare room.
mem::Node make_text(const CodePoints& cps, uint32_t unit) {
  mem::Node n = mem::alloc_codepoints(static_cast<uint32_t>(cps.size()), unit);
  mem::SeriesBuffer* b = mem::buffer_of(n);
  for (size_t i = 0; i < cps.size(); i++) std::memcpy(b->head_ptr() + i * unit, &cps[i], unit);
  // The tail marks every unit as content. Allocating exactly cps.size() leaves no spare room, so
  // Widen sees size 16 for 16 one-byte units.
  b->tail = b->head + static_cast<uint32_t>(cps.size()) * unit;
  return n;
}

// The error a call raises, with the bytes of a binary! first argument.
struct Raised {
  Err id;
  Bytes arg;
};
template <class F>
std::optional<Raised> raised_by(F&& f) {
  // Only KivError is caught; other exceptions pass through, and no throw gives nullopt. arg stays
  // empty unless the first error argument is a binary!.
  try {
    f();
  } catch (const KivError& e) {
    Raised r{e.id, {}};
    if (e.argc > 0 && has_type(e.args[0], T_binary)) {
      mem::SeriesBuffer* b = mem::buffer_of(series_node(e.args[0]));
      r.arg.assign(b->head_ptr(), b->tail_ptr());
    }
    return r;
  }
  return std::nullopt;
}

// Each unit is written as four upper-case hex digits, separated by spaces, so {0xD800, 0xDC00}
// gives "D800 DC00".
std::string utf16_hex(const char16_t* p, int32_t n) {
  std::string s;
  char buf[8];
  for (int32_t i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, "%s%04X", i ? " " : "", static_cast<unsigned>(p[i]));
    s += buf;
  }
  return s;
}

// Low byte first, so 0x20AC becomes AC 20.
Bytes utf16le(const std::vector<uint16_t>& units) {
  Bytes out;
  for (uint16_t u : units) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace

// ---- The automaton decoder -------------------------------------------

TEST(DecodeUtf8Char, SequencesAndWhatTheyConsume) {
  // The decoder answers -1 for an invalid start and points past what it consumed. A bad lead takes
  // one byte, and a sequence broken at its second byte takes two. So E2 41 42 consumes the 41
  // along with the E2, and overlong E0 80 80, surrogate ED A0 80 and F4 90 80 80 are all caught at
  // their second byte.
  struct Case {
    const char* name;
    Bytes input;
    int32_t code_point;
    size_t consumed;
  } cases[] = {
      {"ascii", {0x41, 0x42}, 0x41, 1},
      {"nul", {0x00}, 0, 1},
      {"two bytes", {0xC3, 0xA9}, 0xE9, 2},
      {"three bytes", {0xE2, 0x82, 0xAC}, 0x20AC, 3},
      {"four bytes", {0xF0, 0x9F, 0x98, 0x80}, 0x1F600, 4},
      {"highest", {0xF4, 0x8F, 0xBF, 0xBF}, 0x10FFFF, 4},
      {"stray continuation alone", {0x80, 0x41}, -1, 1},
      {"overlong lead alone", {0xC0, 0x80}, -1, 1},
      {"F5 lead alone", {0xF5, 0x80}, -1, 1},
      {"breaking byte consumed with it", {0xE2, 0x41, 0x42}, -1, 2},
      {"overlong three bytes", {0xE0, 0x80, 0x80}, -1, 2},
      {"surrogate", {0xED, 0xA0, 0x80}, -1, 2},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, -1, 2},
  };
  for (const Case& c : cases) {
    int32_t cp = 0;
    const uint8_t* after = uni::decode_utf8_char(c.input.data(), c.input.data() + c.input.size(), cp);
    EXPECT_EQ(cp, c.code_point) << c.name;
    EXPECT_EQ(static_cast<size_t>(after - c.input.data()), c.consumed) << c.name;
  }
}

TEST(DecodeUtf8Char, NeverReadsAtOrPastTheEnd) {
  // A euro sign whose last byte lies beyond the end: the decoder must stop
  // at the end instead of completing the sequence from the byte after it.
  const uint8_t euro[] = {0xE2, 0x82, 0xAC};
  struct Case {
    size_t length;
    size_t consumed;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}};
  // Length 0 consumes nothing. Lengths 1 and 2 consume every byte given and still answer -1, so
  // the missing AC is never read.
  for (const Case& c : cases) {
    int32_t cp = 0;
    const uint8_t* after = uni::decode_utf8_char(euro, euro + c.length, cp);
    EXPECT_EQ(cp, -1) << c.length;
    EXPECT_EQ(static_cast<size_t>(after - euro), c.consumed) << c.length;
  }
}

TEST(DecodeUtf8Char, AgreesWithTheStrictDecoder) {
  // Every lead byte with every second byte, and the boundary continuation
  // bytes for the third and fourth: both decoders accept the same
  // sequences with the same values (U+FFFE aside, which only the strict
  // one refuses).
  const uint8_t edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  // checked guards the loop bounds. The 224 leads below 0xE0 times 256 second bytes give 57,344.
  // The 32 other leads times 256 times 11 times 11 give 991,232. Together that is 1,048,576, less
  // the U+FFFE skips.
  int checked = 0;
  for (int b0 = 0; b0 < 256; b0++) {
    // Below 0xE0 the third and fourth bytes are never read: one round does.
    size_t rounds = b0 < 0xE0 ? 1 : std::size(edges);
    for (int b1 = 0; b1 < 256; b1++) {
      for (size_t i2 = 0; i2 < rounds; i2++) {
        for (size_t i3 = 0; i3 < rounds; i3++) {
          uint8_t in[4] = {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1), edges[i2], edges[i3]};
          int32_t dfa_cp;
          const uint8_t* after = uni::decode_utf8_char(in, in + 4, dfa_cp);
          uint32_t length = 4;
          int32_t strict_cp;
          try {
            // length goes in as the bytes available and comes back as the bytes used. -2 marks a
            // raise; only the sign is compared with the other decoder.
            strict_cp = uni::decode_utf8_strict(in, length);
          } catch (const KivError&) {
            strict_cp = -2;
          }
          if (dfa_cp == 0xFFFE) continue;
          ASSERT_EQ(dfa_cp >= 0, strict_cp >= 0)
              << std::hex << b0 << " " << b1 << " " << int{edges[i2]} << " " << int{edges[i3]};
          if (dfa_cp >= 0) {
            ASSERT_EQ(dfa_cp, strict_cp);
            // An accepted sequence must also use the same number of bytes in both decoders.
            ASSERT_EQ(static_cast<uint32_t>(after - in), length);
          }
          checked++;
        }
      }
    }
  }
  EXPECT_GT(checked, 65536);
}

TEST(Utf8Counting, CountAndSkipSequences) {
  // a, e-acute, euro, emoji, a stray continuation byte, then b.
  Bytes text = {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0x80, 0x62};
  const uint8_t* start = text.data();
  const uint8_t* end = start + text.size();
  // Six characters: a, e-acute, euro, emoji, the stray 0x80 counted on its own, and b.
  EXPECT_EQ(uni::count_utf8_chars(start, end), 6u);
  EXPECT_EQ(uni::count_utf8_chars(start, start), 0u);
  EXPECT_EQ(uni::count_utf8_chars(start, start + 5), 3u);  // the euro cut short counts once
  struct Case {
    uint32_t n;
    size_t offset;
  } cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 10}, {5, 11}, {6, 12}, {99, 12}};
  // skip answers the byte offset after n characters: 2 lands at 3, after e-acute; 5 lands at 11,
  // after the stray byte; and 99 stops at the end, 12.
  for (const Case& c : cases) EXPECT_EQ(static_cast<size_t>(uni::skip_utf8_chars(start, end, c.n) - start), c.offset) << c.n;
}

// ---- Lengths and encoding --------------------------------------------

TEST(Utf8Lengths, LeadBytesAndCodePoints) {
  struct Lead {
    uint8_t byte;
    int length;
  } leads[] = {{0x00, 0}, {0x41, 0}, {0x7F, 0}, {0x80, 0}, {0xBF, 0}, {0xC0, 2}, {0xDF, 2},
               {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xFF, 4}};
  // ASCII and continuation bytes report 0. The length comes from the lead pattern alone, so C0
  // reports 2 and F8 to FF report 4, though none of them starts a valid sequence.
  for (const Lead& l : leads) EXPECT_EQ(uni::utf8_lead_length(l.byte), l.length) << int{l.byte};

  struct Length {
    uint32_t code_point;
    int length;
  } lengths[] = {{0, 1}, {0x7F, 1}, {0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}};
  // Lengths step up at 0x80, 0x800 and 0x10000.
  for (const Length& l : lengths) EXPECT_EQ(uni::utf8_length_of(l.code_point), l.length) << l.code_point;

  auto r = raised_by([] { uni::utf8_length_of(0x110000); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_char);

  const uint32_t units[] = {0x41, 0xE9, 0x20AC, 0x1F600};
  // Four 4-byte units give 1 + 2 + 3 + 4 = 10 bytes of UTF-8.
  EXPECT_EQ(uni::utf8_size_of_units(reinterpret_cast<const uint8_t*>(units), reinterpret_cast<const uint8_t*>(units + 4), 4), 10u);
}

TEST(EncodeUtf8, StandardFormsAndRoundTrip) {
  struct Case {
    uint32_t code_point;
    Bytes bytes;
  } cases[] = {
      {0x00, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0xC2, 0x80}},
      {0x7FF, {0xDF, 0xBF}},
      {0x800, {0xE0, 0xA0, 0x80}},
      {0xD800, {0xED, 0xA0, 0x80}},  // surrogates get the 3-byte form unchecked
      {0xFFFF, {0xEF, 0xBF, 0xBF}},
      {0x10000, {0xF0, 0x90, 0x80, 0x80}},
      {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
  };
  for (const Case& c : cases) {
    uint8_t out[4] = {};
    int n = uni::encode_utf8(c.code_point, out);
    EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.code_point;
  }
  auto r = raised_by([] {
    uint8_t out[4];
    // A code point past U+10FFFF raises instead of being encoded.
    uni::encode_utf8(0x110000, out);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_char);
}

TEST(EncodeUtf8, LimitedWritesThePrefixThatFits) {
  struct Case {
    int32_t limit;
    Bytes bytes;
  } cases[] = {{-1, {}}, {0, {}}, {1, {0xE2}}, {2, {0xE2, 0x82}}, {3, {0xE2, 0x82, 0xAC}}, {9, {0xE2, 0x82, 0xAC}}};
  // At most limit bytes of the euro sign are written, so 1 and 2 leave an unfinished prefix, and 0
  // or less writes nothing.
  for (const Case& c : cases) {
    uint8_t out[4] = {};
    int n = uni::encode_utf8_limited(0x20AC, out, c.limit);
    EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.limit;
  }
}

// ---- The strict decoder ----------------------------------------------

TEST(DecodeUtf8Strict, AcceptsWellFormedSequences) {
  struct Case {
    Bytes input;
    int32_t code_point;
    uint32_t used;
  } cases[] = {
      {{0x41}, 0x41, 1},
      {{0xC2, 0x80}, 0x80, 2},
      {{0xE0, 0xA0, 0x80}, 0x800, 3},
      {{0xED, 0x9F, 0xBF}, 0xD7FF, 3},
      {{0xEE, 0x80, 0x80}, 0xE000, 3},
      {{0xEF, 0xBF, 0xBF}, 0xFFFF, 3},
      {{0xF0, 0x90, 0x80, 0x80}, 0x10000, 4},
      {{0xF4, 0x8F, 0xBF, 0xBF}, 0x10FFFF, 4},
  };
  // D7FF and E000 sit on either side of the surrogate range and both pass.
  for (const Case& c : cases) {
    uint32_t length = static_cast<uint32_t>(c.input.size());
    EXPECT_EQ(uni::decode_utf8_strict(c.input.data(), length), c.code_point);
    EXPECT_EQ(length, c.used);
  }
}

TEST(DecodeUtf8Strict, IncompleteButValidPrefixAnswersMinusOne) {
  const Bytes prefixes[] = {{}, {0xC3}, {0xE2}, {0xE2, 0x82}, {0xF0, 0x9F}, {0xF0, 0x9F, 0x98}};
  // Input that could still complete, the empty input included, answers -1 without raising.
  for (const Bytes& p : prefixes) {
    uint32_t length = static_cast<uint32_t>(p.size());
    EXPECT_EQ(uni::decode_utf8_strict(p.data(), length), -1) << p.size();
  }
}

TEST(DecodeUtf8Strict, RejectsIllFormedSequencesWithTheirBytes) {
  // Overlong forms, every surrogate, values past U+10FFFF, stray and bad
  // continuation bytes, and U+FFFE. The error carries up to 4 bytes.
  struct Case {
    const char* name;
    Bytes input;
    Bytes reported;
  } cases[] = {
      {"overlong NUL", {0xC0, 0x80}, {0xC0, 0x80}},
      {"overlong two bytes", {0xC1, 0xBF, 0x41, 0x42, 0x43}, {0xC1, 0xBF, 0x41, 0x42}},
      {"overlong three bytes", {0xE0, 0x9F, 0xBF}, {0xE0, 0x9F, 0xBF}},
      {"overlong four bytes", {0xF0, 0x8F, 0xBF, 0xBF}, {0xF0, 0x8F, 0xBF, 0xBF}},
      {"high surrogate D800", {0xED, 0xA0, 0x80}, {0xED, 0xA0, 0x80}},
      {"low surrogate DCC0", {0xED, 0xB3, 0x80}, {0xED, 0xB3, 0x80}},
      {"surrogate DFFF", {0xED, 0xBF, 0xBF}, {0xED, 0xBF, 0xBF}},
      {"U+FFFE", {0xEF, 0xBF, 0xBE}, {0xEF, 0xBF, 0xBE}},
      {"U+110000", {0xF4, 0x90, 0x80, 0x80}, {0xF4, 0x90, 0x80, 0x80}},
      {"F5 lead", {0xF5, 0x80, 0x80, 0x80}, {0xF5, 0x80, 0x80, 0x80}},
      {"F8 lead", {0xF8}, {0xF8}},
      {"stray continuation", {0x80}, {0x80}},
      {"bad second byte, input short", {0xE2, 0x41}, {0xE2, 0x41}},
  };
  // The error carries bytes from the sequence start, up to four and no more than were given, so C1
  // BF 41 42 43 reports four bytes and F8 alone reports one.
  for (const Case& c : cases) {
    auto r = raised_by([&] {
      uint32_t length = static_cast<uint32_t>(c.input.size());
      uni::decode_utf8_strict(c.input.data(), length);
    });
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->id, Err::access_invalid_utf8) << c.name;
    EXPECT_EQ(r->arg, c.reported) << c.name;
  }
}

// ---- Widening --------------------------------------------------------

TEST(Widen, RewritesEveryUnitAndGrowsAFullBuffer) {
  // 16 units fill a unit-1 buffer exactly, so each widening must grow it.
  CodePoints cps;
  // 0xF0 to 0xFF each fit one byte but are not ASCII.
  for (uint32_t i = 0; i < 16; i++) cps.push_back(0xF0 + i);
  mem::Node n = make_text(cps, 1);
  ASSERT_EQ(mem::buffer_of(n)->size, 16u);

  // The node keeps its identity; the answered buffer is its current one, now unit 2 with room for
  // at least one more unit.
  mem::SeriesBuffer* b = uni::widen_1_to_2(n);
  EXPECT_EQ(b, mem::buffer_of(n));
  EXPECT_EQ(unit_of(n), 2u);
  EXPECT_GE(b->size, 17u * 2);
  EXPECT_EQ(code_points_of(n), cps);

  uni::widen_2_to_4(n);
  EXPECT_EQ(unit_of(n), 4u);
  EXPECT_EQ(code_points_of(n), cps);
  EXPECT_GE(mem::buffer_of(n)->size, 17u * 4);

  mem::Node m = make_text(cps, 1);
  uni::widen_1_to_4(m);
  EXPECT_EQ(unit_of(m), 4u);
  EXPECT_EQ(code_points_of(m), cps);

  uni::widen(m, 2);  // never narrows
  EXPECT_EQ(unit_of(m), 4u);
}

// ---- Loading UTF-8 ---------------------------------------------------

TEST(LoadUtf8, ChoosesTheNarrowestUnitAndHandlesLineEnds) {
  struct Case {
    const char* name;
    std::string input;
    bool crlf;
    uint32_t unit;
    CodePoints expect;
  } cases[] = {
      {"latin-1 stays unit 1", "abc\xC3\xA9", false, 1, {'a', 'b', 'c', 0xE9}},
      {"euro widens to 2", "abc\xE2\x82\xAC", false, 2, {'a', 'b', 'c', 0x20AC}},
      {"emoji widens to 4", "abc\xF0\x9F\x98\x80", false, 4, {'a', 'b', 'c', 0x1F600}},
      {"1 -> 2 -> 4", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", false, 4, {'a', 0xE9, 0x20AC, 0x1F600, 'z'}},
      {"empty", "", false, 1, {}},
      {"only a byte-order mark", "\xEF\xBB\xBF", false, 1, {}},
      {"byte-order mark skipped", "\xEF\xBB\xBFhi", false, 1, {'h', 'i'}},
      {"byte-order mark elsewhere kept", "a\xEF\xBB\xBF", false, 2, {'a', 0xFEFF}},
      {"CR LF folded", "a\r\nb", true, 1, {'a', '\n', 'b'}},
      {"lone CR becomes LF", "a\rb", true, 1, {'a', '\n', 'b'}},
      {"CR at the end becomes LF", "a\r", true, 1, {'a', '\n'}},
      {"CR CR LF", "\r\r\n", true, 1, {'\n', '\n'}},
      {"CR LF kept without the flag", "a\r\n\r", false, 1, {'a', '\r', '\n', '\r'}},
  };
  // kNullNode asks for a new node. E9 still fits unit 1, the euro needs 2 and the emoji 4. A
  // byte-order mark is dropped only at the start; later it stays as U+FEFF and widens to 2. With
  // the flag, CR LF and a lone CR each become LF, so CR CR LF gives two LFs.
  for (const Case& c : cases) {
    Bytes in = bytes_of(c.input);
    uint32_t remaining = 0;
    mem::Node n = uni::load_utf8(uni::bytes_at(in.data()), static_cast<uint32_t>(in.size()), mem::kNullNode, &remaining, c.crlf);
    EXPECT_EQ(unit_of(n), c.unit) << c.name;
    EXPECT_EQ(code_points_of(n), c.expect) << c.name;
    // Every input here ends on a whole sequence, so no bytes are left over.
    EXPECT_EQ(remaining, 0u) << c.name;
  }
}

TEST(LoadUtf8, ATruncatedSequenceIsLeftForTheNextChunk) {
  struct Case {
    std::string input;
    CodePoints expect;
    uint32_t remaining;
  } cases[] = {
      {"ab\xE2\x82", {'a', 'b'}, 2},
      {"ab\xF0", {'a', 'b'}, 1},
      {"\xF0\x9F\x98", {}, 3},
  };
  for (const Case& c : cases) {
    Bytes in = bytes_of(c.input);
    uint32_t remaining = 0;
    mem::Node n = uni::load_utf8(uni::bytes_at(in.data()), static_cast<uint32_t>(in.size()), mem::kNullNode, &remaining, false);
    EXPECT_EQ(code_points_of(n), c.expect) << c.input;
    // remaining counts the bytes of a sequence cut off at the end. E2 82 leaves 2 and a lone F0
    // leaves 1. An input holding only a partial emoji decodes nothing and leaves 3.
    EXPECT_EQ(remaining, c.remaining) << c.input;
  }
}

TEST(LoadUtf8, InvalidInputRaisesAndKeepsWhatWasDecoded) {
  struct Case {
    std::string input;
    CodePoints kept;
    Bytes reported;
  } cases[] = {
      {"ab\xC0\x80", {'a', 'b'}, {0xC0, 0x80}},
      {"a\xED\xA0\x80z", {'a'}, {0xED, 0xA0, 0x80, 'z'}},
      {"\xE2\x82\xAC\xEF\xBF\xBE", {0x20AC}, {0xEF, 0xBF, 0xBE}},
      {"x\x80", {'x'}, {0x80}},
  };
  for (const Case& c : cases) {
    Bytes in = bytes_of(c.input);
    mem::Node target = mem::alloc_codepoints(4, 1);
    // Units decoded before the bad sequence stay in the target. The report starts at the bad lead
    // and may include a following byte, as with the z after ED A0 80.
    auto r = raised_by([&] { uni::load_utf8_in(uni::bytes_at(in.data()), static_cast<uint32_t>(in.size()), target, nullptr); });
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(r->id, Err::access_invalid_utf8);
    EXPECT_EQ(r->arg, c.reported) << c.input;
    EXPECT_EQ(code_points_of(target), c.kept) << c.input;
  }
}

TEST(LoadUtf8, ReplacesATargetKeepingItsUnit) {
  mem::Node target = make_text({'h', 'e', 'l', 'l', 'o', 0x3A9}, 2);
  Bytes in = bytes_of("ab");
  // The target itself is answered and keeps its unit 2, though "ab" would fit unit 1.
  EXPECT_EQ(uni::load_utf8_in(uni::bytes_at(in.data()), 2, target, nullptr), target);
  EXPECT_EQ(unit_of(target), 2u);
  EXPECT_EQ(code_points_of(target), (CodePoints{'a', 'b'}));

  // A small target grows to take a long input.
  mem::Node small = make_text({'x'}, 1);
  std::string long_text(1000, 'q');
  Bytes big = bytes_of(long_text);
  // A target holding one unit grows to hold 1000.
  uni::load_utf8_in(uni::bytes_at(big.data()), 1000, small, nullptr);
  EXPECT_EQ(code_points_of(small), CodePoints(1000, 'q'));
}

TEST(LoadUtf8, LongInputsGrowTheWidenedBuffer) {
  // After a widening the buffer holds just the units so far; the rest of a
  // long input must grow it, at unit 2 and at unit 4, several times.
  struct Case {
    std::string piece;
    uint32_t code_point;
    uint32_t unit;
  } cases[] = {{"\xE2\x82\xAC", 0x20AC, 2}, {"\xF0\x9F\x98\x80", 0x1F600, 4}, {"\xC3\xA9", 0xE9, 1}};
  for (const Case& c : cases) {
    std::string text = "ab";
    // Two ASCII units come first, so the widening happens at the third code point and the buffer
    // must then grow repeatedly. e-acute gives the same length at unit 1.
    for (int i = 0; i < 3000; i++) text += c.piece;
    Bytes in = bytes_of(text);
    mem::Node n = uni::load_utf8_new(uni::bytes_at(in.data()), static_cast<uint32_t>(in.size()));
    CodePoints expect = {'a', 'b'};
    expect.insert(expect.end(), 3000, c.code_point);
    EXPECT_EQ(unit_of(n), c.unit);
    EXPECT_EQ(code_points_of(n), expect);
  }
}

TEST(LoadUtf8, ReadsFromASeries) {
  Bytes text = bytes_of("--\xE2\x82\xAC\xF0\x9F\x98\x80!");
  mem::Node source = mem::alloc_bytes(static_cast<uint32_t>(text.size()));
  std::memcpy(mem::buffer_of(source)->data(), text.data(), text.size());
  // bytes_in(source, 2) starts two bytes in, skipping the dashes.
  mem::Node n = uni::load_utf8_new(uni::bytes_in(source, 2), static_cast<uint32_t>(text.size() - 2));
  EXPECT_EQ(code_points_of(n), (CodePoints{0x20AC, 0x1F600, '!'}));
}

// ---- Loading UTF-16LE ------------------------------------------------

TEST(LoadUtf16le, ChoosesTheUnitFromTheHighBytes) {
  struct Case {
    const char* name;
    std::vector<uint16_t> units;
    bool cr;
    uint32_t unit;
    CodePoints expect;
  } cases[] = {
      {"all low bytes zero", {'a', 0xE9, 0xFF}, false, 1, {'a', 0xE9, 0xFF}},
      {"one wide unit", {'a', 0x20AC}, false, 2, {'a', 0x20AC}},
      {"a pair makes it 4 wide", {'a', 0xD83D, 0xDE00, 'b'}, false, 4, {'a', 0x1F600, 'b'}},
      {"U+10000 and U+10FFFF", {0xD800, 0xDC00, 0xDBFF, 0xDFFF}, false, 4, {0x10000, 0x10FFFF}},
      {"a lone low surrogate is kept", {'a', 0xDC00, 'b'}, false, 4, {'a', 0xDC00, 'b'}},
      {"empty", {}, false, 1, {}},
      {"CR LF folded", {'a', '\r', '\n', 'b'}, true, 1, {'a', '\n', 'b'}},
      {"lone CR becomes LF", {'a', '\r', 'b'}, true, 1, {'a', '\n', 'b'}},
      {"CR at the end becomes LF", {0x20AC, '\r'}, true, 2, {0x20AC, '\n'}},
      {"CR kept without the flag", {'a', '\r', '\n', '\r'}, false, 1, {'a', '\r', '\n', '\r'}},
      {"CR LF folded at unit 4", {0xD83D, 0xDE00, '\r', '\n'}, true, 4, {0x1F600, '\n'}},
  };
  for (const Case& c : cases) {
    Bytes in = utf16le(c.units);
    uint32_t count = static_cast<uint32_t>(c.units.size());
    // utf16_unit_size is 1 while every high byte is zero, 0xFF included, and 0x20AC needs 2. A
    // surrogate pair such as D83D DE00, for U+1F600, needs 4, and so does a lone low surrogate,
    // which is kept as its own value.
    EXPECT_EQ(uni::utf16_unit_size(in.data(), count), c.unit) << c.name;
    mem::Node n = uni::load_utf16le(uni::bytes_at(in.data()), count, nullptr, c.cr);
    EXPECT_EQ(unit_of(n), c.unit) << c.name;
    EXPECT_EQ(code_points_of(n), c.expect) << c.name;
  }
}

TEST(LoadUtf16le, AnUnpairedHighSurrogateRaises) {
  struct Case {
    const char* name;
    std::vector<uint16_t> units;
    Bytes reported;
  } cases[] = {
      {"last unit", {'a', 0xD83D}, {0x3D, 0xD8}},
      {"followed by a letter", {0xD83D, 'x', 'y'}, {0x3D, 0xD8, 'x', 0x00}},
      {"followed by another high", {0xD83D, 0xD83D, 0xDE00}, {0x3D, 0xD8, 0x3D, 0xD8}},
  };
  for (const Case& c : cases) {
    Bytes in = utf16le(c.units);
    // The report starts at the unpaired high surrogate and holds up to four bytes in little-endian
    // order: 3D D8 alone when it is last, and 3D D8 78 00 before an x.
    auto r = raised_by([&] { uni::load_utf16le(uni::bytes_at(in.data()), static_cast<uint32_t>(c.units.size()), nullptr, false); });
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->id, Err::access_invalid_utf8) << c.name;
    EXPECT_EQ(r->arg, c.reported) << c.name;
  }
}

TEST(LoadUtf16le, ReadsTheTargetsConversionBufferWhenNoSourceIsGiven) {
  uni::TextRef target{make_text({'o', 'l', 'd', '!', '!', '!'}, 1), 0, mem::kNullNode};
  Bytes in = utf16le({'h', 0x20AC, '\r', '\n'});
  std::memcpy(uni::conversion_buffer(target, in.size()), in.data(), in.size());
  // An empty source reads from the target's conversion buffer, filled above through
  // conversion_buffer. The target's text is replaced, with CR LF folded, and the euro makes it
  // unit 2.
  EXPECT_EQ(uni::load_utf16le(uni::Bytes{}, 4, &target, true), target.node);
  EXPECT_EQ(unit_of(target.node), 2u);
  EXPECT_EQ(code_points_of(target.node), (CodePoints{'h', 0x20AC, '\n'}));

  // Asking for more units than the conversion buffer holds reads only what it holds.
  uint32_t held = mem::buffer_of(target.conversion)->size / 2;
  // The count is cut to the units the conversion buffer holds, size / 2.
  uni::load_utf16le(uni::Bytes{}, held + 100, &target, false);
  EXPECT_EQ(mem::buffer_of(target.node)->length(), held);
}

// ---- Windows-1251 ----------------------------------------------------

TEST(LoadCp1251, MapsTheHighHalf) {
  struct Case {
    Bytes input;
    bool crlf;
    uint32_t unit;
    CodePoints expect;
  } cases[] = {
      {{'a', 'b'}, false, 1, {'a', 'b'}},
      {{0xC0, 0xFF, 0x88, 0xB9}, false, 2, {0x0410, 0x044F, 0x20AC, 0x2116}},
      {{0x98, 0xA0}, false, 1, {0x98, 0xA0}},
      {{'a', '\r', '\n', 'b', '\r'}, true, 1, {'a', '\n', 'b', '\n'}},
  };
  for (const Case& c : cases) {
    // Bytes below 0x80 keep their values. Any mapped value above 0xFF widens the text to unit 2,
    // while 0x98 and 0xA0 keep their values and stay unit 1.
    mem::Node n = uni::load_cp1251(uni::bytes_at(c.input.data()), static_cast<uint32_t>(c.input.size()), nullptr, c.crlf);
    EXPECT_EQ(unit_of(n), c.unit);
    EXPECT_EQ(code_points_of(n), c.expect);
  }
}

// ---- Exporting -------------------------------------------------------

TEST(ToUtf8, EncodesFromTheHeadWithOptionalCrLf) {
  // Only line ends: the case that doubles the output of a unit-1 text.
  std::string all_crlf;
  // Forty LFs at unit 1 become eighty bytes.
  for (int i = 0; i < 40; i++) all_crlf += "\r\n";
  struct Case {
    const char* name;
    CodePoints text;
    uint32_t unit;
    int32_t head;
    int32_t length;
    bool crlf;
    std::string expect;
  } cases[] = {
      {"unit 1", {'a', 0xE9, '\n'}, 1, 0, -1, false, "a\xC3\xA9\n"},
      {"unit 1 with CR LF", {'a', '\n', '\n'}, 1, 0, -1, true, "a\r\n\r\n"},
      {"unit 1 all line ends", CodePoints(40, '\n'), 1, 0, -1, true, all_crlf},
      {"unit 2", {0x20AC, 'x'}, 2, 0, -1, false, "\xE2\x82\xAC" "x"},
      {"unit 2 with CR LF", {0x20AC, '\n'}, 2, 0, -1, true, "\xE2\x82\xAC\r\n"},
      {"unit 4", {0x1F600, '\n'}, 4, 0, -1, true, "\xF0\x9F\x98\x80\r\n"},
      {"length 3", {'a', 'b', 'c', 'd', 'e'}, 1, 0, 3, false, "abc"},
      {"length 3 from head 1", {'a', 'b', 'c', 'd', 'e'}, 1, 1, 3, false, "bcd"},
      {"length past the tail", {'a', 'b'}, 1, 0, 10, false, "ab"},
      {"head past the tail", {'a', 'b'}, 1, 5, -1, false, ""},
      {"empty", {}, 1, 0, -1, false, ""},
  };
  for (const Case& c : cases) {
    // TextRef holds the node, the head offset and a conversion node, which stays empty until an
    // export makes one.
    uni::TextRef text{make_text(c.text, c.unit), c.head, mem::kNullNode};
    int32_t length = c.length;
    // length goes in as a count of units from the head, with -1 meaning up to the tail, and comes
    // back as the bytes written; a head past the tail gives nothing. The output is NUL-terminated
    // inside the conversion buffer.
    const char* out = uni::to_utf8_crlf(text, length, c.crlf);
    EXPECT_NE(text.conversion, mem::kNullNode) << c.name;
    EXPECT_EQ(std::string(out, static_cast<size_t>(length)), c.expect) << c.name;
    EXPECT_EQ(out[length], '\0') << c.name;
    EXPECT_LE(static_cast<uint32_t>(length) + 1, mem::buffer_of(text.conversion)->size) << c.name;
  }
}

TEST(ToUtf8, ReusesAndGrowsTheConversionBuffer) {
  Cell value;
  set_series(value, T_string, make_text({'a', 'b'}, 1), 0);
  uni::TextRef text = uni::text_of(value);
  int32_t length = -1;
  uni::to_utf8(text, length);
  // keep_conversion stores the conversion node in the value's data3, and text_of hands it back, so
  // the next export reuses it.
  uni::keep_conversion(value, text);
  mem::Node first = value.data3;
  ASSERT_NE(first, mem::kNullNode);

  // The same value exported again uses the same buffer.
  uni::TextRef again = uni::text_of(value);
  length = -1;
  EXPECT_EQ(uni::to_utf8_buffer(again, length, false), first);

  // A longer text through the same conversion node grows it.
  CodePoints longer(500, 0x20AC);
  again.node = make_text(longer, 2);
  length = -1;
  // 500 euro signs make 1500 bytes; the same node grows to hold them and the terminator.
  const char* out = uni::to_utf8(again, length);
  EXPECT_EQ(again.conversion, first);
  EXPECT_EQ(length, 1500);
  EXPECT_GE(mem::buffer_of(first)->size, 1501u);
  EXPECT_EQ(std::string(out, 3), "\xE2\x82\xAC");
}

TEST(ToUtf8, ACodePointPastTheLastRaises) {
  uni::TextRef text{make_text({'a', 0x110000}, 4), 0, mem::kNullNode};
  int32_t length = -1;
  // Export raises on a code point past U+10FFFF.
  auto r = raised_by([&] { uni::to_utf8(text, length); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_char);
}

TEST(ToUtf8Into, CallersBufferWithAndWithoutALimit) {
  uni::TextRef euro_a{make_text({0x20AC, 'a'}, 2), 0, mem::kNullNode};
  struct Case {
    int32_t limit;
    int32_t most;
    Bytes expect;
  } cases[] = {
      {2, -1, {0xE2, 0x82}},
      {3, 0, {0xE2, 0x82, 0xAC}},
      {4, 0, {0xE2, 0x82, 0xAC, 'a'}},
      {9, 1, {0xE2, 0x82, 0xAC}},
      {0, 0, {}},
      {-3, 0, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    std::memset(out, 0xAA, sizeof out);
    // The third argument caps bytes and cuts mid-sequence, so 2 gives E2 82. A positive fourth
    // argument caps code points, so 1 stops after the euro, while zero or negative sets no cap. A
    // NUL follows the output, and the byte after it is untouched.
    uint32_t n = uni::to_utf8_into_limited(euro_a, out, c.limit, c.most, true);
    EXPECT_EQ(Bytes(out, out + n), c.expect) << c.limit;
    EXPECT_EQ(out[n], 0) << c.limit;
    EXPECT_EQ(out[n + 1], 0xAA) << c.limit;
  }

  uint8_t out[16];
  std::memset(out, 0xAA, sizeof out);
  // Without the last flag no NUL is written, so out[4] keeps 0xAA. A count of 1 writes one code
  // point, here three bytes, then the NUL.
  EXPECT_EQ(uni::to_utf8_into(euro_a, out, -1, false), 4u);
  EXPECT_EQ(out[4], 0xAA);
  EXPECT_EQ(uni::to_utf8_into(euro_a, out, 1, true), 3u);
  EXPECT_EQ(out[3], 0);
}

TEST(ToUtf16, PairsLineEndsAndTheUnitCount) {
  struct Case {
    const char* name;
    CodePoints text;
    uint32_t unit;
    int32_t length;
    bool crlf;
    std::string expect;
  } cases[] = {
      {"U+10000 as a pair", {0x10000}, 4, -1, false, "D800 DC00"},
      {"U+10FFFF as a pair", {'a', 0x10FFFF}, 4, -1, false, "0061 DBFF DFFF"},
      {"CR LF counted", {'a', '\n', 'b', '\n'}, 1, -1, true, "0061 000D 000A 0062 000D 000A"},
      {"CR LF and a pair", {0x1F600, '\n'}, 4, -1, true, "D83D DE00 000D 000A"},
      {"unit 2 copied", {0x20AC, '\n'}, 2, -1, false, "20AC 000A"},
      {"length 1", {0x20AC, 'x', 'y'}, 2, 1, false, "20AC"},
  };
  for (const Case& c : cases) {
    uni::TextRef text{make_text(c.text, c.unit), 0, mem::kNullNode};
    int32_t length = c.length;
    // length comes back in UTF-16 units, counting a CR for each LF and two units per pair, so a LF
    // b LF gives 6.
    const char16_t* out = uni::to_utf16_buffer(text, length, c.crlf);
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_EQ(utf16_hex(out, length), c.expect) << c.name;
    EXPECT_EQ(out[length], 0) << c.name;
    // The conversion buffer holds length + 1 two-byte units, the extra one for the terminator.
    EXPECT_LE(static_cast<uint32_t>(length + 1) * 2, mem::buffer_of(text.conversion)->size) << c.name;
  }

  uni::TextRef whole{make_text({'a', '\n'}, 1), 0, mem::kNullNode};
  // to_utf16 converts the whole text with CR LF and a terminator.
  const char16_t* os = uni::to_utf16(whole);
  EXPECT_EQ(utf16_hex(os, 4), "0061 000D 000A 0000");

  uni::TextRef bad{make_text({'a', 0x110000}, 4), 0, mem::kNullNode};
  int32_t length = -1;
  // An unencodable code point answers nullptr here rather than raising.
  EXPECT_EQ(uni::to_utf16_buffer(bad, length, false), nullptr);
}

TEST(ToUtf16, ExtraBytesAndSingleCodePoints) {
  const uint32_t units[] = {'a', '\n', 0x10000, 0xFFFF};
  auto* start = reinterpret_cast<const uint8_t*>(units);
  // These are the bytes beyond two per unit: 2 for the CR before the LF and 2 for the pair of
  // 0x10000, so 4.
  EXPECT_EQ(uni::utf16_extra_bytes(start, start + sizeof units, 4), 4u);

  struct Case {
    uint32_t code_point;
    int count;
    std::string expect;
  } cases[] = {{0x41, 1, "0041"}, {0xFFFF, 1, "FFFF"}, {0x10000, 2, "D800 DC00"}, {0x10FFFF, 2, "DBFF DFFF"}, {0x110000, 0, ""}};
  for (const Case& c : cases) {
    char16_t out[2] = {};
    // Past U+10FFFF, 0 units are written.
    int n = uni::encode_utf16(c.code_point, out);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(utf16_hex(out, n), c.expect);
  }

  char16_t wide[8];
  // Each byte, E9 included, widens to one unit, a terminator follows, and the destination is
  // answered.
  EXPECT_EQ(uni::ascii_to_utf16("Err\xE9", wide), wide);
  EXPECT_EQ(utf16_hex(wide, 5), "0045 0072 0072 00E9 0000");
}

TEST(RoundTrip, LoadThenExportGivesTheSameBytes) {
  const std::string texts[] = {
      "",
      "plain ascii",
      "caf\xC3\xA9 \xC3\xBF",
      "\xE2\x82\xAC 100 \xE4\xB8\x80",
      "mix a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
  };
  for (const std::string& s : texts) {
    Bytes in = bytes_of(s);
    uni::TextRef text{uni::load_utf8_new(uni::bytes_at(in.data()), static_cast<uint32_t>(in.size())), 0, mem::kNullNode};
    int32_t length = -1;
    const char* out = uni::to_utf8(text, length);
    // Loading chose the unit; exporting must give back the exact bytes.
    EXPECT_EQ(std::string(out, static_cast<size_t>(length)), s);

    // And through UTF-16LE back into a buffer.
    length = -1;
    const char16_t* u16 = uni::to_utf16_buffer(text, length, false);
    Bytes copy(reinterpret_cast<const uint8_t*>(u16), reinterpret_cast<const uint8_t*>(u16) + 2 * length);
    // The char16_t units are copied out as bytes and loaded back as UTF-16LE, and the code points
    // must match those of the first load.
    mem::Node back = uni::load_utf16le(uni::bytes_at(copy.data()), static_cast<uint32_t>(length), nullptr, false);
    EXPECT_EQ(code_points_of(back), code_points_of(text.node)) << s;
  }
}
