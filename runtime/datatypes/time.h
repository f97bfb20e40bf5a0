// time!: a duration or time of day held as a count of seconds in a 64-bit
// float (negative times allowed, no range limit). A child of float!: it
// takes float!'s random, compare, absolute, negate and remainder, and has
// its own make/to, text form, fields (hour, minute, second), arithmetic
// entries, round and even?/odd?.
//
// A time! cell has the float! layout: header, an unused second word, the
// seconds in the third and fourth words.
//
// Fields of t seconds: hour = t / 3600 truncated toward zero (signed),
// minute = floor((|t| mod 3600) / 60) (0 to 59), second = t mod 60 with the
// sign of t. So t = hour x 3600 + sign(t) x minute x 60 + second, and the
// field setters rebuild t by that same rule.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::time {

// Constructors. push writes a fresh header; init_cell replaces only the
// type byte of [cell] (its flags stay); add_to_block takes the float's two
// 32-bit halves, high half first.
Cell* push(double seconds);
Cell* init_cell(double seconds, Cell* cell);
Cell* add_to_block(const Cell* block, uint32_t high, uint32_t low);
inline double get(const Cell& c) { return cell_float(c); }

// The hour field (raises script/type-limit beyond 32 bits) and the minute
// field; date! uses both.
int32_t hours(double seconds);
int32_t minutes(double seconds);

// Appends the text of a time: [-]h:mm:ss[.fraction], the seconds with at
// most 6 significant digits (their rounding carried into the minutes and
// hours); answers the limit less the characters appended.
int32_t form_into(double seconds, Cell* buffer, int32_t limit);

// The time! path step (hour 1, minute 2, second 3) on a cell holding
// seconds; date! forwards its time fields here.
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int index,
                bool case_sensitive, bool get, bool last, bool owner_check);

// The ownership table's report of a set-path change, null until installed:
// a time field set through a path, when asked to check its owner, tells the
// owner of the [series] holding the time that the item was changed ([index]
// the field, [part] 1, [value] the new time). A time held by an object
// fires the object's on-change* instead.
struct Hooks {
  void (*report_set_path)(const Cell* series, const Cell* value, int32_t index, int32_t part) = nullptr;
};
extern Hooks hooks;

}  // namespace kiv::time
