// The short ways through paths: reading obj/x, blk/:i and longer chains of
// object fields and block positions such as obj/items/2, setting obj/x:,
// blk/2: and obj/inner/x:, and finding the function that f/refinement or
// obj/method names, without the general walk's stack cells and action
// look-ups.
//
// A field's index in an object's context is remembered per (context,
// spelling) in a small table, checked against the collector's cycle
// count: words are only ever added to a context, so an index found once
// stays right for as long as no collection can have freed or renumbered
// the nodes it was found under.
//
// A block item set by path is written in place when no owner can hear of
// the change (ownership::may_report); otherwise it goes through the
// block's own eval-path action, which reports it.
//
// Only the plain cases are taken here; anything else (an unset or missing
// field, self as a field, parens in the path, a get-word without a value
// at hand, other types, tracing) is left to the general walk, which then
// starts over: nothing is changed before the short way knows it can finish,
// and what it reads raises no error the walk would not raise first.
// Field writes go through the object's own eval-path action when it has
// change handlers, so on-change* and the changed marks see exactly what
// they see otherwise.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/trace.h"

// The entry points, eval_path and set_path (interpreter.h), are in
// path_cache.cpp: they take these cases and leave the rest to the general
// walk below.
namespace kiv::interp::path_cache {
// For plain expressions (interpreter.cpp), while tracing is off: the cell
// a read of [path] reaches when it takes only plain steps (see above),
// else null; the pointer is good until anything allocates. The cell
// reached may be unset or hold a function, which the read would call: the
// caller takes only values pushed as they stand, and leaves the rest to
// the general way.
const Cell* plain_value(const Cell& path);
// Sets [path] to the value at [value] (a data stack cell, where the value
// stays as the set-path's result) as a set-path does, when plain steps
// reach a target and a store is all the assignment does (no change
// handler, no owner to tell); false, with nothing changed, where the
// general way must set it. The value is a plain one (plain.h), never
// callable: a field's store counts a changed callable binding by what it
// replaces alone.
bool store_plain(const Cell& path, Cell* value);
}  // namespace kiv::interp::path_cache

namespace kiv::interp {
// Calls [fn], named by the word [name] in [path] (whose position is that
// word's), taking the refinements after it from the path and the
// arguments from [pos] (before [end], which must be live); its result
// pushed. In call.cpp.
Cell* call_refined(const Cell& fn, Cell* pos, Cell* end, const Cell* code, const Cell& path, const Cell& name);
}  // namespace kiv::interp

namespace kiv::interp::path_walk {

// Walks [path] step by step through the types' eval-path actions, with
// the tracer's events, placing the result as eval_path does. A set-path
// assigns the cell at [value], which is null for any other path.
Cell* walk(const Cell& path, Cell* value, Cell* pos, Cell* end, const Cell* code, Eval flags);

// Calls [fn], met at element [at] of [path] (the elements after it being
// its refinements) and named there by [name], taking its arguments from
// [pos]; [owner] is the value it was selected from, null for the path's
// head; none of the three lives in the data stack or in a buffer. [end]
// must be live (see live_end). The path stays reachable during the call
// in the cell at [start], where the result then goes as eval_path places
// it. [length] is the path's length when the walk began, for the exit
// event; [refined] whether the path has elements after [at] now (its
// parens may have changed it since).
// Inline, in both walks: its arguments are many, the work between them
// little.
[[gnu::always_inline]] inline Cell* call_at(const Cell& path, uint32_t at, uint32_t length, const Cell& fn,
                                            const Cell& name, const Cell* owner, Cell* start, Cell* pos, Cell* end,
                                            const Cell* code, bool sub, bool refined);

// The tracer's exit event of [path], whose value was [result].
[[gnu::cold, gnu::noinline]] bool report_exit(const Cell& path, uint32_t length, const Cell* result);

inline Cell* call_at(const Cell& path, uint32_t at, uint32_t length, const Cell& fn, const Cell& name,
                     const Cell* owner, Cell* start, Cell* pos, Cell* end, const Cell* code, bool sub, bool refined) {
  stack::top = start;
  Cell* keep = stack::push(path);
  // Written over the copy, not built in registers: the callee reads the
  // cell's words apart, long after.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  keep->data1 = at;
  Cell* owner_slot = owner ? stack::push(*owner) : nullptr;
  // With no element after the function's there are no refinements to
  // take from the path.
  const Cell* refinements = refined ? keep : nullptr;
  // Named by a word! and given no refinements (`obj/add 1`), the call is
  // the one a word makes.
  Cell* after = !has_type(name, T_word) ? eval_code(fn, pos, end, code, Eval::kPush, refinements, &name, owner_slot, 0)
                : refinements          ? call_refined(fn, pos, end, code, *refinements, name)
                                       : call_word(fn, pos, end, code, name);
  if (!after) return nullptr;
  // The result moves down into the cell kept for the path, below the top.
  Cell result = stack::top[-1];
  *start = result;
  stack::top = start + 1;
  if (!sub && start != stack::arguments) *stack::arguments = result;
  if (trace::tracing && !report_exit(path, length, &result)) return nullptr;
  return after;
}

}  // namespace kiv::interp::path_walk
