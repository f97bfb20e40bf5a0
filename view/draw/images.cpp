// Drawing images: in their own size, stretched, cropped, or mapped onto a
// quadrilateral by a projective transform (pixman).
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/datatypes/image.h"
#include "runtime/datatypes/image_backend.h"
#include "view/draw/context.h"

namespace kiv::draw {

// Returns a new ARGB32 surface that the caller must destroy. It copies the image's pixels, so
// later writes to the image do not change it. Returns null for a zero width or height, for a
// missing bitmap, or when cairo cannot make the surface.
cairo_surface_t* image_surface_copy(const Cell& image) {
  int w = static_cast<int>(image::width(image)), h = static_cast<int>(image::height(image));
  if (w == 0 || h == 0) return nullptr;
  const uint32_t* px = image_backend::get_bitmap(image, true);
  if (!px) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  // The surface is flushed before its memory is written directly and marked dirty afterwards, so
  // that cairo does not keep stale cached contents.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  // The copy goes row by row because cairo's stride may be padded, while the bitmap's rows are
  // packed at w pixels each.
  for (int y = 0; y < h; ++y) std::memcpy(data + y * stride, px + static_cast<size_t>(y) * w, static_cast<size_t>(w) * 4);
  cairo_surface_mark_dirty(s);
  return s;
}

namespace {

// The projective map of the unit square onto the corners p0 (top-left),
// p1 (top-right), p2 (bottom-right), p3 (bottom-left).
void square_to_quad(const double* p, pixman_f_transform* m) {
  // When sx and sy are both zero the corners form a parallelogram and the map is affine (g = h =
  // 0). For example, corners (0,0) (2,0) (2,1) (0,1) give a = 2, e = 1 and every other entry 0: a
  // stretch by 2 along x.
  double x0 = p[0], y0 = p[1], x1 = p[2], y1 = p[3], x2 = p[4], y2 = p[5], x3 = p[6], y3 = p[7];
  double sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
  double a, b, c, d, e, f, g = 0, h = 0;
  if (sx == 0 && sy == 0) {
    a = x1 - x0, b = x3 - x0, c = x0;
    d = y1 - y0, e = y3 - y0, f = y0;
  } else {
    double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
    double den = dx1 * dy2 - dx2 * dy1;
    // Corners that make den zero would divide by zero; the tiny value keeps g and h finite.
    if (den == 0) den = 1e-12;
    g = (sx * dy2 - dx2 * sy) / den;
    h = (dx1 * sy - sx * dy1) / den;
    a = x1 - x0 + g * x1, b = x3 - x0 + h * x3, c = x0;
    d = y1 - y0 + g * y1, e = y3 - y0 + h * y3, f = y0;
  }
  // Row-major homogeneous matrix: it takes (u, v, 1) to (x·w, y·w, w). It is copied straight into
  // pixman's double[3][3].
  double v[3][3] = {{a, b, c}, {d, e, f}, {g, h, 1}};
  std::memcpy(m->m, v, sizeof v);
}

// Maps the image onto the corners (device space) through pixman, into a
// temporary surface painted over the target.
void draw_projective(Context& c, cairo_surface_t* src, int w, int h, const double* user_corners) {
  // The corners are moved into device space because the temporary surface and pixman work in
  // target pixels.
  double p[8];
  for (int i = 0; i < 4; ++i) {
    p[2 * i] = user_corners[2 * i];
    p[2 * i + 1] = user_corners[2 * i + 1];
    cairo_user_to_device(c.cr, &p[2 * i], &p[2 * i + 1]);
  }
  double minx = p[0], maxx = p[0], miny = p[1], maxy = p[1];
  for (int i = 1; i < 4; ++i) {
    minx = std::min(minx, p[2 * i]), maxx = std::max(maxx, p[2 * i]);
    miny = std::min(miny, p[2 * i + 1]), maxy = std::max(maxy, p[2 * i + 1]);
  }
  cairo_surface_t* target = cairo_get_target(c.cr);
  // The bounding box is clipped to the pass size, or to the target surface when no size is set,
  // and widened to whole pixels. For example, minx −3.2 gives bx 0, and maxx 120.4 with a limit of
  // 100 gives ex 100.
  double limit_w = c.width > 0 ? c.width : cairo_image_surface_get_width(target);
  double limit_h = c.height > 0 ? c.height : cairo_image_surface_get_height(target);
  int bx = static_cast<int>(std::floor(std::max(0.0, minx))), by = static_cast<int>(std::floor(std::max(0.0, miny)));
  int ex = static_cast<int>(std::ceil(std::min(limit_w, maxx))), ey = static_cast<int>(std::ceil(std::min(limit_h, maxy)));
  // The quadrilateral falls wholly off the target, so nothing is drawn.
  if (ex <= bx || ey <= by) return;
  pixman_f_transform quad, scale, forward, inverse;
  square_to_quad(p, &quad);
  // forward takes image pixels to the unit square and then onto the quad. pixman needs the
  // inverse, from a destination pixel back to a source pixel.
  pixman_f_transform_init_scale(&scale, 1.0 / w, 1.0 / h);
  pixman_f_transform_multiply(&forward, &quad, &scale);
  if (!pixman_f_transform_invert(&inverse, &forward)) return;
  pixman_f_transform shift;
  // Temporary pixel (0,0) lies at device (bx, by), so the shift is applied first and the result is
  // then passed through the inverse.
  pixman_f_transform_init_translate(&shift, bx, by);
  pixman_f_transform_multiply(&inverse, &inverse, &shift);
  // Fixed-point entries: the homogeneous matrix scaled so that its last
  // entry is 1.
  double last = inverse.m[2][2];
  if (last == 0) return;
  for (auto& row : inverse.m)
    for (double& v : row) v /= last;
  pixman_transform t;
  // The conversion to pixman's fixed-point matrix fails when an entry is out of its range; the
  // image is then not drawn.
  if (!pixman_transform_from_pixman_f_transform(&t, &inverse)) return;
  int tw = ex - bx, th = ey - by;
  cairo_surface_t* tmp = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tw, th);
  if (cairo_surface_status(tmp) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(tmp);
    return;
  }
  cairo_surface_flush(src);
  cairo_surface_flush(tmp);
  // The pixman images wrap the cairo buffers without copying. Unreffing them leaves the memory to
  // the cairo surfaces.
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h,
                                               reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(src)),
                                               cairo_image_surface_get_stride(src));
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, tw, th,
                                               reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(tmp)),
                                               cairo_image_surface_get_stride(tmp));
  pixman_image_set_transform(s, &t);
  pixman_image_set_filter(s, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  pixman_image_set_repeat(s, PIXMAN_REPEAT_NONE);
  // With SRC and REPEAT_NONE, temporary pixels that map outside the image become transparent.
  // Bilinear filtering smooths the stretched pixels.
  pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, tw, th);
  pixman_image_unref(s);
  pixman_image_unref(d);
  cairo_surface_mark_dirty(tmp);
  cairo_save(c.cr);
  // The temporary surface is already in device pixels at (bx, by), so it is painted under the
  // identity matrix.
  cairo_identity_matrix(c.cr);
  cairo_set_source_surface(c.cr, tmp, bx, by);
  cairo_paint(c.cr);
  cairo_restore(c.cr);
  cairo_surface_destroy(tmp);
}

}  // namespace

// Returns false only when no source surface can be made; it returns true when nothing is drawn.
// pts holds pairs: one pair is the top-left corner at the crop's natural size, two pairs are
// opposite corners for a stretch, and three or four pairs are corners for a projective map. Any
// other count draws at (0,0) at natural size.
bool draw_image(Context& c, const Cell& image, const std::vector<double>& pts, bool crop, double cx, double cy,
                double cw, double ch) {
  int w = static_cast<int>(image::width(image)), h = static_cast<int>(image::height(image));
  // A zero-sized image or a singular matrix draws nothing and still succeeds.
  if (w == 0 || h == 0 || c.st.singular) return true;
  cairo_surface_t* src;
  // The image is the pass's own target. The target is flushed so that earlier commands reach the
  // bitmap before it is copied.
  if (c.target_node && image.data2 == c.target_node) {
    // Drawing an image into itself shows it as it was before the command.
    cairo_surface_flush(cairo_get_target(c.cr));
    src = image_surface_copy(image);
    if (!src) return false;
  } else {
    const uint32_t* px = image_backend::get_bitmap(image, true);
    if (!px) return true;
    // Wraps the bitmap memory in place as packed rows of w*4 bytes.
    src = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(px)),
                                              CAIRO_FORMAT_ARGB32, w, h, w * 4);
    if (cairo_surface_status(src) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(src);
      return false;
    }
  }
  size_t n = pts.size() / 2;
  double x = n >= 1 && n < 5 ? pts[0] : 0, y = n >= 1 && n < 5 ? pts[1] : 0;
  double sx = 0, sy = 0, sw = w, sh = h;
  bool draw = true;
  if (crop) {
    // The crop rectangle is normalised for negative sizes; cx 10 with cw −4 gives l 6 and r 10. A
    // part left of or above the image is cut off and the destination moves to match. For example,
    // cx −5, cw 20 with w 10 gives x += 5, l 0 and r 10.
    double l = std::min(cx, cx + cw), r = std::max(cx, cx + cw), t = std::min(cy, cy + ch), b = std::max(cy, cy + ch);
    if (r <= 0 || b <= 0) draw = false;
    if (l < 0) {
      x -= l;
      l = 0;
    }
    if (t < 0) {
      y -= t;
      t = 0;
    }
    r = std::min(r, static_cast<double>(w));
    b = std::min(b, static_cast<double>(h));
    sx = l, sy = t, sw = r - l, sh = b - t;
    if (sw <= 0 || sh <= 0) draw = false;
  }
  if (draw) {
    if (n == 3 || n == 4) {
      // With three points the fourth corner is taken as (x of the first point, y of the third).
      double q[8] = {pts[0], pts[1], pts[2], pts[3], pts[4], pts[5], n == 4 ? pts[6] : pts[0], n == 4 ? pts[7] : pts[5]};
      if (crop) {
        // draw_projective reads pixel memory from the surface origin, so the crop is first copied
        // into its own surface whose size is truncated to whole pixels.
        cairo_surface_t* part = cairo_surface_create_for_rectangle(src, sx, sy, sw, sh);
        cairo_surface_t* flat = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(sw), static_cast<int>(sh));
        cairo_t* t = cairo_create(flat);
        cairo_set_source_surface(t, part, 0, 0);
        cairo_paint(t);
        cairo_destroy(t);
        cairo_surface_destroy(part);
        draw_projective(c, flat, static_cast<int>(sw), static_cast<int>(sh), q);
        cairo_surface_destroy(flat);
      } else {
        draw_projective(c, src, w, h, q);
      }
    } else {
      // Two points give the destination size, and a negative size flips the image. For example, an
      // uncropped 100x50 image placed from 10x10 to 210x60 gets dw 200 and dh 50, which is a scale
      // of 2 by 1.
      double dw = sw, dh = sh;
      if (n == 2) {
        dw = pts[2] - pts[0];
        dh = pts[3] - pts[1];
      }
      if (dw != 0 && dh != 0) {
        cairo_t* cr = c.cr;
        cairo_save(cr);
        cairo_translate(cr, x, y);
        cairo_scale(cr, dw / sw, dh / sh);
        // The source is offset by the crop corner and the filled rectangle spans only the crop.
        // PAD repeats the edge pixels, so filtered edges do not blend with transparency.
        cairo_set_source_surface(cr, src, -sx, -sy);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_new_path(cr);
        cairo_rectangle(cr, 0, 0, sw, sh);
        cairo_fill(cr);
        cairo_restore(cr);
      }
    }
  }
  // Finishing the surface ends cairo's use of the wrapped bitmap memory before the last reference
  // is dropped.
  cairo_surface_finish(src);
  cairo_surface_destroy(src);
  return true;
}

}  // namespace kiv::draw
