#include "runtime/io/text.h"

#include <cstdint>

#include "runtime/core/unicode.h"

namespace kiv::io_text {

std::string valid_utf8(std::string_view bytes, bool output_rules) {
  std::string out;
  out.reserve(bytes.size());
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  if (output_rules && end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) p += 3;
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
    const uint8_t* next = unicode::decode_utf8_char(p, end, cp);
    if (cp < 0 || cp == 0xFFFE || (cp >= 0xD800 && cp <= 0xDFFF)) out += "\xEF\xBF\xBD";
    else out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(next - p));
    p = next;
  }
  return out;
}

}  // namespace kiv::io_text
