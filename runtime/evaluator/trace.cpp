#include "runtime/evaluator/trace.h"

#include <algorithm>
#include <exception>

#include "library/routines.h"
#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/epoch.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/error.h"
#include "runtime/datatypes/function.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"

namespace kiv::trace {

bool tracing = false;
bool active = false;
bool wanted = false;
bool in_tracer = false;
uint8_t body_mode = kBodyPlain;
uint32_t callback_bits = 0;

namespace {

struct EventName {
  uint32_t code;
  const char* name;
};
constexpr EventName kEvents[] = {
#define KIV_TRACE_EVENT_NAME(ident, code, name) {code, name},
    KIV_TRACE_EVENTS(KIV_TRACE_EVENT_NAME)
#undef KIV_TRACE_EVENT_NAME
};
constexpr int kEventCount = sizeof kEvents / sizeof kEvents[0];
// The events whose reference reaches the tracer.
constexpr uint32_t kReferenceEvents = kSet | kProlog | kEpilog | kReturn | kCall;

// The installed tracer (none when there is none) and its event mask.
Cell g_tracer{T_none, 0, 0, 0};
uint32_t g_mask = 0;
uint32_t g_event_symbols[kEventCount];
uint32_t g_frame_symbol = 0;  // <interp-callback>
bool g_ready = false;

void init() {
  if (g_ready) return;
  g_ready = true;
  collector::add_root_cell(&g_tracer);
  for (int i = 0; i < kEventCount; ++i) g_event_symbols[i] = symbol::make(kEvents[i].name);
  g_frame_symbol = symbol::make("<interp-callback>");
}

uint32_t event_symbol(uint32_t event) {
  for (int i = 0; i < kEventCount; ++i)
    if (kEvents[i].code == event) return g_event_symbols[i];
  return g_event_symbols[0];
}

// The cells of a block-like value from its buffer's head, and its index
// clamped to the tail.
Cell* cells_of(const Cell& series, Cell** tail, Cell** at_index) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(series));
  Cell* head = reinterpret_cast<Cell*>(b->head_ptr());
  *tail = reinterpret_cast<Cell*>(b->tail_ptr());
  *at_index = std::min(head + std::max(series_head(series), 0), *tail);
  return head;
}

bool block_like(TypeId t) {
  return t == T_block || t == T_paren || t == T_hash || t == T_path || t == T_lit_path || t == T_set_path ||
         t == T_get_path;
}

// The offset of [position] from [code]'s index, -1 when it lies outside.
int32_t offset_of(const Cell* code, const Cell* position) {
  if (!code || !position || !block_like(type_of(*code))) return -1;
  Cell *tail, *at;
  cells_of(*code, &tail, &at);
  if (position < at || position > tail) return -1;
  return static_cast<int32_t>(position - at);
}

// Pushes what [fn]'s descriptor asks for beyond the [given] argument cells
// already pushed at stack::arguments: none for missing arguments, false
// and none for the refinements and their arguments, then the locals.
void push_call_tail(const Cell& fn, int given) {
  memory::Node d = series_node(interp::fn::descriptor(fn));
  uint32_t n = memory::buffer_of(d)->length();
  int arguments = 0;
  bool in_refinements = false;
  for (uint32_t i = 0; i < n; ++i) {
    Cell e = reinterpret_cast<Cell*>(memory::buffer_of(d)->head_ptr())[i];
    if (has_type(e, T_typeset)) {
      if (interp::fn::arg_kind(e) == interp::fn::kReturnSpec) continue;
      if (in_refinements) {
        stack::push(cells::none_value);
      } else if (++arguments > given) {
        stack::push(cells::none_value);
      }
    } else if (has_type(e, T_refinement)) {
      if (!in_refinements && arguments < given) stack::top = stack::arguments + arguments;
      in_refinements = true;
      stack::push(cells::false_value);
    } else if (has_type(e, T_integer)) {
      if (!in_refinements && arguments < given) stack::top = stack::arguments + arguments;
      in_refinements = true;
      int32_t locals = static_cast<int32_t>(e.data2);
      if (locals > 0) stack::push(cells::false_value);
      for (int32_t k = 1; k < locals; ++k) stack::push(cells::none_value);
    }
  }
  if (!in_refinements && arguments < given) stack::top = stack::arguments + arguments;
}

// The pending exit, put aside while the tracer runs and restored after.
struct SavedExit {
  interp::Exit pending;
  Cell value;
  Cell name;
};

// A switch of `wanted` waiting for the return of the call that asked for
// it (switch_tracing).
enum class Switch : uint8_t { kNone, kOn, kOff };
Switch g_switch = Switch::kNone;

bool deliver(uint32_t event, const Cell* code, const Cell* position, const Cell* value, const Cell* ref);

}  // namespace

uint8_t body_mode_of(const Cell& fn) {
  constexpr uint32_t kFlags = function::kTraceFlag | function::kNoTraceFlag | function::kLibraryFlag;
  uint32_t header = fn.header;
  if (!(header & kFlags) && has_type(fn, T_function)) {
    Cell source = function::info_of(fn)[function::kOpSource];
    if (has_type(source, T_function)) header |= source.header;
  }
  if (header & function::kTraceFlag) return kBodyTraced;
  if (header & (function::kNoTraceFlag | function::kLibraryFlag)) return kBodyMuted;
  return kBodyPlain;
}

void switch_tracing(bool on) {
  if (!active || in_tracer || on == wanted) return;
  if (on) {
    // Events resume when the muted body of the asking call is left; the
    // return of that call is not reported, as its start was not.
    wanted = true;
    g_switch = Switch::kOn;
    refresh();
  } else {
    g_switch = Switch::kOff;
  }
}

uint32_t mask_of(const Cell& tracer) {
  init();
  if (!has_type(tracer, T_function)) return kAllEvents;
  Cell body = function::info_of(tracer)[function::kBody];
  if (!has_type(body, T_block)) return kAllEvents;
  Cell *tail, *at;
  cells_of(body, &tail, &at);
  if (at == tail || !has_type(*at, T_block)) return kAllEvents;
  Cell events = *at;
  cells_of(events, &tail, &at);
  if (at == tail) return kAllEvents;
  uint32_t mask = 0;
  for (Cell* p = at; p < tail; ++p) {
    if (!has_type(*p, T_word)) continue;
    uint32_t canon = symbol::resolve(p->data2);
    for (int i = 0; i < kEventCount; ++i)
      if (symbol::resolve(g_event_symbols[i]) == canon) mask |= kEvents[i].code;
  }
  return mask;
}

bool report(uint32_t event, const Cell* code, const Cell* position, const Cell* value, const Cell* ref) {
  if (!active) return true;
  if (g_switch != Switch::kNone) {
    Switch s = g_switch;
    g_switch = Switch::kNone;
    if (s == Switch::kOn) {
      if (event == kReturn) return true;
    } else {
      bool ok = event != kReturn || deliver(event, code, position, value, ref);
      wanted = false;
      refresh();
      return ok;
    }
  }
  return deliver(event, code, position, value, ref);
}

namespace {

bool deliver(uint32_t event, const Cell* code, const Cell* position, const Cell* value, const Cell* ref) {
  if (!(g_mask & event)) return true;
  init();
  // Off from here on: an error raised while the call is set up (a stack
  // overflow, say) must not be reported again.
  bool was_wanted = wanted;
  wanted = false;
  in_tracer = true;
  tracing = false;
  int32_t offset = offset_of(code, position);
  int32_t arguments_index = static_cast<int32_t>(stack::arguments - stack::bottom);
  int32_t top_index = static_cast<int32_t>(stack::top - stack::bottom);
  stack::Mark saved = stack::mark();
  SavedExit exit{interp::pending, interp::exit_value, interp::exit_name};
  interp::pending = interp::Exit::kNone;
  // One cell above the top keeps the newest value from being overwritten.
  stack::push(cells::unset_value);
  stack::push_frame(stack::kFunctionFrame, g_frame_symbol);
  stack::top_frame()->callee_context = g_tracer.data1;
  Cell* args = stack::push(cells::none_value);
  stack::push(code ? *code : cells::none_value);
  stack::push(cells::make_integer(offset));
  stack::push(value ? *value : cells::none_value);
  stack::push(ref && (event & kReferenceEvents) ? *ref : cells::none_value);
  stack::push(Cell{T_pair, 0, static_cast<uint32_t>(arguments_index), static_cast<uint32_t>(top_index)});
  // The event word may allocate; the other arguments are already held.
  *args = word::make_global(event_symbol(event));
  Cell tracer = g_tracer;
  if (!call_in_frame(tracer, 6)) return false;  // the tracer's exit goes on, tracing left off
  in_tracer = false;
  wanted = was_wanted;
  refresh();
  stack::restore(saved);
  interp::pending = exit.pending;
  interp::exit_value = exit.value;
  interp::exit_name = exit.name;
  return true;
}

}  // namespace

bool report_body(uint32_t event, const Cell& fn, const Cell& body) {
  stack::CallFrame* frame = stack::top_frame();
  Cell name = word::make_global(frame && frame->name_symbol ? frame->name_symbol : stack::anon_symbol);
  Cell f = fn;
  return report(event, &body, nullptr, &f, &name);
}

void report_error(const KivError& error) {
  // Errors raised in muted bodies (library code) are reported too: the
  // traced code sees them as raised by the call it made.
  if (!(tracing || (active && wanted && !in_tracer)) || !(g_mask & kError)) return;
  // The report leaves the stacks as the raising code had them. Making the
  // error! is not traced: should it fail, tracing stays off.
  stack::Mark saved = stack::mark();
  bool was_tracing = tracing;
  tracing = false;
  Cell value = *error::from_kiv_error(error);
  tracing = was_tracing;
  if (report(kError, nullptr, nullptr, &value, nullptr)) stack::restore(saved);
}

Session::Session(const Cell* tracer) {
  if (!tracer || active) return;
  init();
  g_mask = mask_of(*tracer);
  g_tracer = *tracer;
  g_switch = Switch::kNone;
  saved_mode_ = body_mode;
  body_mode = kBodyPlain;
  active = wanted = true;
  ++epoch::guards;  // work made for untraced runs goes stale
  in_tracer = false;
  refresh();
  started_ = true;
  exceptions_ = std::uncaught_exceptions();
  ok_ = report(kInit, nullptr, nullptr, nullptr, nullptr);
}

Session::~Session() noexcept(false) {
  if (!started_) return;
  struct Uninstall {
    uint8_t mode;
    ~Uninstall() {
      g_tracer = cells::none_value;
      g_mask = 0;
      g_switch = Switch::kNone;
      tracing = active = wanted = in_tracer = false;
      body_mode = mode;
    }
  } uninstall{saved_mode_};
  // End is reported only while the flag is set: not after a tracer left
  // by an exit, nor after `trace off`.
  if (!wanted) return;
  g_switch = Switch::kNone;
  body_mode = kBodyPlain;
  // The end report runs even when the traced code left by an error or an
  // exit; the pending exit is kept across it.
  if (std::uncaught_exceptions() > exceptions_) {
    stack::Mark saved = stack::mark();
    try {
      report(kEnd, nullptr, nullptr, nullptr, nullptr);
    } catch (const KivError&) {
    }
    stack::restore(saved);
    return;
  }
  report(kEnd, nullptr, nullptr, nullptr, nullptr);
}

bool call_in_frame(const Cell& fn, int given) {
  Cell f = fn;
  push_call_tail(f, given);
  if (has_type(f, T_routine)) {
    Cell entry = function::info_of(f)[function::kEntry];
    routines::RoutineFn r = has_type(entry, T_integer) ? routines::at(static_cast<int32_t>(entry.data2)) : nullptr;
    if (!r) fire(Err::internal_routines);
    r();
    stack::top = stack::arguments + 1;
    return interp::pending == interp::Exit::kNone;
  }
  return interp::call_function(f, memory::kNullNode);
}

bool call_callback(uint32_t callback_class, const Cell& frame_name, const Cell& fn, int given) {
  CallbackScope scope(callback_class);
  Cell f = fn;
  Cell name = frame_name;
  bool traced = tracing && has_type(f, T_function);
  if (traced && !report(kCall, nullptr, nullptr, &f, &name)) return false;
  stack::top_frame()->callee_context = f.data1;
  if (!call_in_frame(f, given)) return false;
  if (traced && tracing) {
    // The argument cells stay below the report: the caller may read them.
    Cell* top = stack::top;
    stack::top = std::max(stack::top, stack::arguments + given);
    if (!report(kReturn, nullptr, nullptr, stack::arguments, &name)) return false;
    stack::top = top;
  }
  return true;
}

namespace {

Cell lexer_callback(const Cell* callback, Cell* args) {
  (void)args;  // they are the current frame's first five cells
  if (!call_callback(kLexerCallback, words::lexer_callback, *callback, 5)) throw PendingExit{};
  return *stack::arguments;
}

bool lexer_callback_body(const Cell* callback, Cell* body) {
  if (!has_type(*callback, T_function)) return false;
  *body = function::info_of(*callback)[function::kBody];
  return true;
}

}  // namespace

void install_lexer_hooks() {
  lexer::hooks.call_callback = lexer_callback;
  lexer::hooks.callback_body = lexer_callback_body;
}

}  // namespace kiv::trace
