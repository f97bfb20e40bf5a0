// Low-level console output and the print-hook lists.
//
// Everything the runtime shows passes through two process-wide lists of
// hooks: value hooks receive formed values (print, prin), text hooks
// receive the byte text of low-level diagnostics (print-line and kin),
// after it has been written to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "runtime/core/cell.h"

namespace kiv::console_out {

// A value hook receives a string! cell holding the formed text and 1 when a
// line feed is to follow.
using ValueHook = void (*)(const Cell* text, int new_line);
// A text hook receives UTF-8 bytes, their count, and the new-line flag
// (always 0 from this module).
using TextHook = void (*)(const char* text, int32_t length, int new_line);

struct HookList {
  void** hooks;
  int32_t count;
  int32_t capacity;
};

// The two lists; read-only outside this module.
extern HookList value_hooks;
extern HookList text_hooks;

void init_print_hooks();
// Appends each non-null hook to its list (alias: dyn-print/add).
void add_print_hooks(ValueHook value_hook, TextHook text_hook);
void remove_print_hooks(ValueHook value_hook, TextHook text_hook);
// Removes the first occurrence of [hook] from [list].
void remove_print_hook(void* hook, HookList& list);
void call_value_hooks(const Cell* text, int new_line);
void call_text_hooks(const char* text, int32_t length, int new_line);

// Set-up.
void save_default_attribute();
void init();
// Whether standard output was a terminal at init, and the text attribute
// it started with (0 when it is not a terminal).
bool is_console();
uint16_t default_attribute();

// Writers. Text is given as (pointer, byte length, unit), the unit being
// the bytes per character: 1 (Latin-1), 2 (UCS-2) or 4 (UCS-4); any other
// unit ends the process with runtime error 101. Output is UTF-8, and a
// new-line is a single LF. A code point above U+10FFFF raises
// script/invalid-char after the text before it has been written.
void write_text(const void* text, size_t bytes, int unit, bool new_line);
void write_redirected_text(const void* text, size_t bytes, int unit, bool new_line);
void write_ucs4(const void* text, size_t bytes);

// Print primitives; none adds a line end unless its name says so.
const char* print_c_string(const char* s);
int32_t print_integer(int32_t n);
uint8_t print_byte_hex(uint8_t b);
uint32_t print_hex(uint32_t v);
double print_float(double d);
float print_float32(float f);
void print_latin1(const void* text, size_t bytes);
void print_latin1_line(const void* text, size_t bytes);
void print_ucs2(const void* text, size_t bytes);
void print_ucs2_line(const void* text, size_t bytes);
void print_ucs4_line(const void* text, size_t bytes);

// A typed item of print-line.
struct PrintItem {
  enum Kind : uint8_t { kLogic, kInteger, kByte, kFloat32, kFloat64, kCString, kHex } kind;
  union {
    bool logic;
    int32_t integer;
    uint8_t byte;
    float f32;
    double f64;
    const char* text;
    uint64_t hex;
  };
  PrintItem(bool v) : kind(kLogic), logic(v) {}
  PrintItem(int32_t v) : kind(kInteger), integer(v) {}
  PrintItem(char v) : kind(kByte), byte(static_cast<uint8_t>(v)) {}
  PrintItem(float v) : kind(kFloat32), f32(v) {}
  PrintItem(double v) : kind(kFloat64), f64(v) {}
  PrintItem(const char* v) : kind(kCString), text(v) {}
  static PrintItem hex_item(uint64_t v) {
    PrintItem p(int32_t{0});
    p.kind = kHex;
    p.hex = v;
    return p;
  }
};

// Prints the items through the primitives above; print_line then ends the
// line with a single LF.
void print_items(const PrintItem* items, size_t count);
void print_line(std::initializer_list<PrintItem> items);
void prin(std::initializer_list<PrintItem> items);

}  // namespace kiv::console_out
