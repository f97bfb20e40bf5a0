// The draw context: the state of one Draw pass over a cairo context, and
// the drawing operations the dialect engine (engine.cpp) calls for each
// command. Pens and fills are brushes of four kinds (none, solid, gradient,
// gradient fitted to each shape, image brush); everything a push block
// restores lives in State, the rest belongs to the pass.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/cell.h"

namespace kiv::draw {

enum BrushKind : int { kNoBrush = 0, kSolid = 1, kGradient = 2, kFitted = 3, kImageBrush = 4 };
enum GradientType : int { kNoGradient = 0, kLinear = 1, kRadial = 2, kDiamond = 3 };

// A counted reference to a cairo pattern, so that saved states share them.
class PatternRef {
 public:
  PatternRef() = default;
  explicit PatternRef(cairo_pattern_t* owned) : p_(owned) {}
  PatternRef(const PatternRef& o) : p_(o.p_ ? cairo_pattern_reference(o.p_) : nullptr) {}
  PatternRef& operator=(const PatternRef& o) {
    if (this != &o) {
      cairo_pattern_t* old = p_;
      p_ = o.p_ ? cairo_pattern_reference(o.p_) : nullptr;
      if (old) cairo_pattern_destroy(old);
    }
    return *this;
  }
  ~PatternRef() {
    if (p_) cairo_pattern_destroy(p_);
  }
  cairo_pattern_t* get() const { return p_; }

 private:
  cairo_pattern_t* p_ = nullptr;
};

struct Stop {
  double offset;
  uint32_t colour;
};

struct Brush {
  int kind = kNoBrush;
  uint32_t colour = 0;  // colour word of a solid brush
  int gradient = kNoGradient;
  PatternRef pattern;       // gradient with its own geometry, or image brush
  std::vector<Stop> stops;  // a fitted gradient is made for each shape
  cairo_extend_t extend = CAIRO_EXTEND_PAD;
  cairo_matrix_t transform;  // brush space to user space
};

struct Shadow {
  float dx, dy, blur, spread;
  uint32_t colour;
  bool inset;
};

// Everything a saved state gives back.
struct State {
  Brush pen, fill;
  int saved_pen_kind = kNoBrush;
  double line_width = 1.0;
  cairo_line_join_t join = CAIRO_LINE_JOIN_MITER;
  cairo_line_cap_t cap = CAIRO_LINE_CAP_BUTT;
  std::vector<double> dashes;
  bool anti_alias = true;
  const PangoFontDescription* font = nullptr;  // owned by the font cache
  uint32_t text_colour = 0;
  bool font_colour_set = false;
  uint32_t decorations = 0;  // bit 0 underline, bit 1 strike
  int clip_count = 0;
  bool shadows_on = false;
  std::vector<Shadow> shadows;
  // The drawing's matrix was combined with one that cannot be inverted:
  // cairo keeps the last sound matrix, and nothing is drawn until a reset.
  bool singular = false;
};

struct Context {
  cairo_t* cr = nullptr;
  State st;
  cairo_matrix_t base;  // the pass's own matrix, which reset-matrix gives back
  uint32_t target_node = 0;  // the record node of the image drawn into, or 0
  int width = 0, height = 0;
  PangoLayout* layout = nullptr;  // reused by every string of the pass
  // The path of the shape sub-dialect.
  bool shape_drawing = false;
  double cx = 0, cy = 0;
  bool control_valid = false;
  double ctl_x = 0, ctl_y = 0;
};

// A colour word: R in bits 0-7, G 8-15, B 16-23, transparency 24-31.
inline void colour_rgba(uint32_t c, double* r, double* g, double* b, double* a) {
  *r = (c & 0xFF) / 255.0;
  *g = ((c >> 8) & 0xFF) / 255.0;
  *b = ((c >> 16) & 0xFF) / 255.0;
  *a = (255 - (c >> 24)) / 255.0;
}

// ---- The pass (backend.cpp) -----------------------------------------------------
void begin(Context& c, cairo_t* cr, int width, int height);
void end(Context& c);
// Saving and restoring the whole drawing state (push blocks and friends).
void state_push(Context& c, State* saved);
void state_pop(Context& c, State* saved);

// ---- Pens and line styles ---------------------------------------------------------
void set_pen(Context& c, uint32_t colour, bool off);
void set_fill(Context& c, uint32_t colour, bool off);
void set_line_width(Context& c, double width);
void set_line_join(Context& c, cairo_line_join_t join);
void set_line_cap(Context& c, cairo_line_cap_t cap);
void set_dashes(Context& c, std::vector<double> dashes);
void set_anti_alias(Context& c, bool on);
// A gradient of the point form or the parameter form (geometry when
// [fitted] is false: x0 y0 x1 y1 for linear; centre, radius and focal for
// radial and diamond).
void set_gradient(Context& c, bool fill, int type, std::vector<Stop> stops, cairo_extend_t extend, bool fitted,
                  const double* geometry, bool focal, const cairo_matrix_t* transform);
// An image brush from a tile surface (ARGB32) and the mode (0 tile, 1
// flip-x, 2 flip-y, 3 flip-xy, 4 clamp) over the rectangle start..end.
void set_image_brush(Context& c, bool fill, cairo_surface_t* tile, double sx, double sy, double ex, double ey,
                     int mode);

// ---- Shapes (backend.cpp) ----------------------------------------------------------
void draw_line(Context& c, const std::vector<double>& xy, bool closed);
void draw_box(Context& c, double x1, double y1, double x2, double y2, double radius);
void draw_ellipse(Context& c, double x, double y, double w, double h);
void draw_arc(Context& c, double cx, double cy, double rx, double ry, double start, double sweep, bool closed);
void draw_curve(Context& c, const std::vector<double>& xy);
void draw_spline(Context& c, const std::vector<double>& xy, bool closed);
// Fills and strokes the current path of the cairo context, then clears it.
void paint_path(Context& c);
// The shape sub-dialect's path.
void shape_begin(Context& c, bool drawing);
void shape_move(Context& c, double x, double y, bool relative);
void shape_line(Context& c, double x, double y, bool relative);
void shape_axis_line(Context& c, double v, bool vertical, bool relative);
void shape_arc(Context& c, double x, double y, double rx, double ry, double rotation, bool sweep, bool large,
               bool relative);
void shape_cubic(Context& c, double x1, double y1, double x2, double y2, double x, double y, bool relative, bool smooth);
void shape_quad(Context& c, double qx, double qy, double x, double y, bool relative, bool smooth);
void shape_close(Context& c);
void shape_end(Context& c);

// ---- Clips and matrices -------------------------------------------------------------
void clip_rect(Context& c, double x1, double y1, double x2, double y2);
// Clips to the shape path built on the context.
void clip_path(Context& c);
enum Target : int { kDrawing = 0, kPenBrush = 1, kFillBrush = 2 };
void apply_matrix(Context& c, int target, const cairo_matrix_t& m);
void reset_matrix(Context& c, int target);
void invert_matrix(Context& c, int target);

// ---- Shadows --------------------------------------------------------------------------
void shadow_off(Context& c);
void shadow_add(Context& c, const Shadow& s);

// ---- Images (images.cpp) ------------------------------------------------------------
// [image] is an image! cell. Points: 0 to 5 (x, y) pairs. Answers false when
// the pixels could not be wrapped for drawing.
bool draw_image(Context& c, const Cell& image, const std::vector<double>& points, bool crop, double crop_x,
                double crop_y, double crop_w, double crop_h);
// A new ARGB32 surface holding a copy of the image's premultiplied pixels,
// or null for an image without pixels.
cairo_surface_t* image_surface_copy(const Cell& image);

// ---- Text (text.cpp) ------------------------------------------------------------------
// The cached font description of a font! object (or of the defaults for
// any other value).
const PangoFontDescription* font_description(const Cell& font);
uint32_t font_decorations(const Cell& font);
// Frees the cached font descriptions; only while no pass is open.
void clear_font_cache();
// The passes open now (image passes and window paints).
extern int open_passes;
void set_font(Context& c, const Cell& font);
// Draws a string at (x, y).
void draw_string(Context& c, double x, double y, const Cell& text);
// Draws a face's text laid out in its box at (x, y); [background] paints
// the face's colour behind it first.
void draw_face_text(Context& c, double x, double y, const Cell& face, bool background, bool report);

}  // namespace kiv::draw
