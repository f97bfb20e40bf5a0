/*
 * Reads integer, float and money values straight from a string's characters, whatever its unit
 * width. Every scanner walks the characters through char_at, which widens 1-, 2- or 4-byte units
 * into code points, and writes kBadText or kOverflow through [status] on failure. The float
 * scanner narrows the text to bytes for the shared float reader; the money scanner splits the text
 * into MoneyText parts and leaves building the value to the money_maker hook. The Cell overloads
 * first turn a series value into a pointer, count and unit with span_of.
 */
#include "runtime/lexer/convert.h"

#include <cmath>
#include <limits>

#include "runtime/core/memory.h"
#include "runtime/lexer/lexer_state.h"
#include "runtime/base/float_text.h"

namespace kiv::lexer {

// Null until money! installs its builder; scan_money reports a null maker as bad text.
MoneyMaker money_maker = nullptr;

namespace {

// The code point at [p] for a unit of 1, 2 or 4 bytes (little-endian).
inline uint32_t char_at(const uint8_t* p, uint32_t unit) {
  switch (unit) {
    case 2: return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    case 4:
      return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
             static_cast<uint32_t>(p[3]) << 24;
    default: return p[0];
  }
}

inline bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }
inline bool is_letter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bounds the stack copy in scan_float; longer text is refused before any copying.
constexpr uint32_t kMaxFloatText = 312;
// Leading zeros of the integer part do not count toward this limit.
constexpr size_t kMaxMoneyDigits = 17;

// The characters of a series value from its head to its tail.
struct Span {
  const uint8_t* p;
  uint32_t count;
  uint32_t unit;
};

Span span_of(const Cell& text) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(text));
  // A buffer reporting unit 0 is read one byte per character.
  uint32_t unit = b->unit() ? b->unit() : 1;
  uint32_t total = b->used() / unit;
  int32_t head = series_head(text);
  // A negative head reads from the start and a head past the tail gives an empty span, so the
  // count cannot underflow.
  uint32_t from = head < 0 ? 0 : static_cast<uint32_t>(head);
  if (from > total) from = total;
  return Span{b->head_ptr() + from * unit, total - from, unit};
}

}  // namespace

int32_t scan_integer(const uint8_t* p, uint32_t count, uint32_t unit, int* status) {
  uint32_t i = 0;
  bool negative = false;
  if (count > 0) {
    uint32_t c = char_at(p, unit);
    if (c == '+' || c == '-') {
      negative = c == '-';
      i = 1;
    }
  }
  // An empty text or a lone sign is bad text.
  if (i >= count) {
    *status = kBadText;
    return 0;
  }
  // Accumulated as a magnitude, so that -2147483648 is reached exactly.
  uint32_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t value = 0;
  bool digits = false;
  for (; i < count; ++i) {
    uint32_t c = char_at(p + i * unit, unit);
    // Separators are skipped wherever they stand, even first or doubled: "1''2" reads 12.
    if (c == '\'') continue;
    if (!is_digit(c)) {
      *status = kBadText;
      // Breaking rather than returning hands back the value read so far: "12x" gives 12 with
      // kBadText.
      break;
    }
    digits = true;
    value = value * 10 + (c - '0');
    // Checked after every digit, so the uint64_t never wraps; "2147483648" overflows while
    // "-2147483648" stays within its limit.
    if (value > limit) {
      *status = kOverflow;
      return 0;
    }
  }
  // Separators alone are no number.
  if (!digits) *status = kBadText;
  // Negating in 64 bits keeps -2147483648 exact before the narrowing cast.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
}

double scan_float(const uint8_t* p, uint32_t count, uint32_t unit, int* status) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (count > kMaxFloatText) {
    *status = kBadText;
    return nan;
  }
  uint8_t text[kMaxFloatText];
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t c = char_at(p + i * unit, unit);
    if (c > 0x7F) {
      *status = kBadText;
      return nan;
    }
    // Both decimal marks reach the float reader as ".": "1,5" reads 1.5.
    text[i] = c == ',' ? '.' : static_cast<uint8_t>(c);
  }
  if (!float_syntax(text, text + count)) {
    *status = kBadText;
    return nan;
  }
  uint32_t unread = 0;
  double d = text_to_float_unquoted(text, text + count, 0, &unread);
  // The reader must consume every byte, so text the syntax check allowed still fails if the reader
  // stops early.
  if (unread != 0) {
    *status = kBadText;
    return nan;
  }
  return d;
}

bool scan_money_text(const uint8_t* p, uint32_t count, uint32_t unit, int* status, MoneyText* out) {
  auto at = [&](uint32_t i) { return char_at(p + i * unit, unit); };
  auto bad = [&] {
    *status = kBadText;
    return false;
  };
  *out = MoneyText{};
  if (count < 1) return bad();
  uint32_t i = 0;
  if (at(0) == '-' || at(0) == '+') {
    out->negative = at(0) == '-';
    i = 1;
  }
  if (i < count && is_letter(at(i))) {
    // A currency code: three letters, "$", and at least one digit.
    if (count - i < 5) return bad();
    for (uint32_t k = 0; k < 3; ++k) {
      if (!is_letter(at(i + k))) return bad();
      out->code += static_cast<char>(at(i + k));
    }
    i += 3;
    if (at(i) != '$') return bad();
    ++i;
  } else if (i < count && at(i) == '$') {
    ++i;
  }
  if (i >= count) return bad();  // nothing, or "$" as the last character

  bool point = false;
  uint32_t previous = 0;  // the character before, 0 at the start of the digits
  size_t significant = 0;
  for (; i < count; ++i) {
    uint32_t c = at(i);
    bool last = i + 1 == count;
    if (c == '.') {
      // A point must follow a digit, precede one and appear once: ".5", "1.", "1'.5" and "1.2.3"
      // are bad text.
      if (point || previous == 0 || previous == '\'' || last) return bad();
      point = true;
    } else if (c == '\'') {
      // A separator must stand between integer digits: not first, not doubled, not last, never in
      // the fraction.
      if (previous == 0 || previous == '\'' || point || last) return bad();
    } else if (is_digit(c)) {
      if (point) {
        out->fraction += static_cast<char>(c);
      } else {
        // Leading zeros stay in [whole] without counting: "000123" has 3 significant digits.
        if (significant > 0 || c != '0') ++significant;
        out->whole += static_cast<char>(c);
      }
    } else {
      return bad();
    }
    previous = c;
  }
  // Overflow is judged only after the whole text has the right shape, so a bad shape reports
  // kBadText instead.
  if (significant > kMaxMoneyDigits) {
    *status = kOverflow;
    return false;
  }
  return true;
}

Cell* scan_money(const uint8_t* p, uint32_t count, uint32_t unit, int* status, Cell* result) {
  MoneyText text;
  if (!scan_money_text(p, count, unit, status, &text)) return result;
  if (!money_maker || !money_maker(result, text)) *status = kBadText;
  return result;
}

double text_to_float_unquoted(const uint8_t* start, const uint8_t* end, int extra_exponent, uint32_t* unread) {
  std::string copy;
  copy.reserve(static_cast<size_t>(end - start));
  // Separators are removed first, so [unread] counts bytes of the copy, not of [start, end).
  for (const uint8_t* q = start; q < end; ++q)
    if (*q != '\'') copy += static_cast<char>(*q);
  if (copy.empty()) {
    // No text is no number: count it as one byte left over.
    *unread = 1;
    return 0.0;
  }
  float_text::ReadResult r = float_text::text_to_float(copy, extra_exponent);
  *unread = static_cast<uint32_t>(r.unread);
  return r.value;
}

int32_t scan_integer(const Cell& text, int* status) {
  Span s = span_of(text);
  // Reads from the series head to its tail, with out-of-range heads clamped by span_of.
  return scan_integer(s.p, s.count, s.unit, status);
}

double scan_float(const Cell& text, int* status) {
  Span s = span_of(text);
  return scan_float(s.p, s.count, s.unit, status);
}

}  // namespace kiv::lexer
