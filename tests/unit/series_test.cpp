// series! actions on blocks, strings and binaries: positions and their
// clamping, pick/poke ranges, the modifying actions with /part, copy
// ranges, move, random, and the ownership reports of every change.
#include "runtime/datatypes/series.h"

#include <algorithm>
#include <vector>

#include "runtime/core/datatype.h"
#include "runtime/core/ownership.h"
#include "tests/unit/block_fixture.h"

using namespace kiv;

namespace {

class SeriesTest : public kiv::testing::BlockTest {
 protected:
  Cell abc() { return block_of({word("a"), word("b"), word("c")}); }
  // Pick answers a cell pointer, so this molds through it.
  static std::string mold_cell(const Cell* c) { return mold(*c); }
};

// Every move is clamped to 0..3, the tail of the three words. at is 1-based, so at 2 from head 0
// lands on 1, while at 0 stays put. at 10 stops at the tail, and at -9 from 2 stops at 0.
TEST_F(SeriesTest, NavigationClampsToTheBuffer) {
  struct Case {
    int action;
    int32_t head;
    Cell arg;
    int32_t expected;
  } cases[] = {
      {A_at, 0, int_(2), 1},   {A_at, 0, int_(0), 0},    {A_at, 1, int_(0), 1},   {A_at, 1, int_(-1), 0},
      {A_at, 0, int_(10), 3},  {A_at, 2, int_(-9), 0},   {A_skip, 0, int_(-1), 0}, {A_skip, 1, int_(1), 2},
      {A_skip, 0, int_(10), 3}, {A_back, 0, int_(0), 0}, {A_back, 2, int_(0), 1}, {A_next, 3, int_(0), 3},
      {A_next, 1, int_(0), 2}, {A_head, 2, int_(0), 0},  {A_tail, 0, int_(0), 3},
  };
  Cell b = abc();
  for (const auto& c : cases) {
    Cell r = run(c.action, at(b, c.head), c.arg);
    EXPECT_EQ(series_head(r), c.expected) << datatype::action_name(c.action) << " from " << c.head;
  }
  // A non-integer argument to at is refused with invalid-arg.
  EXPECT_EQ(error_of([&] { run(A_at, b, text("x")); }), Err::script_invalid_arg);
}

// past keeps head 5 while the shared buffer is cut to one element. index? then answers head + 1 =
// 6, and back steps to 4 without clamping.
TEST_F(SeriesTest, HeadPastTheTail) {
  // A head left past the tail after the buffer was cut through another value.
  Cell b = abc();
  Cell past = at(b, 5);
  block::truncate_at(b, 1);
  EXPECT_EQ(integer_of(run(A_index_q, past)), 6);            // index? is not clamped
  EXPECT_EQ(series_head(run(A_back, past)), 4);              // nor is back
  EXPECT_TRUE(run(A_tail_q, past).data1);
  EXPECT_FALSE(run(A_head_q, past).data1);
  // length? clamps the head to the tail (1) and writes it back into past, so past is changed by
  // the call.
  EXPECT_EQ(series::length_at(&past), 0);                     // length? clamps, writing back
  EXPECT_EQ(series_head(past), 1);
  Cell copy = at(b, 7);
  // A copy from head 7, past the one-element tail, answers an empty block.
  series::copy(&copy, &copy, nullptr, false, nullptr);
  EXPECT_EQ(mold(copy), "[]");
}

// Indexes are 1-based from the head; 0 and anything beyond the ends give none. Negative indexes
// count back from the head, so head 2 with -2 reaches a, while head 0 with -1 has nothing before
// it.
TEST_F(SeriesTest, PickOutOfRangeGivesNone) {
  Cell b = abc();
  struct Case {
    int32_t head, index;
    const char* expected;
  } cases[] = {{0, 0, "none"}, {1, -1, "a"}, {0, 4, "none"}, {0, 3, "c"}, {2, 1, "c"}, {2, -2, "a"}, {0, -1, "none"}};
  for (const auto& c : cases) {
    Cell s = at(b, c.head);
    EXPECT_EQ(mold_cell(series::pick(&s, c.index, nullptr)), c.expected) << c.head << "/" << c.index;
  }
  Cell str = text("abc");
  Cell* ch = series::pick(&str, 2, nullptr);
  EXPECT_EQ(type_of(*ch), T_char_);
  // Picking from a string answers a char!; picking from a binary answers the byte as an integer!.
  EXPECT_EQ(ch->data2, uint32_t{'b'});
  Cell bin = bytes({7, 200});
  Cell* byte = series::pick(&bin, 2, nullptr);
  EXPECT_EQ(type_of(*byte), T_integer);
  EXPECT_EQ(byte->data2, 200u);
}

TEST_F(SeriesTest, PokeChecksRangeAndValue) {
  Cell b = abc();
  Cell x = word("x");
  // Poke accepts only 1..length from the head; 0 and 4 are out of range for three elements.
  EXPECT_EQ(error_of([&] { series::poke(&b, 4, &x, nullptr); }), Err::script_out_of_range);
  EXPECT_EQ(error_of([&] { series::poke(&b, 0, &x, nullptr); }), Err::script_out_of_range);
  series::poke(&b, 3, &x, nullptr);
  EXPECT_EQ(mold(b), "[a b x]");

  // A character above U+00FF widens a one-byte string.
  Cell s = text("abc");
  Cell wide = chr(0x100);
  // Units of 1 and 2 are the string's bytes per character; the poke widens the whole buffer before
  // storing U+0100.
  ASSERT_EQ(series::unit(s), 1u);
  series::poke(&s, 2, &wide, nullptr);
  EXPECT_EQ(series::unit(s), 2u);
  EXPECT_EQ(text_of(s), "a\xC4\x80" "c");
  Cell n = int_(1);
  EXPECT_EQ(error_of([&] { series::poke(&s, 1, &n, nullptr); }), Err::script_invalid_arg);

  Cell bin = bytes({1, 2});
  struct ByteCase {
    Cell value;
    int expected;  // -1: refused
  } bytes_cases[] = {{int_(255), 255}, {int_(-1), 255}, {int_(-128), 128}, {chr('A'), 65},
                     {int_(256), -1},  {int_(-129), -1}, {chr(0x100), -1}, {text("a"), -1}};
  for (auto& c : bytes_cases) {
    if (c.expected < 0) {
      EXPECT_EQ(error_of([&] { series::poke(&bin, 1, &c.value, nullptr); }), Err::script_invalid_arg);
    } else {
      series::poke(&bin, 1, &c.value, nullptr);
      EXPECT_EQ(series::pick(&bin, 1, nullptr)->data2, static_cast<uint32_t>(c.expected));
    }
  }
}

TEST_F(SeriesTest, RemoveWithPartAndKey) {
  auto remove = datatype::action<A_remove>(T_block);
  struct Case {
    int32_t head;
    Cell part;  // unset: no /part
    const char* left;
    const char* answer;
  } cases[] = {
      {0, cells::unset_value, "[b c]", "[b c]"}, {0, int_(2), "[c]", "[c]"},     {0, int_(0), "[a b c]", "[a b c]"},
      {0, int_(-1), "[a b c]", "[a b c]"},       {1, int_(9), "[a]", "[]"},       {3, int_(1), "[a b c]", "[]"},
  };
  // Without /part one element goes; /part 0 or a negative part with nothing before the head
  // removes nothing. A part of 9 from head 1 clamps to the two remaining, and the answer is the
  // series at its original head.
  for (auto& c : cases) {
    Cell b = abc();
    Cell s = at(b, c.head);
    // An unset table value means the refinement is absent, passed as a null pointer.
    Cell* part = has_type(c.part, T_unset) ? nullptr : &c.part;
    EXPECT_EQ(mold(*remove(&s, part, nullptr)), c.answer);
    EXPECT_EQ(mold(b), c.left);
  }
  // A part given as a position of the same series.
  Cell b = abc();
  Cell to = at(b, 2);
  // A part given as position 2 of the same series removes a and b, the elements before it.
  remove(&b, &to, nullptr);
  EXPECT_EQ(mold(b), "[c]");
  Cell other = abc();
  // A position of another series is refused with invalid-refine-arg.
  EXPECT_EQ(error_of([&] { remove(&b, &other, nullptr); }), Err::script_invalid_refine_arg);

  // /key removes the key and what follows it, answering that position.
  Cell pairs = block_of({word("a"), int_(1), word("b"), int_(2)});
  Cell key = word("b");
  // The key and the value after it are removed, and the answer sits at index 2, where the key was;
  // an absent key answers none.
  Cell* r = remove(&pairs, nullptr, &key);
  EXPECT_EQ(mold(at(pairs, 0)), "[a 1]");
  EXPECT_EQ(series_head(*r), 2);
  Cell absent = word("z");
  EXPECT_TRUE(has_type(*remove(&pairs, nullptr, &absent), T_none));
}

// /part counts elements and is clamped to the length. /skip reverses records of that size: 2 gives
// [3 4 1 2], while 4 makes the whole block one record and changes nothing. A part of 3 with skip 2
// is refused, a skip of 0 is out of range, and a skip beyond the length or a non-integer skip is
// invalid.
TEST_F(SeriesTest, ReverseWithPartAndSkip) {
  struct Case {
    Cell part, skip;  // unset: not given
    const char* expected;
    Err error;
  } cases[] = {
      {cells::unset_value, cells::unset_value, "[4 3 2 1]", Err::count},
      {int_(2), cells::unset_value, "[2 1 3 4]", Err::count},
      {int_(9), cells::unset_value, "[4 3 2 1]", Err::count},
      {int_(0), cells::unset_value, "[1 2 3 4]", Err::count},
      {cells::unset_value, int_(2), "[3 4 1 2]", Err::count},
      {cells::unset_value, int_(4), "[1 2 3 4]", Err::count},
      {int_(3), int_(2), "", Err::script_invalid_refine_arg},
      {cells::unset_value, int_(0), "", Err::script_out_of_range},
      {cells::unset_value, int_(5), "", Err::script_invalid_refine_arg},
      {cells::unset_value, text("x"), "", Err::script_invalid_refine_arg},
  };
  auto reverse = datatype::action<A_reverse>(T_block);
  for (auto& c : cases) {
    Cell b = block_of({int_(1), int_(2), int_(3), int_(4)});
    Cell* part = has_type(c.part, T_unset) ? nullptr : &c.part;
    Cell* skip = has_type(c.skip, T_unset) ? nullptr : &c.skip;
    EXPECT_EQ(error_of([&] { reverse(&b, part, skip); }), c.error) << c.expected;
    if (c.error == Err::count) {
      EXPECT_EQ(mold(b), c.expected);
    }
  }
  Cell s = text("abcd");
  Cell from = at(s, 1);
  // Reversal starts at the head, so a stays first and only bcd is reversed.
  series::reverse(&from, nullptr, nullptr);
  EXPECT_EQ(text_of(s), "adcb");
}

// Without /last, taking starts at the head; with /last, it comes from the tail. A part of 0 still
// takes one element, and 9 from head 1 clamps to the rest. A negative part takes elements before
// the head: -1 from 2 takes 2 and -5 clamps to [1 2]. From head 0, or combined with /last, a
// negative part takes nothing.
TEST_F(SeriesTest, TakeFromHeadTailAndBeforeTheHead) {
  struct Case {
    int32_t head;
    Cell part;  // unset: no /part
    bool last;
    const char* taken;
    const char* left;
  } cases[] = {
      {0, cells::unset_value, false, "[1]", "[2 3 4]"}, {0, cells::unset_value, true, "[4]", "[1 2 3]"},
      {0, int_(2), false, "[1 2]", "[3 4]"},            {0, int_(2), true, "[3 4]", "[1 2]"},
      {1, int_(9), false, "[2 3 4]", "[1]"},            {0, int_(0), false, "[1]", "[2 3 4]"},
      {2, int_(-1), false, "[2]", "[1 3 4]"},           {2, int_(-5), false, "[1 2]", "[3 4]"},
      {0, int_(-1), false, "[]", "[1 2 3 4]"},          {2, int_(-1), true, "[]", "[1 2 3 4]"},
  };
  for (auto& c : cases) {
    Cell b = block_of({int_(1), int_(2), int_(3), int_(4)});
    Cell s = at(b, c.head);
    Cell* part = has_type(c.part, T_unset) ? nullptr : &c.part;
    Cell* taken = series::take(&s, part, false, c.last);
    EXPECT_EQ(mold(*taken), c.taken) << c.head << " " << c.left;
    EXPECT_EQ(mold(b), c.left);
  }
  Cell empty = block_of({});
  // Taking from an empty block answers none.
  EXPECT_TRUE(has_type(*series::take(&empty, nullptr, false, false), T_none));
  Cell b = block_of({int_(1), int_(2), int_(3)});
  Cell mark = at(b, 2);
  // A position part takes everything up to that position, here the first two.
  EXPECT_EQ(mold(*series::take(&b, &mark, false, false)), "[1 2]");
  Cell s = text("abc");
  // Taking from a string answers a string, not a char.
  EXPECT_EQ(text_of(*series::take(&s, nullptr, false, true)), "c");
  EXPECT_EQ(text_of(s), "ab");
}

TEST_F(SeriesTest, CopyRanges) {
  Cell s = text("abcdef");
  struct Case {
    int32_t head;
    Cell part;
    const char* expected;
  } cases[] = {
      {0, Cell{T_pair, 0, 2, 4}, "bc"}, {0, Cell{T_pair, 0, 4, 2}, ""}, {2, Cell{T_pair, 0, static_cast<uint32_t>(-1), 1}, "bc"},
      {2, int_(-1), "b"},               {2, int_(-9), "ab"},            {0, int_(99), "abcdef"},
      {4, at(s, 5), "e"},               {9, int_(2), ""},
  };
  for (auto& c : cases) {
    Cell from = at(s, c.head);
    Cell* result = stack::push(cells::none_value);
    series::copy(&from, result, &c.part, false, nullptr);
    EXPECT_EQ(type_of(*result), T_string);
    EXPECT_EQ(text_of(*result), c.expected) << c.head;
  }
  EXPECT_EQ(error_of([&] {
              Cell other = text("x");
              // The part series differs from the copied one, so it is refused.
              series::copy(&s, &s, &other, false, nullptr);
            }),
            Err::script_invalid_refine_arg);
  // The copy keeps the value's new-line marker and is a buffer of its own.
  Cell b = nl(block_of({int_(1), int_(2)}));
  Cell c = b;
  series::copy(&c, &c, nullptr, false, nullptr);
  // The copy keeps the new-line marker but gets a node of its own.
  EXPECT_TRUE(new_line_before(c));
  EXPECT_NE(series_node(c), series_node(b));
  EXPECT_EQ(mold(c), "[1 2]");
}

TEST_F(SeriesTest, ClearFromTheHead) {
  Cell b = block_of({int_(1), int_(2), int_(3)});
  Cell s = at(b, 1);
  // Clear cuts the buffer at the head, keeping what lies before it. A head past the tail changes
  // nothing.
  datatype::action<A_clear>(T_block)(&s);
  EXPECT_EQ(mold(b), "[1]");
  Cell past = at(b, 4);
  datatype::action<A_clear>(T_block)(&past);
  EXPECT_EQ(mold(b), "[1]");
}

TEST_F(SeriesTest, MoveBetweenAndWithinSeries) {
  auto move = datatype::action<A_move>(T_block);
  Cell from = abc();
  Cell to = block_of({word("x")});
  Cell target = at(to, 1);
  // Without /part one element moves: a goes from the source's head to the tail of [x].
  move(&from, &target, nullptr);
  EXPECT_EQ(mold(from), "[b c]");
  EXPECT_EQ(mold(to), "[x a]");
  Cell two = int_(2);
  Cell head = to;
  // With /part 2, b and c move to the head of to, leaving the source empty.
  move(&from, &head, &two);
  EXPECT_EQ(mold(to), "[b c x a]");
  EXPECT_EQ(mold(from), "[]");

  struct Case {
    int32_t origin, target, part;
    const char* expected;
  } cases[] = {
      {0, 2, 1, "[b c a d]"}, {0, 4, 1, "[b c d a]"}, {2, 0, 1, "[c a b d]"}, {0, 2, 2, "[c a b d]"},
      {0, 1, 2, "[a b c d]"}, {1, 1, 1, "[a b c d]"}, {0, 3, 2, "[a b c d]"}, {3, 0, 5, "[d a b c]"},
  };
  for (const auto& c : cases) {
    Cell b = block_of({word("a"), word("b"), word("c"), word("d")});
    Cell o = at(b, c.origin);
    Cell t = at(b, c.target);
    Cell part = int_(c.part);
    move(&o, &t, &part);
    EXPECT_EQ(mold(b), c.expected) << c.origin << "->" << c.target << " /" << c.part;
  }

  Cell s = text("abc");
  Cell blk = abc();
  // Moving between a string and a block is refused with move-bad, either way; a non-series target
  // raises expect-arg.
  EXPECT_EQ(error_of([&] { series::move(&s, &blk, nullptr); }), Err::script_move_bad);
  EXPECT_EQ(error_of([&] { series::move(&blk, &s, nullptr); }), Err::script_move_bad);
  Cell n = int_(1);
  EXPECT_EQ(error_of([&] { series::move(&s, &n, nullptr); }), Err::script_expect_arg);

  // Between strings of different widths the characters are converted.
  Cell wide = text("\xC4\x80z");
  Cell narrow = text("ab");
  // U+0100 from the wide string is inserted at the narrow one's head, and z stays behind.
  series::move(&wide, &narrow, nullptr);
  EXPECT_EQ(text_of(narrow), "\xC4\x80" "ab");
  EXPECT_EQ(text_of(wide), "z");
}

TEST_F(SeriesTest, RandomOnlySeedAndShuffle) {
  Cell empty = block_of({});
  // With the fourth flag, random answers one element: none for an empty block, an integer here.
  EXPECT_TRUE(has_type(*series::random(&empty, false, false, true), T_none));
  Cell b = block_of({int_(1), int_(2), int_(3), int_(4), int_(5), int_(6), int_(7), int_(8)});
  Cell* picked = series::random(&b, false, false, true);
  EXPECT_EQ(type_of(*picked), T_integer);

  auto draw = [&](const char* seed_text) {
    Cell seed = text(seed_text);
    // With the seed flag, the text seeds the generator and the cell is left unset.
    series::random(&seed, true, false, false);
    EXPECT_EQ(type_of(seed), T_unset);
    Cell s = block_of({int_(1), int_(2), int_(3), int_(4), int_(5), int_(6), int_(7), int_(8)});
    series::random(&s, false, false, false);
    return mold(s);
  };
  std::string first = draw("same data");
  // Reseeding with the same text must repeat the same shuffle.
  EXPECT_EQ(draw("same data"), first);
  std::string sorted = first;
  // Sorting the molded characters checks that the shuffle is a permutation of the eight digits,
  // brackets and seven spaces.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, "       12345678[]");
}

// Records every ownership report; answers [deliver] before the change.
struct Reports {
  static inline std::vector<ownership::Event> events;
  static inline bool deliver = true;
  static bool hook(const Cell*, ownership::Event e, const Cell*, int32_t, int32_t) {
    events.push_back(e);
    // Answering false stands in for an owner that refuses the change; the test expects no after
    // event then.
    return deliver;
  }
};

// Every modifying action reports a before event. The after event follows only when the hook
// answers true, which the two deliver rounds check for each action.
TEST_F(SeriesTest, ModifyingActionsReportToTheOwner) {
  using ownership::Event;
  struct Case {
    const char* name;
    void (*act)(Cell* b);
    Event before, after;
  } cases[] = {
      {"poke", [](Cell* b) { Cell v = cells::make_integer(9); series::poke(b, 1, &v, nullptr); }, Event::poke, Event::poked},
      {"clear", [](Cell* b) { series::clear(b); }, Event::clear, Event::cleared},
      {"remove", [](Cell* b) { series::remove(b, nullptr, nullptr); }, Event::remove, Event::removed},
      {"reverse", [](Cell* b) { series::reverse(b, nullptr, nullptr); }, Event::reverse, Event::reversed},
      {"take", [](Cell* b) { series::take(b, nullptr, false, false); }, Event::take, Event::taken},
      {"random", [](Cell* b) { series::random(b, false, false, false); }, Event::random, Event::randomized},
      {"move", [](Cell* b) { Cell t = *b; t.data1 = 3; series::move(b, &t, nullptr); }, Event::move, Event::moved},
  };
  ownership::set_check_hook(Reports::hook);
  for (bool deliver : {true, false}) {
    Reports::deliver = deliver;
    for (const auto& c : cases) {
      Reports::events.clear();
      Cell b = block_of({int_(1), int_(2), int_(3)});
      c.act(&b);
      std::vector<Event> expected{c.before};
      if (deliver) expected.push_back(c.after);
      EXPECT_EQ(Reports::events, expected) << c.name << (deliver ? "" : " (not delivered)");
    }
  }
  // The hook is cleared so later tests don't record into Reports.
  ownership::set_check_hook(nullptr);
}

TEST_F(SeriesTest, HashTablesAreRebuiltAfterReordering) {
  // rebuilt is static so the capture-free lambda can be stored in rehash_hook.
  static int rebuilt;
  rebuilt = 0;
  series::rehash_hook = [](Cell*) { ++rebuilt; };
  Cell h = block_of({int_(1), int_(2), int_(3)}, T_hash);
  series::random(&h, false, false, false);
  series::reverse(&h, nullptr, nullptr);
  series::remove(&h, nullptr, nullptr);
  Cell b = block_of({int_(1), int_(2)});
  series::reverse(&b, nullptr, nullptr);
  // Random, reverse and remove each rebuild the hash! once; reversing a plain block adds nothing,
  // so the count is 3.
  EXPECT_EQ(rebuilt, 3);
  series::rehash_hook = nullptr;
}

}  // namespace
