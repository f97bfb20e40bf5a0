// Symbols: every name the language knows is interned once and referred to
// by its 1-based symbol id. Each distinct spelling is its own symbol;
// spellings that differ only in ASCII case are aliases of the first one
// interned (the canonical symbol). Word equality compares canonical ids.
//
// symbol! cell: header 13; data1 alias (-1 for a canonical symbol, else the
// canonical id); data2 node of the cached string! of the name (0 until
// made); data3 node of the name's UTF-8 bytes (a NUL follows the tail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::symbol {

// Makes the symbol-table block and its intern table.
void init();

// Interns [n] bytes of UTF-8; with [case_insensitive] an existing spelling
// in any ASCII case is answered.
uint32_t intern(const char* bytes, size_t n, bool case_insensitive);
inline uint32_t make(std::string_view name) { return intern(name.data(), name.size(), false); }
inline uint32_t make_alt(std::string_view name) { return intern(name.data(), name.size(), true); }
// Up to [limit] characters (-1 for all) of a string value from its head.
uint32_t intern_string(const Cell& str, int32_t limit);

// The symbol cell (in the symbol-table block: re-read it after allocating).
Cell* cell(uint32_t id);
// The symbol cell with its cached string made.
Cell* get(uint32_t id);
// The canonical id: one alias step.
uint32_t resolve(uint32_t id);
int32_t alias_of(uint32_t id);
// The name's UTF-8 bytes (NUL-terminated) and length; valid until the next
// allocation.
const char* name(uint32_t id);
size_t name_length(uint32_t id);
inline std::string_view name_view(uint32_t id) { return {name(id), name_length(id)}; }
// Makes the cached string! of the name when the symbol has none yet.
void make_string(uint32_t id);
// The cached string! of the name, as a string cell value.
Cell string_of(uint32_t id);
// The units of the cached string with a NUL after its tail (for names
// below U+0100, the name's bytes); valid until the next allocation.
const char* get_c_string(uint32_t id);
// Symbols interned so far.
uint32_t count();
// The node of the symbol-table block and of the intern table (for the
// collector).
memory::Node table_block();
memory::Node intern_table();

void register_type();  // symbol! with its compare action

}  // namespace kiv::symbol
