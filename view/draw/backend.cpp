// The drawing operations of the Draw dialect on cairo: the pass, saved
// states, pens and line styles, shapes and paths, clips, matrices and
// shadows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "view/draw/context.h"

namespace kiv::draw {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A fresh identity matrix, the starting transform of every brush.
cairo_matrix_t identity() {
  cairo_matrix_t m;
  cairo_matrix_init_identity(&m);
  return m;
}

// colour_rgba splits the packed colour into four channels from 0 to 1.
void set_solid_source(cairo_t* cr, uint32_t colour) {
  double r, g, b, a;
  colour_rgba(colour, &r, &g, &b, &a);
  cairo_set_source_rgba(cr, r, g, b, a);
}

void add_stops(cairo_pattern_t* p, const std::vector<Stop>& stops) {
  for (const Stop& s : stops) {
    double r, g, b, a;
    colour_rgba(s.colour, &r, &g, &b, &a);
    cairo_pattern_add_color_stop_rgba(p, s.offset, r, g, b, a);
  }
}

// Sets [pattern] as the source, its brush transform moved by (ox, oy).
void set_pattern_source(cairo_t* cr, cairo_pattern_t* pattern, const cairo_matrix_t& transform, double ox,
                        double oy) {
  // cairo_matrix_multiply applies its first operand first, so the brush transform runs before the
  // shift by (ox, oy); with ox 10 the pattern's origin lands at user x 10. cairo reads a pattern
  // matrix as mapping user space to pattern space, hence the inversion.
  cairo_matrix_t m = transform;
  cairo_matrix_t t;
  cairo_matrix_init_translate(&t, ox, oy);
  cairo_matrix_multiply(&m, &m, &t);
  if (cairo_matrix_invert(&m) != CAIRO_STATUS_SUCCESS) {
    // A brush squeezed flat paints nothing.
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    return;
  }
  cairo_pattern_set_matrix(pattern, &m);
  cairo_set_source(cr, pattern);
}

// Makes [brush] the source for a shape whose bounds are (x1, y1, x2, y2).
void use_brush(cairo_t* cr, const Brush& brush, double x1, double y1, double x2, double y2) {
  // Solid and positioned gradient brushes ignore the bounds; fitted and image brushes start at the
  // bounds' top-left corner.
  switch (brush.kind) {
    case kSolid:
      set_solid_source(cr, brush.colour);
      return;
    case kGradient:
      set_pattern_source(cr, brush.pattern.get(), brush.transform, 0, 0);
      return;
    case kFitted: {
      // Normalised so (x1, y1) is the top-left corner whichever way the shape was given.
      if (x1 > x2) std::swap(x1, x2);
      if (y1 > y2) std::swap(y1, y2);
      double w = x2 - x1, h = y2 - y1;
      cairo_pattern_t* p;
      if (brush.gradient == kLinear) {
        // A linear fit runs left to right across the width: for a box 100 wide, offset 0 sits at
        // x1 and offset 1 at x1 + 100.
        p = cairo_pattern_create_linear(0, 0, w, 0);
      } else if (brush.gradient == kRadial) {
        // A radial fit is centred in the box with half the shorter side as radius: a 100 by 40 box
        // gives centre (50, 20) and radius 20 before the shift.
        double r = std::min(w, h) / 2;
        p = cairo_pattern_create_radial(w / 2, h / 2, 0, w / 2, h / 2, r);
      } else {
        // Any other gradient type gets a fixed circle of radius 1 at (1, 1) that does not follow
        // the box.
        p = cairo_pattern_create_radial(1, 1, 0, 1, 1, 1);
      }
      add_stops(p, brush.stops);
      cairo_pattern_set_extend(p, brush.extend);
      set_pattern_source(cr, p, brush.transform, x1, y1);
      // cairo_set_source takes its own reference, so the pattern lives on as the source after this
      // release.
      cairo_pattern_destroy(p);
      return;
    }
    case kImageBrush:
      if (x1 > x2) std::swap(x1, x2);
      if (y1 > y2) std::swap(y1, y2);
      set_pattern_source(cr, brush.pattern.get(), brush.transform, x1, y1);
      return;
    default:
      return;
  }
}

// The largest scale of a matrix along any direction (its norm, bounded).
double matrix_scale(const cairo_matrix_t& m) {
  // The largest absolute row sum, an upper bound of how far the matrix stretches a vector: a scale
  // of 2 by 3 gives 3, and a 45 degree rotation about 1.414.
  return std::max(std::fabs(m.xx) + std::fabs(m.xy), std::fabs(m.yx) + std::fabs(m.yy));
}

// cairo keeps device coordinates in 24.8 fixed point, and its stroker can
// fail on a path beyond that range: such a path (with the half line width
// around it) is not drawn.
constexpr double kDeviceLimit = 4.0e6;

bool path_in_range(Context& c, double line_width) {
  double x1, y1, x2, y2;
  // The path's user-space bounding box; since the map is affine, its four corners in device space
  // bound the transformed path.
  cairo_path_extents(c.cr, &x1, &y1, &x2, &y2);
  double xs[2] = {x1, x2}, ys[2] = {y1, y2};
  cairo_matrix_t m;
  cairo_get_matrix(c.cr, &m);
  // The line width in device units: a width of 10 under a scale of 2 gives a margin of 20, so a
  // corner at device x 3,999,990 fails.
  double margin = line_width * matrix_scale(m);
  // An infinite or NaN margin or corner, as from a degenerate matrix, fails too.
  if (!std::isfinite(margin) || margin > kDeviceLimit) return false;
  for (double x : xs)
    for (double y : ys) {
      double dx = x, dy = y;
      cairo_user_to_device(c.cr, &dx, &dy);
      if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) + margin > kDeviceLimit ||
          std::fabs(dy) + margin > kDeviceLimit)
        return false;
    }
  return true;
}

void apply_stroke(Context& c) {
  cairo_t* cr = c.cr;
  // cairo's stroke settings are rewritten from the state before each use, since the state may
  // change between shapes. The miter limit is always 10.
  cairo_set_line_width(cr, c.st.line_width);
  cairo_set_line_join(cr, c.st.join);
  cairo_set_line_cap(cr, c.st.cap);
  cairo_set_miter_limit(cr, 10.0);
  if (c.st.dashes.empty()) {
    cairo_set_dash(cr, nullptr, 0, 0);
  } else {
    // Dash lengths count in line widths.
    std::vector<double> d(c.st.dashes);
    // Dashes 2 and 1 at a line width of 3 become 6 and 3.
    for (double& v : d) v *= c.st.line_width;
    cairo_set_dash(cr, d.data(), static_cast<int>(d.size()), 0);
  }
}

// Fills then strokes the current path; [bx] is the box that fitted
// brushes follow, or null to take the path's own stroked bounds.
void fill_and_stroke(Context& c, const double* bx) {
  cairo_t* cr = c.cr;
  // A path under a singular matrix or beyond cairo's range is dropped unpainted. The line width
  // counts toward the range only when the pen draws.
  if (c.st.singular || !path_in_range(c, c.st.pen.kind != kNoBrush ? c.st.line_width : 0)) {
    cairo_new_path(cr);
    return;
  }
  bool fill = c.st.fill.kind != kNoBrush;
  bool pen = c.st.pen.kind != kNoBrush;
  double b[4] = {0, 0, 0, 0};
  // Bounds are worked out only for fitted and image brushes, the kinds ranked above kGradient; all
  // other kinds ignore them.
  if ((c.st.fill.kind > kGradient || c.st.pen.kind > kGradient)) {
    if (bx) {
      std::memcpy(b, bx, sizeof b);
    } else {
      apply_stroke(c);
      // With no box given, the stroked bounds are used; when those are empty, as under a zero line
      // width, the fill bounds are taken instead.
      cairo_stroke_extents(cr, &b[0], &b[1], &b[2], &b[3]);
      if (b[0] == b[2] && b[1] == b[3]) cairo_fill_extents(cr, &b[0], &b[1], &b[2], &b[3]);
    }
  }
  if (fill) {
    use_brush(cr, c.st.fill, b[0], b[1], b[2], b[3]);
    // fill_preserve keeps the path for the stroke that follows.
    if (pen)
      cairo_fill_preserve(cr);
    else
      cairo_fill(cr);
  }
  if (pen) {
    use_brush(cr, c.st.pen, b[0], b[1], b[2], b[3]);
    apply_stroke(c);
    cairo_stroke(cr);
  }
  // The path is cleared even when neither brush draws, so the next shape starts afresh.
  cairo_new_path(cr);
}

// ---- Shadows: the shape's alpha, grown by the spread, blurred ----------------------

// One pass of a box blur of [radius] over [n] values [step] apart, with
// zero beyond both ends.
void box_pass(unsigned char* data, int n, int step, int radius, std::vector<int>& line) {
  // A running sum over a window of 2 * radius + 1 values: it starts with the first radius values,
  // and each step adds the value radius ahead and drops the one radius + 1 behind. Radius 1 over
  // 0, 255, 0 gives 85, 85, 85. Results go to [line] first because the sum still reads input
  // values that an in-place write would overwrite.
  line.assign(static_cast<size_t>(n), 0);
  int width = 2 * radius + 1;
  long sum = 0;
  for (int i = 0; i < std::min(radius, n); ++i) sum += data[i * step];
  for (int i = 0; i < n; ++i) {
    int in = i + radius, out = i - radius - 1;
    if (in < n) sum += data[in * step];
    if (out >= 0) sum -= data[out * step];
    // Adding width / 2 before dividing rounds to the nearest integer.
    line[static_cast<size_t>(i)] = static_cast<int>((sum + width / 2) / width);
  }
  for (int i = 0; i < n; ++i) data[i * step] = static_cast<unsigned char>(line[static_cast<size_t>(i)]);
}

// A Gaussian blur of an A8 surface in place: exact for small deviations,
// three box blurs of matching variance for larger ones (linear in the
// surface's size whatever the deviation).
void blur_alpha(cairo_surface_t* mask, double sigma) {
  if (sigma <= 0) return;
  // Pixel data is read only after a flush and marked dirty after writing, as cairo needs for
  // direct access.
  cairo_surface_flush(mask);
  int w = cairo_image_surface_get_width(mask), h = cairo_image_surface_get_height(mask);
  int stride = cairo_image_surface_get_stride(mask);
  unsigned char* data = cairo_image_surface_get_data(mask);
  if (sigma >= 3) {
    // Box widths whose three variances add up to sigma squared.
    double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int wl = static_cast<int>(std::floor(ideal));
    if (wl % 2 == 0) --wl;
    int wu = wl + 2;
    int m = static_cast<int>(std::lround((12 * sigma * sigma - 3.0 * wl * wl - 12.0 * wl - 9) / (-4.0 * wl - 4)));
    std::vector<int> line;
    for (int pass = 0; pass < 3; ++pass) {
      int radius = ((pass < m ? wl : wu) - 1) / 2;
      // Each pass blurs every row, then every column, in place.
      for (int y = 0; y < h; ++y) box_pass(data + y * stride, w, 1, radius, line);
      for (int x = 0; x < w; ++x) box_pass(data + x, h, stride, radius, line);
    }
    cairo_surface_mark_dirty(mask);
    return;
  }
  // The kernel reaches three deviations: sigma 1 gives radius 3 and seven taps, normalised to sum
  // to 1.
  int radius = static_cast<int>(std::ceil(sigma * 3));
  std::vector<double> kernel(2 * radius + 1);
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) sum += kernel[i + radius] = std::exp(-(i * i) / (2 * sigma * sigma));
  for (double& k : kernel) k /= sum;
  std::vector<double> line(std::max(w, h));
  for (int y = 0; y < h; ++y) {
    unsigned char* row = data + y * stride;
    for (int x = 0; x < w; ++x) {
      double v = 0;
      for (int k = -radius; k <= radius; ++k) {
        int xx = x + k;
        // Taps beyond the edge add nothing and the kernel is not renormalised, so edges fade
        // toward zero as in the box path.
        if (xx >= 0 && xx < w) v += kernel[k + radius] * row[xx];
      }
      // Rows, then columns, are written through [line] so that no tap reads an already blurred
      // value.
      line[x] = v;
    }
    for (int x = 0; x < w; ++x) row[x] = static_cast<unsigned char>(std::lround(std::min(255.0, line[x])));
  }
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      double v = 0;
      for (int k = -radius; k <= radius; ++k) {
        int yy = y + k;
        if (yy >= 0 && yy < h) v += kernel[k + radius] * data[yy * stride + x];
      }
      line[y] = v;
    }
    for (int y = 0; y < h; ++y) data[y * stride + x] = static_cast<unsigned char>(std::lround(std::min(255.0, line[y])));
  }
  cairo_surface_mark_dirty(mask);
}

// Paints the shadows of a box or ellipse whose box is (x, y, w, h) in user
// space; [trace] adds the shape's path to a context.
template <class Trace>
void paint_shadows(Context& c, double x, double y, double w, double h, Trace trace) {
  // The stroke spreads half the line width on each side, so the shadowed box grows by a full width
  // in each axis.
  double lw = c.st.pen.kind != kNoBrush ? c.st.line_width : 0;
  double sw = w + lw, sh = h + lw;
  if (!(sw > 0 && sh > 0)) return;
  // Shadows of a shape out of cairo's range are left out with the shape.
  cairo_new_path(c.cr);
  trace(c.cr);
  // The range test pads the shape by the farthest any shadow reaches: the line width plus twice
  // its offsets, spread and blur.
  double reach = lw;
  for (const Shadow& s : c.st.shadows)
    reach = std::max(reach, lw + 2.0 * (std::fabs(s.dx) + std::fabs(s.dy) + std::fabs(s.spread) + s.blur));
  bool in_range = path_in_range(c, reach);
  // The traced path served only the test and is dropped before painting.
  cairo_new_path(c.cr);
  if (!in_range) return;
  for (const Shadow& s : c.st.shadows) {
    double sigma = s.blur / 1.8799711465835571;
    // The mask gets a margin of three deviations plus one pixel on every side so the blur's tail
    // fits; a blur of 0 gives sigma 0, a margin of 1 and no blurring.
    int pad = static_cast<int>(std::ceil(sigma * 3)) + 1;
    // A 100 by 50 box with line width 2, spread 4 and blur 0 makes a 112 by 62 mask.
    int mw = static_cast<int>(std::ceil(sw + 2 * s.spread)) + 2 * pad;
    int mh = static_cast<int>(std::ceil(sh + 2 * s.spread)) + 2 * pad;
    // A mask beyond 64 MB is not made: that shadow is left out.
    if (mw <= 0 || mh <= 0 || int64_t{mw} * mh > (int64_t{64} << 20)) continue;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, mw, mh);
    if (cairo_surface_status(mask) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(mask);
      continue;
    }
    cairo_t* m = cairo_create(mask);
    // Read from the last call back: the shape's outer corner (x - lw / 2, y - lw / 2) moves to the
    // origin, is stretched by the spread, then shifted in by the margin. With spread 4 and sw 102
    // the x scale is 110 / 102.
    cairo_translate(m, pad, pad);
    cairo_scale(m, (2 * s.spread + sw) / sw, (2 * s.spread + sh) / sh);
    cairo_translate(m, lw / 2 - x, lw / 2 - y);
    trace(m);
    cairo_set_source_rgba(m, 0, 0, 0, 1);
    // The shape is rendered opaque black in the mask, filled when a fill is on and stroked when
    // the pen has width, so only its alpha counts.
    if (c.st.fill.kind != kNoBrush) cairo_fill_preserve(m);
    if (lw > 0) {
      cairo_set_line_width(m, lw);
      cairo_stroke(m);
    }
    cairo_destroy(m);
    blur_alpha(mask, sigma);
    set_solid_source(c.cr, s.colour);
    // The mask's origin maps back to the shape's outer corner, moved by the shadow offset and less
    // the spread and margin, so the grown shape is centred on the moved original.
    cairo_mask_surface(c.cr, mask, x - lw / 2 + s.dx - s.spread - pad, y - lw / 2 + s.dy - s.spread - pad);
    cairo_surface_destroy(mask);
  }
}

// The radius is held to half the shorter side: a 40 by 20 box with radius 15 uses 10. The four
// corner arcs run from the top-right corner by increasing angle and join into one closed sub-path.
void rounded_rect(cairo_t* cr, double x1, double y1, double x2, double y2, double r) {
  double w = x2 - x1, h = y2 - y1;
  if (r <= 0) {
    cairo_rectangle(cr, x1, y1, w, h);
    return;
  }
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x2 - r, y1 + r, r, -kPi / 2, 0);
  cairo_arc(cr, x2 - r, y2 - r, r, 0, kPi / 2);
  cairo_arc(cr, x1 + r, y2 - r, r, kPi / 2, kPi);
  cairo_arc(cr, x1 + r, y1 + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

void ellipse_path(cairo_t* cr, double x, double y, double w, double h) {
  // A flat ellipse becomes a line from corner to corner, so a pen still draws it.
  if (w == 0 || h == 0) {
    cairo_move_to(cr, x, y);
    cairo_line_to(cr, x + w, y + h);
    return;
  }
  // The scale is undone before returning, so the path stays elliptical while a later stroke keeps
  // an even width.
  cairo_save(cr);
  cairo_translate(cr, x + w / 2, y + h / 2);
  cairo_scale(cr, w / 2, h / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
  cairo_close_path(cr);
  cairo_restore(cr);
}

}  // namespace

// ---- The pass -----------------------------------------------------------------------

int open_passes = 0;

void begin(Context& c, cairo_t* cr, int width, int height) {
  // Counts passes begun and not yet ended.
  ++open_passes;
  c.cr = cr;
  c.width = width;
  c.height = height;
  // The widget's matrix at the start is kept as the base that reset_matrix returns to and
  // user_matrix measures from.
  cairo_get_matrix(cr, &c.base);
  // Every pass starts with a solid pen of colour 0, no fill and identity brush transforms.
  c.st = State{};
  c.st.pen.kind = kSolid;
  c.st.pen.colour = 0;
  c.st.pen.transform = identity();
  c.st.fill.kind = kNoBrush;
  c.st.fill.transform = identity();
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo_new_path(cr);
}

void end(Context& c) {
  --open_passes;
  // The text layout is released here, so it must not be used after end.
  if (c.layout) g_object_unref(c.layout);
  c.layout = nullptr;
  c.st = State{};
}

void state_push(Context& c, State* saved) {
  // cairo_save pairs with the state copy: state_pop must get the same [saved] in last-in,
  // first-out order, and cairo_restore also brings back the clip and matrix that cairo keeps.
  cairo_save(c.cr);
  *saved = c.st;
}

void state_pop(Context& c, State* saved) {
  cairo_restore(c.cr);
  c.st = *saved;
}

// ---- Pens ---------------------------------------------------------------------------

void set_pen(Context& c, uint32_t colour, bool off) {
  // Turning the pen off clears the saved kind too, so a later nonzero line width does not bring it
  // back.
  if (off) {
    c.st.pen.kind = kNoBrush;
    c.st.saved_pen_kind = kNoBrush;
    return;
  }
  // The text colour follows the pen until a font colour has been set.
  if (!c.st.font_colour_set) c.st.text_colour = colour;
  Brush& b = c.st.pen;
  b.kind = kSolid;
  b.colour = colour;
  b.gradient = kNoGradient;
  b.pattern = PatternRef();
  b.stops.clear();
  b.transform = identity();
  // Under a zero line width the new pen is stored hidden, and it returns as soon as the width
  // grows.
  if (c.st.line_width == 0) {
    c.st.saved_pen_kind = kSolid;
    b.kind = kNoBrush;
  }
}

void set_fill(Context& c, uint32_t colour, bool off) {
  if (off) {
    c.st.fill.kind = kNoBrush;
    return;
  }
  Brush& b = c.st.fill;
  b.kind = kSolid;
  b.colour = colour;
  b.gradient = kNoGradient;
  b.pattern = PatternRef();
  b.stops.clear();
  b.transform = identity();
}

void set_line_width(Context& c, double width) {
  // The first drop to zero saves the pen's kind; a repeated zero keeps that saved kind instead of
  // overwriting it with kNoBrush. A solid pen at width 0 is hidden, and width 2 brings it back.
  if (width == 0) {
    if (c.st.line_width != 0) c.st.saved_pen_kind = c.st.pen.kind;
    c.st.pen.kind = kNoBrush;
    c.st.line_width = 0;
    return;
  }
  // An unchanged width changes nothing.
  if (width == c.st.line_width) return;
  if (c.st.line_width == 0) c.st.pen.kind = c.st.saved_pen_kind;
  c.st.line_width = width;
}

void set_line_join(Context& c, cairo_line_join_t join) { c.st.join = join; }
void set_line_cap(Context& c, cairo_line_cap_t cap) { c.st.cap = cap; }
void set_dashes(Context& c, std::vector<double> dashes) { c.st.dashes = std::move(dashes); }

void set_anti_alias(Context& c, bool on) {
  c.st.anti_alias = on;
  // Set on cairo at once as well as in the state, since shapes do not reapply it.
  cairo_set_antialias(c.cr, on ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

void set_gradient(Context& c, bool fill, int type, std::vector<Stop> stops, cairo_extend_t extend, bool fitted,
                  const double* g, bool focal, const cairo_matrix_t* transform) {
  Brush b;
  b.gradient = type;
  b.extend = extend;
  b.transform = transform ? *transform : identity();
  // A fitted gradient keeps only its stops; use_brush builds the pattern later from each shape's
  // bounds.
  if (fitted) {
    b.kind = kFitted;
    b.stops = std::move(stops);
  } else {
    cairo_pattern_t* p;
    // The pattern is made now from [g]: a linear gradient reads x1, y1, x2, y2; a radial one reads
    // centre and radius from g[0] to g[2], and a focal one puts a zero-radius inner circle at
    // g[3], g[4].
    if (type == kLinear)
      p = cairo_pattern_create_linear(g[0], g[1], g[2], g[3]);
    else if (focal)
      p = cairo_pattern_create_radial(g[3], g[4], 0, g[0], g[1], g[2]);
    else
      p = cairo_pattern_create_radial(g[0], g[1], 0, g[0], g[1], g[2]);
    add_stops(p, stops);
    cairo_pattern_set_extend(p, extend);
    b.kind = kGradient;
    b.pattern = PatternRef(p);
  }
  if (fill) {
    c.st.fill = std::move(b);
  } else {
    // The pen's colour stays for the text.
    b.colour = c.st.pen.colour;
    // Under a zero line width the new pen is stored hidden, with its kind saved for when the width
    // returns.
    if (c.st.line_width == 0) {
      c.st.saved_pen_kind = b.kind;
      b.kind = kNoBrush;
    }
    c.st.pen = std::move(b);
  }
}

void set_image_brush(Context& c, bool fill, cairo_surface_t* tile, double sx, double sy, double ex, double ey,
                     int mode) {
  int tw = cairo_image_surface_get_width(tile), th = cairo_image_surface_get_height(tile);
  // The source rectangle is clipped to the tile: a 64 by 64 tile with ex 100 uses 64. An empty
  // rectangle leaves the brush unchanged.
  ex = std::min(ex, static_cast<double>(tw));
  ey = std::min(ey, static_cast<double>(th));
  int w = static_cast<int>(std::ceil(ex - sx)), h = static_cast<int>(std::ceil(ey - sy));
  if (w <= 0 || h <= 0) return;
  // One-axis flips tile a mirrored double of the picture.
  int fx = (mode == 1) ? 2 : 1, fy = (mode == 2) ? 2 : 1;
  // Mode 1 doubles the width and mode 2 the height; other modes keep a single copy.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w * fx, h * fy);
  cairo_t* t = cairo_create(s);
  for (int i = 0; i < fx; ++i)
    for (int j = 0; j < fy; ++j) {
      cairo_save(t);
      // For the second copy the space is mirrored about the doubled edge, so the copy covers w to
      // 2w reversed; the clip keeps each copy to w by h.
      cairo_translate(t, i ? 2.0 * w : 0, j ? 2.0 * h : 0);
      cairo_scale(t, i ? -1 : 1, j ? -1 : 1);
      cairo_rectangle(t, 0, 0, w, h);
      cairo_clip(t);
      // Offsetting by -sx, -sy puts the rectangle's corner at the copy's origin.
      cairo_set_source_surface(t, tile, -sx, -sy);
      cairo_paint(t);
      cairo_restore(t);
    }
  cairo_destroy(t);
  cairo_pattern_t* p = cairo_pattern_create_for_surface(s);
  // The pattern keeps the surface alive after this release.
  cairo_surface_destroy(s);
  // Mode 4 pads, mode 3 reflects, and any other mode repeats the tile.
  cairo_pattern_set_extend(p, mode == 4 ? CAIRO_EXTEND_PAD : mode == 3 ? CAIRO_EXTEND_REFLECT : CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(p, CAIRO_FILTER_GOOD);
  Brush b;
  b.kind = kImageBrush;
  b.pattern = PatternRef(p);
  b.transform = identity();
  if (fill) {
    c.st.fill = std::move(b);
  } else {
    // The pen's colour stays for the text.
    b.colour = c.st.pen.colour;
    if (c.st.line_width == 0) {
      c.st.saved_pen_kind = b.kind;
      b.kind = kNoBrush;
    }
    c.st.pen = std::move(b);
  }
}

// ---- Shapes ---------------------------------------------------------------------------

void paint_path(Context& c) { fill_and_stroke(c, nullptr); }

void draw_line(Context& c, const std::vector<double>& xy, bool closed) {
  cairo_t* cr = c.cr;
  size_t n = xy.size() / 2;
  if (n == 2 && !closed) {
    // A single segment is stroked only.
    if (c.st.pen.kind == kNoBrush || c.st.singular) return;
    cairo_move_to(cr, xy[0], xy[1]);
    cairo_line_to(cr, xy[2], xy[3]);
    if (!path_in_range(c, c.st.line_width)) {
      cairo_new_path(cr);
      return;
    }
    use_brush(cr, c.st.pen, xy[0], xy[1], xy[2], xy[3]);
    apply_stroke(c);
    cairo_stroke(cr);
    return;
  }
  cairo_move_to(cr, xy[0], xy[1]);
  // An open line with a fill is still filled, as cairo closes each sub-path implicitly when
  // filling.
  for (size_t i = 1; i < n; ++i) cairo_line_to(cr, xy[2 * i], xy[2 * i + 1]);
  if (closed) cairo_close_path(cr);
  fill_and_stroke(c, nullptr);
}

void draw_box(Context& c, double x1, double y1, double x2, double y2, double radius) {
  // Corners are normalised so the box, its shadows and the brush bounds agree.
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  // Shadows go down before the shape so the shape paints over them.
  if (c.st.shadows_on && !c.st.singular)
    paint_shadows(c, x1, y1, x2 - x1, y2 - y1, [&](cairo_t* m) { rounded_rect(m, x1, y1, x2, y2, radius); });
  rounded_rect(c.cr, x1, y1, x2, y2, radius);
  // The box itself, not its stroke bounds, places fitted brushes.
  double b[4] = {x1, y1, x2, y2};
  fill_and_stroke(c, b);
}

void draw_ellipse(Context& c, double x, double y, double w, double h) {
  if (c.st.shadows_on && !c.st.singular) paint_shadows(c, x, y, w, h, [&](cairo_t* m) { ellipse_path(m, x, y, w, h); });
  ellipse_path(c.cr, x, y, w, h);
  double b[4] = {x, y, x + w, y + h};
  fill_and_stroke(c, b);
}

void draw_arc(Context& c, double cx, double cy, double rx, double ry, double start, double sweep, bool closed) {
  // A sweep of 359.998993 degrees or more either way draws the whole ellipse instead.
  if (sweep >= 359.998993 || sweep <= -359.998993) {
    draw_ellipse(c, cx - rx, cy - ry, 2 * rx, 2 * ry);
    return;
  }
  cairo_t* cr = c.cr;
  // Start and sweep are given in degrees.
  double a1 = start * kPi / 180, a2 = (start + sweep) * kPi / 180;
  // A flat ellipse or a singular matrix draws nothing.
  if (rx == 0 || ry == 0 || c.st.singular) return;
  if (rx != ry) {
    // The angles corrected for the ellipse, as parameters of its
    // scaled unit circle.
    a1 = std::atan2(std::sin(a1) * ry, std::cos(a1) * rx);
    a2 = std::atan2(std::sin(a2) * ry, std::cos(a2) * rx);
    if (std::fabs(a1 - a2) > kPi) (a1 > a2 ? a1 : a2) -= 2 * kPi;
  }
  // A closed arc starts at the centre and forms a pie slice; an open one starts a new sub-path so
  // no line joins it from a previous point.
  if (closed) cairo_move_to(cr, cx, cy);
  // Angles on the unit circle of the scaled ellipse.
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  cairo_scale(cr, rx, ry);
  if (!closed) cairo_new_sub_path(cr);
  // A negative sweep runs by decreasing angle.
  if (sweep >= 0)
    cairo_arc(cr, 0, 0, 1, a1, a2);
  else
    cairo_arc_negative(cr, 0, 0, 1, a1, a2);
  // Restored before stroking, so the scale shapes the path but not the line width.
  cairo_restore(cr);
  if (closed) cairo_close_path(cr);
  if (!path_in_range(c, c.st.line_width)) {
    cairo_new_path(cr);
    return;
  }
  // Brushes are used as they are: no fitting.
  bool fill = closed && c.st.fill.kind != kNoBrush;
  if (fill) {
    use_brush(cr, c.st.fill, cx - rx, cy - ry, cx + rx, cy + ry);
    cairo_fill_preserve(cr);
  }
  if (c.st.pen.kind != kNoBrush) {
    use_brush(cr, c.st.pen, cx - rx, cy - ry, cx + rx, cy + ry);
    apply_stroke(c);
    cairo_stroke_preserve(cr);
  }
  cairo_new_path(cr);
}

void draw_curve(Context& c, const std::vector<double>& p) {
  cairo_t* cr = c.cr;
  // [p] holds x, y pairs: four points for a cubic curve or three for a quadratic.
  cairo_move_to(cr, p[0], p[1]);
  // From (0, 0) with control (3, 3) to (6, 0), the quadratic becomes a cubic with controls (2, 2)
  // and (4, 2).
  if (p.size() >= 8) {
    cairo_curve_to(cr, p[2], p[3], p[4], p[5], p[6], p[7]);
  } else {
    // A quadratic curve as the cubic of the same shape.
    cairo_curve_to(cr, (2 * p[2] + p[0]) / 3, (2 * p[3] + p[1]) / 3, (2 * p[2] + p[4]) / 3, (2 * p[3] + p[5]) / 3,
                   p[4], p[5]);
  }
  // Open and hollow.
  int fill = c.st.fill.kind;
  // Fill is off only for this call and restored afterwards, so a curve is never filled.
  c.st.fill.kind = kNoBrush;
  fill_and_stroke(c, nullptr);
  c.st.fill.kind = fill;
}

void draw_spline(Context& c, const std::vector<double>& p, bool closed) {
  size_t n = p.size() / 2;
  // Two points make a straight segment.
  if (n == 2) {
    draw_line(c, p, false);
    return;
  }
  cairo_t* cr = c.cr;
  // An open spline repeats its end points past the ends; a closed one wraps, so with n 4 index -1
  // reads point 3.
  auto pt = [&](long i) -> const double* {
    if (closed) return &p[2 * static_cast<size_t>((i % static_cast<long>(n) + n) % n)];
    if (i < 0) i = 0;
    if (i >= static_cast<long>(n)) i = static_cast<long>(n) - 1;
    return &p[2 * static_cast<size_t>(i)];
  };
  cairo_move_to(cr, p[0], p[1]);
  // A closed spline has one more segment, from the last point back to the first.
  long segments = closed ? static_cast<long>(n) : static_cast<long>(n) - 1;
  for (long i = 0; i < segments; ++i) {
    const double *p0 = pt(i - 1), *p1 = pt(i), *p2 = pt(i + 1), *p3 = pt(i + 2);
    // Each segment from p1 to p2 is a Catmull-Rom curve drawn as 25 line pieces, t stepping by
    // 0.04 to reach p2 at t = 1.
    for (int k = 1; k <= 25; ++k) {
      double t = k * 0.04, t2 = t * t, t3 = t2 * t;
      double v[2];
      for (int a = 0; a < 2; ++a)
        v[a] = 0.5 * (2 * p1[a] + (p2[a] - p0[a]) * t + (2 * p0[a] - 5 * p1[a] + 4 * p2[a] - p3[a]) * t2 +
                      (3 * (p1[a] - p2[a]) + p3[a] - p0[a]) * t3);
      cairo_line_to(cr, v[0], v[1]);
    }
  }
  if (closed) cairo_close_path(cr);
  fill_and_stroke(c, nullptr);
}

// ---- The shape sub-dialect's path ---------------------------------------------------------

void shape_begin(Context& c, bool drawing) {
  // shape_end paints only when [drawing] is set; otherwise the path stays for the caller.
  c.shape_drawing = drawing;
  cairo_new_path(c.cr);
  // The tracked point starts at the origin with a move there, so first relative commands count
  // from (0, 0).
  c.cx = c.cy = 0;
  c.control_valid = false;
  cairo_move_to(c.cr, 0, 0);
}

void shape_move(Context& c, double x, double y, bool relative) {
  if (relative) {
    x += c.cx;
    y += c.cy;
  }
  // The current point is tracked here because relative commands and arcs read it.
  c.cx = x;
  c.cy = y;
  cairo_move_to(c.cr, x, y);
  // A move or line breaks the chain, so a following smooth curve reflects no control.
  c.control_valid = false;
}

void shape_line(Context& c, double x, double y, bool relative) {
  if (relative) {
    x += c.cx;
    y += c.cy;
  }
  c.cx = x;
  c.cy = y;
  cairo_line_to(c.cr, x, y);
  c.control_valid = false;
}

void shape_axis_line(Context& c, double v, bool vertical, bool relative) {
  double& coord = vertical ? c.cy : c.cx;
  // A relative horizontal step of 5 from (10, 20) lines to (15, 20).
  coord = relative ? coord + v : v;
  cairo_line_to(c.cr, c.cx, c.cy);
  c.control_valid = false;
}

// An end-point arc turned into its centre form.
void shape_arc(Context& c, double x, double y, double rx, double ry, double rotation, bool sweep, bool large,
               bool relative) {
  if (relative) {
    x += c.cx;
    y += c.cy;
  }
  // The end-point arc follows the centre-form conversion used for SVG path arcs.
  double x0 = c.cx, y0 = c.cy;
  c.cx = x;
  c.cy = y;
  c.control_valid = false;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  // Equal end points draw nothing and a zero radius draws a straight line; both still move the
  // current point.
  if ((x0 == x && y0 == y)) return;
  if (rx == 0 || ry == 0) {
    cairo_line_to(c.cr, x, y);
    return;
  }
  double phi = rotation * kPi / 180, cp = std::cos(phi), sp = std::sin(phi);
  double dx = (x0 - x) / 2, dy = (y0 - y) / 2;
  double x1p = cp * dx + sp * dy, y1p = -sp * dx + cp * dy;
  double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
  // Radii too small to reach the end point are scaled up until they just do: from (0, 0) to (10,
  // 0) with both radii 2, lambda is 6.25, the radii become 5 and the centre (5, 0).
  if (lambda > 1) {
    double s = std::sqrt(lambda);
    rx *= s;
    ry *= s;
  }
  double num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
  double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
  // A zero denominator or negative ratio gives a zero coefficient, putting the centre at the
  // chord's midpoint.
  double coef = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
  // Of the two centres that fit, equal large and sweep flags take the negated root.
  if (large == sweep) coef = -coef;
  double cxp = coef * rx * y1p / ry, cyp = -coef * ry * x1p / rx;
  double ccx = cp * cxp - sp * cyp + (x0 + x) / 2, ccy = sp * cxp + cp * cyp + (y0 + y) / 2;
  double t1 = std::atan2((y1p - cyp) / ry, (x1p - cxp) / rx);
  double t2 = std::atan2((-y1p - cyp) / ry, (-x1p - cxp) / rx);
  double dt = t2 - t1;
  // The angle span is pushed to the sweep direction: positive for sweep, negative otherwise.
  if (sweep && dt < 0) dt += 2 * kPi;
  if (!sweep && dt > 0) dt -= 2 * kPi;
  cairo_t* cr = c.cr;
  cairo_save(cr);
  cairo_translate(cr, ccx, ccy);
  cairo_rotate(cr, phi);
  cairo_scale(cr, rx, ry);
  if (sweep)
    cairo_arc(cr, 0, 0, 1, t1, t1 + dt);
  else
    cairo_arc_negative(cr, 0, 0, 1, t1, t1 + dt);
  cairo_restore(cr);
}

// A curve's first control point and end point made absolute; a smooth
// curve's control is the last control reflected through the current point.
void first_control(Context& c, double* cx1, double* cy1, double* x, double* y, bool relative, bool smooth) {
  if (relative) {
    // In relative mode a smooth curve's control is derived from absolute points, so only an
    // explicit control gets the offset.
    if (!smooth) {
      *cx1 += c.cx;
      *cy1 += c.cy;
    }
    *x += c.cx;
    *y += c.cy;
  }
  if (smooth) {
    *cx1 = c.control_valid ? 2 * c.cx - c.ctl_x : c.cx;
    *cy1 = c.control_valid ? 2 * c.cy - c.ctl_y : c.cy;
  }
}

// Keeps a curve's last control point for the next smooth curve, and its end.
void end_segment(Context& c, double ctl_x, double ctl_y, double x, double y) {
  c.ctl_x = ctl_x;
  c.ctl_y = ctl_y;
  c.control_valid = true;
  c.cx = x;
  c.cy = y;
}

void shape_cubic(Context& c, double x1, double y1, double x2, double y2, double x, double y, bool relative,
                 bool smooth) {
  // The second control is made absolute here; first_control handles the first control and the end
  // point.
  if (relative) {
    x2 += c.cx;
    y2 += c.cy;
  }
  first_control(c, &x1, &y1, &x, &y, relative, smooth);
  cairo_curve_to(c.cr, x1, y1, x2, y2, x, y);
  end_segment(c, x2, y2, x, y);
}

void shape_quad(Context& c, double qx, double qy, double x, double y, bool relative, bool smooth) {
  first_control(c, &qx, &qy, &x, &y, relative, smooth);
  double x0 = c.cx, y0 = c.cy;
  // The same degree elevation as draw_curve; the quadratic control is kept so a following smooth
  // curve reflects it.
  cairo_curve_to(c.cr, (x0 + 2 * qx) / 3, (y0 + 2 * qy) / 3, (x + 2 * qx) / 3, (y + 2 * qy) / 3, x, y);
  end_segment(c, qx, qy, x, y);
}

void shape_close(Context& c) {
  cairo_close_path(c.cr);
  // After closing, cairo's current point is the sub-path's start; moving to (cx, cy) keeps it
  // equal to the tracked point.
  cairo_move_to(c.cr, c.cx, c.cy);
}

void shape_end(Context& c) {
  if (!c.shape_drawing) return;
  fill_and_stroke(c, nullptr);
}

// ---- Clips and matrices --------------------------------------------------------------

void clip_rect(Context& c, double x1, double y1, double x2, double y2) {
  // cairo_clip intersects with the existing clip, which only widens again through state_pop's
  // cairo_restore.
  ++c.st.clip_count;
  cairo_new_path(c.cr);
  // Under a singular matrix the rectangle collapses to nothing, so all later drawing is clipped
  // away.
  if (c.st.singular) x2 = x1, y2 = y1;
  cairo_rectangle(c.cr, x1, y1, x2 - x1, y2 - y1);
  cairo_clip(c.cr);
}

void clip_path(Context& c) {
  ++c.st.clip_count;
  // The current path is closed and clipped with the nonzero winding rule, which stays set on cairo
  // for later fills.
  cairo_close_path(c.cr);
  cairo_set_fill_rule(c.cr, CAIRO_FILL_RULE_WINDING);
  cairo_clip(c.cr);
}

namespace {

Brush* target_brush(Context& c, int target) {
  Brush* b = target == kPenBrush ? &c.st.pen : &c.st.fill;
  // A solid brush or none has no transform of its own; a pen hidden by a
  // zero line width keeps its brush.
  int kind = (target == kPenBrush && c.st.line_width == 0) ? c.st.saved_pen_kind : b->kind;
  // Only brushes above kSolid carry a transform; for a hidden pen the saved kind decides, and its
  // stored brush still takes the change.
  return kind > kSolid ? b : nullptr;
}

// The transform of the pass above its own base matrix.
cairo_matrix_t user_matrix(Context& c) {
  cairo_matrix_t m, inv = c.base;
  cairo_get_matrix(c.cr, &m);
  // The current matrix followed by the base's inverse leaves the pass's own transforms; an
  // uninvertible base gives the whole current matrix.
  if (cairo_matrix_invert(&inv) != CAIRO_STATUS_SUCCESS) return m;
  cairo_matrix_multiply(&m, &m, &inv);
  return m;
}

}  // namespace

// A new transformation applies to coordinates before the current one.
void apply_matrix(Context& c, int target, const cairo_matrix_t& m) {
  if (target == kDrawing) {
    cairo_matrix_t cur;
    cairo_get_matrix(c.cr, &cur);
    // [m] applies before the current matrix: with a current translation by (10, 0) and m a scale
    // by 2, the point (1, 0) maps to (12, 0).
    cairo_matrix_multiply(&cur, &m, &cur);
    // A singular matrix would put the context in an error state for good;
    // one beyond cairo's coordinate range draws nothing either.
    cairo_matrix_t check = cur;
    // Scales of 1e5 or more and translations at or beyond kDeviceLimit are refused as well as
    // singular ones; the matrix is then left unchanged, and the singular flag stops drawing until
    // reset_matrix.
    bool in_range = matrix_scale(cur) < 1e5 && std::fabs(cur.x0) < kDeviceLimit && std::fabs(cur.y0) < kDeviceLimit;
    if (!in_range || cairo_matrix_invert(&check) != CAIRO_STATUS_SUCCESS) {
      c.st.singular = true;
      return;
    }
    cairo_set_matrix(c.cr, &cur);
    return;
  }
  // Brush transforms compose in the same order.
  if (Brush* b = target_brush(c, target)) cairo_matrix_multiply(&b->transform, &m, &b->transform);
}

void reset_matrix(Context& c, int target) {
  if (target == kDrawing) {
    cairo_set_matrix(c.cr, &c.base);
    // Back at the base, the pass draws again.
    c.st.singular = false;
    return;
  }
  if (Brush* b = target_brush(c, target)) b->transform = identity();
}

// A matrix that cannot be inverted is kept as it is.
void invert_matrix(Context& c, int target) {
  if (target == kDrawing) {
    // Nothing is inverted while singular. The user part is inverted and set again over the base,
    // so the widget's own transform stays.
    if (c.st.singular) return;
    cairo_matrix_t u = user_matrix(c);
    if (cairo_matrix_invert(&u) != CAIRO_STATUS_SUCCESS) return;
    cairo_matrix_multiply(&u, &u, &c.base);
    cairo_set_matrix(c.cr, &u);
    return;
  }
  if (Brush* b = target_brush(c, target)) {
    cairo_matrix_t m = b->transform;
    // An uninvertible brush transform is kept as it was.
    if (cairo_matrix_invert(&m) == CAIRO_STATUS_SUCCESS) b->transform = m;
  }
}

// ---- Shadows ------------------------------------------------------------------------------

void shadow_off(Context& c) {
  c.st.shadows_on = false;
  c.st.shadows.clear();
}

void shadow_add(Context& c, const Shadow& s) {
  // After shadow_off the first new shadow starts a fresh list; further ones add to it.
  if (!c.st.shadows_on) c.st.shadows.clear();
  c.st.shadows_on = true;
  c.st.shadows.push_back(s);
}

}  // namespace kiv::draw
