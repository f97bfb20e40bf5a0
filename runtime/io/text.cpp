#include "runtime/io/text.h"

#include <cstdint>

#include "runtime/core/unicode.h"

namespace kiv::io_text {

namespace {

// True when the character at [p] must change: a CR the rules drop, or a
// sequence that is not valid UTF-8.
inline bool must_change(const uint8_t* p, const uint8_t* end, bool output_rules, const uint8_t** next) {
  if (*p < 0x80) {
    *next = p + 1;
    return output_rules && *p == '\r' && p + 1 < end && p[1] == '\n';
  }
  int32_t cp;
  *next = unicode::decode_utf8_char(p, end, cp);
  return cp < 0 || cp == 0xFFFE || (cp >= 0xD800 && cp <= 0xDFFF);
}

}  // namespace

std::string_view valid_utf8(std::string_view bytes, bool output_rules, std::string& scratch) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  if (output_rules && end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) p += 3;
  // Most text needs no change at all: find the first place that does.
  const uint8_t* start = p;
  const uint8_t* next;
  while (p < end && !must_change(p, end, output_rules, &next)) p = next;
  if (p == end) return std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
  std::string& out = scratch;
  out.clear();
  out.reserve(bytes.size());
  out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
  while (p < end) {
    // ASCII runs are copied whole, up to a CR that the rules drop.
    const uint8_t* run = p;
    while (p < end && *p < 0x80 && !(output_rules && *p == '\r' && p + 1 < end && p[1] == '\n')) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    if (*p == '\r') {
      ++p;
      continue;
    }
    int32_t cp;
    const uint8_t* after = unicode::decode_utf8_char(p, end, cp);
    if (cp < 0 || cp == 0xFFFE || (cp >= 0xD800 && cp <= 0xDFFF)) out += "\xEF\xBF\xBD";
    else out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(after - p));
    p = after;
  }
  return out;
}

}  // namespace kiv::io_text
