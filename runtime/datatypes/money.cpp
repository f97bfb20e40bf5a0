/*
 * Implements money! amounts as 22 packed decimal digits counting 10^-5 units, plus a sign bit and
 * a one-byte currency index. Arithmetic, comparison, rounding and text all unpack the digits into
 * a 128-bit Magnitude, work on that, and write back through init_cell, which rebuilds the packed
 * bytes. Currency codes live in one process-wide block, built lazily by currency_list and kept as
 * a collector root. Stored indexes are 1-based positions in that block, so the order of
 * kCurrencyCodes fixes what every stored index means. init_type registers the action handlers and
 * installs the hooks through which integer!, float!, natives and the lexer reach this code.
 */
#include "runtime/datatypes/money.h"

#include <cmath>
#include <cstring>
#include <string>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/float.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/natives_support.h"
#include "runtime/evaluator/random.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/convert.h"
#include "runtime/base/float_text.h"

namespace kiv::money {

// form_value reads this on every form and mold. Values above kFractionDigits are capped to five
// there, and values below 1 suppress the point entirely.
int digits_shown = 2;

namespace {

// 10^n for n up to 38.
constexpr Magnitude power10(int n) {
  Magnitude p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}
// 10^22. store_signed, product, quotient and round all raise overflow at or above it, because such
// a magnitude would need an 18th integer digit.
constexpr Magnitude kLimit = power10(kDigitCount);      // every magnitude lies below it
// Multiplying by it moves a whole number into 10^-5 units, so 3 becomes 300000.
constexpr Magnitude kUnit = power10(kFractionDigits);   // $1
// The largest fraction from_block accepts as its last item: five digits of 10^-5 units, so [1
// 99999] is $1.99999.
constexpr int kLargestBlockFraction = 99999;

// The currency codes the list starts with, in the order that fixes their
// stored indexes.
constexpr const char* kCurrencyCodes[] = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT", "BTC", "BGN", "BHD",
    "BIF", "BMD", "BND", "BOB", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD", "CAD", "CDF", "CHF", "CKD", "CLP", "CNY",
    "COP", "CRC", "CUC", "CUP", "CVE", "CZK", "DJF", "DKK", "DOP", "DZD", "EGP", "ERN", "ETB", "ETH", "EUR", "FJD",
    "FKP", "FOK", "GBP", "GEL", "GGP", "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HRK", "HTG", "HUF",
    "IDR", "ILS", "IMP", "INR", "IQD", "IRR", "ISK", "JEP", "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KID", "KMF",
    "KPW", "KRW", "KWD", "KYD", "KZT", "LAK", "LBP", "LKR", "LRD", "LSL", "LYD", "MAD", "MDL", "MGA", "MKD", "MMK",
    "MNT", "MOP", "MRU", "MUR", "MVR", "MWK", "MXN", "MYR", "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD", "OMR",
    "PAB", "PEN", "PGK", "PHP", "PKR", "PLN", "PND", "PRB", "PYG", "QAR", "KIV", "RON", "RSD", "RUB", "RWF", "SAR",
    "SBD", "SCR", "SDG", "SEK", "SGD", "SHP", "SLL", "SLS", "SOS", "SRD", "SSP", "STN", "SYP", "SZL", "THB", "TJS",
    "TMT", "TND", "TOP", "TRY", "TTD", "TVD", "TWD", "TZS", "UAH", "UGX", "USD", "UYU", "UZS", "VES", "VND", "VUV",
    "WST", "CFA", "XAF", "XCD", "XOF", "CFP", "XPF", "YER", "ZAR", "ZMW"};
// Inserting or removing a code here shifts every later index already stored in money cells, so the
// initial count is pinned at compile time.
static_assert(sizeof(kCurrencyCodes) / sizeof(kCurrencyCodes[0]) == 170, "the list starts with 170 codes");

// The list block, made on first use; a collector root from then on.
Cell g_currencies{T_none, 0, 0, 0};

// Views the cell as raw bytes: byte 4 is the currency index and bytes 5 to 15 are the packed
// digits, laid out as the header describes.
inline uint8_t* bytes_of(Cell& c) { return reinterpret_cast<uint8_t*>(&c); }
inline const uint8_t* bytes_of(const Cell& c) { return reinterpret_cast<const uint8_t*>(&c); }

// The money! datatype value used as the subject of type-limit and make errors.
Cell money_type() { return cells::make_datatype(T_money); }

// Raised whenever a result would reach kLimit, that is, need an 18th integer digit.
[[noreturn]] void overflow() { fire(Err::script_type_limit, money_type()); }

[[noreturn]] void invalid_type(TypeId t) { fire(Err::script_invalid_type, cells::make_datatype(t)); }

// The word of the function being run, for error reports; [fallback] when
// the frame has no name.
Cell function_word(const char* fallback) {
  uint32_t name = stack::function_name();
  // A zero name id means the frame has no name, so the fallback word is loaded from its text
  // instead.
  return name ? word::make_global(name) : word::load(fallback);
}

// The 22 digits of a magnitude, most significant first.
void unpack(Magnitude m, uint8_t digits[kDigitCount]) {
  // Fills from the last slot backward, so digits[0] ends up most significant. For m = 123456,
  // slots 16 to 21 get 1,2,3,4,5,6 and the rest stay 0, which reads as $1.23456.
  for (int i = kDigitCount - 1; i >= 0; --i) {
    digits[i] = static_cast<uint8_t>(m % 10);
    m /= 10;
  }
}

// Inverse of unpack: folds the 22 digits back into a magnitude, most significant first.
Magnitude pack(const uint8_t digits[kDigitCount]) {
  Magnitude m = 0;
  for (int i = 0; i < kDigitCount; ++i) m = m * 10 + digits[i];
  return m;
}

// The value with a sign: magnitudes stay below 10^22, so sums and
// differences of two of them fit easily.
using Signed = __int128;
// Lifts a cell to a signed 128-bit value so that add and subtract can cross zero. A zero carrying
// the sign bit becomes plain 0.
inline Signed signed_of(const Cell& c) {
  Signed m = static_cast<Signed>(magnitude(c));
  return sign_bit(c) ? -m : m;
}

// Writes a signed result, refusing 18 integer digits. A zero result is
// positive.
Cell* store_signed(Cell* cell, Signed v, int currency) {
  // An absolute value at or above 10^22 raises overflow instead of losing its top digit; the sign
  // is passed to init_cell separately.
  Magnitude m = static_cast<Magnitude>(v < 0 ? -v : v);
  if (m >= kLimit) overflow();
  return init_cell(cell, v < 0, currency, m);
}

}  // namespace

// ---- Cell fields -------------------------------------------------------------------

Magnitude magnitude(const Cell& c) {
  // Each byte holds two BCD nibbles, so the loop multiplies by 100 per byte. Final bytes 0x12 0x34
  // end the value in ...1234.
  const uint8_t* b = bytes_of(c) + 5;
  Magnitude m = 0;
  for (int i = 0; i < kDigitBytes; ++i) m = m * 100 + (b[i] >> 4) * 10 + (b[i] & 0x0F);
  return m;
}

bool is_zero(const Cell& c) {
  // Tests the packed bytes without decoding them and ignores the sign bit, so a negated zero still
  // counts as zero.
  const uint8_t* b = bytes_of(c) + 5;
  for (int i = 0; i < kDigitBytes; ++i)
    if (b[i]) return false;
  return true;
}

// The sign bit alone is not trusted: a zero carrying it still answers 0.
int signum(const Cell& c) { return is_zero(c) ? 0 : sign_bit(c) ? -1 : 1; }

Cell* init_cell(Cell* cell, bool negative, int currency, Magnitude m) {
  // Builds the whole cell locally and assigns it in one step. The data words start at zero, and
  // the sign bit is dropped when m is zero.
  Cell c{static_cast<uint32_t>(T_money) | (negative && m != 0 ? kSignBit : 0u), 0, 0, 0};
  uint8_t* b = bytes_of(c);
  // Only the low byte is kept; kMaxCurrencies keeps list indexes within it.
  b[4] = static_cast<uint8_t>(currency);
  // Writes byte pairs from the least significant end, so m = 1234 sets byte 15 to 0x34 and byte 14
  // to 0x12. Digits beyond the 22nd are never written, which is why callers check kLimit first.
  for (int i = kDigitBytes - 1; i >= 0; --i) {
    uint8_t low = static_cast<uint8_t>(m % 10);
    m /= 10;
    uint8_t high = static_cast<uint8_t>(m % 10);
    m /= 10;
    b[5 + i] = static_cast<uint8_t>(high << 4 | low);
  }
  *cell = c;
  return cell;
}

Cell* init_cell_packed(Cell* cell, bool negative, int currency, const uint8_t digits[kDigitBytes]) {
  // Unlike init_cell, this keeps the sign bit even on a zero amount and does not look at the
  // bytes, so they must already be packed decimal.
  Cell c{static_cast<uint32_t>(T_money) | (negative ? kSignBit : 0u), 0, 0, 0};
  uint8_t* b = bytes_of(c);
  b[4] = static_cast<uint8_t>(currency);
  std::memcpy(b + 5, digits, kDigitBytes);
  *cell = c;
  return cell;
}

// Pushes a fresh stack cell and fills it in place.
Cell* push(bool negative, int currency, Magnitude m) { return init_cell(stack::push_cell(), negative, currency, m); }

// ---- Currencies ------------------------------------------------------------------------

Cell* currency_list() {
  // Every call after the first finds the block already built and returns it unchanged.
  if (has_type(g_currencies, T_block)) return &g_currencies;
  // Rooted before the allocations below, so once set, the block is kept through any collection
  // those allocations start.
  collector::add_root_cell(&g_currencies);
  constexpr uint32_t n = sizeof(kCurrencyCodes) / sizeof(kCurrencyCodes[0]);
  // Room for the initial codes is allocated up front; add_currency later appends to this same
  // block.
  set_series(g_currencies, T_block, memory::alloc_cells(n + 1), 0);
  // Each code becomes a word in order, so kCurrencyCodes[0] gets index 1.
  for (const char* code : kCurrencyCodes) word::add_to_block(&g_currencies, symbol::make(code));
  return &g_currencies;
}

namespace {

// The list's words: re-read after anything that may allocate.
const Cell* list_words(uint32_t* count) {
  Cell* list = currency_list();
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*list));
  // A negative head is read as 0, and a head past the end gives a count of 0. The returned pointer
  // aims into the series buffer, which is why callers must re-read it after any allocation.
  int32_t head = series_head(*list) < 0 ? 0 : series_head(*list);
  uint32_t length = b->length();
  *count = length > static_cast<uint32_t>(head) ? length - static_cast<uint32_t>(head) : 0;
  return reinterpret_cast<const Cell*>(b->head_ptr()) + head;
}

bool same_text_folded(std::string_view a, std::string_view b) {
  // ASCII-only case folding: lowercase letters are shifted to uppercase, so "usd" matches "USD";
  // every other byte must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

int currency_index(uint32_t symbol_id) {
  // Both the argument and each list word are resolved before comparing, so only canonical ids are
  // compared.
  uint32_t canonical = symbol::resolve(symbol_id);
  uint32_t n;
  const Cell* words = list_words(&n);
  // Scans at most kMaxCurrencies entries so that any answer fits the one-byte index. Items that
  // are not words are skipped, and the first match wins.
  for (uint32_t i = 0; i < n && i < kMaxCurrencies; ++i)
    if (word::any_word_type(type_of(words[i])) && symbol::resolve(word::symbol_of(words[i])) == canonical)
      return static_cast<int>(i) + 1;
  return -1;
}

int currency_index_of_text(std::string_view code) {
  uint32_t n;
  const Cell* words = list_words(&n);
  // The same scan, matched on text, for callers that hold a code but no symbol, such as
  // lexer_maker.
  for (uint32_t i = 0; i < n && i < kMaxCurrencies; ++i)
    if (word::any_word_type(type_of(words[i])) &&
        same_text_folded(symbol::name_view(word::symbol_of(words[i])), code))
      return static_cast<int>(i) + 1;
  return -1;
}

Cell currency_word(int index) {
  uint32_t n;
  const Cell* words = list_words(&n);
  // Index 0 (no currency) and anything past the end give none; push_field passes that through as
  // the code of an amount with no currency.
  if (index < 1 || static_cast<uint32_t>(index) > n) return cells::none_value;
  return words[index - 1];
}

int add_currency(uint32_t symbol_id) {
  // A duplicate is refused before the size check.
  if (currency_index(symbol_id) > 0) return -1;
  uint32_t n;
  // Called only for its count. The pointer is discarded because add_to_block may allocate.
  list_words(&n);
  // A 256th code could not be stored in byte 4.
  if (n >= kMaxCurrencies) return -1;
  word::add_to_block(currency_list(), symbol_id);
  // The answer is n + 1, the position the appended word takes.
  return static_cast<int>(n) + 1;
}

// ---- Conversions ----------------------------------------------------------------------

bool make_from_parts(Cell* cell, bool negative, int currency, std::string_view integer, std::string_view fraction) {
  Magnitude whole = 0;
  int significant = 0;
  for (char ch : integer) {
    // Digit-group separators are skipped in both parts.
    if (ch == '\'') continue;
    // Leading zeros are not counted, so a long run of zeros before "1" still fits the 17-digit
    // limit.
    if (significant == 0 && ch == '0') continue;
    // An 18th significant digit refuses the text before whole can reach 10^17.
    if (++significant > kIntegerDigits) return false;
    whole = whole * 10 + static_cast<unsigned>(ch - '0');
  }
  Magnitude part = 0;
  int taken = 0;
  for (char ch : fraction) {
    if (ch == '\'') continue;
    // Fraction digits beyond the fifth are cut, not rounded: ".123456" keeps 12345.
    if (taken == kFractionDigits) break;
    part = part * 10 + static_cast<unsigned>(ch - '0');
    ++taken;
  }
  // Right-pads to five digits, so ".5" becomes 50000, half a unit.
  for (; taken < kFractionDigits; ++taken) part *= 10;
  // whole stays below 10^17 and part below 10^5, so whole·10^5 + part stays below kLimit.
  init_cell(cell, negative, currency, whole * kUnit + part);
  return true;
}

Cell make_from_integer(int32_t n) {
  Cell c;
  // Widened to 64 bits so that negating INT32_MIN is exact: -2147483648 becomes magnitude
  // 214748364800000.
  int64_t v = n;
  init_cell(&c, v < 0, 0, static_cast<Magnitude>(v < 0 ? -v : v) * kUnit);
  return c;
}

Cell make_from_float(double x, bool strict) {
  double a = std::fabs(x);
  // Matches float_in_range. At or above 1e17 a value would need an 18th integer digit, and a
  // nonzero value below 1e-5 holds no whole unit.
  if (!std::isfinite(x) || a >= 1e17 || (a != 0 && a < 1e-5))
    fire(Err::script_bad_make_arg, money_type(), cells::make_float(x));
  Cell c;
  // Zero, including -0.0, returns a positive zero before the digit routine runs.
  if (a == 0) {
    init_cell(&c, false, 0, 0);
    return c;
  }
  // The shortest text that reads back as x: the decimal the user wrote,
  // not the binary value's 17-digit expansion.
  float_text::TextBuffer buffer;
  float_text::Digits d = float_text::float_to_digits(x, 0, true, buffer);
  std::string integer, fraction;
  // d.point is where the decimal point falls within d.digits: digits before it are integer digits
  // and digits after it are fraction digits.
  int n = static_cast<int>(d.digits.size());
  for (int i = 0; i < n; ++i) {
    if (i < d.point) integer += d.digits[static_cast<size_t>(i)];
    else fraction += d.digits[static_cast<size_t>(i)];
  }
  // Pads when the point lies past the last digit: digits "15" with point 4 give integer "1500".
  for (int i = n; i < d.point; ++i) integer += '0';
  // A negative point puts zeros right after the decimal point: digits "12" with point -3 give
  // fraction "00012", which is 12 units.
  if (d.point < 0) fraction.insert(0, static_cast<size_t>(-d.point), '0');
  // With strict, a sixth decimal such as 1.000001 raises; otherwise make_from_parts cuts it.
  if (strict && fraction.size() > static_cast<size_t>(kFractionDigits))
    fire(Err::script_bad_make_arg, money_type(), cells::make_float(x));
  // After the range test the integer text has at most 17 digits, so this call cannot refuse, and
  // its answer is not needed.
  make_from_parts(&c, x < 0, 0, integer, fraction);
  return c;
}

bool to_integer(const Cell& money, int32_t* out) {
  // Integer division drops the fraction and the sign is applied afterwards, so -$1.9 gives -1,
  // toward zero.
  Signed v = static_cast<Signed>(magnitude(money) / kUnit);
  if (sign_bit(money)) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

namespace {

// The amount's digits without grouping, all five decimals: "III.FFFFF".
std::string plain_text(Magnitude m) {
  uint8_t digits[kDigitCount];
  unpack(m, digits);
  std::string text;
  // Keeps at least one integer digit, so $0.5 reads "0.50000".
  int first = 0;
  while (first < kIntegerDigits - 1 && digits[first] == 0) ++first;
  for (int i = first; i < kIntegerDigits; ++i) text += static_cast<char>('0' + digits[i]);
  text += '.';
  for (int i = kIntegerDigits; i < kDigitCount; ++i) text += static_cast<char>('0' + digits[i]);
  return text;
}

}  // namespace

double to_float(const Cell& money) {
  // Zero returns early, so a negated zero gives +0.0.
  if (is_zero(money)) return 0.0;
  // The text is plain digits with one point, so the reader should consume all of it. Any unread
  // rest raises bad-make-arg against float!.
  std::string text = plain_text(magnitude(money));
  float_text::ReadResult r = float_text::text_to_float(text);
  if (r.unread != 0) fire(Err::script_bad_make_arg, cells::make_datatype(T_float_), money);
  return sign_bit(money) ? -r.value : r.value;
}

// ---- Text form --------------------------------------------------------------------------

int32_t form_value(const Cell& money, Cell* buffer, int32_t limit, bool all, bool group) {
  std::string text;
  // Uses signum, so a zero carrying the sign bit prints without "-".
  if (signum(money) < 0) text += '-';
  // A currency index with no word at that position adds no code, leaving the bare "$".
  if (int currency = currency_of(money)) {
    Cell code = currency_word(currency);
    if (word::any_word_type(type_of(code))) text += symbol::name_view(word::symbol_of(code));
  }
  text += '$';
  uint8_t digits[kDigitCount];
  unpack(magnitude(money), digits);
  // Unlike plain_text, this may skip all 17 integer digits; that case prints a single "0".
  int first = 0;
  while (first < kIntegerDigits && digits[first] == 0) ++first;
  if (first == kIntegerDigits) {
    text += '0';
  } else {
    for (int i = first; i < kIntegerDigits; ++i) {
      text += static_cast<char>('0' + digits[i]);
      // Digit i + 1 is followed by a separator when a multiple of three
      // digits remains.
      int remaining = kIntegerDigits - 1 - i;
      // For 1234567, six digits remain after the "1" and three after the "4", giving 1'234'567.
      if (group && remaining > 0 && remaining % 3 == 0) text += '\'';
    }
  }
  int shown = digits_shown;
  // Fraction digits are truncated, never rounded, so $1.239 shows as $1.23 under the default of 2.
  if (all || shown > kFractionDigits) shown = kFractionDigits;
  // A setting of 0 or below writes no point at all.
  if (shown >= 1) {
    text += '.';
    for (int i = 0; i < shown; ++i) text += static_cast<char>('0' + digits[kIntegerDigits + i]);
  }
  string::append_text(buffer, text);
  // Counts every appended character, including the sign and the code, against the caller's limit.
  return limit - static_cast<int32_t>(text.size());
}

namespace {

// form always groups the integer digits, while mold never does and passes its all flag through.
int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) { return form_value(*value, buffer, limit, false, true); }

int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell*, int32_t limit, int32_t) {
  return form_value(*value, buffer, limit, all, false);
}

}  // namespace

// ---- Arithmetic ---------------------------------------------------------------------------

int compare_amounts(const Cell& a, const Cell& b) {
  // Currency indexes play no part here; compare_money checks them before calling this.
  Signed x = signed_of(a), y = signed_of(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

namespace {

// An arithmetic operand as money!: integers exactly, floats and percents
// with their decimals beyond the fifth dropped.
Cell operand(const Cell& v) {
  // Integers convert exactly. Floats and percents take the non-strict path, so extra decimals are
  // cut rather than refused. Only money operands carry a currency.
  switch (type_of(v)) {
    case T_money: return v;
    case T_integer: return make_from_integer(integer::get(v));
    case T_float_:
    case T_percent: return make_from_float(cell_float(v), false);
    default: invalid_type(type_of(v));
  }
}

Magnitude product(Magnitude a, Magnitude b) {
  // Zero returns before the digit count, so zero times anything is zero without overflow.
  if (a == 0 || b == 0) return 0;
  // Operands of more than 28 digits together cannot give fewer than 23
  // result digits; below that the product fits 128 bits.
  auto digits = [](Magnitude m) {
    int n = 0;
    while (m) m /= 10, ++n;
    return n;
  };
  // For example, $1'000'000'000 squared has 15 + 15 digits, above 28, and is refused; its product
  // of 10^23 units would need 24 digits anyway.
  if (digits(a) + digits(b) > kDigitCount + 6) overflow();
  // The raw product counts 10^-10 units, and dividing by kUnit truncates it back to 10^-5 units.
  // $1.5 × $0.00003 is 150000 × 3 = 450000, / 100000 = 4 units, $0.00004.
  Magnitude p = a * b / kUnit;
  // A nonzero product that truncates to no units is refused, just like one that reaches kLimit.
  if (p >= kLimit || p == 0) overflow();
  return p;
}

Magnitude quotient(Magnitude a, Magnitude b) {
  // A zero divisor raises first, even when the dividend is zero.
  if (b == 0) fire(Err::math_zero_divide);
  if (a == 0) return 0;
  // a < 10^22, so a x 10^5 fits 128 bits.
  Magnitude q = a * kUnit / b;
  // The dividend is scaled before dividing, so the quotient keeps five truncated decimals: $1 / $3
  // is 100000·100000 / 300000 = 33333, $0.33333. As with product, a quotient under one unit is
  // refused.
  if (q >= kLimit || q == 0) overflow();
  return q;
}

}  // namespace

Cell* do_math(int op) {
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  TypeId lt = type_of(*left);
  TypeId rt = type_of(*right);
  // Two money! operands may be added, subtracted, divided or take a remainder, but not multiplied.
  if (lt == T_money && rt == T_money && op == integer::kMultiply) invalid_type(lt);
  // Division and remainder need money on the left, so 10 / $2 is refused.
  if (lt != T_money && (op == integer::kDivide || op == integer::kRemainder)) invalid_type(lt);
  Cell a = operand(*left);
  Cell b = operand(*right);
  int ca = currency_of(a), cb = currency_of(b);
  // Currencies must match only when both are set. Otherwise the result takes whichever is set, the
  // right one first.
  if (ca && cb && ca != cb) fire(Err::script_wrong_denom, *left, *right);
  int currency = cb ? cb : ca;
  // For multiply and divide the sign is the exclusive or of the operand signs. init_cell drops it
  // again when the magnitude is zero.
  bool negative = sign_bit(a) != sign_bit(b);
  switch (op) {
    // Add and subtract use signed sums, so $1 - $3 gives -$2 from the arithmetic itself rather
    // than from a sign flag.
    case integer::kAdd: return store_signed(left, signed_of(a) + signed_of(b), currency);
    case integer::kSubtract: return store_signed(left, signed_of(a) - signed_of(b), currency);
    case integer::kMultiply: return init_cell(left, negative, currency, product(magnitude(a), magnitude(b)));
    case integer::kDivide: {
      Magnitude q = quotient(magnitude(a), magnitude(b));
      // money / money answers a float!. The quotient is built without a currency and converted, so
      // $3 / $2 is 300000·100000 / 200000 = 150000, giving 1.5.
      if (rt == T_money && lt == T_money) {
        Cell r;
        init_cell(&r, negative, 0, q);
        *left = cells::make_float(to_float(r));
        return left;
      }
      return init_cell(left, negative, currency, q);
    }
    case integer::kRemainder: {
      if (is_zero(b)) fire(Err::math_zero_divide);
      // The remainder takes the dividend's sign: -$7 remainder $2 is 700000 % 200000 = 100000,
      // giving -$1.
      return init_cell(left, sign_bit(a), currency, magnitude(a) % magnitude(b));
    }
    default: invalid_type(lt);
  }
}

namespace {

// One instantiation per operation code, so each action slot receives a plain function.
template <int op>
Cell* math() {
  return do_math(op);
}

Cell* absolute() {
  Cell* v = stack::arg(0);
  // Clears the sign bit without decoding anything; the digits and the currency stay as they are.
  v->header &= ~kSignBit;
  return v;
}

Cell* negate(Cell* v) {
  // Flips the sign bit in place, so negating $0 gives a zero that carries the sign, which signum
  // still reads as 0.
  v->header ^= kSignBit;
  return v;
}

// Looks only at the units digit of the integer part and ignores the fraction: $3.5 is odd and
// $2.99999 is even.
bool units_digit_odd(const Cell& v) { return (magnitude(v) / kUnit) % 10 % 2 != 0; }
bool even_q(Cell* v) { return !units_digit_odd(*v); }
bool odd_q(Cell* v) { return units_digit_odd(*v); }

// ---- round -------------------------------------------------------------------------------

Cell* round(Cell* value, Cell* scale, bool even, bool down, bool half_down, bool floor, bool ceiling,
            bool half_ceiling) {
  // Zero returns at once, before the scale is examined.
  if (is_zero(*value)) return value;
  // Without a scale, rounding goes to whole units of 10^5.
  Magnitude s = kUnit;
  if (scale) {
    switch (type_of(*scale)) {
      case T_money: s = magnitude(*scale); break;
      case T_integer: s = magnitude(make_from_integer(integer::get(*scale))); break;
      // A float scale takes the strict path, so a scale with more than five decimals, or one out
      // of range, raises.
      case T_float_: s = magnitude(make_from_float(cell_float(*scale), true)); break;
      default: fire(Err::script_not_related, function_word("round"), cells::make_datatype(type_of(*scale)));
    }
  }
  // A zero scale leaves the value unchanged.
  if (s == 0) return value;
  Magnitude v = magnitude(*value);
  // r is the distance down to the multiple below and d the distance up. $1.25 at scale $0.1 gives
  // v = 125000, s = 10000, r = 5000, d = 5000: a tie.
  Magnitude r = v % s;
  if (r == 0) return value;
  Magnitude d = s - r;
  bool positive = !sign_bit(*value);
  // up means the magnitude grows to the next multiple, away from zero, so floor grows only
  // negative values and ceiling only positive ones.
  bool up;
  // Modes are tested in this order, so down wins over floor and ceiling. Ties go to even, then
  // half_down, then half_ceiling, and otherwise away from zero. The $1.25 tie under even has v/s =
  // 12, which is even, so it gives $1.2.
  if (down) up = false;
  else if (floor) up = !positive;
  else if (ceiling) up = positive;
  else if (r < d) up = false;
  else if (r > d) up = true;
  else if (even) up = (v / s) % 2 != 0;
  else if (half_down) up = false;
  else if (half_ceiling) up = positive;
  else up = true;
  Magnitude result = up ? v + d : v - r;
  // Only rounding up can reach 10^22.
  if (result >= kLimit) overflow();
  // Sign and currency are kept. -$0.3 rounds down to 0, which init_cell stores as a positive zero.
  return init_cell(value, !positive, currency_of(*value), result);
}

// ---- compare ----------------------------------------------------------------------------

// Currencies in sort order: none first, then by their code words.
int compare_currencies(int a, int b) {
  // Equal text falls back to index order, so distinct indexes never compare equal. An index with
  // no word sorts as empty text, ahead of every code.
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  Cell wa = currency_word(a), wb = currency_word(b);
  std::string_view ta = word::any_word_type(type_of(wa)) ? symbol::name_view(word::symbol_of(wa)) : "";
  std::string_view tb = word::any_word_type(type_of(wb)) ? symbol::name_view(word::symbol_of(wb)) : "";
  int c = ta.compare(tb);
  if (c == 0) return a < b ? -1 : 1;
  return c < 0 ? -1 : 1;
}

// A float outside the money range is compared as a double: it orders
// beyond every amount (|x| >= 1e17) or between zero and the smallest amount
// (0 < |x| < 1e-5). NaN equals nothing and orders as float! orders it.
bool float_in_range(double x) {
  double a = std::fabs(x);
  return std::isfinite(x) && a < 1e17 && (a == 0 || a >= 1e-5);
}

int32_t compare_doubles(double a, double b, int op) {
  if (std::isnan(a) || std::isnan(b)) {
    switch (op) {
      case kLesser:
      case kLesserOrEqual: return 1;
      case kGreater:
      case kGreaterOrEqual: return -1;
      case kSort:
      case kCaseSort: return 0;
      default: return 1;
    }
  }
  // Without NaN, a plain three-way compare of the doubles.
  return a < b ? -1 : a > b ? 1 : 0;
}

int32_t compare_money(const Cell& a, const Cell& b, int op, const Cell& v1, const Cell& v2) {
  int ca = currency_of(a), cb = currency_of(b);
  // Compatible when either side has no currency or both sides match.
  bool compatible = !ca || !cb || ca == cb;
  switch (op) {
    case kLesser:
    case kLesserOrEqual:
    case kGreater:
    case kGreaterOrEqual:
      // Ordering two different currencies raises, reporting the original operands v1 and v2 rather
      // than their money forms.
      if (!compatible) fire(Err::script_wrong_denom, v1, v2);
      break;
    case kSort:
    case kCaseSort:
      // Sorting never raises: values of different currencies order by currency first and by amount
      // only within one.
      if (ca != cb) return compare_currencies(ca, cb);
      break;
    case kFindEqual:
      // Only b's currency matters here: a b without a currency matches any a, while a b with one
      // must match a's.
      if (cb && ca != cb) return 1;
      break;
    default:
      // Equality-style operations treat different currencies as unequal instead of raising.
      if (!compatible) return 1;
  }
  return compare_amounts(a, b);
}

int32_t compare(Cell* value1, Cell* value2, int op) {
  TypeId t2 = type_of(*value2);
  // The strict forms need money! on both sides, so $1 compared strictly with 1 is unequal without
  // looking at the amounts.
  if ((op == kStrictEqual || op == kSame || op == kFindEqual || op == kStrictWordEqual) && t2 != T_money) return 1;
  switch (t2) {
    case T_money: return compare_money(*value1, *value2, op, *value1, *value2);
    case T_integer: return compare_money(*value1, make_from_integer(integer::get(*value2)), op, *value1, *value2);
    case T_float_: {
      double x = cell_float(*value2);
      // A float money cannot hold is compared in doubles against the amount's float, so 1e20
      // orders above every amount.
      if (!float_in_range(x)) return compare_doubles(to_float(*value1), x, op);
      return compare_money(*value1, make_from_float(x, true), op, *value1, *value2);
    }
    default: return kNotComparable;
  }
}

// The hooks that let integer! and float! compare with money: [value] on
// the left.
int32_t compare_integer(int32_t value, Cell* money, int op) {
  // The integer is lifted to money, and v1 is rebuilt as an integer! so that a currency error
  // reports the integer rather than its money form.
  Cell left = make_from_integer(value);
  return compare_money(left, *money, op, cells::make_integer(value), *money);
}

int32_t compare_float(double value, Cell* money, int op) {
  if (!float_in_range(value)) return compare_doubles(value, to_float(*money), op);
  Cell left = make_from_float(value, true);
  return compare_money(left, *money, op, cells::make_float(value), *money);
}

// ---- make and to --------------------------------------------------------------------------

[[noreturn]] void refuse_make(const Cell& spec) { fire(Err::script_bad_make_arg, money_type(), spec); }
[[noreturn]] void refuse_to(const Cell& spec) { fire(Err::script_bad_to_arg, money_type(), spec); }

// Only plain and lit words name a currency in a block. Other items fall through to the amount
// check.
bool currency_word_type(TypeId t) { return t == T_word || t == T_lit_word; }

// [amount], [currency amount], [amount fraction], [currency amount
// fraction]; the fraction counts 10^-5 units and follows an integer!.
Cell from_block(const Cell& spec) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(spec));
  int32_t head = series_head(spec) < 0 ? 0 : series_head(spec);
  int32_t n = static_cast<int32_t>(b->length()) - head;
  // An empty block, or one of more than three items, is refused before copying, so at most three
  // cells go into items.
  if (n < 1 || n > 3) refuse_make(spec);
  Cell items[3];
  // Copies the items into locals before any conversion runs.
  std::memcpy(items, reinterpret_cast<const Cell*>(b->head_ptr()) + head, static_cast<size_t>(n) * sizeof(Cell));
  int i = 0;
  int currency = 0;
  if (currency_word_type(type_of(items[0]))) {
    currency = currency_index(word::symbol_of(items[0]));
    // An unknown code refuses the whole spec.
    if (currency < 0) refuse_make(spec);
    ++i;
  }
  if (i >= n) refuse_make(spec);
  Cell amount;
  const Cell& a = items[i++];
  if (has_type(a, T_integer)) amount = make_from_integer(integer::get(a));
  else if (has_type(a, T_float_)) amount = make_from_float(cell_float(a), true);
  else refuse_make(spec);
  if (i < n) {
    const Cell& f = items[i++];
    // The fraction form needs integer! for both the amount and the fraction, so [1.5 50] is
    // refused.
    if (!has_type(a, T_integer) || !has_type(f, T_integer)) refuse_make(spec);
    int32_t fraction = integer::get(f);
    if (fraction < 0 || fraction > kLargestBlockFraction) refuse_make(spec);
    Signed v = signed_of(amount);
    // The fraction follows the amount's sign: [-3 25] gives -300000 - 25 = -$3.00025.
    v += integer::get(a) < 0 ? -fraction : fraction;
    // store_signed refuses results of 10^22 units or more.
    store_signed(&amount, v, 0);
  }
  // Anything left over refuses the spec, such as the third item of [1 2 3].
  if (i != n) refuse_make(spec);
  // The amount was stored with currency 0. The currency goes into the low byte of data1, where
  // currency_of reads it.
  amount.data1 = (amount.data1 & ~0xFFu) | static_cast<uint32_t>(currency);
  return amount;
}

Cell from_text(const Cell& spec) {
  currency_list();  // the scanner must not be the one to build it
  memory::SeriesBuffer* b = memory::buffer_of(series_node(spec));
  // A unit width of 0 is read as 1. The counts below are in units of that width.
  uint32_t unit = b->unit() ? b->unit() : 1;
  uint32_t total = b->used() / unit;
  int32_t head = series_head(spec);
  uint32_t from = head < 0 ? 0 : static_cast<uint32_t>(head);
  // A head past the end leaves nothing to scan.
  if (from > total) from = total;
  int status = 0;
  Cell result = cells::none_value;
  lexer::scan_money(b->head_ptr() + from * unit, total - from, unit, &status, &result);
  // Anything but a clean scan to a money! value raises a to error, even when called for make.
  if (status != 0 || !has_type(result, T_money)) refuse_to(spec);
  return result;
}

Cell* convert(Cell* proto, Cell* spec, bool make) {
  Cell result;
  switch (type_of(*spec)) {
    case T_money:
      result = *spec;
      break;
    case T_integer:
      result = make_from_integer(integer::get(*spec));
      break;
    case T_float_:
      result = make_from_float(cell_float(*spec), true);
      break;
    case T_string:
    case T_file:
    case T_url:
    case T_tag:
    case T_email:
    case T_ref:
      result = from_text(*spec);
      break;
    case T_word:
    case T_lit_word: {
      // Words and blocks are accepted only by make, so to money! 'USD is refused.
      if (!make) refuse_to(*spec);
      int currency = currency_index(word::symbol_of(*spec));
      if (currency < 0) refuse_make(*spec);
      // A currency word alone makes zero in that currency.
      init_cell(&result, false, currency, 0);
      break;
    }
    case T_block:
      if (!make) refuse_to(*spec);
      result = from_block(*spec);
      break;
    default:
      refuse_to(*spec);
  }
  *proto = result;
  return proto;
}

Cell* make_action(Cell* proto, Cell* spec, int) { return convert(proto, spec, true); }
Cell* to_action(Cell* proto, Cell* spec, int) { return convert(proto, spec, false); }

// ---- Fields ---------------------------------------------------------------------------------

enum Field : int { kNoField = 0, kCode = 1, kAmount = 2 };

Field field_of(const Cell& element) {
  if (has_type(element, T_integer)) {
    int32_t i = integer::get(element);
    // Integers select by number: 1 is the code, 2 the amount, and anything else is no field.
    return i == kCode || i == kAmount ? static_cast<Field>(i) : kNoField;
  }
  if (word::any_word_type(type_of(element))) {
    uint32_t s = symbol::resolve(word::symbol_of(element));
    if (s == symbol::resolve(sym::code)) return kCode;
    if (s == symbol::resolve(sym::amount)) return kAmount;
  }
  return kNoField;
}

Cell* push_field(const Cell& value, Field f) {
  // The code field is the currency word, or none for an amount with no currency.
  if (f == kCode) return stack::push(currency_word(currency_of(value)));
  Cell amount = value;
  // The amount field is the same value with its currency byte cleared; sign and digits stay.
  amount.data1 &= ~0xFFu;
  return stack::push(amount);
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int, bool, bool, bool, bool) {
  Field f = field_of(*element);
  Cell where = path ? *path : cells::none_value;
  // Setting a field through a path is always refused.
  if (value) fire(Err::script_bad_path_set, where, *element);
  if (f == kNoField) fire(Err::script_invalid_path, where, *element);
  return push_field(*parent, f);
}

Cell* pick(Cell* value, int32_t index, Cell* index_cell) {
  // With an index cell, its field name or number decides; otherwise the raw integer must be 1 or
  // 2.
  Field f = index_cell ? field_of(*index_cell) : (index == kCode || index == kAmount ? static_cast<Field>(index)
                                                                                     : kNoField);
  // The error shows the index as given, or as an integer! when no cell was given.
  if (f == kNoField) fire(Err::script_out_of_range, index_cell ? *index_cell : cells::make_integer(index));
  return push_field(*value, f);
}

// ---- random -----------------------------------------------------------------------------------

// A random amount between 0 and the value, digit by digit from the most
// significant: while the digits drawn so far equal the bound's, a digit
// equal to its bound is kept only when two further draws agree, which
// keeps the bound itself from being over-represented.
Cell* random_action(Cell* value, bool seed, bool, bool) {
  if (seed) {
    // Seeding mixes the three data words with the sign, and the value itself becomes unset.
    random::seed(value->data1 ^ value->data2 ^ value->data3 ^ (sign_bit(*value) ? 1u : 0u));
    *value = cells::unset_value;
    return value;
  }
  uint8_t bound[kDigitCount];
  uint8_t drawn[kDigitCount] = {};
  unpack(magnitude(*value), bound);
  // Leading zero digits of the bound stay zero in drawn, so drawing starts at its first nonzero
  // digit. A zero bound draws nothing and gives zero.
  int i = 0;
  while (i < kDigitCount && bound[i] == 0) ++i;
  bool at_bound = true;
  for (; i < kDigitCount; ++i) {
    // Once a digit has come out below the bound's digit, the result stays below the bound whatever
    // follows, so later digits are free, 0 to 9.
    if (!at_bound) {
      drawn[i] = static_cast<uint8_t>(random::next() % 10);
      continue;
    }
    uint8_t b = bound[i];
    for (;;) {
      // Draws 0 to b. A value below b leaves the bound behind for good.
      uint8_t g = static_cast<uint8_t>(random::next() % (b + 1));
      if (g < b) {
        drawn[i] = g;
        at_bound = false;
        break;
      }
      // When the draw equals b and the two extra draws differ, the loop draws this position again.
      if (random::next() % 1000 == random::next() % 1000) {
        drawn[i] = g;
        break;
      }
    }
  }
  // Sign and currency come from the bound, so random -$5 gives an amount between -$5 and zero.
  return init_cell(value, sign_bit(*value), currency_of(*value), pack(drawn));
}

// ---- Hooks for other types -----------------------------------------------------------------------

double hook_to_float(const Cell& money) { return to_float(money); }

bool hook_to_integer(const Cell& money, int32_t* out) { return to_integer(money, out); }

bool lexer_maker(Cell* result, const lexer::MoneyText& text) {
  int currency = 0;
  // An empty code means no currency. An unknown code fails the literal rather than dropping the
  // code.
  if (!text.code.empty()) {
    currency = currency_index_of_text(text.code);
    if (currency < 0) return false;
  }
  // make_from_parts answers false for more than 17 integer digits, and that answer is passed back
  // unchanged.
  return make_from_parts(result, text.negative, currency, text.whole, text.fraction);
}

// as-money: the currency word and an integer! or float! amount at the
// frame; the float with no more precision than money holds.
Cell* as_money() {
  Cell* word_cell = stack::arg(0);
  Cell* amount = stack::arg(1);
  int currency = currency_index(word::symbol_of(*word_cell));
  // An unknown code raises bad-denom with the word as given.
  if (currency < 0) fire(Err::script_bad_denom, *word_cell);
  Cell m;
  // A float takes the strict path, so more than five decimals raise instead of being cut.
  if (has_type(*amount, T_integer)) m = make_from_integer(integer::get(*amount));
  else if (has_type(*amount, T_float_)) m = make_from_float(cell_float(*amount), true);
  else natives::refuse_argument(*amount, "amount");
  // Sets the currency byte the same way from_block does.
  m.data1 = (m.data1 & ~0xFFu) | static_cast<uint32_t>(currency);
  return stack::set_result(m);
}

void init_type() {
  // integer! and float! reach money only through the hooks set below, so this must run before
  // money values meet them.
  datatype::register_type(datatype::Registration(T_money, "money!")
                              .own<A_make>(make_action)
                              .own<A_random>(random_action)
                              .own<A_to>(to_action)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_eval_path>(eval_path)
                              .own<A_compare>(compare)
                              .own<A_absolute>(absolute)
                              .own<A_add>(math<integer::kAdd>)
                              .own<A_divide>(math<integer::kDivide>)
                              .own<A_multiply>(math<integer::kMultiply>)
                              .own<A_negate>(negate)
                              .own<A_remainder>(math<integer::kRemainder>)
                              .own<A_round>(round)
                              .own<A_subtract>(math<integer::kSubtract>)
                              .own<A_even_q>(even_q)
                              .own<A_odd_q>(odd_q)
                              .own<A_pick>(pick));
  // These hooks route float!/integer! conversion, comparison and math with money, as-money, and
  // lexed money literals into this code.
  float_::hooks.money_to_float = hook_to_float;
  float_::hooks.money_compare_float = compare_float;
  integer::hooks.money_do_math = do_math;
  integer::hooks.money_compare_integer = compare_integer;
  integer::hooks.money_to_integer = hook_to_integer;
  natives::type_hooks.as_money = as_money;
  lexer::money_maker = lexer_maker;
}

}  // namespace

}  // namespace kiv::money

namespace kiv {
// The exported entry point, which forwards to the type setup.
void init_type_money() { money::init_type(); }
}  // namespace kiv
