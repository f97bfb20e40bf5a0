// The Draw dialect engine: the command loop, the argument forms of pens,
// gradients and line styles, the shape sub-dialect, the nested blocks that
// save the state, and the dialect's errors.
#include "view/draw/engine.h"

#include <cmath>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/cycle.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/ownership.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/error.h"
#include "runtime/datatypes/image.h"
#include "runtime/datatypes/image_backend.h"
#include "runtime/datatypes/object.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"
#include "runtime/core/console_out.h"
#include "view/draw/values.h"

namespace kiv::draw {

WindowPaint* current_paint = nullptr;

namespace {

using val::is_factor;
using val::is_number;
using val::is_point;

// The words of the dialect, by canonical symbol.
struct Words {
#define KIV_DRAW_WORDS(X)                                                                                     \
  X(pen, "pen") X(fill_pen, "fill-pen") X(box, "box") X(line, "line") X(line_width, "line-width")            \
  X(line_join, "line-join") X(line_cap, "line-cap") X(line_pattern, "line-pattern") X(triangle, "triangle")   \
  X(polygon, "polygon") X(circle, "circle") X(ellipse, "ellipse") X(anti_alias, "anti-alias") X(font, "font") \
  X(text, "text") X(arc, "arc") X(curve, "curve") X(spline, "spline") X(image, "image") X(shadow, "shadow")   \
  X(clip, "clip") X(shape, "shape") X(rotate, "rotate") X(scale, "scale") X(translate, "translate")           \
  X(skew, "skew") X(transform, "transform") X(push, "push") X(matrix, "matrix")                               \
  X(reset_matrix, "reset-matrix") X(invert_matrix, "invert-matrix") X(off, "off") X(closed, "closed")         \
  X(linear, "linear") X(radial, "radial") X(diamond, "diamond") X(pattern, "pattern") X(bitmap, "bitmap")     \
  X(tile, "tile") X(flip_x, "flip-x") X(flip_y, "flip-y") X(flip_xy, "flip-xy") X(clamp, "clamp")             \
  X(pad, "pad") X(repeat, "repeat") X(reflect, "reflect") X(miter, "miter") X(miter_bevel, "miter-bevel")     \
  X(round, "round") X(bevel, "bevel") X(flat, "flat") X(square, "square") X(border, "border") X(crop, "crop") \
  X(inset, "inset") X(replace, "replace") X(intersect, "intersect") X(union_, "union") X(xor_, "xor")         \
  X(exclude, "exclude") X(move, "move") X(hline, "hline") X(vline, "vline") X(curv, "curv")                  \
  X(qcurve, "qcurve") X(qcurv, "qcurv") X(close, "close") X(sweep, "sweep") X(large, "large")                 \
  X(system, "system") X(view, "view") X(silent_q, "silent?") X(color, "color") X(type, "type")                \
  X(window, "window") X(size, "size")
#define KIV_DRAW_WORD_FIELD(ident, name) uint32_t ident;
  KIV_DRAW_WORDS(KIV_DRAW_WORD_FIELD)
#undef KIV_DRAW_WORD_FIELD
};

// Built once, on the first call, by a function-local static, so each dialect word is looked up
// with val::sym a single time and every later call shares the same table.
const Words& words() {
  // The field list is expanded a second time here, filling each field with the canonical symbol of
  // its spelling; adding a word to the dialect takes only one new entry in KIV_DRAW_WORDS.
  static Words w = [] {
    Words k;
#define KIV_DRAW_WORD_SET(ident, name) k.ident = val::sym(name);
    KIV_DRAW_WORDS(KIV_DRAW_WORD_SET)
#undef KIV_DRAW_WORD_SET
    return k;
  }();
  return w;
}

// A draw block being read: kept in a data-stack cell so that it stays
// reachable, read by index from its buffer's head.
class Reader {
 public:
  // Pushes the block on the data stack and keeps the slot as an offset from stack::bottom, so
  // block() reads it through the current bottom rather than through a stored pointer.
  explicit Reader(const Cell& block) : slot_(static_cast<uint32_t>(stack::push(block) - stack::bottom)) {}
  // Sets the top back to this reader's own slot, dropping the block and anything pushed after it
  // (such as the clone fail_with makes). Readers therefore have to end in the reverse order of
  // their making, which their scopes give.
  ~Reader() { stack::top = stack::bottom + slot_; }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const Cell& block() const { return stack::bottom[slot_]; }
  // A negative head is read as 0.
  int32_t head() const { return series_head(block()) < 0 ? 0 : series_head(block()); }
  // The tail is the length of the whole buffer, so a block positioned anywhere is read up to the
  // end of its buffer.
  int32_t tail() const { return static_cast<int32_t>(memory::buffer_of(series_node(block()))->length()); }
  bool has(int32_t i) const { return i < tail(); }
  // A copy of the cell at [i], or an unset cell past the tail.
  Cell at(int32_t i) const { return i < tail() ? *block::cell_at(block(), i) : Cell{T_unset, 0, 0, 0}; }
  // Each test checks has() first, so asking past the tail answers false. xy() and num() do no
  // check: callers test the cell before reading it.
  bool point(int32_t i) const { return has(i) && is_point(at(i)); }
  bool number(int32_t i) const { return has(i) && is_number(at(i)); }
  bool factor(int32_t i) const { return has(i) && is_factor(at(i)); }
  bool type(int32_t i, TypeId t) const { return has(i) && has_type(at(i), t); }
  bool word(int32_t i, uint32_t canonical) const { return has(i) && val::is_word(at(i), canonical); }
  void xy(int32_t i, double* x, double* y) const { val::point(at(i), x, y); }
  double num(int32_t i) const { return val::number(at(i)); }

 private:
  uint32_t slot_;
};

// Pops the cycle stack entry of a block when its reading ends, unless an
// error has reset the stack since.
class CycleEntry {
 public:
  // Records the depth after the push. If an error calls cycle::reset() before unwinding, the depth
  // drops below this value and the destructor leaves the stack alone.
  explicit CycleEntry(memory::Node node) {
    cycle::push(node);
    depth_ = cycle::depth();
  }
  ~CycleEntry() {
    if (cycle::depth() >= depth_) cycle::pop();
  }

 private:
  uint32_t depth_;
};

// Answers system/view, or none when the word system has no value or its object has no view field.
Cell system_view() {
  Cell sys = word::load("system");
  Cell obj;
  if (!val::word_value(sys, &obj)) return cells::none_value;
  Cell* view = val::field(obj, words().view);
  return view ? *view : cells::none_value;
}

}  // namespace

// True only when system/view/silent? holds a logic! value that is on; a missing field or any other
// type counts as not silent.
bool silent() {
  Cell view = system_view();
  Cell* s = val::field(view, words().silent_q);
  return s && has_type(*s, T_logic) && s->data1 != 0;
}

namespace {

// Prints an error the way print shows one.
void print_error(const KivError& e) {
  // Saves the top and puts it back afterwards, dropping both the error cell and its formed text
  // once the hooks have printed it.
  Cell* saved = stack::top;
  Cell* err = stack::push(*error::from_kiv_error(e));
  Cell* text = actions::form_new(err);
  console_out::call_value_hooks(text, 1);
  stack::top = saved;
}

// Reports a dialect error at the cell [index] of the block: dropped when
// silent, printed with [report], else raised. Never returns.
[[noreturn]] void fail_with(const Reader& r, int32_t index, Err id, bool report) {
  // Reset first, so the CycleEntry destructors met while unwinding do not pop entries that are
  // already gone.
  cycle::reset();
  // A silent system drops the error before any argument is built.
  if (silent()) throw Abandon{};
  Cell arg;
  // An endless nesting reports the whole block. Other errors report a copy of the block from its
  // head, with the copy positioned at the offending cell. For example, head 2 and index 7 give a
  // copy whose position is 5.
  if (id == Err::script_draw_infinite) {
    arg = r.block();
  } else {
    Cell from = r.block();
    from.data1 = static_cast<uint32_t>(r.head());
    // The copy stays on the data stack while the error is made; the
    // readers being left give the stack back.
    Cell* copy = block::clone(&from, false, false);
    copy->data1 = static_cast<uint32_t>(index - r.head());
    arg = *copy;
  }
  // Without [report] the error goes to fire(); with it, the error is printed as print would show
  // it and the pass is abandoned.
  if (!report) fire(id, arg);
  KivError e(id);
  e.argc = 1;
  e.args[0] = arg;
  print_error(e);
  throw Abandon{};
}

[[noreturn]] void invalid(const Reader& r, int32_t index, bool report) {
  fail_with(r, index, Err::script_draw_invalid, report);
}

// Runs [body] between a save and a restore of the whole state; an error
// leaves only after the state is back.
template <class Body>
void with_saved_state(Context& c, Body body) {
  // The saved copy lives on the C++ stack. It is restored on both the normal path and the error
  // path, so a failing body never leaves its matrix, clips or pens behind for the code that
  // catches the error.
  State saved;
  state_push(c, &saved);
  try {
    body();
  } catch (...) {
    state_pop(c, &saved);
    throw;
  }
  state_pop(c, &saved);
}

void parse_block(Context& c, const Cell& block, bool report);

// ---- Pens ------------------------------------------------------------------------------

// A colour stop list: colour cells (tuple or word naming one), each with an
// optional float! offset. [first_two] counts two stops whose colour is
// optional. Answers the index after the last stop.
int32_t read_stops(const Reader& r, int32_t i, bool first_two, std::vector<Stop>* stops, bool report) {
  // Stops are gathered first and given offsets afterwards, because the even spacing depends on how
  // many stops there are.
  struct Raw {
    uint32_t colour;
    bool has_offset;
    double offset;
  };
  std::vector<Raw> raw;
  auto read_one = [&](bool optional_colour) -> bool {
    // A colour word 0 is opaque black: colour_rgba turns transparency 0 into alpha 1.
    uint32_t colour = 0;  // a stop without a colour is black
    bool have = false;
    if (r.has(i)) {
      Cell v = r.at(i);
      if (val::colour(v, &colour)) {
        have = true;
        ++i;
      } else if (has_type(v, T_word) && optional_colour) {
        invalid(r, i, report);
      }
    }
    if (!have && !optional_colour) return false;
    Raw one{colour, false, 0};
    // Only a float! counts as an offset, so an integer after a colour is left for the caller.
    if (r.type(i, T_float_)) {
      one.has_offset = true;
      one.offset = r.num(i++);
    }
    // The stop table holds 256 stops.
    if (raw.size() >= 256) invalid(r, i - 1, report);
    raw.push_back(one);
    return true;
  };
  // Each of the two first stops may lack a colour. For example, "linear 0x0 100x0" in the
  // parameter form yields two opaque black stops, at 0 and 1.
  if (first_two) {
    read_one(true);
    read_one(true);
  }
  // The loop ends at the first cell that is not a colour. Here read_one(false) always finds its
  // colour, since the same cell was just tested.
  while (r.has(i)) {
    uint32_t colour;
    if (!val::colour(r.at(i), &colour)) break;
    read_one(false);
  }
  size_t n = raw.size();
  // With n stops and no offsets, the stops fall evenly from 0 to 1: three stops give 0, 0.5 and 1.
  // A single stop gets offset 0. With stops A, B 0.8, C the offsets are 0, 0.8 and 0.8, and the
  // running position moves on to 1.3.
  double step = n > 1 ? 1.0 / static_cast<double>(n - 1) : 0;
  double pos = 0;
  // An explicit offset becomes the running position, which the next
  // stop without one repeats before the stepping resumes.
  for (const Raw& one : raw) {
    if (one.has_offset) {
      pos = one.offset;
      stops->push_back({pos, one.colour});
    } else {
      stops->push_back({pos, one.colour});
      pos += step;
    }
  }
  return i;
}

int gradient_type(const Cell& w) {
  uint32_t s = val::canon(w);
  const Words& k = words();
  // Any word that is neither linear nor radial counts as diamond; both callers pass only one of
  // the three gradient words.
  return s == k.linear ? kLinear : s == k.radial ? kRadial : kDiamond;
}

// The point form, from the offset point at [i]; answers the last cell used.
int32_t parse_gradient(Context& c, const Reader& r, int32_t gword, bool fill, bool report) {
  // Point form: offset point, integer start and stop, up to three numbers (angle, x scale, y
  // scale), then at least two stops. parse_pen has already checked that the offset point is there.
  int type = gradient_type(r.at(gword));
  int32_t i = gword + 1;
  double ox, oy;
  r.xy(i++, &ox, &oy);
  if (!r.type(i, T_integer)) invalid(r, i, report);
  double start = r.num(i++);
  if (!r.type(i, T_integer)) invalid(r, i, report);
  double stop = r.num(i++);
  double extra[3];
  int count = 0;
  while (count < 3 && r.number(i)) extra[count++] = r.num(i++);
  std::vector<Stop> stops;
  int32_t after = read_stops(r, i, false, &stops, report);
  if (stops.size() < 2) invalid(r, i, report);
  cairo_matrix_t m;
  cairo_matrix_init_identity(&m);
  // The cairo_matrix_multiply(result, a, b) order applies a before b, so the finished matrix
  // applies the scale before the rotation.
  if (count >= 1 && extra[0] != 0) {
    cairo_matrix_t t;
    cairo_matrix_init_rotate(&t, extra[0] * M_PI / 180);
    cairo_matrix_multiply(&m, &t, &m);
  }
  double sx = count >= 2 ? extra[1] : 1, sy = count >= 3 ? extra[2] : 1;
  if (sx != 1 || sy != 1) {
    cairo_matrix_t t;
    cairo_matrix_init_scale(&t, sx, sy);
    cairo_matrix_multiply(&m, &t, &m);
  }
  double g[5];
  // Linear runs along the x axis from offset+start to offset+stop: an offset of 10x20 with 0 and
  // 100 gives 10,20 to 110,20. Radial and diamond are centred on the offset, with radius |stop -
  // start|.
  if (type == kLinear) {
    g[0] = ox + start, g[1] = oy, g[2] = ox + stop, g[3] = oy;
  } else {
    g[0] = ox, g[1] = oy, g[2] = std::fabs(stop - start);
  }
  set_gradient(c, fill, type, std::move(stops), CAIRO_EXTEND_PAD, false, g, false, &m);
  // Answers the last cell used, because the command loop's ++i steps past it.
  return after - 1;
}

// The parameter form after the gradient word at [gword].
int32_t parse_gradient_params(Context& c, const Reader& r, int32_t gword, bool fill, bool report) {
  // Parameter form: stops first, then optional geometry, then an optional extend word. Without
  // geometry the gradient is fitted, made anew for each shape.
  const Words& k = words();
  int type = gradient_type(r.at(gword));
  std::vector<Stop> stops;
  int32_t i = read_stops(r, gword + 1, true, &stops, report);
  double g[5] = {0, 0, 0, 0, 0};
  bool fitted = true, focal = false;
  if (r.point(i)) {
    fitted = false;
    r.xy(i++, &g[0], &g[1]);
    if (type == kLinear) {
      if (!r.point(i)) invalid(r, i, report);
      r.xy(i++, &g[2], &g[3]);
    } else if (type == kRadial) {
      if (!r.number(i)) invalid(r, i, report);
      g[2] = r.num(i++);
    } else {
      // The second point of a diamond is read as its radius.
      if (!r.point(i)) invalid(r, i, report);
      double y;
      r.xy(i++, &g[2], &y);
    }
    // Only radial and diamond take a focal point, stored after the radius in g[3] and g[4].
    if (type != kLinear && r.point(i)) {
      focal = true;
      r.xy(i++, &g[3], &g[4]);
    }
  }
  cairo_extend_t extend = CAIRO_EXTEND_PAD;
  // A word other than pad, repeat or reflect is not consumed, so the command loop reads it as the
  // next command.
  if (r.type(i, T_word)) {
    uint32_t s = val::canon(r.at(i));
    if (s == k.pad || s == k.repeat || s == k.reflect) {
      extend = s == k.repeat ? CAIRO_EXTEND_REPEAT : s == k.reflect ? CAIRO_EXTEND_REFLECT : CAIRO_EXTEND_PAD;
      ++i;
    }
  }
  set_gradient(c, fill, type, std::move(stops), extend, fitted, g, focal, nullptr);
  return i - 1;
}

// The mode word of pattern and bitmap brushes: -1 when [i] holds none.
int brush_mode(const Reader& r, int32_t i) {
  // The numbers match the modes set_image_brush takes: 0 tile, 1 flip-x, 2 flip-y, 3 flip-xy, 4
  // clamp.
  if (!r.type(i, T_word)) return -1;
  const Words& k = words();
  uint32_t s = val::canon(r.at(i));
  if (s == k.tile) return 0;
  if (s == k.flip_x) return 1;
  if (s == k.flip_y) return 2;
  if (s == k.flip_xy) return 3;
  if (s == k.clamp) return 4;
  return -1;
}

// The pattern brush: the block drawn into a tile of the given size.
int32_t parse_pattern(Context& c, const Reader& r, int32_t i, bool fill, bool report) {
  // Pattern form: tile size, optional start and end points (defaulting to 0x0 and the size),
  // optional mode word, then the block drawn into the tile.
  if (!r.point(i)) invalid(r, i, report);
  double tw, th;
  r.xy(i++, &tw, &th);
  double sx = 0, sy = 0, ex = tw, ey = th;
  if (r.point(i)) r.xy(i++, &sx, &sy);
  if (r.point(i)) r.xy(i++, &ex, &ey);
  int mode = brush_mode(r, i);
  if (mode >= 0) ++i;
  if (!r.type(i, T_block)) invalid(r, i, report);
  // The size is truncated to whole pixels.
  int w = static_cast<int>(tw), h = static_cast<int>(th);
  // A tile beyond 16 million pixels is not made; the brush stays.
  if (w <= 0 || h <= 0 || int64_t{w} * h > (int64_t{16} << 20)) return i;
  cairo_surface_t* tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(tile);
  Context sub;
  begin(sub, cr, w, h);
  // The state is copied after begin(), so the pattern block starts with the outer pens, font and
  // line style. PatternRef copies share the patterns by count.
  sub.st = c.st;
  // The tile's fresh cairo context holds none of the outer clips, so its clip count starts at
  // zero.
  sub.st.clip_count = 0;
  auto finish = [&] {
    end(sub);
    cairo_destroy(cr);
  };
  // On an error the sub-pass is ended, its cairo context and the tile are freed, and the error
  // then continues outward.
  try {
    parse_block(sub, r.at(i), report);
  } catch (...) {
    finish();
    cairo_surface_destroy(tile);
    throw;
  }
  finish();
  // Flushed so the tile's pixels are complete before it becomes the brush; this function's own
  // reference is released once set_image_brush has it.
  cairo_surface_flush(tile);
  set_image_brush(c, fill, tile, sx, sy, ex, ey, mode < 0 ? 0 : mode);
  cairo_surface_destroy(tile);
  return i;
}

int32_t parse_bitmap(Context& c, const Reader& r, int32_t i, bool fill, bool report) {
  Cell img;
  // Only a word whose value is an image! is accepted; an image written directly in the block is
  // refused.
  if (!r.type(i, T_word) || !val::word_value(r.at(i), &img) || !has_type(img, T_image)) invalid(r, i, report);
  ++i;
  // Without points, the brush rectangle spans 0x0 to 1e9 in each axis.
  double sx = 0, sy = 0, ex = 1e9, ey = 1e9;
  if (r.point(i)) r.xy(i++, &sx, &sy);
  if (r.point(i)) r.xy(i++, &ex, &ey);
  int mode = brush_mode(r, i);
  if (mode >= 0) ++i;
  cairo_surface_t* tile = image_surface_copy(img);
  if (!tile) {
    // An image without pixels switches the brush off.
    if (fill)
      set_fill(c, 0, true);
    else
      set_pen(c, 0, true);
    return i - 1;
  }
  set_image_brush(c, fill, tile, sx, sy, ex, ey, mode < 0 ? 0 : mode);
  cairo_surface_destroy(tile);
  return i - 1;
}

// One pen or fill-pen form after the command at [cmd]; answers the last
// cell used.
int32_t parse_pen(Context& c, const Reader& r, int32_t cmd, bool fill, bool report) {
  // The forms are off, a colour, a gradient word, pattern or bitmap. Each answers the last cell it
  // consumed.
  const Words& k = words();
  int32_t i = cmd + 1;
  if (!r.has(i)) invalid(r, i, report);
  Cell v = r.at(i);
  uint32_t colour;
  if (val::is_word(v, k.off)) {
    if (fill)
      set_fill(c, 0, true);
    else
      set_pen(c, 0, true);
    return i;
  }
  if (val::colour(v, &colour)) {
    if (fill)
      set_fill(c, colour, false);
    else
      set_pen(c, colour, false);
    return i;
  }
  if (has_type(v, T_word)) {
    uint32_t s = val::canon(v);
    if (s == k.linear || s == k.radial || s == k.diamond) {
      // A point right after the gradient word selects the point form ("linear 0x0 0 100 red
      // blue"); anything else selects the parameter form ("linear red blue 0x0 100x0").
      if (r.point(i + 1)) return parse_gradient(c, r, i, fill, report);
      return parse_gradient_params(c, r, i, fill, report);
    }
    if (s == k.pattern) return parse_pattern(c, r, i + 1, fill, report);
    if (s == k.bitmap) return parse_bitmap(c, r, i + 1, fill, report);
  }
  invalid(r, i, report);
}

// A set-word in a Draw or shape block takes the block at the position
// after it, as in the dialect's grammar.
void mark_position(const Reader& r, const Cell& set_word, int32_t i) {
  // The set-word is made a plain word and set to this block positioned after it: "here:" at index
  // 4 sets here to the block at index 5.
  Cell w = set_word;
  w.header = T_word;
  Cell pos = r.block();
  pos.data1 = static_cast<uint32_t>(i + 1);
  word::set_in(&w, pos, word::context_of(w), true);
}

// ---- The shape sub-dialect -----------------------------------------------------------

void parse_shape(Context& c, const Cell& block, bool drawing, bool report, bool nested) {
  // Reads the shape sub-dialect. A word draws an absolute segment; a lit-word draws a relative
  // one. A nested block continues the same path without starting a new one.
  const Words& k = words();
  Reader r(block);
  // A block that is already being read, including one reached again through its own nested blocks,
  // raises the endless-nesting error.
  if (cycle::find(series_node(block))) fail_with(r, r.head(), Err::script_draw_infinite, report);
  CycleEntry entry(series_node(block));
  // Only the outermost block begins the path. Only an outermost drawing shape ends it; a clip
  // outline (drawing false) leaves the path on the cairo context for clip_path.
  if (!nested) shape_begin(c, drawing);
  for (int32_t i = r.head(); i < r.tail(); ++i) {
    Cell v = r.at(i);
    TypeId t = type_of(v);
    if (t == T_set_word) {
      mark_position(r, v, i);
      continue;
    }
    if (t == T_block) {
      parse_shape(c, v, drawing, report, true);
      continue;
    }
    if (t != T_word && t != T_lit_word) invalid(r, i, report);
    bool rel = t == T_lit_word;
    uint32_t s = val::canon(v);
    double x, y;
    if (s == k.move) {
      if (!r.point(i + 1)) invalid(r, i + 1, report);
      r.xy(++i, &x, &y);
      shape_move(c, x, y, rel);
    } else if (s == k.line) {
      if (!r.point(i + 1)) invalid(r, i + 1, report);
      // line takes every point that follows, and needs at least one.
      while (r.point(i + 1)) {
        r.xy(++i, &x, &y);
        shape_line(c, x, y, rel);
      }
    } else if (s == k.hline || s == k.vline) {
      if (!r.number(i + 1)) invalid(r, i + 1, report);
      shape_axis_line(c, r.num(++i), s == k.vline, rel);
    } else if (s == k.arc) {
      // arc takes an end point, x radius, y radius and rotation, then up to two flags, sweep and
      // large, in either order. A repeated flag is not consumed and is read as the next command.
      if (!r.point(i + 1)) invalid(r, i + 1, report);
      for (int32_t j = 2; j <= 4; ++j)
        if (!r.number(i + j)) invalid(r, i + j, report);
      r.xy(i + 1, &x, &y);
      double rx = r.num(i + 2), ry = r.num(i + 3), rot = r.num(i + 4);
      i += 4;
      bool sweep = false, large = false;
      for (int n = 0; n < 2; ++n) {
        if (r.word(i + 1, k.sweep) && !sweep) {
          sweep = true;
          ++i;
        } else if (r.word(i + 1, k.large) && !large) {
          large = true;
          ++i;
        }
      }
      shape_arc(c, x, y, rx, ry, rot, sweep, large, rel);
    } else if (s == k.curve || s == k.curv || s == k.qcurve || s == k.qcurv) {
      bool smooth = s == k.curv || s == k.qcurv;
      bool cubic = s == k.curve || s == k.curv;
      // Points per segment: curve 3, curv 2, qcurve 2, qcurv 1. The smooth forms pass zeros in
      // place of the first control point. For example, curve followed by 7 points draws 2
      // segments, and the 7th point is still consumed.
      int group = (cubic ? 3 : 2) - (smooth ? 1 : 0);
      int32_t n = 0;
      while (r.point(i + 1 + n)) ++n;
      // Fewer points than one segment needs is reported at the first cell that is not a point.
      if (n < group) invalid(r, i + 1 + n, report);
      int32_t groups = n / group;
      for (int32_t g = 0; g < groups; ++g) {
        double p[6];
        for (int j = 0; j < group; ++j) r.xy(i + 1 + g * group + j, &p[2 * j], &p[2 * j + 1]);
        if (cubic && !smooth) shape_cubic(c, p[0], p[1], p[2], p[3], p[4], p[5], rel, false);
        else if (cubic) shape_cubic(c, 0, 0, p[0], p[1], p[2], p[3], rel, true);
        else if (!smooth) shape_quad(c, p[0], p[1], p[2], p[3], rel, false);
        else shape_quad(c, 0, 0, p[0], p[1], rel, true);
      }
      // Points after the last whole group are passed over.
      i += n;
    } else if (s == k.close) {
      shape_close(c);
    } else {
      invalid(r, i, report);
    }
  }
  if (!nested && drawing) shape_end(c);
}

// ---- Matrices ----------------------------------------------------------------------------

// The optional target lit-word at [i]: pen or fill-pen.
int matrix_target(const Reader& r, int32_t* i) {
  // An optional 'pen or 'fill-pen moves the index past itself and sends the matrix to that brush.
  // Otherwise the index is left unchanged and the drawing's matrix is the target.
  const Words& k = words();
  if (r.type(*i, T_lit_word)) {
    uint32_t s = val::canon(r.at(*i));
    if (s == k.pen) {
      ++*i;
      return kPenBrush;
    }
    if (s == k.fill_pen) {
      ++*i;
      return kFillBrush;
    }
  }
  return kDrawing;
}

// Makes m act about (cx, cy): a point is moved by -c, then m is applied, then it is moved back by
// c. For example, a 180-degree rotation about 50x50 maps 60x50 to 40x50. cairo allows the result
// to be the same matrix as an operand.
cairo_matrix_t about(const cairo_matrix_t& m, double cx, double cy) {
  cairo_matrix_t t, back, out;
  cairo_matrix_init_translate(&t, -cx, -cy);
  cairo_matrix_init_translate(&back, cx, cy);
  cairo_matrix_multiply(&out, &t, &m);
  cairo_matrix_multiply(&out, &out, &back);
  return out;
}

cairo_matrix_t rotation(double degrees, double cx, double cy) {
  cairo_matrix_t m;
  cairo_matrix_init_rotate(&m, degrees * M_PI / 180);
  return about(m, cx, cy);
}

cairo_matrix_t scaling(double sx, double sy, double cx, double cy) {
  cairo_matrix_t m;
  cairo_matrix_init_scale(&m, sx, sy);
  return about(m, cx, cy);
}

// Applies a transformation, then the optional block under it.
int32_t transformed(Context& c, const Reader& r, int32_t i, int target, bool report,
                    const std::vector<cairo_matrix_t>& ms) {
  // With a block after the arguments, the matrices hold only inside a saved state around that
  // block, and the block's index is answered. Otherwise they change the current state for the rest
  // of the enclosing block.
  if (r.type(i + 1, T_block)) {
    Cell body = r.at(i + 1);
    with_saved_state(c, [&] {
      for (const cairo_matrix_t& m : ms) apply_matrix(c, target, m);
      parse_block(c, body, report);
    });
    return i + 1;
  }
  for (const cairo_matrix_t& m : ms) apply_matrix(c, target, m);
  return i;
}

// ---- The command loop --------------------------------------------------------------

void parse_block(Context& c, const Cell& block, bool report) {
  const Words& k = words();
  // The reader holds the block on the data stack for the whole loop. pts is shared by the
  // point-reading steps of every command.
  Reader r(block);
  if (cycle::find(series_node(block))) fail_with(r, r.head(), Err::script_draw_infinite, report);
  CycleEntry entry(series_node(block));
  std::vector<double> pts;
  for (int32_t i = r.head(); i < r.tail(); ++i) {
    Cell v = r.at(i);
    TypeId t = type_of(v);
    if (t == T_set_word) {
      mark_position(r, v, i);
      continue;
    }
    if (t == T_block) {
      parse_block(c, v, report);
      continue;
    }
    if (t != T_word) invalid(r, i, report);
    uint32_t s = val::canon(v);
    int32_t cmd = i;
    double x, y;
    // Reads the run of points from [at] into pts; answers the count.
    auto points_from = [&](int32_t at, int32_t limit) {
      pts.clear();
      int32_t n = 0;
      while (n < limit && r.point(at + n)) {
        r.xy(at + n, &x, &y);
        pts.push_back(x);
        pts.push_back(y);
        ++n;
      }
      return n;
    };
    // Stops with the dialect error when [at] is not a point; otherwise leaves the point in x and
    // y.
    auto need_point = [&](int32_t at) {
      if (!r.point(at)) invalid(r, at, report);
      r.xy(at, &x, &y);
    };
    if (s == k.pen || s == k.fill_pen) {
      i = parse_pen(c, r, cmd, s == k.fill_pen, report);
    } else if (s == k.box) {
      need_point(i + 1);
      double x1 = x, y1 = y;
      need_point(i + 2);
      i += 2;
      double radius = 0;
      if (r.number(i + 1)) radius = r.num(++i);
      draw_box(c, x1, y1, x, y, radius);
    } else if (s == k.line) {
      // Needs at least two points; the error points at the first cell after the command.
      int32_t n = points_from(i + 1, INT32_MAX);
      if (n < 2) invalid(r, i + 1, report);
      i += n;
      draw_line(c, pts, false);
    } else if (s == k.line_width) {
      if (!r.number(i + 1)) invalid(r, i + 1, report);
      set_line_width(c, r.num(++i));
    } else if (s == k.line_join) {
      if (!r.type(i + 1, T_word)) invalid(r, i + 1, report);
      uint32_t j = val::canon(r.at(++i));
      // Any other word, miter and miter-bevel included, gives a miter join; likewise any cap word
      // other than round or square gives butt.
      set_line_join(c, j == k.round ? CAIRO_LINE_JOIN_ROUND : j == k.bevel ? CAIRO_LINE_JOIN_BEVEL : CAIRO_LINE_JOIN_MITER);
    } else if (s == k.line_cap) {
      if (!r.type(i + 1, T_word)) invalid(r, i + 1, report);
      uint32_t j = val::canon(r.at(++i));
      set_line_cap(c, j == k.round ? CAIRO_LINE_CAP_ROUND : j == k.square ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
    } else if (s == k.line_pattern) {
      std::vector<double> dashes;
      while (r.type(i + 1, T_integer)) dashes.push_back(r.num(++i));
      // Lengths that are all zero would stop the stroke from drawing.
      bool any = false;
      for (double d : dashes) any = any || d > 0;
      if (!any) dashes.clear();
      set_dashes(c, std::move(dashes));
    } else if (s == k.triangle) {
      pts.clear();
      for (int j = 1; j <= 3; ++j) {
        need_point(i + j);
        pts.push_back(x);
        pts.push_back(y);
      }
      i += 3;
      draw_line(c, pts, true);
    } else if (s == k.polygon) {
      int32_t n = points_from(i + 1, INT32_MAX);
      // With no points at all the error points at the command; otherwise it points at the cell
      // after the last point. Two points, for example, fail at i + 2.
      if (n < 3) invalid(r, n == 0 ? i : i + n, report);
      i += n;
      draw_line(c, pts, true);
    } else if (s == k.circle) {
      need_point(i + 1);
      if (!r.number(i + 2)) invalid(r, i + 2, report);
      // A second number makes the circle an ellipse. The centre and radii become a bounding box:
      // 50x50 10 5 gives corner 40x45 and size 20x10.
      double rx = r.num(i + 2), ry = rx;
      i += 2;
      if (r.number(i + 1)) ry = r.num(++i);
      draw_ellipse(c, x - rx, y - ry, 2 * rx, 2 * ry);
    } else if (s == k.ellipse) {
      need_point(i + 1);
      double x1 = x, y1 = y;
      need_point(i + 2);
      i += 2;
      // The second point is passed as the size, not as the opposite corner.
      draw_ellipse(c, x1, y1, x, y);
    } else if (s == k.anti_alias) {
      if (!r.type(i + 1, T_word)) invalid(r, i + 1, report);
      // Any word other than off switches anti-aliasing on.
      set_anti_alias(c, !val::is_word(r.at(++i), k.off));
    } else if (s == k.font) {
      Cell f = r.at(i + 1);
      Cell fv;
      // A word naming the font is replaced by its value. at() answers an unset cell past the tail,
      // which then fails the object test.
      if (has_type(f, T_word) && val::word_value(f, &fv)) f = fv;
      if (!r.has(i + 1) || !object::is_object_type(type_of(f))) invalid(r, i + 1, report);
      ++i;
      set_font(c, f);
    } else if (s == k.text) {
      need_point(i + 1);
      Cell what = r.at(i + 2);
      if (!r.has(i + 2) || !(has_type(what, T_string) || object::is_object_type(type_of(what))))
        invalid(r, i + 2, report);
      i += 2;
      // A string is drawn at the point. A face object has its text laid out in its box, with its
      // colour painted behind it first.
      if (has_type(what, T_string))
        draw_string(c, x, y, what);
      else
        draw_face_text(c, x, y, what, true, report);
    } else if (s == k.arc) {
      // The first point is the centre, the second holds the radii, and the two numbers are the
      // start and sweep angles; an optional closed word follows.
      need_point(i + 1);
      double ccx = x, ccy = y;
      need_point(i + 2);
      if (!r.number(i + 3)) invalid(r, i + 3, report);
      if (!r.number(i + 4)) invalid(r, i + 4, report);
      double start = r.num(i + 3), sweep = r.num(i + 4);
      i += 4;
      bool closed = false;
      if (r.word(i + 1, k.closed)) {
        closed = true;
        ++i;
      }
      draw_arc(c, ccx, ccy, x, y, start, sweep, closed);
    } else if (s == k.curve) {
      pts.clear();
      for (int j = 1; j <= 3; ++j) {
        need_point(i + j);
        pts.push_back(x);
        pts.push_back(y);
      }
      i += 3;
      // A fourth point is optional; with only three, draw_curve gets six numbers.
      if (r.point(i + 1)) {
        r.xy(++i, &x, &y);
        pts.push_back(x);
        pts.push_back(y);
      }
      draw_curve(c, pts);
    } else if (s == k.spline) {
      int32_t n = points_from(i + 1, INT32_MAX);
      // Needs at least two points; the error points at the first cell that is not a point.
      if (n < 2) invalid(r, i + 1 + n, report);
      i += n;
      bool closed = false;
      if (r.word(i + 1, k.closed)) {
        closed = true;
        ++i;
      }
      draw_spline(c, pts, closed);
    } else if (s == k.image) {
      Cell img = r.at(i + 1);
      Cell iv;
      // The image may be written directly or named by a word. Zero to five corner points follow,
      // passed on in corners.
      if (has_type(img, T_word) && val::word_value(img, &iv)) img = iv;
      if (!r.has(i + 1) || !has_type(img, T_image)) invalid(r, i + 1, report);
      ++i;
      int32_t n = points_from(i + 1, INT32_MAX);
      std::vector<double> corners = pts;
      i += n;
      uint32_t key;
      if (r.has(i + 1) && val::colour(r.at(i + 1), &key)) ++i;  // a key colour, not used
      bool crop = false;
      double cx = 0, cy = 0, cw = 0, ch = 0;
      // border is stepped over. crop takes an offset point, then a size point.
      if (r.word(i + 1, k.border)) {
        ++i;
      } else if (r.word(i + 1, k.crop)) {
        ++i;
        need_point(i + 1);
        cx = x, cy = y;
        need_point(i + 2);
        cw = x, ch = y;
        i += 2;
        crop = true;
      }
      // The image stays on the data stack while it is drawn.
      Cell* held = stack::push(img);
      bool ok = draw_image(c, *held, corners, crop, cx, cy, cw, ch);
      stack::pop(1);
      // A failing draw_image is reported as an out-of-memory error at the command word.
      if (!ok) fail_with(r, cmd, Err::internal_no_memory, report);
    } else if (s == k.shadow) {
      if (r.word(i + 1, k.off)) {
        ++i;
        shadow_off(c);
        continue;
      }
      // The offset must be a pair!. Blur is an optional integer, and spread is read only after a
      // blur.
      if (!r.type(i + 1, T_pair)) invalid(r, i + 1, report);
      // Zero-initialised: without a colour the shadow keeps colour word 0 (opaque black), and
      // inset stays false.
      Shadow sh{};
      r.xy(++i, &x, &y);
      sh.dx = static_cast<float>(x);
      sh.dy = static_cast<float>(y);
      if (r.type(i + 1, T_integer)) {
        sh.blur = static_cast<float>(r.num(++i));
        if (r.type(i + 1, T_integer)) sh.spread = static_cast<float>(r.num(++i));
      }
      // A word naming anything but a tuple is left for the next command.
      if (r.has(i + 1) && val::colour(r.at(i + 1), &sh.colour)) {
        ++i;
        if (r.word(i + 1, k.inset)) {
          sh.inset = true;
          ++i;
        }
      }
      shadow_add(c, sh);
    } else if (s == k.clip) {
      // The outline is either two corner points or a shape block. One of the five mode words after
      // it is stepped over.
      bool rect = r.point(i + 1);
      if (rect) {
        need_point(i + 1);
        double x1 = x, y1 = y;
        need_point(i + 2);
        i += 2;
        pts.assign({x1, y1, x, y});
      } else {
        if (!r.type(i + 1, T_block)) invalid(r, i + 1, report);
        ++i;
      }
      // The outline's index is kept before a mode word moves i, so do_clip reads the right cell.
      int32_t outline = i;
      if (r.type(i + 1, T_word)) {
        uint32_t m = val::canon(r.at(i + 1));
        if (m == k.replace || m == k.intersect || m == k.union_ || m == k.xor_ || m == k.exclude) ++i;
      }
      std::vector<double> rect_pts = pts;
      auto do_clip = [&] {
        if (rect) {
          clip_rect(c, rect_pts[0], rect_pts[1], rect_pts[2], rect_pts[3]);
        } else {
          parse_shape(c, r.at(outline), false, report, false);
          clip_path(c);
        }
      };
      // With a body block the clip holds only inside a saved state around the body. Without one it
      // stays until the enclosing state is restored.
      if (r.type(i + 1, T_block)) {
        Cell body = r.at(++i);
        with_saved_state(c, [&] {
          do_clip();
          parse_block(c, body, report);
        });
      } else {
        do_clip();
      }
    } else if (s == k.shape) {
      if (!r.type(i + 1, T_block)) invalid(r, i + 1, report);
      // Reads the shape block with drawing on, so the finished path is painted.
      parse_shape(c, r.at(++i), true, report, false);
    } else if (s == k.push) {
      if (!r.type(i + 1, T_block)) invalid(r, i + 1, report);
      Cell body = r.at(++i);
      with_saved_state(c, [&] { parse_block(c, body, report); });
    } else if (s == k.rotate || s == k.scale || s == k.translate || s == k.skew || s == k.transform ||
               s == k.matrix || s == k.reset_matrix || s == k.invert_matrix) {
      int32_t at = i + 1;
      int target = matrix_target(r, &at);
      std::vector<cairo_matrix_t> ms;
      double ccx = 0, ccy = 0;
      if (s == k.rotate) {
        if (!r.number(at)) invalid(r, at, report);
        double angle = r.num(at);
        // Rotation in degrees, optionally about a centre point; the centre defaults to 0x0.
        if (r.point(at + 1)) r.xy(++at, &ccx, &ccy);
        ms.push_back(rotation(angle, ccx, ccy));
      } else if (s == k.scale) {
        // Both scale values must be factors; an optional centre follows.
        if (!r.factor(at)) invalid(r, at, report);
        if (!r.factor(at + 1)) invalid(r, at + 1, report);
        double sx = r.num(at), sy = r.num(++at);
        if (r.point(at + 1)) r.xy(++at, &ccx, &ccy);
        ms.push_back(scaling(sx, sy, ccx, ccy));
      } else if (s == k.translate) {
        if (!r.point(at)) invalid(r, at, report);
        r.xy(at, &x, &y);
        cairo_matrix_t m;
        cairo_matrix_init_translate(&m, x, y);
        ms.push_back(m);
      } else if (s == k.skew) {
        if (!r.number(at)) invalid(r, at, report);
        double ax = r.num(at), ay = 0;
        if (r.number(at + 1)) ay = r.num(++at);
        if (r.point(at + 1)) r.xy(++at, &ccx, &ccy);
        // The matrix gives x' = x + tx(y - cy) and y' = y + ty(x - cx), so the centre stays fixed.
        // For example, skew 45 about 0x10 leaves 0x10 in place and maps 0x20 to 10x20.
        double tx = std::tan(ax * M_PI / 180), ty = std::tan(ay * M_PI / 180);
        cairo_matrix_t m;
        cairo_matrix_init(&m, 1, ty, tx, 1, -ccy * tx, -ccx * ty);
        ms.push_back(m);
      } else if (s == k.transform) {
        // transform: optional centre, angle, x and y factors, then a translation point. The
        // rotation and the scaling act about the centre; the translation does not.
        if (r.point(at)) r.xy(at++, &ccx, &ccy);
        if (!r.number(at)) invalid(r, at, report);
        if (!r.factor(at + 1)) invalid(r, at + 1, report);
        if (!r.factor(at + 2)) invalid(r, at + 2, report);
        if (!r.point(at + 3)) invalid(r, at + 3, report);
        double angle = r.num(at), sx = r.num(at + 1), sy = r.num(at + 2);
        r.xy(at + 3, &x, &y);
        at += 3;
        cairo_matrix_t m;
        cairo_matrix_init_translate(&m, x, y);
        ms = {rotation(angle, ccx, ccy), scaling(sx, sy, ccx, ccy), m};
      } else if (s == k.matrix) {
        if (!r.type(at, T_block)) invalid(r, at, report);
        Cell mb = r.at(at);
        double m6[6];
        int n = 0;
        {
          Reader mr(mb);
          // The block must hold exactly six numbers, in cairo's order xx yx xy yy x0 y0. Otherwise
          // the error points at the command or its target lit-word.
          bool ok = mr.tail() - mr.head() == 6;
          for (int32_t j = mr.head(); ok && j < mr.tail(); ++j) {
            if (!mr.number(j)) ok = false;
            else m6[n++] = mr.num(j);
          }
          if (!ok) invalid(r, at - 1, report);
        }
        cairo_matrix_t m;
        cairo_matrix_init(&m, m6[0], m6[1], m6[2], m6[3], m6[4], m6[5]);
        // matrix takes no body block and changes the current state directly.
        apply_matrix(c, target, m);
        i = at;
        continue;
      } else {
        if (s == k.reset_matrix)
          reset_matrix(c, target);
        else
          invert_matrix(c, target);
        // These take no arguments. at - 1 is the command itself, or its target lit-word when one
        // is present.
        i = at - 1;
        continue;
      }
      i = transformed(c, r, at, target, report, ms);
    } else {
      invalid(r, i, report);
    }
  }
}

}  // namespace

void parse_draw(Context& c, const Cell& block, bool report) { parse_block(c, block, report); }

// The Reader holds the block on the data stack while the error is built; the call never returns.
void raise_invalid(const Cell& block, int32_t index, bool report) {
  Reader r(block);
  invalid(r, index, report);
}

// ---- Passes ------------------------------------------------------------------------------

void paint_face_look(Context& c, const Cell& face) {
  const Words& k = words();
  Cell* colour = val::field(face, k.color);
  // The face colour replaces the pixels, alpha included, through the SOURCE operator. A face
  // without a tuple colour is painted fully transparent. The save and restore keep that operator
  // from reaching later drawing.
  cairo_save(c.cr);
  cairo_set_operator(c.cr, CAIRO_OPERATOR_SOURCE);
  if (colour && has_type(*colour, T_tuple)) {
    double r, g, b, a;
    colour_rgba(val::tuple_colour(*colour), &r, &g, &b, &a);
    cairo_set_source_rgba(c.cr, r, g, b, a);
  } else {
    cairo_set_source_rgba(c.cr, 1, 1, 1, 0);
  }
  cairo_paint(c.cr);
  cairo_restore(c.cr);
  Cell* image = val::field(face, val::sym("image"));
  if (image && has_type(*image, T_image)) {
    Cell img = *image;
    Cell* held = stack::push(img);
    Cell* size = val::field(face, k.size);
    // The image is placed at 0x0 and stretched to the face size when the size is a point.
    // Otherwise it gets only the top-left point.
    std::vector<double> pts{0, 0};
    if (size && val::is_point(*size)) {
      double w, h;
      val::point(*size, &w, &h);
      pts.push_back(w);
      pts.push_back(h);
    }
    draw_image(c, *held, pts, false, 0, 0, 0, 0);
    stack::pop(1);
  }
  Cell* type = val::field(face, k.type);
  Cell* text = val::field(face, k.text);
  // Window faces get no text here. Errors raised by the text are caught, so the rest of the paint
  // goes on.
  if (text && has_type(*text, T_string) && !(type && val::is_word(*type, k.window))) {
    try {
      draw_face_text(c, 0, 0, face, false, true);
    } catch (const Abandon&) {
    } catch (const KivError&) {
    }
  }
}

void draw_on_image(const Cell& image, const Cell& cmds, bool report) {
  // A non-block or empty command list, a zero-sized image, or an image without pixels leaves the
  // image untouched.
  if (!has_type(cmds, T_block) || block::length(cmds) <= 0) return;
  int w = static_cast<int>(image::width(image)), h = static_cast<int>(image::height(image));
  if (w == 0 || h == 0) return;
  uint32_t* pixels = image_backend::get_premultiplied_bitmap(image);
  if (!pixels) return;
  // The surface writes straight into the image's premultiplied pixels, with a stride of w * 4
  // since ARGB32 takes four bytes per pixel.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels),
                                                                 CAIRO_FORMAT_ARGB32, w, h, w * 4);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    // No target: the commands are skipped.
    console_out::print_line({"draw: cannot make a surface for the image: ",
                             cairo_status_to_string(cairo_surface_status(surface))});
    cairo_surface_destroy(surface);
    return;
  }
  cairo_t* cr = cairo_create(surface);
  Context c;
  // The pass records the node of the image it draws into.
  c.target_node = image.data2;
  begin(c, cr, w, h);
  // Order matters: the pass ends and its cairo context is freed, then the surface is flushed and
  // finished so every stroke reaches the pixels. Only after that is the image marked as drawn.
  auto close = [&] {
    end(c);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    image_backend::mark_drawn(image);
  };
  // An Abandon ends the commands quietly and falls through to the one close() below. Any other
  // error closes first and is then rethrown.
  try {
    parse_draw(c, cmds, report);
  } catch (const Abandon&) {
  } catch (...) {
    close();
    throw;
  }
  close();
}

}  // namespace kiv::draw
