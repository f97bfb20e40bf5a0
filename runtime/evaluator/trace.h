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
// Invariants: while the tracer runs, `tracing` and `wanted` are false
// (code evaluated by the tracer is not traced) and `active` stays true; a
// report leaves the data stack, the call stack and any pending exit as it
// found them. Functions made while the library loads count as compiled
// code: their calls report call and return, their bodies nothing.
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

// Events are reported now: a tracer is installed, code asks for events
// (`wanted`), no tracer call is running and the body being evaluated is
// not muted (see BodyMode).
extern bool tracing;
// A tracer is installed (do/trace is running).
extern bool active;
// The tracing flag as code sees it (tracing?): set by do/trace, switched
// by `trace on`/`trace off`, cleared while the tracer runs.
extern bool wanted;
// A tracer call is running; a tracer that ended by an exit leaves it set
// until do/trace ends.
extern bool in_tracer;

// How the body being evaluated takes part in tracing: plain bodies follow
// `wanted`; bodies of library functions and no-trace functions report
// nothing; trace functions report whatever `wanted` says, while a tracer
// is installed and not running.
enum BodyMode : uint8_t { kBodyPlain, kBodyMuted, kBodyTraced };
extern uint8_t body_mode;

// Recomputes `tracing` from the flags above.
inline void refresh() {
  tracing = active && !in_tracer && (body_mode == kBodyTraced || (body_mode == kBodyPlain && wanted));
}

// `trace on` / `trace off` inside a traced evaluation: the switch takes
// effect once the call that asked for it has returned, so that the
// tracer sees either the whole call (off) or none of it (on). No effect
// without a tracer, or when the flag already has that value.
void switch_tracing(bool on);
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
// The error event for an error being raised, also from a muted body
// (call it whenever `active` is set).
void report_error(const KivError& error);

// Installs the tracer for the length of a do/trace: when one is already
// installed nothing changes and the code runs under it. Reports init at
// the start and end at the end, however the traced code ends, as long as
// `wanted` is still set then (an end report made while an error unwinds
// cannot raise another one).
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
  uint8_t saved_mode_ = kBodyPlain;
  int exceptions_ = 0;
};

// The body mode a function's header asks for: the trace flag (0x400)
// traces its body, the no-trace (0x200) and library (0x800) flags mute
// it; none of them keeps the caller's mode (kBodyPlain here).
uint8_t body_mode_of(const Cell& fn);

// Around the body of function [fn] while a tracer is installed: the body
// mode its header asks for. An op! made from a function has the flags of
// that function.
class FunctionScope {
 public:
  explicit FunctionScope(const Cell& fn) : saved_(body_mode), changed_(false) {
    if (!active) return;
    uint8_t mode = body_mode_of(fn);
    if (mode == kBodyPlain) return;
    changed_ = true;
    body_mode = mode;
    refresh();
  }
  ~FunctionScope() {
    if (!changed_) return;
    body_mode = saved_;
    refresh();
  }
  FunctionScope(const FunctionScope&) = delete;
  FunctionScope& operator=(const FunctionScope&) = delete;

 private:
  uint8_t saved_;
  bool changed_;
};

// Around a runtime callback of [callback_class]: the callback is muted
// unless callback_bits has the class.
class CallbackScope {
 public:
  explicit CallbackScope(uint32_t callback_class)
      : saved_(body_mode), changed_(tracing && !(callback_bits & callback_class)) {
    if (!changed_) return;
    body_mode = kBodyMuted;
    refresh();
  }
  ~CallbackScope() {
    if (!changed_) return;
    body_mode = saved_;
    refresh();
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  uint8_t saved_;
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
