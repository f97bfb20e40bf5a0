// Evaluation tracing: do/trace runs code with a tracer, a function the
// interpreter calls at chosen points of evaluation (entering a block,
// fetching a value, calling a function, setting a word, raising an
// error...). The debugger, profiler and tracer of the console are built on
// it.
//
// The tracer receives six arguments: the event word, the code block (or
// none), the offset of the position from the block's index (-1 when there
// is none), the value, the reference (for set, prolog, epilog, return and
// call; none otherwise) and a pair! of the data-stack indexes of the
// current arguments base and top. Its body may start with a block of event
// words: it then receives only those events.
//
// Every reporting site tests `tracing` first, so reporting costs one
// global test when no tracer runs:
//   if (trace::tracing && !trace::report(...)) return <exit>;
// A report answers false when the tracer left an exit (break, throw ...)
// pending: the site returns at once, as for any exit. An error raised by
// the tracer propagates to the traced code's catchers; either way tracing
// stays off until do/trace ends.
//
// Invariants: while the tracer runs, `tracing` is false (code evaluated by
// the tracer is not traced) and `active` stays true; a report leaves the
// data stack, the call stack and any pending exit as it found them.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/function.h"

namespace kiv::trace {

// The events and their mask bits, in one table (code, word).
#define KIV_TRACE_EVENTS(X)                                                                                     \
  X(kInit, 1, "init") X(kEnd, 2, "end") X(kProlog, 4, "prolog") X(kEpilog, 8, "epilog") X(kEnter, 16, "enter") \
  X(kExit, 32, "exit") X(kOpen, 64, "open") X(kReturn, 128, "return") X(kFetch, 256, "fetch")                    \
  X(kPush, 512, "push") X(kSet, 1024, "set") X(kCall, 2048, "call") X(kError, 4096, "error")                     \
  X(kThrow, 8192, "throw") X(kCatch, 16384, "catch") X(kExpr, 32768, "expr")

enum Event : uint32_t {
#define KIV_TRACE_EVENT_ENUM(ident, code, name) ident = code,
  KIV_TRACE_EVENTS(KIV_TRACE_EVENT_ENUM)
#undef KIV_TRACE_EVENT_ENUM
};
// The mask of a tracer that names no events.
inline constexpr uint32_t kAllEvents = 131071;

// The classes of runtime callbacks that call user code; while tracing,
// such a callback is traced only when `callback_bits` has its class.
enum CallbackClass : uint32_t {
  kLexerCallback = 1,   // transcode/trace, frame <lexer-callback>
  kParseCallback = 2,   // parse/trace, frame <parse-callback>
  kSortCallback = 4,    // sort/compare, frame <compare-callback>
  kChangeCallback = 8,  // on-change*
  kDeepCallback = 16,   // on-deep-change*
  kPortCallback = 32,   // a port actor
};

// Events are reported now.
extern bool tracing;
// A tracer is installed (do/trace is running).
extern bool active;
// The callback classes traced while tracing: the bits field of
// system/state/callbacks, kept by that object's change handler.
extern uint32_t callback_bits;

// The event mask of [tracer]: the sum of the codes of the event words in
// the block its body starts with (case-insensitive; other values add
// nothing), or kAllEvents when the body does not start with a non-empty
// block.
uint32_t mask_of(const Cell& tracer);

// Reports [event] when its bit is in the mask. [code] is the block or path
// evaluated (null: none); [position] a cell of code's buffer (null, or
// outside the block from its index: offset -1); [value] and [ref] may be
// null. Answers false when the tracer left an exit pending. May collect.
bool report(uint32_t event, const Cell* code, const Cell* position, const Cell* value, const Cell* ref);
// prolog and epilog of the interpreted function [fn] whose call frame is
// the top frame (its name is the reference).
bool report_body(uint32_t event, const Cell& fn, const Cell& body);
// The error event for an error being raised.
void report_error(const KivError& error);

// Installs the tracer for the length of a do/trace: when one is already
// installed nothing changes and the code runs under it. Reports init at
// the start and end at the end, however the traced code ends (an end
// report made while an error unwinds cannot raise another one).
class Session {
 public:
  explicit Session(const Cell* tracer);
  ~Session() noexcept(false);
  // False when the init report left an exit pending.
  bool ok() const { return ok_; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  bool started_ = false;
  bool ok_ = true;
  int exceptions_ = 0;
};

// The trace (0x400) and no-trace (0x200) flags of a function's header:
// while its body runs, a traced function turns tracing on (when a tracer
// is installed) and an untraced one turns it off.
class FunctionScope {
 public:
  explicit FunctionScope(uint32_t header)
      : saved_(tracing), changed_(active && (header & (function::kTraceFlag | function::kNoTraceFlag))) {
    if (changed_) tracing = (header & function::kTraceFlag) != 0;
  }
  ~FunctionScope() {
    if (changed_) tracing = saved_;
  }
  FunctionScope(const FunctionScope&) = delete;
  FunctionScope& operator=(const FunctionScope&) = delete;

 private:
  bool saved_;
  bool changed_;
};

// Around a runtime callback of [callback_class]: tracing is off for the
// callback unless callback_bits has the class.
class CallbackScope {
 public:
  explicit CallbackScope(uint32_t callback_class)
      : saved_(tracing), changed_(tracing && !(callback_bits & callback_class)) {
    if (changed_) tracing = false;
  }
  ~CallbackScope() {
    if (changed_) tracing = saved_;
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  bool saved_;
  bool changed_;
};

// Calls the function! or routine! [fn] whose first [given] argument cells
// the caller pushed right after opening the current frame: missing
// arguments become none, extra ones are dropped, refinements are unused
// and locals are pushed. The result is the frame's first cell; the
// argument cells stay above it as the callee left them. Answers false when
// an exit is pending.
bool call_in_frame(const Cell& fn, int given);

// Calls a runtime callback [fn] of [callback_class] under the frame the
// caller opened (named [frame_name], a word) with [given] arguments pushed,
// as call_in_frame does, reporting call and return around it when it
// stays traced.
bool call_callback(uint32_t callback_class, const Cell& frame_name, const Cell& fn, int given);

// The lexer's transcode/trace callback hooks (installed once).
void install_lexer_hooks();

// Raised (as a C++ exception) through code that cannot return an exit,
// such as a scan, when a callback leaves one pending; the native that
// started that code catches it and returns with the exit still pending.
struct PendingExit {};

}  // namespace kiv::trace
