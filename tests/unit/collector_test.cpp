// The collector: survival of every root kind, reclaiming unreachable
// series, compaction with node fix-up, pinning by the native stack, node
// evacuation and frame release.
#include "runtime/core/collector.h"

#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/platform/platform.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;
using memory::Node;

namespace {

// These tests decide when collections happen: the stress mode is off.
class CollectorTest : public kiv::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    saved_stress_ = collector::stress();
    collector::set_stress(0);
  }
  void TearDown() override {
    collector::set_stress(saved_stress_);
    RuntimeTest::TearDown();
  }

 private:
  uint32_t saved_stress_ = 0;
};

// Node numbers are kept complemented in test locals, so that the
// conservative scan of the native stack does not see them.
struct Hidden {
  uint32_t bits;
  explicit Hidden(Node n) : bits(~n) {}
  Node node() const { return ~bits; }
};

// A byte series holding [fill]; answers its node, hidden.
__attribute__((noinline)) Hidden make_bytes(uint32_t n, uint8_t fill) {
  Node node = memory::alloc_bytes(n);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  std::memset(b->data(), fill, n);
  b->tail = n;
  return Hidden(node);
}

// A block cell holding [count] integers.
__attribute__((noinline)) Cell make_block(uint32_t count) {
  Node node = memory::alloc_cells(count);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  Cell* c = reinterpret_cast<Cell*>(b->data());
  for (uint32_t i = 0; i < count; ++i) c[i] = cells::make_integer(static_cast<int32_t>(i));
  b->tail = count * sizeof(Cell);
  Cell block;
  set_series(block, T_block, node, 0);
  return block;
}

bool alive(Hidden h) {
  Node n = h.node();
  uint32_t frame = memory::node_ordinal(n) / memory::kNodesPerFrame;
  if (frame >= memory::node_frame_count() || !memory::node_frames()[frame]) return false;
  return memory::slot_is_live(memory::node_slot(n));
}

bool bytes_are(Hidden h, uint32_t n, uint8_t fill) {
  memory::SeriesBuffer* b = memory::buffer_of(h.node());
  if (b->used() != n) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (b->data()[i] != fill) return false;
  return true;
}

// Collects on a fresh thread, whose stack holds nothing stale: only the
// roots (and no leftover of this test's frames) keep values alive.
void collect_cleanly() {
  platform::run_on_stack([](void*) { collector::collect(); }, nullptr, 256 * 1024);
}

Cell* g_callback_cell = nullptr;
void mark_callback_cell() { collector::mark_cell(g_callback_cell); }

}  // namespace

TEST_F(CollectorTest, UnreachableSeriesAreReclaimed) {
  Hidden dead = make_bytes(100, 0xAB);
  ASSERT_TRUE(alive(dead));
  collect_cleanly();
  EXPECT_FALSE(alive(dead));
}

TEST_F(CollectorTest, EveryRootKindKeepsItsSeries) {
  // Data stack.
  Cell* on_stack = stack::push(make_block(3));
  Hidden stack_node(series_node(*on_stack));
  // Registered root cell and root node.
  static Cell root_cell;
  root_cell = make_block(2);
  collector::add_root_cell(&root_cell);
  static Node root_node;
  Hidden root_bytes = make_bytes(40, 7);
  root_node = root_bytes.node();
  collector::add_root_node(&root_node);
  // A mark callback.
  static Cell callback_cell;
  callback_cell = make_block(4);
  g_callback_cell = &callback_cell;
  ASSERT_TRUE(collector::add_mark_callback(mark_callback_cell));
  // A block inside a block on the data stack.
  Cell outer = make_block(1);
  Cell inner = make_block(5);
  reinterpret_cast<Cell*>(memory::buffer_of(series_node(outer))->data())[0] = inner;
  stack::push(outer);
  Hidden inner_node(series_node(inner));
  inner = Cell{};
  outer = Cell{};

  for (int i = 0; i < 3; ++i) collect_cleanly();
  EXPECT_TRUE(alive(stack_node));
  EXPECT_TRUE(alive(Hidden(series_node(root_cell))));
  EXPECT_TRUE(alive(root_bytes));
  EXPECT_TRUE(bytes_are(root_bytes, 40, 7));
  EXPECT_TRUE(alive(Hidden(series_node(callback_cell))));
  EXPECT_TRUE(alive(inner_node));
  EXPECT_EQ(memory::buffer_of(inner_node.node())->length(), 5u);
  collector::remove_mark_callback(mark_callback_cell);
  stack::pop(2);
}

TEST_F(CollectorTest, RootHandleKeepsAndFollowsItsValue) {
  collector::Root root(make_block(6));
  Hidden h(series_node(*root));
  collect_cleanly();
  EXPECT_TRUE(alive(h));
  EXPECT_EQ(memory::buffer_of(series_node(*root))->length(), 6u);
}

TEST_F(CollectorTest, CompactionMovesLiveBuffersOverDeadOnes) {
  collect_cleanly();
  Hidden dead = make_bytes(4000, 1);
  Cell* kept = stack::push(Cell{});
  Hidden live = make_bytes(64, 0x5A);
  *kept = Cell{T_binary, 0, live.node(), 0};
  uintptr_t before = ~memory::node_slot(live.node());  // complemented: not a pin
  collect_cleanly();
  EXPECT_FALSE(alive(dead));
  ASSERT_TRUE(alive(live));
  EXPECT_LT(memory::node_slot(live.node()), ~before);  // slid down over the dead buffer
  EXPECT_TRUE(bytes_are(live, 64, 0x5A));
  stack::pop(1);
}

TEST_F(CollectorTest, RawPointerHeldByRunningCodePinsItsBuffer) {
  collect_cleanly();
  Hidden dead = make_bytes(4000, 1);
  Hidden held = make_bytes(64, 0x3C);
  uint8_t* raw = memory::buffer_of(held.node())->data() + 10;
  // This collection runs on the test's own stack, which may still hold
  // stale words that keep the dead buffer too: only the held one is
  // checked.
  collector::collect();
  (void)dead;
  ASSERT_TRUE(alive(held));
  EXPECT_EQ(memory::buffer_of(held.node())->data() + 10, raw);
  EXPECT_EQ(*raw, 0x3C);
  raw = nullptr;
}

TEST_F(CollectorTest, EmptiedSeriesFrameIsReleasedButTheLastIsKept) {
  collect_cleanly();
  size_t frames_before = 0;
  for (auto* f = memory::root.series_head; f; f = f->next) ++frames_before;
  // Fill several new frames with garbage, with no collection meanwhile.
  collector::active = false;
  for (int i = 0; i < 6000; ++i) make_bytes(1000, 2);
  collector::active = true;
  size_t frames_full = 0;
  for (auto* f = memory::root.series_head; f; f = f->next) ++frames_full;
  collect_cleanly();
  size_t frames_after = 0;
  for (auto* f = memory::root.series_head; f; f = f->next) ++frames_after;
  EXPECT_GT(frames_full, frames_before);
  EXPECT_LT(frames_after, frames_full);
  EXPECT_GE(frames_after, 1u);
}

TEST_F(CollectorTest, BigBuffersLiveAndDieWithTheirValue) {
  collect_cleanly();
  Hidden big = make_bytes(3 * 1024 * 1024, 9);
  Cell* kept = stack::push(Cell{T_binary, 0, big.node(), 0});
  collect_cleanly();
  EXPECT_TRUE(alive(big));
  EXPECT_TRUE(bytes_are(big, 3 * 1024 * 1024, 9));
  *kept = Cell{};
  stack::pop(1);
  collect_cleanly();
  EXPECT_FALSE(alive(big));
}

// Every frame that ran short used to start a full collection, and every
// big buffer too, so keeping many values alive cost the square of their
// count.
TEST_F(CollectorTest, CollectionsWaitUntilAsMuchAsSurvivedIsPlaced) {
  const uint32_t kMB = 1024 * 1024;
  // A live heap well over the least step, all of it placed since the last
  // collection: the heap only grew, so the step is twice what survived.
  Hidden live = make_bytes(3 * collector::kMinStep, 5);
  Cell* kept = stack::push(Cell{T_binary, 0, live.node(), 0});
  collect_cleanly();
  EXPECT_GE(collector::stats.live, size_t{3} * collector::kMinStep);
  EXPECT_EQ(collector::stats.step, 2 * collector::stats.live);
  EXPECT_EQ(collector::placed_since(), 0u);

  // Small garbage over many frames, and big buffers: no collection until
  // the bytes placed reach the step.
  uint32_t cycles = collector::stats.cycles;
  make_bytes(3 * kMB, 1);
  while (collector::placed_since() + 64 * 1024 < collector::stats.step) make_bytes(1000, 2);
  EXPECT_EQ(collector::stats.cycles, cycles);
  // Past it, the next frame that runs short collects, once.
  while (collector::placed_since() < collector::stats.step + 4 * kMB && collector::stats.cycles == cycles)
    make_bytes(1000, 3);
  EXPECT_EQ(collector::stats.cycles, cycles + 1);
  EXPECT_TRUE(bytes_are(live, 3 * collector::kMinStep, 5));
  // That collection freed nearly all it found placed: the step follows
  // the live heap again, so garbage never holds more than it.
  EXPECT_EQ(collector::stats.step, collector::stats.live);

  // A small live heap waits for the least step.
  *kept = Cell{};
  stack::pop(1);
  collect_cleanly();
  EXPECT_LT(collector::stats.live, collector::kMinStep);
  EXPECT_EQ(collector::stats.step, collector::kMinStep);
}

TEST_F(CollectorTest, StableHalfEmptyNodeFrameIsEvacuated) {
  collect_cleanly();
  // A block on the data stack that holds every value, so no node number
  // is left on the native stack.
  memory::NodeFrame* frame = memory::new_node_frame(memory::kNodesPerFrame);
  memory::NodeFrame* saved_active = memory::root.node_active;
  Cell* holder = stack::push(Cell{});
  *holder = make_block(0);
  const uint32_t kValues = 100;
  memory::root.node_active = frame;
  for (uint32_t i = 0; i < kValues; ++i) {
    memory::root.node_active = frame;
    Hidden h = make_bytes(16, static_cast<uint8_t>(i));
    *cells::alloc_tail(holder) = Cell{T_binary, 0, h.node(), 0};
  }
  memory::root.node_active = saved_active;
  // Enough free nodes elsewhere, and a history of six unchanged counts.
  memory::new_node_frame(memory::kNodesPerFrame);
  memory::new_node_frame(memory::kNodesPerFrame);
  frame->history = 0x3F;
  frame->seen_used = frame->used;
  uint32_t frame_number = frame->number;
  uint32_t nodes_cycles = collector::stats.nodes_cycles;
  frame = nullptr;
  collect_cleanly();
  EXPECT_EQ(collector::stats.nodes_cycles, nodes_cycles + 1);
  // Every value still reaches its data, through renumbered nodes.
  Cell* c = reinterpret_cast<Cell*>(memory::buffer_of(series_node(*holder))->data());
  for (uint32_t i = 0; i < kValues; ++i) {
    Node n = c[i].data2;
    EXPECT_NE(memory::node_ordinal(n) / memory::kNodesPerFrame, frame_number);
    EXPECT_EQ(memory::buffer_of(n)->data()[0], static_cast<uint8_t>(i));
    EXPECT_EQ(memory::buffer_of(n)->node, n);
  }
  stack::pop(1);
}

TEST_F(CollectorTest, MarkCallbackListIsBounded) {
  struct Fn {
    static void nothing() {}
  };
  int added = 0;
  while (collector::add_mark_callback(Fn::nothing) && added < 200) ++added;
  EXPECT_LT(added, 101);
  for (int i = 0; i < added; ++i) collector::remove_mark_callback(Fn::nothing);
  EXPECT_TRUE(collector::add_mark_callback(Fn::nothing));
  collector::remove_mark_callback(Fn::nothing);
}

TEST_F(CollectorTest, ManyDeadNodesAreAllReturned) {
  collect_cleanly();
  uint32_t used_before = 0;
  for (auto* f = memory::root.node_head; f; f = f->next) used_before += f->used;
  for (int i = 0; i < 25000; ++i) make_bytes(8, 0);
  collect_cleanly();
  uint32_t used_after = 0;
  for (auto* f = memory::root.node_head; f; f = f->next) used_after += f->used;
  EXPECT_LE(used_after, used_before + 16);
}

namespace {

// A block of one binary! holding [count] bytes of [fill], held only by a
// lasting handle; answers the handle.
__attribute__((noinline)) collector::LastingHandle hold_block_of_bytes(uint32_t count, uint8_t fill) {
  Cell block = make_block(1);
  Hidden bytes = make_bytes(count, fill);
  reinterpret_cast<Cell*>(memory::buffer_of(series_node(block))->data())[0] = Cell{T_binary, 0, bytes.node(), 0};
  return collector::hold_lasting(block);
}

// Whether the value under [handle] is still that block, read through its
// current nodes.
bool held_block_of_bytes(collector::LastingHandle handle, uint32_t count, uint8_t fill) {
  Cell block = collector::lasting(handle);
  if (!has_type(block, T_block) || !alive(Hidden(series_node(block)))) return false;
  memory::SeriesBuffer* b = memory::buffer_of(series_node(block));
  if (b->length() != 1) return false;
  Cell inner = reinterpret_cast<Cell*>(b->data())[0];
  return has_type(inner, T_binary) && alive(Hidden(inner.data2)) && bytes_are(Hidden(inner.data2), count, fill);
}

}  // namespace

TEST_F(CollectorTest, LastingHandleFollowsItsValueThroughMovesAndRenumbering) {
  collect_cleanly();
  Hidden dead = make_bytes(4000, 1);
  // The held value's nodes come from a frame of their own, which the
  // collection evacuates: the handle must see the new node numbers.
  memory::NodeFrame* frame = memory::new_node_frame(memory::kNodesPerFrame);
  memory::NodeFrame* saved_active = memory::root.node_active;
  memory::root.node_active = frame;
  collector::LastingHandle handle = hold_block_of_bytes(48, 0x6E);
  memory::root.node_active = saved_active;
  memory::new_node_frame(memory::kNodesPerFrame);
  memory::new_node_frame(memory::kNodesPerFrame);
  frame->history = 0x3F;
  frame->seen_used = frame->used;
  uint32_t frame_number = frame->number;
  frame = nullptr;
  uintptr_t before = ~memory::node_slot(series_node(collector::lasting(handle)));  // complemented: not a pin
  collect_cleanly();
  EXPECT_FALSE(alive(dead));
  ASSERT_TRUE(held_block_of_bytes(handle, 48, 0x6E));
  Node now = series_node(collector::lasting(handle));
  EXPECT_NE(memory::node_ordinal(now) / memory::kNodesPerFrame, frame_number);
  EXPECT_NE(memory::node_slot(now), ~before);
  EXPECT_EQ(memory::buffer_of(now)->node, now);

  // Once released, nothing keeps the block.
  Hidden block(now);
  collector::release_lasting(handle);
  collect_cleanly();
  EXPECT_FALSE(alive(block));
  EXPECT_TRUE(has_type(collector::lasting(handle), T_none));
}

TEST_F(CollectorTest, LastingHandlesSurviveACollectionAtEveryAllocation) {
  uint32_t held_before = collector::lasting_count();
  collector::set_stress(1);
  collector::LastingHandle kept = hold_block_of_bytes(32, 0x11);
  collector::LastingHandle replaced = hold_block_of_bytes(8, 0x22);
  for (int i = 0; i < 200; ++i) {
    // Garbage below and between the held values, and handles that come
    // and go, so that freed entries are handed out again.
    make_bytes(64, 0);
    collector::LastingHandle brief = hold_block_of_bytes(4, static_cast<uint8_t>(i));
    if (i % 50 == 0) {
      collector::LastingHandle fresh = hold_block_of_bytes(16, static_cast<uint8_t>(i));
      collector::set_lasting(replaced, collector::lasting(fresh));
      collector::release_lasting(fresh);
    }
    ASSERT_TRUE(held_block_of_bytes(brief, 4, static_cast<uint8_t>(i)));
    collector::release_lasting(brief);
  }
  collector::set_stress(0);
  EXPECT_TRUE(held_block_of_bytes(kept, 32, 0x11));
  EXPECT_TRUE(held_block_of_bytes(replaced, 16, 150));
  EXPECT_EQ(collector::lasting_count(), held_before + 2);
  collector::release_lasting(kept);
  collector::release_lasting(replaced);
  EXPECT_EQ(collector::lasting_count(), held_before);
}
