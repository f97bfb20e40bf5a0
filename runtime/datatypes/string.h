// string! storage: text buffers of 1, 2 or 4-byte units that only widen,
// and the text builders every form and mold writes through.
//
// A string cell: header, head index (in characters), node, and the node of
// its conversion buffer (0 when none).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::string {

// A new empty string! value with room for [capacity] characters of
// [unit] bytes. The caller roots it (push it, or store it in a reachable
// place) before the next allocation.
Cell make(uint32_t capacity, uint32_t unit = 1);
// The same, pushed on the data stack.
Cell* push_new(uint32_t capacity, uint32_t unit = 1);

// Appends one code point, widening the buffer when the unit cannot hold
// it (at the tail, unit 1 keeps only U+0000..U+007F).
void append_char(const Cell* str, uint32_t cp);
// Appends UTF-8 text.
void append_bytes(const Cell* str, const char* text, size_t n);
void append_c_string(const Cell* str, const char* text);
// Appends the characters of [from] (head to tail) to [str].
void concatenate(const Cell* str, const Cell* from);

// Characters from the head to the tail.
uint32_t length(const Cell& str);
// Code point [i] counted from the head.
uint32_t char_at(const Cell& str, uint32_t i);
// The text from the head to the tail, as UTF-8.
std::string to_utf8(const Cell& str);
// Cuts the string to [n] characters from its head.
void truncate(const Cell& str, uint32_t n);

// Widens the buffer of [node] to [unit] bytes per character, keeping room
// for [extra] more characters.
void widen(memory::Node node, uint32_t unit, uint32_t extra);

}  // namespace kiv::string
