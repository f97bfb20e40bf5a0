// The garbage collector: stop-the-world mark and compact over the series
// memory of memory.h.
//
// Invariants the rest of the runtime keeps:
// - Every buffer that must survive is reachable from a root: the data
//   stack, the global context, the symbol table, a registered root (a
//   global Node or Cell registered with add_root_node/add_root_cell, an
//   RAII Root handle, a lasting handle, a mark callback), the native
//   stack, or a cell reachable from them.
// - Code that runs during a collection (mark callbacks, finalizers) must
//   not allocate series memory.
// Functions that may collect say so in their comment ("may collect"); any
// allocation may, once the collector is active.
//
// When a collection runs: the allocator asks whenever it runs short (no
// series frame has room, or it wants a big frame); the collector answers
// by its growth rule. After a collection has left [live] bytes in series
// frames and big frames, the next one waits until the bytes placed since
// reach max(live, kMinStep); until then a frame that runs short is
// followed by a new one. A collection that freed less than a
// 1/kGrowingShare of the bytes placed since the one before (a heap that
// only grows) doubles that wait to max(2 * live, kMinStep): marking what
// survives is then most of the work, and the heap's size stays within
// three times what is live. So the cost of marking stays proportional to
// what is allocated, however large the live heap. collect() (recycle) and
// stress mode collect whatever the rule says.
//
// The one rule for what C++ code may hold across a collection:
// - A collection keeps every buffer it reaches and may move it and
//   renumber its node. It rewrites the node words of the cells and roots
//   it marks; it leaves alone what lives only in C++ memory.
// - The native stack of the running thread is scanned conservatively: a
//   32-bit word there that names a live node keeps its buffer alive and
//   its node number unchanged; a pointer there into a buffer keeps that
//   buffer alive and in place. So a Node, a SeriesBuffer* or a data
//   pointer held in a local survives a collection.
// - A Node held in heap memory that no root reaches is lost: hold the
//   value with a lasting handle (or a registered root) instead.
// - Nothing survives growth of that same buffer: appending, inserting or
//   expand_series() replace the buffer, so every SeriesBuffer* and data
//   pointer into it is stale afterwards. Keep the node and an index across
//   anything that may grow the series, and re-read with buffer_of().
//
// What the collector knows of each type is its mark rule: the last column
// of its row in types.def, naming what each payload word holds (a node,
// a block, a hash table, an external resource ...). A new type adds its
// row there with its rule and needs nothing else here; a payload the
// rule kinds cannot express gets a new Holds kind in collector.cpp (one
// enumerator and one case in mark_word), never a test on the type.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::collector {

struct Stats {
  uint32_t cycles;        // collections run
  uint32_t nodes_cycles;  // collections that renumbered nodes
  size_t live;            // bytes left in frames by the last collection
  size_t step;            // bytes to place before the next one may run
  size_t placed_at;       // memory::root.allocated at the last collection
};
extern Stats stats;

// The least step of the growth rule, so that a small heap is not
// collected at every frame.
inline constexpr size_t kMinStep = size_t{8} << 20;
// A collection that frees less than this share of the bytes placed since
// the one before takes the heap for growing.
inline constexpr size_t kGrowingShare = 4;
// The bytes placed since the last collection.
size_t placed_since();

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

// Memory outside the native stack that the collector scans as it scans
// the native stack (the node numbers and buffer addresses it holds keep
// their buffers alive and in place): from [begin] up to the address that
// *[end] holds when a collection runs. For stacks the interpreter keeps
// of its own, which hold what the native stack would.
void add_native_region(const void* begin, const void* const* end);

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

// Lasting roots: values held in memory that the collector never scans (a
// C library's callback data, a timer's closure) for as long as that
// memory lives, past any C++ scope. The table keeps each value marked and
// up to date; its holder keeps only the 32-bit handle, and reads the
// value back through it after anything that may have collected. A handle
// is never 0, and stays valid until it is released.
using LastingHandle = uint32_t;
// Holds [value] until released; answers its handle. Does not collect.
LastingHandle hold_lasting(const Cell& value);
// The value held under [handle], as it stands now: its nodes renumbered
// and its buffers moved by every collection since. A handle that holds
// nothing answers none.
Cell lasting(LastingHandle handle);
// Replaces the value held under [handle].
void set_lasting(LastingHandle handle, const Cell& value);
// Drops the value; the handle may be handed out again.
void release_lasting(LastingHandle handle);
// Values held at present (for tests and memory statistics).
uint32_t lasting_count();

// The renumbering of nodes: the moved-node lookup while a collection runs
// (the node itself when it did not move).
memory::Node moved(memory::Node node);

// Collects every [n] allocations (0 turns it off); freed memory is
// poisoned while it is on. Read from KIV_GC_STRESS by init().
void set_stress(uint32_t n);
uint32_t stress();

// Holds allocation-triggered collections off for a C++ scope, for work
// whose every allocation stays reachable (a collection there would only
// mark live data again, many times over in a long run). kUnlessStressed
// leaves stress mode collecting, since it exists to collect there; with
// [when] false the setting is left alone.
class Pause {
 public:
  enum Mode { kAlways, kUnlessStressed };
  explicit Pause(Mode mode, bool when = true) : saved_(active) {
    if (when && (mode == kAlways || stress() == 0)) active = false;
  }
  ~Pause() { active = saved_; }
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;
  // The setting in force before the scope.
  bool saved() const { return saved_; }

 private:
  bool saved_;
};

}  // namespace kiv::collector
