// The text console's routines: one line of standard input, the terminal's
// size and title, and error reports on standard error.
#include <string>

#include "library/routines.h"
#include "runtime/core/cells.h"
#include "runtime/datatypes/pair.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/terminal.h"

namespace kiv::routines {

namespace {

// Bytes that are not well-formed UTF-8 become U+FFFD, so a stray byte
// typed or piped in never fails the read.
std::string well_formed(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      auto b1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(b == 0xE0 && b1 < 0xA0) && !(b == 0xED && b1 >= 0xA0);
    } else if (ok && len == 4) {
      auto b1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(b == 0xF0 && b1 < 0x90) && !(b == 0xF4 && b1 >= 0x90);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

void console_read_line() {
  bool hide = stack::arguments[0].data1 != 0;
  std::string line;
  if (!platform::read_stdin_line(&line, hide)) {
    stack::arguments[0] = cells::none_value;
    return;
  }
  line = well_formed(line);
  Cell* s = string::push_new(static_cast<uint32_t>(line.size()));
  string::append_bytes(s, line.data(), line.size());
  stack::arguments[0] = *s;
}

void console_terminal_size() {
  int columns = 80, rows = 24;
  platform::terminal_size(&columns, &rows);
  stack::arguments[0] = pair::make(columns, rows);
}

void console_set_title() {
  std::string title = string::to_utf8(stack::arguments[0]);
  stack::arguments[0] = cells::make_logic(platform::set_terminal_title(title));
}

void console_write_error() {
  std::string text = string::to_utf8(stack::arguments[0]);
  text += '\n';
  platform::write_stderr(text.data(), text.size());
  stack::arguments[0] = cells::unset_value;
}

}  // namespace kiv::routines
