// The Draw dialect engine: reads a block of drawing commands without
// evaluating it, checks each argument by its datatype and draws through
// the draw context (context.h). Errors are script/draw-invalid and
// script/draw-infinite; with system/view/silent? true they are dropped,
// with the report flag set they are printed, else raised.
#pragma once

#include "runtime/core/cell.h"
#include "view/draw/context.h"

namespace kiv::draw {

// Thrown when a reported (or silenced) dialect error abandons a block;
// the pass catches it and ends normally.
struct Abandon {};

// Interprets [block] on an open pass.
void parse_draw(Context& c, const Cell& block, bool report);

// One whole pass of [cmds] onto the image! in [image]: nothing for an
// empty block or an image without pixels. Raises the dialect's errors
// when [report] is clear. May collect.
void draw_on_image(const Cell& image, const Cell& cmds, bool report);

// Paints a face's look (colour, image, text) on an open pass.
void paint_face_look(Context& c, const Cell& face);

// The pass of the window paint in progress and its face, for draw-face;
// null outside a paint.
struct WindowPaint {
  Context* context;
  Cell face;
};
extern WindowPaint* current_paint;

// Reports draw-invalid at the cell [index] (from the buffer's head) of
// [block], as the command loop does. Never returns.
[[noreturn]] void raise_invalid(const Cell& block, int32_t index, bool report);

// True when system/view/silent? is the logic! value true.
bool silent();

}  // namespace kiv::draw
