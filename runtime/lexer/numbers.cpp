// The loaders of numbers: integers (decimal and hexadecimal), floats,
// percents, special floats, tuples, pairs, points and times.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/core/cells.h"
#include "runtime/lexer/lexer_state.h"
#include "runtime/base/float_text.h"

namespace kiv::lexer {

namespace {

inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Writes [v] at a new value-stack cell, with the new-line marker.
void emit(State& s, const Cell& v) {
  // push_value may already have set kNewLineFlag from the line count before the token; the
  // whole-cell copy below would wipe it, so only that bit is saved here and put back over the
  // header of [v].
  Cell* c = push_value(s);
  uint32_t line_flag = c->header & kNewLineFlag;
  *c = v;
  c->header = (c->header & ~kNewLineFlag) | line_flag;
}

// Converts decimal text (no "'" separators left, "," taken as the point)
// with an extra power of ten; answers false when not all of it reads.
bool text_to_double(const uint8_t* start, const uint8_t* end, int extra_exponent, double* out) {
  // Text longer than the buffer, counted after the apostrophes are dropped, refuses rather than
  // being cut; the text is handed on by length, without a terminator.
  char buffer[320];
  size_t n = 0;
  for (const uint8_t* p = start; p < end; ++p) {
    if (*p == '\'') continue;
    if (n >= sizeof buffer) return false;
    buffer[n++] = *p == ',' ? '.' : static_cast<char>(*p);
  }
  // An empty text, or one made only of apostrophes, never reaches the converter.
  if (n == 0) return false;
  // The extra exponent scales the result by that power of ten, so load_percent passing -2 turns
  // "12.5" into 0.125.
  float_text::ReadResult r = float_text::text_to_float(std::string_view(buffer, n), extra_exponent);
  // Any bytes the converter left unread make the whole text refuse, so a trailing letter or a
  // second point is an error, not a shorter number.
  if (r.unread != 0) return false;
  *out = r.value;
  return true;
}

// The float syntax automaton: kinds sign, digit, exponent, dot,
// separator (other bytes refuse at once); state 10 refuses.
enum FloatKind { kSign, kDigit, kExponent, kDot, kSeparator, kOther };
// Rows are the automaton states 0 to 10 and columns the five kinds in enum order; kOther has no
// column because float_syntax refuses such a byte before looking up the table.
constexpr int8_t kFloatNext[11][5] = {
    {0, 1, 10, 4, 10},   {10, 1, 6, 5, 2},    {10, 1, 10, 10, 10}, {10, 3, 6, 10, 4},
    {10, 3, 10, 10, 10}, {10, 3, 10, 10, 10}, {7, 8, 10, 10, 10},  {10, 8, 10, 10, 10},
    {10, 8, 10, 10, 10}, {9, 9, 9, 9, 9},     {10, 10, 10, 10, 10},
};
// A text is a float only if the state after its last byte is marked true here; the start state is
// not, so empty text refuses.
constexpr bool kFloatAccept[11] = {false, true, true, true, true, true, false, false, true, true, false};

// A comma falls into kOther here, so float_syntax refuses it even though text_to_double would read
// it as the point.
FloatKind float_kind(uint8_t c) {
  if (c == '+' || c == '-') return kSign;
  if (is_digit(c)) return kDigit;
  if (c == 'e' || c == 'E') return kExponent;
  if (c == '.') return kDot;
  if (c == '\'') return kSeparator;
  return kOther;
}

// The value of "1.#INF" (with an optional sign) or "1.#NaN"; answers
// false for any other text.
bool special_float(const uint8_t* p, const uint8_t* end, double* out) {
  bool negative = false;
  // The sign only matters for the infinity; a NaN takes the same bits whatever sign came before
  // it.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // After the optional sign exactly six bytes must remain: "1.#" and a three-letter name.
  if (end - p != 6 || p[0] != '1' || p[1] != '.' || p[2] != '#') return false;
  char name[3];
  // Lowercase ASCII letters are raised by 32, so "1.#inf", "1.#Inf" and "1.#INF" all match.
  for (int i = 0; i < 3; ++i) name[i] = static_cast<char>(p[3 + i] >= 'a' && p[3 + i] <= 'z' ? p[3 + i] - 32 : p[3 + i]);
  if (std::memcmp(name, "NAN", 3) == 0) {
    // The NaN is written as a fixed bit pattern through memcpy, not computed.
    uint64_t bits = 0x7FF8000000000000ull;
    std::memcpy(out, &bits, sizeof bits);
    return true;
  }
  if (std::memcmp(name, "INF", 3) == 0) {
    *out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// The data words start at zero and set_cell_float then stores [d] in them, so float, percent and
// time cells share one layout and differ only by [type].
Cell float_cell(TypeId type, double d) {
  Cell c{type, 0, 0, 0};
  set_cell_float(c, d);
  return c;
}

// The double is narrowed to single precision and its raw bits are copied out, so a point
// coordinate keeps only float accuracy.
uint32_t float32_bits(double d) {
  float f = static_cast<float>(d);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

}  // namespace

bool float_syntax(const uint8_t* start, const uint8_t* end) {
  // Texts over 312 bytes refuse before scanning, which also keeps any accepted text within the
  // 320-byte buffer of text_to_double.
  if (end - start > 312) return false;
  int state = 0;
  for (const uint8_t* p = start; p < end; ++p) {
    FloatKind k = float_kind(*p);
    if (k == kOther) return false;
    state = kFloatNext[state][k];
    if (state == 10) return false;
  }
  return kFloatAccept[state];
}

// The status tells the caller why reading failed: 0 read, 1 too large for 32 bits, 2 a bad byte or
// doubled apostrophe, 3 nothing after the optional sign.
bool read_integer(const uint8_t* start, const uint8_t* end, int32_t* out, int* status) {
  const uint8_t* p = start;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p >= end) {
    *status = 3;
    return false;
  }
  uint64_t v = 0;
  int significant = 0;
  bool apostrophe = false;
  for (; p < end; ++p) {
    // Apostrophes may separate digits, but two in a row refuse with status 2.
    if (*p == '\'') {
      if (apostrophe) {
        *status = 2;
        return false;
      }
      apostrophe = true;
      continue;
    }
    apostrophe = false;
    if (!is_digit(*p)) {
      *status = 2;
      return false;
    }
    // Leading zeros are not counted, so "0000012" has two significant digits; an eleventh
    // significant digit is overflow and keeps [v] far below the uint64 limit.
    if (significant > 0 || *p != '0') ++significant;
    if (significant > 10) {
      *status = 1;
      return false;
    }
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  // The limit depends on the sign: "-2147483648" reads, "2147483648" gives status 1.
  if (v > (negative ? 2147483648ull : 2147483647ull)) {
    *status = 1;
    return false;
  }
  *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
  *status = 0;
  return true;
}

void load_integer(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
  int32_t value;
  int status;
  if (!read_integer(start, end, &value, &status)) {
    // An empty body happens only for a part of a pair.
    if (status >= 2) throw_error(s, start, end, status == 3 ? T_pair : T_integer);
    // Too large for 32 bits: the token is a float.
    s.token_datatype = T_float_;
    // The same text is handed to load_float, which sets pos and emits itself, so "3000000000"
    // loads as the float 3e9.
    load_float(s, start, end, flags, load);
    return;
  }
  s.pos = end;
  // When [load] is false only the position moves; a checking scan pushes nothing.
  if (load) emit(s, cells::make_integer(value));
}

void load_hex_integer(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  const uint8_t* last = end - 1;  // the "h"
  // [n] counts the hex digits before the "h".
  ptrdiff_t n = last - start;
  // A single non-digit before "h", such as "Ah", is reported as a bad word; "1h" passes here but
  // fails the length test below.
  if (n == 1 && !is_digit(*start)) throw_error(s, start, end, T_word);
  // Two to eight digits are allowed, so the value always fits 32 bits.
  if (n < 2 || n > 8) throw_error(s, start, end, T_integer);
  uint32_t v = 0;
  for (const uint8_t* p = start; p < last; ++p) {
    uint8_t c = *p;
    uint32_t d;
    if (is_digit(c)) {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      throw_error(s, start, end, T_integer);
    }
    // Eight digits fill all 32 bits, so "FFFFFFFFh" loads as -1 through the signed cast.
    v = v << 4 | d;
  }
  s.pos = end;
  if (load) emit(s, cells::make_integer(static_cast<int32_t>(v)));
}

void load_float(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  // The syntax is checked even on a checking scan; only a loading scan pays for the conversion.
  if (!float_syntax(start, end)) throw_error(s, start, end, T_float_);
  s.pos = end;
  if (!load) return;
  double d;
  if (!text_to_double(start, end, 0, &d)) throw_error(s, start, end, T_float_);
  emit(s, float_cell(T_float_, d));
}

void load_percent(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  // [end] is the "%" byte; error ranges and the new position reach one past it so the sign is part
  // of the token.
  if (!float_syntax(start, end)) throw_error(s, start, end + 1, T_float_);
  s.pos = end + 1;
  if (!load) return;
  double d;
  // The -2 exponent makes "50%" load as 0.5.
  if (!text_to_double(start, end, -2, &d)) throw_error(s, start, end + 1, T_float_);
  emit(s, float_cell(T_percent, d));
}

void load_special_float(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  double d;
  if (!special_float(start, end, &d)) throw_error(s, start, end, T_float_);
  s.pos = end;
  if (load) emit(s, float_cell(T_float_, d));
}

void load_tuple(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  // A tuple holds 3 to 12 bytes, each 0 to 255, written as dot-separated decimals.
  uint8_t bytes[12] = {};
  int count = 0;
  const uint8_t* p = start;
  while (true) {
    // Checked at the start of each segment: a thirteenth segment, an empty one (as in "1..2" or a
    // final dot) or a non-digit start refuses.
    if (count == 12 || p >= end || !is_digit(*p)) throw_error(s, start, end, T_tuple);
    uint32_t v = 0;
    for (; p < end && is_digit(*p); ++p) {
      v = v * 10 + (*p - '0');
      // A segment over 255 refuses as soon as it passes that, before [v] can grow further.
      if (v > 255) throw_error(s, start, end, T_tuple);
    }
    bytes[count++] = static_cast<uint8_t>(v);
    if (p >= end) break;
    if (*p != '.') throw_error(s, start, end, T_tuple);
    ++p;
  }
  // "1.2" has only two segments and is not a tuple.
  if (count < 3) throw_error(s, start, end, T_tuple);
  s.pos = end;
  if (!load) return;
  // The count sits in the header above bit 19, and the bytes fill the 12 bytes after the 4-byte
  // header, unused ones staying zero.
  Cell c{static_cast<uint32_t>(T_tuple) | static_cast<uint32_t>(count) << 19, 0, 0, 0};
  std::memcpy(reinterpret_cast<uint8_t*>(&c) + 4, bytes, 12);
  emit(s, c);
}

void load_pair(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  // Any dot refuses, since both halves must be integers.
  if (std::memchr(start, '.', static_cast<size_t>(end - start))) throw_error(s, start, end, T_pair);
  // The search starts at the second byte, so the separator can never be the first byte of the
  // token.
  const uint8_t* x = start + 1;
  while (x < end && *x != 'x' && *x != 'X') ++x;
  int32_t a, b;
  int status;
  // Both halves go through read_integer, so "10x-5" gives 10 and -5, and an empty half such as
  // "10x" refuses with the pair error.
  if (x >= end || !read_integer(start, x, &a, &status) || !read_integer(x + 1, end, &b, &status))
    throw_error(s, start, end, T_pair);
  // The datatype is set here because load_integer can fall into this path through the integer
  // fallback, and the scan must report a pair.
  s.token_datatype = T_pair;
  s.pos = end;
  if (load) emit(s, Cell{T_pair, 0, static_cast<uint32_t>(a), static_cast<uint32_t>(b)});
}

// [start] is just after "(" and [end] is the ")"; error ranges run from start - 1 to end + 1 so
// they show the parentheses.
void load_point(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  const uint8_t* p = start;
  auto blanks = [&] {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
  };
  auto coordinate = [&](double* out) {
    blanks();
    // An empty coordinate, as in "(, 2)" or "(1,)", refuses.
    if (p >= end || *p == ',' || *p == ')') throw_error(s, start - 1, end + 1, T_point2d);
    const uint8_t* q = p;
    while (q < end && *q != ',' && *q != ')' && *q != ' ' && *q != '\t') ++q;
    // A "#" marks the special form, which is always read; otherwise a loading scan converts the
    // text, with the same length cap as float_syntax, while a checking scan runs only the syntax
    // automaton.
    if (std::memchr(p, '#', static_cast<size_t>(q - p))) {
      if (!special_float(p, q, out)) throw_error(s, p, q, T_float_);
    } else if (load) {
      if (q - p >= 313 || !text_to_double(p, q, 0, out)) throw_error(s, p, q, T_float_);
    } else if (!float_syntax(p, q)) {
      throw_error(s, p, q, T_float_);
    }
    p = q;
    blanks();
  };
  double x = 0, y = 0, z = 0;
  coordinate(&x);
  if (p >= end || *p != ',') throw_error(s, start - 1, end + 1, T_point2d);
  ++p;
  coordinate(&y);
  // A third comma makes a 3D point; after the third coordinate only the end may follow, so a
  // fourth comma refuses.
  bool three = p < end && *p == ',';
  if (three) {
    ++p;
    coordinate(&z);
    if (p != end) throw_error(s, start - 1, end + 1, T_point3d);
  } else if (p != end) {
    throw_error(s, start - 1, end + 1, T_point2d);
  }
  // The line counts saved by token_open when the "(" was read are restored, so the point reports
  // lines from its opening parenthesis.
  s.lines_spanned = s.saved_lines;
  s.lines_before = s.saved_lines_before;
  // The point mode ends here: the scan returns to path mode when the enclosing level is a path.
  s.mode = is_path_level(level_type(s)) ? kModePath : kModeDefault;
  s.pos = end + 1;
  s.token_datatype = three ? T_point3d : T_point2d;
  if (!load) return;
  if (three) {
    // Each coordinate is stored as single-precision bits, so a double beyond float range becomes
    // infinity.
    emit(s, Cell{T_point3d, float32_bits(x), float32_bits(y), float32_bits(z)});
  } else {
    emit(s, Cell{T_point2d, float32_bits(x), float32_bits(y), 0});
  }
}

// ---- Times ------------------------------------------------------------

namespace {

// One field of a time: an optional "-", digits, "'" skipped. Answers
// false on overflow: beyond 32 bits, 2147483648 being allowed when the
// field or the whole time ([time_negative]) is negative.
bool time_field(const uint8_t*& p, const uint8_t* end, int64_t* value, bool* negative, bool time_negative = false) {
  *negative = false;
  // Each field takes its own "-", separate from the sign of the whole time.
  if (p < end && *p == '-') {
    *negative = true;
    ++p;
  }
  int64_t v = 0;
  for (; p < end && (is_digit(*p) || *p == '\''); ++p) {
    if (*p == '\'') continue;
    v = v * 10 + (*p - '0');
    // The cap at 2147483648 refuses overflow as the digits come and keeps [v] within int64.
    if (v > 2147483648ll) return false;
  }
  // 2147483648 is kept only when a negative sign will make it fit an int32.
  if (v == 2147483648ll && !*negative && !time_negative) return false;
  *value = v;
  return true;
}

}  // namespace

void load_time(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
  const uint8_t* p = start;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  int64_t hours, minutes;
  bool hours_negative, minutes_negative;
  // Only the hours field may reach 2147483648 through the sign of the whole time, and it must be
  // followed by ":".
  if (!time_field(p, end, &hours, &hours_negative, negative) || p >= end || *p != ':')
    throw_error(s, start, end, T_time);
  ++p;
  // Remembered so the "minutes:seconds.fraction" form can re-read the second field as seconds.
  const uint8_t* second_field = p;
  // Minutes may have no sign of their own and never take the negative-only limit.
  if (!time_field(p, end, &minutes, &minutes_negative) || minutes_negative || minutes > 2147483647ll)
    throw_error(s, start, end, T_time);
  // A time ending in ":", such as "1:2:", refuses.
  if (end[-1] == ':') throw_error(s, start, end, T_time);
  double seconds = 0;
  if (p < end) {
    uint8_t separator = *p;
    // After the minutes only ".", "," or ":" may follow, and a token whose flags carry F_exponent
    // refuses.
    if ((separator != '.' && separator != ',' && separator != ':') || (flags & F_exponent))
      throw_error(s, start, end, T_time);
    const uint8_t* text = p + 1;
    // With "." or "," the fields shift: "1:30.5" becomes 0 hours, 1 minute and 30.5 seconds, 90.5
    // in all.
    if (separator != ':') {
      // minutes:seconds with a fraction
      minutes = hours;
      hours = 0;
      text = second_field;
    }
    // Seconds must lie in [0, 60); the negated test also refuses NaN, so "1:2:75" fails.
    if (!text_to_double(text, end, 0, &seconds) || !(seconds < 60.0) || seconds < 0)
      throw_error(s, start, end, T_time);
  }
  s.pos = end;
  if (!load) return;
  // A sign on the time or on the hours field makes the total negative: "-1:30" loads as -5400
  // seconds.
  negative = negative || hours_negative;
  // The value is a plain count of seconds, so minutes over 59 are allowed and simply add up.
  double total = static_cast<double>(hours) * 3600.0 + static_cast<double>(minutes) * 60.0 + seconds;
  emit(s, float_cell(T_time, negative ? -total : total));
}

}  // namespace kiv::lexer
