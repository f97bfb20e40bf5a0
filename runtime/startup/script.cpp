#include "runtime/startup/script.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "library/boot.h"
#include "runtime/core/cells.h"
#include "runtime/core/cycle.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/datatypes/error.h"
#include "runtime/core/word.h"
#include <cstring>
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"
#include "runtime/platform/platform.h"
#include "runtime/core/console_out.h"

namespace kiv::script {

namespace {

void stdout_value_hook(const Cell* text, int new_line) {
  std::string s = string::to_utf8(*text);
  if (new_line) s += '\n';
  // A closed pipe or a full disk ends the script instead of losing the
  // output (and spinning for ever in a printing loop).
  if (!platform::write_stdout(s.data(), s.size())) fire(Err::access_cannot_open, word::load("stdout"));
}

std::string mold_text(const Cell& v, bool form) {
  Cell* slot = stack::push(v);
  Cell* s = form ? actions::form_new(slot) : actions::mold_new(slot);
  std::string out = string::to_utf8(*s);
  stack::top = slot;
  return out;
}

}  // namespace

void install_stdout_print() { console_out::add_print_hooks(stdout_value_hook, nullptr); }

namespace {

// Forms the error! report of [e]; answers false when forming it raised an
// error of its own (no room left on the stacks, an argument that cannot be
// formed).
bool try_format(const KivError& e, std::string* out) {
  stack::Mark mark = stack::mark();
  try {
    Cell* error = error::from_kiv_error(e);
    error::capture_stack(error);
    std::string text = mold_text(*error, true);
    stack::restore(mark);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    *out = text;
    return true;
  } catch (const KivError&) {
    stack::restore(mark);
    return false;
  }
}

}  // namespace

std::string format_error(const KivError& e) {
  std::string text;
  if (try_format(e, &text)) return text;
  // Say at least which error it was.
  const ErrorInfo& info = error_info(e.id);
  return std::string("*** ") + category_info(info.category).title + ": " + info.name;
}

}  // namespace kiv::script
