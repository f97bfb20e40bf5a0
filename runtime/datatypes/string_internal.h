// Helpers shared by the string! units (storage, text forms, searching and
// modifying): unit access, the unit thresholds and a read-only view of a
// value's text. Not for use outside the string family.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"
#include "runtime/core/unicode.h"

namespace kiv::string::detail {

// Ends the process through the runtime-error report: a text buffer whose
// unit is not 1, 2 or 4 is a fault of the runtime itself.
[[noreturn]] void unit_fault();

inline uint32_t checked_unit(const memory::SeriesBuffer* b) {
  uint32_t unit = b->unit();
  if (unit != 1 && unit != 2 && unit != 4) unit_fault();
  return unit;
}

inline uint32_t read_unit(const uint8_t* p, uint32_t unit) { return unicode::load_unit(p, unit); }
inline void write_unit(uint8_t* p, uint32_t unit, uint32_t cp) { unicode::store_unit(p, unit, cp); }

// The unit a code point needs when appended at the tail (unit 1 holds only
// ASCII there) and when written at a position (unit 1 holds Latin-1).
inline uint32_t unit_for_append(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x10000 ? 2 : 4; }
inline uint32_t unit_for_write(uint32_t cp) { return unicode::unit_for(cp); }

// The text of an any-string value from its head (clamped to the tail), or
// of a symbol! from its start (the symbol's cached string; a symbol
// without one reads as empty). data() is valid until the next allocation.
struct TextView {
  memory::Node node;
  uint32_t head;    // characters from the buffer's start
  uint32_t length;  // characters from the head to the tail
  uint32_t unit;

  const uint8_t* data() const { return node ? memory::buffer_of(node)->data() + head * unit : nullptr; }
  uint32_t at(uint32_t i) const { return read_unit(data() + i * unit, unit); }
};
TextView view_of(const Cell& value);

// The scratch area of rotate_blocks (kept at kSwapScratchSize bytes between
// calls).
extern std::vector<uint8_t> swap_scratch;

}  // namespace kiv::string::detail
