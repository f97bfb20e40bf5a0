/*
 * Builds a table of routine entries from routines.def, each a name, a spec text and a C++
 * function, and answers lookups by 1-based index or by name. push_value turns one entry into a
 * routine! value by loading its spec text on the stack, and make_values binds such a value to the
 * global word of each entry whose name is not a path. The routines further down read their
 * arguments from stack::arguments and leave their result in slot 0.
 */
#include "library/routines.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "library/boot.h"
#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/file.h"
#include "runtime/datatypes/routine.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "runtime/io/simple_io.h"
#include "runtime/lexer/lexer.h"
#include "runtime/platform/platform.h"

namespace kiv::routines {

namespace {

struct Entry {
  const char* name;
  const char* spec;
  RoutineFn fn;
};

const Entry kEntries[] = {
#define KIV_ROUTINE(ident, name, spec) {name, spec, ident},
#include "library/routines.def"
#undef KIV_ROUTINE
};
// Counted at compile time. Valid indexes run 1..kCount, which leaves 0 free to mean "not found".
constexpr int32_t kCount = sizeof kEntries / sizeof kEntries[0];

}  // namespace

// An index out of range, including the 0 that a failed find answers, gives null instead of reading
// past the table.
RoutineFn at(int32_t index) { return index >= 1 && index <= kCount ? kEntries[index - 1].fn : nullptr; }

int32_t find(const char* name) {
  // A linear scan where the first match wins, so with duplicate names the later entries are never
  // found.
  for (int32_t i = 0; i < kCount; ++i)
    if (std::strcmp(kEntries[i].name, name) == 0) return i + 1;
  return 0;
}

Cell* push_value(int32_t index) {
  // There is no range check here, so the caller must pass 1..kCount. The spec is held in a stack
  // slot while it is loaded and while push_new runs.
  Cell* spec = stack::push(cells::none_value);
  lexer::load_utf8(spec, kEntries[index - 1].spec);
  Cell value = *routine::push_new(spec, nullptr, index, -1, false);
  // Drops both the spec slot and the new routine's slot. The value was copied out first, so the
  // re-push leaves exactly one slot.
  stack::pop(2);
  return stack::push(value);
}

void make_values() {
  for (int32_t i = 0; i < kCount; ++i) {
    if (std::strchr(kEntries[i].name, '/')) continue;
    Cell value = *push_value(i + 1);
    Cell w = word::load(kEntries[i].name);
    word::set(&w, value);
    // Pops the slot that push_value left, once word::set has stored its value.
    stack::pop(1);
  }
}

// ---- The routines of the boot environment ----------------------------------

// The process ends at once: nothing is freed or saved (freeing the tracked
// blocks here left other threads of the process reading released memory).
void quit_return() { platform::exit_process(static_cast<int>(stack::arguments[0].data2)); }

// The directory in the OS's own form (a string!), ending with a separator.
void get_current_dir() {
  std::string dir = platform::get_current_dir();
  // A missing separator is appended, so "/home/u" becomes "/home/u/", and an empty answer becomes
  // "/".
  if (dir.empty() || dir.back() != '/') dir += '/';
  Cell* s = string::push_new(static_cast<uint32_t>(dir.size()));
  string::append_bytes(s, dir.data(), dir.size());
  stack::arguments[0] = *s;
}

void set_current_dir() {
  std::string path = file::to_os_path(stack::arguments[0]);
  // The argument stays in place until after the check, so the error can name the path that failed.
  if (!platform::set_current_dir(path.c_str())) fire(Err::access_cannot_open, stack::arguments[0]);
  stack::arguments[0] = cells::unset_value;
}

void write_stdout() {
  simple_io::write(nullptr, &stack::arguments[0], nullptr, nullptr, false, false, false);
  stack::arguments[0] = cells::unset_value;
}

// The number of cells now in use between the stack's bottom and top.
void stack_size_q() { stack::arguments[0] = cells::make_integer(static_cast<int32_t>(stack::top - stack::bottom)); }

void frame_index_q() {
  // The offset of this routine's argument slots from the stack bottom.
  stack::arguments[0] = cells::make_integer(static_cast<int32_t>(stack::arguments - stack::bottom));
}

}  // namespace kiv::routines
