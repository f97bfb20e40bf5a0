/*
 * Reads Kiv values for the Draw engine. It resolves names and words to canonical symbols, finds
 * object fields through the object's context, and reads a word's value with any thrown KivError
 * turned into false. It also converts numbers, points and colours, where colour accepts a tuple or
 * a word holding one.
 */
#include "view/draw/values.h"

#include "runtime/core/context.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/pair.h"
#include "runtime/datatypes/tuple.h"

namespace kiv::draw::val {

uint32_t sym(std::string_view name) { return symbol::resolve(symbol::make(name)); }

uint32_t canon(const Cell& word) { return symbol::resolve(word::symbol_of(word)); }

bool is_word(const Cell& cell, uint32_t canonical, TypeId type) {
  return has_type(cell, type) && canon(cell) == canonical;
}

Cell* field(const Cell& object, uint32_t canonical) {
  if (!object::is_object_type(type_of(object))) return nullptr;
  memory::Node ctx = object::context_of(object);
  int32_t index = context::find_word(ctx, canonical, true);
  if (index < 0) return nullptr;
  return context::value_at(ctx, index);
}

bool word_value(const Cell& word, Cell* out) {
  if (!word::context_of(word)) return false;
  try {
    Cell* v = word::get(&word);
    // A null slot and an unset! value both count as no value.
    if (!v || has_type(*v, T_unset)) return false;
    *out = *v;
    return true;
  } catch (const KivError&) {
    return false;
  }
}

double number(const Cell& c) {
  // Integers are read from data2 as signed 32-bit; every other type goes through cell_float.
  if (has_type(c, T_integer)) return static_cast<int32_t>(c.data2);
  return cell_float(c);
}

void point(const Cell& c, double* x, double* y) {
  // Anything that is not a pair is read as a point2d, so callers check is_point first.
  if (has_type(c, T_pair)) {
    *x = pair::x(c);
    *y = pair::y(c);
  } else {
    *x = point2d::x(c);
    *y = point2d::y(c);
  }
}

uint32_t tuple_colour(const Cell& t) {
  const uint8_t* b = tuple::bytes(t);
  // Byte 0 is lowest, so 1.2.3 packs as 0x030201; a fourth byte fills the top eight bits only when
  // present.
  uint32_t w = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16);
  if (tuple::length(t) > 3) w |= uint32_t{b[3]} << 24;
  return w;
}

bool colour(const Cell& c, uint32_t* out) {
  if (has_type(c, T_tuple)) {
    *out = tuple_colour(c);
    return true;
  }
  if (has_type(c, T_word)) {
    Cell v;
    if (word_value(c, &v) && has_type(v, T_tuple)) {
      *out = tuple_colour(v);
      return true;
    }
  }
  return false;
}

}  // namespace kiv::draw::val
