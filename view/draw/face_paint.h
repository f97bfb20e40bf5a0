// The face painter that the window backend calls from a widget's draw
// signal: the face's colour, image, text and draw block.
#pragma once
#include <cairo.h>

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::draw {

// Paints [face] on [cr], a surface [width] x [height] device pixels.
// A face without a draw block hears [drawing] (with [id]) while the pass
// is open, so that its handler can draw with draw-face. Evaluates: may
// collect.
void paint_face(cairo_t* cr, Cell face, int width, int height, void (*drawing)(uint32_t) = nullptr,
                uint32_t id = 0)
    __attribute__((weak));

}  // namespace kiv::draw
