#include "runtime/datatypes/string.h"

#include <cstring>

#include "runtime/evaluator/stack.h"

namespace kiv::string {

namespace {

inline uint32_t read_unit(const uint8_t* p, uint32_t unit) {
  switch (unit) {
    case 1: return *p;
    case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    default: { uint32_t v; std::memcpy(&v, p, 4); return v; }
  }
}

inline void write_unit(uint8_t* p, uint32_t unit, uint32_t cp) {
  switch (unit) {
    case 1: *p = static_cast<uint8_t>(cp); break;
    case 2: { uint16_t v = static_cast<uint16_t>(cp); std::memcpy(p, &v, 2); break; }
    default: std::memcpy(p, &cp, 4); break;
  }
}

inline uint32_t unit_for_append(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x10000 ? 2 : 4; }

// Decodes one UTF-8 sequence; an invalid byte stands for itself (Latin-1).
uint32_t decode_utf8(const uint8_t*& p, const uint8_t* end) {
  uint32_t c = *p++;
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || end - p < extra) return c;
  uint32_t cp = c & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return c;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  p += extra;
  return cp;
}

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

Cell make(uint32_t capacity, uint32_t unit) {
  memory::Node n = memory::alloc_codepoints(capacity, unit);
  Cell c;
  set_series(c, T_string, n, 0, 0);
  return c;
}

Cell* push_new(uint32_t capacity, uint32_t unit) {
  Cell* slot = stack::push_cell();
  *slot = Cell{T_none, 0, 0, 0};
  Cell s = make(capacity, unit);
  *slot = s;
  return slot;
}

void widen(memory::Node node, uint32_t unit, uint32_t extra) {
  memory::SeriesBuffer* old = memory::buffer_of(node);
  uint32_t count = old->length();
  memory::SeriesBuffer* fresh = memory::alloc_series_buffer(count + extra, unit, 0);
  old = memory::buffer_of(node);  // the allocation may have moved it
  uint32_t from = old->unit();
  uint8_t* src = old->head_ptr();
  uint8_t* dst = fresh->data();
  for (uint32_t i = 0; i < count; ++i) write_unit(dst + i * unit, unit, read_unit(src + i * from, from));
  fresh->flags = (old->flags & ~(memory::kUnitMask | memory::kFlagBig | memory::kFlagFixed)) | unit |
                 (fresh->flags & memory::kFlagBig);
  fresh->node = node;
  fresh->head = 0;
  fresh->tail = count * unit;
  memory::node_slot(node) = reinterpret_cast<uintptr_t>(fresh);
  old->node = memory::kNullNode;
  old->flags &= ~memory::kFlagInUse;
}

void append_char(const Cell* str, uint32_t cp) {
  memory::Node node = series_node(*str);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  uint32_t unit = b->unit();
  if (unit_for_append(cp) > unit) {
    widen(node, unit_for_append(cp), b->length() + 16);
    b = memory::buffer_of(node);
    unit = b->unit();
  }
  if (b->tail + unit > b->size) b = memory::expand_series_copy(node, 0);
  write_unit(b->tail_ptr(), unit, cp);
  b->tail += unit;
}

void append_bytes(const Cell* str, const char* text, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + n;
  while (p < end) append_char(str, decode_utf8(p, end));
}

void append_c_string(const Cell* str, const char* text) { append_bytes(str, text, std::strlen(text)); }

void concatenate(const Cell* str, const Cell* from) {
  uint32_t n = length(*from);
  for (uint32_t i = 0; i < n; ++i) append_char(str, char_at(*from, i));
}

uint32_t length(const Cell& str) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(str));
  int32_t head = series_head(str);
  int32_t len = static_cast<int32_t>(b->length());
  if (head < 0) head = 0;
  return head >= len ? 0 : static_cast<uint32_t>(len - head);
}

uint32_t char_at(const Cell& str, uint32_t i) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(str));
  uint32_t unit = b->unit();
  return read_unit(b->head_ptr() + (static_cast<uint32_t>(series_head(str)) + i) * unit, unit);
}

std::string to_utf8(const Cell& str) {
  std::string out;
  uint32_t n = length(str);
  for (uint32_t i = 0; i < n; ++i) append_utf8(out, char_at(str, i));
  return out;
}

void truncate(const Cell& str, uint32_t n) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(str));
  uint32_t head = static_cast<uint32_t>(series_head(str) < 0 ? 0 : series_head(str));
  uint32_t at = (head + n) * b->unit() + b->head;
  if (at < b->tail) b->tail = at;
}

}  // namespace kiv::string
