// The image backend's buffer states, its life across collections and the
// Kivbin record payload of images: what scripts cannot reach.
#include <cstring>
#include <vector>

#include "runtime/datatypes/image.h"
#include "runtime/datatypes/image_backend.h"
#include "runtime/base/externals.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv {
namespace {

namespace backend = image_backend;
using testing::RuntimeTest;

class ImageBackendTest : public RuntimeTest {
 protected:
  // A pushed 2x1 image: an opaque red pixel and a half-transparent one.
  Cell* two_pixels() {
    static const uint8_t rgb[] = {255, 0, 0, 0, 0, 200};
    static const uint8_t alpha[] = {0, 127};
    return image::push(backend::make_from_channels(2, 1, rgb, 6, alpha, 2, nullptr));
  }
  static backend::Store* store(const Cell* img) { return backend::store_of(img->data2); }
};

TEST_F(ImageBackendTest, ChannelsGiveAStraightBufferWithConvertedStale) {
  Cell* img = two_pixels();
  EXPECT_EQ(store(img)->flags, backend::kStraightValid | backend::kConvertedStale);
  EXPECT_EQ(backend::get_pixel(img->data2, 0), 0xFFFF0000u);
  EXPECT_EQ(backend::get_pixel(img->data2, 1), 0x800000C8u);
}

// The premultiplied buffer is the drawing target: the straight one is
// dropped, and drawing makes the next pixel read rebuild it from there.
TEST_F(ImageBackendTest, DrawingAndPixelAccessRebuildEachOther) {
  Cell* img = two_pixels();
  uint32_t* drawn = backend::get_premultiplied_bitmap(*img);
  EXPECT_EQ(store(img)->flags, backend::kRealised | backend::kPremultiplied);
  EXPECT_EQ(store(img)->straight, nullptr);
  EXPECT_EQ(drawn[1], 0x80000064u);  // 200 x 128 / 255, rounded
  drawn[0] = 0xFF00FF00u;            // the draw engine paints green
  backend::mark_drawn(*img);
  EXPECT_EQ(backend::get_pixel(img->data2, 0), 0xFF00FF00u);
  EXPECT_EQ(backend::get_pixel(img->data2, 1), 0x800000C7u);  // back to straight, within rounding
  EXPECT_TRUE(store(img)->flags & backend::kStraightValid);

  // A pixel write goes to the straight buffer; the next request for the
  // converted buffer is rebuilt from it.
  backend::set_pixel(img->data2, 0, 0xFF0000FFu);
  EXPECT_TRUE(store(img)->flags & backend::kConvertedStale);
  const uint32_t* straight_view = backend::get_bitmap(*img, false);
  EXPECT_EQ(straight_view[0], 0xFF0000FFu);
  EXPECT_FALSE(store(img)->flags & (backend::kConvertedStale | backend::kPremultiplied));
}

TEST_F(ImageBackendTest, LoadedFromMemoryKeepsOnlyTheConvertedBuffer) {
  Cell* img = two_pixels();
  Cell* encoded = image::encode(img, nullptr, backend::kBmp);
  Cell* back = image::decode_binary(*encoded);
  ASSERT_TRUE(has_type(*back, T_image));
  EXPECT_EQ(store(back)->flags, 0u);
  EXPECT_EQ(store(back)->straight, nullptr);
  EXPECT_EQ(backend::get_pixel(back->data2, 1), 0x800000C8u);
  EXPECT_TRUE(store(back)->flags & backend::kStraightValid);
}

TEST_F(ImageBackendTest, FlipAndResizeAreNewImages) {
  static const uint8_t rgb[] = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
  Cell* img = image::push(backend::make_from_channels(2, 2, rgb, 12, nullptr, 0, nullptr));
  Cell* flipped = image::push(backend::make_flipped(img->data2));
  EXPECT_EQ(backend::get_pixel(flipped->data2, 0), 0xFF030000u);
  EXPECT_EQ(backend::get_pixel(flipped->data2, 3), 0xFF020000u);
  Cell* big = image::resize(img, 4, 4);
  EXPECT_EQ(image::width(*big), 4u);
  EXPECT_EQ(backend::get_pixel(big->data2, 0), 0xFF010000u);
  EXPECT_EQ(backend::get_pixel(big->data2, 3), 0xFF020000u);
  EXPECT_EQ(backend::get_pixel(big->data2, 15), 0xFF040000u);
}

int g_released = 0;
void count_release(void*) { ++g_released; }

// An image that nothing refers to; answers its resource index. The node
// stays in this dead frame only, below the stack the collector scans.
__attribute__((noinline)) int32_t unreachable_image() {
  static const uint8_t rgb[] = {1, 2, 3};
  memory::Node node = backend::make_from_channels(1, 1, rgb, 3, nullptr, 0, nullptr);
  return backend::store_of(node)->resource;
}

// Overwrites the dead frames below the caller, where stale node numbers
// would keep their buffers alive through the conservative stack scan.
__attribute__((noinline)) void scrub_stack() {
  volatile uint8_t area[1 << 16];
  for (size_t i = 0; i < sizeof area; ++i) area[i] = 0;
}

// The pixels of an unreachable image are freed by the sweep; a reachable
// one keeps them, however it is reached. A device bitmap survives a
// collection only when it was fetched since the previous one.
TEST_F(ImageBackendTest, CollectionsKeepReachableImagesAndDropUnusedDeviceBitmaps) {
  backend::set_device_release(count_release);
  g_released = 0;
  Cell* kept = two_pixels();
  int32_t kept_resource = store(kept)->resource;
  int32_t lost_resource = unreachable_image();
  scrub_stack();
  static int device;
  backend::set_device_bitmap(*kept, &device);
  backend::get_device_bitmap(*kept);
  collector::collect();
  EXPECT_TRUE(externals::record(lost_resource).type_word & externals::kFreeBit);
  EXPECT_FALSE(externals::record(kept_resource).type_word & externals::kFreeBit);
  EXPECT_EQ(backend::get_pixel(kept->data2, 0), 0xFFFF0000u);
  EXPECT_EQ(g_released, 0);  // fetched since the last collection
  collector::collect();
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(backend::get_device_bitmap(*kept), nullptr);
  backend::set_device_release(nullptr);
}

TEST_F(ImageBackendTest, ReleasedPixelsRaiseBadMedia) {
  Cell* img = two_pixels();
  image::delete_(img);
  try {
    backend::lock(*img, false);
    FAIL() << "no error";
  } catch (const KivError& e) {
    EXPECT_EQ(e.id, Err::access_bad_media);
  }
}

TEST_F(ImageBackendTest, UnknownEncoderPrintsAndGivesNothing) {
  Cell* img = two_pixels();
  Cell result = cells::none_value;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(backend::encode(img, &result, 5), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Cannot find image encoder\n");
  EXPECT_TRUE(has_type(result, T_none));
}

// ---- Kivbin record payloads --------------------------------------------------

TEST_F(ImageBackendTest, PayloadsRoundTripInBothLayouts) {
  Cell* img = two_pixels();
  for (bool compact : {true, false}) {
    std::vector<uint8_t> bytes;
    image::write_payload(*img, bytes, compact);
    EXPECT_EQ(bytes.size(), (compact ? 2u : 4u) + 8u);
    bytes.push_back(0xEE);  // what follows the record is not read
    Cell* back = stack::push(cells::none_value);
    EXPECT_EQ(image::read_payload(bytes.data(), bytes.size(), compact, back), bytes.size() - 1);
    EXPECT_EQ(back->data3, img->data3);
    EXPECT_EQ(backend::get_pixel(back->data2, 1), 0x800000C8u);
  }
}

TEST_F(ImageBackendTest, PayloadChecks) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool compact;
    size_t used;  // 0: invalid record
    uint32_t size_word;
  };
  const Case cases[] = {
      // An empty image is valid with either side 0; width 0 must not divide.
      {{0x00, 0x05}, true, 2, 5u << 16},
      {{0x05, 0x00}, true, 2, 5},
      {{0x00, 0x00, 0x05, 0x00}, false, 4, 5u << 16},
      // A side above 65535.
      {{0x80, 0x80, 0x04, 0x01}, true, 0, 0},
      // Fewer pixel bytes than the size needs, also when 4 x w x h passes 32 bits.
      {{0x02, 0x01, 1, 2, 3, 4, 5, 6, 7}, true, 0, 0},
      {{0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0x03, 0, 0, 0, 0}, true, 0, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF}, false, 0, 0},
      // A truncated or overlong varint.
      {{0x81}, true, 0, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true, 0, 0},
  };
  for (const Case& c : cases) {
    Cell* out = stack::push(cells::none_value);
    size_t used = image::read_payload(c.bytes.data(), c.bytes.size(), c.compact, out);
    EXPECT_EQ(used, c.used) << "case of " << c.bytes.size() << " bytes";
    if (used) {
      EXPECT_TRUE(has_type(*out, T_image));
      EXPECT_EQ(out->data2, 0u);
      EXPECT_EQ(out->data3, c.size_word);
    }
  }
}

}  // namespace
}  // namespace kiv
