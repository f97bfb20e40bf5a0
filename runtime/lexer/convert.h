// The conversion scanners: numbers read straight out of the characters of
// a string! value, without the tokenizer, for the string conversions of
// integer!, float! and money!. Each takes the address of the first
// character, a count of characters and the string's unit (1, 2 or 4 bytes
// per character), and reports through [status]: left untouched on success,
// kBadText for text that is not a number, kOverflow for a number too large
// for its type.
//
// Only ASCII takes part in a number: a character above U+007F is bad text
// wherever it stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/core/cell.h"

namespace kiv::lexer {

inline constexpr int kBadText = -1;
inline constexpr int kOverflow = -2;

// Decimal text with an optional sign and "'" separators. A bad character
// ends the reading with kBadText and the value read so far; an overflow
// gives kOverflow and 0.
int32_t scan_integer(const uint8_t* p, uint32_t count, uint32_t unit, int* status);

// Float text: the float token syntax, "," taken as the decimal point, "'"
// separators skipped; at most 312 characters. A failure gives kBadText and
// NaN.
double scan_float(const uint8_t* p, uint32_t count, uint32_t unit, int* status);

// The parts of a money text, as money! builds its value from them: the
// sign, the currency code (empty or three letters) and the integer and
// fraction digits ("'" removed, leading zeros of the integer part kept).
struct MoneyText {
  bool negative = false;
  std::string code;
  std::string whole;
  std::string fraction;
};

// Reads "[+|-][CCC$]digits[.digits]" ("$" optional without a code) into
// [out]; answers false with kBadText for text of another shape and
// kOverflow for more than 17 significant integer digits.
bool scan_money_text(const uint8_t* p, uint32_t count, uint32_t unit, int* status, MoneyText* out);

// Builds a money! in [result] from scanned parts; answers false for a code
// that is not a known currency. Installed by money!.
using MoneyMaker = bool (*)(Cell* result, const MoneyText& text);
extern MoneyMaker money_maker;

// The money scanner proper: the money! in [result], or kBadText (also when
// the code is unknown or money! is not there to build it).
Cell* scan_money(const uint8_t* p, uint32_t count, uint32_t unit, int* status, Cell* result);

// The text-to-float conversion of the loaders on a copy of [start, end)
// without its "'" separators, times 10^[extra_exponent]; [*unread] gets
// the bytes that did not read as part of the number (0 on success).
double text_to_float_unquoted(const uint8_t* start, const uint8_t* end, int extra_exponent, uint32_t* unread);

// The scanners on a string-family value, from its head to its tail.
int32_t scan_integer(const Cell& text, int* status);
double scan_float(const Cell& text, int* status);

}  // namespace kiv::lexer
