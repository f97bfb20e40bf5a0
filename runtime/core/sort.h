// In-place sorts over an array of fixed-width elements, moved as raw bytes.
// The sorts know nothing of values: a comparator orders two elements, and
// the op and flags given to a sort reach every comparator call unchanged
// (the block and string sorts pass the comparison operation, case
// sensitivity, /reverse and the compared field through them).
//
// The comparator may be called with addresses inside the array or inside
// the stable sort's scratch area, and it may throw (a runtime error raised
// while comparing values). A sort left by an exception leaves the array
// holding a permutation of its elements: none lost, none duplicated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::sort {

// Answers a negative number when a sorts before b, 0 when they are equal,
// a positive number when a sorts after b.
using Comparator = int32_t (*)(const void* a, const void* b, int32_t op, int32_t flags);

// The run length below which the stable sort extends runs by insertion.
inline constexpr size_t kMinRun = 24;
// Ranges shorter than this are sorted by insertion in the quicksort.
inline constexpr size_t kInsertionCutoff = 8;

// A stable natural merge sort with the Powersort merge policy: equal
// elements keep their order. Takes a scratch area of (n / 2) x width bytes;
// raises script/too-long when that size does not fit in 32 bits and
// internal/no-memory when it cannot be had.
void stable_sort(void* base, size_t n, size_t width, int32_t op, int32_t flags, Comparator compare);

// An unstable, adaptive, sample-based three-way quicksort that needs no
// extra memory and recognises sorted and nearly sorted input in either
// direction.
void quicksort(void* base, size_t n, size_t width, int32_t op, int32_t flags, Comparator compare);

}  // namespace kiv::sort
