// Connects the datatypes that call back into the evaluator (object change
// handlers, error reports) to it.
#include "runtime/evaluator/hooks.h"

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/error.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"

namespace kiv::evaluator_hooks {

namespace {

void call_handler(const Cell* handler, memory::Node self_ctx, const Cell* name, int callback_class,
                  Cell* first_arg) {
  (void)callback_class;
  Cell f = *handler;
  uint32_t name_symbol = name && word::any_word_type(type_of(*name)) ? name->data2 : stack::anon_symbol;
  stack::push_frame(stack::kFunctionFrame | stack::kInterpreted, name_symbol);
  // The handler's arguments are already on the stack: the frame starts at
  // the first of them.
  stack::arguments = first_arg;
  stack::Mark mark = stack::mark();
  if (!interp::call_function(f, self_ctx)) {
    // A throw or break leaving the handler goes on to its catcher, past
    // the assignment that called the handler.
    stack::restore(mark);
    stack::unwind_drop();
    throw interp::ExitUnwind{};
  }
  stack::unwind_drop();
}

void eval_block(const Cell* block) {
  Cell b = *block;
  stack::NativeFrame frame;
  if (!interp::eval_block(b, false)) interp::take_exit();
  frame.close();
  stack::pop(1);
}

Cell code_position() { return interp::code_position(); }

Cell function_name() {
  uint32_t s = stack::function_name();
  return word::make_global(s ? s : symbol::make("<not-found>"));
}

void trace_frames(int32_t depth, const Cell* block, int32_t position) {
  (void)depth;
  Cell b = *block;
  stack::for_each_named_frame(static_cast<uint32_t>(position), [&](const stack::CallFrame& f) {
    Cell w = word::make_global(f.name_symbol);
    *cells::alloc_tail(&b) = w;
  });
}

int32_t form_trace(int32_t depth, const Cell* position, Cell* buffer, int32_t limit) {
  (void)depth;
  uint32_t upto = has_type(*position, T_integer) ? position->data2 : stack::call_depth();
  stack::for_each_named_frame(upto, [&](const stack::CallFrame& f) {
    std::string name(symbol::name_view(f.name_symbol));
    string::append_bytes(buffer, name.data(), name.size());
    string::append_char(buffer, ' ');
    limit -= static_cast<int32_t>(name.size()) + 1;
  });
  return limit;
}

// The value of a field of an object, or null when either is missing.
const Cell* field_of(const Cell* object, const char* name) {
  if (!object || !has_type(*object, T_object)) return nullptr;
  int32_t index = context::find_word(object->data1, symbol::make(name), true);
  return index < 0 ? nullptr : context::value_at(object->data1, index);
}

// system/state, when the library has built it.
const Cell* system_state() {
  Cell w = word::load("system");
  if (!w.data1 || static_cast<int32_t>(w.data3) < 0) return nullptr;
  const Cell* system = context::value_at(w.data1, static_cast<int32_t>(w.data3));
  return field_of(system, "state");
}

int32_t stack_trace_depth() {
  const Cell* depth = field_of(system_state(), "stack-trace");
  return depth && has_type(*depth, T_integer) && static_cast<int32_t>(depth->data2) > 0
             ? static_cast<int32_t>(depth->data2)
             : 0;
}

Cell source_files() {
  const Cell* files = field_of(system_state(), "source-files");
  return files && has_type(*files, T_block) ? *files : cells::none_value;
}

}  // namespace

void install() {
  object::hooks.call_handler = call_handler;
  object::hooks.eval_block = eval_block;
  error::hooks.load_one = lexer::load_one;
  error::hooks.code_position = code_position;
  error::hooks.function_name = function_name;
  error::hooks.trace_frames = trace_frames;
  error::hooks.form_trace = form_trace;
  error::hooks.stack_trace_depth = stack_trace_depth;
  error::hooks.source_files = source_files;
}

}  // namespace kiv::evaluator_hooks
