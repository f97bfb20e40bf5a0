// The garbage collector: stop-the-world mark and compact over the series
// memory of memory.h.
//
// Invariants the rest of the runtime keeps:
// - Every buffer that must survive is reachable from a root: the data
//   stack, the global context, the symbol table, a registered root (a
//   global Node or Cell registered with add_root_node/add_root_cell, an
//   RAII Root handle, a mark callback), or from a cell reachable from them.
// - The native stack of the running thread is scanned conservatively: a
//   32-bit word that names a live node keeps its buffer alive and pins its
//   node (its frame is not evacuated); a word that points into a buffer
//   keeps that buffer alive and in place for this collection. Raw pointers
//   held by C++ code therefore stay valid across a collection, but a Node
//   kept only in a heap structure that no root reaches is lost.
// - Code that runs during a collection (mark callbacks, finalizers) must
//   not allocate series memory.
// Functions that may collect say so in their comment ("may collect").
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::collector {

struct Stats {
  uint32_t cycles;        // collections run
  uint32_t nodes_cycles;  // collections that renumbered nodes
};
extern Stats stats;

// Allocation-triggered collections run only while this is set.
extern bool active;
bool running();

void init();
// One full collection, whatever `active` says.
void collect();
void collect_if_enabled();

// Marking operations for mark callbacks and the marking code of modules.
// A node reference is rewritten when its node was renumbered.
bool mark_node(memory::Node* ref);
void mark_series(memory::Node* ref);
void mark_block(Cell* block);
void mark_context(memory::Node* ref);
void mark_cell(Cell* cell);
void mark_cells(Cell* first, Cell* end);
void clear_mark(memory::Node node);
bool is_marked(memory::Node node);

// Mark callbacks: at most kMaxCallbacks; a further one is refused (false).
inline constexpr int kMaxCallbacks = 100;
using MarkCallback = void (*)();
bool add_mark_callback(MarkCallback callback);
void remove_mark_callback(MarkCallback callback);

// Hash tables mark themselves (their arrays and the block they index).
using TableMarker = void (*)(memory::Node* table_ref);
void set_table_marker(TableMarker marker);
// Record tables drop the records of dead keys after marking.
using Sweeper = void (*)();
void add_sweeper(Sweeper sweeper);
// Resource checks run after marking and before the external-resource
// sweep: they mark the resources whose owners were reached.
void add_resource_check(Sweeper check);

// Process-lifetime roots: a global Node or Cell variable of a module, or
// a global Node naming a hash table.
void add_root_node(memory::Node* ref);
void add_root_table(memory::Node* ref);
void add_root_cell(Cell* cell);

// A cell kept alive (and kept up to date) for the lifetime of a C++ scope.
class Root {
 public:
  explicit Root(const Cell& c = Cell{T_none, 0, 0, 0});
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  Cell& operator*() { return cell_; }
  Cell* operator->() { return &cell_; }
  Cell* get() { return &cell_; }

 private:
  friend void mark_roots();
  Cell cell_;
  Root* previous_;
};

// The renumbering of nodes: the moved-node lookup while a collection runs
// (the node itself when it did not move).
memory::Node moved(memory::Node node);

// Collects every [n] allocations (0 turns it off); freed memory is
// poisoned while it is on. Read from KIV_GC_STRESS by init().
void set_stress(uint32_t n);
uint32_t stress();

}  // namespace kiv::collector
