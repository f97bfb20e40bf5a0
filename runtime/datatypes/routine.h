// routine!: a function whose body is machine code compiled ahead of time.
// It shares function!'s cell and info block layout, with three
// differences: header bit 15 marks the cell calling convention (argument
// cell addresses in, a cell address out), header bits 25-29 hold the count
// of the spec's top-level word! entries, and info cell 4 holds the type id
// of the machine result (4 logic!, 11 integer!, 12 float!, -1 when the
// result is left as the routine set it). The body cell keeps the source
// block for reflection only; it is never evaluated.
//
// This build has no compiled code: routines are made only through
// push_new, and make routine! refuses.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::routine {

inline constexpr uint32_t kCellConvention = 0x8000;
inline constexpr uint32_t kArgCountShift = 25;
inline constexpr uint32_t kArgCountMask = 31;

// Pushes a new routine! made from [spec], the source [body] (or null for
// none; kept as given, not copied), the compiled [entry], the
// [result_type] and the calling convention. May collect.
Cell* push_new(const Cell* spec, const Cell* body, int32_t entry, int32_t result_type, bool cell_convention);
// Counts the top-level word! entries of the spec into header bits 25-29.
void count_args(Cell* routine);
inline uint32_t arg_count(const Cell& routine) { return (routine.header >> kArgCountShift) & kArgCountMask; }

void init_type();

}  // namespace kiv::routine
