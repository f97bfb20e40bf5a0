// The ownership table: which object, through which field, owns each series
// that must report its in-place changes to an on-deep-change* handler.
//
// One kind-4 record table keyed by the owned buffer's node; each record
// holds three cells: a copy of the owned value, the owner object and the
// owner's field word. A recorded buffer carries the owned flag
// (memory::kFlagOwned), so binding skips it without a lookup and the first
// owner stays. An object whose context cell carries context::kOwnerMark
// owns the series of its own fields and is not walked on behalf of another
// owner.
//
// The table is made by init() (or on the first binding), marked from a
// root cell and swept after each collection's marking.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"
#include "runtime/core/ownership.h"

namespace kiv::ownership {

inline constexpr int32_t kTableSizeHint = 1000;

// Makes the table, installs its check, and registers its root and sweep.
// Later calls do nothing.
void init();
// True once the table exists.
bool ready();

// Records ownership of [value] and of everything it holds by [owner]
// through [word] (null or a none cell for no word).
void bind(const Cell* value, const Cell* owner, const Cell* word);
// bind, then marks the owner's context as owning its own series.
void bind_owner(const Cell* value, const Cell* owner, const Cell* word);
// Removes the ownership of [value] and of everything it holds.
void unbind(const Cell* value);
// unbind on [count] cells of the block from [position] (from the buffer's
// start).
void unbind_range(const Cell* block, int32_t position, int32_t count);
// The owner cell of the node's record (the owner word cell follows it), or
// null. Valid until the next allocation.
Cell* owner_of(memory::Node node);

// The check installed in ownership::check: notifies the owner of [value]
// through its on-deep-change* handler and answers true, or answers false
// when the value has no owner able to hear it.
bool check_owner(const Cell* value, Event event, const Cell* new_value, int32_t index, int32_t part);

// The word passed to handlers for an event ("append", "appended" ...).
const Cell* event_word(Event event);

// The table's node (0 before init), for tests and diagnostics.
memory::Node table();

}  // namespace kiv::ownership
