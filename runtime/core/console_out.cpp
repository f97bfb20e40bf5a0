// Console output on a POSIX host.
//
// Standard output gets UTF-8 whether it is a terminal or not: a terminal
// here interprets colour, cursor and erase sequences itself, so text and
// sequences pass through unchanged on both paths, and the escape emulation
// of ansi.h is left to hosts whose console needs it. The is-console flag
// is still decided once at start-up for the code that asks.
//
// Nothing here allocates: text is staged in one static buffer and numbers
// are formatted on the stack, so a hook that prints while a number is
// being handed round never overwrites the text the other hooks receive.
#include "runtime/core/console_out.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/core/unicode.h"
#include "runtime/platform/platform.h"
#include "runtime/base/kivsys.h"

namespace kiv::console_out {

namespace {

// Redirected text is staged here and written whenever more than
// kFlushThreshold bytes are pending; a UTF-8 character adds at most 4
// bytes, so every write ends on a character boundary and the buffer never
// overflows.
constexpr size_t kOutputBufferBytes = 1024;
constexpr size_t kFlushThreshold = 1020;
// Room for any number the print primitives format.
constexpr size_t kNumberBufferBytes = 64;
// The attribute of a console that nobody has recoloured: light grey on
// black.
constexpr uint16_t kTerminalDefaultAttribute = 0x07;

bool g_is_console = false;
uint16_t g_default_attribute = 0;
uint8_t g_output[kOutputBufferBytes];

void flush_bytes(size_t n) {
  if (n > 0) platform::write_stdout(g_output, n);
}

// Formats [value] with the printf [format] on the stack, writes the ASCII
// text and hands it to the text hooks; answers nothing, the primitives
// answer their arguments.
template <class T>
void write_number(const char* format, T value) {
  char digits[kNumberBufferBytes];
  int length = std::snprintf(digits, sizeof digits, format, value);
  if (length <= 0) return;
  size_t n = static_cast<size_t>(length);
  if (n >= kNumberBufferBytes) n = kNumberBufferBytes - 1;
  write_text(digits, n, 1, false);
  call_text_hooks(digits, static_cast<int32_t>(n), 0);
}

}  // namespace

bool is_console() { return g_is_console; }
uint16_t default_attribute() { return g_default_attribute; }

void save_default_attribute() {
  // A terminal cannot be asked for its colours; it starts in the usual
  // default. Output that is not a terminal has no attribute at all.
  g_default_attribute = platform::stdout_is_terminal() ? kTerminalDefaultAttribute : 0;
}

void init() { g_is_console = platform::stdout_is_terminal(); }

void write_text(const void* text, size_t bytes, int unit, bool new_line) {
  // A terminal takes the same UTF-8 as a pipe or a file (see the top of
  // this file), so both kinds of output share one writer.
  write_redirected_text(text, bytes, unit, new_line);
}

void write_redirected_text(const void* text, size_t bytes, int unit, bool new_line) {
  kivsys::check_text_unit(unit);
  const auto* p = static_cast<const uint8_t*>(text);
  size_t pending = 0;
  for (size_t remaining = bytes; remaining >= static_cast<size_t>(unit); remaining -= static_cast<size_t>(unit)) {
    uint32_t c = unicode::load_unit(p, static_cast<uint32_t>(unit));
    p += unit;
    if (c > 0x10FFFF) {
      // The text before the bad character still goes out, and the buffer
      // is left empty for the next writer.
      flush_bytes(pending);
      Cell value{T_integer, c, 0, 0};
      fire(Err::script_invalid_char, value);
    }
    // Surrogate code points are encoded like any other, since UCS-2 text
    // hands each unit over as its own code point.
    pending += static_cast<size_t>(unicode::encode_utf8(c, g_output + pending));
    if (pending > kFlushThreshold) {
      flush_bytes(pending);
      pending = 0;
    }
  }
  if (new_line) g_output[pending++] = '\n';
  flush_bytes(pending);
}

void write_ucs4(const void* text, size_t bytes) { write_redirected_text(text, bytes, 4, false); }

const char* print_c_string(const char* s) {
  if (!s) return s;
  size_t n = std::strlen(s);
  platform::write_stdout(s, n);
  call_text_hooks(s, static_cast<int32_t>(n), 0);
  return s;
}

int32_t print_integer(int32_t n) {
  write_number("%i", n);
  return n;
}

uint8_t print_byte_hex(uint8_t b) {
  write_number("%02X", static_cast<unsigned>(b));
  return b;
}

uint32_t print_hex(uint32_t v) {
  write_number("%08X", static_cast<unsigned>(v));
  return v;
}

double print_float(double d) {
  write_number("%.16g", d);
  return d;
}

float print_float32(float f) {
  write_number("%.7g", static_cast<double>(f));
  return f;
}

void print_latin1(const void* text, size_t bytes) { write_text(text, bytes, 1, false); }
void print_latin1_line(const void* text, size_t bytes) { write_text(text, bytes, 1, true); }
void print_ucs2(const void* text, size_t bytes) { write_text(text, bytes, 2, false); }
void print_ucs2_line(const void* text, size_t bytes) { write_text(text, bytes, 2, true); }
void print_ucs4_line(const void* text, size_t bytes) { write_redirected_text(text, bytes, 4, true); }

void print_items(const PrintItem* items, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const PrintItem& item = items[i];
    switch (item.kind) {
      case PrintItem::kLogic:
        print_c_string(item.logic ? "true" : "false");
        break;
      case PrintItem::kInteger:
        print_integer(item.integer);
        break;
      case PrintItem::kByte: {
        char one[2] = {static_cast<char>(item.byte), '\0'};
        print_c_string(one);
        break;
      }
      case PrintItem::kFloat32:
        print_float32(item.f32);
        break;
      case PrintItem::kFloat64:
        print_float(item.f64);
        break;
      case PrintItem::kCString:
        print_c_string(item.text);
        break;
      default:
        // Eight hex digits; an address above 4 GB gets its high half first.
        if (item.hex > 0xFFFFFFFFu) print_hex(static_cast<uint32_t>(item.hex >> 32));
        print_hex(static_cast<uint32_t>(item.hex));
        break;
    }
  }
}

void print_line(std::initializer_list<PrintItem> items) {
  print_items(items.begin(), items.size());
  print_c_string("\n");
}

void prin(std::initializer_list<PrintItem> items) { print_items(items.begin(), items.size()); }

}  // namespace kiv::console_out
