#include "runtime/core/memory.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/core/cell.h"
#include "runtime/core/epoch.h"
#include "runtime/core/error.h"
#include "runtime/platform/platform.h"
#include "runtime/base/kivsys.h"

namespace kiv::memory {

MemoryRoot root;

namespace detail {
NodeFrame** frames = nullptr;
uint32_t frame_count = 0;
uintptr_t slot_base = 0;
}

namespace {

// The node table: reserved once, kept for the process.
uintptr_t* g_node_table = nullptr;

uintptr_t* node_table_entries(uint32_t frame) {
  if (!g_node_table) {
    void* space = platform::reserve_pages(kNodeFrameSlotBytes * kMaxNodeFrames);
    if (!space) fire(Err::internal_no_memory);
    g_node_table = static_cast<uintptr_t*>(space);
    detail::slot_base = reinterpret_cast<uintptr_t>(space) - uintptr_t{node_at(0, 0)} * sizeof(uintptr_t);
  }
  return g_node_table + size_t{frame} * kNodesPerFrame;
}

uint32_t g_frame_capacity = 0;  // entries in detail::frames
CollectHook g_collect = nullptr;
AllocationTick g_tick = nullptr;

// Finds a free number for a new node frame, growing the table as needed.
uint32_t take_frame_number() {
  for (uint32_t i = 0; i < detail::frame_count; ++i)
    if (!detail::frames[i]) return i;
  if (detail::frame_count == kMaxNodeFrames) fire(Err::internal_no_memory);
  if (detail::frame_count == g_frame_capacity) {
    uint32_t cap = g_frame_capacity ? g_frame_capacity * 2 : 16;
    void* grown = kivsys::resize(detail::frames, cap * sizeof(NodeFrame*));
    detail::frames = static_cast<NodeFrame**>(grown);
    for (uint32_t i = g_frame_capacity; i < cap; ++i) detail::frames[i] = nullptr;
    g_frame_capacity = cap;
  }
  return detail::frame_count++;
}

}  // namespace

void set_collect_hook(CollectHook hook) { g_collect = hook; }

void set_allocation_tick(AllocationTick tick) { g_tick = tick; }

void collect_if_enabled() {
  if (g_collect) g_collect();
}

// ---- Page blocks ----------------------------------------------------------

void* allocate_virtual(size_t size) {
  size_t rounded = align_up(size + sizeof(size_t) * 2, platform::kPageSize);
  root.bytes_held += rounded;
  void* block = kivsys::catch_frame(
      platform::kThrowNoPages, [&]() -> void* { return platform::allocate_pages(rounded); },
      [](uint32_t) -> void* { return nullptr; });
  if (!block) {
    // Nothing was taken: the count keeps tracking what is held.
    root.bytes_held -= rounded;
    kivsys::current_throw_code = 0;
    fire(Err::internal_no_memory);
  }
  // The recorded size sits in front; 16 bytes keep the rest aligned.
  *static_cast<size_t*>(block) = rounded;
  return static_cast<uint8_t*>(block) + sizeof(size_t) * 2;
}

void free_virtual(void* block) {
  uint8_t* base = static_cast<uint8_t*>(block) - sizeof(size_t) * 2;
  size_t rounded = *reinterpret_cast<size_t*>(base);
  root.bytes_held -= rounded;
  bool ok = kivsys::catch_frame(
      platform::kThrowNoPages, [&] { platform::free_pages(base, rounded); return true; },
      [](uint32_t) { return false; });
  if (!ok) {
    kivsys::current_throw_code = 0;
    fire(Err::internal_wrong_mem);
  }
}

// ---- Nodes ----------------------------------------------------------------


NodeFrame* node_frame_of(Node n) { return detail::frames[node_ordinal(n) >> kNodeFrameShift]; }

NodeFrame* new_node_frame(uint32_t count) {
  if (count > kNodesPerFrame) count = kNodesPerFrame;
  uint32_t number = take_frame_number();
  uintptr_t* slots = node_table_entries(number);
  bool ok = kivsys::catch_frame(
      platform::kThrowNoPages, [&] { platform::commit_pages(slots, kNodeFrameSlotBytes); return true; },
      [](uint32_t) { return false; });
  if (!ok) {
    kivsys::current_throw_code = 0;
    fire(Err::internal_no_memory);
  }
  root.bytes_held += kNodeFrameSlotBytes;
  auto* f = static_cast<NodeFrame*>(kivsys::allocate(sizeof(NodeFrame)));
  f->slots = slots;
  detail::frames[number] = f;
  f->number = number;
  f->count = count;
  f->used = 0;
  f->created_cycle = 0;
  f->seen_used = 0;
  f->history = 0;
  f->release = false;
  // Chain the free nodes in ascending order.
  Node first = node_at(number, 0);
  for (uint32_t i = 0; i < count; ++i) f->slots[i] = (i + 1 < count) ? free_link(first + i + 1) : kFreeLinkEnd;
  f->free_head = count ? first : kNullNode;
  f->next = nullptr;
  f->previous = root.node_tail;
  if (root.node_tail) root.node_tail->next = f;
  else root.node_head = root.node_active = f;
  root.node_tail = f;
  return f;
}

void release_node_frame(NodeFrame* f) {
  if (f->previous) f->previous->next = f->next; else root.node_head = f->next;
  if (f->next) f->next->previous = f->previous; else root.node_tail = f->previous;
  if (root.node_active == f) root.node_active = root.node_tail;
  detail::frames[f->number] = nullptr;
  root.bytes_held -= kNodeFrameSlotBytes;
  uintptr_t* slots = f->slots;
  kivsys::free(f);
  bool ok = kivsys::catch_frame(
      platform::kThrowPagesRefused, [&] { platform::decommit_pages(slots, kNodeFrameSlotBytes); return true; },
      [](uint32_t) { return false; });
  if (!ok) {
    kivsys::current_throw_code = 0;
    fire(Err::internal_wrong_mem);
  }
}

namespace {

// The frame to take nodes from when the active one has none to give: the
// first with a free node, or a new one; it becomes the active frame.
__attribute__((noinline)) NodeFrame* next_node_frame() {
  NodeFrame* f = nullptr;
  for (NodeFrame* g = root.node_head; g; g = g->next)
    if (g->free_head != kNullNode && !g->release) {
      f = g;
      break;
    }
  if (!f) f = new_node_frame(kNodesPerFrame);
  root.node_active = f;
  return f;
}

}  // namespace

Node alloc_node() {
  NodeFrame* f = root.node_active;
  if (!f || f->free_head == kNullNode || f->release) [[unlikely]]
    f = next_node_frame();
  Node n = f->free_head;
  uintptr_t& slot = node_slot(n);
  f->free_head = free_link_target(slot);
  slot = 0;
  ++f->used;
  return n;
}

void free_node(Node n) {
  NodeFrame* f = node_frame_of(n);
  node_slot(n) = free_link(f->free_head);
  f->free_head = n;
  --f->used;
}

void sweep_node_frames(uint32_t cycle) {
  (void)cycle;
  bool active_set = false;
  for (NodeFrame* f = root.node_head; f;) {
    NodeFrame* next = f->next;
    if (f->used == 0 || f->release) {
      release_node_frame(f);
    } else {
      if (!active_set && f->used < f->count) {
        root.node_active = f;
        active_set = true;
      }
      f->history = (f->history << 1) | (f->used == f->seen_used ? 1u : 0u);
      f->seen_used = f->used;
    }
    f = next;
  }
  if (!root.node_head) new_node_frame(kNodesPerFrame);
}

// ---- Series frames --------------------------------------------------------

SeriesFrame* new_series_frame() {
  size_t data_size = root.frame_size;
  while (root.frame_size < root.max_frame_size) root.frame_size *= 2;
  if (root.frame_size > root.max_frame_size) root.frame_size = root.max_frame_size;
  auto* f = static_cast<SeriesFrame*>(allocate_virtual(sizeof(SeriesFrame) + data_size));
  f->total_size = sizeof(SeriesFrame) + data_size;
  f->free = f->data();
  f->end = f->data() + data_size;
  f->pad = 0;
  // Keep the list sorted by address.
  SeriesFrame* head = root.series_head;
  if (!head) {
    f->next = f->previous = nullptr;
    root.series_head = root.series_tail = root.series_active = f;
    return f;
  }
  auto below = [](const SeriesFrame* a, const SeriesFrame* b) {
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
  };
  if (below(f, head)) {
    f->previous = nullptr;
    f->next = head;
    head->previous = f;
    root.series_head = f;
    return f;
  }
  SeriesFrame* at = head;
  while (at->next && below(at->next, f)) at = at->next;
  // Insert after [at].
  f->previous = at;
  f->next = at->next;
  if (at->next) at->next->previous = f; else root.series_tail = f;
  at->next = f;
  return f;
}

void release_series_frame(SeriesFrame* f) {
  if (f->previous) f->previous->next = f->next; else root.series_head = f->next;
  if (f->next) f->next->previous = f->previous; else root.series_tail = f->previous;
  if (root.series_active == f) root.series_active = root.series_head;
  free_virtual(f);
}

SeriesFrame* find_series_frame(size_t need) {
  for (SeriesFrame* f = root.series_head; f; f = f->next)
    if (need < f->room()) return f;
  return nullptr;
}

SeriesBuffer* new_big_frame(size_t need) {
  auto* f = static_cast<BigFrame*>(allocate_virtual(sizeof(BigFrame) + need));
  f->next = nullptr;
  f->need = need;
  // Append at the end of the list, keeping creation order.
  BigFrame** link = &root.big_head;
  while (*link) link = &(*link)->next;
  *link = f;
  return f->buffer();
}

namespace {

// Grows the big frame holding [b] to hold [need] bytes of header, data and
// spare, remapping its pages; answers the buffer where it now lies, or
// null (nothing changed) when the OS would not resize the block.
SeriesBuffer* grow_big_frame(SeriesBuffer* b, size_t need) {
  BigFrame* f = reinterpret_cast<BigFrame*>(b) - 1;
  BigFrame** link = &root.big_head;
  while (*link && *link != f) link = &(*link)->next;
  if (!*link) return nullptr;
  uint8_t* base = reinterpret_cast<uint8_t*>(f) - sizeof(size_t) * 2;
  size_t old_rounded = *reinterpret_cast<size_t*>(base);
  size_t rounded = align_up(sizeof(BigFrame) + need + sizeof(size_t) * 2, platform::kPageSize);
  if (rounded < old_rounded) return nullptr;
  void* moved = platform::resize_pages(base, old_rounded, rounded);
  if (!moved) return nullptr;
  root.bytes_held += rounded - old_rounded;
  *static_cast<size_t*>(moved) = rounded;
  f = reinterpret_cast<BigFrame*>(static_cast<uint8_t*>(moved) + sizeof(size_t) * 2);
  *link = f;
  f->need = need;
  return f->buffer();
}

}  // namespace

void release_big_frame(BigFrame* frame) {
  for (BigFrame** link = &root.big_head; *link; link = &(*link)->next)
    if (*link == frame) {
      *link = frame->next;
      break;
    }
  free_virtual(frame);
}

void sweep_big_frames(void (*queue_freed)(Node)) {
  for (BigFrame** link = &root.big_head; *link;) {
    BigFrame* f = *link;
    SeriesBuffer* b = f->buffer();
    if (b->flags & kFlagMark) {
      b->flags &= ~kFlagMark;
      link = &f->next;
      continue;
    }
    // A claimed buffer that dies drops its claim: its node may be given
    // to another buffer, which work keyed by the node must not take for it.
    cells_changed(b);
    if (b->node != kNullNode && queue_freed) queue_freed(b->node);
    *link = f->next;
    free_virtual(f);
  }
}

// ---- Buffers --------------------------------------------------------------

namespace {

// Where a buffer of [need] bytes goes when the active frame has no room
// for it: a big frame of its own, or another series frame, found or made
// (may collect). Answers the buffer with [extra_flags] to set.
__attribute__((noinline)) SeriesBuffer* place_elsewhere(size_t need, uint32_t* extra_flags) {
  if (need >= root.max_frame_size) {
    collect_if_enabled();
    *extra_flags = kFlagBig;
    return new_big_frame(need);
  }
  SeriesFrame* f = find_series_frame(need);
  if (!f) {
    collect_if_enabled();
    f = find_series_frame(need);
    if (!f || f->room() < kMinFreeToReuse) {
      if (need >= root.frame_size) root.frame_size = root.max_frame_size;
      f = new_series_frame();
    }
  }
  root.series_active = f;
  auto* b = reinterpret_cast<SeriesBuffer*>(f->free);
  f->free += need;
  return b;
}

}  // namespace

SeriesBuffer* alloc_series_buffer(uint32_t count, uint32_t unit, int32_t offset) {
  if (g_tick) g_tick();  // may collect
  uint64_t bytes = static_cast<uint64_t>(count) * unit;
  uint64_t size = (bytes + 15) & ~uint64_t{15};
  if (size > 0x7FFFFFF0ull) fire(Err::internal_no_memory);
  size_t need = static_cast<size_t>(size) + kBufferOverhead;

  SeriesBuffer* b;
  uint32_t extra_flags = 0;
  // The usual case: the active frame has room (a big need never fits).
  SeriesFrame* f = root.series_active;
  if (f && need < f->room() && need < root.max_frame_size) [[likely]] {
    b = reinterpret_cast<SeriesBuffer*>(f->free);
    f->free += need;
  } else {
    b = place_elsewhere(need, &extra_flags);
  }
  root.allocated += need;
  b->size = static_cast<uint32_t>(size);
  b->flags = unit | kFlagInUse | kFlagAllocated | extra_flags;
  b->node = kNullNode;
  b->claim = 0;
  uint32_t head = 0;
  if (offset < 0) {
    head = b->size / 2;
    b->flags |= kFlagHeadRoom;
  } else if (offset > 0) {
    head = static_cast<uint32_t>(offset) < b->size ? static_cast<uint32_t>(offset) : b->size;
  }
  b->head = b->tail = head;
  return b;
}


uint32_t claim_cells(SeriesBuffer* b) {
  static uint32_t last_claim = 0;
  if (b->claim == 0) {
    // Claims wrap only after four thousand million plans: the oldest ones
    // could then match again, so none is given out twice before that.
    if (++last_claim == 0) ++last_claim;
    b->claim = last_claim;
  }
  return b->claim;
}

Node alloc_series(uint32_t count, uint32_t unit, int32_t offset) {
  // The buffer first: a collection it runs never sees a half-made pair.
  SeriesBuffer* b = alloc_series_buffer(count, unit, offset);
  Node n = alloc_node();
  node_slot(n) = reinterpret_cast<uintptr_t>(b);
  b->node = n;
  return n;
}

namespace {

// A buffer on the process heap, outside every frame: never moved or swept.
SeriesBuffer* alloc_fixed_buffer(uint32_t count, uint32_t unit, int32_t offset) {
  uint64_t size = (static_cast<uint64_t>(count) * unit + 15) & ~uint64_t{15};
  if (size > 0x7FFFFFF0ull) fire(Err::internal_no_memory);
  auto* b = static_cast<SeriesBuffer*>(kivsys::allocate(sizeof(SeriesBuffer) + size));
  b->size = static_cast<uint32_t>(size);
  b->flags = unit | kFlagInUse | kFlagFixed | kFlagAllocated;
  b->node = kNullNode;
  b->claim = 0;
  uint32_t head = offset > 0 ? static_cast<uint32_t>(offset) : 0;
  b->head = b->tail = head < b->size ? head : b->size;
  return b;
}

}  // namespace

Node alloc_fixed_series(uint32_t count, uint32_t unit, int32_t offset) {
  SeriesBuffer* b = alloc_fixed_buffer(count, unit, offset);
  Node n = alloc_node();
  node_slot(n) = reinterpret_cast<uintptr_t>(b);
  b->node = n;
  return n;
}

Node alloc_cells(uint32_t n) { return alloc_series(n, sizeof(Cell), 0); }

Node alloc_unset_cells(uint32_t n) {
  Node node = alloc_series(n, sizeof(Cell), 0);
  SeriesBuffer* b = buffer_of(node);
  Cell* c = reinterpret_cast<Cell*>(b->data());
  for (uint32_t i = 0, k = b->size / sizeof(Cell); i < k; ++i) c[i] = Cell{T_unset, 0, 0, 0};
  return node;
}

Node alloc_bytes(uint32_t n) { return alloc_series(n ? n : 16, 1, 0); }

Node alloc_codepoints(uint32_t n, uint32_t unit) { return alloc_series(n ? n : 16 / unit, unit, 0); }

Node alloc_bytes_filled(uint32_t n, uint8_t byte) {
  Node node = alloc_bytes(n);
  SeriesBuffer* b = buffer_of(node);
  std::memset(b->data(), byte, b->size);
  return node;
}

void set_series_flags(Node n, uint32_t bits) { buffer_of(n)->flags |= bits; }

namespace {

// How a buffer was grown: [old] is the replaced buffer (dead), or null when
// the buffer grew where it lay; [old_size] and [old_head] describe the data
// area before the growth.
struct Growth {
  SeriesBuffer* old;
  uint32_t old_size;
  uint32_t old_head;
};

// Grows a big buffer by remapping its frame; null when it cannot.
SeriesBuffer* grow_in_place(Node n, uint32_t count, uint32_t unit) {
  // The collector's chance to run, as for any placement: a big buffer
  // never moves in a collection, but re-read it through its node.
  if (g_tick) g_tick();
  collect_if_enabled();
  SeriesBuffer* b = buffer_of(n);
  uint64_t size = (uint64_t{count} * unit + 15) & ~uint64_t{15};
  if (size > 0x7FFFFFF0ull) fire(Err::internal_no_memory);
  uint32_t old_size = b->size;
  SeriesBuffer* grown = grow_big_frame(b, static_cast<size_t>(size) + kBufferOverhead);
  if (!grown) return nullptr;
  grown->size = static_cast<uint32_t>(size);
  root.allocated += grown->size - old_size;
  node_slot(n) = reinterpret_cast<uintptr_t>(grown);
  epoch::moved();  // the pages may have been remapped elsewhere
  return grown;
}

// Replaces the node's buffer; answers the new buffer and, in [growth], the
// old one, which stays in place (dead) until the next collection. The new
// buffer has head 0, so the head-room flag does not carry over. A big
// buffer grows where it lies instead, its data kept at its old offsets.
SeriesBuffer* expand(Node n, int64_t new_size, Growth* growth) {
  SeriesBuffer* old = buffer_of(n);
  uint32_t unit = old->unit();
  if (new_size == 0) new_size = old->size ? int64_t{old->size} * 2 : kMinGrowSize;
  if (new_size <= 0 || new_size > 0x7FFFFFF0) fire(Err::internal_no_memory);
  // Never smaller than the old data area, which the copying forms move whole.
  if (new_size < old->size) new_size = old->size;
  uint32_t count = static_cast<uint32_t>((new_size + unit - 1) / unit);
  SeriesBuffer* fresh;
  uint32_t where;
  if ((old->flags & (kFlagBig | kFlagFixed)) == kFlagBig) {
    uint32_t old_size = old->size, old_head = old->head;
    if (SeriesBuffer* grown = grow_in_place(n, count, unit)) {
      grown->tail -= grown->head;
      grown->head = 0;
      grown->flags &= ~kFlagHeadRoom;
      // Grown where it lies, the header is kept: unclaimed, as a new buffer.
      cells_changed(grown);
      if (growth) *growth = Growth{nullptr, old_size, old_head};
      return grown;
    }
    old = buffer_of(n);
  }
  if (old->flags & kFlagFixed) {
    fresh = alloc_fixed_buffer(count, unit, 0);
    where = kFlagFixed;
  } else {
    // May collect, and so move the old buffer: re-read it afterwards.
    fresh = alloc_series_buffer(count, unit, 0);
    where = fresh->flags & kFlagBig;
    old = buffer_of(n);
  }
  uint32_t used = old->tail - old->head;
  fresh->flags = (old->flags & ~(kFlagBig | kFlagFixed | kFlagHeadRoom)) | where;
  fresh->node = n;
  fresh->head = 0;
  fresh->tail = used;
  node_slot(n) = reinterpret_cast<uintptr_t>(fresh);
  uint32_t old_size = old->size, old_head = old->head;
  epoch::moved();
  old->node = kNullNode;
  old->flags &= ~kFlagInUse;
  if (growth) *growth = Growth{old, old_size, old_head};
  return fresh;
}

// Brings the old data area, from its head, to the start of the new one and
// answers the bytes moved. A fixed or big old block is freed afterwards:
// nothing else refers to it.
uint32_t move_data(const Growth& g, SeriesBuffer* fresh) {
  uint32_t bytes = g.old_size - g.old_head;
  if (!g.old) {
    if (g.old_head) std::memmove(fresh->data(), fresh->data() + g.old_head, bytes);
    return bytes;
  }
  std::memcpy(fresh->data(), g.old->head_ptr(), bytes);
  if (g.old->flags & kFlagFixed) kivsys::free(g.old);
  else if (g.old->flags & kFlagBig) release_big_frame(reinterpret_cast<BigFrame*>(g.old) - 1);
  return bytes;
}

}  // namespace

SeriesBuffer* expand_series(Node n, int64_t new_size) { return expand(n, new_size, nullptr); }

SeriesBuffer* expand_series_copy(Node n, int64_t new_size) {
  Growth g;
  SeriesBuffer* fresh = expand(n, new_size, &g);
  move_data(g, fresh);
  return fresh;
}

SeriesBuffer* expand_series_fill(Node n, int64_t new_size, uint8_t byte) {
  Growth g;
  SeriesBuffer* fresh = expand(n, new_size, &g);
  uint32_t copied = move_data(g, fresh);
  std::memset(fresh->data() + copied, byte, fresh->size - copied);
  return fresh;
}

Node copy_series(Node src) {
  uint32_t size = buffer_of(src)->size;
  Node n = alloc_bytes(size);
  SeriesBuffer* from = buffer_of(src);  // re-read: the allocation may have moved it
  SeriesBuffer* to = buffer_of(n);
  // The copy shares the source's form, not its bookkeeping: it is not
  // owned, marked or fixed, and lives wherever it was placed.
  to->flags = (from->flags & (kUnitMask | kFlagComplement | kFlagHeadRoom)) | kFlagInUse |
              kFlagAllocated | (to->flags & kFlagBig);
  to->head = from->head;
  to->tail = from->tail;
  if (size) std::memcpy(to->data(), from->data(), size);
  return n;
}

// ---- Set-up and tear-down -------------------------------------------------

void init() {
  root = MemoryRoot{};
  root.first_frame_size = kFirstFrameSize;
  root.frame_size = kFirstFrameSize;
  root.max_frame_size = kMaxFrameSize;
}

void free_all() {
  while (root.node_head) release_node_frame(root.node_head);
  while (root.series_head) release_series_frame(root.series_head);
  while (root.big_head) release_big_frame(root.big_head);
  kivsys::free(detail::frames);
  detail::frames = nullptr;
  g_frame_capacity = detail::frame_count = 0;
}

}  // namespace kiv::memory
