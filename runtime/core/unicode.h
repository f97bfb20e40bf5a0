// Unicode text at the runtime's boundary: UTF-8 and UTF-16LE bytes in,
// series buffers of fixed-width units out, and back.
//
// Text inside the runtime lives in series buffers of one code point per
// unit: unit 1 holds U+0000-U+00FF, unit 2 up to U+FFFF (never surrogate
// pairs), unit 4 anything. A buffer only ever widens (1 to 2, 1 to 4,
// 2 to 4), in place, when a code point that does not fit is stored.
//
// Exports go through the conversion buffer of a string value: a byte
// series made on the first export, grown but never shrunk, reused by every
// later export of the same value. The address an export answers points
// into that buffer and is valid until the next allocation or the next
// export of the same value.
//
// Invalid UTF-8 raises access/invalid-utf8 with the offending bytes; a code
// point above U+10FFFF given to a UTF-8 encoder raises script/invalid-char.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::unicode {

using memory::Node;

inline constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// ---- Text units -------------------------------------------------------

// Text buffers and UTF-16LE are little-endian; the unit accessors copy
// them as host integers.
static_assert(std::endian::native == std::endian::little, "text units are stored little-endian");

// The code point in the [unit]-byte unit at [p] (1, 2, or 4 for any other
// unit).
inline uint32_t load_unit(const uint8_t* p, uint32_t unit) {
  if (unit == 1) return *p;
  if (unit == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Stores [value] in the [unit]-byte unit at [p], keeping its low bytes.
inline void store_unit(uint8_t* p, uint32_t unit, uint32_t value) {
  if (unit == 1) {
    *p = static_cast<uint8_t>(value);
  } else if (unit == 2) {
    uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(p, &v, 2);
  } else {
    std::memcpy(p, &value, 4);
  }
}

// The narrowest unit that stores [code_point] when text is loaded.
inline uint32_t unit_for(uint32_t code_point) { return code_point < 0x100 ? 1 : code_point < 0x10000 ? 2 : 4; }

// ---- UTF-8 utilities --------------------------------------------------

// Decodes one sequence at [p] with the table-driven automaton, reading
// nothing at or past [end]. Answers the position after the sequence and
// sets [code_point], or -1 for an invalid sequence: an invalid lead byte is
// consumed alone, a byte that breaks a sequence is consumed with it, and a
// sequence cut short by [end] is consumed up to [end].
const uint8_t* decode_utf8_char(const uint8_t* p, const uint8_t* end, int32_t& code_point);

// The number of sequences (valid or not) from [start] before [end].
uint32_t count_utf8_chars(const uint8_t* start, const uint8_t* end);

// The position after [n] sequences from [start], or [end] when fewer remain.
const uint8_t* skip_utf8_chars(const uint8_t* start, const uint8_t* end, uint32_t n);

// 4 for 0xF0-0xFF, 3 for 0xE0-0xEF, 2 for 0xC0-0xDF, 0 for any other byte.
int utf8_lead_length(uint8_t byte);

// Bytes of the UTF-8 form of [code_point]: 1 to 4. Raises script/invalid-char
// above U+10FFFF.
int utf8_length_of(uint32_t code_point);

// Total UTF-8 bytes of the units from [start] to [end] of a [unit]-byte
// text buffer. Raises script/invalid-char for a code point above U+10FFFF.
uint64_t utf8_size_of_units(const uint8_t* start, const uint8_t* end, uint32_t unit);

// Writes the UTF-8 form of [code_point] (surrogates get the 3-byte form)
// and answers its length. Raises script/invalid-char above U+10FFFF.
int encode_utf8(uint32_t code_point, uint8_t* dest);

// Writes the first min(length, [limit]) bytes of the UTF-8 form; 0 when the
// limit is 0 or less.
int encode_utf8_limited(uint32_t code_point, uint8_t* dest, int32_t limit);

// Decodes one well-formed sequence of the [length] bytes available at [p].
// Answers the code point and sets [length] to the bytes used, or answers -1
// when the bytes run out inside a sequence whose bytes so far are valid.
// Overlong forms, surrogates (U+D800-U+DFFF), values above U+10FFFF, stray
// continuation bytes and U+FFFE raise access/invalid-utf8 with the first
// bytes of the sequence (4, fewer when the input ends sooner).
int32_t decode_utf8_strict(const uint8_t* p, uint32_t& length);

// ---- Text buffers -----------------------------------------------------

// Where the bytes of a load come from. Memory outside every series is
// named by its address. Bytes inside a series are named by node and byte
// offset from the start of its data area: the collector may move them
// while the load allocates, so the loader re-reads them through the node.
// A default-constructed Bytes is "none".
struct Bytes {
  const uint8_t* fixed = nullptr;
  Node node = memory::kNullNode;
  uint32_t offset = 0;

  bool none() const { return !fixed && !node; }
  const uint8_t* get() const { return node ? memory::buffer_of(node)->data() + offset : fixed; }
};
inline Bytes bytes_at(const void* p) { return Bytes{static_cast<const uint8_t*>(p), memory::kNullNode, 0}; }
inline Bytes bytes_in(Node node, uint32_t offset) { return Bytes{nullptr, node, offset}; }

// A string value as the converters see it: its buffer's node, its head
// index (in code points) and the node of its conversion buffer, 0 until the
// first export. Exports may set [conversion]; the caller stores it back into
// the value's fourth word (keep_conversion). Keep TextRef objects on the
// machine stack, never inside a series.
struct TextRef {
  Node node;
  int32_t head;
  Node conversion;
};
inline TextRef text_of(const Cell& value) { return TextRef{series_node(value), series_head(value), value.data3}; }
inline void keep_conversion(Cell& value, const TextRef& text) { value.data3 = text.conversion; }

// Rewrites a text buffer's units in place at the wider [to_unit], growing
// it first to hold every unit plus one more; the tail moves to the end of
// the widened data. A buffer already as wide is left alone. Answers the
// buffer, which may have moved.
memory::SeriesBuffer* widen(Node node, uint32_t to_unit);
inline memory::SeriesBuffer* widen_1_to_2(Node node) { return widen(node, 2); }
inline memory::SeriesBuffer* widen_1_to_4(Node node) { return widen(node, 4); }
inline memory::SeriesBuffer* widen_2_to_4(Node node) { return widen(node, 4); }

// ---- Loading ----------------------------------------------------------

// Loads [count] bytes of UTF-8 into [target] (its content replaced, its
// unit kept and widened as needed) or, with no target, into a new buffer
// that starts at unit 1; answers the buffer's node. A leading byte-order
// mark is skipped. With [crlf], CR LF becomes LF and a lone CR becomes LF.
// When the input ends inside a sequence the load stops before it and the
// bytes not read go to [*remaining] (otherwise it is left as it was), so a
// reader in chunks can carry them over. Invalid UTF-8 raises
// access/invalid-utf8; the buffer then holds what was decoded before it.
Node load_utf8(Bytes source, uint32_t count, Node target, uint32_t* remaining, bool crlf);
// Into the buffer of an existing string, line ends kept.
Node load_utf8_in(Bytes source, uint32_t count, Node target, uint32_t* remaining);
// Into a new buffer, line ends kept.
Node load_utf8_new(Bytes source, uint32_t count);

// The narrowest unit for [units] UTF-16LE units: 4 as soon as one is a
// surrogate, else 2 when one is above U+00FF, else 1.
uint32_t utf16_unit_size(const uint8_t* source, uint32_t units);

// Loads [units] UTF-16LE units into [target]'s buffer (content replaced,
// unit set to the narrowest that fits) or into a new buffer; answers the
// node. A none [source] reads [target]'s conversion buffer, where an
// operating-system call may have written the text. A surrogate pair becomes
// one code point; a lone low surrogate is kept as it is; a high surrogate
// not followed by a low one raises access/invalid-utf8. With [cr], CR LF
// becomes LF and a lone CR becomes LF.
Node load_utf16le(Bytes source, uint32_t units, TextRef* target, bool cr);

// Loads Windows-1251 bytes the same way (a none [source] reads [target]'s
// conversion buffer). With [crlf], CR LF and a lone CR become LF.
Node load_cp1251(Bytes source, uint32_t count, TextRef* target, bool crlf);

// ---- Exporting --------------------------------------------------------

// The data of [text]'s conversion buffer with room for at least [size]
// bytes, making or growing the buffer (its content is not kept).
uint8_t* conversion_buffer(TextRef& text, uint64_t size);

// Encodes the code points from the head (at most [length] of them, all
// when [length] is negative) as NUL-terminated UTF-8 in the conversion
// buffer, each LF as CR LF when [crlf] is set; sets [length] to the bytes
// written before the NUL and answers the conversion buffer's node.
Node to_utf8_buffer(TextRef& text, int32_t& length, bool crlf);
const char* to_utf8(TextRef& text, int32_t& length);
const char* to_utf8_crlf(TextRef& text, int32_t& length, bool crlf);

// The same into a caller's buffer, which must hold 4 bytes per code point
// plus the NUL; [most] negative converts all. Answers the bytes written
// before the NUL, which is written when [nul] is set.
uint32_t to_utf8_into(const TextRef& text, uint8_t* dest, int32_t most, bool nul);

// Never writes more than [limit] bytes, cutting the last sequence when it
// does not fit; [most] below 1 converts all. The NUL, when asked, follows
// the bytes written, so [dest] needs [limit] + 1 bytes.
uint32_t to_utf8_into_limited(const TextRef& text, uint8_t* dest, int32_t limit, int32_t most, bool nul);

// Encodes the code points from the head (at most [length], all when
// negative) as UTF-16LE in the conversion buffer, with a 0 terminator and
// each LF as CR LF when [crlf] is set; sets [length] to the units written
// before the terminator. Answers null for a code point above U+10FFFF.
const char16_t* to_utf16_buffer(TextRef& text, int32_t& length, bool crlf);
// The whole text with CR LF line ends, as operating-system calls take it.
const char16_t* to_utf16(TextRef& text);

// The bytes a UTF-16LE export of the units from [start] to [end] needs
// beyond 2 per code point: 2 per LF and 2 per code point above U+FFFF.
uint64_t utf16_extra_bytes(const uint8_t* start, const uint8_t* end, uint32_t unit);

// Writes [code_point] as 1 or 2 UTF-16 units; 0 above U+10FFFF.
int encode_utf16(uint32_t code_point, char16_t* dest);

// Copies a NUL-terminated byte string to [dest], one unit per byte, with a
// 0 terminator; answers [dest].
char16_t* ascii_to_utf16(const char* text, char16_t* dest);

}  // namespace kiv::unicode
