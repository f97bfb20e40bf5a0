/*
 * Keeps values alive in a block! rooted at the collector, and gives out integer handles to them.
 * Free slots form a linked list threaded through the slots themselves: each free slot is an
 * integer! cell whose data2 holds the next free index. g_free is the head of that list. store pops
 * a slot from the head and doubles the table when the list is empty; release pushes a slot back
 * onto the head.
 */
#include "runtime/core/slots.h"

#include "runtime/core/collector.h"
#include "runtime/core/memory.h"

namespace kiv::slots {

namespace {

Cell g_table{};  // a block! over every slot: its tail stays at the capacity
uint32_t g_capacity = 0;
int32_t g_free = -1;

Cell* slot_cells() { return reinterpret_cast<Cell*>(memory::buffer_of(series_node(g_table))->head_ptr()); }

// Turns the slots from [n] on into free integer! cells, each naming the next.
void link_free(uint32_t n) {
  Cell* c = slot_cells();
  for (uint32_t i = n; i < g_capacity; ++i)
    c[i] = Cell{T_integer, 0, i + 1 < g_capacity ? i + 1 : 0xFFFFFFFFu, 0};
  g_free = n < g_capacity ? static_cast<int32_t>(n) : -1;
  memory::buffer_of(series_node(g_table))->tail = g_capacity * sizeof(Cell);
}

}  // namespace

void init() {
  g_capacity = kInitialCapacity;
  set_series(g_table, T_block, memory::alloc_cells(g_capacity), 0);
  collector::add_root_cell(&g_table);
  link_free(0);
}

uint32_t store(const Cell& value) {
  // The value is copied before any expansion, because the expansion may collect or move the buffer
  // that [value] could point into (for example a cell got from get).
  Cell v = value;
  if (g_free < 0) {
    uint32_t old = g_capacity;
    // The table doubles and link_free threads only the new half: from 100 slots to 200, slots 100
    // to 199 become free and g_free becomes 100.
    memory::expand_series_copy(series_node(g_table), int64_t{g_capacity} * 2 * sizeof(Cell));
    g_capacity *= 2;
    link_free(old);
  }
  int32_t index = g_free;
  Cell* c = slot_cells() + index;
  g_free = static_cast<int32_t>(c->data2);
  *c = v;
  // The slot index is shifted by one so that 0 is never a handle: slot 0 answers handle 1.
  return static_cast<uint32_t>(index) + 1;
}

Cell* get(uint32_t handle) { return slot_cells() + (handle - 1); }

void release(uint32_t handle) {
  if (handle == 0) return;
  // The released slot goes to the head of the free list, so the next store reuses it first.
  slot_cells()[handle - 1] = Cell{T_integer, 0, static_cast<uint32_t>(g_free), 0};
  g_free = static_cast<int32_t>(handle - 1);
}

uint32_t capacity() { return g_capacity; }

}  // namespace kiv::slots
