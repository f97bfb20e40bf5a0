// The math natives: bit shifts, hexadecimal issues, trigonometry in
// degrees or radians, logarithms, exponent and square root, and the
// constructors of pairs, points and money.
//
// Floating point runs with every exception masked, so domain errors give
// NaN or infinities, never an error.
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/issue.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/natives_support.h"
#include "runtime/evaluator/refinements.h"
#include "runtime/core/stack.h"

namespace kiv::natives {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kE = 2.718281828459045;
// Sines and cosines below this magnitude (2^-52) are rounding noise of an
// exact zero.
constexpr double kZeroNoise = 2.220446049250313e-16;


// A numeric argument as a double: integer!, float! or percent!.
double float_arg(const Cell& v, const char* argument) {
  switch (type_of(v)) {
    case T_integer:
      return static_cast<double>(integer::get(v));
    case T_float_:
    case T_percent:
      return cell_float(v);
    default:
      refuse_argument(v, argument);
  }
}

inline void set_float_result(double d) { *stack::arguments = cells::make_float(d); }

// Folds an angle in degrees into the range where the function is computed
// most exactly, and converts it to radians.
enum class Fold { kTangent, kCosine, kSine };
double fold_degrees(double x, Fold mode) {
  x = std::fmod(x, 360.0);
  if (x > 180.0 || x < -180.0) x = x >= 0.0 ? x - 360.0 : x + 360.0;
  if (x > 90.0 || x < -90.0) {
    if (mode == Fold::kTangent) x = x >= 0.0 ? x - 180.0 : x + 180.0;
    else if (mode == Fold::kSine) x = x >= 0.0 ? 180.0 - x : -180.0 - x;
  }
  return x * kPi / 180.0;
}

// The trigonometric natives share their one refinement, /radians.
using Radians = native_refs::sine;
static_assert(refinement_check::same_position(native_refs::cosine::kRadians, Radians::kRadians));
static_assert(refinement_check::same_position(native_refs::arcsine::kRadians, Radians::kRadians));
static_assert(refinement_check::same_position(native_refs::arccosine::kRadians, Radians::kRadians));
static_assert(refinement_check::same_position(native_refs::arctangent::kRadians, Radians::kRadians));

void sine_cosine(const int32_t* refinements, bool sine) {
  double x = float_arg(*stack::arg(0), "angle");
  double r = used(refinements, Radians::kRadians) ? x : fold_degrees(x, sine ? Fold::kSine : Fold::kCosine);
  double v = sine ? std::sin(r) : std::cos(r);
  set_float_result(std::fabs(v) < kZeroNoise ? 0.0 : v);
}

// arcsine, arccosine and arctangent: in degrees unless /radians.
void arc(const int32_t* refinements, double (*fn)(double), const char* argument) {
  double r = fn(float_arg(*stack::arg(0), argument));
  set_float_result(used(refinements, Radians::kRadians) ? r : r * 180.0 / kPi);
}

// The single-precision coordinate of a point.
uint32_t f32_bits(double d) {
  float f = static_cast<float>(d);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// A pair coordinate: an integer! as it is, a float! truncated toward zero.
int32_t pair_coordinate(const Cell& v, const char* argument) {
  if (has_type(v, T_integer)) return integer::get(v);
  if (!has_type(v, T_float_)) refuse_argument(v, argument);
  double d = cell_float(v);
  if (!std::isfinite(d)) fire(Err::script_invalid_arg, v);
  if (integer::double_out_of_range(d)) fire(Err::script_type_limit, cells::make_datatype(T_integer));
  return static_cast<int32_t>(d);
}

double point_coordinate(const Cell& v, const char* argument) {
  if (has_type(v, T_integer)) return integer::get(v);
  if (!has_type(v, T_float_)) refuse_argument(v, argument);
  return cell_float(v);
}

}  // namespace

void shift(const int32_t* refinements) {
  using R = native_refs::shift;
  int32_t data = integer::get(*stack::arg(0));
  int32_t bits = integer::get(*stack::arg(1));
  uint32_t n = bits < 0 ? 0 : static_cast<uint32_t>(bits);
  int32_t r;
  if (used(refinements, R::kLeft)) r = n > 31 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(data) << n);
  else if (used(refinements, R::kLogical)) r = n > 31 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(data) >> n);
  else r = n > 31 ? (data < 0 ? -1 : 0) : data >> n;
  *stack::arguments = cells::make_integer(r);
}

void to_hex(const int32_t* refinements) {
  using R = native_refs::to_hex;
  std::string_view digits = string::int_to_hex(integer::get(*stack::arg(0)), false);
  if (used(refinements, R::kSize)) {
    const Cell& size = *stack::arg(refinements[R::kSize]);
    int32_t length = integer::get(size);
    if (length <= 0) fire(Err::script_invalid_arg, size);
    if (length < 8) digits.remove_prefix(8 - static_cast<size_t>(length));
  }
  issue::init_cell(stack::arguments, digits);
}

void sine(const int32_t* refinements) { sine_cosine(refinements, true); }
void cosine(const int32_t* refinements) { sine_cosine(refinements, false); }

void tangent(const int32_t* refinements) {
  using R = native_refs::tangent;
  double x = float_arg(*stack::arg(0), "angle");
  double r = used(refinements, R::kRadians) ? x : fold_degrees(x, Fold::kTangent);
  double v;
  if (r == kPi / 2) v = std::numeric_limits<double>::infinity();
  else if (r == -kPi / 2) v = -std::numeric_limits<double>::infinity();
  else v = std::tan(r);
  set_float_result(v);
}

void arcsine(const int32_t* refinements) { arc(refinements, [](double x) { return std::asin(x); }, "sine"); }
void arccosine(const int32_t* refinements) { arc(refinements, [](double x) { return std::acos(x); }, "cosine"); }
void arctangent(const int32_t* refinements) { arc(refinements, [](double x) { return std::atan(x); }, "tangent"); }

void arctangent2(const int32_t* refinements) {
  using R = native_refs::arctangent2;
  double y = float_arg(*stack::arg(0), "y");
  double x = float_arg(*stack::arg(1), "x");
  double factor = 180.0 / kPi;
  double r = std::atan2(y, x);
  set_float_result(used(refinements, R::kRadians) ? r : r * factor);
}

void log_2(const int32_t*) { set_float_result(std::log(float_arg(*stack::arg(0), "value")) / kLn2); }
void log_10(const int32_t*) { set_float_result(std::log10(float_arg(*stack::arg(0), "value"))); }
void log_e(const int32_t*) { set_float_result(std::log(float_arg(*stack::arg(0), "value"))); }
// A power of e rather than a dedicated exponential, so results match
// those of the power action.
void exp(const int32_t*) { set_float_result(std::pow(kE, float_arg(*stack::arg(0), "value"))); }
void square_root(const int32_t*) { set_float_result(std::sqrt(float_arg(*stack::arg(0), "value"))); }

void as_pair(const int32_t*) {
  int32_t x = pair_coordinate(*stack::arg(0), "x");
  int32_t y = pair_coordinate(*stack::arg(1), "y");
  *stack::arguments = Cell{T_pair, 0, static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
}

void as_point2D(const int32_t*) {
  double x = point_coordinate(*stack::arg(0), "x");
  double y = point_coordinate(*stack::arg(1), "y");
  *stack::arguments = Cell{T_point2d, f32_bits(x), f32_bits(y), 0};
}

void as_point3D(const int32_t*) {
  double x = point_coordinate(*stack::arg(0), "x");
  double y = point_coordinate(*stack::arg(1), "y");
  double z = point_coordinate(*stack::arg(2), "z");
  *stack::arguments = Cell{T_point3d, f32_bits(x), f32_bits(y), f32_bits(z)};
}

void as_money(const int32_t*) {
  if (!type_hooks.as_money) fire(Err::internal_not_done);
  type_hooks.as_money();
}

}  // namespace kiv::natives
