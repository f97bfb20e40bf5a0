// handle!: an operating-system handle (a file descriptor, a monitor, a
// window, a font, a rich-text layout) carried through the language so that
// library and GUI code can hand it back to the platform layer. The
// language can only print and compare it; handles are made by native code.
//
// A handle cell: header (type id 46), the kind (HandleKind), the handle's
// 32-bit value, and -1 or the index of the external-resource record that
// manages the handle's lifetime (the collector marks that record).
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::handle {

enum HandleKind : uint32_t { kNull = 0, kFd = 1, kMonitor = 2, kWindow = 3, kFont = 4, kRichText = 5 };

inline constexpr int32_t kNoResource = -1;

Cell* init_cell(Cell* cell, uint32_t value, uint32_t kind);
Cell* set_result(uint32_t value, uint32_t kind);
Cell* add_to_block(const Cell* block, uint32_t value, uint32_t kind);
Cell* push(uint32_t value, uint32_t kind);
Cell* push_null();

inline uint32_t kind_of(const Cell& c) { return c.data1; }
inline uint32_t value_of(const Cell& c) { return c.data2; }
inline int32_t resource_of(const Cell& c) { return static_cast<int32_t>(c.data3); }
// Puts the handle under the external-resource record [index].
inline void set_resource(Cell& c, int32_t index) { c.data3 = static_cast<uint32_t>(index); }

}  // namespace kiv::handle
