// block! searching, sorting, modifying and set operations: find and
// select with their refinements, put, append/insert/change (a block into
// itself included), copy, take, trim, swap, sort with every refinement and
// with compare functions, the set operations, the ownership reports and
// the hash! table kept in step.
//
// Most cases run Kiv source through the interpreter, so that they go
// through the action entries as programs do.
#include "runtime/datatypes/block_modify.h"

#include <functional>
#include <string>
#include <vector>

#include "runtime/core/context.h"
#include "runtime/core/hashtable.h"
#include "runtime/core/ownership.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/string_modify.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/natives.h"
#include "runtime/lexer/lexer.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

// ---- Test natives used as compare functions ------------------------------------

// t-less: a < b. t-true, t-false, t-none: answer that value. t-fdiff: the
// float a - b of two integers. t-record: records its two arguments and
// answers a < b. t-fail: raises an error from its 20th call on. t-throw:
// sets a throw in motion.
std::vector<std::string> g_recorded;
// Counts calls of t-fail. Reset it before each sort that uses t-fail.
int g_calls = 0;

using kiv::testing::RuntimeTest;

// Each native answers by overwriting its first argument's slot.
void t_less(const int32_t*) { *stack::arg(0) = cells::make_logic(actions::compare(stack::arg(0), stack::arg(1), kLesser)); }
void t_true(const int32_t*) { *stack::arg(0) = cells::true_value; }
void t_false(const int32_t*) { *stack::arg(0) = cells::false_value; }
void t_none(const int32_t*) { *stack::arg(0) = cells::none_value; }
// Records its arguments as "first second" molds, then answers as t-less.
void t_record(const int32_t*) {
  g_recorded.push_back(RuntimeTest::mold(*stack::arg(0)) + " " + RuntimeTest::mold(*stack::arg(1)));
  t_less(nullptr);
}
void t_fail(const int32_t*) {
  // Failing only from the 20th call lets the sort move some elements before the error, which tests
  // that the block is put back.
  if (++g_calls >= 20) fire(Err::script_invalid_arg, *stack::arg(0));
  t_less(nullptr);
}
// Reads both arguments as int32 integers and answers a float, so a sort gets a number instead of a
// logic.
void t_fdiff(const int32_t*) {
  double d = static_cast<double>(static_cast<int32_t>(stack::arg(0)->data2)) -
             static_cast<int32_t>(stack::arg(1)->data2);
  *stack::arg(0) = cells::make_float(d);
}
// Starts a throw with the value 7 instead of answering.
void t_throw(const int32_t*) {
  Cell v = cells::make_integer(7);
  interp::raise_exit(interp::Exit::kThrow, &v);
}

// A function! of [spec] whose body is [body], its words bound to it.
Cell make_function(const char* spec_source, const char* body_source) {
  // Everything pushed here is temporary: the top is restored before returning, and the returned
  // cell holds the context, the spec's node and the info node.
  Cell* saved = stack::top;
  Cell* spec = RuntimeTest::load(spec_source);
  memory::Node ctx = context::make_from_spec(spec, true, false, context::kFunction);
  // Keeps the context on the data stack while the body is loaded and bound.
  stack::push(Cell{T_object, ctx, 0, 0});
  Cell* body = RuntimeTest::load(body_source);
  context::bind(body, ctx, false);
  // The info series holds five cells: the bound body first, then four unset cells. Its tail is
  // counted in bytes.
  memory::Node info = memory::alloc_cells(5);
  Cell* c = reinterpret_cast<Cell*>(memory::buffer_of(info)->data());
  c[0] = *body;
  for (int i = 1; i < 5; ++i) c[i] = cells::unset_value;
  memory::buffer_of(info)->tail = 5 * sizeof(Cell);
  Cell f{T_function, ctx, series_node(*spec), info};
  *context::owner_of(ctx) = f;
  stack::top = saved;
  return f;
}

// SetUp calls this for every test, but the done flag makes registration and the globals happen
// only once per process.
void define_helpers() {
  static bool done = false;
  if (done) return;
  done = true;
  struct {
    const char* name;
    interp::NativeFn fn;
  } natives[] = {{"t-less", t_less}, {"t-true", t_true},     {"t-false", t_false}, {"t-none", t_none},
                 {"t-record", t_record}, {"t-fail", t_fail}, {"t-throw", t_throw},
                 {"t-fdiff", t_fdiff}};
  for (const auto& n : natives) {
    int number = interp::register_native(n.fn);
    ASSERT_GT(number, 0);
    // Each native becomes a callable of two arguments, a and b.
    RuntimeTest::set_global(n.name, natives::make_callable(T_native, static_cast<uint32_t>(number), "a b"));
  }
  // by-diff answers a number, and by-second compares the second cells of two records.
  RuntimeTest::set_global("by-less", make_function("x y", "t-less x y"));
  RuntimeTest::set_global("by-diff", make_function("x y", "subtract x y"));
  RuntimeTest::set_global("by-second", make_function("x y", "t-less pick x 2 pick y 2"));
  // A typeset of integer! and string!, used as a find target.
  Cell ts{T_typeset, 0, 0, 0};
  typeset::add(ts, T_integer);
  typeset::add(ts, T_string);
  RuntimeTest::set_global("int-or-text", ts);
}

// Fixture for the block tests. It adds the helper natives, functions and typeset before each test.
class BlockModifyTest : public kiv::testing::EvalTest {
 protected:
  void SetUp() override {
    EvalTest::SetUp();
    define_helpers();
  }

  struct ErrorCase {
    const char* source;
    Err expected;
  };
  // Each source must raise exactly the listed error.
  static void check_errors(std::initializer_list<ErrorCase> cases) {
    for (const ErrorCase& c : cases) EXPECT_EQ(eval_error(c.source), c.expected) << c.source;
  }

  // A hash! over the cells loaded from [source], with its table.
  static Cell* hash_of(const char* source) {
    // Loads the cells, builds a hash table over them and retypes the cell as hash!, keeping the
    // table in data3.
    Cell* b = load(source);
    memory::Node t = hashtable::make(4, b, hashtable::kHash, 1);
    b->header = T_hash;
    b->data3 = t;
    return b;
  }
  // True when the table of [h] answers each cell's own position (the
  // cells being all different).
  static bool indexed(const Cell& h) {
    // n is the count of cells, since used() counts bytes. Each cell is looked up through the
    // table, and the position found must be the cell's own. This only holds when all the cells
    // differ, because a duplicate would be found at its first position.
    int32_t n = static_cast<int32_t>(memory::buffer_of(series_node(h))->used() / sizeof(Cell));
    for (int32_t i = 0; i < n; ++i) {
      Cell key = reinterpret_cast<Cell*>(memory::buffer_of(series_node(h))->head_ptr())[i];
      Cell* found = hashtable::find(h.data3, &key, 0, 1, kEqual, false, false);
      if (!found || found - hashtable::value_at(hashtable::record(h.data3), 0) != i) return false;
    }
    return true;
  }
  // The cells of a hash! molded as a block.
  static std::string mold_hash(Cell h) {
    // Retyping the cell as a block with head 0 molds every cell, wherever the hash's head was.
    h.header = T_block;
    h.data1 = 0;
    return mold(h);
  }
};

// ---- find and select ------------------------------------------------------------

TEST_F(BlockModifyTest, Find) {
  // A count given to /part limits the search to that many cells, and a position limits it to the
  // cells before that position. An empty sequence never matches. /only searches for a block as one
  // value, and a datatype or typeset matches values by type.
  check({
      {"find [a b c] 'b", "[b c]"},
      {"find [a b c] 'x", "none"},
      {"find/tail [a b c] 'b", "[c]"},
      {"find/last [a b a c] 'a", "[a c]"},
      {"find/last tail [a b] 'a", "none"},
      {"find/reverse tail [a b a c] 'a", "[a c]"},
      {"find/reverse [a b] 'a", "none"},
      {"find/reverse/tail tail [a b a c] 'a", "[c]"},
      {"find/match [a b c] 'a", "[a b c]"},
      {"find/match/tail [a b c] 'a", "[b c]"},
      {"find/match [a b c] 'b", "none"},
      // Sequences, nested blocks, types.
      {"find [a b c b c] [b c]", "[b c b c]"},
      {"find/tail [a b c b c] [b c]", "[b c]"},
      {"find/last [a b c b c] [b c]", "[b c]"},
      {"find [a b] [b c]", "none"},
      {"find [a b] []", "none"},
      {"find/only [[b c] a] [b c]", "[[b c] a]"},
      {"find/only [b c] [b c]", "none"},
      {"find [1 \"a\" b] string!", "[\"a\" b]"},
      {"find [1 \"a\" b] integer!", "[1 \"a\" b]"},
      {"find [a \"s\" 1] int-or-text", "[\"s\" 1]"},
      // /skip
      {"find/skip [a 1 b 2] 'b 2", "[b 2]"},
      {"find/skip [a b c d] 'b 2", "none"},
      {"find/skip/tail [a 1 b 2] 'b 2", "[]"},
      // Backward searches keep to the records counted from the head.
      {"find/skip/last [a 1 a 2 b 3] 'a 2", "[a 2 b 3]"},
      {"find/skip/last [a 1 a 2 b] 'b 2", "[b]"},
      {"find/skip/reverse tail [a 1 a 2 b 3] 'a 2", "[a 2 b 3]"},
      {"find/skip/reverse skip [a 1 a 2 b 3] 4 'a 2", "[a 2 b 3]"},
      {"find/skip/reverse skip [a 1 a 2 b 3] 2 'a 2", "[a 1 a 2 b 3]"},
      {"find/skip/reverse skip [a 1 a 2 b 3] 3 'a 2", "none"},
      {"find/skip/last/tail [a 1 a 2 b 3] 'a 2", "[2 b 3]"},
      // /part: a count or a position of the same series.
      {"find/part [a b c d] 'c 2", "none"},
      {"find/part [a b c d] 'b 2", "[b c d]"},
      {"find/part [a b c d] 'a 0", "none"},
      {"b: [a b c d] find/part b 'c skip b 2", "[c d]"},
      {"b: [a b c d] find/part b 'd skip b 2", "none"},
      {"find/part [a b c] [b c] 2", "none"},
      // /case and /same; /any and /with are accepted and ignored.
      {"find [\"A\" \"a\"] \"a\"", "[\"A\" \"a\"]"},
      {"find/case [\"A\" \"a\"] \"a\"", "[\"a\"]"},
      {"s: \"x\" b: append [\"x\"] s index? find b s", "1"},
      {"index? find/same b s", "2"},
      {"find/any [a b] 'b", "[b]"},
      {"find/with [a b] 'b \"*\"", "[b]"},
      {"find tail [a] 'a", "none"},
      {"find [] 'a", "none"},
  });
  // /skip must be positive and an integer, and a /part position must belong to the searched
  // series.
  check_errors({
      {"find/skip [a] 'a 0", Err::script_out_of_range},
      {"find/skip [a] 'a \"x\"", Err::script_invalid_refine_arg},
      {"find/part [a b] 'b [a b]", Err::script_invalid_refine_arg},
  });
}

// Select answers the cell after the match, or after the whole matched sequence. /part 2 covers
// only a 1, so b is not found.
TEST_F(BlockModifyTest, Select) {
  check({
      {"select [a 1 b 2] 'b", "2"},
      {"select [a b] 'b", "none"},
      {"select [a b c] [a b]", "c"},
      {"select [a b] [a b]", "none"},
      {"select/only [[a b] c] [a b]", "c"},
      {"select/skip [a b b 1] 'b 2", "1"},
      {"select/last [a 1 a 2] 'a", "2"},
      {"select/skip/last [a 1 a 2 b 3] 'a 2", "2"},
      {"select/case [\"A\" 1 \"a\" 2] \"a\"", "2"},
      {"select [\"A\" 1 \"a\" 2] \"a\"", "1"},
      {"select/part [a 1 b 2] 'b 2", "none"},
  });
}

// An existing key has the cell after it replaced, while a missing key is appended with its value.
// A key at the tail with no value gets one appended. put answers the value, and keys ignore case
// unless /case is given.
TEST_F(BlockModifyTest, Put) {
  check({
      {"b: [a 1] put b 'a 2 b", "[a 2]"},
      {"b: [a 1] put b 'b 2 b", "[a 1 b 2]"},
      {"b: [a] put b 'a 2 b", "[a 2]"},
      {"put [a 1] 'a 3", "3"},
      {"b: [\"a\" 1] put b \"A\" 2 b", "[\"a\" 2]"},
      {"b: [\"a\" 1] put/case b \"A\" 2 b", "[\"a\" 1 \"A\" 2]"},
      // A block key is one cell: the second put finds the first one's key.
      {"b: [x] put b [k] 1 put b [k] 2 b", "[x [k] 2]"},
      {"b: [k 1 [k] 3] put b [k] 2 b", "[k 1 [k] 2]"},
  });
}

// ---- append, insert, change -----------------------------------------------------

TEST_F(BlockModifyTest, AppendAndInsert) {
  // Append answers the head, while insert answers the position just past what it inserted. /part
  // takes a count or a position in the source, and /dup repeats the source. The self-insert cases
  // read the source as it was before the change.
  check({
      {"append [a] [b c]", "[a b c]"},
      {"append/only [a] [b c]", "[a [b c]]"},
      {"append/part [a] [b c d] 2", "[a b c]"},
      {"append/part [a] [b c d] 9", "[a b c d]"},
      {"append/dup [a] 'x 3", "[a x x x]"},
      {"append/part/dup [a] [b c] 1 2", "[a b b]"},
      {"append/dup [a] [b c] 2", "[a b c b c]"},
      {"append next [a] 'b", "[a b]"},
      {"append [a] []", "[a]"},
      {"append [a] to paren! [b c]", "[a b c]"},
      {"insert [a] [b c]", "[a]"},
      {"head insert [a] [b c]", "[b c a]"},
      {"head insert/only [a] [b c]", "[[b c] a]"},
      {"head insert/dup [a] 'x 3", "[x x x a]"},
      {"head insert/part next [a b] [x y z] 2", "[a x y b]"},
      {"b: [x y z] head insert/part [a] b next next b", "[x y a]"},
      {"head insert tail [a] 'b", "[a b]"},
      {"insert/dup [a] 'x 0", "[a]"},
      // A block into itself: the source is read as it was.
      {"b: [a b c] insert b b b", "[a b c a b c]"},
      {"b: [a b c] insert next b b b", "[a a b c b c]"},
      {"b: [a b c] insert b next b b", "[b c a b c]"},
      {"b: [a b c] insert/dup b next b 2 b", "[b c b c a b c]"},
      {"b: [a b c] insert/dup next b next b 2 b", "[a b c b c b c]"},
      {"b: [a b c] append b b", "[a b c a b c]"},
      {"b: [a b c] append/dup b next b 2", "[a b c b c b c]"},
  });
}

// Change answers the position just past the new cells. Without /part it replaces as many cells as
// it writes; with /part it replaces that count, or every cell up to a given position, or
// everything when the count is past the end. Changing with an empty block just removes the part.
TEST_F(BlockModifyTest, Change) {
  check({
      {"change [a b c] 'x", "[b c]"},
      {"head change [a b c] 'x", "[x b c]"},
      {"head change/part [a b c] [x y z] 1", "[x y z b c]"},
      {"head change [a b] [x y z]", "[x y z]"},
      {"head change [a b c] [x y]", "[x y c]"},
      {"head change/only [a b] [x y]", "[[x y] b]"},
      {"head change/dup [a b c d] 'x 2", "[x x c d]"},
      {"head change/dup [a b] [x y] 2", "[x y x y]"},
      {"head change/part [a b c] 'x 5", "[x]"},
      {"b: [a b c d] change/part b 'x at b 3 b", "[x c d]"},
      {"head change/part [a b] [] 1", "[b]"},
      {"head change tail [a] 'b", "[a b]"},
      // A block changed with its own cells.
      {"b: [a b c] change next b b b", "[a a b c]"},
      {"b: [a b c d] change/part b next b 1 b", "[b c d b c d]"},
      {"b: [a b c] change/dup b next b 2 b", "[b c b c]"},
      {"b: [a b c d e] change/dup b next b 2 b", "[b c d e b c d e]"},
  });
}

// ---- copy, take, trim, swap -------------------------------------------------------

TEST_F(BlockModifyTest, Copy) {
  // A negative /part copies the cells before the position.
  check({
      {"copy/part [a b c] 2", "[a b]"},
      {"copy/part next [a b c] -1", "[a]"},
      {"copy/deep [[a] \"b\"]", "[[a] \"b\"]"},
      // Shallow copies share nested series; deep ones do not.
      {"b: [[a] \"s\"] c: copy b append pick c 1 'x b", "[[a x] \"s\"]"},
      {"b: [[a] \"s\"] c: copy/deep b append pick c 1 'x append pick c 2 \"t\" b", "[[a] \"s\"]"},
      {"b: [[a [n]] p] c: copy/deep b append pick pick c 1 2 'x b", "[[a [n]] p]"},
      // /types copies the nested values of the given types only.
      {"b: [[a] \"s\"] c: copy/types b string! append pick c 1 'x append pick c 2 \"t\" b", "[[a x] \"s\"]"},
      {"b: [[a] \"s\" 1] c: copy/types b int-or-text append pick c 1 'x append pick c 2 \"t\" b",
       "[[a x] \"s\" 1]"},
      {"b: [[a] \"s\"] c: copy/types/deep b block! append pick c 1 'x b", "[[a] \"s\"]"},
      // A block holding itself copies shallowly.
      {"b: [x] append/only b b length? copy b", "2"},
  });
  // A deep copy of a block that holds itself, directly or nested, raises no_cycle, while a shallow
  // copy does not.
  check_errors({
      {"b: [x] append/only b b copy/deep b", Err::internal_no_cycle},
      {"b: [[x]] append/only pick b 1 b copy/deep b", Err::internal_no_cycle},
  });
}

// take answers a single cell and take/part answers a block. Taking from an empty block gives none.
TEST_F(BlockModifyTest, Take) {
  check({
      {"take [a b]", "a"},
      {"take/part [a b c] 2", "[a b]"},
      {"take/part [a] 1", "[a]"},
      {"take/last [a b c]", "c"},
      {"take/last/part [a b c] 2", "[b c]"},
      {"take []", "none"},
      {"b: [a b] take b b", "[b]"},
      // /deep copies the nested series of what it takes.
      {"b: [[x]] n: pick b 1 t: take b append t 'y n", "[x y]"},
      {"b: [[x]] n: pick b 1 t: take/deep b append t 'y n", "[x]"},
      {"b: [[x] \"s\"] n: pick b 2 t: take/deep/part b 2 append pick t 2 \"y\" n", "\"s\""},
  });
}

// Only the none value is trimmed; the word none stays. Trimming runs from the position onward: the
// none before next b is kept.
TEST_F(BlockModifyTest, Trim) {
  check({
      {"trim [a #(none) b #(none)]", "[a b]"},
      {"trim [none #(none)]", "[none]"},
      {"trim/head/tail [#(none) a]", "[a]"},
      {"b: [#(none) #(none) a] trim next b b", "[none a]"},
      {"trim []", "[]"},
  });
}

// Swap exchanges the first cells at the two positions. When either position is empty, nothing
// changes.
TEST_F(BlockModifyTest, Swap) {
  check({
      {"a: [a b] c: [c d] swap a c a", "[c b]"},
      {"c", "[a d]"},
      {"swap [] [a]", "[]"},
      {"swap [a] tail [b]", "[a]"},
      {"b: [a b c] swap b next next b b", "[c b a]"},
      {"b: [a b] swap b b b", "[a b]"},
      {"swap [a] to paren! [b]", "[b]"},
  });
  // A string holds chars, not cells, so it is refused.
  check_errors({{"swap [a] \"x\"", Err::script_invalid_arg}});
}

// ---- sort ------------------------------------------------------------------------

TEST_F(BlockModifyTest, Sort) {
  // Text sorts without regard to case unless /case is given. /skip sorts records by their first
  // cell, or by the cell given by /compare, and /all compares whole records. /part takes a count,
  // a position, or a negative count of cells before the position.
  check({
      {"sort [3 1 2]", "[1 2 3]"},
      {"sort/reverse [3 1 2]", "[3 2 1]"},
      {"sort/stable [3 1 2]", "[1 2 3]"},
      {"sort []", "[]"},
      {"sort [b \"a\" 2]", "[\"a\" 2 b]"},
      {"sort next [3 2 1]", "[1 2]"},
      // Text ignores case unless /case; /stable keeps equal keys in order.
      {"sort/stable [\"b\" \"B\" \"a\" \"A\"]", "[\"a\" \"A\" \"b\" \"B\"]"},
      {"sort/case [\"b\" \"B\" \"a\" \"A\"]", "[\"A\" \"B\" \"a\" \"b\"]"},
      {"sort/stable/reverse [\"b\" \"B\" \"a\" \"A\"]", "[\"b\" \"B\" \"a\" \"A\"]"},
      // Records.
      {"sort/skip [b 2 a 1] 2", "[a 1 b 2]"},
      {"sort/skip/compare [a 2 b 1] 2 2", "[b 1 a 2]"},
      {"sort/skip/stable [b 2 a 1 a 0] 2", "[a 1 a 0 b 2]"},
      {"sort/skip/all [b 2 a 1 a 0] 2", "[a 0 a 1 b 2]"},
      {"sort/skip/all/reverse [b 2 a 1 a 0] 2", "[b 2 a 1 a 0]"},
      {"sort/skip [a b] 2", "[a b]"},
      // /part: a count, a position, or cells before the head.
      {"b: [4 3 2 1] sort/part b 2 b", "[3 4 2 1]"},
      {"b: [4 3 2 1] sort/part b at b 4 b", "[2 3 4 1]"},
      {"b: [4 3 2 1] sort/part b 0 b", "[4 3 2 1]"},
      {"sort/part skip [4 3 2 1 0] 3 -2", "[2 3 1 0]"},
      {"sort/part tail [3 2 1] -2", "[1 2]"},
      {"sort/part next [3 2 1] -5", "[3 2 1]"},
  });
  // The length must be a multiple of /skip. /all and /compare need /skip, and a /compare offset
  // must lie within a record.
  check_errors({
      {"sort/skip [a b c] 2", Err::script_invalid_refine_arg},
      {"sort/skip [a b] 0", Err::script_invalid_refine_arg},
      {"sort/skip [a b] 3", Err::script_invalid_refine_arg},
      {"sort/skip [a b] 'x", Err::script_invalid_refine_arg},
      {"sort/all [a b]", Err::script_bad_refines},
      {"sort/compare [a b] 1", Err::script_bad_refines},
      {"sort/skip/all/compare [a b] 2 1", Err::script_bad_refines},
      {"sort/skip/compare [a b] 2 3", Err::script_out_of_range},
      {"sort/skip/compare [a b] 2 0", Err::script_out_of_range},
      {"sort/compare [a b] \"x\"", Err::script_invalid_refine_arg},
      {"sort/part [a b] [c]", Err::script_invalid_refine_arg},
  });
}

// A positive number from the compare function puts the second argument first. by-diff with (later,
// earlier) therefore sorts descending, and /reverse turns that back into ascending order.
TEST_F(BlockModifyTest, SortWithCompareFunctions) {
  check({
      {"sort/compare [3 1 2] :by-less", "[1 2 3]"},
      {"sort/compare [3 1 2] :t-less", "[1 2 3]"},
      {"sort/compare/reverse [3 1 2] :by-less", "[3 2 1]"},
      {"sort/compare/stable [3 1 2 5 4] :by-less", "[1 2 3 4 5]"},
      // A number orders the pair (second argument, first argument).
      {"sort/compare [1 3 2] :by-diff", "[3 2 1]"},
      {"sort/compare [1 3 2] :t-fdiff", "[3 2 1]"},
      {"sort/compare/reverse [1 3 2] :t-fdiff", "[1 2 3]"},
      {"sort/compare/reverse [1 3 2] :by-diff", "[1 2 3]"},
      {"sort/compare/stable [1 3 2] :by-diff", "[3 2 1]"},
      // true puts the first argument first; false and none the second.
      {"sort/compare [2 1] :t-true", "[1 2]"},
      {"sort/compare [2 1] :t-false", "[2 1]"},
      {"sort/compare [2 1] :t-none", "[2 1]"},
      // Records: the first cells, or whole records as blocks with /all.
      {"sort/skip/compare [b 1 a 2] 2 :t-less", "[a 2 b 1]"},
      {"sort/skip/all/compare [a 2 b 1] 2 :by-second", "[b 1 a 2]"},
      {"sort/skip/all/compare/stable [a 2 b 1 c 0] 2 :by-second", "[c 0 b 1 a 2]"},
  });

  // The later element of a pair is passed first, the earlier with /reverse.
  g_recorded.clear();
  // A sort of [1 2] passes 2 then 1; with /reverse it passes 1 then 2.
  eval_mold("sort/compare [1 2] :t-record");
  ASSERT_FALSE(g_recorded.empty());
  EXPECT_EQ(g_recorded[0], "2 1");
  g_recorded.clear();
  eval_mold("sort/compare/reverse [1 2] :t-record");
  ASSERT_FALSE(g_recorded.empty());
  EXPECT_EQ(g_recorded[0], "1 2");
}

TEST_F(BlockModifyTest, ACompareFunctionThatFailsLeavesTheBlockAsItWas) {
  // Enough unordered elements that the stable sort merges runs.
  std::string items;
  // 37 and 83 share no factor, so the 80 values are distinct and out of order: i = 1, 2, 3 give
  // 37, 74, 28.
  for (int i = 0; i < 80; ++i) items += std::to_string((i * 37) % 83) + " ";
  std::string setup = "fb: [" + items + "]";
  eval_mold(setup.c_str());
  std::string before = eval_mold("fb");
  for (const char* source : {"sort/compare fb :t-fail", "sort/stable/compare fb :t-fail"}) {
    // Resetting the count lets both sorts fail at the same call.
    g_calls = 0;
    EXPECT_EQ(eval_error(source), Err::script_invalid_arg) << source;
    EXPECT_EQ(eval_mold("fb"), before) << source;
  }
  // An exit set in motion while comparing is left pending for the
  // evaluator; the block and the stack are as they were.
  Cell* block = eval("fb");
  Cell* function = eval(":t-throw");
  Cell* top = stack::top;
  uint32_t depth = stack::frame_depth();
  block::sort(block, false, nullptr, function, nullptr, false, false, true);
  EXPECT_EQ(stack::top, top);
  EXPECT_EQ(stack::frame_depth(), depth);
  // take_exit answers the pending throw. The block must still be in its original order.
  EXPECT_EQ(interp::take_exit(), interp::Exit::kThrow);
  EXPECT_EQ(eval_mold("fb"), before);
}

// ---- Set operations -----------------------------------------------------------------

class BlockSetTest : public BlockModifyTest {
 protected:
  // Runs the set operation [op] on the values of [a] and [b] (Kiv source).
  static Cell run_set(int op, const char* a, const char* b, bool case_sensitive = false, int32_t skip = 0) {
    // Pushes both arguments into a native frame, the way an action receives them, and reads the
    // result after the frame closes. A skip of 0 means no /skip refinement. The stack top is
    // restored before returning.
    Cell* saved = stack::top;
    Cell first = *eval(a);
    Cell second = *eval(b);
    stack::NativeFrame frame;
    stack::push(first);
    stack::push(second);
    Cell skip_cell = cells::make_integer(skip);
    block::set_operation(case_sensitive, skip ? &skip_cell : nullptr, op);
    frame.close();
    Cell result = *stack::last();
    stack::top = saved;
    return result;
  }
  static std::string set_op(int op, const char* a, const char* b, bool case_sensitive = false, int32_t skip = 0) {
    return mold(run_set(op, a, b, case_sensitive, skip));
  }
};

// Records are keyed by their first cell only: "1 a" in the second argument does not match a, so
// only b's record is in the intersection. Union and unique keep the first occurrence and its
// spelling. With skip 2 an incomplete trailing record such as b is kept.
TEST_F(BlockSetTest, Operations) {
  using namespace kiv::string;
  struct Case {
    int op;
    const char* a;
    const char* b;
    bool case_sensitive;
    int32_t skip;
    const char* expected;
  } cases[] = {
      {kSetUnion, "a b", "b c", false, 0, "[a b c]"},
      {kSetIntersect, "a b", "b c", false, 0, "[b]"},
      {kSetExclude, "a b", "b c", false, 0, "[a]"},
      {kSetDifference, "a b", "b c", false, 0, "[a c]"},
      {kSetUnique, "a b a", "", false, 0, "[a b]"},
      {kSetUnion, "a a", "", false, 0, "[a]"},
      {kSetIntersect, "a b", "", false, 0, "[]"},
      {kSetUnion, "\"a\"", "\"A\"", false, 0, "[\"a\"]"},
      {kSetUnion, "\"a\"", "\"A\"", true, 0, "[\"a\" \"A\"]"},
      {kSetIntersect, "\"a\" \"b\"", "\"A\"", false, 0, "[\"a\"]"},
      {kSetIntersect, "\"a\" \"b\"", "\"A\"", true, 0, "[]"},
      {kSetUnique, "a 1 a 2", "", false, 2, "[a 1]"},
      {kSetUnique, "a 1 b", "", false, 2, "[a 1 b]"},
      {kSetUnion, "a 1 b 2", "b 3 c 4", false, 2, "[a 1 b 2 c 4]"},
      {kSetIntersect, "a 1 b 2", "b 3 1 a", false, 2, "[b 2]"},
      {kSetExclude, "a 1 b 2", "1 a", false, 2, "[a 1 b 2]"},
      {kSetDifference, "a 1 b 2", "b 3 c 4", false, 2, "[a 1 c 4]"},
      // Block keys are compared as values.
      {kSetUnion, "[a] b", "[a] c", false, 0, "[[a] b c]"},
      {kSetIntersect, "[a] b", "[a] c", false, 0, "[[a]]"},
  };
  for (const auto& c : cases) {
    std::string a = std::string("[") + c.a + "]";
    std::string b = std::string("[") + c.b + "]";
    EXPECT_EQ(set_op(c.op, a.c_str(), b.c_str(), c.case_sensitive, c.skip), c.expected)
        << c.op << " " << a << " " << b << " skip " << c.skip;
  }

  // The first argument keeps its type and position 0, in a new buffer.
  EXPECT_EQ(set_op(kSetUnique, "next to paren! [a a b]", "[]"), "(a b)");
  Cell* original = load("a a");
  Cell* saved = stack::top;
  {
    stack::NativeFrame frame;
    stack::push(*original);
    block::set_operation(false, nullptr, kSetUnique);
    // The answer lives in a new series, and the original stays [a a].
    EXPECT_NE(series_node(*stack::arg(0)), series_node(*original));
    frame.close();
  }
  stack::top = saved;
  EXPECT_EQ(mold(*original), "[a a]");

  // A skip of 0 is refused, and so is a second argument that is not a block.
  Cell zero = cells::make_integer(0);
  EXPECT_EQ(error_of([&] {
              stack::NativeFrame frame;
              stack::push(*original);
              stack::push(*original);
              block::set_operation(false, &zero, kSetUnion);
            }),
            Err::script_invalid_refine_arg);
  EXPECT_EQ(error_of([&] {
              stack::NativeFrame frame;
              stack::push(*original);
              stack::push(cells::make_integer(1));
              block::set_operation(false, nullptr, kSetUnion);
            }),
            Err::script_invalid_arg);
}

// A hash! first argument gives a hash! result whose table indexes every cell.
TEST_F(BlockSetTest, AHashArgumentGivesAnIndexedHash) {
  Cell* h = hash_of("a b c");
  Cell* other = load("c d");
  {
    stack::NativeFrame frame;
    stack::push(*h);
    stack::push(*other);
    block::set_operation(false, nullptr, string::kSetUnion);
    Cell result = *stack::arg(0);
    frame.close();
    ASSERT_TRUE(has_type(result, T_hash));
    EXPECT_EQ(mold_hash(result), "[a b c d]");
    EXPECT_TRUE(indexed(result));
  }
  // A hash! as the second argument is searched through its table.
    Cell* first = load("a b c d");
  stack::NativeFrame frame;
  stack::push(*first);
  stack::push(*h);
  block::set_operation(false, nullptr, string::kSetExclude);
  EXPECT_EQ(mold(*stack::arg(0)), "[d]");
  // When only the second argument is a hash!, the result is a plain block with no table.
  EXPECT_EQ(stack::arg(0)->data3, 0u);
}

// ---- hash! tables kept in step --------------------------------------------------------

TEST_F(BlockModifyTest, HashTablesFollowEveryChange) {
  // Each case changes a fresh hash of a b c d and then checks both its cells and its table. The
  // last argument of block::append chooses between appending and inserting at the position, as the
  // expected cells show.
  struct Case {
    const char* what;
    std::function<void(Cell* h)> change;
    const char* expected;
  } cases[] = {
      {"append", [](Cell* h) { block::append(h, load("x y"), -1, false, 1, true); }, "[a b c d x y]"},
      {"insert at the head",
       [](Cell* h) { block::append(h, load("x y"), -1, false, 1, false); }, "[x y a b c d]"},
      {"insert in the middle",
       [](Cell* h) {
         h->data1 = 2;
         block::append(h, stack::push(word::load("x")), -1, false, 1, false);
       },
       "[a b x c d]"},
      {"change", [](Cell* h) { block::change(h, load("x y z"), 1, false, 1); }, "[x y z b c d]"},
      {"put an absent key",
       [](Cell* h) { block::put(h, stack::push(word::load("k")), stack::push(word::load("v")), false); },
       "[a b c d k v]"},
      {"put a present key",
       [](Cell* h) { block::put(h, stack::push(word::load("a")), stack::push(word::load("z")), false); },
       "[a z c d]"},
      {"swap",
       [](Cell* h) {
         // A second cell of the same hash, set to position 3, swaps a and d.
         Cell* other = stack::push(*h);
         other->data1 = 3;
         block::swap(h, other);
       },
       "[d b c a]"},
      {"sort",
       [](Cell* h) { block::sort(h, false, nullptr, nullptr, nullptr, false, true, false); }, "[d c b a]"},
  };
  for (const auto& c : cases) {
    Cell* h = hash_of("a b c d");
    c.change(h);
    // The head is reset so that indexed and the mold cover every cell.
    h->data1 = 0;
    EXPECT_EQ(mold_hash(*h), c.expected) << c.what;
    EXPECT_TRUE(indexed(*h)) << c.what;
  }
  // find answers through the table exactly as the linear search of a
  // block! over the same cells does, from every position and direction.
  Cell* h = hash_of("a b a c a");
  Cell* plain = stack::push(*h);
  plain->header = T_block;
  Cell key = word::load("a");
  Cell skip = cells::make_integer(2);
  for (int32_t head = 0; head <= 5; ++head) {
    for (int direction = 0; direction < 3; ++direction) {
      for (Cell* by : {static_cast<Cell*>(nullptr), &skip}) {
        for (bool tail : {false, true}) {
          std::string answers[2];
          for (Cell* s : {h, plain}) {
            s->data1 = static_cast<uint32_t>(head);
            Cell* found = block::find(s, &key, nullptr, false, false, false, false, nullptr, by, direction == 1,
                                      direction == 2, tail, false);
            // Index 0 holds the hash's answer and index 1 the plain block's: the head of the found
            // position, or none.
            answers[s == plain] = has_type(*found, T_none) ? "none" : std::to_string(series_head(*found));
          }
          EXPECT_EQ(answers[0], answers[1]) << "head " << head << " direction " << direction << " skip "
                                            << (by ? 2 : 1) << " tail " << tail;
        }
      }
    }
  }
}

// ---- Ownership reports ---------------------------------------------------------------

struct OwnerLog {
  // Events in the order they arrive, and the answer the hook gives.
  std::vector<std::string> events;
  bool answer = true;
};
OwnerLog g_log;

// Logs "event index count" and answers with the owner's answer.
bool record_event(const Cell*, ownership::Event e, const Cell*, int32_t index, int32_t part) {
  g_log.events.push_back(std::string(ownership::event_name(e)) + " " + std::to_string(index) + " " +
                         std::to_string(part));
  return g_log.answer;
}

// When the hook answers false, the after-report is not sent, except for put on an existing key,
// which sends both. Put on a new key sends only one report either way, and swap reports both
// series.
TEST_F(BlockModifyTest, OwnershipReportsComeBeforeAndAfterEachChange) {
  struct Case {
    const char* source;
    std::vector<std::string> delivered;  // when the owner hears the first report
    std::vector<std::string> refused;    // when no owner does
  } cases[] = {
      {"append next [a b] [c d]", {"append 2 2", "appended 2 2"}, {"append 2 2"}},
      {"insert next [a b] 'x", {"insert 1 1", "inserted 1 1"}, {"insert 1 1"}},
      {"insert/dup [a] [x y] 2", {"insert 0 4", "inserted 0 4"}, {"insert 0 4"}},
      {"change/part [a b c] [x y z] 1", {"change 0 1", "changed 0 3"}, {"change 0 1"}},
      {"change next [a b c] 'x", {"change 1 1", "changed 1 1"}, {"change 1 1"}},
      {"put [a 1] 'a 2", {"put 1 1", "put-ed 1 1"}, {"put 1 1", "put-ed 1 1"}},
      {"put [a 1] 'b 2", {"put 2 1"}, {"put 2 1"}},
      {"sort next [3 1 2]", {"sort 1 0", "sorted 1 0"}, {"sort 1 0"}},
      {"swap next [a b] [c]", {"swap 1 1", "swap 0 1", "swaped 1 1", "swaped 0 1"}, {"swap 1 1", "swap 0 1"}},
      {"trim [a #(none)]", {"trim 0 0", "trimmed 0 0"}, {"trim 0 0"}},
      {"take/part [a b c] 2", {"take 0 2", "taken 0 2"}, {"take 0 2"}},
      // Nothing to change: no report.
      {"append [a] []", {}, {}},
      {"swap [] [a]", {}, {}},
      {"find [a] 'a", {}, {}},
  };
  // The hook stays installed for every case and is removed at the end.
  ownership::set_check_hook(record_event);
  for (const auto& c : cases) {
    for (bool answer : {true, false}) {
      // Each run starts from an empty log with the answer under test.
      g_log = OwnerLog{{}, answer};
      eval_mold(c.source);
      EXPECT_EQ(g_log.events, answer ? c.delivered : c.refused) << c.source << (answer ? "" : " (refused)");
    }
  }
  ownership::set_check_hook(nullptr);
}

}  // namespace
