// The cycle stack: the nodes that recursive walks (mold, form, compare,
// deep copy, bind) are inside of, so that a walk meeting a node already on
// the stack stops instead of recursing forever. It also bounds walk depth:
// at most 999 entries, a deeper walk raises internal/too-deep.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::cycle {

inline constexpr uint32_t kCapacity = 1000;

void init();
// Pushes a node; reaching the capacity empties the stack and raises
// internal/too-deep.
void push(memory::Node node);
void pop();
void pop_n(uint32_t n);
void reset();
bool find(memory::Node node);
uint32_t depth();
// Rewrites every entry through [map] (the collector's moved-node table).
void fix_moved_nodes(memory::Node (*map)(memory::Node));

// When the value's node is on the stack, appends its marker ("[...]",
// "(...)", "#[...]", "make object! [...]" or "..." when forming), takes
// the marker's length off [*limit] and answers true.
bool mold_marker(const Cell* value, const Cell* buffer, int32_t* limit, bool mold);

// Pops what a walk pushed, also when it leaves by an error.
class Scope {
 public:
  explicit Scope(memory::Node node) { push(node); }
  ~Scope() { pop(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace kiv::cycle
