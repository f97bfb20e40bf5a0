// Series memory: node handout and frame chaining, buffer placement across
// series frames and big frames, growth and copying of buffers, and the
// byte count of pages held.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "runtime/core/cell.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"

using namespace kiv;
namespace mem = kiv::memory;

namespace {

constexpr size_t kMB = 1048576;

// Every test starts from the state start-up leaves: one node frame, one
// series frame, no collector.
class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    mem::init();
    mem::new_node_frame();
    mem::new_series_frame();
  }
  void TearDown() override {
    mem::set_collect_hook(nullptr);
    mem::free_all();
  }
};

template <class F>
std::optional<Err> error_of(F&& f) {
  try {
    f();
  } catch (const KivError& e) {
    return e.id;
  }
  return std::nullopt;
}

// The series frame whose data area holds [p], or null.
mem::SeriesFrame* frame_holding(const void* p) {
  auto* b = static_cast<const uint8_t*>(p);
  for (mem::SeriesFrame* f = mem::root.series_head; f; f = f->next)
    if (b >= f->data() && b < f->end) return f;
  return nullptr;
}

// The series-frame list in list order, checking that every link agrees
// with its neighbour and that the list ends at the recorded tail.
std::vector<mem::SeriesFrame*> series_frames() {
  std::vector<mem::SeriesFrame*> out;
  mem::SeriesFrame* previous = nullptr;
  for (mem::SeriesFrame* f = mem::root.series_head; f; f = f->next) {
    EXPECT_EQ(f->previous, previous);
    out.push_back(f);
    previous = f;
  }
  EXPECT_EQ(mem::root.series_tail, previous);
  return out;
}

int g_collections = 0;
void count_collection() { ++g_collections; }

}  // namespace

// ---- Nodes ----------------------------------------------------------------

TEST_F(Memory, NodesComeInAscendingOrderAndFreedOnesFirst) {
  mem::NodeFrame* first = mem::root.node_head;
  for (mem::Node expected = mem::kNodeBase + 1; expected <= mem::kNodeBase + 3; ++expected) {
    mem::Node n = mem::alloc_node();
    EXPECT_EQ(n, expected);
    EXPECT_EQ(mem::node_slot(n), 0u);
  }
  EXPECT_EQ(first->used, 3u);
  mem::free_node(mem::kNodeBase + 2);
  EXPECT_FALSE(mem::slot_is_live(mem::node_slot(mem::kNodeBase + 2)));
  EXPECT_EQ(first->used, 2u);
  EXPECT_EQ(mem::alloc_node(), mem::kNodeBase + 2);  // the freed node is handed out again
  EXPECT_EQ(mem::alloc_node(), mem::kNodeBase + 4);
  EXPECT_EQ(first->used, 4u);

  // A node in use holds its buffer and is told apart from free ones.
  mem::Node s = mem::alloc_bytes(4);
  EXPECT_TRUE(mem::slot_is_live(mem::node_slot(s)));
  EXPECT_FALSE(mem::slot_is_live(mem::node_slot(s + 1)));
  EXPECT_EQ(mem::buffer_of(s)->node, s);
}

TEST_F(Memory, FullNodeFrameChainsANewOneAndFreeNodesAreFoundFromTheHead) {
  mem::NodeFrame* a = mem::root.node_head;
  for (uint32_t i = 1; i <= mem::kNodesPerFrame; ++i) ASSERT_EQ(mem::alloc_node(), mem::kNodeBase + i);
  EXPECT_EQ(a->free_head, mem::kNullNode);
  EXPECT_EQ(a->used, mem::kNodesPerFrame);

  mem::Node n = mem::alloc_node();
  EXPECT_EQ(n, mem::kNodeBase + mem::kNodesPerFrame + 1);
  mem::NodeFrame* b = mem::node_frame_of(n);
  ASSERT_NE(b, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->previous, a);
  EXPECT_EQ(mem::root.node_tail, b);
  EXPECT_EQ(mem::root.node_active, b);
  EXPECT_EQ(mem::node_frame_count(), 2u);

  // While the active frame has nodes they come from it, even when an
  // earlier frame has a free one.
  mem::free_node(mem::kNodeBase + 17);
  EXPECT_EQ(mem::alloc_node(), mem::kNodeBase + mem::kNodesPerFrame + 2);

  // Once it is full, the walk from the head finds the freed node and its
  // frame becomes active.
  while (b->free_head != mem::kNullNode) mem::alloc_node();
  EXPECT_EQ(mem::alloc_node(), mem::kNodeBase + 17);
  EXPECT_EQ(mem::root.node_active, a);

  // A frame flagged for release hands out nothing.
  mem::free_node(mem::kNodeBase + 18);
  a->release = true;
  mem::Node c = mem::alloc_node();
  EXPECT_EQ(c, mem::kNodeBase + 2 * mem::kNodesPerFrame + 1);
  EXPECT_EQ(mem::node_frame_of(c), mem::root.node_tail);
  a->release = false;
}

TEST_F(Memory, SweepReleasesEmptyFramesAndKeepsHistory) {
  mem::NodeFrame* a = mem::root.node_head;
  for (uint32_t i = 0; i < mem::kNodesPerFrame; ++i) mem::alloc_node();
  mem::NodeFrame* b = mem::new_node_frame();  // stays empty
  mem::NodeFrame* c = mem::new_node_frame();
  mem::root.node_active = c;
  mem::Node in_c = mem::alloc_node();
  size_t held = mem::root.bytes_held;

  mem::sweep_node_frames(0);
  EXPECT_EQ(mem::root.node_head, a);
  EXPECT_EQ(a->next, c);
  EXPECT_EQ(c->previous, a);
  EXPECT_EQ(mem::node_frame_of(mem::kNodeBase + mem::kNodesPerFrame + 1), nullptr);  // b's numbers
  EXPECT_LT(mem::root.bytes_held, held);
  EXPECT_EQ(mem::root.node_active, c);  // a is full
  (void)b;

  // History: bit 0 tells that the used count did not change since the
  // previous sweep; older results shift left.
  struct Step {
    int free_from_a;  // nodes of a returned before the sweep
    uint32_t history;
  } steps[] = {{0, 0b1}, {0, 0b11}, {1, 0b110}, {0, 0b1101}};
  EXPECT_EQ(a->history, 0u);  // first sweep: 10,000 used against 0 seen
  mem::Node next_free = mem::kNodeBase + 1;
  for (const Step& s : steps) {
    for (int i = 0; i < s.free_from_a; ++i) mem::free_node(next_free++);
    mem::sweep_node_frames(0);
    EXPECT_EQ(a->history, s.history);
    EXPECT_EQ(a->seen_used, a->used);
  }
  // a has room again and comes first in the list: it becomes active.
  EXPECT_EQ(mem::root.node_active, a);

  // A frame flagged for release goes even with nodes in use.
  EXPECT_EQ(c->used, 1u);
  c->release = true;
  mem::sweep_node_frames(0);
  EXPECT_EQ(mem::root.node_tail, a);
  EXPECT_EQ(mem::node_frame_of(in_c), nullptr);
}

TEST_F(Memory, SweepOfOnlyEmptyFramesLeavesOneFrameToAllocateFrom) {
  mem::sweep_node_frames(0);
  ASSERT_NE(mem::root.node_head, nullptr);
  EXPECT_EQ(mem::root.node_head, mem::root.node_tail);
  EXPECT_EQ(mem::root.node_active, mem::root.node_head);
  EXPECT_NE(mem::alloc_node(), mem::kNullNode);
}

// ---- Buffer shapes ----------------------------------------------------------

TEST_F(Memory, BuffersHaveTheAskedShape) {
  struct Case {
    const char* what;
    mem::Node (*make)();
    uint32_t size;
    uint32_t unit;
  } cases[] = {
      {"0 cells", [] { return mem::alloc_cells(0); }, 0, 16},
      {"3 cells", [] { return mem::alloc_cells(3); }, 48, 16},
      {"0 unset cells", [] { return mem::alloc_unset_cells(0); }, 0, 16},
      {"0 bytes", [] { return mem::alloc_bytes(0); }, 16, 1},
      {"1 byte", [] { return mem::alloc_bytes(1); }, 16, 1},
      {"17 bytes", [] { return mem::alloc_bytes(17); }, 32, 1},
      {"0 code points of 1", [] { return mem::alloc_codepoints(0, 1); }, 16, 1},
      {"0 code points of 2", [] { return mem::alloc_codepoints(0, 2); }, 16, 2},
      {"0 code points of 4", [] { return mem::alloc_codepoints(0, 4); }, 16, 4},
      {"5 code points of 4", [] { return mem::alloc_codepoints(5, 4); }, 32, 4},
      {"9 code points of 2", [] { return mem::alloc_codepoints(9, 2); }, 32, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mem::SeriesFrame* f = mem::root.series_active;
    uint8_t* before = f->free;
    mem::Node n = c.make();
    mem::SeriesBuffer* b = mem::buffer_of(n);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(b), before);
    EXPECT_EQ(f->free, before + c.size + mem::kBufferOverhead);
    EXPECT_EQ(b->size, c.size);
    EXPECT_EQ(b->unit(), c.unit);
    EXPECT_EQ(b->flags, c.unit | mem::kFlagInUse | mem::kFlagAllocated);
    EXPECT_EQ(b->node, n);
    EXPECT_EQ(b->head, 0u);
    EXPECT_EQ(b->tail, 0u);
  }
}

TEST_F(Memory, UnsetCellsFillTheDataAreaAndNothingElse) {
  mem::SeriesFrame* f = mem::root.series_active;
  std::memset(f->free, 0xA5, 1024);

  for (uint32_t count : {0u, 3u}) {
    SCOPED_TRACE(count);
    mem::Node n = mem::alloc_unset_cells(count);
    mem::SeriesBuffer* b = mem::buffer_of(n);
    auto* cells = reinterpret_cast<Cell*>(b->data());
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(cells[i].header, uint32_t{T_unset});
      EXPECT_EQ(cells[i].data1 | cells[i].data2 | cells[i].data3, 0u);
    }
    EXPECT_EQ(b->tail, 0u);
    // The bytes behind the data area, where the next buffer goes, are
    // untouched.
    EXPECT_EQ(b->end_ptr()[0], 0xA5);
    EXPECT_EQ(f->free, b->end_ptr());
  }
}

TEST_F(Memory, BytesFilledFillTheWholeDataArea) {
  mem::SeriesBuffer* b = mem::buffer_of(mem::alloc_bytes_filled(20, 0xAB));
  ASSERT_EQ(b->size, 32u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(b->data()[i], 0xAB) << i;
  EXPECT_EQ(b->tail, 0u);
}

TEST_F(Memory, OversizedRequestRaisesNoMemory) {
  EXPECT_EQ(error_of([] { mem::alloc_series(0x40000000u, 16, 0); }), Err::internal_no_memory);
  EXPECT_EQ(error_of([] { mem::alloc_fixed_series(0x40000000u, 16, 0); }), Err::internal_no_memory);
}

TEST_F(Memory, SetSeriesFlagsOrsBitsIn) {
  mem::Node n = mem::alloc_bytes(8);
  mem::set_series_flags(n, mem::kFlagComplement);
  EXPECT_EQ(mem::buffer_of(n)->flags, 1u | mem::kFlagInUse | mem::kFlagAllocated | mem::kFlagComplement);
}

// ---- Placement --------------------------------------------------------------

TEST_F(Memory, RequestsFromTwoMegabytesOnGetABigFrame) {
  struct Case {
    uint32_t bytes;
    bool big;
  } cases[] = {
      {2097120, false},  // need 2,097,144
      {2097121, true},   // need 2,097,160
      {2097136, true},
      {2097137, true},
  };
  mem::set_collect_hook(count_collection);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    g_collections = 0;
    mem::BigFrame* big_before = mem::root.big_head;
    mem::SeriesBuffer* b = mem::buffer_of(mem::alloc_bytes(c.bytes));
    EXPECT_EQ(b->size, (c.bytes + 15) / 16 * 16);
    EXPECT_EQ((b->flags & mem::kFlagBig) != 0, c.big);
    if (c.big) {
      EXPECT_EQ(big_before, nullptr);
      ASSERT_NE(mem::root.big_head, nullptr);
      EXPECT_EQ(mem::root.big_head->buffer(), b);
      EXPECT_EQ(mem::root.big_head->need, b->size + mem::kBufferOverhead);
      EXPECT_EQ(frame_holding(b), nullptr);
      mem::release_big_frame(mem::root.big_head);
    } else {
      mem::SeriesFrame* f = frame_holding(b);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->end - f->data(), static_cast<ptrdiff_t>(mem::kMaxFrameSize));
      EXPECT_EQ(mem::root.big_head, nullptr);
    }
    // Big frames always collect first; the series frame was made after a
    // collection found no room.
    EXPECT_EQ(g_collections, 1);
  }
}

TEST_F(Memory, BigFramesListInCreationOrder) {
  std::vector<mem::SeriesBuffer*> made;
  for (int i = 0; i < 3; ++i) made.push_back(mem::buffer_of(mem::alloc_bytes(mem::kMaxFrameSize)));
  std::vector<mem::SeriesBuffer*> listed;
  for (mem::BigFrame* f = mem::root.big_head; f; f = f->next) listed.push_back(f->buffer());
  EXPECT_EQ(listed, made);
}

TEST_F(Memory, SeriesFramesAreOneThenTwoMegabytes) {
  mem::set_collect_hook(count_collection);
  g_collections = 0;
  const uint32_t kChunk = 1000000;  // one fits the first frame, two a later one
  mem::SeriesFrame* first = mem::root.series_active;
  std::vector<mem::SeriesFrame*> homes;
  for (int i = 0; i < 5; ++i) homes.push_back(frame_holding(mem::buffer_of(mem::alloc_bytes(kChunk))));
  EXPECT_EQ(homes[0], first);
  EXPECT_NE(homes[1], homes[0]);
  EXPECT_EQ(homes[2], homes[1]);
  EXPECT_NE(homes[3], homes[1]);
  EXPECT_EQ(homes[4], homes[3]);
  EXPECT_EQ(homes[0]->end - homes[0]->data(), static_cast<ptrdiff_t>(kMB));
  EXPECT_EQ(homes[1]->end - homes[1]->data(), static_cast<ptrdiff_t>(2 * kMB));
  EXPECT_EQ(homes[3]->end - homes[3]->data(), static_cast<ptrdiff_t>(2 * kMB));
  EXPECT_EQ(mem::root.series_active, homes[3]);
  EXPECT_EQ(g_collections, 2);  // once before each new frame
  EXPECT_EQ(series_frames().size(), 3u);
}

TEST_F(Memory, FirstFrameMadeForALargeNeedIsTwoMegabytes) {
  // Start as before the first series frame: its size is still 1 MB.
  struct Case {
    uint32_t bytes;
    size_t frame;
  } cases[] = {
      {1048552, 2 * kMB},  // need 1,048,576: the current size
      {1048536, kMB},      // need 1,048,560
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    mem::free_all();
    mem::init();
    mem::new_node_frame();
    mem::SeriesBuffer* b = mem::buffer_of(mem::alloc_bytes(c.bytes));
    mem::SeriesFrame* f = frame_holding(b);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->end - f->data(), static_cast<ptrdiff_t>(c.frame));
    EXPECT_EQ(mem::root.series_active, f);
    EXPECT_EQ(mem::root.frame_size, mem::kMaxFrameSize);
  }
}

namespace {

// A stand-in collector that compacts the first frame down to a given
// amount of free room.
size_t g_room_after_collect = 0;
void compact_head_frame() {
  ++g_collections;
  mem::SeriesFrame* f = mem::root.series_head;
  f->free = f->end - g_room_after_collect;
}

}  // namespace

TEST_F(Memory, FrameFreedByACollectionIsUsedOnlyWithEnoughRoom) {
  struct Case {
    size_t room;
    bool new_frame;
  } cases[] = {
      {100, true},     // still no room
      {2000, true},    // room for the request, but a nearly full frame
      {52427, true},
      {52428, false},  // 0xCCCC
      {52436, false},
  };
  mem::set_collect_hook(compact_head_frame);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    mem::free_all();
    mem::init();
    mem::new_node_frame();
    mem::SeriesFrame* f = mem::new_series_frame();
    f->free = f->end - 100;  // too full for the request below
    g_room_after_collect = c.room;
    g_collections = 0;

    mem::SeriesBuffer* b = mem::buffer_of(mem::alloc_bytes(1000));
    EXPECT_EQ(g_collections, 1);
    EXPECT_EQ(series_frames().size(), c.new_frame ? 2u : 1u);
    if (c.new_frame) {
      EXPECT_NE(frame_holding(b), f);
      EXPECT_EQ(f->free, f->end - c.room);
    } else {
      EXPECT_EQ(reinterpret_cast<uint8_t*>(b), f->end - c.room);
      EXPECT_EQ(f->free, f->end - c.room + 1000 + 8 + mem::kBufferOverhead);
    }
    EXPECT_EQ(mem::root.series_active, frame_holding(b));
  }
}

TEST_F(Memory, PlacementTriesTheActiveFrameThenAddressOrderThenCollects) {
  mem::new_series_frame();
  std::vector<mem::SeriesFrame*> frames = series_frames();
  ASSERT_EQ(frames.size(), 2u);
  mem::SeriesFrame* low = frames[0];
  mem::SeriesFrame* high = frames[1];
  mem::set_collect_hook(count_collection);
  g_collections = 0;

  // The active frame comes first, even when a lower one has room.
  mem::root.series_active = high;
  EXPECT_EQ(frame_holding(mem::buffer_of(mem::alloc_bytes(64))), high);

  // The active frame is full: the first frame in address order that fits
  // is taken, however little room it keeps, and becomes active.
  high->free = high->end - 64;
  low->free = low->end - 2000;
  EXPECT_EQ(frame_holding(mem::buffer_of(mem::alloc_bytes(64))), low);
  EXPECT_EQ(mem::root.series_active, low);
  EXPECT_EQ(g_collections, 0);

  // Nothing fits: one collection, then a new frame, which becomes active.
  low->free = low->end - 64;
  mem::SeriesFrame* home = frame_holding(mem::buffer_of(mem::alloc_bytes(64)));
  EXPECT_NE(home, low);
  EXPECT_NE(home, high);
  EXPECT_EQ(mem::root.series_active, home);
  EXPECT_EQ(g_collections, 1);

  // A request whose need equals the room left does not fit: the end is
  // never reached.
  home->free = home->end - (64 + mem::kBufferOverhead);
  EXPECT_NE(frame_holding(mem::buffer_of(mem::alloc_bytes(64))), home);
}

namespace {

mem::Node g_pair_check_node_count = 0;
void check_no_node_taken_yet() {
  ++g_collections;
  EXPECT_EQ(mem::root.node_active->used, g_pair_check_node_count);
}

}  // namespace

TEST_F(Memory, CollectionDuringPlacementSeesNoHalfMadePair) {
  mem::alloc_bytes(4);
  g_pair_check_node_count = mem::root.node_active->used;
  g_collections = 0;
  mem::set_collect_hook(check_no_node_taken_yet);
  mem::Node n = mem::alloc_bytes(mem::kMaxFrameSize);
  EXPECT_EQ(g_collections, 1);
  EXPECT_EQ(mem::buffer_of(n)->node, n);
}

TEST_F(Memory, SeriesFrameListStaysSortedByAddress) {
  for (int i = 0; i < 5; ++i) mem::new_series_frame();
  std::vector<mem::SeriesFrame*> frames = series_frames();
  ASSERT_EQ(frames.size(), 6u);
  // Release two inner frames, so that new ones can land between others.
  mem::release_series_frame(frames[2]);
  mem::release_series_frame(frames[4]);
  for (int i = 0; i < 4; ++i) mem::new_series_frame();
  frames = series_frames();
  ASSERT_EQ(frames.size(), 8u);
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_LT(reinterpret_cast<uintptr_t>(frames[i - 1]), reinterpret_cast<uintptr_t>(frames[i])) << i;
}

TEST_F(Memory, ReleasingTheActiveSeriesFrameLeavesAValidOne) {
  mem::SeriesFrame* extra = mem::new_series_frame();
  mem::root.series_active = extra;
  mem::release_series_frame(extra);
  ASSERT_NE(mem::root.series_active, nullptr);
  EXPECT_NE(frame_holding(mem::buffer_of(mem::alloc_bytes(16))), nullptr);
}

// ---- Growth and copies ------------------------------------------------------

TEST_F(Memory, ExpansionSizes) {
  struct Case {
    const char* what;
    uint32_t count, unit;
    int64_t asked;
    uint32_t size;
  } cases[] = {
      {"doubling 16 bytes", 16, 1, 0, 32},
      {"doubling 3 cells", 3, 16, 0, 96},
      {"doubling an empty block starts at 16 bytes", 0, 16, 0, 16},
      {"explicit size rounds up to 16", 16, 1, 40, 48},
      {"explicit size in cells rounds up to a cell", 1, 16, 40, 48},
      {"a smaller size keeps the current one", 4, 16, 20, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mem::Node n = mem::alloc_series(c.count, c.unit, 0);
    mem::SeriesBuffer* b = mem::expand_series_copy(n, c.asked);
    EXPECT_EQ(b->size, c.size);
    EXPECT_EQ(b->unit(), c.unit);
    EXPECT_EQ(mem::buffer_of(n), b);
  }
}

TEST_F(Memory, TrimGivesTheLastBufferRoomBackToItsFrame) {
  struct Case {
    const char* what;
    uint32_t cells, used;  // cells asked for, cells in use
    bool then_another;     // a buffer placed after it, before the trim
    uint32_t size;         // data area afterwards
  } cases[] = {
      {"room past the tail goes back", 5, 3, false, 48},
      {"an empty buffer keeps one cell", 4, 0, false, 16},
      {"a full buffer is left as it is", 3, 3, false, 48},
      {"a buffer not last in its frame is left as it is", 5, 3, true, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mem::Node n = mem::alloc_cells(c.cells);
    mem::SeriesBuffer* b = mem::buffer_of(n);
    b->tail = c.used * 16;
    if (c.then_another) mem::alloc_cells(1);
    mem::SeriesFrame* f = mem::root.series_active;
    uint8_t* free_before = f->free;
    mem::trim_series(n);
    EXPECT_EQ(mem::buffer_of(n), b);
    EXPECT_EQ(b->size, c.size);
    EXPECT_EQ(b->tail, c.used * 16);
    if (c.then_another) {
      EXPECT_EQ(f->free, free_before);
    } else {
      // The frame ends at the buffer, and the next buffer follows it.
      EXPECT_EQ(f->free, b->end_ptr());
      EXPECT_EQ(reinterpret_cast<uint8_t*>(mem::buffer_of(mem::alloc_cells(1))), b->end_ptr());
    }
  }
  // Big buffers keep their size: their frame is their own.
  mem::Node big = mem::alloc_bytes(mem::kMaxFrameSize);
  mem::trim_series(big);
  EXPECT_EQ(mem::buffer_of(big)->size, mem::kMaxFrameSize);
}

TEST_F(Memory, DoublingAFullSeriesKeepsDataAndTailAndKillsTheOldBuffer) {
  mem::Node n = mem::alloc_bytes(16);
  mem::SeriesBuffer* old = mem::buffer_of(n);
  for (int i = 0; i < 16; ++i) old->data()[i] = static_cast<uint8_t>(i * 7 + 1);
  old->tail = 16;
  mem::set_series_flags(n, mem::kFlagOwned);

  mem::SeriesBuffer* b = mem::expand_series_copy(n, 0);
  ASSERT_NE(b, old);
  EXPECT_EQ(b->size, 32u);
  EXPECT_EQ(std::memcmp(b->data(), old->data(), 16), 0);
  EXPECT_EQ(b->head, 0u);
  EXPECT_EQ(b->tail, 16u);
  EXPECT_EQ(b->node, n);
  EXPECT_EQ(mem::buffer_of(n), b);
  EXPECT_EQ(b->flags, 1u | mem::kFlagInUse | mem::kFlagAllocated | mem::kFlagOwned);
  EXPECT_EQ(old->node, mem::kNullNode);
  EXPECT_EQ(old->flags & mem::kFlagInUse, 0u);
}

TEST_F(Memory, FillGrowsABitsetWithTheGivenByte) {
  mem::Node n = mem::alloc_bytes(16);
  mem::set_series_flags(n, mem::kFlagComplement);
  mem::SeriesBuffer* old = mem::buffer_of(n);
  for (int i = 0; i < 16; ++i) old->data()[i] = static_cast<uint8_t>(i);
  old->tail = 4;  // bits past the tail are kept too

  mem::SeriesBuffer* b = mem::expand_series_fill(n, 64, 255);
  ASSERT_EQ(b->size, 64u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b->data()[i], i) << i;
  for (int i = 16; i < 64; ++i) EXPECT_EQ(b->data()[i], 255) << i;
  EXPECT_EQ(b->tail, 4u);
  EXPECT_NE(b->flags & mem::kFlagComplement, 0u);
}

TEST_F(Memory, ExpansionToABadSizeRaisesBeforeAnythingChanges) {
  mem::Node n = mem::alloc_bytes(16);
  mem::SeriesBuffer* b = mem::buffer_of(n);
  for (int64_t size : {int64_t{-16}, int64_t{-1}, int64_t{0x7FFFFFF1}, int64_t{1} << 40}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(error_of([&] { mem::expand_series(n, size); }), Err::internal_no_memory);
    EXPECT_EQ(mem::buffer_of(n), b);
    EXPECT_NE(b->flags & mem::kFlagInUse, 0u);
    EXPECT_EQ(b->node, n);
  }
}

namespace {

// A stand-in collector that moves one buffer elsewhere and spoils its old
// place, as compaction would after sliding another buffer over it.
mem::Node g_moved_node = 0;
alignas(16) uint8_t g_moved_to[mem::kBufferOverhead + 64];
void move_one_buffer() {
  ++g_collections;
  mem::SeriesBuffer* b = mem::buffer_of(g_moved_node);
  size_t whole = mem::kBufferOverhead + b->size;
  std::memcpy(g_moved_to, b, whole);
  std::memset(b, 0xEE, whole);
  mem::node_slot(g_moved_node) = reinterpret_cast<uintptr_t>(g_moved_to);
}

}  // namespace

TEST_F(Memory, ExpansionRereadsTheBufferAfterACollectionMovedIt) {
  g_moved_node = mem::alloc_bytes(32);
  mem::SeriesBuffer* b = mem::buffer_of(g_moved_node);
  for (int i = 0; i < 32; ++i) b->data()[i] = static_cast<uint8_t>(100 + i);
  b->tail = 20;
  g_collections = 0;
  mem::set_collect_hook(move_one_buffer);

  // Large enough for a big frame, which always collects first.
  mem::SeriesBuffer* grown = mem::expand_series_copy(g_moved_node, mem::kMaxFrameSize);
  EXPECT_EQ(g_collections, 1);
  EXPECT_NE(grown->flags & mem::kFlagBig, 0u);
  EXPECT_EQ(grown->tail, 20u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(grown->data()[i], 100 + i) << i;
  auto* moved = reinterpret_cast<mem::SeriesBuffer*>(g_moved_to);
  EXPECT_EQ(moved->node, mem::kNullNode);
  EXPECT_EQ(moved->flags & mem::kFlagInUse, 0u);
}

TEST_F(Memory, CopyTakesUnitSizeDataAndTailButNotBookkeeping) {
  struct Case {
    const char* what;
    uint32_t count, unit, tail, extra_flags;
    uint32_t copy_size;
  } cases[] = {
      {"bytes", 20, 1, 5, 0, 32},
      {"wide text", 8, 2, 16, 0, 16},
      {"complemented bitset", 16, 1, 16, mem::kFlagComplement, 16},
      {"owned block", 2, 16, 32, mem::kFlagOwned, 32},
      {"empty block", 0, 16, 0, 0, 16},  // 16 bytes, as alloc_bytes gives for 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mem::Node src = mem::alloc_series(c.count, c.unit, 0);
    mem::SeriesBuffer* s = mem::buffer_of(src);
    for (uint32_t i = 0; i < s->size; ++i) s->data()[i] = static_cast<uint8_t>(i + 3);
    s->tail = c.tail;
    s->flags |= c.extra_flags;

    mem::Node n = mem::copy_series(src);
    mem::SeriesBuffer* b = mem::buffer_of(n);
    ASSERT_NE(n, src);
    EXPECT_EQ(b->node, n);
    EXPECT_EQ(b->size, c.copy_size);
    EXPECT_EQ(b->unit(), c.unit);
    EXPECT_EQ(b->tail - b->head, c.tail);
    EXPECT_EQ(std::memcmp(b->data(), s->data(), s->size), 0);  // past the tail too
    EXPECT_EQ(b->flags, c.unit | (c.extra_flags & mem::kFlagComplement) | mem::kFlagInUse |
                            mem::kFlagAllocated);
  }
}

// ---- Fixed series -----------------------------------------------------------

TEST_F(Memory, FixedSeriesLiveOutsideTheFramesAndStayFixedWhenGrown) {
  mem::SeriesFrame* f = mem::root.series_active;
  uint8_t* free_before = f->free;
  size_t held = mem::root.bytes_held;

  mem::Node n = mem::alloc_fixed_series(2, 16, 0);
  mem::SeriesBuffer* b = mem::buffer_of(n);
  EXPECT_EQ(b->flags, 16u | mem::kFlagInUse | mem::kFlagFixed | mem::kFlagAllocated);
  EXPECT_EQ(b->size, 32u);
  EXPECT_EQ(b->node, n);
  EXPECT_EQ(frame_holding(b), nullptr);
  EXPECT_EQ(f->free, free_before);
  EXPECT_EQ(mem::root.bytes_held, held);

  for (int i = 0; i < 32; ++i) b->data()[i] = static_cast<uint8_t>(i);
  b->tail = 32;
  mem::SeriesBuffer* grown = mem::expand_series_copy(n, 0);
  EXPECT_EQ(grown->flags, 16u | mem::kFlagInUse | mem::kFlagFixed | mem::kFlagAllocated);
  EXPECT_EQ(grown->size, 64u);
  EXPECT_EQ(grown->tail, 32u);
  EXPECT_EQ(frame_holding(grown), nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(grown->data()[i], i) << i;
  EXPECT_EQ(f->free, free_before);

  EXPECT_EQ(mem::buffer_of(mem::alloc_fixed_series(1, 16, 8))->head, 8u);
}

// ---- Big-frame sweep ----------------------------------------------------------

namespace {
std::vector<mem::Node> g_queued;
void queue_node(mem::Node n) { g_queued.push_back(n); }
}  // namespace

TEST_F(Memory, BigFrameSweepReleasesUnmarkedBuffersAndClearsMarks) {
  mem::Node kept = mem::alloc_bytes(mem::kMaxFrameSize);
  mem::Node dead = mem::alloc_bytes(mem::kMaxFrameSize);
  mem::Node replaced = mem::alloc_bytes(mem::kMaxFrameSize);
  mem::expand_series(replaced, mem::kMaxFrameSize * 2);  // grows where it lies: nothing dead
  mem::SeriesBuffer* kept_buffer = mem::buffer_of(kept);
  mem::SeriesBuffer* grown = mem::buffer_of(replaced);
  kept_buffer->flags |= mem::kFlagMark;
  grown->flags |= mem::kFlagMark;
  size_t held = mem::root.bytes_held;

  g_queued.clear();
  mem::sweep_big_frames(queue_node);
  EXPECT_EQ(g_queued, std::vector<mem::Node>{dead});
  std::vector<mem::SeriesBuffer*> listed;
  for (mem::BigFrame* f = mem::root.big_head; f; f = f->next) listed.push_back(f->buffer());
  EXPECT_EQ(listed, (std::vector<mem::SeriesBuffer*>{kept_buffer, grown}));
  EXPECT_EQ(kept_buffer->flags & mem::kFlagMark, 0u);
  EXPECT_EQ(grown->flags & mem::kFlagMark, 0u);
  EXPECT_LT(mem::root.bytes_held, held);
  EXPECT_GE(held - mem::root.bytes_held, mem::kMaxFrameSize);
  EXPECT_LT(held - mem::root.bytes_held, 2 * mem::kMaxFrameSize);
}

// Growing a big buffer used to copy it and keep the old frame until the
// next sweep, so a growing block held twice its size.
TEST_F(Memory, BigBufferGrowsWhereItLiesKeepingItsData) {
  struct Case {
    const char* what;
    uint32_t head;  // bytes dropped from the front before growing
    bool copy;
  } cases[] = {
      {"copy", 0, true},
      {"copy from a head past the start", 4096, true},
      {"fill", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t size = 3 * kMB;
    mem::Node n = mem::alloc_bytes(size);
    mem::SeriesBuffer* b = mem::buffer_of(n);
    for (uint32_t i = 0; i < size; ++i) b->data()[i] = static_cast<uint8_t>(i * 7);
    b->head = c.head;
    b->tail = size;
    size_t held = mem::root.bytes_held;
    size_t placed = mem::root.allocated;
    mem::SeriesBuffer* g = c.copy ? mem::expand_series_copy(n, 2 * size) : mem::expand_series_fill(n, 2 * size, 0xAB);
    EXPECT_EQ(g, mem::buffer_of(n));
    EXPECT_EQ(g->node, n);
    EXPECT_EQ(g->size, 2 * size);
    EXPECT_NE(g->flags & mem::kFlagBig, 0u);
    EXPECT_EQ(g->head, 0u);
    EXPECT_EQ(g->tail, size - c.head);
    bool same = true;
    for (uint32_t i = 0; i < size - c.head; ++i) same = same && g->data()[i] == static_cast<uint8_t>((i + c.head) * 7);
    EXPECT_TRUE(same);
    if (!c.copy) {
      bool filled = true;
      for (uint32_t i = size; i < 2 * size; ++i) filled = filled && g->data()[i] == 0xAB;
      EXPECT_TRUE(filled);
    }
    // One frame, grown by the added size only; the added bytes count as placed.
    int frames = 0;
    for (mem::BigFrame* f = mem::root.big_head; f; f = f->next) ++frames;
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(mem::root.big_head->buffer(), g);
    EXPECT_EQ(mem::root.big_head->need, g->size + mem::kBufferOverhead);
    EXPECT_LE(mem::root.bytes_held - held, size_t{size} + 4096);
    EXPECT_EQ(mem::root.allocated - placed, size_t{size});
    mem::release_big_frame(mem::root.big_head);
  }
}

// ---- Pages held ---------------------------------------------------------------

TEST_F(Memory, BytesHeldFollowEveryFrameUpAndDown) {
  const size_t page = 4096;
  // A block costs its size rounded up to whole pages, with at most one
  // page of slack.
  auto check_cost = [&](size_t cost, size_t asked) {
    EXPECT_EQ(cost % page, 0u);
    EXPECT_GE(cost, asked);
    EXPECT_LE(cost, asked + page + 64);
  };
  size_t start = mem::root.bytes_held;
  EXPECT_EQ(start % page, 0u);
  EXPECT_GE(start, mem::kNodeFrameSlotBytes + sizeof(mem::SeriesFrame) + kMB);

  struct Step {
    const char* what;
    void* (*make)();
    void (*undo)(void*);
    size_t asked;
  } steps[] = {
      {"series frame", [] { return static_cast<void*>(mem::new_series_frame()); },
       [](void* f) { mem::release_series_frame(static_cast<mem::SeriesFrame*>(f)); },
       sizeof(mem::SeriesFrame) + 2 * kMB},
      {"node frame", [] { return static_cast<void*>(mem::new_node_frame()); },
       [](void* f) { mem::release_node_frame(static_cast<mem::NodeFrame*>(f)); }, mem::kNodeFrameSlotBytes},
      {"big frame", [] { mem::alloc_bytes(3 * kMB); return static_cast<void*>(mem::root.big_head); },
       [](void* f) { mem::release_big_frame(static_cast<mem::BigFrame*>(f)); },
       sizeof(mem::BigFrame) + 3 * kMB + mem::kBufferOverhead},
      {"raw block", [] { return mem::allocate_virtual(10000); }, [](void* p) { mem::free_virtual(p); }, 10000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    size_t before = mem::root.bytes_held;
    void* made = s.make();
    check_cost(mem::root.bytes_held - before, s.asked);
    s.undo(made);
    EXPECT_EQ(mem::root.bytes_held, before);
  }

  // A refused request leaves the count as it was.
  size_t before = mem::root.bytes_held;
  EXPECT_EQ(error_of([] { mem::allocate_virtual(size_t{1} << 60); }), Err::internal_no_memory);
  EXPECT_EQ(mem::root.bytes_held, before);

  mem::alloc_bytes(3 * kMB);
  mem::new_series_frame();
  mem::new_node_frame();
  mem::free_all();
  EXPECT_EQ(mem::root.bytes_held, 0u);
  EXPECT_EQ(mem::root.node_head, nullptr);
  EXPECT_EQ(mem::root.series_head, nullptr);
  EXPECT_EQ(mem::root.big_head, nullptr);
  EXPECT_EQ(mem::root.series_active, nullptr);
  EXPECT_EQ(mem::root.node_active, nullptr);
}
