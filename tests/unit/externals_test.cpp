// The external-resource registry and the slot table.
#include "runtime/base/externals.h"

#include <vector>

#include "runtime/core/slots.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

// Tests the external-resource registry and the slot table through their public calls.
// ExternalsTest calls externals::init before each test and empties g_finalized. record_finalized,
// registered as a type's finalizer, appends each handle it receives to g_finalized. Tests can then
// read exactly which handles were finalized and in what order. The registry tests cover type
// numbering and its limit, record reuse, table growth, handle replacement, mark and sweep, and a
// refused double release. SlotsTest uses the shared runtime fixture so a slot value can be checked
// across garbage collections.
std::vector<externals::Handle> g_finalized;
void record_finalized(externals::Handle h) { g_finalized.push_back(h); }

class ExternalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    externals::init();
    g_finalized.clear();
  }
};

class SlotsTest : public kiv::testing::RuntimeTest {};

}  // namespace

TEST_F(ExternalsTest, TypesAreNumberedFromOneAndBounded) {
  EXPECT_EQ(externals::register_type("image", record_finalized), 1);
  EXPECT_EQ(externals::register_type("font", nullptr), 2);
  EXPECT_EQ(externals::register_type("com-object", record_finalized), 3);
  // Type numbers continue one by one up to kMaxTypes. The next registration returns 0, so 0 is
  // never a valid type number.
  for (int i = 4; i <= externals::kMaxTypes; ++i) EXPECT_EQ(externals::register_type("more", nullptr), i);
  EXPECT_EQ(externals::register_type("one too many", nullptr), 0);
}

TEST_F(ExternalsTest, StoreReleaseReusesTheRecord) {
  int t = externals::register_type("image", record_finalized);
  int32_t a = externals::store(100, t);
  // Passing false frees the record without calling the finalizer. The freed record is the next one
  // store hands out, so the same index comes back for the new handle.
  externals::release(a, false);
  EXPECT_TRUE(g_finalized.empty());  // released without finalizing
  EXPECT_EQ(externals::store(200, t), a);
}

TEST_F(ExternalsTest, TableDoublesOnTheThousandthStore) {
  int t = externals::register_type("font", nullptr);
  for (int i = 0; i < 999; ++i) externals::store(i + 1, t);
  EXPECT_EQ(externals::capacity(), 1000u);
  // The first 999 stores leave the table at its 1000 records. This store takes index 999, the last
  // original record, and capacity is 2000 afterwards. The free list then starts at the first new
  // record, 1000.
  EXPECT_EQ(externals::store(5000, t), 999);
  EXPECT_EQ(externals::capacity(), 2000u);
  EXPECT_EQ(externals::free_head(), 1000);
}

TEST_F(ExternalsTest, SetHandleFinalizesOnlyAChangedHandle) {
  int t = externals::register_type("font", record_finalized);
  int32_t i = externals::store(7, t);
  // Storing the handle the record already holds finalizes nothing. A different handle first passes
  // the old one (7) to the finalizer, then the new value (0) is kept.
  externals::set_handle(i, 7);
  EXPECT_TRUE(g_finalized.empty());
  externals::set_handle(i, 0);
  ASSERT_EQ(g_finalized.size(), 1u);
  EXPECT_EQ(g_finalized[0], 7u);
  EXPECT_EQ(externals::record(i).handle, 0u);
}

TEST_F(ExternalsTest, MarkAndSweep) {
  int t = externals::register_type("image", record_finalized);
  int32_t kept = externals::store(1, t);
  int32_t lost = externals::store(2, t);
  // mark returns true only the first time a record is marked. A repeated mark returns false, which
  // lets a tracer stop at records it has already reached.
  EXPECT_TRUE(externals::mark(kept, 0));
  EXPECT_FALSE(externals::mark(kept, 0));
  // The sweep finalizes each unmarked record (handle 2) and sets kFreeBit on it. The marks are
  // cleared, so the next sweep, with no new marks, takes the kept record too.
  externals::sweep();
  ASSERT_EQ(g_finalized.size(), 1u);
  EXPECT_EQ(g_finalized[0], 2u);
  EXPECT_TRUE(externals::record(lost).type_word & externals::kFreeBit);
  g_finalized.clear();
  externals::sweep();  // nothing marked since: the kept record goes too
  ASSERT_EQ(g_finalized.size(), 1u);
  EXPECT_EQ(g_finalized[0], 1u);
  // used_head of -1 means no record is in use. A third sweep then finds nothing to finalize, so
  // the count stays at 1.
  EXPECT_EQ(externals::used_head(), -1);
  externals::sweep();
  EXPECT_EQ(g_finalized.size(), 1u);
}

TEST_F(ExternalsTest, DoubleReleaseIsRefused) {
  int t = externals::register_type("image", record_finalized);
  int32_t a = externals::store(1, t);
  int32_t b = externals::store(2, t);
  externals::release(a, true);
  // The record is already free, so the second release neither finalizes again nor changes the
  // in-use list, which now starts at b.
  externals::release(a, true);  // already free: ignored
  EXPECT_EQ(g_finalized.size(), 1u);
  EXPECT_EQ(externals::used_head(), b);
}

TEST_F(SlotsTest, HandlesGrowAndAreReused) {
  std::vector<uint32_t> handles;
  // Slot handles start at 1. The 101st store returns 101 and leaves capacity at 200.
  for (int i = 0; i < 100; ++i) handles.push_back(slots::store(cells::make_integer(i)));
  EXPECT_EQ(handles.front(), 1u);
  EXPECT_EQ(handles.back(), 100u);
  EXPECT_EQ(slots::store(cells::make_integer(100)), 101u);
  EXPECT_EQ(slots::capacity(), 200u);
  slots::release(7);
  // Releasing handle 7 puts it back for reuse, and the very next store returns it.
  EXPECT_EQ(slots::store(cells::make_integer(7)), 7u);
  // Handle 0 is never handed out, and its release is tolerated. The loop then releases every
  // handle this test stored.
  slots::release(0);
  for (uint32_t h = 1; h <= 101; ++h) slots::release(h);
}

TEST_F(SlotsTest, StoredValueSurvivesCollections) {
  Cell* s = string::push_new(16);
  string::append_c_string(s, "kept only in a slot");
  // After the stack cell is cleared and popped, the slot holds the only reference to the string.
  // Three collections must leave it intact, so slot contents act as roots.
  uint32_t h = slots::store(*s);
  *s = Cell{};
  stack::pop(1);
  for (int i = 0; i < 3; ++i) collector::collect();
  EXPECT_EQ(string::to_utf8(*slots::get(h)), "kept only in a slot");
  slots::release(h);
}
