// The peer of draw_bench.kiv: the same four workloads on a 1000x1000
// image, made directly with cairo and Pango calls. Prints one line per
// workload: its name and milliseconds.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// A fixed starting seed makes every run draw the same shapes in the same colours.
int seed = 1;
// Each value is a linear congruential step modulo 65537, so values lie in 0..65536. Starting from
// 1 it gives (1*75+74) % 65537 = 149, then 149*75+74 = 11,249.
int next_value() { return seed = (seed * 75 + 74) % 65537; }
struct Pt {
  double x, y;
};
Pt pt() {
  // x is drawn before y, so the order of every call during generation fixes the whole data set.
  int x = next_value() % 1000;
  int y = next_value() % 1000;
  return {double(x), double(y)};
}
struct Rgb {
  double r, g, b;
};
Rgb colour() {
  int r = next_value() % 256;
  int g = next_value() % 256;
  int b = next_value() % 256;
  // Channels from 0..255 are scaled to cairo's 0..1 range; for example, 128 becomes about 0.502.
  return {r / 255.0, g / 255.0, b / 255.0};
}

template <class F>
void timed(const char* name, F body) {
  // Each workload gets a fresh white 1000x1000 surface, and the paint happens before the clock
  // starts.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1000, 1000);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  auto t0 = std::chrono::steady_clock::now();
  body(cr);
  // The surface is flushed before the clock stops, so drawing that cairo still has pending is
  // counted.
  cairo_surface_flush(s);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s %.1f\n", name, ms);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

// cairo_stroke consumes the current path, so each shape starts a fresh one.
void stroke_black(cairo_t* cr) {
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

}  // namespace

int main() {
  struct Box {
    Rgb c;
    Pt a, b;
  };
  std::vector<Box> boxes;
  // All data is made before any timing, in the fixed order boxes, lines, texts and ellipses, which
  // keeps the random sequence identical between runs.
  for (int i = 0; i < 10000; ++i) {
    Rgb c = colour();
    Pt a = pt();
    Pt b = pt();
    boxes.push_back({c, a, b});
  }
  std::vector<std::vector<Pt>> lines;
  for (int i = 0; i < 10000; ++i) {
    std::vector<Pt> l;
    for (int j = 0; j < 5; ++j) l.push_back(pt());
    lines.push_back(l);
  }
  std::vector<Pt> texts;
  for (int i = 0; i < 2000; ++i) texts.push_back(pt());
  struct Ell {
    Rgb c1, c2;
    Pt at;
  };
  std::vector<Ell> ells;
  for (int i = 0; i < 1000; ++i) {
    Rgb c1 = colour();
    Rgb c2 = colour();
    Pt at = pt();
    ells.push_back({c1, c2, at});
  }
  {
    // Fonts loaded before anything is timed.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10);
    // A tiny surface draws one layout so that font loading is not counted in the texts workload.
    cairo_t* cr = cairo_create(s);
    PangoLayout* l = pango_cairo_create_layout(cr);
    pango_layout_set_text(l, "Kiv", -1);
    pango_cairo_show_layout(cr, l);
    g_object_unref(l);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  timed("boxes", [&](cairo_t* cr) {
    for (const Box& b : boxes) {
      // The corners are ordered so that the width and height given to cairo_rectangle are never
      // negative.
      double x1 = std::min(b.a.x, b.b.x), x2 = std::max(b.a.x, b.b.x);
      double y1 = std::min(b.a.y, b.b.y), y2 = std::max(b.a.y, b.b.y);
      cairo_rectangle(cr, x1, y1, x2 - x1, y2 - y1);
      cairo_set_source_rgba(cr, b.c.r, b.c.g, b.c.b, 1);
      // fill_preserve keeps the path so that stroke_black can outline the same rectangle.
      cairo_fill_preserve(cr);
      stroke_black(cr);
    }
  });
  timed("polylines", [&](cairo_t* cr) {
    for (const auto& l : lines) {
      cairo_move_to(cr, l[0].x, l[0].y);
      for (size_t i = 1; i < l.size(); ++i) cairo_line_to(cr, l[i].x, l[i].y);
      stroke_black(cr);
    }
  });
  timed("texts", [&](cairo_t* cr) {
    PangoLayout* l = pango_cairo_create_layout(cr);
    PangoFontDescription* d = pango_font_description_from_string("Sans 10");
    pango_layout_set_font_description(l, d);
    for (const Pt& p : texts) {
      // The layout is refreshed from the context before each draw.
      pango_cairo_update_layout(cr, l);
      pango_layout_set_text(l, "Kiv draws text", -1);
      cairo_set_source_rgba(cr, 0, 0, 0, 1);
      cairo_move_to(cr, p.x, p.y);
      pango_cairo_show_layout(cr, l);
    }
    pango_font_description_free(d);
    g_object_unref(l);
  });
  timed("gradient-ellipses", [&](cairo_t* cr) {
    for (const Ell& e : ells) {
      cairo_save(cr);
      // A unit circle scaled by 25 and 15 gives a 50x30 ellipse. The restore drops the scale, so
      // the later stroke has a 1-unit width and is not stretched.
      cairo_translate(cr, e.at.x + 25, e.at.y + 15);
      cairo_scale(cr, 25, 15);
      cairo_arc(cr, 0, 0, 1, 0, 2 * 3.14159265358979);
      cairo_restore(cr);
      // The gradient is centred at (25,15) with radius 15 in pattern space. The matrix translates
      // by -at, mapping user point (at.x+25, at.y+15) onto that centre.
      cairo_pattern_t* p = cairo_pattern_create_radial(25, 15, 0, 25, 15, 15);
      cairo_pattern_add_color_stop_rgba(p, 0, e.c1.r, e.c1.g, e.c1.b, 1);
      cairo_pattern_add_color_stop_rgba(p, 1, e.c2.r, e.c2.g, e.c2.b, 1);
      cairo_matrix_t m;
      cairo_matrix_init_translate(&m, -e.at.x, -e.at.y);
      cairo_pattern_set_matrix(p, &m);
      cairo_set_source(cr, p);
      cairo_fill_preserve(cr);
      cairo_pattern_destroy(p);
      stroke_black(cr);
    }
  });
  return 0;
}
