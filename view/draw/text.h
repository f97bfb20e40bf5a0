// The text-box layout of a face and its metrics (text.cpp).
#pragma once

#include <pango/pangocairo.h>

#include <string>
#include <vector>

#include "runtime/core/cell.h"
#include "view/draw/context.h"

namespace kiv::draw {

struct Backdrop {
  int start, end;  // UTF-8 byte range
  uint32_t colour;
};

// A face's text laid out in its box: the layout, where its origin lies in
// the box (paragraph placement), the text and the byte offset of each
// character, and the backdrops its styles asked for.
struct FaceLayout {
  PangoLayout* layout = nullptr;
  double ox = 0, oy = 0;
  std::string text;
  std::vector<int> offsets;
  std::vector<Backdrop> backdrops;
  FaceLayout() = default;
  FaceLayout(const FaceLayout&) = delete;
  FaceLayout& operator=(const FaceLayout&) = delete;
  ~FaceLayout();
};

// Lays out the face's text on [pc]; a bad style block raises draw-invalid
// (reported per [report]). May collect.
bool make_face_layout(PangoContext* pc, const Cell& face, FaceLayout* out, bool report);

// A metric of a face's layout, by code: 0 caret point of an offset, 6 the
// bottom-right of that character, 1 caret offset at a point, 5 character
// at a point, 2 the height of the line of an offset, 3 the text's size,
// anything else the number of lines. Laid out offscreen: no display is
// needed.
Cell text_box_metrics(const Cell& face, const Cell& arg, int code);

}  // namespace kiv::draw
