/*
 * Builds the values that describe the host and the process, each pushed on the stack. push_os_info
 * fills a new object through put_field, which interns each field name as a global word before
 * storing it. get_command_line and get_environment turn OS bytes into strings through
 * simple_io::push_os_text, so bytes that are not valid UTF-8 survive. check_type is a standalone
 * type guard.
 */
#include "runtime/io/platform_info.h"

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/map.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/tuple.h"
#include "runtime/core/stack.h"
#include "runtime/io/simple_io.h"
#include "runtime/platform/host.h"
#include "runtime/base/arguments.h"

namespace kiv::platform_info {

namespace {

// Puts [value] into the object's field [name], interning the word in the
// global context first, as every field word of a library object is.
void put_field(const Cell& obj, const char* name, const Cell& value) {
  uint32_t symbol = symbol::make(name);
  word::make_global(symbol);
  context::put(obj.data1, symbol, value);
}

}  // namespace

Cell* push_os_info() {
  platform::OsInfo info = platform::os_info();
  Cell* obj = object::push_new(8);
  // Each os-info object gets a fresh class id.
  obj->data2 = object::new_class_id();
  Cell* scratch = string::push_new(static_cast<uint32_t>(info.name.size() + 1));
  string::append_text(scratch, info.name);
  put_field(*obj, "name", *scratch);
  put_field(*obj, "arch", word::make_global(symbol::make(info.arch)));
  put_field(*obj, "version", tuple::make(3, info.version));
  put_field(*obj, "build", cells::make_integer(info.build));
  // Drops the scratch name string pushed after the object, leaving the object on top.
  stack::pop(1);
  return obj;
}

Cell* get_command_line() {
  std::string text = startup::command_line();
  return simple_io::push_os_text(text, T_string);
}

Cell* get_environment() {
  auto entries = platform::environment();
  // Two cells per variable plus one, e.g. 3 variables reserve 7.
  Cell* pairs = block::push_new(static_cast<int32_t>(entries.size() * 2 + 1));
  for (const auto& [key, value] : entries) {
    block::append_copy(pairs, *simple_io::push_os_text(key, T_string));
    // Each pushed text is popped once copied, so the stack grows by one cell at most during the
    // loop.
    stack::pop(1);
    block::append_copy(pairs, *simple_io::push_os_text(value, T_string));
    stack::pop(1);
  }
  return map::init_cell(pairs, pairs, 0);
}

void check_type(const Cell& value, int type) {
  if (type_of(value) != type) fire(Err::script_invalid_arg, value);
}

}  // namespace kiv::platform_info
