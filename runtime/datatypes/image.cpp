/*
 * Implements image!, a series-like value over a grid of 32-bit pixels. Its cell holds the head (a
 * row-major pixel index) in the second word, the backend record node (0 when there are no pixels)
 * in the third, and the width and height as 16-bit halves of the fourth. The top byte of each
 * pixel word is opacity, while tuples and text carry transparency (255 minus it), so every path in
 * or out inverts it. The actions registered in init_type read and write pixels through
 * image_backend and report changes through ownership. A compact record form for kivbin is written
 * and read at the end.
 */
#include "runtime/datatypes/image.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/ownership.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/part_writer.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/file.h"
#include "runtime/datatypes/image_backend.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/pair.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/tuple.h"
#include "runtime/core/stack.h"

namespace kiv::image {

namespace {

using memory::Node;
using ownership::Event;

namespace backend = image_backend;

// The largest width or height that make and read_payload accept. Both sides share the fourth word
// of the cell at 16 bits each.
constexpr uint32_t kMaxSide = backend::kMaxSide;

// Hands back the shared none value without pushing anything, so callers must only read it.
Cell* none_cell() { return const_cast<Cell*>(&cells::none_value); }

inline int64_t head_of(const Cell& image) { return series_head(image); }
// Only the low 32 bits are stored, so callers keep the head within 0..width x height.
inline void set_head(Cell* image, int64_t head) { image->data1 = static_cast<uint32_t>(head); }

// The head clamped into 0..width x height.
int64_t clamped_head(const Cell& image) { return std::clamp<int64_t>(head_of(image), 0, pixel_count(image)); }

// A straight pixel word from a colour tuple (transparency in its fourth
// byte; a 3-byte tuple is opaque).
uint32_t word_of_tuple(const Cell& t) {
  const uint8_t* b = tuple::bytes(t);
  uint32_t a = tuple::length(t) >= 4 ? 255u - b[3] : 255u;
  return a << 24 | uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | b[2];
}

// Both symbols are resolved before comparing, so words whose symbols resolve to the same symbol
// match.
bool same_symbol(const Cell& word, uint32_t symbol) {
  return symbol::resolve(word::symbol_of(word)) == symbol::resolve(symbol);
}

// ---- make and to ---------------------------------------------------------------------

// The side of a spec pair, negative counting as 0; a side above 65535
// raises script/out-of-range with the pair.
uint32_t side(int32_t n, const Cell& size) {
  // Example: -3x2 gives width 0 and height 2, an image with a shape but no pixels.
  if (n < 0) return 0;
  if (static_cast<uint32_t>(n) > kMaxSide) fire(Err::script_out_of_range, size);
  return static_cast<uint32_t>(n);
}

// Pushes the result cell before the backend call and attaches the node afterwards. A zero side
// returns at once, keeping the other side in the shape. rgb, alpha and colour may each be null.
Cell* make_sized(const Cell& size, const Cell* rgb, const Cell* alpha, const Cell* colour) {
  uint32_t w = side(pair::x(size), size), h = side(pair::y(size), size);
  Cell* result = init_empty(stack::push(cells::none_value), w, h);
  if (!w || !h) return result;
  const uint8_t* rgb_bytes = rgb ? binary::head_pointer(*rgb) : nullptr;
  size_t rgb_length = rgb ? binary::byte_length(*rgb) : 0;
  const uint8_t* alpha_bytes = alpha ? binary::head_pointer(*alpha) : nullptr;
  size_t alpha_length = alpha ? binary::byte_length(*alpha) : 0;
  // The channel bytes are read before the record is allocated.
  Node node = backend::make_from_channels(w, h, rgb_bytes, rgb_length, alpha_bytes, alpha_length, colour);
  result->data2 = node;
  return result;
}

// Declared here because to and make need it before copy is defined.
Cell* copy_whole(Cell* image);

Cell* to(Cell* proto, Cell* spec, int) {
  // The copy starts from the spec's head, so an image at a later position copies only the
  // rectangle from there.
  if (has_type(*spec, T_image)) return copy_whole(spec);
  // Faces are captured by the GUI, which this build does not have.
  fire(Err::script_bad_to_arg, cells::make_datatype(T_image), *spec);
}

// A pair makes a blank image of that size, and a block [size rgb-or-colour alpha] fills it. Any
// other spec goes to to.
Cell* make(Cell* proto, Cell* spec, int type) {
  switch (type_of(*spec)) {
    case T_pair:
      return make_sized(*spec, nullptr, nullptr, nullptr);
    case T_block: {
      // The block is read from its head, and n counts the cells left. An empty block copies an
      // image prototype or raises.
      int32_t from = std::max(series_head(*spec), 0);
      int32_t n = std::max(block::length(*spec), 0);
      if (n == 0) {
        if (has_type(*proto, T_image)) return copy_whole(proto);
        fire(Err::script_invalid_arg, *spec);
      }
      // Example: [3x2 #{FF0000...} #{00...}] reads the size, then RGB bytes, then transparency
      // bytes. A tuple in the second place paints one colour instead.
      Cell size = *block::cell_at(*spec, from);
      if (!has_type(size, T_pair)) fire(Err::script_invalid_arg, size);
      Cell* rgb = nullptr;
      Cell* alpha = nullptr;
      Cell* colour = nullptr;
      if (n >= 2) {
        Cell second = *block::cell_at(*spec, from + 1);
        // Copies of the cells are pushed onto the stack, and make_sized receives the pushed
        // copies.
        if (has_type(second, T_binary)) rgb = stack::push(second);
        else if (has_type(second, T_tuple)) colour = stack::push(second);
        else fire(Err::script_invalid_arg, second);
      }
      if (n >= 3) {
        Cell third = *block::cell_at(*spec, from + 2);
        if (!has_type(third, T_binary)) fire(Err::script_invalid_arg, third);
        alpha = stack::push(third);
      }
      return make_sized(size, rgb, alpha, colour);
    }
    default:
      return to(proto, spec, type);
  }
}

// ---- Text ----------------------------------------------------------------------------

using Writer = string::PartWriter;

// The one text routine of form and mold. Pixel lines are indented [level]
// steps, the closing brace one less. Both the colour and the alpha part
// describe the pixels from the head, so a molded image loads back as the
// pixels it shows.
int32_t text(Cell* image, Cell* buffer, bool only, bool flat, Cell* part, int32_t limit, int32_t level) {
  // The writer limits output only when /part was given, starting from [limit].
  Writer w(buffer, part != nullptr, limit);
  if (!only) w.put("make image! [");
  w.put(integer::form_decimal(static_cast<int32_t>(width(*image))));
  w.put("x");
  w.put(integer::form_decimal(static_cast<int32_t>(height(*image))));
  // An image without pixels keeps its shape, as in "make image! [0x5 #{}]".
  if (!image->data2 || pixel_count(*image) == 0) {
    w.put(" #{}");
    if (!only) w.put("]");
    return w.limit();
  }
  int64_t head = clamped_head(*image);
  // Only pixels from the head are written. Example: a 4x2 image at head 3 writes 5 pixels.
  int64_t count = pixel_count(*image) - head;
  int32_t close = std::max(level - 1, 0);
  w.put(" #{");
  // The long form (more than 10 pixels) breaks lines every 10 pixels, as 30 hex bytes.
  bool long_form = !flat && count * 3 > 30;
  if (long_form) w.line(level);
  bool translucent = false;
  for (int64_t i = 0; i < count && !w.full(); ++i) {
    // Read each pixel afresh: the buffer stays put while text is written.
    uint32_t px = backend::get_pixel(image->data2, static_cast<uint32_t>(head + i));
    // Any pixel that is not fully opaque makes the second, alpha part necessary. Otherwise it is
    // left out and reads back as opaque.
    if ((px >> 24) != 0xFF) translucent = true;
    uint8_t rgb[3] = {static_cast<uint8_t>(px >> 16), static_cast<uint8_t>(px >> 8), static_cast<uint8_t>(px)};
    for (uint8_t b : rgb) w.put(string::byte_to_hex(b), 2);
    // After the last pixel the break uses the closing indent, so the brace lines up one level out.
    if (long_form && (i + 1 == count || (i + 1) % 10 == 0)) w.line(i + 1 == count ? close : level);
  }
  w.put("}");
  if (translucent && !w.full()) {
    w.put(" #{");
    if (!flat) w.line(level);
    for (int64_t i = 0; i < count && !w.full(); ++i) {
      uint32_t px = backend::get_pixel(image->data2, static_cast<uint32_t>(head + i));
      // Alpha is written as transparency, so 00 means opaque and matches the tuple form.
      w.put(string::byte_to_hex(static_cast<uint8_t>(255 - (px >> 24))), 2);
      if (!flat && (i + 1 == count || (i + 1) % 10 == 0)) w.line(i + 1 == count ? close : level);
    }
    w.put("}");
  }
  if (!only) w.put("]");
  return w.limit();
}

// Form is the full make text at level 0.
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit) {
  return text(value, buffer, false, false, part, limit, 0);
}

// Mold indents pixel lines one level deeper than the enclosing [indent].
int32_t mold(Cell* value, Cell* buffer, bool only, bool, bool flat, Cell* part, int32_t limit, int32_t indent) {
  return text(value, buffer, only, flat, part, limit, indent + 1);
}

// ---- pick, poke and paths --------------------------------------------------------------

// The position of pick and poke: a pair or integer index from the head
// (base 1); other indexes count as their integer.
int64_t pick_position(const Cell& image, int32_t index, const Cell* index_cell, bool* out_of_range) {
  // Integer and pair index cells are resolved directly; any other index uses the integer the
  // caller passed.
  if (index_cell && (has_type(*index_cell, T_integer) || has_type(*index_cell, T_pair)))
    return pixel_address(image, *index_cell, 1, out_of_range);
  Cell i = cells::make_integer(index);
  return pixel_address(image, i, 1, out_of_range);
}

Cell* pick(Cell* image, int32_t index, Cell* index_cell) {
  bool out = false;
  // An index outside the pixels, or index 0, picks none instead of raising.
  int64_t position = pick_position(*image, index, index_cell, &out);
  if (out) return none_cell();
  return get_pixel_tuple(*image, position);
}

Cell* poke(Cell* image, int32_t index, Cell* value, Cell* index_cell) {
  bool out = false;
  int64_t position = pick_position(*image, index, index_cell, &out);
  // An image without pixels always raises here, reporting the index cell if one was given.
  if (out || position >= pixel_count(*image) || !image->data2)
    fire(Err::script_out_of_range, index_cell ? *index_cell : cells::make_integer(index));
  if (!has_type(*value, T_tuple)) fire(Err::script_invalid_arg, *value);
  // The pixel is written first, then ownership is told about the one changed position.
  backend::set_pixel(image->data2, static_cast<uint32_t>(position), word_of_tuple(*value));
  ownership::check(image, Event::poke, value, static_cast<int32_t>(position), 1);
  return value;
}

// A pair or integer element picks or pokes a pixel. The words size, argb, rgb and alpha read the
// shape or read and replace a whole channel.
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int, bool, bool, bool, bool) {
  int t = type_of(*element);
  if (t == T_pair || t == T_integer) {
    // For a pair the 0 is only a placeholder, because pick_position uses the element cell itself.
    int32_t index = t == T_integer ? static_cast<int32_t>(element->data2) : 0;
    return value ? poke(parent, index, value, element) : pick(parent, index, element);
  }
  Cell where = path ? *path : cells::none_value;
  if (t != T_word) fire(Err::script_invalid_path, where, *element);
  if (same_symbol(*element, sym::size)) {
    // Size can only be read; setting it raises an invalid path.
    if (value) fire(Err::script_invalid_path, where, *element);
    return pair::push(static_cast<int32_t>(width(*parent)), static_cast<int32_t>(height(*parent)));
  }
  int channel = same_symbol(*element, sym::argb) ? kArgb
                : same_symbol(*element, sym::rgb) ? kRgb
                : same_symbol(*element, sym::alpha) ? kAlpha
                                                     : -1;
  if (channel < 0) fire(Err::script_invalid_path, where, *element);
  return value ? set_channel(parent, value, channel) : extract_channel(*parent, channel);
}

// ---- Navigation -------------------------------------------------------------------------

int32_t length_q(Cell* image) { return static_cast<int32_t>(std::min<int64_t>(pixel_count(*image), INT32_MAX)); }

// At passes base 1 and skip passes base 0; both count from the current head. The returned position
// is already clamped to 0..width x height, so the head stays in range even when the index is out.
Cell* at_or_skip(int base) {
  Cell* image = stack::arg(0);
  Cell* index = stack::arg(1);
  if (!has_type(*index, T_integer) && !has_type(*index, T_pair)) fire(Err::script_invalid_arg, *index);
  set_head(image, pixel_address(*image, *index, base, nullptr));
  return image;
}

Cell* at() { return at_or_skip(1); }
Cell* skip() { return at_or_skip(0); }

Cell* next() {
  Cell* image = stack::arg(0);
  // Next stops at the tail and never moves past pixel_count.
  if (head_of(*image) + 1 <= pixel_count(*image)) set_head(image, head_of(*image) + 1);
  return image;
}

Cell* tail() {
  Cell* image = stack::arg(0);
  set_head(image, pixel_count(*image));
  return image;
}

// The result is true when the head is at or past the last pixel.
Cell* tail_q() {
  Cell* image = stack::arg(0);
  return stack::set_result(cells::make_logic(head_of(*image) >= pixel_count(*image)));
}

// ---- compare ----------------------------------------------------------------------------

int32_t compare(Cell* a, Cell* b, int op) {
  // Comparing with any other type reports the values as not comparable.
  if (!has_type(*b, T_image)) return kNotComparable;
  // Images without pixels share node 0: they are the same only in the same shape.
  bool same = a->data2 == b->data2 && a->data1 == b->data1 && (a->data2 || a->data3 == b->data3);
  if (op == kSame) return same ? 0 : -1;
  // Identical values are equal without reading any pixels.
  if (same && (op == kEqual || op == kNotEqual || op == kStrictEqual)) return 0;
  if (op != kEqual && op != kNotEqual && op != kStrictEqual && op != kSort && op != kCaseSort && op != kFindEqual)
    return kNotComparable;
  // Images of different shapes are never equal, whatever their pixels.
  int64_t na = pixel_count(*a), nb = pixel_count(*b);
  if (na != nb) return na < nb ? -1 : 1;
  if (width(*a) != width(*b)) return width(*a) < width(*b) ? -1 : 1;
  if (na == 0) return 0;
  const uint32_t* pa = backend::lock(*a, false);
  const uint32_t* pb = backend::lock(*b, false);
  // The raw pixel words are compared byte by byte in memory from pixel 0, whatever the heads.
  int r = std::memcmp(pa, pb, static_cast<size_t>(na) * 4);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// ---- copy ---------------------------------------------------------------------------------

struct Rect {
  // A rectangle in pixel columns and rows; a zero or negative size means an empty copy.
  int64_t x, y, w, h;
};

Cell* copy_rect(Cell* image, Cell* result, const Rect& r) {
  // An empty rectangle gives a 0x0 image, not a pixel-less image of some shape.
  if (r.w <= 0 || r.h <= 0) return init_empty(result, 0, 0);
  return backend::copy_rect(image, result, static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y),
                            static_cast<uint32_t>(r.w), static_cast<uint32_t>(r.h));
}

Cell* copy(Cell* image, Cell* result, Cell* part, bool, Cell*) {
  int64_t w = width(*image), h = height(*image);
  if (!w || !h || !image->data2) return init_empty(result, 0, 0);
  int64_t head = clamped_head(*image);
  // Example: width 4 and head 6 give column 2, row 1.
  int64_t x0 = head % w, y0 = head / w;
  if (!part) {
    if (head == 0) return backend::copy(image, result);
    // From a later head the copy is the rectangle from the head's column to the right edge and
    // down to the bottom, not the run of pixels after the head. Example: 4x3 at head 6 copies the
    // 2x2 block at 2x1.
    return copy_rect(image, result, Rect{x0, y0, w - x0, h - y0});
  }
  if (has_type(*part, T_integer)) fire(Err::internal_not_done);
  if (has_type(*part, T_pair)) {
    int64_t pw = pair::x(*part), ph = pair::y(*part);
    // A positive pair copies that size from the head, clipped at the right and bottom edges.
    if (pw > 0 && ph > 0 && head < w * h)
      return copy_rect(image, result, Rect{x0, y0, std::min(pw, w - x0), std::min(ph, h - y0)});
    if (pw < 0 && ph < 0 && head > 0) {
      // The rectangle ends just left of the head's column, on its row.
      int64_t last_x = x0 == 0 ? w - 1 : x0 - 1, last_y = std::min(y0, h - 1);
      int64_t cw = std::min(-pw, last_x + 1), ch = std::min(-ph, last_y + 1);
      return copy_rect(image, result, Rect{last_x - cw + 1, last_y - ch + 1, cw, ch});
    }
    return init_empty(result, 0, 0);
  }
  // Another position in the same image marks the opposite corner. Example: width 4 with heads 1
  // and 10 copies columns 1..1 and rows 0..1. When the later head's column is left of the earlier
  // one, the width is negative and the copy is empty.
  if (has_type(*part, T_image) && part->data2 == image->data2) {
    int64_t other = std::clamp<int64_t>(head_of(*part), 0, w * h);
    int64_t from = std::min(head, other), to = std::max(head, other);
    int64_t fx = from % w, fy = from / w, tx = to % w, ty = to / w;
    return copy_rect(image, result, Rect{fx, fy, tx - fx, ty - fy});
  }
  // Any other part value raises an invalid /part argument.
  fire(Err::script_invalid_refine_arg, refs::part, *part);
}

// Pushes a none cell as the result slot, then copies without /part.
Cell* copy_whole(Cell* image) {
  Cell* result = stack::push(cells::none_value);
  return copy(image, result, nullptr, false, nullptr);
}

// ---- change --------------------------------------------------------------------------------

Cell* change(Cell* image, Cell* value, int32_t part, bool, int32_t dup) {
  if (part >= 0 || dup != 1) fire(Err::internal_not_done);
  int64_t head = std::max<int64_t>(head_of(*image), 0);
  if (has_type(*value, T_tuple)) {
    // The head pixel is overwritten and the head advances by one, so repeated changes fill
    // consecutive pixels.
    ownership::Report report(image, Event::change, value, static_cast<int32_t>(head), 1);
    if (head >= pixel_count(*image) || !image->data2) fire(Err::script_out_of_range, cells::make_integer(1));
    backend::set_pixel(image->data2, static_cast<uint32_t>(head), word_of_tuple(*value));
    set_head(image, head + 1);
    report.done(Event::changed);
    return image;
  }
  if (!has_type(*value, T_image)) fire(Err::script_invalid_type, cells::make_datatype(type_of(*value)));
  int64_t w = width(*image), h = height(*image);
  int64_t sw = width(*value), sh = height(*value);
  // Nothing is written when the head is at the tail or either image has no pixels; the image is
  // returned unchanged.
  if (head >= w * h || !value->data2 || !image->data2 || sw * sh == 0) return image;
  ownership::Report report(image, Event::change, value, static_cast<int32_t>(head), 1);
  int64_t x0 = head % w, y0 = head / w;
  // The source is clipped to the space right of and below the head. Example: a 3x3 source into 4x3
  // at head 6 writes 2 columns and 2 rows.
  int64_t cols = std::min(sw, w - x0), rows = std::min(sh, h - y0);
  const uint32_t* from = backend::lock(*value, false);
  uint32_t* to = backend::lock(*image, true);
  for (int64_t r = 0; r < rows; ++r)
    std::memmove(to + (y0 + r) * w + x0, from + r * sw, static_cast<size_t>(cols) * 4);
  // The head moves to the row of the last written row, at the column just after the source (capped
  // at the width). Example: 1 + 2 - 1 = row 2, times 4, plus min(5, 4) gives 12, the tail.
  set_head(image, (y0 + rows - 1) * w + std::min(x0 + sw, w));
  // Ownership is told where the write began and how many pixels it covered.
  report.done(Event::changed, value, static_cast<int32_t>(head), static_cast<int32_t>(cols * rows));
  return image;
}

// ---- Start-up -------------------------------------------------------------------------------

Cell* argb_of(const Cell* image) { return extract_channel(*image, kArgb); }

// The backend is initialised before the type is registered.
void init_type() {
  backend::init();
  datatype::register_type(datatype::Registration(T_image, "image!")
                              .inherit({A_back, A_head, A_head_q, A_index_q, A_modify})
                              .own<A_make>(make)
                              .own<A_to>(to)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_eval_path>(eval_path)
                              .own<A_compare>(compare)
                              .own<A_at>(at)
                              .own<A_change>(change)
                              .own<A_copy>(copy)
                              .own<A_length_q>(length_q)
                              .own<A_next>(next)
                              .own<A_pick>(pick)
                              .own<A_poke>(poke)
                              .own<A_skip>(skip)
                              .own<A_tail>(tail)
                              .own<A_tail_q>(tail_q));
  // Lets binary code get an image's ARGB bytes through extract_channel.
  binary::hooks.image_argb = argb_of;
}

}  // namespace

// ---- Constructors and helpers ----------------------------------------------------------------

Cell* init_cell(Cell* cell, Node node) {
  // Node 0 gives a 0x0 image. Otherwise the shape is taken from the backend record and the head
  // starts at 0.
  if (!node) return init_empty(cell, 0, 0);
  *cell = Cell{T_image, 0, node, backend::width(node) | backend::height(node) << 16};
  return cell;
}

Cell* init_empty(Cell* cell, uint32_t w, uint32_t h) {
  *cell = Cell{T_image, 0, 0, w | h << 16};
  return cell;
}

Cell* push(Node node) { return init_cell(stack::push(cells::none_value), node); }

Cell* resize(const Cell* image, uint32_t w, uint32_t h) {
  // The result slot is pushed before the backend resizes, and a zero node gives a 0x0 image.
  Cell* result = stack::push(cells::none_value);
  Node node = backend::resize(*image, w, h);
  return init_cell(result, node);
}

// Returns the pixels for writing. unlock_pixels only reports to ownership, and only when [changed]
// is set.
uint32_t* lock_pixels(const Cell* image) { return backend::lock(*image, true); }

void unlock_pixels(const Cell* image, bool changed) {
  // Position and count are -1 here, as there is no single changed range to report.
  if (changed) ownership::check(image, Event::poke, nullptr, -1, -1);
}

// Turns a pair or integer index into an absolute pixel position from the head. With base 1, a pair
// x,y becomes (y-1)*w + x - 1. Example: 4x3 at head 0, 2x3 gives 2*4 + 2 - 1 = 9, column 1 of row
// 2.
int64_t pixel_address(const Cell& image, const Cell& index, int base, bool* out_of_range) {
  int64_t w = width(image), h = height(image);
  int64_t i;
  bool out = false;
  if (has_type(index, T_pair)) {
    int64_t x = pair::x(index), y = pair::y(index);
    out = base == 1 ? (x < 1 || x > w || y < 1 || y > h) : (x < 0 || x >= w || y < 0 || y >= h);
    if (base == 1 && y > 0) --y;
    i = y * w + x;
  } else {
    i = static_cast<int32_t>(index.data2);
  }
  // With base 1, zero and negative integers count without the 1-offset, so -1 means the pixel just
  // before the head.
  if (base == 1 && i <= 0) base = 0;
  int64_t position = head_of(image) + i - base;
  // Positions below 0 clamp to 0 and those at or past the end clamp to the tail; both are marked
  // out of range.
  if (position < 0) {
    position = 0;
    i = 0;
  } else if (position >= w * h) {
    position = w * h;
    i = 0;
  }
  // Index 0 is always out of range, and so is any clamped index.
  if (i == 0) out = true;
  if (out_of_range) *out_of_range = out;
  return position;
}

Cell* get_pixel_tuple(const Cell& image, int64_t position) {
  // Outside the pixels, or with no pixels, the result is none.
  if (position < 0 || position >= pixel_count(image) || !image.data2) return stack::push(cells::none_value);
  uint32_t px = backend::get_pixel(image.data2, static_cast<uint32_t>(position));
  // The tuple is r.g.b.transparency, with transparency 255 minus the stored opacity.
  uint8_t b[4] = {static_cast<uint8_t>(px >> 16), static_cast<uint8_t>(px >> 8), static_cast<uint8_t>(px),
                  static_cast<uint8_t>(255 - (px >> 24))};
  return stack::push(tuple::make(4, b));
}

bool known_format(const Cell& binary) {
  // A negative result from sniff means the bytes match no known format.
  return backend::sniff(binary::head_pointer(binary), binary::byte_length(binary)) >= 0;
}

// Unknown data gives none, but data in a known format that fails to decode raises bad media.
Cell* decode_binary(const Cell& data) {
  if (!known_format(data)) return stack::push(cells::none_value);
  // Decoding allocates no series memory until the record: the bytes stay put.
  Node node = backend::load_memory(binary::head_pointer(data), binary::byte_length(data));
  if (!node) fire(Err::access_bad_media);
  return push(node);
}

// The result is unset first. File values become OS paths and other strings become UTF-8; an empty
// path or a failed load raises cannot-open with the original value.
Cell* load_file(Cell* result, const Cell& file) {
  *result = cells::unset_value;
  std::string path;
  if (has_type(file, T_file)) path = file::to_os_path(file);
  else if (string::any_string(type_of(file))) path = string::to_utf8(file);
  Node node = path.empty() ? 0 : backend::load_file(path.c_str());
  if (!node) fire(Err::access_cannot_open, file);
  return init_cell(result, node);
}

Cell* decode(const Cell& data) {
  // Binary data is decoded from memory, and any other value is treated as a file to load.
  if (has_type(data, T_binary)) return decode_binary(data);
  Cell* result = stack::push(cells::none_value);
  return load_file(result, data);
}

Cell* encode(const Cell* image, Cell* where, int format) {
  // An image with a zero side cannot be encoded and raises bad media.
  if (!width(*image) || !height(*image)) fire(Err::access_bad_media);
  Cell* result = where ? where : stack::push(cells::none_value);
  Cell* done = backend::encode(image, result, format);
  // The backend's returned cell is used when it gives one; otherwise the prepared result slot is.
  return done ? done : result;
}

Cell* extract_channel(const Cell& image, int channel) {
  // Channel bytes per pixel: 4 for argb, 3 for rgb, 1 for alpha.
  int64_t n = image.data2 ? pixel_count(image) : 0;
  int per = channel == kArgb ? 4 : channel == kRgb ? 3 : 1;
  // Refuses any buffer whose byte count would not fit in a signed 32-bit length.
  if (n * per > 0x7FFFFFF0) fire(Err::internal_no_memory);
  std::vector<uint8_t> bytes(static_cast<size_t>(n * per));
  if (n) {
    const uint32_t* p = backend::lock(image, false);
    for (int64_t i = 0; i < n; ++i) {
      uint32_t px = p[i];
      uint8_t* o = bytes.data() + i * per;
      if (channel == kArgb) {
        // Copies the pixel word's bytes as they lie in memory.
        std::memcpy(o, &px, 4);
      } else if (channel == kRgb) {
        o[0] = static_cast<uint8_t>(px >> 16);
        o[1] = static_cast<uint8_t>(px >> 8);
        o[2] = static_cast<uint8_t>(px);
      } else {
        // The alpha channel is written as transparency.
        o[0] = static_cast<uint8_t>(255 - (px >> 24));
      }
    }
  }
  return binary::load(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Replaces one channel of every pixel from pixel 0, whatever the head. A shorter binary only
// changes the leading pixels, and an image without pixels is left alone.
Cell* set_channel(Cell* image, Cell* value, int channel) {
  int64_t n = image->data2 ? pixel_count(*image) : 0;
  if (n == 0) return value;
  int t = type_of(*value);
  if (t != T_binary && t != T_tuple && t != T_integer) fire(Err::script_invalid_arg, *value);
  uint32_t* p = backend::lock(*image, true);
  if (t == T_binary) {
    const uint8_t* b = binary::head_pointer(*value);
    int64_t length = binary::byte_length(*value);
    if (channel == kArgb) {
      std::memcpy(p, b, static_cast<size_t>(std::min(length, n * 4)));
    } else if (channel == kRgb) {
      // Each pixel's opacity byte is kept, and only as many whole 3-byte groups as both sides hold
      // are used.
      for (int64_t i = 0, k = std::min(length / 3, n); i < k; ++i)
        p[i] = (p[i] & 0xFF000000u) | uint32_t{b[3 * i]} << 16 | uint32_t{b[3 * i + 1]} << 8 | b[3 * i + 2];
    } else {
      // Each binary byte is transparency, so 0 stores opacity 255.
      for (int64_t i = 0, k = std::min(length, n); i < k; ++i) p[i] = (p[i] & 0xFFFFFFu) | (255u - b[i]) << 24;
    }
  } else {
    uint8_t c[4] = {0, 0, 0, 0};
    if (t == T_tuple) {
      std::memcpy(c, tuple::bytes(*value), 3);
      if (tuple::length(*value) >= 4) c[3] = tuple::bytes(*value)[3];
    } else {
      // An integer gives its bytes low first, as red, green, blue and transparency.
      uint32_t v = value->data2;
      for (int i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint32_t colour = uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2];
    for (int64_t i = 0; i < n; ++i) {
      if (channel == kArgb) p[i] = (255u - c[3]) << 24 | colour;
      else if (channel == kRgb) p[i] = (p[i] & 0xFF000000u) | colour;
      else p[i] = (p[i] & 0xFFFFFFu) | (255u - c[0]) << 24;
    }
  }
  // Ownership is told about the change at the current head, with count -1.
  ownership::check(image, Event::poke, value, static_cast<int32_t>(head_of(*image)), -1);
  return value;
}

void delete_(const Cell* image) {
  // Only images that own a node release one.
  if (image->data2) backend::release(image->data2);
}

// ---- Kivbin records ------------------------------------------------------------------------------

namespace {

// Writes 7 bits per byte, low groups first, with the top bit marking that more bytes follow.
// Example: 300 becomes 0xAC 0x02.
void put_varint(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// A varint of at most five bytes; false when it runs past [end] or is
// too long.
bool get_varint(const uint8_t*& p, const uint8_t* end, uint32_t* v) {
  uint32_t result = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (p == end) return false;
    uint8_t b = *p++;
    if (shift == 28 && b > 0x0F) return false;
    result |= uint32_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) {
      *v = result;
      return true;
    }
  }
  return false;
}

}  // namespace

// Writes the shape (as two varints, or one little-endian word w | h << 16), then w x h x 4 raw
// pixel bytes in memory order. Images without pixels write the shape only.
void write_payload(const Cell& img, std::vector<uint8_t>& out, bool compact) {
  uint32_t w = width(img), h = height(img);
  if (compact) {
    put_varint(out, w);
    put_varint(out, h);
  } else {
    uint32_t word = w | h << 16;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  if (!img.data2 || !w || !h) return;
  const uint32_t* p = image_backend::lock(img, false);
  size_t at = out.size();
  out.resize(at + size_t{w} * h * 4);
  std::memcpy(out.data() + at, p, size_t{w} * h * 4);
}

// Returns the number of bytes consumed, or 0 when the shape is malformed, a side exceeds kMaxSide,
// or too few pixel bytes follow.
size_t read_payload(const uint8_t* data, size_t size, bool compact, Cell* result) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  uint32_t w, h;
  if (compact) {
    if (!get_varint(p, end, &w) || !get_varint(p, end, &h)) return 0;
  } else {
    if (size < 4) return 0;
    uint32_t word = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    p += 4;
    w = word & 0xFFFF;
    h = word >> 16;
  }
  if (w > kMaxSide || h > kMaxSide) return 0;
  uint64_t bytes = uint64_t{w} * h * 4;
  // The length is checked before anything is allocated, so short input never reaches the backend.
  if (bytes > static_cast<uint64_t>(end - p)) return 0;
  // A zero side reads no pixel bytes and keeps the shape.
  if (!w || !h) {
    init_empty(result, w, h);
    return static_cast<size_t>(p - data);
  }
  // Pixel bytes are copied out before the record is allocated.
  Node node = image_backend::make_from_memory(w, h, 0, p);
  init_cell(result, node);
  return static_cast<size_t>(p - data) + static_cast<size_t>(bytes);
}

}  // namespace kiv::image

namespace kiv {
// Registers image! and installs the binary hook.
void init_type_image() { image::init_type(); }
}  // namespace kiv
