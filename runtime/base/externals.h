// The registry of OS resources held by values (bitmaps, fonts, toolkit
// objects). Each resource gets a small integer index and a type with a
// finalizer; the collector marks the indexes it reaches and the sweep
// finalizes every record it did not reach. Values hold indexes only.
#pragma once

#include <cstdint>

namespace kiv::externals {

inline constexpr int kMaxTypes = 20;
inline constexpr uint32_t kInitialCapacity = 1000;
inline constexpr uint32_t kFreeBit = 0x40000000u;
inline constexpr uint32_t kMarkBit = 0x80000000u;

using Handle = uintptr_t;
using Finalizer = void (*)(Handle handle);

struct Record {
  uint32_t type_word;  // bits 0-7 the type index; kFreeBit; kMarkBit
  Handle handle;
  int32_t next;
};

void init();
// Answers the 1-based type index; 0 when the table is full.
int register_type(const char* name, Finalizer finalizer);
int32_t store(Handle handle, int type);
// Replaces the handle, finalizing the old one when it differs.
void set_handle(int32_t index, Handle handle);
// Unlinks and frees a used record (finalizing its handle when asked);
// answers -1. An index not on the used list is ignored.
int32_t release(int32_t index, bool finalize);
// Sets the mark; a non-zero [handle] replaces the record's. Answers true
// when the record was not marked before.
bool mark(int32_t index, Handle handle);
void for_each_of_type(int type, void (*callback)(Handle handle));
// Finalizes and frees every unmarked used record; clears the marks.
void sweep();

// Inspection, for tests and statistics.
uint32_t capacity();
int32_t free_head();
int32_t used_head();
const Record& record(int32_t index);

}  // namespace kiv::externals
