/*
 * All records live in one growable array and are threaded into two singly linked lists through
 * their next index, one of free records and one of used records. store takes the free head and
 * pushes it on the used list. release and sweep unlink records and push them back on the free
 * list. type_word keeps the type index in its low byte, with the free and mark bits above it, and
 * finalizers are found through that index. init must run before any store.
 */
#include "runtime/base/externals.h"

#include <cstring>

#include "runtime/base/kivsys.h"

namespace kiv::externals {

namespace {

struct Type {
  const char* name;
  Finalizer finalizer;
};

// Type index i+1 names g_types[i]. Only the first g_type_count slots are filled.
Type g_types[kMaxTypes];
int g_type_count = 0;
Record* g_records = nullptr;
uint32_t g_capacity = 0;
int32_t g_free = -1;
int32_t g_used = -1;

// Links first..first+count-1 in ascending order and ends the chain with -1. It covers the whole
// array at init and the new half after growth.
void chain_free(uint32_t first, uint32_t count) {
  for (uint32_t i = first; i < first + count; ++i) {
    g_records[i].type_word = kFreeBit;
    g_records[i].handle = 0;
    g_records[i].next = i + 1 < first + count ? static_cast<int32_t>(i + 1) : -1;
  }
}

void finalize_handle(uint32_t type_word, Handle handle) {
  uint32_t type = type_word & 0xFF;
  // Type 0, and any index above the registered count, has no finalizer, so nothing is called.
  if (type == 0 || type > static_cast<uint32_t>(g_type_count)) return;
  if (Finalizer f = g_types[type - 1].finalizer) f(handle);
}

void push_free(int32_t index) {
  Record& r = g_records[index];
  r.type_word = kFreeBit;
  r.handle = 0;
  r.next = g_free;
  g_free = index;
}

}  // namespace

void init() {
  g_type_count = 0;
  g_capacity = kInitialCapacity;
  g_records = static_cast<Record*>(kivsys::allocate(sizeof(Record) * g_capacity));
  chain_free(0, g_capacity);
  g_free = 0;
  g_used = -1;
}

int register_type(const char* name, Finalizer finalizer) {
  if (g_type_count == kMaxTypes) return 0;  // full: nothing is written
  g_types[g_type_count] = Type{name, finalizer};
  return ++g_type_count;
}

int32_t store(Handle handle, int type) {
  Record* r = &g_records[g_free];
  // When the free head is the last free record, capacity doubles, the new half is chained, and
  // that record is linked to it. Example: capacity 1000 with head 999 grows to 2000, and 999.next
  // becomes 1000. r is fetched again because resize may move the array.
  if (r->next == -1) {
    uint32_t old = g_capacity;
    g_capacity *= 2;
    g_records = static_cast<Record*>(kivsys::resize(g_records, sizeof(Record) * g_capacity));
    chain_free(old, old);
    r = &g_records[g_free];
    r->next = static_cast<int32_t>(old);
  }
  int32_t index = g_free;
  g_free = r->next;
  // The type is masked to its low byte, so the record starts with its free and mark bits clear.
  r->type_word = static_cast<uint32_t>(type) & 0xFF;
  r->handle = handle;
  r->next = g_used;
  g_used = index;
  return index;
}

void set_handle(int32_t index, Handle handle) {
  Record& r = g_records[index];
  Handle old = r.handle;
  r.handle = handle;
  // Storing the same handle again does not finalize it.
  if (old != handle) finalize_handle(r.type_word, old);
}

int32_t release(int32_t index, bool finalize) {
  // Out-of-range indexes and records that are already free are rejected before any list is
  // touched.
  if (index < 0 || static_cast<uint32_t>(index) >= g_capacity || (g_records[index].type_word & kFreeBit)) return -1;
  if (g_used == index) {
    g_used = g_records[index].next;
  } else {
    int32_t at = g_used;
    while (at != -1 && g_records[at].next != index) at = g_records[at].next;
    if (at == -1) return -1;  // not on the used list
    g_records[at].next = g_records[index].next;
  }
  if (finalize) finalize_handle(g_records[index].type_word, g_records[index].handle);
  push_free(index);
  return -1;
}

bool mark(int32_t index, Handle handle) {
  if (index < 0 || static_cast<uint32_t>(index) >= g_capacity) return false;
  Record& r = g_records[index];
  // A zero handle leaves the stored one in place.
  if (handle) r.handle = handle;
  bool fresh = (r.type_word & kMarkBit) == 0;
  r.type_word |= kMarkBit;
  return fresh;
}

void for_each_of_type(int type, void (*callback)(Handle handle)) {
  for (int32_t i = g_used; i != -1;) {
    // next is read before the callback runs.
    int32_t next = g_records[i].next;
    if (static_cast<int>(g_records[i].type_word & 0xFF) == type) callback(g_records[i].handle);
    i = next;
  }
}

void sweep() {
  int32_t previous = -1;
  for (int32_t i = g_used; i != -1;) {
    Record& r = g_records[i];
    int32_t next = r.next;
    // Marked records survive and their mark is cleared for the next cycle. previous only advances
    // past kept records, so unlinking a record joins the last kept record to next.
    if (r.type_word & kMarkBit) {
      r.type_word &= ~kMarkBit;
      previous = i;
    } else {
      finalize_handle(r.type_word, r.handle);
      if (previous == -1) g_used = next;
      else g_records[previous].next = next;
      push_free(i);
    }
    i = next;
  }
}

uint32_t capacity() { return g_capacity; }
int32_t free_head() { return g_free; }
int32_t used_head() { return g_used; }
const Record& record(int32_t index) { return g_records[index]; }

}  // namespace kiv::externals
