// money!: an exact decimal amount with 17 integer and 5 fraction digits,
// an optional currency, and arithmetic on decimal digits, so that sums of
// amounts never pick up binary rounding.
//
// A money! cell: the type id in the header with the sign in header bit 14
// (1 = negative); byte 4 holds the currency index (0 = none, else the
// 1-based position of the code in the currency list); bytes 5 to 15 hold
// 22 packed decimal digits, two per byte, high nibble first, the most
// significant digit in the high nibble of byte 5. Digits 1-17 are the
// integer part and 18-22 the fraction, so the magnitude is a 22-digit
// integer count of 10^-5 units. Zero may carry the sign bit (negating zero
// sets it); every rule that looks at the sign uses the signum, 0 for zero.
//
// The lexer packs money literals in this same layout (lexer/dates.cpp),
// and finds currency codes through currency_index_of_text.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/core/cell.h"

namespace kiv::money {

inline constexpr int kDigitCount = 22;
inline constexpr int kIntegerDigits = 17;
inline constexpr int kFractionDigits = 5;
inline constexpr int kDigitBytes = 11;
inline constexpr uint32_t kSignBit = 1u << 14;
// The currency index lives in one byte: the list keeps at most 255 codes.
inline constexpr int kMaxCurrencies = 255;

// The magnitude in 10^-5 units: below 10^22, so it always fits 74 bits.
using Magnitude = unsigned __int128;

// The fraction digits form shows (system/options/money-digits): 2 by
// default; mold/all and any value above 5 show all five, and a value
// below 1 shows none.
extern int digits_shown;

// ---- Cell fields -------------------------------------------------------------

inline bool sign_bit(const Cell& c) { return (c.header & kSignBit) != 0; }
inline int currency_of(const Cell& c) { return static_cast<int>(c.data1 & 0xFF); }
Magnitude magnitude(const Cell& c);
bool is_zero(const Cell& c);
// -1, 0 or 1.
int signum(const Cell& c);

// Writes a whole money! value into [cell]: a [magnitude] of 10^-5 units
// (below 10^22), the sign and the currency index.
Cell* init_cell(Cell* cell, bool negative, int currency, Magnitude magnitude);
// The Kivbin reader's constructor: the sign, the currency index and the
// 11 packed digit bytes as stored.
Cell* init_cell_packed(Cell* cell, bool negative, int currency, const uint8_t digits[kDigitBytes]);
Cell* push(bool negative, int currency, Magnitude magnitude);

// ---- Currencies ----------------------------------------------------------------

// The currency list as a block of code words. It is made on first use and
// lives as long as the process; the library can hand it out as
// system/locale/currencies/list, and adding to it adds currencies.
Cell* currency_list();
// The 1-based position of the word's symbol in the list (compared without
// regard to case), or -1.
int currency_index(uint32_t symbol);
// The same for a code given as text.
int currency_index_of_text(std::string_view code);
// The code word at a 1-based position, or none.
Cell currency_word(int index);
// Appends a code to the list; refuses a word already there or a 256th code
// (the index would not fit its byte). Answers the new index, or -1.
int add_currency(uint32_t symbol);

// ---- Conversions -----------------------------------------------------------------

// The value of integer text and fraction text ("'" skipped): at most 17
// integer digits, right-aligned; fraction digits beyond the fifth dropped.
// Answers false when an integer part has more than 17 significant digits.
bool make_from_parts(Cell* cell, bool negative, int currency, std::string_view integer, std::string_view fraction);
// Exact, including the most negative integer.
Cell make_from_integer(int32_t n);
// The shortest decimal text that reads back as [x], taken digit by digit.
// Infinities, NaN, |x| >= 1e17 and 0 < |x| < 1e-5 raise script/bad-make-arg
// (money! and x); with [strict] so does a text with more than 5 decimals,
// otherwise further decimals are dropped.
Cell make_from_float(double x, bool strict);
// The integer part, fraction dropped toward zero; false when it does not
// fit 32 bits.
bool to_integer(const Cell& money, int32_t* out);
// The amount as the double nearest to its full decimal text.
double to_float(const Cell& money);

// The text of the value: [-][CCC]$digits[.fraction]. [group] writes "'"
// between groups of three integer digits; [all] shows the five fraction
// digits, otherwise digits_shown rules. Answers the limit less the
// characters appended.
int32_t form_value(const Cell& money, Cell* buffer, int32_t limit, bool all, bool group);

// ---- Arithmetic and comparison -------------------------------------------------------

// Operation codes as integer!'s (0 add, 1 subtract, 2 multiply, 3 divide,
// 4 remainder), on the current frame's two arguments, one of them money!;
// the result replaces the first argument.
Cell* do_math(int op);
// The signed comparison of two money! values, currencies aside: -1, 0, 1.
int compare_amounts(const Cell& a, const Cell& b);

}  // namespace kiv::money
