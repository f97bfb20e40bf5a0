// string! storage: text buffers of 1, 2 or 4-byte units that only widen,
// the text builders every form and mold writes through, the comparison
// core shared by every string-like type and symbol!, and string!'s make,
// to, form, mold and compare.
//
// A string cell: header (type id, flags), head index (signed, in
// characters from the buffer's start), node of the text buffer, and the
// node of its conversion buffer (0 when none). Every constructor here
// writes 0 into the fourth word.
//
// Unit rules. A buffer's unit is 1 (U+0000-U+00FF), 2 (up to U+FFFF) or 4
// (any code point), and only grows; reset() is the one way back to 1.
// Appending at the tail keeps unit 1 only up to U+007F; writing at a
// position (write_char, poke_char, insert_char) keeps it up to U+00FF. A
// unit-2 buffer widens to 4 only above U+FFFF.
//
// The writing routines work on nodes (or cells) and answer the buffer as
// it is after the call: it may have moved. Never keep a buffer or data
// pointer across a call that may allocate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/unicode.h"

namespace kiv::string {

using memory::Node;
using memory::SeriesBuffer;

// Encodings understood by the loaders.
inline constexpr int kEncodingUtf8 = 0;
inline constexpr int kEncodingUtf16le = -1;

// The smallest whole length from the head at which mold switches to braces.
inline constexpr uint32_t kMoldBraceLength = 50;
// The number of line feeds at which mold switches to braces.
inline constexpr uint32_t kMoldBraceLines = 3;
// The least size of the scratch area that rotate_blocks works in.
inline constexpr size_t kSwapScratchSize = 65536;

// ---- Constructors -----------------------------------------------------

// Writes an empty string (head 0, fourth word 0) with room for [capacity]
// characters (0 means 1) into [cell] and answers it. The header holds
// unset! while the buffer is allocated and [type] only at the end, so a
// collection never sees a half-made string.
Cell* init_cell(Cell* cell, uint32_t capacity, uint32_t unit = 1, TypeId type = T_string);
// A copy of [value] pushed on the data stack.
Cell* push(const Cell& value);
// A new empty string in the current frame's result slot.
Cell* set_result(uint32_t capacity, uint32_t unit = 1);
// A new empty string in a new cell at [block]'s tail.
Cell* add_to_block(const Cell* block, uint32_t capacity, uint32_t unit = 1);

// A new empty string! value with room for [capacity] characters of
// [unit] bytes. The caller roots it (push it, or store it in a reachable
// place) before the next allocation.
Cell make(uint32_t capacity, uint32_t unit = 1);
// The same, pushed on the data stack.
Cell* push_new(uint32_t capacity, uint32_t unit = 1);

// ---- Reading ------------------------------------------------------------

// The code point stored at [p] for a unit of 1, 2 or 4 (little-endian).
uint32_t char_at_pointer(const uint8_t* p, uint32_t unit);

// Characters from the head (clamped to the tail) to the tail.
uint32_t length(const Cell& str);
// Characters of the whole buffer, from its start.
uint32_t total_length(const Cell& str);
// True when the head lies at or past the tail.
bool at_tail(const Cell& str);
// Clamps the head index into 0 .. tail and writes it back into the cell;
// answers it.
int32_t clamp_head(Cell* str);
// The address of the character at the head, after clamping it. Valid until
// the next allocation.
uint8_t* head_pointer(Cell* str);
// The address of the buffer's tail. Valid until the next allocation.
uint8_t* tail_pointer(const Cell& str);

// Code point [i] counted from the head; [i] must lie before the tail.
uint32_t char_at(const Cell& str, uint32_t i);
// Code point at the absolute 0-based index [i] of the buffer.
uint32_t char_at_index(const Cell& str, uint32_t i);

// The offset from the head of the first [cp], or -1.
int32_t find_char(const Cell& str, uint32_t cp);
// True when the text from the head begins with exactly the bytes of the
// NUL-terminated [bytes] (each byte one character, case-sensitive).
bool match_c_string(const Cell& str, const char* bytes);
// True when [cp] occurs at the head or at one of every [step]-th
// characters after it; unless [case_sensitive] the two sides are compared
// after folding to upper case.
bool contains_char(const Cell& str, uint32_t cp, uint32_t step, bool case_sensitive);

// The text from the head to the tail, as UTF-8.
std::string to_utf8(const Cell& str);

// ---- Writing --------------------------------------------------------------

// Appends one code point at the tail, widening by the append rule.
SeriesBuffer* append_char(Node node, uint32_t cp);
// The same; an ASCII character into one-byte text with room, the usual
// (a molded block's spaces and brackets), is written in line.
inline SeriesBuffer* append_char(const Cell* str, uint32_t cp) {
  Node node = series_node(*str);
  SeriesBuffer* b = memory::buffer_of(node);
  if (cp < 0x80 && b->unit() == 1 && b->tail < b->size) {
    b->data()[b->tail++] = static_cast<uint8_t>(cp);
    return b;
  }
  return append_char(node, cp);
}
// Stores [cp] at the absolute character index [index], which must lie
// before the tail; widens by the write rule.
SeriesBuffer* write_char(Node node, uint32_t index, uint32_t cp);
// Writes [cp] at the absolute index [index], growing the buffer until it
// fits; an index at or past the tail moves the tail to just after it.
SeriesBuffer* poke_char(Node node, uint32_t index, uint32_t cp);
// Inserts [cp] before the absolute index [index] (at most the tail).
SeriesBuffer* insert_char(Node node, uint32_t index, uint32_t cp);
// Removes [n] characters at the absolute index [index], at most up to the
// tail; nothing when the index is at or past the tail.
SeriesBuffer* remove_chars(const Cell* str, uint32_t index, uint32_t n);
SeriesBuffer* remove_char(const Cell* str, uint32_t index);
// Cuts the string to [n] characters from its head (when it is longer).
void truncate(const Cell& str, uint32_t n);
// Empties the buffer, sets its unit to 1 and the head index to 0.
void reset(Cell* str);

// Widens the buffer of [node] to [unit] in place (nothing when it is
// already as wide) and answers it.
SeriesBuffer* widen(Node node, uint32_t unit);
// The same, keeping room for [extra] more characters after the tail.
void widen(Node node, uint32_t unit, uint32_t extra);

// Converts the characters [source_from, source_end) of [source] (a
// source_end of 0 means the tail) into [new_unit] at character
// [target_at] of [target]. Unless [keep], the target's unit becomes
// [new_unit] and its tail follows the last character written. A null
// target gives [source] a new buffer of at least [size] bytes, with that
// unit and tail, converted out of the old buffer, which is then dead.
// Answers the target's buffer.
SeriesBuffer* convert_units(Node source, Node target, uint32_t size, uint32_t new_unit, uint32_t source_from,
                            uint32_t target_at, uint32_t source_end, bool keep);

// Appends UTF-8 text (so ASCII byte for byte).
void append_bytes(const Cell* str, const char* text, size_t n);
void append_c_string(const Cell* str, const char* text);
inline void append_text(const Cell* str, std::string_view text) { append_bytes(str, text.data(), text.size()); }
// Appends each of [n] bytes as one character (the code point is the byte).
void append_c_chars(const Cell* str, const char* bytes, size_t n);

// Where concatenate writes the source's characters.
enum class ConcatMode : int { kAppend = 0, kInsert = 1, kOverwrite = 2 };

// Writes the characters of [source] (any-string from its head, or a
// symbol! whose cached string is made, from its start) into [target]: at
// most [limit] of them (negative: all), at the tail, or inserted or
// overwritten at the target's head plus [offset]. A target narrower than
// the source is widened; a wider target widens the source's buffer in
// place unless [keep]. Answers the target's buffer.
SeriesBuffer* concatenate(const Cell* target, const Cell* source, int32_t limit, int32_t offset, bool keep,
                          ConcatMode mode);
// Appends every character of [from] from its head.
void concatenate(const Cell* str, const Cell* from);

// Inserts the characters of [source] from its head ([bytes] of them, in
// the source's unit) at [target]'s head, then removes them from the
// source. The two may share a buffer.
void move_chars(const Cell* source, const Cell* target, uint32_t bytes);

// Given [len_a] bytes at [base] followed by [len_b] bytes, places the
// second block at [base], leaves [gap] bytes, and places the first block
// after them. The buffer must have room for len_a + len_b + gap bytes.
void rotate_blocks(uint8_t* base, uint32_t len_a, uint32_t len_b, uint32_t gap);

// Moves the head by [n] characters when that does not pass the tail;
// answers true when the (new or unchanged) head is at or past the tail.
bool skip(Cell* str, int32_t n);
inline bool next(Cell* str) { return skip(str, 1); }

// ---- Text routines --------------------------------------------------------

// Two upper-case hexadecimal digits; valid until the next call.
const char* byte_to_hex(uint8_t byte);
// Eight upper-case digits (two's complement for negative values), or with
// [trim] only the significant ones ("00" for 0); valid until the next call.
const char* int_to_hex(int32_t value, bool trim);
// Reads a decimal number from [length] characters of [unit] at [p]. A
// character above U+007F ends the text. [*unread] receives the characters
// not consumed.
double scan_float(const uint8_t* p, uint32_t length, uint32_t unit, uint32_t* unread);

// ---- Loading and exporting -----------------------------------------------

// Decodes [size] bytes (UTF-8 for kEncodingUtf8, UTF-16LE for
// kEncodingUtf16le; an odd last byte of UTF-16LE is ignored) into a new
// string in [target], or, when it is null, in a new data-stack cell. Any
// other encoding raises script/invalid-arg with it. Invalid input raises
// access/invalid-utf8.
Cell* load_at(unicode::Bytes source, uint32_t size, Cell* target, int encoding);
Cell* load(unicode::Bytes source, uint32_t size, int encoding);
Cell* load_in_block(unicode::Bytes source, uint32_t size, const Cell* block, int encoding);
// UTF-8 into a new stack cell; a sequence cut short at the end raises
// access/invalid-utf8 with the bytes left over as a binary!.
Cell* load_utf8_checked(unicode::Bytes source, uint32_t size);

// The value's text as NUL-terminated UTF-8 (at most [length] characters,
// all when negative; [length] receives the bytes) or UTF-16LE with CR LF
// line ends, in the value's conversion buffer, whose node is kept in the
// cell's fourth word. Valid until the next allocation or export of it.
const char* utf8_of(Cell* str, int32_t& length);
const char16_t* utf16_of(Cell* str);

// ---- Comparison and matching ------------------------------------------

// Compares the text of two values (any-string from their heads, or
// symbol! whose cached string is made, from its start) under a CompareOp
// code: case-insensitive unless the code is kStrictEqual or kCaseSort.
// With [prefix], [value2] is matched as a pattern at [value1]'s head.
// Answers -1, 0 or 1.
int32_t compare_core(const Cell* value1, const Cell* value2, int op, bool prefix);

// The parse engine's tests at [input]'s head (which lies before the tail).
bool match_value(const Cell* input, const Cell* value, int op);
bool match_tag(const Cell* input, const Cell* tag, int op);
bool char_in_bitset(const Cell* input, const Cell* bitset);

// ---- Text forms and actions --------------------------------------------

// Appends [cp] to [buffer] in its caret-escaped form: ^(hex) for U+001E,
// U+0080-U+009F and, with [all], every code point above U+007F; with
// [escape_controls], the caret names of the control characters, the double
// quote and the caret, and ^~ for U+007F; otherwise the character itself.
void append_escaped_char(const Cell* buffer, uint32_t cp, bool escape_controls, bool all);

Cell* make_action(Cell* proto, Cell* spec, int type);
Cell* to_action(Cell* proto, Cell* spec, int type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int op);

// True for the type ids that share string!'s layout and code.
using type_class::any_string;

}  // namespace kiv::string
