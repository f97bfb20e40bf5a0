// The short ways through paths: reading obj/x, blk/:i and longer chains of
// object fields and block positions such as obj/items/2, setting obj/x:,
// blk/2: and obj/inner/x:, and finding the function that f/refinement or
// obj/method names, without the general walk's stack cells and action
// look-ups.
//
// A field's index in an object's context is remembered per (context,
// spelling) in a small table, checked against the context's word table
// and the collector's cycle count: words are only ever added to a context,
// so an index found once stays right for as long as no collection can have
// freed or renumbered the nodes it was found under.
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
#include "runtime/evaluator/interpreter.h"

namespace kiv::interp::path_cache {

enum Outcome : int { kNotTaken = 0, kDone = 1, kExitPending = -1, kCall = 2 };

// A function that a read met on its way (kCall): the caller calls it as
// the general walk does, with the rest of the path as its refinements.
struct Call {
  Cell fn;
  Cell name;      // the path element naming it
  Cell owner;     // the value it was selected from (with has_owner)
  bool has_owner; // false for a function at the path's head
  uint32_t at;    // its element's position in the path
  uint32_t length;
};

// Reads [path] when it is one of the plain cases, placing the result as
// eval_path does ([get]: a get-path; [sub]: pushed): kNotTaken (having
// changed nothing) when the general walk must run, kCall with [call]
// filled in when the path names a function to call.
Outcome read(const Cell& path, bool get, bool sub, Call& call);
// Sets [path] to the current frame's first cell when it is one of the
// plain cases, placing the result as eval_path does: kNotTaken (having
// changed nothing) when the general walk must run, kExitPending when a
// tracer report left an exit pending.
Outcome write(const Cell& path, bool case_sensitive, bool sub);

}  // namespace kiv::interp::path_cache
