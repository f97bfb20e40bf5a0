// Shared set-up for tests that make values: the runtime is built once per
// test program, and each test runs inside its own native frame.
//
// RuntimeTest makes values (from text too), molds them and catches the
// errors they raise. EvalTest adds the evaluation of source text at the
// top level, as a script's would run, after the base values and operators
// that the library defines first.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/core/cell.h"
#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/cycle.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/ownership.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"
#include "runtime/startup/startup.h"

namespace kiv::testing {

inline void boot_runtime() {
  static bool booted = false;
  if (booted) return;
  booted = true;
  startup::init_runtime();
  collector::active = true;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boot_runtime();
    saved_top_ = stack::top;
    saved_args_ = stack::arguments;
  }
  void TearDown() override {
    stack::top = saved_top_;
    stack::arguments = saved_args_;
  }

  // The helpers are public so that the free helpers of a test file can use
  // them too.
 public:
  // Molds or forms a value into UTF-8 text.
  static std::string mold(Cell v, bool all = false, int32_t part = actions::kNoPart) { return molded(v, false, all, false, part); }
  // The elements of a block-like value, molded without brackets.
  static std::string mold_only(Cell v) { return molded(v, true, false, false, actions::kNoPart); }
  // Molded on one line.
  static std::string mold_flat(Cell v) { return molded(v, false, false, true, actions::kNoPart); }
  static std::string form(Cell v, int32_t part = actions::kNoPart) {
    Cell* slot = stack::push(v);
    std::string s = string::to_utf8(*actions::form_new(slot, part));
    stack::pop(2);
    return s;
  }

  // Runs an action whose operands are the frame's arguments; answers the
  // result cell's copy.
  static Cell run(int action, Cell a, Cell b = cells::unset_value) {
    stack::NativeFrame frame;
    stack::push(a);
    stack::push(b);
    actions::on_frame(action);
    frame.close();
    Cell r = *stack::last();
    stack::pop(1);
    return r;
  }

  // Runs [f]; answers the error it raises, with the data stack, the
  // arguments and the call frames put back as they were, or nothing.
  template <class F>
  static std::optional<KivError> caught(F&& f) {
    Cell* top = stack::top;
    Cell* args = stack::arguments;
    uint32_t depth = stack::frame_depth();
    try {
      f();
    } catch (const KivError& e) {
      stack::top = top;
      stack::arguments = args;
      stack::frames_top = stack::frames_bottom + depth;
      return e;
    }
    return std::nullopt;
  }
  // The id of the error that [f] raises, or Err::count when none.
  template <class F>
  static Err error_of(F&& f) {
    std::optional<KivError> e = caught(std::forward<F>(f));
    return e ? e->id : Err::count;
  }
  // The spelling of the word given as first argument of the error that
  // [f] raises ("" when it raises none, or its argument is no word).
  template <class F>
  static std::string error_word(F&& f) {
    std::optional<KivError> e = caught(std::forward<F>(f));
    if (!e || e->argc == 0 || !word::any_word_type(type_of(e->args[0]))) return "";
    return std::string(symbol::name_view(e->args[0].data2));
  }

  // A string! of the UTF-8 [text], pushed on the data stack.
  static Cell* push_text(std::string_view text) {
    Cell* s = string::push_new(static_cast<uint32_t>(text.size()) + 1);
    string::append_text(s, text);
    return s;
  }
  // A binary! of [bytes], pushed on the data stack.
  static Cell* push_binary(std::initializer_list<uint8_t> bytes) {
    Cell* b = stack::push(cells::none_value);
    memory::Node node = memory::alloc_bytes(static_cast<uint32_t>(bytes.size()));
    memory::SeriesBuffer* buf = memory::buffer_of(node);
    for (uint8_t v : bytes) buf->data()[buf->tail++] = v;
    set_series(*b, T_binary, node, 0, 0);
    return b;
  }

  // The block of values [source] loads as, pushed on the data stack
  // (above its text).
  static Cell* load(std::string_view source) {
    Cell* text = push_text(source);
    Cell* code = stack::push(cells::none_value);
    lexer::load_block(code, *text);
    return code;
  }
  // The first value [source] loads as, pushed on the data stack.
  static Cell* value_of(std::string_view source) {
    Cell* b = load(source);
    return stack::push(*reinterpret_cast<Cell*>(memory::buffer_of(series_node(*b))->head_ptr()));
  }
  // A function made from spec and body text (validated first, as the func
  // native does), pushed on the data stack.
  static Cell* func(std::string_view spec, std::string_view body) {
    Cell* s = value_of(spec);
    Cell* b = value_of(body);
    uint32_t flags = function::validate_spec(*s);
    return function::make(s, b, flags, memory::kNullNode);
  }

  // The value of a global word, and setting it.
  static Cell global(std::string_view name) {
    Cell w = word::load(name);
    return *word::get(&w);
  }
  static void set_global(std::string_view name, const Cell& value) {
    Cell* slot = stack::push(value);  // reachable while the word is made
    Cell w = word::load(name);
    word::set(&w, *slot);
    stack::pop(1);
  }

 private:
  static std::string molded(Cell v, bool only, bool all, bool flat, int32_t part) {
    Cell* slot = stack::push(v);
    std::string s = string::to_utf8(*actions::mold_new(slot, only, all, flat, part));
    stack::pop(2);
    return s;
  }

  Cell* saved_top_ = nullptr;
  Cell* saved_args_ = nullptr;
};

// Builders for the values of test tables. Each value made stays on the
// data stack, so it is reachable until the test ends.

// A value of the string-like [type] holding the UTF-8 [text].
inline Cell make_text(std::string_view text, TypeId type = T_string) {
  Cell* s = RuntimeTest::push_text(text);
  cells::set_type(*s, type);
  return *s;
}
// A block-like value of [type] holding [items].
inline Cell make_block(std::initializer_list<Cell> items, TypeId type = T_block) {
  Cell* b = stack::push(cells::none_value);
  set_series(*b, type, memory::alloc_cells(static_cast<uint32_t>(items.size()) + 1), 0);
  for (const Cell& c : items) *cells::alloc_tail(b) = c;
  return *b;
}
// make ([make]) or to [type] of [spec]: the answer's copy.
inline Cell converted(TypeId type, const Cell& spec, bool make = false) {
  Cell* proto = stack::push(cells::make_datatype(type));
  Cell* s = stack::push(spec);
  if (make) actions::make(proto, s);
  else actions::to(proto, s);
  Cell r = *proto;
  stack::pop(2);
  return r;
}

// A line of a table of evaluations: the source and the outcome expected.
struct EvalCase {
  const char* source;
  const char* expected;  // the molded result, or "!" and the id of the error raised
};

class EvalTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    static bool defined = false;
    if (defined) return;
    defined = true;
    stack::Mark m = stack::mark();
    eval(
        "none: make none! 0 true: make logic! 1 false: make logic! 0 "
        "+: make op! :add -: make op! :subtract *: make op! :multiply /: make op! :divide "
        "%: make op! :remainder "
        "set to word! \"=\" make op! :equal? set to word! \"==\" make op! :strict-equal? "
        "set to word! \"<\" make op! :lesser? set to word! \">\" make op! :greater?");
    stack::restore(m);
  }
  void TearDown() override {
    ownership::set_check_hook(nullptr);
    RuntimeTest::TearDown();
  }

 public:
  // Loads and evaluates [source] at the top level, expecting it to run to
  // its end; answers its result, which stays on the data stack (with the
  // code) until the test ends.
  static Cell* eval(std::string_view source) {
    Cell* code = load(source);
    Cell* result = stack::push(cells::unset_value);
    {
      stack::NativeFrame frame;
      bool ok = interp::eval_block(*code, false);
      EXPECT_TRUE(ok) << source;
      if (ok) *result = stack::top[-1];
      else interp::take_exit();
    }
    stack::top = result + 1;
    return result;
  }
  // The result of [source] molded, formed or molded on one line; the data
  // stack is left as it was.
  static std::string eval_mold(std::string_view source) {
    return after_eval(source, [](Cell v) { return mold(v); });
  }
  static std::string eval_form(std::string_view source) {
    return after_eval(source, [](Cell v) { return form(v); });
  }
  static std::string eval_flat(std::string_view source) {
    return after_eval(source, [](Cell v) { return mold_flat(v); });
  }

  // The error [source] raises, or Err::count; the stacks and the code
  // being evaluated are left as they were.
  static Err eval_error(std::string_view source) {
    stack::Mark m = stack::mark();
    Err e = error_of([&] { eval(source); });
    stack::restore(m);
    return e;
  }

  // Evaluates [source] at the top level: the molded result, "!" and the
  // error's id when an error escapes, or "!exit" when an exit is left
  // pending. The stacks are as they were afterwards.
  static std::string outcome(std::string_view source) {
    stack::Mark m = stack::mark();
    std::string out;
    try {
      Cell* code = load(source);
      stack::NativeFrame frame;
      if (interp::eval_block(*code, false)) {
        Cell result = stack::top[-1];
        frame.close();
        out = mold(result);
      } else {
        interp::take_exit();
        out = "!exit";
      }
    } catch (const KivError& e) {
      cycle::reset();
      interp::take_exit();
      out = std::string("!") + error_info(e.id).name;
    }
    stack::restore(m);
    return out;
  }
  template <size_t N>
  static void check(const EvalCase (&cases)[N]) {
    for (const EvalCase& c : cases) EXPECT_EQ(outcome(c.source), c.expected) << c.source;
  }

  // Every owner report from now on, as "event index part".
  static std::vector<std::string>& reports() {
    static std::vector<std::string> list;
    return list;
  }
  static void record_reports() {
    reports().clear();
    ownership::set_check_hook([](const Cell*, ownership::Event e, const Cell*, int32_t index, int32_t part) {
      reports().push_back(std::string(ownership::event_name(e)) + " " + std::to_string(index) + " " +
                          std::to_string(part));
      return true;
    });
  }

 private:
  template <class Show>
  static std::string after_eval(std::string_view source, Show&& show) {
    stack::Mark m = stack::mark();
    std::string s = show(*eval(source));
    stack::restore(m);
    return s;
  }
};

}  // namespace kiv::testing
