// The face painter that the window backend calls from a widget's draw
// signal: the face's colour, image, text and draw block.
#pragma once
#include <cairo.h>

#include "runtime/core/cell.h"

namespace kiv::draw {

// Paints [face] on [cr], a surface [width] x [height] device pixels.
// Evaluates the face's draw block: may collect.
void paint_face(cairo_t* cr, Cell face, int width, int height) __attribute__((weak));

}  // namespace kiv::draw
