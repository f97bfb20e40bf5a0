// The token loaders: every token kind loads to the value it writes, the
// edge cases of each loader, and every syntax error with its text.
#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/core/word.h"
#include "tests/unit/lexer_fixture.h"

namespace kiv::testing {
namespace {

// Lexer adds nothing to LexerTest. It only gives the TEST_F cases below their suite name, along
// with the fixture's setup and its load and load_error helpers.
class Lexer : public LexerTest {};

// One case: the source text and the exact text load must print for it.
struct LoadCase {
  std::string text;
  std::string shown;
};

// Each case first checks that load_error gives an empty string. load's output is compared only
// when it does, so a text that fails to parse reports its error and not a second, misleading
// mismatch.
void expect_loads(const std::vector<LoadCase>& cases) {
  for (const LoadCase& c : cases) {
    std::string error = LexerTest::load_error(c.text);
    EXPECT_EQ(error, "") << c.text;
    if (error.empty()) {
      EXPECT_EQ(LexerTest::load(c.text), c.shown) << c.text;
    }
  }
}

TEST_F(Lexer, WordsOfEveryKind) {
  expect_loads({
      {"a b", "a b"},
      {"a: :a 'a", "a: :a 'a"},
      {"/a /abc", "/a /abc"},
      {"#a #abc-12", "#a #abc-12"},
      {"a#b", "a #b"},
      {"% %% %a", "% %% file:a"},
      {"< << <> <= <- / // = == + -", "< << <> <= <- / // = == + -"},
      {"'/ :/", "'/ :/"},
      {"+a -a .a", "+a -a .a"},
      {"a<b>", "a <b>"},
      {"Aé ẞ", "Aé ẞ"},
      {"a\xC2\xA0" "b", "a b"},  // U+00A0 ends a word and is skipped
      {"\xE3\x80\x80", ""},      // a token of only U+3000 is a blank
      {"a\xE2\x80\x8C" "b", "a\xE2\x80\x8C" "b"},  // U+200C is not in the set
  });
}

// 2147483647 still loads as an integer, while 2147483648 goes past the signed 32-bit range and
// loads as a float. Hex values instead wrap: FFFFFFFFh prints as -1.
TEST_F(Lexer, Integers) {
  expect_loads({
      {"1 -2 +3 0", "1 -2 3 0"},
      {"1'000 1'000'000", "1000 1000000"},
      {"2147483647 -2147483648", "2147483647 -2147483648"},
      {"2147483648", "float:2147483648"},
      {"12345678901", "float:12345678901"},
      // Leading zeros are not significant digits.
      {"00000000001 -000000002147483648", "1 -2147483648"},
      {"0FFh FFh 1Ah 10h 1Eh FFFFFFFFh 7FFFFFFFh", "255 255 26 16 30 -1 2147483647"},
  });
}

TEST_F(Lexer, FloatsPercentsAndSpecialFloats) {
  expect_loads({
      {"1.5 .5 1. -1.25", "float:1.5 float:0.5 float:1 float:-1.25"},
      {"1e5 1E5 1.5e-3 2e+2", "float:100000 float:100000 float:0.0015 float:200"},
      {"1'000.5", "float:1000.5"},
      {"1.#INF -1.#INF +1.#inf", "float:inf float:-inf float:inf"},
      {"1.#nan", "float:nan"},
  });
  // Percents are scanned directly instead of through load, so the test can read the stored cell
  // type and the exact float. The slot pushed here receives the block that scan produces.
  Cell* slot = stack::push(cells::none_value);
  lexer::ScanOptions o;
  const char* text = "1.5% 50%";
  // 8 is the byte length of "1.5% 50%", so the whole text is scanned, with default options and a
  // null last argument.
  lexer::scan(slot, reinterpret_cast<const uint8_t*>(text), 8, o, nullptr);
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*slot));
  auto* cells = reinterpret_cast<Cell*>(b->head_ptr());
  // Exactly two cells of used space means both percents loaded and nothing else was emitted.
  ASSERT_EQ(b->used(), 2 * sizeof(Cell));
  EXPECT_EQ(type_of(cells[0]), T_percent);
  EXPECT_EQ(cell_float(cells[0]), 0.015);  // divided by 100 exactly
  // 50% becomes 50 / 100 = 0.5.
  EXPECT_EQ(cell_float(cells[1]), 0.5);
}

TEST_F(Lexer, TuplesPairsPointsAndTimes) {
  expect_loads({
      {"1.2.3 255.0.10.4", "tuple:1.2.3 tuple:255.0.10.4"},
      {"1.2.3.4.5.6.7.8.9.10.11.12", "tuple:1.2.3.4.5.6.7.8.9.10.11.12"},
      {"10x20 -1x-2 3X4", "10x20 -1x-2 3x4"},
      {"(1, 2) (1.5, 2, 3) ( 1 , -2 )", "point:1,2 point:1.5,2,3 point:1,-2"},
      {"(1.#INF, 0)", "point:inf,0"},
      {"10:30 10:30.5 1:02:03.5 -1:30", "time:37800 time:630.5 time:3723.5 time:-5400"},
      {"10:75", "time:40500"},  // minutes are not checked against 60
  });
}

// The time after a date prints as UTC seconds. 10:30 at +01:00 gives 37800 - 3600 = 34200.
// 0:30+1:00 gives 1800 - 3600 = -1800, which stays negative and does not move the date. 10:00-5:30
// gives 36000 + 19800 = 55800. 2020-W01 resolves to Monday 2019-12-30, and 2020-032 is day 32,
// which is 1 February.
TEST_F(Lexer, DatesAndMoney) {
  expect_loads({
      {"1-Jan-2020 2020-1-1 1/1/2020 1-january-2020", "date:2020-1-1 date:2020-1-1 date:2020-1-1 date:2020-1-1"},
      {"1-1-20 1-1-70", "date:2020-1-1 date:1970-1-1"},
      {"29-Feb-2020", "date:2020-2-29"},
      {"2020-01-01T10:30:00Z", "date:2020-1-1/37800"},
      // Local 10:30 at +01:00 is 9:30 UTC.
      {"20200101T103000+0100", "date:2020-1-1/34200+1:00"},
      {"1-Jan-2020/0:30+1:00", "date:2020-1-1/-1800+1:00"},
      {"1-Jan-2020/10:00-5:30", "date:2020-1-1/55800-5:30"},
      {"2020-W01-3 2020-W01 2020-032", "date:2020-1-1 date:2019-12-30 date:2020-2-1"},
      {"$1 -$2 $1'000.50 $0.5", "money:c0$1.00000 money:-c0$2.00000 money:c0$1000.50000 money:c0$0.50000"},
      {"USD$1.50 usd$1 EUR$0.00001", "money:c155$1.50000 money:c155$1.00000 money:c47$0.00001"},
  });
}

// Escapes can be a hex code, a name or a single caret character. For example, ^(41) yields 'A', ^-
// and ^(tab) both yield a tab, ^/ yields a newline and ^@ yields byte 0. Braced strings nest
// balanced braces, and a caret escapes a lone brace.
TEST_F(Lexer, StringsAndEscapes) {
  expect_loads({
      {"\"abc\" \"\"", "\"abc\" \"\""},
      {"\"^(41)^(tab)^-^/^@^a^^\"", std::string("\"A\t\t\n", 5) + '\0' + "\x01^\""},
      {"\"^(line)^(NULL)^(esc)^(del)^(back)^(page)\"", std::string("\"\n", 2) + '\0' + "\x1B\x7F\x08\x0C\""},
      {"\"^\"^{^}^~^[^_\"", "\"\"{}\x7F\x1B\x1F\""},
      {"\"^(1F600)\" \"é\"", "\"😀\" \"é\""},
      {"{a{b}c} {a^}b} {}", "\"a{b}c\" \"a}b\" \"\""},
      {"{line\nbreak}", "\"line\nbreak\""},
      {"%{x}% %%{x}%% %{a}b}%", "\"x\" \"x\" \"a}b\""},
      {"%%{a}% b}%%", "\"a}% b\""},
      {"%{^(41)}%", "\"^(41)\""},  // raw strings keep escapes as text
  });
}

// The unit of a string follows its text: 1 for ASCII, 2 for 2- and 3-byte
// UTF-8 and ^(...) escapes of 3 or 4 digits, 4 for 4-byte UTF-8 and longer
// escapes.
TEST_F(Lexer, StringUnits) {
  const std::vector<std::pair<const char*, uint32_t>> cases = {
      {"\"abc\"", 1}, {"\"é\"", 2}, {"\"€\"", 2}, {"\"😀\"", 4}, {"\"^(41)\"", 1}, {"\"^(041)\"", 2},
      {"\"^(20AC)\"", 2}, {"\"^(1F600)\"", 4}, {"\"^(tab)\"", 1}};
  for (const auto& [text, unit] : cases) {
    Cell* slot = stack::push(cells::none_value);
    lexer::ScanOptions o;
    lexer::scan(slot, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)), o, nullptr);
    // The slot holds the block that scan loaded. Its first cell is the string, and the unit is
    // read from that string's own buffer.
    auto* value = reinterpret_cast<Cell*>(memory::buffer_of(series_node(*slot))->head_ptr());
    EXPECT_EQ(memory::buffer_of(series_node(*value))->unit(), unit) << text;
    // Each case pops its slot, so every case starts at the same stack depth.
    stack::pop(1);
  }
}

// Chars print as decimal code points, such as 233 for é and 128512 for the emoji. In files and
// URLs, %XX sequences are decoded, so %20 becomes a space and %41 becomes A.
TEST_F(Lexer, CharsFilesUrlsEmailsRefsTags) {
  expect_loads({
      {"#\"a\" #\"^(41)\" #\"^-\" #\"é\" #\"😀\" #\"^\"\"", "char:97 char:65 char:9 char:233 char:128512 char:34"},
      {"%a %a/b.txt %\"a b\" %a%20b", "file:a file:a/b.txt file:a b file:a b"},
      {"%\"a^(41)\"", "file:aA"},
      {"http://x.y/z a:b ftp://h/%41", "url:http://x.y/z url:a:b url:ftp://h/A"},
      {"a@b.c @ref @a.b", "email:a@b.c @ref @a.b"},
      {"<a> <a b=\"x>y\"> <a b='>'> </p>", "<a> <a b=\"x>y\"> <a b='>'> </p>"},
  });
}

// Blanks and ; comments inside the braces are skipped, and the bytes print as uppercase hex with
// no gaps. A leading 16, 2 or 64 selects the base the digits are read in.
TEST_F(Lexer, BinariesInEveryBase) {
  expect_loads({
      {"#{0F 10} #{} #{0f1a}", "#{0F10} #{} #{0F1A}"},
      {"#{0F ; comment\n 10}", "#{0F10}"},
      {"16#{FF} 2#{00001111 11110000}", "#{FF} #{0FF0}"},
      {"64#{AAEC} 64#{QUJD} 64#{QUI=} 64#{QQ==}", "#{000102} #{414243} #{4142} #{41}"},
  });
}

// Construct names ignore case, and the trailing '!' is optional. The last case shows that a
// comment runs to the line break and leaves only the line marker.
TEST_F(Lexer, ConstructsBlocksParensAndMaps) {
  expect_loads({
      {"#(none) #(TRUE) #(false) #(unset)", "#(none) #(true) #(false) #(unset)"},
      {"#(integer!) #(integer) #(Block!) #(point2d)", "integer! integer! block! point2D!"},
      {"[1 [2] (3)] []", "[1 [2] (3)] []"},
      {"a;comment\nb ; c", "a \\nb"},
  });
}

// A paren group inside a path after a slash stays part of the path. Directly after a word, as in
// a/b(c), the group starts a new value.
TEST_F(Lexer, Paths) {
  expect_loads({
      {"a/b/c 'a/b :a/b a/b:", "a/b/c 'a/b :a/b a/b:"},
      {"a/1/b a/(1 + 2)/c x/\"s\"/y", "a/1/b a/(1 + 2)/c x/\"s\"/y"},
      {"a/:b a/'b a/b/c: [a/b]", "a/:b a/'b a/b/c: [a/b]"},
      {"a/1.5 a/#i a/<t> a/@r", "a/float:1.5 a/#i a/<t> a/@r"},
      {"a/b(c)", "a/b (c)"},
  });
}

// A line break prints as \n before the next value, and blank lines add no extra markers.
TEST_F(Lexer, LineMarkersAndNullByte) {
  expect_loads({
      {"a\nb\n\nc", "a \\nb \\nc"},
      {"[a\n[b]]", "[a \\n[b]]"},
      {"x {a\nb} \n{c}", "x \"a\nb\" \\n\"c\""},  // only a break before a string marks it
      {"a\rb", "a b"},                              // CR is a blank
      {std::string("a b\0c d", 7), "a b"},   // a byte 00 ends the input
  });
  // Text after a zero byte is never scanned, so the junk there causes no error.
  std::string nul("a 1\0 junk", 9);
  EXPECT_EQ(load(nul), "a 1");
  // The zero byte ends the input inside the open string, so the string is never closed and the
  // error text stops just before the zero.
  EXPECT_EQ(load_error(std::string("\"a\0b\"", 5)), "(line 1) invalid string! at \"a");
}

struct ErrorCase {
  const char* text;
  const char* message;
};

// Each message gives the line, then the fault, then near text that starts where the failing token
// or part begins and runs for at most 30 bytes. Bad bytes are shown as their Latin-1 character
// encoded in UTF-8. The last case shows the cutoff: a quote plus 29 digits makes 30 bytes.
TEST_F(Lexer, SyntaxErrorsWithTheirTexts) {
  const std::vector<ErrorCase> cases = {
      {"1a", "(line 1) invalid integer! at 1a"},
      {"1''0", "(line 1) invalid integer! at 1''0"},
      {"1h", "(line 1) invalid integer! at 1h"},
      {"123456789h", "(line 1) invalid integer! at 123456789h"},
      {"Fh", "(line 1) invalid word! at Fh"},
      {"[1 2", "(line 1) missing ] at [1 2"},
      {"(1]", "(line 1) missing ) at (1]"},
      {"[1)", "(line 1) missing ] at [1)"},
      {"]", "(line 1) missing [ at ]"},
      {")", "(line 1) missing ( at )"},
      {"(ab , cd)", "(line 1) missing ( at (ab , cd)"},  // the paren became a point level
      {"}", "(line 1) invalid character at }"},
      {"a \\b", "(line 1) invalid character at \\b"},
      {"\xC0", "(line 1) invalid character at \xC3\x80"},  // a bad byte shows as its Latin-1 character
      {"{a", "(line 1) invalid string! at {a"},
      {"x {", "(line 1) invalid string! at {"},
      {"{a{b}", "(line 1) invalid string! at {a{b}"},
      {"\"abc", "(line 1) invalid string! at \"abc"},
      {"\"a\nb\"", "(line 1) invalid string! at \"a"},
      {"\"^(110000)\"", "(line 1) invalid string! at \"^(110000)\""},
      {"\"^(D800)\"", "(line 1) invalid string! at \"^(D800)\""},
      {"\"^(1234567)\"", "(line 1) invalid string! at \"^(1234567)\""},
      {"\"^(xyz)\"", "(line 1) invalid string! at \"^(xyz)\""},
      {"\"^(41\"", "(line 1) invalid string! at \"^(41\""},
      {"\"a\x80\"", "(line 1) invalid string! at \"a\xC2\x80\""},
      {"\"\xE2\x82\"", "(line 1) invalid string! at \"\xC3\xA2\xC2\x82\""},
      {"'a:", "(line 1) invalid lit-word! at 'a:"},
      {":a:", "(line 1) invalid word! at :a:"},
      {"a,b", "(line 1) invalid word! at a,b"},
      {"a/b:/c", "(line 1) invalid path! at :/c"},
      {"a/", "(line 1) invalid path! at a/"},
      {"a/b/", "(line 1) invalid path! at /"},
      {"#(nothing)", "(line 1) invalid construction spec at #(nothing)"},
      {"#(s)", "(line 1) invalid construction spec at #(s)"},
      {"#(b)", "(line 1) invalid construction spec at #(b)"},
      {"#[a]", "(line 1) invalid map! at #[a]"},
      {"#{0F1}", "(line 1) invalid binary! at 1}"},
      {"#{0G}", "(line 1) invalid binary! at G}"},
      {"8#{00}", "(line 1) invalid binary! at 8#{00}"},
      {"2#{0101}", "(line 1) invalid binary! at }"},
      {"64#{QQ=}", "(line 1) invalid binary! at =}"},
      {"1.2.3.4.5.6.7.8.9.10.11.12.13", "(line 1) invalid tuple! at 1.2.3.4.5.6.7.8.9.10.11.12.13"},
      {"1.256.1", "(line 1) invalid tuple! at 1.256.1"},
      {"1.5x2", "(line 1) invalid pair! at 1.5x2"},
      {"1x99999999999", "(line 1) invalid pair! at 1x99999999999"},
      {"10:30:", "(line 1) invalid time! at 10:30:"},
      {"1:60.0", "(line 1) invalid time! at 1:60.0"},
      {"29-Feb-2021", "(line 1) invalid date! at 29-Feb-2021"},
      {"32-1-2020", "(line 1) invalid date! at 32-1-2020"},
      {"1-Foo-2020", "(line 1) invalid date! at 1-Foo-2020"},
      {"1-Jan-2020/24:00", "(line 1) invalid date! at 1-Jan-2020/24:00"},
      {"1-Jan-2020/10:00+1:10", "(line 1) invalid date! at 1-Jan-2020/10:00+1:10"},
      {"US$1", "(line 1) invalid money! at US$1"},
      {"XXX$1", "(line 1) invalid money! at XXX$1"},
      {"$1.123456", "(line 1) invalid money! at $1.123456"},
      {"$.5", "(line 1) invalid money! at $.5"},
      {"$123456789012345678", "(line 1) invalid money! at $123456789012345678"},
      {"#\"\"", "(line 1) invalid char! at #\"\""},
      {"#\"ab\"", "(line 1) invalid char! at #\"ab\""},
      {"%%{a}%b}%%", "(line 1) invalid string! at %%{a}%b}%%"},
      {"%{a}%%", "(line 1) invalid string! at %{a}%%"},
      {"%%{a}% b", "(line 1) invalid string! at %%{a}% b"},
      {"12,3", "(line 1) invalid point2D! at ,3"},
      {"(1, 2, 3, 4)", "(line 1) invalid point3D! at (1, 2, 3, 4)"},
      {"(1, a)", "(line 1) invalid float! at a)"},
      {"(ab , [1])", "(line 1) invalid point2D! at [1])"},
      {"(1, 2]", "(line 1) invalid point2D! at 1, 2]"},
      {"#", "(line 1) invalid issue! at #"},
      {"a<b", "(line 1) invalid tag! at <b"},
      {"%a\"", "(line 1) invalid file! at %a\""},
      {":a:b", "(line 1) invalid get-word! at :a:b"},
      {"a@b@c", "(line 1) invalid email! at a@b@c"},
      {"a\n\nb c]", "(line 3) missing [ at ]"},
      {"[\n\n", "(line 3) missing ] at ["},
      {"abcdefghijklmnopqrstuvwxyz0123456789 1a", "(line 1) invalid integer! at 1a"},
      {"\"0123456789012345678901234567890123456789", "(line 1) invalid string! at \"01234567890123456789012345678"},
  };
  // The whole message text must match exactly, including the line number and the near text.
  for (const ErrorCase& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

// The near text holds whole characters: one that begins within 30 bytes is
// taken whole.
TEST_F(Lexer, NearTextKeepsWholeCharacters) {
  // The quote plus 28 letters take 29 bytes. The first € begins at byte 30, inside the window, so
  // all three of its bytes are kept. The second € begins beyond the window and is dropped.
  std::string text = "\"" + std::string(28, 'a') + "€€\n";
  EXPECT_EQ(load_error(text), "(line 1) invalid string! at \"" + std::string(28, 'a') + "€");
}

}  // namespace
}  // namespace kiv::testing
