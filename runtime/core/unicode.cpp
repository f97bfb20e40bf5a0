#include "runtime/core/unicode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/core/unicode_tables.inc"

namespace kiv::unicode {

using memory::SeriesBuffer;
using memory::buffer_of;

namespace {

inline uint32_t load_utf16_unit(const uint8_t* p) { return load_unit(p, 2); }

// The UTF-8 automaton: 256 byte classes, then 9 states of 12 transitions
// each, indexed by state + class. States are multiples of 12; 0 accepts,
// 12 rejects. The classes split the bytes so that every transition of
// well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF) is one table read; (0xFF >> class) masks the lead byte's bits.
constexpr uint8_t kUtf8Automaton[364] = {
    // 0x00-0x7F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x80-0x8F, 0x90-0x9F
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    // 0xA0-0xBF
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    // 0xC0-0xC1 (always overlong), 0xC2-0xDF
    8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    // 0xE0, 0xE1-0xEC, 0xED, 0xEE-0xEF, 0xF0, 0xF1-0xF3, 0xF4, 0xF5-0xFF
    10, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 11, 6, 6, 6, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    // Transitions of states 0 and 12, 24 and 36, 48 and 60, 72 and 84, 96.
    0, 12, 24, 36, 60, 96, 84, 12, 12, 12, 48, 72, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 0, 12, 12, 12, 12, 12, 0, 12, 0, 12, 12, 12, 24, 12, 12, 12, 12, 12, 24, 12, 24, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12, 12, 12, 12, 24, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12, 12, 36, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12,
    12, 36, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
};
constexpr uint32_t kAccept = 0;
constexpr uint32_t kReject = 12;

// Results of the strict decoder besides a code point.
constexpr int32_t kIncomplete = -1;
constexpr int32_t kInvalid = -2;

// Decodes one well-formed UTF-8 sequence from the [available] bytes at [p]
// (Unicode's table of well-formed byte sequences), setting [used]. Answers
// kIncomplete when the bytes run out while every byte so far fits, and
// kInvalid at the first byte that cannot. U+FFFE, a byte-order mark read
// the wrong way round, is refused as well.
int32_t decode_well_formed(const uint8_t* p, uint32_t available, uint32_t& used) {
  used = 0;
  if (available == 0) return kIncomplete;
  uint32_t lead = p[0];
  if (lead < 0x80) {
    used = 1;
    return static_cast<int32_t>(lead);
  }
  uint32_t length;
  uint32_t value;
  uint32_t low = 0x80;   // bounds of the second byte; later bytes are 80-BF
  uint32_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: beyond U+10FFFF
  } else {
    return kInvalid;
  }
  for (uint32_t i = 1; i < length; i++) {
    if (i >= available) return kIncomplete;
    uint32_t byte = p[i];
    if (byte < low || byte > high) return kInvalid;
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (byte & 0x3F);
  }
  if (value == 0xFFFE) return kInvalid;
  used = length;
  return static_cast<int32_t>(value);
}

// Raises access/invalid-utf8 with up to 4 bytes from [bytes]. The bytes are
// copied before the error's binary! is allocated, since they may lie in a
// series that the allocation moves.
[[noreturn]] void fire_invalid_utf8(const uint8_t* bytes, uint32_t available) {
  uint8_t copy[4];
  uint32_t n = std::min<uint32_t>(available, 4);
  std::memcpy(copy, bytes, n);
  Node node = memory::alloc_bytes(n);
  SeriesBuffer* b = buffer_of(node);
  std::memcpy(b->head_ptr(), copy, n);
  b->tail = b->head + n;
  Cell binary;
  set_series(binary, T_binary, node, 0);
  fire(Err::access_invalid_utf8, binary);
}

[[noreturn]] void fire_invalid_char(uint32_t code_point) {
  fire(Err::script_invalid_char, cells::make_integer(static_cast<int32_t>(code_point)));
}

// Makes the buffer's data area hold at least [bytes] from its head. The
// content is not kept: the callers replace it.
void reserve_for_replace(Node node, uint64_t bytes) {
  if (bytes > 0x7FFFFFF0) fire(Err::internal_no_memory);
  SeriesBuffer* b = buffer_of(node);
  if (b->size - b->head < bytes) memory::expand_series(node, static_cast<int64_t>(bytes));
}

inline void set_unit(SeriesBuffer* b, uint32_t unit) { b->flags = (b->flags & ~memory::kUnitMask) | unit; }

// Writes code points one after another from the head of a text buffer,
// widening it when a code point does not fit the unit and growing it when
// it is full. The buffer's tail is brought up to date by finish() only; a
// widening sets it on the way.
class TextWriter {
 public:
  // [input_size] is the size of the whole input, which sets the growth
  // step: a quarter of it for unit 2, all of it for unit 4.
  TextWriter(Node node, uint32_t input_size)
      : node_(node), unit_(buffer_of(node)->unit()), input_size_(input_size) {}

  void put(uint32_t code_point) {
    uint32_t need = unit_for(code_point);
    if (need > unit_) {
      finish();
      widen(node_, need);
      unit_ = need;
    }
    SeriesBuffer* b = buffer_of(node_);
    uint64_t end = b->head + uint64_t{count_ + 1} * unit_;
    if (end > b->size) {
      uint64_t step = std::max<uint64_t>(unit_ == 4 ? input_size_ : input_size_ / 4, 16);
      b = memory::expand_series_copy(node_, static_cast<int64_t>(std::max<uint64_t>(end, b->size + step)));
    }
    store_unit(b->head_ptr() + count_ * unit_, unit_, code_point);
    count_++;
  }

  void finish() {
    SeriesBuffer* b = buffer_of(node_);
    b->tail = b->head + count_ * unit_;
  }

 private:
  Node node_;
  uint32_t unit_;
  uint32_t input_size_;
  uint32_t count_ = 0;
};

// The code points of a text from its head: the unit, the byte offset of the
// head from the start of the data area, and how many to convert ([most]
// negative for all). A head before the start or past the tail is clamped.
struct Span {
  uint32_t unit;
  uint32_t offset;
  uint32_t count;

  const uint8_t* data(Node node) const { return buffer_of(node)->data() + offset; }
};

Span span_of(const TextRef& text, int32_t most) {
  SeriesBuffer* b = buffer_of(text.node);
  uint32_t unit = b->unit();
  uint32_t total = b->length();
  uint32_t head = text.head < 0 ? 0 : std::min(static_cast<uint32_t>(text.head), total);
  uint32_t count = total - head;
  if (most >= 0 && static_cast<uint32_t>(most) < count) count = static_cast<uint32_t>(most);
  return Span{unit, b->head + head * unit, count};
}

// A none source of the UTF-16LE and Windows-1251 loaders reads the target's
// conversion buffer, never past its end.
Bytes source_or_conversion(Bytes source, const TextRef* target, uint32_t& count, uint32_t unit_bytes) {
  if (!source.none()) return source;
  if (!target || !target->conversion) {
    count = 0;
    return source;
  }
  SeriesBuffer* b = buffer_of(target->conversion);
  count = std::min(count, (b->size - b->head) / unit_bytes);
  return bytes_in(target->conversion, b->head);
}

// The buffer a replacing loader writes into: the target's, made to hold
// [capacity] units of [unit] and set to that unit, or a new one.
Node replace_target(const TextRef* target, uint32_t capacity, uint32_t unit) {
  if (capacity == 0) capacity = 1;
  if (!target) return memory::alloc_codepoints(capacity, unit);
  reserve_for_replace(target->node, uint64_t{capacity} * unit);
  set_unit(buffer_of(target->node), unit);
  return target->node;
}

}  // namespace

// ---- UTF-8 utilities --------------------------------------------------

const uint8_t* decode_utf8_char(const uint8_t* p, const uint8_t* end, int32_t& code_point) {
  code_point = -1;
  if (p >= end) return end;
  uint32_t byte = *p++;
  uint32_t type = kUtf8Automaton[byte];
  uint32_t value = (0xFFu >> type) & byte;
  uint32_t state = kUtf8Automaton[256 + type];
  while (state != kAccept) {
    if (state == kReject || p >= end) return p;
    byte = *p++;
    type = kUtf8Automaton[byte];
    value = (value << 6) | (byte & 0x3F);
    state = kUtf8Automaton[256 + state + type];
  }
  code_point = static_cast<int32_t>(value);
  return p;
}

uint32_t count_utf8_chars(const uint8_t* start, const uint8_t* end) {
  uint32_t n = 0;
  int32_t code_point;
  while (start < end) {
    start = decode_utf8_char(start, end, code_point);
    n++;
  }
  return n;
}

const uint8_t* skip_utf8_chars(const uint8_t* start, const uint8_t* end, uint32_t n) {
  int32_t code_point;
  while (n > 0 && start < end) {
    start = decode_utf8_char(start, end, code_point);
    n--;
  }
  return start;
}

int utf8_lead_length(uint8_t byte) {
  if (byte >= 0xF0) return 4;
  if (byte >= 0xE0) return 3;
  if (byte >= 0xC0) return 2;
  return 0;
}

int utf8_length_of(uint32_t code_point) {
  if (code_point < 0x80) return 1;
  if (code_point < 0x800) return 2;
  if (code_point < 0x10000) return 3;
  if (code_point <= kMaxCodePoint) return 4;
  fire_invalid_char(code_point);
}

uint64_t utf8_size_of_units(const uint8_t* start, const uint8_t* end, uint32_t unit) {
  uint64_t total = 0;
  for (; start < end; start += unit) total += utf8_length_of(load_unit(start, unit));
  return total;
}

int encode_utf8(uint32_t code_point, uint8_t* dest) {
  if (code_point < 0x80) {
    dest[0] = static_cast<uint8_t>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    dest[0] = static_cast<uint8_t>(0xC0 | (code_point >> 6));
    dest[1] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    dest[0] = static_cast<uint8_t>(0xE0 | (code_point >> 12));
    dest[1] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
    dest[2] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 3;
  }
  if (code_point <= kMaxCodePoint) {
    dest[0] = static_cast<uint8_t>(0xF0 | (code_point >> 18));
    dest[1] = static_cast<uint8_t>(0x80 | ((code_point >> 12) & 0x3F));
    dest[2] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
    dest[3] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 4;
  }
  fire_invalid_char(code_point);
}

int encode_utf8_limited(uint32_t code_point, uint8_t* dest, int32_t limit) {
  if (limit <= 0) return 0;
  uint8_t bytes[4];
  int n = std::min(encode_utf8(code_point, bytes), limit);
  std::memcpy(dest, bytes, static_cast<size_t>(n));
  return n;
}

int32_t decode_utf8_strict(const uint8_t* p, uint32_t& length) {
  uint32_t used;
  int32_t code_point = decode_well_formed(p, length, used);
  if (code_point == kInvalid) fire_invalid_utf8(p, length);
  length = used;
  return code_point;
}

// ---- Text buffers -----------------------------------------------------

SeriesBuffer* widen(Node node, uint32_t to_unit) {
  SeriesBuffer* b = buffer_of(node);
  uint32_t from_unit = b->unit();
  if (to_unit <= from_unit) return b;
  uint32_t units = b->length();
  uint64_t need = b->head + uint64_t{units} * to_unit + to_unit;
  if (need > 0x7FFFFFF0) fire(Err::internal_no_memory);
  if (need > b->size) b = memory::expand_series_copy(node, static_cast<int64_t>(need));
  // From the last unit down, so that no unit is overwritten before it is read.
  uint8_t* data = b->head_ptr();
  for (uint32_t i = units; i-- > 0;) store_unit(data + i * to_unit, to_unit, load_unit(data + i * from_unit, from_unit));
  b->tail = b->head + units * to_unit;
  set_unit(b, to_unit);
  return b;
}

// ---- Loading ----------------------------------------------------------

Node load_utf8(Bytes source, uint32_t count, Node target, uint32_t* remaining, bool crlf) {
  uint32_t capacity = count ? count : 1;
  Node node = target;
  if (node == memory::kNullNode) {
    node = memory::alloc_codepoints(capacity, 1);
  } else {
    reserve_for_replace(node, uint64_t{capacity} * buffer_of(node)->unit());
  }

  uint32_t pos = 0;
  const uint8_t* bytes = source.get();
  if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) pos = 3;

  TextWriter out(node, count);
  while (pos < count) {
    // Re-read every round: a widening or growth may have moved the source.
    bytes = source.get() + pos;
    uint32_t used;
    int32_t code_point = decode_well_formed(bytes, count - pos, used);
    if (code_point == kIncomplete) {
      if (remaining) *remaining = count - pos;
      break;
    }
    if (code_point == kInvalid) {
      out.finish();
      fire_invalid_utf8(bytes, count - pos);
    }
    pos += used;
    if (crlf && code_point == '\r') {
      if (pos < count && bytes[used] == '\n') continue;
      code_point = '\n';
    }
    out.put(static_cast<uint32_t>(code_point));
  }
  out.finish();
  return node;
}

Node load_utf8_in(Bytes source, uint32_t count, Node target, uint32_t* remaining) {
  return load_utf8(source, count, target, remaining, false);
}

Node load_utf8_new(Bytes source, uint32_t count) {
  return load_utf8(source, count, memory::kNullNode, nullptr, false);
}

uint32_t utf16_unit_size(const uint8_t* source, uint32_t units) {
  uint32_t unit = 1;
  for (uint32_t i = 0; i < units; i++) {
    uint8_t high = source[2 * i + 1];
    if (high >= 0xD8 && high <= 0xDF) return 4;
    if (high != 0) unit = 2;
  }
  return unit;
}

Node load_utf16le(Bytes source, uint32_t units, TextRef* target, bool cr) {
  source = source_or_conversion(source, target, units, 2);
  uint32_t unit = units ? utf16_unit_size(source.get(), units) : 1;
  Node node = replace_target(target, units, unit);

  // Nothing below allocates before the error path has copied its bytes.
  const uint8_t* src = source.get();
  SeriesBuffer* b = buffer_of(node);
  uint8_t* dest = b->head_ptr();
  uint32_t written = 0;
  for (uint32_t i = 0; i < units; i++) {
    uint32_t value = load_utf16_unit(src + 2 * i);
    if (value >= 0xD800 && value <= 0xDBFF) {
      uint32_t next = i + 1 < units ? load_utf16_unit(src + 2 * i + 2) : 0;
      if (next < 0xDC00 || next > 0xDFFF) {
        b->tail = b->head + written * unit;
        fire_invalid_utf8(src + 2 * i, std::min(units - i, 2u) * 2);
      }
      value = (((value & 0x3FF) << 10) | (next & 0x3FF)) + 0x10000;
      i++;
    } else if (cr && value == '\r') {
      if (i + 1 < units && load_utf16_unit(src + 2 * i + 2) == '\n') continue;
      value = '\n';
    }
    store_unit(dest + written * unit, unit, value);
    written++;
  }
  b->tail = b->head + written * unit;
  return node;
}

Node load_cp1251(Bytes source, uint32_t count, TextRef* target, bool crlf) {
  source = source_or_conversion(source, target, count, 1);
  auto decode = [](uint8_t byte) -> uint32_t { return byte < 0x80 ? byte : tables::kCp1251High[byte - 0x80]; };
  uint32_t unit = 1;
  const uint8_t* src = source.get();
  for (uint32_t i = 0; i < count && unit == 1; i++) unit = unit_for(decode(src[i]));
  Node node = replace_target(target, count, unit);

  src = source.get();
  SeriesBuffer* b = buffer_of(node);
  uint8_t* dest = b->head_ptr();
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t value = decode(src[i]);
    if (crlf && value == '\r') {
      if (i + 1 < count && src[i + 1] == '\n') continue;
      value = '\n';
    }
    store_unit(dest + written * unit, unit, value);
    written++;
  }
  b->tail = b->head + written * unit;
  return node;
}

// ---- Exporting --------------------------------------------------------

uint8_t* conversion_buffer(TextRef& text, uint64_t size) {
  if (size > 0x7FFFFFF0) fire(Err::internal_no_memory);
  if (text.conversion == memory::kNullNode) {
    text.conversion = memory::alloc_bytes(static_cast<uint32_t>(size));
  } else {
    reserve_for_replace(text.conversion, size);
  }
  SeriesBuffer* b = buffer_of(text.conversion);
  b->tail = b->head;
  return b->head_ptr();
}

Node to_utf8_buffer(TextRef& text, int32_t& length, bool crlf) {
  Span span = span_of(text, length);
  // Room for the widest form of every code point of this unit, for CR LF
  // in place of LF, and for the NUL.
  uint64_t per_unit = span.unit == 4 ? 4 : span.unit + 1;
  uint8_t* out = conversion_buffer(text, per_unit * (uint64_t{span.count} + 1));
  const uint8_t* src = span.data(text.node);  // after the allocation
  uint8_t* w = out;
  for (uint32_t i = 0; i < span.count; i++) {
    uint32_t code_point = load_unit(src + i * span.unit, span.unit);
    if (crlf && code_point == '\n') *w++ = '\r';
    w += encode_utf8(code_point, w);
  }
  *w = 0;
  length = static_cast<int32_t>(w - out);
  SeriesBuffer* b = buffer_of(text.conversion);
  b->tail = b->head + static_cast<uint32_t>(length);
  return text.conversion;
}

const char* to_utf8(TextRef& text, int32_t& length) { return to_utf8_crlf(text, length, false); }

const char* to_utf8_crlf(TextRef& text, int32_t& length, bool crlf) {
  Node node = to_utf8_buffer(text, length, crlf);
  return reinterpret_cast<const char*>(buffer_of(node)->head_ptr());
}

uint32_t to_utf8_into(const TextRef& text, uint8_t* dest, int32_t most, bool nul) {
  Span span = span_of(text, most);
  const uint8_t* src = span.data(text.node);
  uint32_t written = 0;
  for (uint32_t i = 0; i < span.count; i++) written += encode_utf8(load_unit(src + i * span.unit, span.unit), dest + written);
  if (nul) dest[written] = 0;
  return written;
}

uint32_t to_utf8_into_limited(const TextRef& text, uint8_t* dest, int32_t limit, int32_t most, bool nul) {
  Span span = span_of(text, most < 1 ? -1 : most);
  const uint8_t* src = span.data(text.node);
  uint32_t written = 0;
  int32_t left = limit;
  for (uint32_t i = 0; i < span.count && left > 0; i++) {
    int n = encode_utf8_limited(load_unit(src + i * span.unit, span.unit), dest + written, left);
    written += static_cast<uint32_t>(n);
    left -= n;
  }
  if (nul) dest[written] = 0;
  return written;
}

uint64_t utf16_extra_bytes(const uint8_t* start, const uint8_t* end, uint32_t unit) {
  uint64_t extra = 0;
  for (; start < end; start += unit) {
    uint32_t code_point = load_unit(start, unit);
    if (code_point == '\n' || code_point > 0xFFFF) extra += 2;
  }
  return extra;
}

const char16_t* to_utf16_buffer(TextRef& text, int32_t& length, bool crlf) {
  Span span = span_of(text, length);
  const uint8_t* src = span.data(text.node);
  uint64_t size = uint64_t{span.count} * 2 + 2 + utf16_extra_bytes(src, src + uint64_t{span.count} * span.unit, span.unit);
  uint8_t* out = conversion_buffer(text, size);
  src = span.data(text.node);  // after the allocation
  uint8_t* w = out;
  for (uint32_t i = 0; i < span.count; i++) {
    uint32_t code_point = load_unit(src + i * span.unit, span.unit);
    if (code_point > kMaxCodePoint) {
      length = 0;
      return nullptr;
    }
    if (crlf && code_point == '\n') {
      store_unit(w, 2, '\r');
      w += 2;
    }
    char16_t units[2];
    int n = encode_utf16(code_point, units);
    for (int k = 0; k < n; k++, w += 2) store_unit(w, 2, units[k]);
  }
  store_unit(w, 2, 0);
  length = static_cast<int32_t>((w - out) / 2);
  SeriesBuffer* b = buffer_of(text.conversion);
  b->tail = b->head + static_cast<uint32_t>(w - out);
  return reinterpret_cast<const char16_t*>(out);
}

const char16_t* to_utf16(TextRef& text) {
  int32_t length = -1;
  return to_utf16_buffer(text, length, true);
}

int encode_utf16(uint32_t code_point, char16_t* dest) {
  if (code_point < 0x10000) {
    dest[0] = static_cast<char16_t>(code_point);
    return 1;
  }
  if (code_point > kMaxCodePoint) return 0;
  uint32_t v = code_point - 0x10000;
  dest[0] = static_cast<char16_t>(0xD800 + (v >> 10));
  dest[1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
  return 2;
}

char16_t* ascii_to_utf16(const char* text, char16_t* dest) {
  char16_t* w = dest;
  while (*text) *w++ = static_cast<char16_t>(static_cast<uint8_t>(*text++));
  *w = 0;
  return dest;
}

}  // namespace kiv::unicode
