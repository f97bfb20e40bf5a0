// The face painter of window paints, on an image surface: the face's
// colour under its draw block, and the draw block's errors printed, never
// raised into the window backend.
#include <cairo.h>

#include <string>

#include "runtime/datatypes/string.h"
#include "runtime/core/console_out.h"
#include "tests/unit/runtime_fixture.h"
#include "view/draw/face_paint.h"

using namespace kiv;

// Under the sanitizers: the caches the font and text libraries keep for
// the life of the process are not leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libpangoft2\nleak:libpangocairo\nleak:libglib\n"
         "leak:libgobject\nleak:libharfbuzz\nleak:libcairo\nleak:libfreetype\n";
}

namespace {

std::string g_printed;
void capture(const Cell* text, int new_line) {
  g_printed += string::to_utf8(*text);
  if (new_line) g_printed += '\n';
}

class FacePaint : public kiv::testing::EvalTest {
 protected:
  void SetUp() override {
    EvalTest::SetUp();
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
    cr_ = cairo_create(surface_);
    // Green before the paint, to see what the paint clears.
    cairo_set_source_rgb(cr_, 0, 1, 0);
    cairo_paint(cr_);
  }
  void TearDown() override {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
    EvalTest::TearDown();
  }
  // Paints the object made from [spec]; answers what was printed.
  std::string paint(const std::string& spec) {
    Cell face = *eval("make object! [" + spec + "]");
    g_printed.clear();
    console_out::add_print_hooks(capture, nullptr);
    draw::paint_face(cr_, face, 40, 40);
    console_out::remove_print_hooks(capture, nullptr);
    cairo_surface_flush(surface_);
    return g_printed;
  }
  // The premultiplied ARGB word at x, y.
  uint32_t at(int x, int y) {
    auto* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    return reinterpret_cast<uint32_t*>(row)[x];
  }
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

TEST_F(FacePaint, ClearsToTheColourThenRunsTheDrawBlock) {
  EXPECT_EQ(paint("type: 'base color: 0.0.255 text: none image: none draw: [pen off fill-pen 255.0.0 box 10x10 20x20]"),
            "");
  EXPECT_EQ(at(5, 5), 0xFF0000FFu);
  EXPECT_EQ(at(15, 15), 0xFFFF0000u);
}

TEST_F(FacePaint, WithoutAColourTheFaceIsClearedToTransparent) {
  paint("type: 'base color: none text: none image: none draw: []");
  EXPECT_EQ(at(5, 5), 0u);
}

TEST_F(FacePaint, ABadDrawBlockIsPrintedAndKeepsWhatCameBefore) {
  std::string out =
      paint("type: 'base color: 0.0.255 text: none image: none draw: [pen off fill-pen 255.0.0 box 0x0 10x10 bogus]");
  EXPECT_EQ(out.rfind("*** Script Error: DRAW - invalid input at: [bogus]", 0), 0u) << out;
  EXPECT_EQ(at(5, 5), 0xFFFF0000u);
  EXPECT_EQ(at(25, 25), 0xFF0000FFu);
}

TEST_F(FacePaint, ATextFacePaintsItsText) {
  paint("type: 'base color: 255.255.255 text: \"Kiv\" size: 40x40 font: none image: none draw: none");
  int dark = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      if ((at(x, y) & 0xFF) < 128) ++dark;
  EXPECT_GT(dark, 10);
}

}  // namespace
