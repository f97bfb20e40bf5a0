// unset!, none! and logic!: their constructors and the truth tests that
// conditionals use. none! and logic false are false; every other value,
// unset! included, is true unless a test refuses unset!.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv {

namespace unset {
Cell* set_result();
Cell* push();
Cell* add_to_block(const Cell* block);
Cell* init_cell(Cell* cell);
}  // namespace unset

namespace none {
Cell* set_result();
Cell* push();
Cell* add_to_block(const Cell* block);
Cell* init_cell(Cell* cell);
}  // namespace none

namespace logic {
Cell* set_result(uint32_t value);
Cell* push(uint32_t value);
Cell* add_to_block(const Cell* block, uint32_t value);
Cell* init_cell(Cell* cell, uint32_t value);
inline uint32_t get(const Cell& c) { return c.data1; }

// False for none! and logic false. With [check], an unset! value raises
// script/no-value naming [word].
bool truthy(const Cell* value, bool check = false, const Cell* word = nullptr);
// The result slot as a condition; unset! raises script/no-return.
bool true_result();
// True when the result slot is none! or false (unset! counts as true).
bool false_result();
// The same test on the last pushed cell (the result slot when the frame
// holds none).
bool top_false();
inline bool top_true() { return !top_false(); }
}  // namespace logic

}  // namespace kiv
