// Series memory: nodes, series buffers and the frames they are carved from.
//
// Every series value keeps its contents in a SeriesBuffer and refers to it
// only through a node: a 32-bit index naming a slot that holds the buffer's
// address. The collector moves buffers and updates just the node slot; the
// buffer keeps its node index as a back-reference.
//
// Invariants:
// - A buffer's data is head..tail; head is always the start of the data
//   area unless head room was asked for (no caller does).
// - Any allocation may run a collection (once the collector is active),
//   which may move every buffer that is not fixed. What C++ code may hold
//   across a collection, and across growth of a buffer, is stated once,
//   at the top of collector.h.
// - The allocator calls the collect hook whenever it runs short (no frame
//   has room, or a big frame is wanted); the hook decides whether that is
//   the time to collect (collector.h states the rule). Every byte placed
//   is counted in root.allocated, which only grows.
// - The slots of every node frame lie in one node table, a reserved
//   stretch of address space indexed by node number: frame k owns entries
//   k * kNodesPerFrame on, committed while the frame lives. A node's slot
//   is found from its number alone, with one load.
// - A unit is a power of two (1, 2, 4, 8 or 16 bytes): lengths are shifts.
// - Node 0 is the null node.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/epoch.h"

namespace kiv::memory {

using Node = uint32_t;
inline constexpr Node kNullNode = 0;

// Buffer flags.
inline constexpr uint32_t kUnitMask = 0x1F;            // bytes per item
inline constexpr uint32_t kFlagOwned = 1u << 17;       // in the ownership table
inline constexpr uint32_t kFlagComplement = 1u << 19;  // bitset stored complemented
inline constexpr uint32_t kFlagFixed = 1u << 20;       // on the heap, never moved or swept
inline constexpr uint32_t kFlagBig = 1u << 24;         // the one buffer of a big frame
inline constexpr uint32_t kFlagMark = 1u << 27;        // collector mark
inline constexpr uint32_t kFlagHeadRoom = 1u << 28;    // head placed mid-buffer
inline constexpr uint32_t kFlagAllocated = 1u << 29;   // set on every buffer made
inline constexpr uint32_t kFlagInUse = 1u << 31;       // cleared when replaced

// Sizes and thresholds of the allocator.
inline constexpr uint32_t kNodeFrameShift = 13;
inline constexpr uint32_t kNodesPerFrame = 1u << kNodeFrameShift;
// Node frames the reserved stretch has places for.
inline constexpr uint32_t kMaxNodeFrames = 16384;
// Node numbers start far from 0, so that the small integers that fill any
// native stack are not taken for nodes by the collector's stack scan.
inline constexpr Node kNodeBase = 0x10000000;
// The node of slot [slot] of node frame number [frame], and back.
inline constexpr Node node_at(uint32_t frame, uint32_t slot) { return kNodeBase + frame * kNodesPerFrame + slot + 1; }
inline constexpr uint32_t node_ordinal(Node n) { return n - kNodeBase - 1; }
inline constexpr size_t kFirstFrameSize = 1048576;   // data area of the first series frame
inline constexpr size_t kMaxFrameSize = 2097152;     // data area of later frames
inline constexpr size_t kBufferOverhead = 24;        // header bytes per buffer
inline constexpr size_t kMinFreeToReuse = 52428;     // 0xCCCC: a frame with less is passed over
inline constexpr uint32_t kMinGrowSize = 16;         // doubling an empty buffer starts here

// The header in front of every buffer's data area. Head and tail are byte
// offsets from the start of the data area, so a buffer can move without
// fix-ups.
struct SeriesBuffer {
  uint32_t flags;
  Node node;      // its node; kNullNode once an expansion replaced it
  uint32_t size;  // data area in bytes, a multiple of 16
  uint32_t head;  // offset of the first used byte
  uint32_t tail;  // offset just past the last used byte
  uint32_t claim; // see claim_cells; 0 in a new buffer

  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  uint8_t* head_ptr() { return data() + head; }
  uint8_t* tail_ptr() { return data() + tail; }
  uint8_t* end_ptr() { return data() + size; }
  uint32_t unit() const { return flags & kUnitMask; }
  uint32_t used() const { return tail - head; }
  // Items from head to tail.
  uint32_t length() const { return (tail - head) >> __builtin_ctz(flags & kUnitMask); }
};
static_assert(sizeof(SeriesBuffer) == kBufferOverhead, "header bytes");

// A node frame: the record of kNodesPerFrame slots of the node table.
struct NodeFrame {
  NodeFrame* next;
  NodeFrame* previous;
  uint32_t number;       // frame number: its nodes are node_at(number, slot)
  uint32_t count;
  Node free_head;        // first free node, kNullNode when full
  uint32_t used;
  uint32_t created_cycle;
  uint32_t seen_used;    // used count at the previous collection
  uint32_t history;      // bit 0: used count unchanged at the last collection
  bool release;          // emptied by the collector; hands out no node
  uintptr_t* slots;      // its kNodesPerFrame entries of the node table
};
// The bytes of node table a frame commits.
inline constexpr size_t kNodeFrameSlotBytes = size_t{kNodesPerFrame} * sizeof(uintptr_t);

struct SeriesFrame {
  SeriesFrame* next;
  SeriesFrame* previous;
  size_t total_size;  // data area plus header
  uint8_t* free;      // first free byte
  uint8_t* end;       // end of the data area
  size_t pad;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  size_t room() const { return static_cast<size_t>(end - free); }
};

struct BigFrame {
  BigFrame* next;
  size_t need;  // header + data + spare, in bytes
  SeriesBuffer* buffer() { return reinterpret_cast<SeriesBuffer*>(this + 1); }
};

// The allocator's one record.
struct MemoryRoot {
  size_t bytes_held;  // rounded sizes of every page block taken from the OS
  NodeFrame* node_head;
  NodeFrame* node_tail;
  NodeFrame* node_active;
  SeriesFrame* series_head;
  SeriesFrame* series_active;
  SeriesFrame* series_tail;
  size_t first_frame_size;
  size_t frame_size;  // data size of the next series frame
  size_t max_frame_size;
  BigFrame* big_head;
  size_t allocated;  // bytes placed in frames and big frames since init()
};
extern MemoryRoot root;

// The collection hook: installed by the collector, called when the
// allocator runs short (it may decline to collect). Null (and so no
// collection) until then.
using CollectHook = void (*)();
void set_collect_hook(CollectHook hook);
// Called before every buffer placement (the collector's stress mode).
using AllocationTick = void (*)();
void set_allocation_tick(AllocationTick tick);
void collect_if_enabled();

// Page blocks from the OS. The block's rounded size is recorded in front of
// it. A refused request raises internal/no-memory, a refused release
// internal/wrong-mem.
void* allocate_virtual(size_t size);
void free_virtual(void* block);
inline size_t align_up(size_t value, size_t alignment) { return (value - 1 + alignment) & ~(alignment - 1); }

// Nodes. A node slot in use holds its buffer's address (at least 8-byte
// aligned). A free slot holds the next free node of its frame tagged with
// bit 0 (kFreeLinkEnd for the last), so a slot's value alone tells a live
// node from a free one: the collector relies on this when it scans frames.
inline constexpr uintptr_t kFreeLinkEnd = 1;
inline constexpr uintptr_t free_link(Node next) { return (uintptr_t{next} << 1) | 1; }
inline constexpr Node free_link_target(uintptr_t slot) { return static_cast<Node>(slot >> 1); }
inline constexpr bool slot_is_live(uintptr_t slot) { return slot != 0 && (slot & 1) == 0; }
inline uintptr_t& node_slot(Node n);
Node alloc_node();
void free_node(Node n);
NodeFrame* new_node_frame(uint32_t count = kNodesPerFrame);
void release_node_frame(NodeFrame* frame);
void sweep_node_frames(uint32_t cycle);
NodeFrame* node_frame_of(Node n);
// All node frames by number (null where a frame was released).
inline NodeFrame** node_frames();
inline uint32_t node_frame_count();

// The buffer a node refers to.
inline SeriesBuffer* buffer_of(Node n) { return reinterpret_cast<SeriesBuffer*>(node_slot(n)); }

// Claims on a buffer's cells. Work made once from the cells of a block
// (a body's plan) keeps the number claim_cells gave it; every writer of a
// block-like buffer's cells, or of the binding of a word among them,
// drops the claim first (cells_changed), so such work knows its cells are
// as they were by comparing one number. A buffer starts unclaimed (0), a
// grown one too, and claims are never given twice, so neither a buffer
// made on a reused node nor a grown one can match an old claim. Every
// claim dropped bumps epoch::guards, so that work holding several claims
// tells that none of them was dropped by comparing one number.
inline void cells_changed(SeriesBuffer* b) {
  if (b->claim) {
    b->claim = 0;
    ++epoch::guards;
  }
}
inline void cells_changed(Node n) { cells_changed(buffer_of(n)); }
// The buffer's claim, a new one when it has none.
uint32_t claim_cells(SeriesBuffer* b);

// Buffers. [offset] is the head room in bytes; -1 asks for the middle.
SeriesBuffer* alloc_series_buffer(uint32_t count, uint32_t unit, int32_t offset);
Node alloc_series(uint32_t count, uint32_t unit, int32_t offset);
Node alloc_fixed_series(uint32_t count, uint32_t unit, int32_t offset);
Node alloc_cells(uint32_t n);
Node alloc_unset_cells(uint32_t n);
Node alloc_bytes(uint32_t n);
Node alloc_codepoints(uint32_t n, uint32_t unit);
Node alloc_bytes_filled(uint32_t n, uint8_t byte);
void set_series_flags(Node n, uint32_t bits);
// Gives the room past the tail back to the frame when the node's buffer
// is the last one placed in the active frame: its data area shrinks to
// the used bytes rounded up to 16 (at least 16), and the next buffer is
// placed right after. Nothing moves; a buffer elsewhere is left alone.
inline void trim_series(Node n);

// Replaces the node's buffer by a larger one of [new_size] bytes (0 doubles
// the current size, from kMinGrowSize when it is empty; a size below the
// current one is taken as the current one) without copying data; the old
// buffer is dead. A fixed buffer is replaced by a fixed one, so fixed
// series never move. Raises internal/no-memory for a size that does not
// fit, before anything changes.
SeriesBuffer* expand_series(Node n, int64_t new_size);
// A buffer in a big frame grows where it lies, by remapping its pages
// where the OS allows: nothing is copied and no old space is left behind.
// The same, then copies the old buffer's whole data area (bytes past the
// tail too) and frees the old block when it was fixed or big.
SeriesBuffer* expand_series_copy(Node n, int64_t new_size);
// The same, then fills the new room with [byte].
SeriesBuffer* expand_series_fill(Node n, int64_t new_size, uint8_t byte);
// A new series with the same unit and complement flag, size, data and
// tail offset (a size-0 source gives a 16-byte copy, as alloc_bytes does).
Node copy_series(Node n);

// Frames.
SeriesFrame* new_series_frame();
void release_series_frame(SeriesFrame* frame);
SeriesFrame* find_series_frame(size_t need);
SeriesBuffer* new_big_frame(size_t need);
void release_big_frame(BigFrame* frame);
// The collector's step after marking: every big frame whose buffer is not
// marked is released, its node (when it still has one) handed to
// [queue_freed]; the other big frames have their buffer's mark cleared.
void sweep_big_frames(void (*queue_freed)(Node));

void init();
void free_all();

// ---------------------------------------------------------------------

namespace detail {
extern NodeFrame** frames;
// Entries of frames in use (some may be null).
extern uint32_t frame_count;
// The node table's address less the entries of the node numbers below
// its first, so that a node number indexes it directly.
extern uintptr_t slot_base;
}

inline uintptr_t& node_slot(Node n) {
  return *reinterpret_cast<uintptr_t*>(detail::slot_base + uintptr_t{n} * sizeof(uintptr_t));
}

inline NodeFrame** node_frames() { return detail::frames; }
inline uint32_t node_frame_count() { return detail::frame_count; }

inline void trim_series(Node n) {
  SeriesBuffer* b = buffer_of(n);
  SeriesFrame* f = root.series_active;
  if (!f || f->free != b->end_ptr() || (b->flags & (kFlagBig | kFlagFixed | kFlagHeadRoom))) return;
  uint32_t keep = b->tail > 16 ? (b->tail + 15) & ~uint32_t{15} : 16;
  if (keep >= b->size) return;
  f->free -= b->size - keep;
  b->size = keep;
}

}  // namespace kiv::memory
