/*
 * Keeps the runtime's lowest services: throws that carry a 32-bit code as a C++ exception, a table
 * of runtime-error messages with its formatter, a replaceable reporter for fatal messages, and C
 * heap blocks linked on a doubly linked list behind a header. Every fatal path ends in quit, which
 * formats and reports a non-zero code, releases every block still on the list, then exits with the
 * code as status. init_os sends faults to on_fault, which reports without going through the list.
 */
#include "runtime/base/kivsys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"

namespace kiv::kivsys {

// Written by throw_code before each throw, so that rethrow sends the same code on after a catching
// frame has run.
uint32_t current_throw_code = 0;

void throw_code(uint32_t code) {
  current_throw_code = code;
  throw LowLevelThrow{code};
}

void rethrow() { throw LowLevelThrow{current_throw_code}; }

namespace {

struct RuntimeError {
  int code;
  const char* message;
};

// The runtime-error table; the text of code 6 is as the system has always
// printed it.
constexpr RuntimeError kRuntimeErrors[] = {
    {1, "access violation"},
    {2, "invalid alignment"},
    {3, "breakpoint"},
    {4, "single step"},
    {5, "bounds exceeded"},
    {6, "float denormal operan"},
    {7, "float divide by zero"},
    {8, "float inexact result"},
    {9, "float invalid operation"},
    {10, "float overflow"},
    {11, "float stack check"},
    {12, "float underflow"},
    {13, "integer divide by zero"},
    {14, "integer overflow"},
    {15, "privileged instruction"},
    {16, "invalid virtual address"},
    {17, "illegal instruction"},
    {18, "non-continuable exception"},
    {19, "stack error or overflow"},
    {20, "invalid disposition"},
    {21, "guard page"},
    {22, "invalid handle"},
    {23, "illegal operand"},
    {24, "illegal addressing mode"},
    {25, "illegal trap"},
    {26, "coprocessor error"},
    {27, "non-existent physical address"},
    {28, "object specific hardware error"},
    {29, "hardware memory error consumed AR"},
    {30, "hardware memory error consumed AO"},
    {31, "privileged register"},
    {32, "segmentation fault"},
    {33, "FPU error"},
    {34, "Bus error"},
    {kOutOfMemory, "out of memory"},
    {kNoCatchForThrow, "no CATCH for THROW"},
    {kAssertionFailed, "assertion failed"},
    {kUnknownError, "unknown error"},
    {kNoCaseMatch, "no value matched in CASE"},
    {kNoSwitchMatch, "no value matched in SWITCH"},
};

// Caption and text each go on their own line of standard error; lengths come from strlen, so both
// must be NUL-terminated.
void default_reporter(const char* caption, const char* text) {
  platform::write_stderr(caption, strlen(caption));
  platform::write_stderr("\n", 1);
  platform::write_stderr(text, strlen(text));
  platform::write_stderr("\n", 1);
}

// Every report goes through this pointer; set_error_reporter never leaves it null, since passing
// null restores the default.
ErrorReporter g_reporter = default_reporter;

// Tracked blocks carry this header in front of the caller's bytes.
struct TrackedHeader {
  TrackedHeader* previous;
  TrackedHeader* next;
  size_t size;
  size_t pad;  // keeps the caller's bytes 16-byte aligned
};

// Both ends of the list of live tracked blocks, oldest first; both are null and g_count is zero
// when nothing is tracked.
TrackedHeader* g_first = nullptr;
TrackedHeader* g_last = nullptr;
size_t g_count = 0;

// Out of memory has no faulting address, so the report shows address 0.
[[noreturn]] void heap_failure() { quit(kOutOfMemory, 0); }

// Appends at the tail, so free_all walks blocks in allocation order.
void link(TrackedHeader* h) {
  h->next = nullptr;
  h->previous = g_last;
  if (g_last) g_last->next = h; else g_first = h;
  g_last = h;
  ++g_count;
}

void unlink(TrackedHeader* h) {
  if (h->previous) h->previous->next = h->next; else g_first = h->next;
  if (h->next) h->next->previous = h->previous; else g_last = h->previous;
  --g_count;
}

// Walks the list comparing the caller's pointer with the byte just past each header; a pointer
// into the middle of a block, or one never tracked, answers null.
TrackedHeader* find(void* block) {
  for (TrackedHeader* h = g_first; h; h = h->next)
    if (h + 1 == block) return h;
  return nullptr;
}

}  // namespace

const char* runtime_error_message(int code) {
  for (const auto& e : kRuntimeErrors)
    if (e.code == code) return e.message;
  // A code missing from the table, e.g. 50, gets this text rather than null, so the formatter
  // always has a string.
  return "unknown error code!";
}

size_t format_runtime_error(char* out, size_t size, int code, uintptr_t address) {
  int n = snprintf(out, size, "*** Runtime Error %d: %s\n*** at: %08lXh", code,
                   runtime_error_message(code), static_cast<unsigned long>(address));
  if (n < 0) return 0;
  // snprintf answers the length it would have written; clamping to size - 1 answers what the
  // buffer holds, e.g. size 16 and a 40-character report give 15.
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void set_error_reporter(ErrorReporter reporter) { g_reporter = reporter ? reporter : default_reporter; }

void show_error_message(const char* caption, const char* text) { g_reporter(caption, text); }

// Code 0 is a normal exit: no report, but the tracked blocks are still released.
void quit(int code, uintptr_t address) {
  if (code != 0) {
    char text[512];
    format_runtime_error(text, sizeof text, code, address);
    show_error_message("Kiv App Error", text);
  }
  free_all();
  platform::exit_process(code);
}

void no_switch_match() { quit(kNoSwitchMatch, reinterpret_cast<uintptr_t>(__builtin_return_address(0))); }

void check_text_unit(int unit) {
  if (unit != 1 && unit != 2 && unit != 4) no_switch_match();
}

void* allocate(size_t n) {
  auto* h = static_cast<TrackedHeader*>(std::malloc(sizeof(TrackedHeader) + n));
  if (!h) heap_failure();
  h->size = n;
  link(h);
  return h + 1;
}

void free(void* block) {
  if (!block) return;
  TrackedHeader* h = find(block);
  if (!h) return;
  unlink(h);
  std::free(h);
}

void* resize(void* block, size_t n) {
  if (!block) return allocate(n);
  if (n == 0) {
    free(block);
    return nullptr;
  }
  TrackedHeader* h = find(block);
  if (!h) return nullptr;
  // Unlinked first because realloc may move the header, and the neighbours' links would otherwise
  // keep the old address.
  unlink(h);
  auto* moved = static_cast<TrackedHeader*>(std::realloc(h, sizeof(TrackedHeader) + n));
  if (!moved) {
    // The old block is still valid after a failed realloc; linking it back lets free_all in quit
    // release it.
    link(h);
    heap_failure();
  }
  moved->size = n;
  link(moved);
  return moved + 1;
}

// Frees each block without unlinking them one by one; every pointer handed out before dangles
// afterwards.
void free_all() {
  TrackedHeader* h = g_first;
  while (h) {
    TrackedHeader* next = h->next;
    std::free(h);
    h = next;
  }
  g_first = g_last = nullptr;
  g_count = 0;
}

size_t tracked_count() { return g_count; }

static void on_fault(int code, uintptr_t address) {
  if (code == 0) platform::exit_process(0);  // control-C: quietly
  // Inside a signal handler: report without touching the heap.
  char text[512];
  format_runtime_error(text, sizeof text, code, address);
  show_error_message("Kiv App Error", text);
  platform::exit_process(code);
}

void init_os() {
  platform::install_fault_handlers(on_fault);
  platform::reset_fpu();
}

}  // namespace kiv::kivsys
