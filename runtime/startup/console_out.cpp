// Console output writers (placeholder until the escape layer lands).
#include "runtime/startup/console_out.h"

#include <cstdio>
#include <cstring>

#include "runtime/platform/platform.h"

namespace kiv::console_out {

void save_default_attribute() {}
void init() {}

void write_text(const void* text, size_t bytes, int unit, bool new_line) {
  write_redirected_text(text, bytes, unit, new_line);
}

// Each unit is read little-endian and encoded as UTF-8 by its value alone: 0xE9 becomes C3 A9. A
// trailing piece shorter than one unit is dropped.
void write_redirected_text(const void* text, size_t bytes, int unit, bool new_line) {
  std::string out;
  const auto* p = static_cast<const uint8_t*>(text);
  for (size_t i = 0; i + unit <= bytes; i += unit) {
    uint32_t c = unit == 1 ? p[i] : unit == 2 ? (p[i] | p[i + 1] << 8) : (p[i] | p[i + 1] << 8 | p[i + 2] << 16 | uint32_t(p[i + 3]) << 24);
    if (c < 0x80) out += char(c);
    else if (c < 0x800) { out += char(0xC0 | c >> 6); out += char(0x80 | (c & 63)); }
    else if (c < 0x10000) { out += char(0xE0 | c >> 12); out += char(0x80 | (c >> 6 & 63)); out += char(0x80 | (c & 63)); }
    else { out += char(0xF0 | c >> 18); out += char(0x80 | (c >> 12 & 63)); out += char(0x80 | (c >> 6 & 63)); out += char(0x80 | (c & 63)); }
  }
  // CR LF follows the text, and everything goes out in a single write.
  if (new_line) out += "\r\n";
  platform::write_stdout(out.data(), out.size());
}

void write_ucs4(const void* text, size_t bytes) { write_redirected_text(text, bytes, 4, false); }

// Writes the bytes up to the terminating NUL, hands the same bytes and length to call_text_hooks
// and answers [s] itself.
const char* print_c_string(const char* s) {
  size_t n = std::strlen(s);
  platform::write_stdout(s, n);
  call_text_hooks(s, static_cast<int32_t>(n), 0);
  return s;
}

}  // namespace kiv::console_out
