// The short ways through paths: reading obj/x (and longer chains of object
// fields and block positions such as obj/items/2), setting obj/x: and
// blk/2:, without the general walk's stack cells and action look-ups.
//
// A field's index in an object's context is remembered per (context,
// spelling) in a small table, checked against the context's word table
// and the collector's cycle count: words are only ever added to a context,
// so an index found once stays right for as long as no collection can have
// freed or renumbered the nodes it was found under.
//
// Only the plain cases are taken here; anything else (a function met on
// the way, an unset field, a missing field, self, parens and get-words in
// the path, other types, tracing) is left to the general walk, which then
// starts over: a read takes nothing from the path until it succeeds.
// Field writes go through the object's own eval-path action, so
// on-change* and the changed marks see exactly what they see otherwise.
#pragma once

#include "runtime/core/cell.h"
#include "runtime/evaluator/interpreter.h"

namespace kiv::interp::path_cache {

enum Outcome : int { kNotTaken = 0, kDone = 1, kExitPending = -1 };

// Evaluates [path] when it is one of the plain cases, with the effect and
// result placement that eval_path gives for [flags]: kNotTaken (having
// changed nothing) when the general walk must run, kExitPending when a
// tracer report left an exit pending.
Outcome eval(const Cell& path, Eval flags);

}  // namespace kiv::interp::path_cache
