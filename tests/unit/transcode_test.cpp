// transcode and the scan entry points: the refinements, string and binary
// input, the callback events of transcode/trace, the one-value loader, the
// token type of a name, nested scans and scans under collection.
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/collector.h"
#include "runtime/core/symbol.h"
#include "tests/unit/lexer_fixture.h"

namespace kiv::testing {
namespace {

// Test helpers that build text or binary input on the data stack, run lexer::transcode on it and
// answer the result as shown text; run and run_text pop the slots they push, so each test leaves
// the stack as it found it.
class Transcode : public LexerTest {
 public:
  // A binary! of the bytes, rooted on the data stack.
  static Cell* binary_value(std::string_view bytes) {
    // The slot is pushed as none before the allocation and filled last; the returned pointer stays
    // valid only while nothing pops this slot.
    Cell* slot = stack::push(cells::none_value);
    memory::Node node = memory::alloc_bytes(static_cast<uint32_t>(bytes.size()));
    memory::SeriesBuffer* b = memory::buffer_of(node);
    std::memcpy(b->head_ptr(), bytes.data(), bytes.size());
    // Moving tail to size bytes past head marks the copied bytes as the binary's content; the
    // buffer alone would not.
    b->tail = b->head + static_cast<uint32_t>(bytes.size());
    set_series(*slot, T_binary, node, 0, 0);
    return slot;
  }

  // Runs transcode and shows its result.
  static std::string run(const Cell& source, const lexer::TranscodeArgs& args) {
    Cell* result = stack::push(cells::none_value);
    lexer::transcode(result, source, args);
    // The result is shown before the pop, while its slot is still on the stack.
    std::string out = show(*result);
    stack::pop(1);
    return out;
  }
  static std::string run_text(std::string_view text, const lexer::TranscodeArgs& args) {
    Cell* source = text_value(text);
    std::string out = run(*source, args);
    // This pop balances the slot that holds the source text.
    stack::pop(1);
    return out;
  }
  // Reads element 1 of a two-value /next result (the unread input) and answers its index and text,
  // for example "2: \"€\" rest".
  static std::string rest_of(const Cell& next_block) {
    memory::SeriesBuffer* b = memory::buffer_of(series_node(next_block));
    const Cell& rest = reinterpret_cast<Cell*>(b->head_ptr())[1];
    return std::to_string(series_head(rest)) + ":" + utf8_of_units(rest);
  }
};

// Each row pairs an input with one combination of refinements. Scan and prescan answer the first
// value's datatype, none when there is no value, or error!; one answers the first value, or an
// empty block when there is none; next answers the value and the rest.
TEST_F(Transcode, RefinementsOnStrings) {
  struct Case {
    const char* text;
    lexer::TranscodeArgs args;
    const char* shown;
  };
  // A default TranscodeArgs loads the whole text into a block; each copy below sets only its own
  // flags.
  lexer::TranscodeArgs plain, scan, prescan, one, next, next_one, next_scan;
  scan.scan = true;
  prescan.prescan = true;
  one.one = true;
  next.next = true;
  next_one.next = next_one.one = true;
  next_scan.next = next_scan.scan = true;
  const std::vector<Case> cases = {
      {"", plain, "[]"},
      {"", scan, "#(none)"},
      {"", prescan, "#(none)"},
      {"12", scan, "integer!"},
      {"1a", scan, "error!"},
      {"1.2.3", prescan, "tuple!"},
      {"[1 2", scan, "error!"},
      {"[1 2] x", scan, "block!"},
      {"a/b c", scan, "path!"},
      {"a/b c", prescan, "path!"},
      {"; only a comment", scan, "#(none)"},
      {"a b", one, "a"},
      {"; only a comment", one, "[]"},
      {"a b", next, "[a \" b\"]"},
      {"a b", next_one, "a"},
      {"a b", next_scan, "[word! \" b\"]"},
      {"[1 2] 3", one, "[1 2]"},
      {"{a} b", prescan, "string!"},
      // Tokens that end past their last byte are stepped over whole.
      {"[(1, 2) #\"a\" <t> #{00} 5% %\"f\" %%{a}% b}%%] x", prescan, "block!"},
      {"((1, 2) (1) a", prescan, "error!"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_text(c.text, c.args), c.shown) << c.text;
}

// The /next index counts characters, not bytes or UTF-16 units: é (2 bytes) and 😀 (4 bytes, 2
// units) give index 2.
TEST_F(Transcode, NextAdvancesByCharacters) {
  lexer::TranscodeArgs next;
  next.next = true;
  Cell* source = text_value("é😀 \"€\" rest");
  Cell* result = stack::push(cells::none_value);
  lexer::transcode(result, *source, next);
  EXPECT_EQ(show(*result), "[é😀 \" \"€\" rest\"]");
  EXPECT_EQ(rest_of(*result), "2: \"€\" rest");
  // From that position on.
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*result));
  // The rest is copied out by value because transcode below writes over result, the slot that
  // holds the block.
  Cell rest = reinterpret_cast<Cell*>(b->head_ptr())[1];
  lexer::transcode(result, rest, next);
  // The string value "€" plus the space before it spans 4 characters, so the index moves from 2 to
  // 6.
  EXPECT_EQ(rest_of(*result), "6: rest");
}

TEST_F(Transcode, PartAndInto) {
  lexer::TranscodeArgs part;
  Cell n = cells::make_integer(4);
  part.part = &n;
  // An integer part counts characters: 4 keeps "ab c" and cuts "cd" after its "c"; 99, past the
  // end, keeps everything; -1 keeps nothing.
  EXPECT_EQ(run_text("ab cd", part), "[ab c]");
  Cell big = cells::make_integer(99);
  part.part = &big;
  EXPECT_EQ(run_text("ab cd", part), "[ab cd]");
  Cell negative = cells::make_integer(-1);
  part.part = &negative;
  EXPECT_EQ(run_text("ab cd", part), "[]");

  Cell* source = text_value("ab cd ef");
  Cell end = *source;
  // A position in the same series marks the end. With data1 set to 5, only "ab cd" of "ab cd ef"
  // is read.
  end.data1 = 5;
  part.part = &end;
  EXPECT_EQ(run(*source, part), "[ab cd]");
  Cell* bytes = binary_value("ab");
  part.part = bytes;
  // A part given as a series must be of the source's type; a binary against text is refused.
  EXPECT_EQ(error_of([&] { run(*source, part); }), Err::script_not_same_type);

  Cell* into = stack::push(cells::none_value);
  lexer::load_block(into, *text_value("x"));
  lexer::TranscodeArgs append;
  append.into = into;
  // /into appends the values to the existing block [x] rather than making a new one.
  EXPECT_EQ(run_text("1 [2]", append), "[x 1 [2]]");
}

TEST_F(Transcode, BinaryInputAndByteOrderMark) {
  lexer::TranscodeArgs plain, next;
  next.next = true;
  EXPECT_EQ(run(*binary_value("a \"é\" 1"), plain), "[a \"é\" 1]");
  EXPECT_EQ(run(*binary_value("\xEF\xBB\xBF" "a \"é\" 1"), plain), "[a \"é\" 1]");
  Cell* result = stack::push(cells::none_value);
  // EF BB BF is the UTF-8 byte order mark; it is skipped both in a full load and under /next.
  lexer::transcode(result, *binary_value("\xEF\xBB\xBF" "ab cd"), next);
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*result));
  // The index counts bytes, past the mark.
  EXPECT_EQ(series_head(reinterpret_cast<Cell*>(b->head_ptr())[1]), 5);
}

TEST_F(Transcode, MissingErrorAndItsCheckingMode) {
  lexer::TranscodeArgs plain, scan;
  scan.scan = true;
  // Without scan, an unclosed block raises a syntax error that shows the text from the open
  // bracket on.
  EXPECT_EQ(syntax_error([&] { run_text("[1 2", plain); }), "(line 1) missing ] at [1 2");
  EXPECT_EQ(run_text("[1 2", scan), "error!");
  // With several opens, the error points at the innermost unclosed one, "[b", even though a paren
  // closes after it.
  EXPECT_EQ(syntax_error([&] { run_text("x (a [b)", plain); }), "(line 1) missing ] at [b)");
}

// Inputs beyond the shared conversion buffer (50,000 one-byte characters,
// 33,333 two-byte, 25,000 four-byte) are converted in a buffer of their own.
TEST_F(Transcode, LargeInputsAndNesting) {
  // Each input has 60,000 characters (30,000 items of a character and a space), more than any of
  // the limits above, so every width takes the own-buffer path. The block must still hold exactly
  // 30,000 cells.
  for (const char* item : {"a ", "é ", "😀 "}) {
    std::string text;
    for (int i = 0; i < 30000; ++i) text += item;
    Cell* result = stack::push(cells::none_value);
    lexer::load_block(result, *text_value(text));
    EXPECT_EQ(memory::buffer_of(series_node(*result))->used(), 30000 * sizeof(Cell)) << item;
  }
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "[";
  deep += "x";
  for (int i = 0; i < 3000; ++i) deep += "]";
  // 3,000 levels of nesting must load without failing: the shown text is 3,000 "[" plus "x" plus
  // 3,000 "]", that is 6,001 characters, with the innermost "[x]" starting at index 2,999.
  std::string shown = load(deep);
  EXPECT_EQ(shown.size(), 6001u);
  EXPECT_EQ(shown.substr(2999, 3), "[x]");
}

TEST_F(Transcode, OneValueLoaderAndScanType) {
  struct Case {
    const char* text;
    bool ok;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"12", true, "12"}, {"a", true, "a"}, {"1x2", true, "1x2"}, {"12 ", false, "#(none)"},
      {"a b", false, "#(none)"}, {"", false, "#(unset)"}, {"; c", false, "#(unset)"}, {"[1 2]", true, "[1 2]"}};
  for (const Case& c : cases) {
    // Zeroed on every round, so no earlier round's result can show through.
    Cell out{};
    EXPECT_EQ(lexer::load_one(text_value(c.text), &out), c.ok) << c.text;
    EXPECT_EQ(show(out), c.shown) << c.text;
  }
  // A malformed token is raised as a syntax error rather than answered as false.
  EXPECT_EQ(syntax_error([&] {
              Cell out{};
              lexer::load_one(text_value("1a"), &out);
            }),
            "(line 1) invalid integer! at 1a");

  const std::vector<std::pair<const char*, int>> types = {
      {"abc", T_word}, {"a:", T_set_word}, {":a", T_get_word}, {"'a", T_lit_word}, {"/a", T_refinement},
      {"#a", T_issue}, {"1", T_integer}, {"1a", T_error}, {"", 0}, {"a/b", T_path}, {"a b", T_word}};
  // scan_type answers the type of the first token only, so "a b" gives word!; empty text gives 0
  // and a bad token gives error!.
  for (const auto& [text, type] : types) EXPECT_EQ(lexer::scan_type(text), type) << text;
}

// Words made from text go through the one-value loader that the lexer
// installs; text that does not load is refused as a word, not raised as a
// syntax error.
TEST_F(Transcode, WordsFromTextUseTheInstalledLoader) {
  auto make_word = [](const char* text) {
    Cell* proto = stack::push(cells::make_datatype(T_word));
    Cell* spec = text_value(text);
    return show(*actions::make(proto, spec));
  };
  EXPECT_EQ(make_word("abc"), "abc");
  // Text that does not load to exactly one word is refused with script_invalid_chars, not with a
  // syntax error.
  EXPECT_EQ(error_of([&] { make_word("1a"); }), Err::script_invalid_chars);
  EXPECT_EQ(error_of([&] { make_word("a b"); }), Err::script_invalid_chars);
}

// ---- Callbacks ---------------------------------------------------------

struct Event {
  std::string name;
  std::string type;
  int32_t line;
  std::string token;
};

// Replaces the lexer's callback hooks with static functions that record each event and answer
// through handler. The state is static because the hooks receive no fixture object.
class Callback : public Transcode {
 public:
  using Handler = std::function<Cell(Cell* args)>;
  static inline Handler handler;
  static inline std::vector<Event> events;
  // The callback body. While it is none, body_of answers false and no filter block is read.
  static inline Cell body{T_none, 0, 0, 0};

  // The argument layout read here is event name symbol, input, type, line and token, in slots 0,
  // 2, 3 and 4. Without a handler, every event is answered true.
  static Cell call(const Cell*, Cell* args) {
    events.push_back(Event{std::string(symbol::name_view(args[0].data2)), show(args[2]),
                           static_cast<int32_t>(args[3].data2), show(args[4])});
    return handler ? handler(args) : cells::true_value;
  }
  static bool body_of(const Cell*, Cell* out) {
    *out = body;
    return type_of(body) == T_block;
  }

  // Static state is reset on each setup so that one test's handler, events and filter do not carry
  // into the next.
  void SetUp() override {
    Transcode::SetUp();
    lexer::hooks.call_callback = call;
    lexer::hooks.callback_body = body_of;
    handler = nullptr;
    events.clear();
    body = cells::none_value;
  }
  void TearDown() override {
    // The hooks are cleared so that scans in later fixtures do not call into this one.
    lexer::hooks.call_callback = nullptr;
    lexer::hooks.callback_body = nullptr;
    Transcode::TearDown();
  }

  // The callback asks only for the events of the words in [filter].
  static void filter(const char* words) {
    Cell* slot = stack::push(cells::none_value);
    lexer::load_block(slot, *text_value(words));
    // The loaded block is copied into body; its stack slot stays pushed and keeps the block
    // rooted.
    body = *slot;
  }

  static std::string traced(std::string_view text, lexer::TranscodeArgs args = {}) {
    // A bare function cell whose only role is to make args.trace non-null; the calls go to the
    // installed hooks.
    static Cell fn{T_function, 0, 0, 0};
    args.trace = &fn;
    return run_text(text, args);
  }

  static std::string names() {
    std::string out;
    for (const Event& e : events) out += (out.empty() ? "" : " ") + e.name + ":" + e.type;
    return out;
  }
};

TEST_F(Callback, EventsOfALoad) {
  EXPECT_EQ(traced("a [1]"), "[a [1]]");
  // Each token gives prescan, scan and load; a block gives prescan and open at its start and
  // prescan and close at its end.
  EXPECT_EQ(names(),
            "prescan:word! scan:word! load:word! prescan:block! open:block! prescan:integer! scan:integer! "
            "load:integer! prescan:block! close:block!");
  // Tokens report 1-based positions; loads the value.
  EXPECT_EQ(events[0].token, "1x2");
  EXPECT_EQ(events[2].token, "a");
}

TEST_F(Callback, FilterByTheBodysFirstBlock) {
  filter("[error] x");
  handler = [](Cell* args) {
    // Moving the input index past "}" and answering false drops the error; scanning resumes at "
    // b".
    args[1].data1 += 1;  // past the bad character
    return cells::false_value;
  };
  EXPECT_EQ(traced("a } b"), "[a b]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "error");
  EXPECT_EQ(events[0].type, "error!");
  // A callback that lets the error through.
  handler = nullptr;
  // With no handler the error event is answered true, so the error is raised.
  EXPECT_EQ(syntax_error([&] { traced("a } b"); }), "(line 1) invalid character at } b");
}

TEST_F(Callback, DecliningAnErrorWithoutMovingGoesOn) {
  filter("[error]");
  handler = [](Cell*) { return cells::false_value; };
  // Scanning resumes where the bad token was cut: after its "1".
  EXPECT_EQ(traced("a 1a b"), "[a a b]");
  EXPECT_EQ(traced("a } b"), "[a b]");  // a bad first byte is passed over
}

// A token whose prescan event is declined is passed over, structural ones
// included (they would otherwise be read again and again).
TEST_F(Callback, DecliningPrescanSkipsTokens) {
  filter("[prescan]");
  handler = [](Cell*) { return cells::false_value; };
  EXPECT_EQ(traced("[a] (b) c {d}"), "[]");
  // Only the block brackets are declined. They are skipped while their contents are still read, so
  // "[a] b" loads flat as [a b].
  handler = [](Cell* args) { return type_of(args[2]) == T_datatype && args[2].data1 == T_block ? cells::false_value : cells::true_value; };
  EXPECT_EQ(traced("[a] b"), "[a b]");
}

TEST_F(Callback, LoadAnswerFalseDropsTheValue) {
  filter("[load]");
  handler = [](Cell* args) { return type_of(args[4]) == T_integer ? cells::false_value : cells::true_value; };
  // Answering false to a load drops that value, inside nested blocks too.
  EXPECT_EQ(traced("a 1 b [2 c]"), "[a b [c]]");
}

TEST_F(Callback, CommentAndCommaTypes) {
  filter("[scan prescan]");
  traced("a ; note\n(1, 2)");
  // Comments report the word comment as their type; "(1, 2)" is one point2D! token.
  EXPECT_EQ(names(), "prescan:word! scan:word! prescan:comment scan:comment prescan:point2D! scan:point2D!");
  EXPECT_EQ(events[3].line, 1);
  EXPECT_EQ(events[5].line, 2);
  events.clear();
  filter("[prescan]");
  EXPECT_EQ(syntax_error([&] { traced("x , y"); }), "(line 1) invalid point2D! at , y");
  // A comma outside a point is prescanned as comma and then raised as an invalid point2D!.
  EXPECT_EQ(names(), "prescan:word! prescan:comma");
}

// In prescan mode a structural token is followed once, also when the
// callback answers its prescan event.
TEST_F(Callback, PrescanFollowsStructuralTokensOnce) {
  lexer::TranscodeArgs prescan;
  prescan.prescan = true;
  EXPECT_EQ(traced("[1 [2]] x", prescan), "block!");
  EXPECT_EQ(names(),
            "open:block! prescan:block! prescan:integer! scan:integer! load:integer! open:block! prescan:block! "
            "prescan:integer! scan:integer! load:integer! close:block! prescan:block! close:block! prescan:block!");
}

TEST_F(Callback, OpenAndCloseAnswersFalse) {
  filter("[open]");
  handler = [](Cell* args) { return type_of(args[2]) == T_datatype && args[2].data1 == T_paren ? cells::false_value : cells::true_value; };
  // Declining the paren's open leaves "(1)" unopened, and the block is reported as missing its
  // "]".
  EXPECT_EQ(syntax_error([&] { traced("[(1)]"); }), "(line 1) missing ] at [(1)]");
  filter("[close]");
  handler = [](Cell*) { return cells::false_value; };
  // Declining the close leaves the block open, giving the same missing "]" error.
  EXPECT_EQ(syntax_error([&] { traced("[1]"); }), "(line 1) missing ] at [1]");
}

// A callback may scan text itself; the nested scan's values sit above the
// enclosing scan's and leave them intact.
TEST_F(Callback, NestedScans) {
  filter("[load]");
  handler = [](Cell* args) {
    if (type_of(args[4]) == T_word) {
      Cell* inner = stack::push(cells::none_value);
      // The inner load runs while the outer scan is paused at a word's load event; the outer
      // result must be unchanged.
      lexer::load_block(inner, *text_value("[x y] z"));
      EXPECT_EQ(show(*inner), "[[x y] z]");
    }
    return cells::true_value;
  };
  EXPECT_EQ(traced("[1 [2 a] 3] \"s\" b"), "[[1 [2 a] 3] \"s\" b]");
}

TEST_F(Callback, ErrorsOfTheCallbackPassThrough) {
  filter("[load]");
  handler = [](Cell*) -> Cell { fire(Err::script_no_value, cells::none_value); };
  EXPECT_EQ(error_of([&] { traced("[1 2]"); }), Err::script_no_value);
  // The next scan starts clean.
  handler = nullptr;
  // After a callback error, a new scan starts from a fresh state and is not affected by the failed
  // one.
  EXPECT_EQ(traced("[3]"), "[[3]]");
}

// Every value survives collections run during the scan.
TEST_F(Transcode, ValuesSurviveCollections) {
  collector::set_stress(1);
  std::string shown = load("[a \"str\" [b \"c\" #{01}] 1.5 /r x/y/z %f <t> {b} a@b] \"tail\"");
  collector::set_stress(0);
  // Loading under collector stress 1 must keep every value intact. The shown forms mark the float,
  // file and email types, and {b} shows as "b".
  EXPECT_EQ(shown, "[a \"str\" [b \"c\" #{01}] float:1.5 /r x/y/z file:f <t> \"b\" email:a@b] \"tail\"");
}

TEST_F(Transcode, MapsThroughTheHook) {
  auto installed = lexer::hooks.make_map;
  // With no map hook, map syntax is refused as an invalid map!.
  lexer::hooks.make_map = nullptr;
  EXPECT_EQ(load_error("#[a 1]"), "(line 1) invalid map! at #[a 1]");
  lexer::hooks.make_map = [](Cell* cell) { cells::set_type(*cell, T_map); };
  EXPECT_EQ(load_error("#[a 1 \"b\" 2]"), "");
  // With the hook installed, an odd count of items or a block key is still refused; scan_type
  // reports map! without loading.
  EXPECT_EQ(load_error("#[a]"), "(line 1) invalid map! at #[a]");
  EXPECT_EQ(load_error("#[[a] 1]"), "(line 1) invalid map! at #[[a] 1]");
  EXPECT_EQ(lexer::scan_type("#[a]"), T_map);
  // The saved hook is restored so later tests see the installed one.
  lexer::hooks.make_map = installed;
}

}  // namespace
}  // namespace kiv::testing
