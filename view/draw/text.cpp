// Text: font! objects as Pango font descriptions, strings drawn with the
// pen, and the text-box layout of faces (paragraph placement, wrapping,
// tabs, line spacing, the rich-text style block and its backdrops) with
// the metric queries of rich-text faces.
#include "view/draw/text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "runtime/core/cells.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/pair.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "view/draw/engine.h"
#include "view/draw/values.h"

namespace kiv::draw {

namespace {

// Interned symbol ids of the field names and words used here. They are compared against val::canon
// of words.
struct Names {
  uint32_t name, size, style, color, bold, italic, underline, strike, border, backdrop, para, align, v_align,
      wrap_q, center, centre, right, middle, bottom, text, font, data, type, rich_text, tabs, line_spacing, system,
      view, fonts;
};

const Names& names() {
  // The names are built once, on the first call, by a static initialiser; later calls return the
  // same table.
  static Names n = [] {
    Names k;
    k.name = val::sym("name");
    k.size = val::sym("size");
    k.style = val::sym("style");
    k.color = val::sym("color");
    k.bold = val::sym("bold");
    k.italic = val::sym("italic");
    k.underline = val::sym("underline");
    k.strike = val::sym("strike");
    k.border = val::sym("border");
    k.backdrop = val::sym("backdrop");
    k.para = val::sym("para");
    k.align = val::sym("align");
    k.v_align = val::sym("v-align");
    k.wrap_q = val::sym("wrap?");
    k.center = val::sym("center");
    k.centre = val::sym("centre");
    k.right = val::sym("right");
    k.middle = val::sym("middle");
    k.bottom = val::sym("bottom");
    k.text = val::sym("text");
    k.font = val::sym("font");
    k.data = val::sym("data");
    k.type = val::sym("type");
    k.rich_text = val::sym("rich-text");
    k.tabs = val::sym("tabs");
    k.line_spacing = val::sym("line-spacing");
    k.system = val::sym("system");
    k.view = val::sym("view");
    k.fonts = val::sym("fonts");
    return k;
  }();
  return n;
}

// system/view/fonts/<field>, or none.
Cell default_font_field(const char* field) {
  // Walks system → view → fonts → field. Any step that is not found gives none.
  Cell sys;
  if (!val::word_value(word::load("system"), &sys)) return cells::none_value;
  Cell* view = val::field(sys, names().view);
  if (!view) return cells::none_value;
  Cell* fonts = val::field(*view, names().fonts);
  if (!fonts) return cells::none_value;
  Cell* f = val::field(*fonts, val::sym(field));
  return f ? *f : cells::none_value;
}

// Whether a style value (a word or a block of words) holds [word].
bool style_has(const Cell& style, uint32_t word) {
  // A word matches by canonical id, and a block matches if any word from its head onward matches.
  // Other datatypes never match.
  if (has_type(style, T_word)) return val::canon(style) == word;
  if (!has_type(style, T_block)) return false;
  int32_t n = block::length(style);
  for (int32_t i = 0; i < n; ++i) {
    const Cell& c = *block::cell_at(style, series_head(style) + i);
    if (has_type(c, T_word) && val::canon(c) == word) return true;
  }
  return false;
}

// Font descriptions by name, size and style; they live for the process.
std::map<std::string, PangoFontDescription*>& font_cache() {
  // The map is allocated once and never deleted. Its descriptions are freed only by
  // clear_font_cache.
  static auto* cache = new std::map<std::string, PangoFontDescription*>();
  return *cache;
}

const PangoFontDescription* cached_font(const std::string& family, int size, bool bold, bool italic) {
  // The key is the family, a newline, the size, then "b" and/or "i", as in "Sans\n10b". The
  // newline keeps a family ending in digits apart from the size.
  std::string key = family + '\n' + std::to_string(size) + (bold ? "b" : "") + (italic ? "i" : "");
  auto& cache = font_cache();
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, family.c_str());
  // The size is in points, in Pango units.
  pango_font_description_set_size(d, size * PANGO_SCALE);
  pango_font_description_set_weight(d, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d, italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  cache.emplace(key, d);
  return d;
}

std::string default_family() {
  // Falls back to "Sans" when system/view/fonts/system is not a string.
  Cell f = default_font_field("system");
  if (has_type(f, T_string)) return string::to_utf8(f);
  return "Sans";
}

int default_size() {
  Cell s = default_font_field("size");
  // Only an integer of at least 1 is used; otherwise the size is 10.
  if (has_type(s, T_integer) && static_cast<int32_t>(s.data2) >= 1) return static_cast<int32_t>(s.data2);
  return 10;
}

// Byte offsets of each character of a UTF-8 text, and of its end.
std::vector<int> char_offsets(const std::string& text) {
  // A byte starts a character unless its top two bits are 10, which marks a continuation byte. For
  // example, "aé" (bytes 61 C3 A9) gives {0, 1, 3}: one entry per character plus the end.
  std::vector<int> out;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(static_cast<int>(i));
  out.push_back(static_cast<int>(text.size()));
  return out;
}

// pango_attr_list_change takes ownership of the attribute, so callers never free it.
void insert_attr(PangoAttrList* list, PangoAttribute* a, int start, int end) {
  a->start_index = static_cast<guint>(start);
  a->end_index = static_cast<guint>(end);
  pango_attr_list_change(list, a);
}

PangoAttribute* colour_attr(uint32_t colour) {
  // Red is the low byte, then green, then blue; any higher byte is ignored. Multiplying by 257
  // widens 8 bits to 16, so 255 becomes 65535.
  auto ch = [&](int shift) { return static_cast<guint16>(((colour >> shift) & 0xFF) * 257); };
  return pango_attr_foreground_new(ch(0), ch(8), ch(16));
}

// Bit 1 means underline and bit 2 strike-through, both over the whole text.
void apply_decorations(PangoAttrList* list, uint32_t decorations, int end) {
  if (decorations & 1) insert_attr(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), 0, end);
  if (decorations & 2) insert_attr(list, pango_attr_strikethrough_new(TRUE), 0, end);
}

// Applies the style block of a rich-text face; a bad value raises
// draw-invalid with the style block.
void apply_styles(FaceLayout& fl, PangoAttrList* list, const Cell& styles, bool report) {
  // start and end hold the current byte range. A pair sets the range, and every later value
  // applies to it. Before the first pair the range is empty.
  const Names& k = names();
  // A negative head is read as 0.
  int32_t head = series_head(styles) < 0 ? 0 : series_head(styles);
  int32_t tail = head + block::length(styles);
  int chars = static_cast<int>(fl.offsets.size()) - 1;
  int start = 0, end = 0;
  auto at = [&](int32_t i) { return *block::cell_at(styles, i); };
  for (int32_t i = head; i < tail; ++i) {
    Cell v = at(i);
    uint32_t colour;
    switch (type_of(v)) {
      case T_pair: {
        // The pair is a 1-based start character and a length, clamped to the text. For example,
        // with "hello", 2x3 gives characters 1 to 3, which is bytes 1 to 4. A pair of 0x9 covers
        // the whole text.
        int s = std::clamp(pair::x(v) - 1, 0, chars);
        int len = std::clamp(pair::y(v), 0, chars - s);
        start = fl.offsets[static_cast<size_t>(s)];
        end = fl.offsets[static_cast<size_t>(s + len)];
        continue;
      }
      case T_tuple:
        insert_attr(list, colour_attr(val::tuple_colour(v)), start, end);
        continue;
      case T_string:
        insert_attr(list, pango_attr_family_new(string::to_utf8(v).c_str()), start, end);
        continue;
      case T_integer:
      case T_float_: {
        double pt = val::number(v);
        if (pt > 0) insert_attr(list, pango_attr_size_new(static_cast<int>(pt * PANGO_SCALE)), start, end);
        continue;
      }
      case T_word: {
        uint32_t w = val::canon(v);
        if (w == k.bold) {
          insert_attr(list, pango_attr_weight_new(PANGO_WEIGHT_BOLD), start, end);
        } else if (w == k.italic) {
          insert_attr(list, pango_attr_style_new(PANGO_STYLE_ITALIC), start, end);
        } else if (w == k.underline || w == k.strike || w == k.border) {
          // A colour and a lit-word may follow; both are accepted.
          if (i + 1 < tail && has_type(at(i + 1), T_tuple)) ++i;
          if (i + 1 < tail && has_type(at(i + 1), T_lit_word)) ++i;
          if (w == k.underline) insert_attr(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), start, end);
          if (w == k.strike) insert_attr(list, pango_attr_strikethrough_new(TRUE), start, end);
        } else if (w == k.backdrop) {
          // backdrop must be followed by a colour, or draw-invalid is raised at the missing cell.
          // Backdrops are collected for paint_backdrops, not added as attributes.
          if (i + 1 >= tail || !val::colour(at(i + 1), &colour)) raise_invalid(styles, i + 1, report);
          ++i;
          fl.backdrops.push_back({start, end, colour});
        } else {
          raise_invalid(styles, i, report);
        }
        continue;
      }
      default:
        // Any other datatype is invalid; raise_invalid does not return.
        raise_invalid(styles, i, report);
    }
  }
}

// The natural line height of a font: the height of a line holding "I".
double natural_line_height(PangoContext* pc, const PangoFontDescription* font) {
  PangoLayout* l = pango_layout_new(pc);
  pango_layout_set_font_description(l, font);
  pango_layout_set_text(l, "I", 1);
  PangoRectangle logical;
  pango_layout_get_extents(l, nullptr, &logical);
  g_object_unref(l);
  return static_cast<double>(logical.height) / PANGO_SCALE;
}

// Text looks the same on every target: a window's surface would bring the
// display's hinting and antialiasing, an image's surface its own.
void pin_font_options(PangoContext* c) {
  // Fixed hinting and grey antialiasing are set on the context, so text does not pick up the
  // target's own settings.
  cairo_font_options_t* o = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_ON);
  cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(c, o);
  cairo_font_options_destroy(o);
}

PangoContext* offscreen_context() {
  // Made once at 96 dpi and never freed. Metric queries use it when there is no drawing target.
  static PangoContext* pc = [] {
    PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
    pango_cairo_context_set_resolution(c, 96);
    pin_font_options(c);
    return c;
  }();
  return pc;
}

}  // namespace

// The freed descriptions may still be held as a pass's font, which is why the toggle routine
// clears the cache only when no pass is open.
void clear_font_cache() {
  for (auto& [key, desc] : font_cache()) pango_font_description_free(desc);
  font_cache().clear();
}

const PangoFontDescription* font_description(const Cell& font) {
  const Names& k = names();
  // Anything that is not an object, including none, gives the default font.
  if (!object::is_object_type(type_of(font))) return cached_font(default_family(), default_size(), false, false);
  Cell* name = val::field(font, k.name);
  std::string family = name && has_type(*name, T_string) ? string::to_utf8(*name) : default_family();
  // At most 31 characters of the name.
  std::vector<int> offsets = char_offsets(family);
  // offsets has one entry more than there are characters, so a size over 32 means more than 31
  // characters. offsets[31] is where the 32nd character starts; a 40-character ASCII name is cut
  // to 31 bytes.
  if (offsets.size() > 32) family.resize(static_cast<size_t>(offsets[31]));
  Cell* size = val::field(font, k.size);
  // Only an integer size of at least 1 is used; otherwise the default size applies.
  int pt = size && has_type(*size, T_integer) && static_cast<int32_t>(size->data2) >= 1
               ? static_cast<int32_t>(size->data2)
               : default_size();
  Cell* style = val::field(font, k.style);
  Cell st = style ? *style : cells::none_value;
  return cached_font(family, pt, style_has(st, k.bold), style_has(st, k.italic));
}

uint32_t font_decorations(const Cell& font) {
  Cell* style = val::field(font, names().style);
  if (!style) return 0;
  // Uses the same bit layout as apply_decorations: 1 for underline and 2 for strike. A font
  // without a style gives 0.
  return (style_has(*style, names().underline) ? 1u : 0u) | (style_has(*style, names().strike) ? 2u : 0u);
}

void set_font(Context& c, const Cell& font) {
  c.st.font = font_description(font);
  Cell* colour = val::field(font, names().color);
  if (colour && has_type(*colour, T_tuple)) {
    // font_colour_set records whether the colour came from the font. When it is clear,
    // set_text_source may use the pen's gradient or image brush instead.
    c.st.text_colour = val::tuple_colour(*colour);
    c.st.font_colour_set = true;
  } else {
    c.st.text_colour = c.st.pen.colour;
    c.st.font_colour_set = false;
  }
  c.st.decorations = font_decorations(font);
}

namespace {

// Text is drawn only under a matrix that keeps glyphs a sane size, and at
// a position within cairo's device range.
// Glyphs beyond about a thousand device pixels cannot be made by the
// font library: such text is left out.
bool text_drawable(cairo_t* cr, double x, double y, const PangoFontDescription* font) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  // scale is the largest row sum of the matrix's linear part, and det shows whether it collapses
  // space. The font size is turned from points into pixels at 96 dpi; for example, 12 pt is 16 px,
  // which at scale 2 gives 32 ≤ 960. The negated tests also reject NaN.
  double scale = std::max(std::fabs(m.xx) + std::fabs(m.xy), std::fabs(m.yx) + std::fabs(m.yy));
  double det = std::fabs(m.xx * m.yy - m.xy * m.yx);
  double pixels = static_cast<double>(pango_font_description_get_size(font)) / PANGO_SCALE * 96 / 72;
  if (!(pixels * scale <= 960) || !(det >= 1e-6)) return false;
  cairo_user_to_device(cr, &x, &y);
  return std::fabs(x) < 4.0e6 && std::fabs(y) < 4.0e6;
}

// The source text is drawn with: the text colour, or the pen's pattern
// when it is a gradient or an image brush and no font colour is set.
void set_text_source(Context& c) {
  const Brush& pen = c.st.pen;
  // Cairo pattern matrices map user space to pattern space, so the pen's transform is inverted. If
  // it cannot be inverted, the plain text colour is used.
  if (!c.st.font_colour_set && pen.kind > kSolid && pen.pattern.get()) {
    cairo_matrix_t m = pen.transform;
    if (cairo_matrix_invert(&m) == CAIRO_STATUS_SUCCESS) {
      cairo_pattern_set_matrix(pen.pattern.get(), &m);
      cairo_set_source(c.cr, pen.pattern.get());
      return;
    }
  }
  double r, g, b, a;
  colour_rgba(c.st.text_colour, &r, &g, &b, &a);
  cairo_set_source_rgba(c.cr, r, g, b, a);
}

}  // namespace

void draw_string(Context& c, double x, double y, const Cell& text) {
  // The default font is made on first need and kept for the pass.
  if (!c.st.font) c.st.font = font_description(cells::none_value);
  if (c.st.singular || !text_drawable(c.cr, x, y, c.st.font)) return;
  // One layout is made per pass on first use and reused. update_layout matches it to the current
  // matrix before each string.
  if (!c.layout) {
    c.layout = pango_cairo_create_layout(c.cr);
    pin_font_options(pango_layout_get_context(c.layout));
  }
  PangoLayout* l = c.layout;
  pango_cairo_update_layout(c.cr, l);
  pango_layout_set_font_description(l, c.st.font);
  std::string s = string::to_utf8(text);
  pango_layout_set_text(l, s.data(), static_cast<int>(s.size()));
  if (c.st.decorations) {
    PangoAttrList* list = pango_attr_list_new();
    apply_decorations(list, c.st.decorations, static_cast<int>(s.size()));
    pango_layout_set_attributes(l, list);
    pango_attr_list_unref(list);
  } else {
    // The attributes are cleared, so decorations from an earlier string do not carry over to this
    // one.
    pango_layout_set_attributes(l, nullptr);
  }
  set_text_source(c);
  // pango_cairo_show_layout puts the layout's top-left corner at the current point. new_path
  // afterwards drops that point.
  cairo_move_to(c.cr, x, y);
  pango_cairo_show_layout(c.cr, l);
  cairo_new_path(c.cr);
}

// ---- Face layouts ------------------------------------------------------------------------

FaceLayout::~FaceLayout() {
  if (layout) g_object_unref(layout);
}

bool make_face_layout(PangoContext* pc, const Cell& face, FaceLayout* fl, bool report) {
  const Names& k = names();
  Cell* type = val::field(face, k.type);
  bool rich = type && val::is_word(*type, k.rich_text);
  Cell* font_cell = val::field(face, k.font);
  Cell font = font_cell ? *font_cell : cells::none_value;
  const PangoFontDescription* desc = font_description(font);
  // Paragraph flags: bit 0 centred, 1 right, 2 middle, 3 bottom, 4 wrap.
  uint32_t flags = rich ? 16 : 5;
  Cell* para = val::field(face, k.para);
  if (para && object::is_object_type(type_of(*para))) {
    flags = 0;
    Cell* a = val::field(*para, k.align);
    if (a && has_type(*a, T_word)) {
      uint32_t w = val::canon(*a);
      if (w == k.center || w == k.centre) flags |= 1;
      if (w == k.right) flags |= 2;
    }
    Cell* v = val::field(*para, k.v_align);
    if (v && has_type(*v, T_word)) {
      uint32_t w = val::canon(*v);
      if (w == k.middle || w == k.center || w == k.centre) flags |= 4;
      if (w == k.bottom) flags |= 8;
    }
    Cell* wrap = val::field(*para, k.wrap_q);
    if (wrap && has_type(*wrap, T_logic) && wrap->data1) flags |= 16;
  }
  double bw = 0, bh = 0;
  Cell* size = val::field(face, k.size);
  if (size && val::is_point(*size)) {
    val::point(*size, &bw, &bh);
    // The box size is rounded to whole pixels.
    bw = std::floor(bw + 0.5);
    bh = std::floor(bh + 0.5);
  }
  Cell* text = val::field(face, k.text);
  fl->text = text && has_type(*text, T_string) ? string::to_utf8(*text) : std::string();
  fl->offsets = char_offsets(fl->text);
  fl->layout = pango_layout_new(pc);
  PangoLayout* l = fl->layout;
  pango_layout_set_font_description(l, desc);
  pango_layout_set_text(l, fl->text.data(), static_cast<int>(fl->text.size()));
  pango_layout_set_alignment(l, (flags & 1) ? PANGO_ALIGN_CENTER : (flags & 2) ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
  // Wrapping needs a known box width; the layout width is set half a pixel wider, in Pango units.
  bool wrap = (flags & 16) && bw > 0;
  if (wrap) {
    pango_layout_set_width(l, static_cast<int>((bw + 0.5) * PANGO_SCALE));
    pango_layout_set_wrap(l, PANGO_WRAP_WORD);
  }
  PangoAttrList* list = pango_attr_list_new();
  int end = static_cast<int>(fl->text.size());
  if (rich) {
    Cell* tabs = val::field(face, k.tabs);
    if (tabs && val::is_number(*tabs) && val::number(*tabs) > 0) {
      double step = val::number(*tabs);
      PangoTabArray* ta = pango_tab_array_new(64, TRUE);
      // Sets 64 left tab stops at whole multiples of the step, in pixels. For example, tabs 40
      // gives 40, 80, … 2560.
      for (int i = 0; i < 64; ++i) pango_tab_array_set_tab(ta, i, PANGO_TAB_LEFT, static_cast<int>(step * (i + 1)));
      pango_layout_set_tabs(l, ta);
      pango_tab_array_free(ta);
    }
    Cell* spacing = val::field(face, k.line_spacing);
    if (spacing && val::is_number(*spacing)) {
      double natural = natural_line_height(pc, desc);
      // The line spacing is never less than the font's natural line height.
      double h = std::max(val::number(*spacing), natural);
      insert_attr(list, pango_attr_line_height_new_absolute(static_cast<int>(h * PANGO_SCALE)), 0, end);
    }
  }
  // The font's colour and decorations cover the whole text. They are added before the style block,
  // whose attributes of the same kind replace them over the style ranges.
  if (object::is_object_type(type_of(font))) {
    Cell* colour = val::field(font, k.color);
    if (colour && has_type(*colour, T_tuple)) insert_attr(list, colour_attr(val::tuple_colour(*colour)), 0, end);
    apply_decorations(list, font_decorations(font), end);
  }
  Cell* data = val::field(face, k.data);
  // The style block is used only when it holds more than one cell. It stays pushed on the stack
  // while it is read. On a throw, the stack, the backdrops and the list are released, and fl's
  // destructor frees the layout.
  if (rich && data && has_type(*data, T_block) && block::length(*data) > 1) {
    Cell styles = *data;
    Cell* held = stack::push(styles);
    try {
      apply_styles(*fl, list, *held, report);
    } catch (...) {
      stack::top = held;
      fl->backdrops.clear();
      pango_attr_list_unref(list);
      throw;
    }
    stack::top = held;
  }
  pango_layout_set_attributes(l, list);
  pango_attr_list_unref(list);
  // Where the layout sits in the box: the paragraph placement.
  PangoRectangle logical;
  // Horizontal placement applies only without wrapping, because a wrapped layout aligns within its
  // own width. For example, bw 100, lw 40 and centred give ox 30; bh 50, lh 20 and middle give oy
  // 15, or 30 for bottom. When both flags of a pair are set, the later test wins.
  pango_layout_get_extents(l, nullptr, &logical);
  double lw = static_cast<double>(logical.width) / PANGO_SCALE, lh = static_cast<double>(logical.height) / PANGO_SCALE;
  fl->ox = fl->oy = 0;
  if (!wrap && bw > 0) {
    if (flags & 1) fl->ox = (bw - lw) / 2 - static_cast<double>(logical.x) / PANGO_SCALE;
    if (flags & 2) fl->ox = bw - lw - static_cast<double>(logical.x) / PANGO_SCALE;
  }
  if (bh > 0) {
    if (flags & 4) fl->oy = (bh - lh) / 2;
    if (flags & 8) fl->oy = bh - lh;
  }
  return true;
}

// Fills the rectangles Pango gives for each backdrop range.
void paint_backdrops(cairo_t* cr, const FaceLayout& fl, double x, double y) {
  // For each non-empty range, each line that overlaps it gets its pixel spans filled in one go.
  // Edges are rounded to whole pixels, and the height is rounded up.
  if (fl.backdrops.empty()) return;
  for (const Backdrop& b : fl.backdrops) {
    if (b.end <= b.start) continue;
    double r, g, bl, a;
    colour_rgba(b.colour, &r, &g, &bl, &a);
    cairo_set_source_rgba(cr, r, g, bl, a);
    PangoLayoutIter* it = pango_layout_get_iter(fl.layout);
    do {
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
      int ls = line->start_index, le = line->start_index + line->length;
      // continue in a do-while jumps to the condition, so the iterator still moves to the next
      // line.
      if (le < b.start || ls > b.end) continue;
      int y0, y1;
      pango_layout_iter_get_line_yrange(it, &y0, &y1);
      int* ranges = nullptr;
      int n = 0;
      pango_layout_line_get_x_ranges(line, std::max(ls, b.start), std::min(le, b.end), &ranges, &n);
      for (int i = 0; i < n; ++i) {
        double left = std::floor(static_cast<double>(ranges[2 * i]) / PANGO_SCALE + x + 0.5);
        double top = std::floor(static_cast<double>(y0) / PANGO_SCALE + y + 0.5);
        double w = std::floor(static_cast<double>(ranges[2 * i + 1] - ranges[2 * i]) / PANGO_SCALE + 0.5);
        double h = std::floor(static_cast<double>(y1 - y0) / PANGO_SCALE + 0.99);
        cairo_rectangle(cr, left, top, w, h);
      }
      g_free(ranges);
      cairo_fill(cr);
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
  }
}

void draw_face_text(Context& c, double x, double y, const Cell& face, bool background, bool report) {
  const Names& k = names();
  Cell f = face;
  Cell* held = stack::push(f);
  // Pop restores the stack on every return and throw.
  struct Pop {
    Cell* at;
    ~Pop() { stack::top = at; }
  } pop{held};
  Cell* font_cell = val::field(*held, k.font);
  Cell font = font_cell ? *font_cell : cells::none_value;
  // The drawable check uses the face's own font, not the pass font.
  if (c.st.singular || !text_drawable(c.cr, x, y, font_description(font))) return;
  if (background) {
    Cell* colour = val::field(*held, k.color);
    Cell* size = val::field(*held, k.size);
    // The background is filled only when the face has a tuple colour and a point size.
    if (colour && has_type(*colour, T_tuple) && size && val::is_point(*size)) {
      double w, h, r, g, b, a;
      val::point(*size, &w, &h);
      colour_rgba(val::tuple_colour(*colour), &r, &g, &b, &a);
      cairo_set_source_rgba(c.cr, r, g, b, a);
      cairo_rectangle(c.cr, x, y, w, h);
      cairo_fill(c.cr);
    }
  }
  // A fresh Pango context follows the current matrix. It is released on both the normal path and
  // the error path.
  PangoContext* pc = pango_cairo_create_context(c.cr);
  pin_font_options(pc);
  FaceLayout fl;
  try {
    make_face_layout(pc, *held, &fl, report);
  } catch (...) {
    g_object_unref(pc);
    throw;
  }
  // Backdrops are painted first, at the same offset, so they lie under the glyphs.
  paint_backdrops(c.cr, fl, x + fl.ox, y + fl.oy);
  set_text_source(c);
  cairo_move_to(c.cr, x + fl.ox, y + fl.oy);
  pango_cairo_show_layout(c.cr, fl.layout);
  cairo_new_path(c.cr);
  g_object_unref(pc);
}

// ---- Metrics --------------------------------------------------------------------------------

Cell text_box_metrics(const Cell& face, const Cell& arg, int code) {
  // code picks the query: 0 or 6 gives a character's position, 1 or 5 the character at a point, 2
  // a line height, 3 the layout size, and anything else the line count. The layout uses the
  // offscreen context and raises its errors instead of printing them.
  FaceLayout fl;
  make_face_layout(offscreen_context(), face, &fl, false);
  PangoLayout* l = fl.layout;
  int chars = static_cast<int>(fl.offsets.size()) - 1;
  auto byte_of = [&](const Cell& offset) {
    // A 1-based integer index, clamped to the text; a value that is not an integer means the first
    // character.
    int n = has_type(offset, T_integer) ? static_cast<int32_t>(offset.data2) - 1 : 0;
    return fl.offsets[static_cast<size_t>(std::clamp(n, 0, chars))];
  };
  auto char_of = [&](int byte) {
    // upper_bound finds the first character starting after the byte, so one less is the character
    // holding it. For example, "aé" with offsets {0, 1, 3} and byte 1 gives 1 (0-based).
    auto it = std::upper_bound(fl.offsets.begin(), fl.offsets.end(), byte);
    return static_cast<int>(it - fl.offsets.begin()) - 1;
  };
  auto pu = [](int v) { return static_cast<float>(static_cast<double>(v) / PANGO_SCALE); };
  switch (code) {
    case 0:
    case 6: {
      PangoRectangle pos;
      pango_layout_index_to_pos(l, byte_of(arg), &pos);
      float x = pu(pos.x) + static_cast<float>(fl.ox), y = pu(pos.y) + static_cast<float>(fl.oy);
      if (y < 0) y = 0;
      // Code 6 adds the character's width and height, giving its bottom-right corner instead of
      // its top-left.
      if (code == 6) {
        x += pu(pos.width);
        y += pu(pos.height);
      }
      return point2d::make(x, y);
    }
    case 1:
    case 5: {
      if (!val::is_point(arg)) return cells::none_value;
      double x, y;
      val::point(arg, &x, &y);
      int index = 0, trailing = 0;
      pango_layout_xy_to_index(l, static_cast<int>((x - fl.ox) * PANGO_SCALE), static_cast<int>((y - fl.oy) * PANGO_SCALE),
                               &index, &trailing);
      int ch = char_of(index) + 1;
      // Code 1 puts the caret after a character whose trailing half was hit; code 5 always gives
      // the character itself, 1-based.
      if (code == 1) ch += trailing > 0 ? 1 : 0;
      return cells::make_integer(ch);
    }
    case 2: {
      int line = 0, xpos = 0;
      pango_layout_index_to_line_x(l, byte_of(arg), FALSE, &line, &xpos);
      PangoLayoutIter* it = pango_layout_get_iter(l);
      // Advances the iterator to the line that holds the character.
      for (int i = 0; i < line && pango_layout_iter_next_line(it); ++i) {
      }
      int y0, y1;
      pango_layout_iter_get_line_yrange(it, &y0, &y1);
      pango_layout_iter_free(it);
      return cells::make_float(static_cast<double>(y1 - y0) / PANGO_SCALE);
    }
    case 3: {
      PangoRectangle logical;
      pango_layout_get_extents(l, nullptr, &logical);
      // Empty text reports zero width but keeps the height of its one empty line.
      return point2d::make(fl.text.empty() ? 0.0f : pu(logical.width), pu(logical.height));
    }
    default:
      return cells::make_integer(pango_layout_get_line_count(l));
  }
}

}  // namespace kiv::draw
