// Reading Kiv values for the Draw engine: the words it knows, object
// fields by name, numbers, points and colours.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/core/cell.h"

namespace kiv::draw::val {

// The canonical symbol of a name, interned once.
uint32_t sym(std::string_view name);
// The canonical symbol of a word cell of any word type.
uint32_t canon(const Cell& word);
bool is_word(const Cell& cell, uint32_t canonical, TypeId type = T_word);

// A field of an object by canonical symbol; null when the object has no
// such field. The pointer is valid until the next allocation.
Cell* field(const Cell& object, uint32_t canonical);
// The value of a word in its own context into [out]; false when it has
// none (unbound, or unset).
bool word_value(const Cell& word, Cell* out);

inline bool is_point(const Cell& c) { return has_type(c, T_pair) || has_type(c, T_point2d); }
inline bool is_number(const Cell& c) { return has_type(c, T_integer) || has_type(c, T_float_); }
inline bool is_factor(const Cell& c) { return is_number(c) || has_type(c, T_percent); }
double number(const Cell& c);  // integer!, float! or percent!
void point(const Cell& c, double* x, double* y);

// A colour cell: a tuple!, or a word whose value is a tuple!. Answers
// false for anything else.
bool colour(const Cell& c, uint32_t* out);
uint32_t tuple_colour(const Cell& tuple);

}  // namespace kiv::draw::val
