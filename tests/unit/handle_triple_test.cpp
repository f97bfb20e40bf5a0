// handle! and triple!: their text forms, handle comparison, the handle
// constructors, and the actions neither type has.
#include "runtime/datatypes/handle.h"

#include "runtime/core/datatype.h"
#include "runtime/datatypes/block.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

// Adds nothing to the runtime fixture.
class HandleTripleTest : public kiv::testing::RuntimeTest {};

// Fills a local cell through init_cell and returns a copy of the cell it points to.
Cell handle_of(uint32_t value, uint32_t kind) {
  Cell c;
  return *handle::init_cell(&c, value, kind);
}

}  // namespace

// form prints the value as eight uppercase hex digits followed by h. mold/all wraps that in
// #[handle! ...] and adds the kind's name, except for the null kind. Plain mold prints only the
// type name.
TEST_F(HandleTripleTest, HandleText) {
  const struct {
    uint32_t value;
    uint32_t kind;
    const char* form;
    const char* mold_all;
  } cases[] = {
      {0x1A2B, handle::kWindow, "00001A2Bh", "#[handle! 00001A2Bh window]"},
      {0, handle::kNull, "00000000h", "#[handle! 00000000h]"},
      {3, handle::kFd, "00000003h", "#[handle! 00000003h fd]"},
      {7, handle::kMonitor, "00000007h", "#[handle! 00000007h monitor]"},
      {8, handle::kFont, "00000008h", "#[handle! 00000008h font]"},
      {9, handle::kRichText, "00000009h", "#[handle! 00000009h rich-text]"},
      {0xFFFFFFFE, handle::kWindow, "FFFFFFFEh", "#[handle! FFFFFFFEh window]"},
  };
  for (const auto& c : cases) {
    Cell h = handle_of(c.value, c.kind);
    EXPECT_EQ(form(h), c.form);
    EXPECT_EQ(mold(h, true), c.mold_all);
    EXPECT_EQ(mold(h), "handle!");
  }
}

// Handles compare by value alone, so the kind is ignored. Ordering treats the value as signed, so
// the cast -1 sorts before 5. An integer of the same number is still unequal, and two distinct
// handles of different value are not same.
TEST_F(HandleTripleTest, HandleCompare) {
  Cell window = handle_of(5, handle::kWindow);
  Cell font = handle_of(5, handle::kFont);
  Cell bigger = handle_of(6, handle::kWindow);
  Cell negative = handle_of(static_cast<uint32_t>(-1), handle::kWindow);
  Cell five = cells::make_integer(5);
  // Same value, other kind: equal. An integer of the same number: unequal.
  EXPECT_TRUE(actions::compare(&window, &font, kEqual));
  EXPECT_FALSE(actions::compare(&window, &five, kEqual));
  EXPECT_TRUE(actions::compare(&window, &five, kNotEqual));
  EXPECT_TRUE(actions::compare(&window, &bigger, kLesser));
  EXPECT_TRUE(actions::compare(&negative, &window, kLesser));  // signed values
  EXPECT_FALSE(actions::compare(&window, &bigger, kSame));
}

TEST_F(HandleTripleTest, HandleConstructors) {
  // push puts a handle with no resource on the stack and answers a pointer to it.
  Cell* pushed = handle::push(0x10, handle::kFont);
  EXPECT_EQ(type_of(*pushed), T_handle);
  EXPECT_EQ(handle::kind_of(*pushed), handle::kFont);
  EXPECT_EQ(handle::value_of(*pushed), 0x10u);
  EXPECT_EQ(handle::resource_of(*pushed), handle::kNoResource);
  Cell* null = handle::push_null();
  EXPECT_EQ(mold(*null, true), "#[handle! 00000000h]");
  Cell* block = block::push_new(1);
  // add_to_block appends a new handle of the given value and kind to the block.
  handle::add_to_block(block, 0x20, handle::kWindow);
  EXPECT_EQ(mold(*block, true), "[#[handle! 00000020h window]]");
}

// form and mold give the same text, with each component printed as a signed 32-bit number. The
// INT32_MIN and INT32_MAX case covers both limits.
TEST_F(HandleTripleTest, TripleText) {
  const struct {
    int32_t a, b, c;
    const char* text;
  } cases[] = {
      {1, -2, 3, "make triple! [1 -2 3]"},
      {0, 0, 0, "make triple! [0 0 0]"},
      {INT32_MIN, INT32_MAX, -1, "make triple! [-2147483648 2147483647 -1]"},
  };
  for (const auto& c : cases) {
    // The header is the bare type, and the three components are stored as their unsigned bit
    // patterns.
    Cell t{T_triple, static_cast<uint32_t>(c.a), static_cast<uint32_t>(c.b), static_cast<uint32_t>(c.c)};
    EXPECT_EQ(form(t), c.text);
    EXPECT_EQ(mold(t), c.text);
  }
}

// Nothing is inherited: handle! has only form, mold and compare, triple!
// only form and mold.
TEST_F(HandleTripleTest, ActionTables) {
  // Checks every action number from 1 through kActionCount. The failure message names the action
  // whose slot is wrongly present or missing.
  for (int a = 1; a <= kActionCount; ++a) {
    bool handle_has = a == A_form || a == A_mold || a == A_compare;
    bool triple_has = a == A_form || a == A_mold;
    EXPECT_EQ(datatype::action_slot(T_handle, a) != nullptr, handle_has) << datatype::action_name(a);
    EXPECT_EQ(datatype::action_slot(T_triple, a) != nullptr, triple_has) << datatype::action_name(a);
  }
}
