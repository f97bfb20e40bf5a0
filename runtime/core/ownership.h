// The ownership table: series stored in the fields of an object with an
// on-deep-change* handler report their in-place changes to that object.
// Every modifying action asks check() once before the change, with the
// action's event, and, when that call answered true, once after it with
// the completed event.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"
#include "runtime/core/type_classes.h"

namespace kiv::ownership {

// The change events, in pairs: the action and its completed form.
#define KIV_OWNERSHIP_EVENTS(X)                                                                             \
  X(append, "append") X(appended, "appended") X(insert, "insert") X(inserted, "inserted")                \
  X(change, "change") X(changed, "changed") X(poke, "poke") X(poked, "poked") X(put, "put")              \
  X(put_ed, "put-ed") X(remove, "remove") X(removed, "removed") X(clear, "clear") X(cleared, "cleared") \
  X(reverse, "reverse") X(reversed, "reversed") X(random, "random") X(randomized, "randomized")         \
  X(sort, "sort") X(sorted, "sorted") X(swap, "swap") X(swaped, "swaped") X(trim, "trim")               \
  X(trimmed, "trimmed") X(take, "take") X(taken, "taken") X(move, "move") X(moved, "moved")

enum class Event : uint8_t {
#define KIV_OWNERSHIP_EVENT(ident, name) ident,
  KIV_OWNERSHIP_EVENTS(KIV_OWNERSHIP_EVENT)
#undef KIV_OWNERSHIP_EVENT
};

const char* event_name(Event e);

// Installed by the ownership table once it exists. A hook that
// [skips_unowned] answers false, notifying no one, for a value that is
// neither an object nor a series or bitset, and for one whose buffer lacks
// the owned flag (the table sets it on every buffer it holds): callers may
// leave such a change unreported without calling it.
using CheckHook = bool (*)(const Cell* value, Event event, const Cell* new_value, int32_t index, int32_t part);
void set_check_hook(CheckHook hook, bool skips_unowned = false);

namespace detail {
extern CheckHook check_hook;
extern bool hook_skips_unowned;
}  // namespace detail

// may_report of a series or bitset whose buffer [b] (null: none) its
// caller has looked up already.
inline bool may_report_buffer(const memory::SeriesBuffer* b) {
  if (!detail::check_hook) return false;
  if (!detail::hook_skips_unowned) return true;
  return b && (b->flags & memory::kFlagOwned);
}

// False when check() on [value] would answer false without notifying
// anyone: no hook, or the table's hook and a value nobody can own. The
// many changes of series nobody owns stop here, without a call.
inline bool may_report(const Cell& value) {
  if (!detail::check_hook) return false;
  if (!detail::hook_skips_unowned) return true;
  TypeId t = type_of(value);
  if (t == T_object) return true;
  if (!type_class::any_series(t) && t != T_bitset) return false;
  memory::Node n = series_node(value);
  if (n == memory::kNullNode) return false;
  return may_report_buffer(memory::buffer_of(n));
}

// Notifies the owner of [value] (when it has one) of a change at [index]
// covering [part] items, [new_value] being the value written (or null).
// Answers true when an owner was notified. Until the ownership table is
// built, nothing owns anything.
inline bool check(const Cell* value, Event event, const Cell* new_value, int32_t index, int32_t part) {
  return may_report(*value) && detail::check_hook(value, event, new_value, index, part);
}

// The two reports around one in-place change: the event before the change
// is sent on construction (unless [report] is false), and done() sends the
// completed event only when that first report reached an owner, with the
// same value, index and part unless it is given others. A change left by
// an error reports nothing more.
class Report {
 public:
  Report(const Cell* series, Event before, const Cell* value, int32_t index, int32_t part, bool report = true)
      : series_(series),
        value_(value),
        index_(index),
        part_(part),
        delivered_(report && check(series, before, value, index, part)) {}
  void done(Event after) const { done(after, value_, index_, part_); }
  void done(Event after, const Cell* value, int32_t index, int32_t part) const {
    if (delivered_) check(series_, after, value, index, part);
  }

 private:
  const Cell* series_;
  const Cell* value_;
  int32_t index_;
  int32_t part_;
  bool delivered_;
};

}  // namespace kiv::ownership
