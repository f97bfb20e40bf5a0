// The low-level layer under the runtime: non-local exits by throw code,
// the tracked heap blocks, and the one fatal-exit path with its
// runtime-error report.
//
// Throw rule: a throw with code c leaves frames, newest first, while their
// catch level (unsigned) is below c, and lands at the first frame whose
// catch level is at least c. The root frame catches every code and ends
// the process with runtime error 95.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/platform/platform.h"

namespace kiv::kivsys {

// The C++ exception that carries a low-level throw code across frames.
using platform::LowLevelThrow;

// The code of the non-local exit in progress, as the last catching frame
// saw it.
extern uint32_t current_throw_code;

[[noreturn]] void throw_code(uint32_t code);
// Throws the code in progress again, to the next catching frame.
[[noreturn]] void rethrow();

// Runs [body] inside a frame of catch level [level]; a throw whose code is
// at most [level] lands in [handler](code), any other passes through.
template <class Body, class Handler>
auto catch_frame(uint32_t level, Body&& body, Handler&& handler) -> decltype(body()) {
  try {
    return body();
  } catch (const LowLevelThrow& t) {
    if (t.code > level) throw;
    current_throw_code = t.code;
    return handler(t.code);
  }
}

// Runtime-error codes and their messages.
inline constexpr int kOutOfMemory = 94;
inline constexpr int kNoCatchForThrow = 95;
inline constexpr int kAssertionFailed = 98;
inline constexpr int kUnknownError = 99;
inline constexpr int kNoCaseMatch = 100;
inline constexpr int kNoSwitchMatch = 101;

// The message of a runtime-error code ("unknown error code!" for codes the
// table does not list).
const char* runtime_error_message(int code);

// Formats the report "*** Runtime Error %d: %s\n*** at: %08Xh" into [out]
// (NUL-terminated, truncated to [size]); answers its length.
size_t format_runtime_error(char* out, size_t size, int code, uintptr_t address);

// Shows a fatal report to the user: caption and text. The default writes
// both to standard error; the GUI installs a message box.
using ErrorReporter = void (*)(const char* caption, const char* text);
void set_error_reporter(ErrorReporter reporter);
void show_error_message(const char* caption, const char* text);

// The fatal-exit path: shows the report for a non-zero code, frees every
// tracked block and exits with the code as status. Safe to call from a
// signal handler (it allocates nothing).
[[noreturn]] void quit(int code, uintptr_t address);
// Ends the process with runtime error 101 (a switch met a value it has no
// case for), reporting the address its caller returns to.
[[noreturn]] void no_switch_match();
// Text handed to the output layer comes in units of 1, 2 or 4 bytes; any
// other unit is a fault of the runtime and ends the process through
// no_switch_match.
void check_text_unit(int unit);

// Tracked heap blocks: C heap blocks linked on one list so that they can
// all be released at exit. A heap failure ends the process with runtime
// error 94.
void* allocate(size_t n);
void free(void* block);                // ignores blocks not on the list
void* resize(void* block, size_t n);   // null allocates, size 0 frees
void free_all();
size_t tracked_count();

// Sets up the low-level layer: fault handlers, floating-point mode.
void init_os();

}  // namespace kiv::kivsys
