// Helpers shared by the string! searching and modifying units: reading the
// items of any series that inherits string!'s actions (characters of 1, 2
// or 4 bytes, the bytes of a binary!, the numbers of a vector!), /part
// counts, and the ownership reports. Not for use outside the string family.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"
#include "runtime/core/ownership.h"
#include "runtime/datatypes/string_internal.h"

namespace kiv::string::items {

// What the items of a series are. Text covers the string family and
// vector!s of char!; a vector! of integer!s holds signed numbers, one of
// float!s or percent!s floats of 4 or 8 bytes.
enum class Kind : uint8_t { kText, kByte, kSigned, kFloat };

Kind kind_of(const Cell& series);

// Item [i] of [p], as a code point (text and bytes; a vector's number is
// taken as its low 32 bits) and as a number.
inline uint32_t code_at(const uint8_t* p, uint32_t unit, uint32_t i) {
  const uint8_t* at = p + size_t{i} * unit;
  if (unit == 8) {
    uint32_t low;
    std::memcpy(&low, at, 4);
    return low;
  }
  return detail::read_unit(at, unit);
}
double number_at(const uint8_t* p, uint32_t unit, Kind kind, uint32_t i);

// Orders two items of one series: code points, or numbers for vector!s,
// where NaN sorts after every other float.
int32_t compare_items(const uint8_t* a, const uint8_t* b, uint32_t unit, Kind kind);

// The count given by a /part argument: an integer! (or float!), or a
// series of [series]' type and buffer, whose head less [series]' head is
// taken. Anything else raises script/invalid-refine-arg naming /part.
int32_t part_count(const Cell& series, const Cell& part);

// The item at absolute index [at] of [series] as a value: an integer! for
// binary!, a value of the element type for vector! (a number beyond the
// integer! range as a float!), a char! otherwise.
Cell item_value(const Cell& series, uint32_t at);

using ownership::Report;

}  // namespace kiv::string::items
