// The comparison, logic and sign natives: equal? and the other comparisons
// through the compare action, same? (identity), not, max and min, and the
// number tests negative?, positive?, sign?, zero? and NaN?.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/money.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/natives_support.h"
#include "runtime/core/stack.h"

namespace kiv::natives {

void refuse_argument(const Cell& value, const char* argument) {
  uint32_t name = stack::function_name();
  Cell native = name ? word::make_global(name) : word::load("native");
  fire(Err::script_expect_arg, native, cells::make_datatype(type_of(value)), word::load(argument));
}

namespace {

// ---- Cell layouts of the composite numbers --------------------------------

inline float f32_of(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline uint32_t f32_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// pair!: x and y as 32-bit integers in the third and fourth words.
inline int32_t pair_x(const Cell& c) { return static_cast<int32_t>(c.data2); }
inline int32_t pair_y(const Cell& c) { return static_cast<int32_t>(c.data3); }

// point2D! and point3D!: x, y (and z) as 32-bit floats in words 2, 3, 4.
inline float point_at(const Cell& c, int i) { return f32_of(i == 0 ? c.data1 : i == 1 ? c.data2 : c.data3); }
inline void set_point_at(Cell& c, int i, float f) {
  (i == 0 ? c.data1 : i == 1 ? c.data2 : c.data3) = f32_bits(f);
}

// tuple!: its length (3 to 12) in header bits 19-22, its bytes from the
// cell's fifth byte on.
inline int tuple_length(const Cell& c) { return static_cast<int>((c.header >> 19) & 0xF); }
inline uint8_t* tuple_bytes(Cell& c) { return reinterpret_cast<uint8_t*>(&c) + 4; }
inline const uint8_t* tuple_bytes(const Cell& c) { return reinterpret_cast<const uint8_t*>(&c) + 4; }

// money!: the sign in header bit 14, the 22 packed decimal digits in the
// cell's bytes 5 to 15.
inline bool money_is_zero(const Cell& c) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&c);
  for (int i = 5; i < 16; ++i)
    if (bytes[i]) return false;
  return true;
}
inline int money_sign(const Cell& c) {
  if (money_is_zero(c)) return 0;
  return (c.header & money::kSignBit) ? -1 : 1;
}

inline bool is_float_nan(const Cell& c) { return type_class::any_float(type_of(c)) && std::isnan(cell_float(c)); }

// ---- Comparisons -------------------------------------------------------------

void compare_native(int op) {
  bool answer = actions::compare(stack::arg(0), stack::arg(1), op);
  *stack::arguments = cells::make_logic(answer);
}

// Identity: the same value, not merely an equal one.
bool same_values(Cell* a, Cell* b) {
  TypeId t = type_of(*a);
  if (t != type_of(*b)) return false;
  if (type_class::any_series(t)) return a->data1 == b->data1 && a->data2 == b->data2;
  switch (t) {
    case T_none:
    case T_unset:
      return true;
    case T_datatype:
    case T_logic:
    case T_object:
      return a->data1 == b->data1;
    case T_char_:
    case T_integer:
    case T_bitset:
      return a->data2 == b->data2;
    case T_float_:
    case T_percent:
    case T_pair:
    case T_time:
      return a->data2 == b->data2 && a->data3 == b->data3;
    case T_tuple: {
      int n = tuple_length(*a);
      return n == tuple_length(*b) && std::memcmp(tuple_bytes(*a), tuple_bytes(*b), static_cast<size_t>(n)) == 0;
    }
    case T_money:
    case T_event:  // any two events are the same
      return actions::compare_values(a, b, kSame) == 0;
    case T_native:
    case T_action:
    case T_point2d:
      return a->data1 == b->data1 && a->data2 == b->data2;
    case T_op:
      return a->data2 == b->data2 && a->data3 == b->data3;
    default:
      return a->data1 == b->data1 && a->data2 == b->data2 && a->data3 == b->data3;
  }
}

// ---- max and min -------------------------------------------------------------

// A float that max and min combine with integers: truncated toward zero;
// one that no 32-bit integer holds raises script/type-limit.
int32_t float_to_int(double d) {
  if (integer::double_out_of_range(d)) fire(Err::script_type_limit, cells::make_datatype(T_integer));
  return static_cast<int32_t>(d);
}

inline int32_t pick_int(int32_t a, int32_t b, bool max) { return max ? (a > b ? a : b) : (a < b ? a : b); }
// The second component wins when it is NaN or beyond the first.
inline float pick_float(float first, float second, bool max) {
  if (std::isnan(second)) return second;
  return (max ? second > first : second < first) ? second : first;
}

// Combines [v] (a point) component by component with [n] values of [other].
void combine_point(Cell& v, int n, const float* other, bool max) {
  for (int i = 0; i < n; ++i) set_point_at(v, i, pick_float(point_at(v, i), other[i], max));
}

Cell point2d_of_pair(const Cell& p) {
  Cell c{T_point2d, f32_bits(static_cast<float>(pair_x(p))), f32_bits(static_cast<float>(pair_y(p))), 0};
  return c;
}

// The composite-with-scalar and composite-with-composite pairings, done in
// [v] (the composite, first argument). Answers false for any other
// pairing, which max and min then order as whole values.
bool combine(Cell& v, const Cell& w, bool max) {
  TypeId tv = type_of(v);
  TypeId tw = type_of(w);
  switch (tv) {
    case T_pair: {
      int32_t n;
      switch (tw) {
        case T_integer:
          n = integer::get(w);
          break;
        case T_float_: {
          double d = cell_float(w);
          if (!std::isfinite(d) || integer::double_out_of_range(d)) {
            v = point2d_of_pair(v);
            float f = static_cast<float>(d);
            float other[2] = {f, f};
            combine_point(v, 2, other, max);
            return true;
          }
          n = static_cast<int32_t>(d);
          break;
        }
        case T_pair:
          v.data2 = static_cast<uint32_t>(pick_int(pair_x(v), pair_x(w), max));
          v.data3 = static_cast<uint32_t>(pick_int(pair_y(v), pair_y(w), max));
          return true;
        case T_point2d: {
          v = point2d_of_pair(v);
          float other[2] = {point_at(w, 0), point_at(w, 1)};
          combine_point(v, 2, other, max);
          return true;
        }
        default:
          return false;
      }
      v.data2 = static_cast<uint32_t>(pick_int(pair_x(v), n, max));
      v.data3 = static_cast<uint32_t>(pick_int(pair_y(v), n, max));
      return true;
    }
    case T_point2d:
    case T_point3d: {
      int dims = tv == T_point2d ? 2 : 3;
      float other[3];
      if (tw == T_integer || tw == T_float_) {
        float f = tw == T_integer ? static_cast<float>(integer::get(w)) : static_cast<float>(cell_float(w));
        other[0] = other[1] = other[2] = f;
      } else if (tw == tv) {
        for (int i = 0; i < dims; ++i) other[i] = point_at(w, i);
      } else if (tv == T_point2d && tw == T_pair) {
        other[0] = static_cast<float>(pair_x(w));
        other[1] = static_cast<float>(pair_y(w));
      } else {
        return false;
      }
      combine_point(v, dims, other, max);
      return true;
    }
    case T_tuple: {
      int n = tuple_length(v);
      uint8_t* bytes = tuple_bytes(v);
      if (tw == T_integer || tw == T_float_) {
        int32_t k = tw == T_integer ? integer::get(w) : float_to_int(cell_float(w));
        uint8_t b = static_cast<uint8_t>(k < 0 ? 0 : k > 255 ? 255 : k);
        for (int i = 0; i < n; ++i) bytes[i] = max ? std::max(bytes[i], b) : std::min(bytes[i], b);
        return true;
      }
      if (tw == T_tuple && tuple_length(w) == n) {
        const uint8_t* other = tuple_bytes(w);
        for (int i = 0; i < n; ++i) bytes[i] = max ? std::max(bytes[i], other[i]) : std::min(bytes[i], other[i]);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

void max_min(bool max) {
  Cell* v1 = stack::arg(0);
  Cell* v2 = stack::arg(1);
  // A NaN meeting a number wins, whichever side it is on.
  if (is_float_nan(*v1) && type_class::any_number(type_of(*v2))) return;
  if (is_float_nan(*v2) && type_class::any_number(type_of(*v1))) {
    *v1 = *v2;
    return;
  }
  TypeId t1 = type_of(*v1);
  TypeId t2 = type_of(*v2);
  if ((t2 == T_pair || t2 == T_point2d || t2 == T_point3d || t2 == T_tuple) && (t1 == T_integer || t1 == T_float_))
    std::swap(*v1, *v2);
  if (combine(*v1, *v2, max)) return;
  bool less = actions::compare(v1, v2, kLesser);
  if (max ? less : !less) *v1 = *v2;
}

// ---- Number tests ---------------------------------------------------------------

// The sign of a number: -1, 0 or 1; 0 for NaN.
int sign_of(const Cell& v, const char* argument) {
  switch (type_of(v)) {
    case T_integer:
      return integer::sign(integer::get(v));
    case T_float_:
    case T_percent:
    case T_time: {
      double d = cell_float(v);
      return d > 0.0 ? 1 : d < 0.0 ? -1 : 0;
    }
    case T_money:
      return money_sign(v);
    default:
      refuse_argument(v, argument);
  }
}

bool is_zero(const Cell& v) {
  switch (type_of(v)) {
    case T_char_:
    case T_integer:
      return v.data2 == 0;
    case T_float_:
    case T_percent:
    case T_time:
      return cell_float(v) == 0.0;
    case T_pair:
      return pair_x(v) == 0 && pair_y(v) == 0;
    case T_point2d:
      return point_at(v, 0) == 0.0f && point_at(v, 1) == 0.0f;
    case T_point3d:
      return point_at(v, 0) == 0.0f && point_at(v, 1) == 0.0f && point_at(v, 2) == 0.0f;
    case T_tuple: {
      const uint8_t* bytes = tuple_bytes(v);
      for (int i = 0, n = tuple_length(v); i < n; ++i)
        if (bytes[i]) return false;
      return true;
    }
    case T_money:
      return money_is_zero(v);
    default:
      refuse_argument(v, "value");
  }
}

inline void set_logic(bool b) { *stack::arguments = cells::make_logic(b); }

}  // namespace

void equal_q(const int32_t*) { compare_native(kEqual); }
void not_equal_q(const int32_t*) { compare_native(kNotEqual); }
void strict_equal_q(const int32_t*) { compare_native(kStrictEqual); }
void lesser_q(const int32_t*) { compare_native(kLesser); }
void greater_q(const int32_t*) { compare_native(kGreater); }
void lesser_or_equal_q(const int32_t*) { compare_native(kLesserOrEqual); }
void greater_or_equal_q(const int32_t*) { compare_native(kGreaterOrEqual); }

void same_q(const int32_t*) { set_logic(same_values(stack::arg(0), stack::arg(1))); }

void not_(const int32_t*) {
  const Cell& v = *stack::arg(0);
  set_logic(has_type(v, T_none) || (has_type(v, T_logic) && v.data1 == 0));
}

void max(const int32_t*) { max_min(true); }
void min(const int32_t*) { max_min(false); }

void negative_q(const int32_t*) { set_logic(sign_of(*stack::arg(0), "number") < 0); }
void positive_q(const int32_t*) { set_logic(sign_of(*stack::arg(0), "number") > 0); }
void sign_q(const int32_t*) { *stack::arguments = cells::make_integer(sign_of(*stack::arg(0), "number")); }
void zero_q(const int32_t*) { set_logic(is_zero(*stack::arg(0))); }

void NaN_q(const int32_t*) {
  const Cell& v = *stack::arg(0);
  if (has_type(v, T_integer)) return set_logic(false);
  if (!type_class::any_float(type_of(v))) refuse_argument(v, "value");
  set_logic(std::isnan(cell_float(v)));
}

}  // namespace kiv::natives
