// The parts of Kivbin that scripts cannot reach: boot-mode data (C4h
// definitions, words bound by literal index), the boot payload against the
// library's text, the end of the process on a bad payload, compressed
// bodies, and the image! hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library/boot.h"
#include "runtime/core/context.h"
#include "runtime/core/lz.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/block.h"
#include "runtime/io/kivbin/kivbin.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv {
namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Compact data: header with [flags], counts, the symbol table of [names]
// when there are any, then [payload].
Bytes compact_data(const std::vector<std::string>& names, const Bytes& payload, uint8_t version = 1) {
  Bytes b = {'K', 'I', 'V', 'B', 'I', 'N', version, static_cast<uint8_t>(names.empty() ? 1 : 5), 1};
  EXPECT_LT(payload.size(), 128u);
  b.push_back(static_cast<uint8_t>(payload.size()));
  if (!names.empty()) {
    Bytes area;
    std::vector<uint32_t> offsets;
    for (const std::string& n : names) {
      offsets.push_back(static_cast<uint32_t>(area.size()));
      area.insert(area.end(), n.begin(), n.end());
      area.push_back(0);
    }
    b.push_back(static_cast<uint8_t>(names.size()));
    b.push_back(static_cast<uint8_t>(area.size()));
    for (uint32_t o : offsets) put32(b, o);
    b.insert(b.end(), area.begin(), area.end());
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Plain data: the names padded to 8 bytes each, then the payload words.
Bytes plain_data(const std::vector<std::string>& names, const std::vector<uint32_t>& words) {
  Bytes b = {'K', 'I', 'V', 'B', 'I', 'N', 1, static_cast<uint8_t>(names.empty() ? 0 : 4)};
  put32(b, 1);
  put32(b, static_cast<uint32_t>(words.size() * 4));
  if (!names.empty()) {
    Bytes area;
    std::vector<uint32_t> offsets;
    for (const std::string& n : names) {
      offsets.push_back(static_cast<uint32_t>(area.size()));
      area.insert(area.end(), n.begin(), n.end());
      area.push_back(0);
      while (area.size() % 8) area.push_back(0);
    }
    put32(b, static_cast<uint32_t>(names.size()));
    put32(b, static_cast<uint32_t>(area.size()));
    for (uint32_t o : offsets) put32(b, o);
    b.insert(b.end(), area.begin(), area.end());
  }
  for (uint32_t w : words) put32(b, w);
  return b;
}

class KivbinTest : public testing::RuntimeTest {
 protected:
  // A new block holding [prefill] none! cells, pushed on the data stack.
  static Cell* target(int prefill) {
    Cell* t = block::push_new(4);
    for (int i = 0; i < prefill; ++i) block::append_copy(t, cells::none_value);
    return t;
  }
  static Cell* boot(const Bytes& data, int prefill) {
    Cell* t = target(prefill);
    kivbin::boot_load(data.data(), data.size(), t);
    return t;
  }
  static Cell* decoded(const Bytes& data) {
    Cell* t = target(0);
    kivbin::codec_mode = true;
    kivbin::decode(data.data(), data.size(), t, cells::none_value);
    return t;
  }
};

// Boot data: an object (literal 0 after the one cell already there), a
// definition that takes no literal slot, and words bound to the object by
// its literal index, by word index and by symbol.
TEST_F(KivbinTest, BootDataDefinesWordsAndBindsByLiteral) {
  const std::vector<std::string> names = {"bx", "by"};
  // Object: class id 300 (zigzag 600 = D8 04), context flags 1Ah (object,
  // self, values), one word bx, value 7.
  Bytes payload = {0x20, 0xD8, 0x04, 0x0E, 0x1A, 0x01, 0x00, 0x87};
  // C4h: global word by set to 5.
  payload.insert(payload.end(), {0xC4, 0x0F, 0x01, 0x85});
  // bx bound to literal 0 at index 0, and at index -1 (found by symbol).
  payload.insert(payload.end(), {0x4F, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00, 0x01});
  Cell* t = boot(compact_data(names, payload), 1);
  ASSERT_EQ(block::length(*t), 4);
  Cell obj = *block::cell_at(*t, 1);
  ASSERT_TRUE(has_type(obj, T_object));
  EXPECT_EQ(obj.data2, 300u);  // boot data keeps its class ids
  EXPECT_EQ(mold(global("by")), "5");
  for (int i : {2, 3}) {
    Cell w = *block::cell_at(*t, i);
    EXPECT_EQ(word::context_of(w), obj.data1);
    EXPECT_EQ(word::index_of(w), 0);
    EXPECT_EQ(mold(*word::get(&w)), "7");
  }
  EXPECT_TRUE(kivbin::codec_mode);
}

TEST_F(KivbinTest, PlainBootDataDefinesWordsAndBindsByLiteral) {
  const std::vector<std::string> names = {"px", "py"};
  // Object: class id 301, context C = 14 | object << 26 | self | values.
  std::vector<uint32_t> words = {T_object, 301, 14u | (2u << 26) | (1u << 28) | (1u << 30), 1, 0, T_integer, 9};
  // Bit 25: the word's value follows (py: 6, global by literal -1).
  words.insert(words.end(), {T_word | (1u << 25), 1, 0xFFFFFFFF, 0xFFFFFFFF, T_integer, 6});
  words.insert(words.end(), {T_get_word, 0, 0, 0xFFFFFFFF});
  Cell* t = boot(plain_data(names, words), 0);
  ASSERT_EQ(block::length(*t), 2);
  EXPECT_EQ(mold(global("py")), "6");
  Cell w = *block::cell_at(*t, 1);
  EXPECT_EQ(word::context_of(w), block::cell_at(*t, 0)->data1);
  EXPECT_EQ(mold(*word::get(&w)), "9");
}

// In boot data a native's spec follows it in the target block.
TEST_F(KivbinTest, BootNativeKeepsItsSpecAfterIt) {
  const std::vector<std::string> names = {"value"};
  Bytes payload = {0x15, 0x01, 0x05, 0x01, 0x0F, 0x00};
  Cell* t = boot(compact_data(names, payload), 0);
  ASSERT_EQ(block::length(*t), 2);
  EXPECT_TRUE(has_type(*block::cell_at(*t, 0), T_native));
  EXPECT_EQ(block::cell_at(*t, 0)->data2, series_node(*block::cell_at(*t, 1)));
}

// A definition, a bound word, or a literal index are refused in codec data
// or beyond the block.
TEST_F(KivbinTest, BootFormsAreCheckedWhereTheyApply) {
  const std::vector<std::string> names = {"bx"};
  EXPECT_EQ(error_of([&] { decoded(compact_data(names, {0xC4, 0x0F, 0x00, 0x81})); }),
            Err::script_kb_invalid_record);
  EXPECT_EXIT(boot(compact_data(names, {0x4F, 0x00, 0x05, 0x00}), 0), ::testing::ExitedWithCode(1),
              "kb-invalid-record");
}

// A bad payload ends the process with a message and a failure status.
TEST_F(KivbinTest, BadBootPayloadEndsTheProcess) {
  Bytes bad_magic = {'K', 'I', 'V', 'B', 'I', 'X', 1, 5, 1, 0};
  EXPECT_EXIT(boot(bad_magic, 0), ::testing::ExitedWithCode(1), "Error: Not a Kivbin file!");
  Bytes bad_lz = {'K', 'I', 'V', 'B', 'I', 'N', 1, 3, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EXIT(boot(bad_lz, 0), ::testing::ExitedWithCode(1), "Error: Kivbin compressed data corrupted!");
  Bytes bad_record = compact_data({}, {0x05, 0x09});
  EXPECT_EXIT(boot(bad_record, 0), ::testing::ExitedWithCode(1), "invalid-record at 13");
}

// The compiled payload holds exactly what lexing the library's text gives,
// new-line markers included, and decodes back to the same bytes.
TEST_F(KivbinTest, BootPayloadEqualsTheLexedSources) {
  ASSERT_NE(library::boot_payload, nullptr);
  size_t size = 0;
  const uint8_t* payload = library::boot_payload(&size);
  Cell* from_payload = target(0);
  kivbin::boot_load(payload, size, from_payload);
  Cell* from_text = target(0);
  library::lex_sources(std::string(KIV_SOURCE_DIR) + "/library", from_text, nullptr);
  ASSERT_GT(block::length(*from_text), 0);
  EXPECT_EQ(mold(*from_payload, true), mold(*from_text, true));
  Bytes again = kivbin::encode_records(*from_payload, kivbin::kBootVersion);
  EXPECT_TRUE(again == Bytes(payload, payload + size));
  EXPECT_TRUE(kivbin::encode_records(*from_text, kivbin::kBootVersion) == again);
}

// A compressed body is expanded first; a corrupt one is invalid data.
TEST_F(KivbinTest, CompressedBodiesAreExpanded) {
  Cell* value = load("[\"a long enough text to compress, a long enough text to compress\" 1 2 3 [a b c] 1.5 "
                     "\"a long enough text to compress\" 4 5 6 [a b c d e f g h i j k l m n]]");
  Bytes plain = kivbin::encode_bytes(*value, true);
  Bytes packed(plain.begin(), plain.begin() + 8);
  packed[7] |= kivbin::kCompressed;
  Bytes out(plain.size() + 64);
  int32_t n = lz::compress(plain.data() + 8, static_cast<int32_t>(plain.size() - 8), out.data());
  ASSERT_GT(n, 0);
  packed.insert(packed.end(), out.begin(), out.begin() + n);
  EXPECT_EQ(mold(*block::cell_at(*decoded(packed), 0)), mold(*value));
  packed.resize(packed.size() - 4);
  EXPECT_EQ(error_of([&] { decoded(packed); }), Err::script_invalid_data);
}

// image! records go through the datatype's hooks: refused until they are
// filled, then written and read in both layouts. A test stand-in keeps the
// pixels in a binary's buffer.
TEST_F(KivbinTest, ImageRecordsUseTheHooks) {
  Cell* pixels = push_binary({1, 2, 3, 4, 5, 6, 7, 8});
  Cell image = *pixels;
  image.header = T_image;
  kivbin::image_hooks = {};
  EXPECT_EQ(error_of([&] { kivbin::encode_bytes(image, true); }), Err::access_no_codec);
  EXPECT_EQ(error_of([&] { decoded(compact_data({}, {0x35, 0x00, 0x00})); }), Err::access_no_codec);

  static uint32_t read_width, read_height;
  kivbin::image_hooks.write = [](const Cell& img, uint32_t* w, uint32_t* h, std::vector<uint8_t>* out) {
    *w = 2;
    *h = 1;
    memory::SeriesBuffer* b = memory::buffer_of(series_node(img));
    out->insert(out->end(), b->data(), b->data() + 8);
  };
  kivbin::image_hooks.read = [](Cell* out, uint32_t w, uint32_t h, const uint8_t* px, int32_t head) {
    read_width = w;
    read_height = h;
    Cell* b = binary::load(px, 4 * w * h);
    *out = *b;
    out->data1 = static_cast<uint32_t>(head);
    stack::pop(1);
  };
  for (bool compact : {true, false}) {
    Cell* t = decoded(kivbin::encode_bytes(image, compact));
    EXPECT_EQ(read_width, 2u);
    EXPECT_EQ(read_height, 1u);
    EXPECT_EQ(mold(*block::cell_at(*t, 0)), "#{0102030405060708}");
  }
  // An empty image reads; a size beyond the data or 65535 does not.
  decoded(compact_data({}, {0x35, 0x00, 0x05}));
  EXPECT_EQ(read_width, 0u);
  EXPECT_EQ(error_of([&] { decoded(compact_data({}, {0x35, 0x02, 0x01, 1, 2, 3, 4})); }),
            Err::script_kb_invalid_record);
  EXPECT_EQ(error_of([&] { decoded(compact_data({}, {0x35, 0x80, 0x80, 0x04, 0x00})); }),
            Err::script_kb_invalid_record);
  kivbin::image_hooks = {};
}

}  // namespace
}  // namespace kiv
