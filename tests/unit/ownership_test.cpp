#include <string>
#include <vector>

#include "runtime/core/hashtable.h"
#include "runtime/core/runtime_words.h"
#include "runtime/datatypes/series.h"
#include "tests/unit/object_test_support.h"

namespace kiv::testing {
namespace {

class OwnershipTest : public ObjectTest {
 protected:
  // The owner and owner word recorded for a value's buffer, molded, or
  // "-" when it has none.
  static std::string owner_text(const Cell& value) {
    // owner_of gives the record for a buffer node, or null when the buffer has none. The record
    // holds the owner at [0] and the word at [1].
    Cell* rec = ownership::owner_of(series_node(value));
    if (!rec) return "-";
    Cell owner = rec[0], word = rec[1];
    // The owner is reduced to 1 or 0 by whether its context node is nonzero, so expected texts
    // such as "1 pane" do not depend on node numbers. The word is molded, so a null word shows as
    // none.
    return std::to_string(owner.data1 == 0 ? 0 : 1) + " " + mold_flat(word);
  }
  static bool owned_flag(const Cell& value) {
    // bind sets the buffer's kFlagOwned bit and unbind clears it, so this bit tracks the record
    // independently of owner_of.
    return (memory::buffer_of(series_node(value))->flags & memory::kFlagOwned) != 0;
  }
  // Counts the records in the table's hashtable. Tests compare it with a snapshot taken first,
  // because other setup may already have added records.
  static int32_t live_records() { return hashtable::record(ownership::table())->size; }

  // An object with an on-deep-change* handler and the given fields.
  static Cell* deep_owner(std::initializer_list<Item> fields) {
    // The seven parameters fill the seven slots that the recorder molds.
    // CheckCallsTheDeepHandlerBeforeAndAfter reads them back by position: owner, word, target,
    // action, new, index, part.
    Cell* handler = push_function({W("owner"), W("word"), W("target"), W("action"), W("new"), W("index"), W("part")});
    std::vector<Item> spec(fields);
    spec.push_back(SW("on-deep-change*"));
    spec.push_back(*handler);
    Cell* p = stack::push(cells::make_datatype(T_object));
    Cell* s = push_items(spec);
    Cell* r = object::make(p, s, T_object);
    *p = *r;
    // Copies the made object into the first pushed slot and drops everything above it, so the
    // caller's stack grows by exactly one cell.
    stack::top = p + 1;
    return p;
  }
};

TEST_F(OwnershipTest, BindRecordsNestedSeriesUnbindRemovesThem) {
  Cell* owner = make_object({SW("a"), 1});
  Cell* word = stack::push(word::load("pane"));
  // Four buffers hang off this value: outer, the inner block, the innermost [3] and the string.
  // That is why one bind adds four records.
  Cell* outer = blk({1, {2, {3}}, S("text")});
  Cell inner = *object::detail::block_at(*outer, 1);
  Cell innermost = *object::detail::block_at(inner, 1);
  Cell text = *object::detail::block_at(*outer, 2);
  int32_t before = live_records();

  ownership::bind(outer, owner, word);
  for (const Cell* v : {outer, &inner, &innermost, &text}) {
    EXPECT_EQ(owner_text(*v), "1 pane");
    EXPECT_TRUE(owned_flag(*v));
  }
  EXPECT_EQ(ownership::owner_of(series_node(*outer))->data1, owner->data1);
  EXPECT_EQ(live_records(), before + 4);

  // Unbinding a range of cells (as removing them does) frees what they hold.
  ownership::unbind_range(outer, 1, 1);
  EXPECT_EQ(owner_text(inner), "-");
  EXPECT_EQ(owner_text(innermost), "-");
  EXPECT_EQ(owner_text(text), "1 pane");
  // Rebinds the freed blocks so the full unbind below starts from all four records again.
  ownership::bind(outer, owner, word);

  ownership::unbind(outer);
  for (const Cell* v : {outer, &inner, &innermost, &text}) {
    EXPECT_EQ(owner_text(*v), "-");
    EXPECT_FALSE(owned_flag(*v));
  }
  // Unbind walks the same nested series as bind, so the record count returns exactly to the
  // snapshot.
  EXPECT_EQ(live_records(), before);
}

TEST_F(OwnershipTest, TheFirstOwnerStays) {
  Cell* first = make_object({SW("a"), 1});
  Cell* second = make_object({SW("b"), 2});
  Cell* w1 = stack::push(word::load("one"));
  Cell* w2 = stack::push(word::load("two"));
  Cell* b = blk({1});
  ownership::bind(b, first, w1);
  // A second bind of an already owned buffer does not replace its record, so the first owner and
  // word remain.
  ownership::bind(b, second, w2);
  EXPECT_EQ(owner_text(*b), "1 one");
  EXPECT_EQ(ownership::owner_of(series_node(*b))->data1, first->data1);
  ownership::unbind(b);
}

TEST_F(OwnershipTest, CyclicBlocksEndTheWalk) {
  Cell* owner = make_object({SW("a"), 1});
  Cell* b = blk({1});
  // The block now holds itself. The walk in bind and unbind must stop at a series it has already
  // met, or it would never end.
  object::detail::append(b, *b);  // b contains itself
  ownership::bind(b, owner, nullptr);
  EXPECT_EQ(owner_text(*b), "1 none");
  ownership::unbind(b);
  EXPECT_EQ(owner_text(*b), "-");
}

TEST_F(OwnershipTest, OwnerBindsItsFieldsEachWithItsWord) {
  // Only items and label hold series. The integer n gets no record.
  Cell* o = deep_owner({SW("items"), {1, 2}, SW("label"), S("x"), SW("n"), 5});
  EXPECT_EQ(owner_text(field_of(*o, "items")), "1 items");
  EXPECT_EQ(owner_text(field_of(*o, "label")), "1 label");
  EXPECT_EQ(ownership::owner_of(series_node(field_of(*o, "items")))->data1, o->data1);
  // Making an object with on-deep-change* sets the owner mark on its context header. Both reflect
  // answers below come back true for it.
  EXPECT_TRUE(context::cell_of(o->data1)->header & context::kOwnerMark);
  EXPECT_EQ(mold_flat(*object::reflect(o, sym::owner)), "true");
  EXPECT_EQ(mold_flat(*object::reflect(o, sym::events_q)), "true");
  // reflect of a series with 'owned answers its owner, or none.
  Cell* items = stack::push(field_of(*o, "items"));
  auto reflect = datatype::action<A_reflect>(T_block);
  ASSERT_NE(reflect, nullptr);
  // The block action reflect with 'owned answers the owner object for a bound block and none for a
  // fresh one.
  EXPECT_EQ(reflect(items, static_cast<int>(sym::owned))->data1, o->data1);
  EXPECT_TRUE(has_type(*reflect(blk({1}), static_cast<int>(sym::owned)), T_none));

  ownership::unbind(o);  // nothing: the owner mark protects its records
  EXPECT_EQ(owner_text(field_of(*o, "items")), "1 items");

  // Another owner does not walk into an object that owns its series.
  Cell* other = make_object({SW("z"), 0});
  Cell* holder = blk({*o});
  Cell* w = stack::push(word::load("holder"));
  // Binding holder gives it a record but does not walk into o, because o's owner mark protects o's
  // own fields. items therefore stays recorded under o.
  ownership::bind(holder, other, w);
  EXPECT_EQ(owner_text(*holder), "1 holder");
  EXPECT_EQ(ownership::owner_of(series_node(field_of(*o, "items")))->data1, o->data1);

  // A field that refers back to the owner is skipped.
  Cell* p = make_object({SW("me"), cells::none_value, SW("b"), {1}});
  *context::value_at(p->data1, 0) = *p;
  // Field me holds p itself. bind_owner skips it instead of walking back into the owner, yet still
  // binds b under its own word.
  ownership::bind_owner(p, p, nullptr);
  EXPECT_EQ(owner_text(field_of(*p, "b")), "1 b");
}

TEST_F(OwnershipTest, CheckCallsTheDeepHandlerBeforeAndAfter) {
  Cell* o = deep_owner({SW("items"), {1, 2}});
  Cell items = field_of(*o, "items");
  Cell fresh = cells::make_integer(3);
  // The check arguments are target, event, new value, index and part. check returns true because
  // the owner has a deep handler. The append event fires before the change and appended fires
  // after it.
  ASSERT_TRUE(ownership::check(&items, ownership::Event::append, &fresh, 2, 1));
  ASSERT_TRUE(ownership::check(&items, ownership::Event::appended, &fresh, 2, 1));
  ASSERT_EQ(recorder().calls.size(), 2u);
  const HandlerCall& before = recorder().calls[0];
  EXPECT_EQ(before.name, "on-deep-change*");
  EXPECT_EQ(before.callback_class, object::kOnDeepChangeCallback);
  ASSERT_EQ(before.args.size(), 7u);
  EXPECT_EQ(before.args[0], "make object! [items: [1 2]]");
  EXPECT_EQ(std::vector<std::string>(before.args.begin() + 1, before.args.end()),
            (std::vector<std::string>{"items", "[1 2]", "append", "3", "2", "1"}));
  EXPECT_EQ(recorder().calls[1].args[3], "appended");

  // A missing new value reaches the handler as none.
  recorder().calls.clear();
  // A null new value reaches the handler's new slot as none.
  ownership::check(&items, ownership::Event::clear, nullptr, 0, 2);
  EXPECT_EQ(recorder().calls[0].args[4], "none");
}

TEST_F(OwnershipTest, SeriesActionsReportThroughTheTable) {
  Cell* o = deep_owner({SW("items"), {1, 2, 3}});
  Cell* items = stack::push(field_of(*o, "items"));
  auto clear = datatype::action<A_clear>(T_block);
  ASSERT_NE(clear, nullptr);
  // The clear action reports twice. The target is molded as [1 2 3] in the first call and as [] in
  // the second, so the handler sees the series before and after.
  clear(items);
  ASSERT_EQ(recorder().calls.size(), 2u);
  EXPECT_EQ(recorder().calls[0].args[3], "clear");
  EXPECT_EQ(recorder().calls[0].args[2], "[1 2 3]") << "before the change";
  EXPECT_EQ(recorder().calls[1].args[3], "cleared");
  EXPECT_EQ(recorder().calls[1].args[2], "[]") << "after the change";

  // A copy of an owned block is nobody's.
  recorder().calls.clear();
  // copy_series makes a fresh buffer without the owned flag. check then returns false and no
  // handler is called.
  Cell* copy = stack::push(object::detail::copy_series(field_of(*o, "items"), false));
  EXPECT_FALSE(owned_flag(*copy));
  Cell fresh = cells::make_integer(1);
  EXPECT_FALSE(ownership::check(copy, ownership::Event::append, &fresh, 0, 1));
  EXPECT_TRUE(recorder().calls.empty());
}

TEST_F(OwnershipTest, ChecksWithoutAnOwner) {
  Cell number = cells::make_integer(1);
  // A non-series value and a block with no record both make check return false.
  EXPECT_FALSE(ownership::check(&number, ownership::Event::append, nullptr, 0, 0));
  Cell* loose = blk({1});
  EXPECT_FALSE(ownership::check(loose, ownership::Event::append, nullptr, 0, 0));

  // An owner without events record hears nothing.
  Cell* plain = make_object({SW("a"), 1});
  Cell* w = stack::push(word::load("a"));
  Cell* b = blk({1});
  ownership::bind(b, plain, w);
  // The block has a record, but its owner has no on-deep-change*, so check returns false and
  // nothing is called.
  EXPECT_FALSE(ownership::check(b, ownership::Event::append, nullptr, 0, 0));
  ownership::unbind(b);

  // Firing the deep handler of an object without events is refused.
  Cell* target = blk({1});
  // Firing directly on an owner without the handler raises script_invalid_obj_evt instead of doing
  // nothing.
  EXPECT_EQ(error_of([&] {
              object::fire_on_deep_change(plain, w, target, ownership::event_word(ownership::Event::append), nullptr, 0, 0);
            }),
            Err::script_invalid_obj_evt);
}

TEST_F(OwnershipTest, ModifyOwnedBindsAndUnbinds) {
  Cell* owner = deep_owner({SW("n"), 0});
  Cell* o = make_object({SW("b"), {1}});
  Cell* spec = blk({*owner, word::load("slot")});
  Cell* field = stack::push(word::load("owned"));
  // modify with 'owned and a spec of owner and word binds each series field of o to that owner.
  // Each field is recorded under its own word, not under slot. A none spec removes the records
  // again.
  object::modify(o, field, spec, false);
  EXPECT_EQ(owner_text(field_of(*o, "b")), "1 b") << "each field through its own word";
  EXPECT_EQ(ownership::owner_of(series_node(field_of(*o, "b")))->data1, owner->data1);
  Cell* none = stack::push(cells::none_value);
  object::modify(o, field, none, false);
  EXPECT_EQ(owner_text(field_of(*o, "b")), "-");
}

TEST_F(OwnershipTest, RecordsKeepOwnedSeriesAndOwnersAlive) {
  int32_t before = live_records();
  // The node is kept scrambled, so that the native-stack scan does not
  // keep the block alive in the table's place.
  constexpr uint32_t kScramble = 0x5A5A5A5Au;
  uint32_t hidden;
  {
    Cell* saved = stack::top;
    Cell* o = deep_owner({SW("items"), {7, 8}});
    // XORing twice with the same constant restores the node. Only the scrambled form stays in a
    // local, so a native-stack scan finds no plain reference to the node.
    hidden = series_node(field_of(*o, "items")) ^ kScramble;
    // Restoring stack::top drops the object and the block, leaving the table's record as the only
    // reference to them.
    stack::top = saved;  // nothing but the table refers to them now
  }
  // deep_owner gave the object just one series field, so exactly one record was added.
  EXPECT_EQ(live_records(), before + 1);
  collector::collect();
  collector::collect();
  // After two collections the record is still there, and both the owned block and its owner remain
  // whole and readable.
  EXPECT_EQ(live_records(), before + 1);
  Cell* rec = ownership::owner_of(hidden ^ kScramble);
  ASSERT_NE(rec, nullptr);
  Cell* owner = stack::push(rec[0]);
  // The owned value sits in the cell just before the record's owner cell.
  Cell* owned = stack::push(rec[-1]);
  Cell word = rec[1];
  EXPECT_TRUE(has_type(*owner, T_object));
  EXPECT_EQ(mold_flat(*owned), "[7 8]");
  EXPECT_EQ(mold_flat(word), "items");
  EXPECT_EQ(mold_flat(*owner), "make object! [items: [7 8]]");
}

TEST_F(OwnershipTest, EveryEventHasItsWord) {
  // Walks every event from the first enumerator through moved and checks that each event word
  // carries its event name.
  for (int e = 0; e <= static_cast<int>(ownership::Event::moved); ++e) {
    auto event = static_cast<ownership::Event>(e);
    EXPECT_EQ(symbol::name_view(ownership::event_word(event)->data2), ownership::event_name(event));
  }
}

}  // namespace
}  // namespace kiv::testing
