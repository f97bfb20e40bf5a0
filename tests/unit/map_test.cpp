// map!: construction and key normalisation, path access and the keyed
// actions with their case rules, removal and revival, the compaction of
// dead entries, text forms, comparison, copying and reflection.
#include "runtime/datatypes/map.h"

#include "runtime/core/hashtable.h"
#include "runtime/core/word.h"
#include "tests/unit/collection_fixture.h"

using namespace kiv;

namespace {

class MapTest : public kiv::testing::CollectionTest {};

TEST_F(MapTest, ActionTable) {
  EXPECT_EQ(supported_actions(T_map), (std::vector<int>{1, 3, 4, 5, 6, 7, 9, 29, 30, 31, 36, 41, 42, 44}));
}

TEST_F(MapTest, MakeAndLiterals) {
  struct Case {
    const char* source;
    const char* flat;
    int32_t length;
  } cases[] = {
      // A repeated key keeps its first place and takes the later value.
      {"make map! [a 1 b 2 a 3]", "#[a: 3 b: 2]", 2},
      {"make map! []", "#[]", 0},
      {"make map! 10", "#[]", 0},
      {"make map! 0", "#[]", 0},
      {"to map! [x 1]", "#[x: 1]", 1},
      {"make map! make map! [a 1]", "#[a: 1]", 1},
      {"make map! pick [(k 2)] 1", "#[k: 2]", 1},
      {"#[x 1 \"s\" 2]", "#[x: 1 \"s\" 2]", 2},
      // Every word type is stored as a set-word; other keys as they are.
      {"make map! [a: 1 'b 2 :c 3 /d 4 #e 5]", "#[a: 1 b: 2 c: 3 /d 4 #e 5]", 5},
      {"make map! [1 one 1.5 x #\"c\" y %f z <t> p]", "#[1 one 1.5 x #\"c\" y %f z <t> p]", 5},
      // Keys of different types never merge.
      {"make map! [1 a 1.0 b]", "#[1 a 1.0 b]", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval_flat(c.source), c.flat) << c.source;
    EXPECT_EQ(mold(*eval(std::string("length? ") + c.source)), std::to_string(c.length)) << c.source;
  }
}

TEST_F(MapTest, Errors) {
  struct Case {
    const char* source;
    Err error;
  } cases[] = {
      {"make map! [a]", Err::script_invalid_arg},
      {"make map! -1", Err::script_out_of_range},
      {"to map! 3", Err::script_bad_to_arg},
      {"make map! \"x\"", Err::script_bad_to_arg},
      {"make map! [[1] 2]", Err::script_invalid_path},
      {"put make map! [] [1] 2", Err::script_invalid_path},
      {"m: make map! [] m/([1]): 2", Err::script_invalid_path},
      {"remove make map! [a 1]", Err::script_missing_arg},
      {"reflect make map! [] 'spec", Err::internal_not_done},
      {"(make map! [a 1]) < make map! [a 1]", Err::script_invalid_compare},
      {"m: make map! [a 1] m/self: m copy/deep/types m map!", Err::internal_no_cycle},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

TEST_F(MapTest, MoldAndForm) {
  eval("m: make map! [a 1 b 2 a 3]");
  EXPECT_EQ(eval_mold("m"), "#[\n    a: 3\n    b: 2\n]");
  EXPECT_EQ(eval_mold("make map! []"), "#[]");
  EXPECT_EQ(eval_form("m"), "a: 3\nb: 2");
  EXPECT_EQ(eval_mold("mold/only m"), "\"a: 3^/b: 2^/\"");
  // A nested map is indented one level more and closes at its own level.
  EXPECT_EQ(eval_mold("make map! [k #[x 1]]"), "#[\n    k: #[\n        x: 1\n    ]\n]");
  EXPECT_EQ(eval_flat("make map! [k #[x 1]]"), "#[k: #[x: 1]]");
  // Keys and values are molded also when formed.
  EXPECT_EQ(eval_form("make map! [\"s\" \"t\"]"), "\"s\" \"t\"");
  // A map inside itself is marked, not followed.
  eval("self-map: make map! [a 1] self-map/me: self-map");
  EXPECT_EQ(eval_flat("self-map"), "#[a: 1 me: #[...]]");
  EXPECT_EQ(eval_form("self-map"), "a: 1\nme: #[...]");
  EXPECT_EQ(eval_mold("mold/part m 5"), "\"#[^/  \"");
  EXPECT_EQ(eval_mold("mold/part m 2"), "\"#[\"");
}

TEST_F(MapTest, PathAndKeyedActions) {
  eval("m: make map! [a 1 \"Key\" 2 3 three]");
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"m/a", "1"},
      {"m/A", "1"},
      {"m/3", "three"},
      {"m/missing", "none"},
      {"select m 'A", "1"},
      {"select m pick [:a] 1", "1"},
      {"select m \"key\"", "2"},
      {"select/case m \"key\"", "none"},
      {"select/case m \"Key\"", "2"},
      {"select m [1 2]", "none"},
      {"select/same m \"Key\"", "none"},
      {"select/same m 3", "three"},
      // find gives the stored key, a word key as a word!.
      {"find m 'a", "a"},
      {"find m \"KEY\"", "\"Key\""},
      {"find m 'zz", "none"},
      {"length? m", "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;

  // A path or put without /case changes the entry whose key is equal
  // ignoring case; put/case adds a new key.
  EXPECT_EQ(eval_flat("m/A: 10 m"), "#[a: 10 \"Key\" 2 3 three]");
  EXPECT_EQ(eval_flat("put m \"KEY\" 20 m"), "#[a: 10 \"Key\" 20 3 three]");
  EXPECT_EQ(eval_flat("put/case m \"KEY\" 30 m"), "#[a: 10 \"Key\" 20 3 three \"KEY\" 30]");
  EXPECT_EQ(eval_mold("put m 'b [x]"), "[x]");
  // remove/key looks the key up case-sensitively.
  EXPECT_EQ(eval_flat("remove/key m \"key\" m"), "#[a: 10 \"Key\" 20 3 three \"KEY\" 30 b: [x]]");
  EXPECT_EQ(eval_flat("remove/key m \"Key\" m"), "#[a: 10 3 three \"KEY\" 30 b: [x]]");
  EXPECT_EQ(eval_flat("remove/key m 'a m"), "#[3 three \"KEY\" 30 b: [x]]");
  EXPECT_EQ(eval_mold("clear m length? m"), "0");
  EXPECT_EQ(eval_flat("m/z: 1 m"), "#[z: 1]");
}

TEST_F(MapTest, StoredTextKeysAreCopies) {
  eval("k: \"abc\" m: make map! [] put m k 1 append k \"d\"");
  EXPECT_EQ(eval_flat("m"), "#[\"abc\" 1]");
  EXPECT_EQ(eval_mold("select m \"abc\""), "1");
  EXPECT_EQ(eval_mold("select m k"), "none");
  // A key given at a position is copied from there.
  EXPECT_EQ(eval_flat("put m next \"xyz\" 2 m"), "#[\"abc\" 1 \"yz\" 2]");
}

TEST_F(MapTest, RemovedEntriesAreDeadUntilSetAgain) {
  eval("m: make map! [a 1 b 2 c 3] remove/key m 'b");
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"length? m", "2"},
      {"m/b", "none"},
      {"select m 'b", "none"},
      {"find m 'b", "none"},
      {"reflect m 'words", "[a c]"},
      {"m = make map! [a 1 c 3]", "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
  // Setting the key again revives the entry in its old place.
  EXPECT_EQ(eval_flat("m/b: 5 m"), "#[a: 1 b: 5 c: 3]");
  EXPECT_EQ(eval_mold("length? m"), "3");
  EXPECT_EQ(eval_flat("remove/key m 'c put m 'c 7 m"), "#[a: 1 b: 5 c: 7]");
}

// Adding and removing ever new keys must not grow the map without bound:
// the dead entries go when the table would otherwise grow.
TEST_F(MapTest, DeadEntriesAreCompacted) {
  Cell* m = stack::push(*eval("churn: make map! [keep 1 also 2]"));
  for (int i = 0; i < 3000; ++i) {
    Cell key = cells::make_integer(i);
    Cell value = cells::make_integer(i * 2);
    map::set(m, &key, &value, false, nullptr);
    Cell* found = map::lookup(*m, &key, kEqual);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->data2, static_cast<uint32_t>(i * 2));
    ASSERT_EQ(map::count(*m), 3);
    Cell* removal = stack::push(key);
    map::remove(m, nullptr, removal);
    stack::pop(1);
    ASSERT_EQ(map::count(*m), 2);
  }
  EXPECT_LT(buffer_items(*m), 64u);
  EXPECT_LT(hashtable::record(m->data3)->buckets, 64);
  EXPECT_EQ(mold(*m), "#[\n    keep: 1\n    also: 2\n]");
  Cell key = word::load("also");
  ASSERT_NE(map::lookup(*m, &key, kEqual), nullptr);
  // With no dead entry the table grows as usual.
  for (int i = 0; i < 200; ++i) {
    Cell k = cells::make_integer(i);
    map::set(m, &k, &k, false, nullptr);
  }
  EXPECT_EQ(map::count(*m), 202);
  for (int i = 0; i < 200; ++i) {
    Cell k = cells::make_integer(i);
    Cell* found = map::lookup(*m, &k, kEqual);
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->data2, static_cast<uint32_t>(i));
  }
}

TEST_F(MapTest, Compare) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"(make map! [a 1 b 2]) = make map! [b 2 a 1]", "true"},
      {"(make map! [a 1 b 2]) = make map! [a 1 b 3]", "false"},
      {"(make map! [a 1 b 2]) = make map! [a 1]", "false"},
      {"(make map! []) = make map! []", "true"},
      {"(make map! [\"a\" 1]) = make map! [\"A\" 1]", "true"},
      {"(make map! [\"a\" 1]) == make map! [\"A\" 1]", "false"},
      {"(make map! [\"a\" 1]) == make map! [\"a\" 1]", "true"},
      {"(make map! [a 1]) = [a 1]", "false"},
      // Keys equal ignoring case are all tried for an equal value.
      {"(make map! [\"a\" 1 \"A\" 2]) = make map! [\"A\" 1 \"a\" 2]", "true"},
      {"m: make map! [a 1] same? m m", "true"},
      {"same? make map! [a 1] make map! [a 1]", "false"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
}

TEST_F(MapTest, ReflectAndConversions) {
  eval("m: make map! [a 1 \"s\" [x] c: 3] remove/key m \"s\"");
  EXPECT_EQ(eval_mold("reflect m 'words"), "[a c]");
  EXPECT_EQ(eval_mold("reflect m 'values"), "[1 3]");
  EXPECT_EQ(eval_mold("reflect m 'body"), "[\n    a: 1\n    c: 3\n]");
  EXPECT_EQ(eval_mold("to block! m"), "[\n    a: 1\n    c: 3\n]");
  EXPECT_EQ(eval_mold("reflect make map! [] 'body"), "[]");
}

TEST_F(MapTest, CopiesShareNothing) {
  eval("src: make map! [a [1] b 2] dup: copy src dup/a: 5 remove/key dup 'b put dup 'c 3");
  EXPECT_EQ(eval_flat("src"), "#[a: [1] b: 2]");
  EXPECT_EQ(eval_flat("dup"), "#[a: 5 c: 3]");
  // A plain copy shares nested blocks, a deep one copies them.
  eval("plain: copy src deep: copy/deep src append src/a 9");
  EXPECT_EQ(eval_flat("plain"), "#[a: [1 9] b: 2]");
  EXPECT_EQ(eval_flat("deep"), "#[a: [1] b: 2]");
  // /types copies only values of the given types.
  eval("inner: make map! [x 1] outer: make map! reduce ['k inner \"s\" \"t\"] typed: copy/deep/types outer map! typed/k/x: 2");
  EXPECT_EQ(eval_mold("inner/x"), "1");
  EXPECT_EQ(eval_mold("typed/k/x"), "2");
}

TEST_F(MapTest, ExtendAndForeachSteps) {
  Cell* m = stack::push(*eval("make map! [a 1 b 2 c 3]"));
  Cell* pairs = stack::push(*eval("[b 20 d 4 \"e\" 5 d 40]"));
  map::extend(m, pairs, false);
  EXPECT_EQ(mold(*m), "#[\n    a: 1\n    b: 20\n    c: 3\n    d: 40\n    \"e\" 5\n]");
  EXPECT_EQ(error_of([&] { map::extend(m, stack::push(*eval("[x]")), false); }), Err::script_invalid_arg);
  EXPECT_EQ(error_of([&] { map::extend(m, stack::push(*eval("[[x] 1]")), false); }), Err::script_invalid_path);

  // foreach's step skips dead pairs and gives word keys as words.
  Cell key = word::load("b");
  map::remove(m, nullptr, stack::push(key));
  Cell* walk = stack::push(*m);
  Cell* words = stack::push(*eval("[k v]"));
  std::string seen;
  while (map::foreach_set_words(words, walk, 2)) seen += mold(*eval("k")) + "=" + mold(*eval("v")) + " ";
  EXPECT_EQ(seen, "a=1 c=3 d=40 \"e\"=5 ");
  EXPECT_EQ(error_of([&] { map::foreach_set_words(stack::push(*eval("[k 1]")), m, 2); }), Err::script_invalid_arg);
  // Words left over at the end are set to none.
  walk->data1 = static_cast<uint32_t>(buffer_items(*walk) - 2);
  EXPECT_TRUE(map::foreach_set_words(stack::push(*eval("[k v w]")), walk, 3));
  EXPECT_EQ(mold(*eval("w")), "none");
}

}  // namespace
