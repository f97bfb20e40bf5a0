/*
 * Converts bytes to text in bases 2, 16, 58 and 64, and back. Encoders write straight into a
 * caller's buffer sized by encoded_room and answer the end pointer. Decoders pull characters
 * through Reader, which handles any character width and skips ";" comments; they fill a byte
 * vector and answer false on invalid text. encode and decode dispatch on the base, and
 * decode_to_series finishes decoding before it allocates the series that receives the bytes.
 */
#include "runtime/datatypes/base_codecs.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "runtime/datatypes/string.h"

namespace kiv::base_codecs {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase58Digits[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Digit values of the ASCII codes in one alphabet, -1 for the others.
using DigitTable = std::array<int8_t, 128>;
// Built at compile time; each character maps to its position in the alphabet, so "A" is 9 in base
// 58, after the nine digits 1 to 9.
constexpr DigitTable make_table(const char* digits, int radix) {
  DigitTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < radix; ++i) t[static_cast<uint8_t>(digits[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr DigitTable kBase58Values = make_table(kBase58Digits, 58);
constexpr DigitTable kBase64Values = make_table(kBase64Digits, 64);

inline int hex_value(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// The blanks that bases 58 and 64 pass over: backspace, tab, line feed,
// form feed, carriage return, space and the apostrophe.
inline bool skipped_in_58_64(uint32_t c) {
  return c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32 || c == 39;
}

// Reads the characters of a text one at a time, passing over comments:
// ";" up to and including the next line feed; a comment that reaches the
// end ends the text.
class Reader {
 public:
  Reader(const uint8_t* text, uint32_t count, uint32_t unit) : text_(text), count_(count), unit_(unit) {}
  // The next character, or false at the end.
  bool next(uint32_t& c) {
    while (i_ < count_) {
      // at reads one character of the unit width, so one loop serves texts of 1, 2 or 4 bytes per
      // character.
      c = at(i_++);
      if (c != ';') return true;
      while (i_ < count_ && at(i_) != '\n') ++i_;
      if (i_ < count_) ++i_;
    }
    return false;
  }

 private:
  // Characters are counted in units, not bytes: character i starts at byte i times unit.
  uint32_t at(uint32_t i) const { return string::char_at_pointer(text_ + static_cast<size_t>(i) * unit_, unit_); }
  const uint8_t* text_;
  uint32_t count_;
  uint32_t unit_;
  uint32_t i_ = 0;
};

}  // namespace

bool supported(int base) { return base == 2 || base == 16 || base == 58 || base == 64; }

// Worked numbers for 100 input bytes: base 64 gives 132 + 1 + 6 + 5 = 144, base 16 gives 200 + 3 +
// 32 = 235, base 2 gives 800 + 24 + 4 = 828, and base 58 gives 200.
int64_t encoded_room(int base, uint32_t count) {
  int64_t n = count;
  int64_t room;
  switch (base) {
    case 64: room = n / 3 * 4 + (n % 3) * 4 / 3 + n / 32 * 2 + 5; break;
    case 58: room = n * 2; break;
    case 16: room = n * 2 + n / 32 + 32; break;
    case 2: room = n * 8 + n / 8 * 2 + 4; break;
    default: return -1;
  }
  // The count is a uint32_t held in 64 bits, so the sums cannot overflow before this check.
  return room > INT32_MAX ? -1 : room;
}

// ---- Encoders ------------------------------------------------------------------

uint8_t* encode_2(uint8_t* out, const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    for (int bit = 7; bit >= 0; --bit) *out++ = static_cast<uint8_t>('0' + ((bytes[i] >> bit) & 1));
  return out;
}

uint8_t* encode_16(uint8_t* out, const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    *out++ = static_cast<uint8_t>(kHexDigits[bytes[i] >> 4]);
    *out++ = static_cast<uint8_t>(kHexDigits[bytes[i] & 15]);
  }
  return out;
}

// The bytes after the leading zeros are a big-endian number, divided by 58
// until nothing is left; the remainders are its digits, last first.
uint8_t* encode_58(uint8_t* out, const uint8_t* bytes, uint32_t count) {
  uint32_t zeros = 0;
  while (zeros < count && bytes[zeros] == 0) ++zeros;
  std::vector<uint8_t> number(bytes + zeros, bytes + count);
  std::vector<uint8_t> digits;  // least significant first
  size_t start = 0;
  while (start < number.size()) {
    uint32_t remainder = 0;
    // One long division of the remaining number by 58, most significant byte first; each pass
    // yields one digit as the remainder.
    for (size_t i = start; i < number.size(); ++i) {
      uint32_t current = remainder * 256 + number[i];
      number[i] = static_cast<uint8_t>(current / 58);
      remainder = current % 58;
    }
    digits.push_back(static_cast<uint8_t>(kBase58Digits[remainder]));
    while (start < number.size() && number[start] == 0) ++start;
  }
  while (!digits.empty() && digits.back() == '1') digits.pop_back();
  out = std::fill_n(out, zeros, static_cast<uint8_t>('1'));
  return std::copy(digits.rbegin(), digits.rend(), out);
}

uint8_t* encode_64(uint8_t* out, const uint8_t* bytes, uint32_t count) {
  uint32_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *out++ = static_cast<uint8_t>(kBase64Digits[v >> 18]);
    *out++ = static_cast<uint8_t>(kBase64Digits[(v >> 12) & 63]);
    *out++ = static_cast<uint8_t>(kBase64Digits[(v >> 6) & 63]);
    *out++ = static_cast<uint8_t>(kBase64Digits[v & 63]);
  }
  // With one or two bytes left, the output is two characters plus "==", or three plus "=".
  // Example: "M" (4Dh) encodes as TQ==.
  uint32_t left = count - i;
  if (left) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (left == 2) v |= uint32_t{bytes[i + 1]} << 8;
    *out++ = static_cast<uint8_t>(kBase64Digits[v >> 18]);
    *out++ = static_cast<uint8_t>(kBase64Digits[(v >> 12) & 63]);
    *out++ = left == 2 ? static_cast<uint8_t>(kBase64Digits[(v >> 6) & 63]) : '=';
    *out++ = '=';
  }
  return out;
}

uint8_t* encode(int base, uint8_t* out, const uint8_t* bytes, uint32_t count) {
  switch (base) {
    case 2: return encode_2(out, bytes, count);
    case 16: return encode_16(out, bytes, count);
    case 58: return encode_58(out, bytes, count);
    case 64: return encode_64(out, bytes, count);
    // An unsupported base writes nothing and answers out.
    default: return out;
  }
}

// ---- Decoders ------------------------------------------------------------------

bool decode_2(const uint8_t* text, uint32_t count, uint32_t unit, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(count / 8);
  Reader reader(text, count, unit);
  uint32_t c;
  uint32_t byte = 0;
  int bits = 0;
  while (reader.next(c)) {
    // Every code up to 32, which covers control characters and space, is passed over.
    if (c <= 32) continue;
    if (c != '0' && c != '1') return false;
    byte = (byte << 1) | (c - '0');
    if (++bits == 8) {
      out.push_back(static_cast<uint8_t>(byte));
      byte = 0;
      bits = 0;
    }
  }
  // Fails unless the bits make whole bytes.
  return bits == 0;
}

bool decode_16(const uint8_t* text, uint32_t count, uint32_t unit, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(count / 2);
  Reader reader(text, count, unit);
  uint32_t c;
  int high = -1;
  while (reader.next(c)) {
    if (c <= 32) continue;
    int digit = c < 128 ? hex_value(c) : -1;
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      // Two digits make one byte, high nibble first: "4a" gives 4Ah.
      out.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // A left-over high nibble means an odd number of digits.
  return high < 0;
}

bool decode_58(const uint8_t* text, uint32_t count, uint32_t unit, std::vector<uint8_t>& out) {
  out.clear();
  std::vector<uint8_t> digits;
  digits.reserve(count);
  Reader reader(text, count, unit);
  uint32_t c;
  while (reader.next(c)) {
    if (skipped_in_58_64(c)) continue;
    int digit = c < 128 ? kBase58Values[c] : -1;
    if (digit < 0) return false;
    digits.push_back(static_cast<uint8_t>(digit));
  }
  // Leading zero digits, the "1"s, become zero bytes and do not enter the number.
  size_t zeros = 0;
  while (zeros < digits.size() && digits[zeros] == 0) ++zeros;
  // number = number x 58 + digit, over little-endian bytes.
  std::vector<uint8_t> number;
  for (size_t i = zeros; i < digits.size(); ++i) {
    uint32_t carry = digits[i];
    for (uint8_t& b : number) {
      carry += uint32_t{b} * 58;
      b = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    // The carry that spills past the top byte extends the number. Example: "121" gives the digits
    // 0, 1, 0, so one zero byte, then 1 x 58 + 0 = 58, so the bytes are {00, 3A}.
    for (; carry; carry >>= 8) number.push_back(static_cast<uint8_t>(carry));
  }
  while (!number.empty() && number.back() == 0) number.pop_back();
  out.assign(zeros, 0);
  out.insert(out.end(), number.rbegin(), number.rend());
  // Empty text, or text of only blanks and comments, decodes to no bytes and succeeds.
  return true;
}

bool decode_64(const uint8_t* text, uint32_t count, uint32_t unit, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve((static_cast<size_t>(count) + 3) * 3 / 4);
  Reader reader(text, count, unit);
  uint32_t c;
  uint32_t bits = 0;
  int pending = 0;
  // The one or two bytes held by two or three pending characters; a
  // single pending character holds no whole byte.
  auto flush_partial = [&]() {
    if (pending == 1) return false;
    // Two characters hold 12 bits, and the top 8 of them are one byte; three characters hold 18
    // bits, giving two bytes at shifts 10 and 2. Example: "TQ" is 19 x 64 + 16 = 1232, and
    // shifting right by 4 gives 77, "M".
    if (pending == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
    if (pending == 3) {
      out.push_back(static_cast<uint8_t>(bits >> 10));
      out.push_back(static_cast<uint8_t>(bits >> 2));
    }
    return true;
  };
  while (reader.next(c)) {
    if (skipped_in_58_64(c)) continue;
    // The first "=" ends decoding and needs at least two pending characters; nothing after it is
    // read.
    if (c == '=') return pending >= 2 && flush_partial();
    int digit = c < 128 ? kBase64Values[c] : -1;
    if (digit < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    if (++pending == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      pending = 0;
    }
  }
  return flush_partial();
}

bool decode(int base, const uint8_t* text, uint32_t count, uint32_t unit, std::vector<uint8_t>& out) {
  switch (base) {
    case 2: return decode_2(text, count, unit, out);
    case 16: return decode_16(text, count, unit, out);
    case 58: return decode_58(text, count, unit, out);
    case 64: return decode_64(text, count, unit, out);
    default: return false;
  }
}

memory::Node decode_to_series(int base, const uint8_t* text, uint32_t count, uint32_t unit) {
  std::vector<uint8_t> bytes;
  // A failed decode allocates nothing.
  if (!decode(base, text, count, unit, bytes)) return memory::kNullNode;
  auto size = static_cast<uint32_t>(bytes.size());
  memory::Node node = memory::alloc_bytes(size);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  if (size) std::memcpy(b->data(), bytes.data(), size);
  // The tail is set to the byte count, so every copied byte counts as used.
  b->tail = size;
  return node;
}

}  // namespace kiv::base_codecs
