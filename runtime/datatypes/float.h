// float! and percent!: the IEEE-754 double of the language, and the same
// value shown as a percentage (50% is stored as 0.5). Both use the float
// cell layout: the header, an unused second word, the double in the third
// and fourth words (low word first).
//
// Besides the two datatypes this unit holds the services that other
// numeric types share: the one formatter of doubles into text (float!,
// percent!, time! seconds, vector! elements, point components), the
// near-equality of doubles, and the arithmetic core that time! and
// integer! hand their float operations to.
//
// Floating point runs with every exception masked: division by zero,
// overflow and invalid operations give infinities and NaN, never errors,
// unless a rule below says otherwise.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::float_ {

// Set from system/options/float: pretty? drives the formatter's fix-ups
// (on by default); full? is kept for the options handler and read by no
// float action.
extern int pretty_print;
extern int full_support;

// The text kinds of the formatter. The percent kinds take the value
// already multiplied by 100.
enum FormatKind : int {
  kFloat32 = 0,         // a 32-bit float element
  kFloat = 1,           // float!
  kPercent32 = 2,       // a 32-bit percent element
  kPercent = 3,         // percent!
  kTimeSeconds = 4,     // the seconds of a time!
  kPointComponent = 5,  // a point2D!/point3D! coordinate
};

// The text of [x] in [kind]: "1.#INF", "-1.#INF" or "1.#NaN" for the
// special values (never with "%"); otherwise printf-style text with the
// pretty-print fix-ups (a tiny magnitude prints as zero, a text that ends in
// a run of 0s or 9s is printed again with fewer digits, the exponent loses
// its "+" and leading zeros, ".0" is added to float kinds without a point,
// "%" to the percent kinds). Valid until the next call.
const char* format(double x, int kind);

// Constructors. push/set_result/add_to_block write a fresh header;
// init_cell replaces only the type byte of [cell] (its flags stay).
Cell* push(double d);
Cell* push64(uint32_t low, uint32_t high);
Cell* set_result(double d);
Cell* init_cell(Cell* cell, double d);
Cell* add_to_block(const Cell* block, double d);
inline double get(const Cell& c) { return cell_float(c); }

// The double with its sign bit cleared.
double abs(double d);
// Adds the largest double below 0.5 and truncates toward zero; a value
// that does not fit 32 bits raises script/type-limit.
int32_t round_to_integer(double d);
// [d] truncated toward zero; NaN, infinities and values outside the 32-bit
// range raise script/type-limit naming integer!.
int32_t to_int32(double d);

bool nan_bits(double d);  // exponent all ones, mantissa not zero
bool nan32(float f);
bool nan_or_inf(double d);

// The arithmetic of two doubles: operator 0 add, 1 subtract, 2 multiply,
// 3 divide, 4 remainder (fmod, except that an infinite divisor leaves a
// finite dividend unchanged).
double apply_op(double x, double y, int op);

// The arithmetic core on the current frame's two arguments; the left one
// is float!, percent!, time! or integer!. The result replaces the first
// argument: time! when an operand is time!, else percent! when the left
// one is percent!, else float!.
Cell* do_math(int op);

// Equality within ten units in the last place, or within 2^-52 absolute;
// NaN equals nothing. The 32-bit form serves point components.
bool near_equal(double a, double b);
bool near_equal32(float a, float b);

// A random double between 0 and [limit] (same sign), from the generator or
// from the secure source.
double random_value(double limit, bool secure);

// The form and mold of float! (also used by values that hold a float).
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
             int32_t indent);

// Services of money!, null until money! installs them. Without them a
// money! operand is refused (make/to) or not comparable (compare).
struct Hooks {
  // The money's value as a double (its decimal text read back).
  double (*money_to_float)(const Cell& money) = nullptr;
  // Compares [value] with a money! by money! rules, the double converted
  // strictly; answers -1, 0, 1 or -2.
  int32_t (*money_compare_float)(double value, Cell* money, int op) = nullptr;
};
extern Hooks hooks;

}  // namespace kiv::float_

namespace kiv::percent {

// percent! constructors and getter: the same layout as float!, type 38.
Cell* push(double fraction);
Cell* set_result(double fraction);
Cell* init_cell(Cell* cell, double fraction);
Cell* add_to_block(const Cell* block, double fraction);
inline double get(const Cell& c) { return cell_float(c); }

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit);

}  // namespace kiv::percent
