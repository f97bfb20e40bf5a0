/*
 * Keeps a fixed stack of the nodes that recursive walks are inside of. Walks use push and pop or a
 * Scope, and find tells them they have met a node again. push raises an error when the stack
 * fills, so at most 999 entries stay. mold_marker uses find to write a placeholder for a value
 * already being molded or formed.
 */
#include "runtime/core/cycle.h"

#include <cstring>

#include "runtime/core/error.h"
#include "runtime/datatypes/string.h"

namespace kiv::cycle {

namespace {
memory::Node g_entries[kCapacity];
uint32_t g_top = 0;
}  // namespace

void init() { g_top = 0; }

void push(memory::Node node) {
  // The node is stored before the check, so the 1000th push both fills the last entry and resets
  // the stack.
  g_entries[g_top++] = node;
  if (g_top == kCapacity) {
    g_top = 0;
    fire(Err::internal_too_deep);
  }
}

void pop() {
  // Popping an empty stack does nothing.
  if (g_top > 0) --g_top;
}

// Pops at most as many entries as there are.
void pop_n(uint32_t n) { g_top = n > g_top ? 0 : g_top - n; }

void reset() { g_top = 0; }

uint32_t depth() { return g_top; }

bool find(memory::Node node) {
  for (uint32_t i = 0; i < g_top; ++i)
    if (g_entries[i] == node) return true;
  return false;
}

void fix_moved_nodes(memory::Node (*map)(memory::Node)) {
  for (uint32_t i = 0; i < g_top; ++i) g_entries[i] = map(g_entries[i]);
}

bool mold_marker(const Cell* value, const Cell* buffer, int32_t* limit, bool mold) {
  TypeId t = type_of(*value);
  // An object's node is its context, held in data1. Other values use their series node.
  memory::Node node = t == T_object ? value->data1 : series_node(*value);
  if (!find(node)) return false;
  // Forming, and any type not listed below, writes "...".
  const char* marker = "...";
  if (mold) {
    switch (t) {
      case T_block:
      case T_hash: marker = "[...]"; break;
      case T_paren: marker = "(...)"; break;
      case T_map: marker = "#[...]"; break;
      case T_object: marker = "make object! [...]"; break;
      default: break;
    }
  }
  string::append_c_string(buffer, marker);
  *limit -= static_cast<int32_t>(std::strlen(marker));
  return true;
}

}  // namespace kiv::cycle
