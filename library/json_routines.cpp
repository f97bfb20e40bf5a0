// The routine of the JSON decoder: escapes of a string literal turned into
// characters in place.
#include "library/routines.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::routines {

namespace {

int hex_value(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

}  // namespace

// Reads from the head with a write index that never passes the read index;
// a character that needs a wider unit widens the buffer, and reading goes
// on at the same character index in it.
void json_unescape() {
  Cell* str = &stack::arguments[0];
  uint32_t head = static_cast<uint32_t>(string::clamp_head(str));
  uint32_t end = head + string::length(*str);
  memory::Node node = series_node(*str);
  uint32_t r = head, w = head;
  auto fail = [&]() { fire(Err::script_invalid_data, *str); };
  auto read_hex4 = [&](uint32_t at) -> uint32_t {
    if (at + 4 > end) fail();
    uint32_t unit = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      int d = hex_value(string::char_at_index(*str, at + i));
      if (d < 0) fail();
      unit = unit * 16 + static_cast<uint32_t>(d);
    }
    return unit;
  };
  while (r < end) {
    uint32_t c = string::char_at_index(*str, r++);
    if (c == '\\') {
      if (r >= end) fail();
      uint32_t e = string::char_at_index(*str, r++);
      switch (e) {
        case '"': case '\\': case '/': c = e; break;
        case 'b': c = 0x08; break;
        case 'f': c = 0x0C; break;
        case 'n': c = 0x0A; break;
        case 'r': c = 0x0D; break;
        case 't': c = 0x09; break;
        case 'u': {
          c = read_hex4(r);
          r += 4;
          if (c >= 0xD800 && c <= 0xDBFF) {
            if (r + 6 > end || string::char_at_index(*str, r) != '\\' || string::char_at_index(*str, r + 1) != 'u')
              fail();
            uint32_t low = read_hex4(r + 2);
            if (low < 0xDC00 || low > 0xDFFF) fail();
            r += 6;
            c = 0x10000 + (c - 0xD800) * 1024 + (low - 0xDC00);
          }
          break;
        }
        default: fail();
      }
    }
    string::write_char(node, w++, c);
  }
  string::truncate(*str, w - head);
}

}  // namespace kiv::routines
