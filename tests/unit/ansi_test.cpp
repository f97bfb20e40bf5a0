// The escape emulation: the control-sequence parser, SGR attributes,
// erasing, the screen buffer report and the console writer's flushing,
// all against the screen buffer model.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/startup/ansi.h"

using namespace kiv::ansi;

namespace {

// Forwards every flushed run to the screen and remembers its size.
struct RecordingSink : UnitSink {
  explicit RecordingSink(ScreenBuffer& s) : screen(s) {}
  void write_units(const char16_t* units, size_t count) override {
    flushes.push_back(count);
    text.append(units, count);
    screen.write_units(units, count);
  }
  ScreenBuffer& screen;
  std::vector<size_t> flushes;
  std::u16string text;
};

// [text] as little-endian units of [unit] bytes.
std::vector<uint8_t> encode(std::u32string_view text, int unit) {
  std::vector<uint8_t> bytes;
  for (char32_t c : text)
    for (int i = 0; i < unit; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(c) >> (8 * i)));
  return bytes;
}

std::u32string widen(std::string_view s) {
  std::u32string out;
  for (char c : s) out += static_cast<char32_t>(static_cast<uint8_t>(c));
  return out;
}

class AnsiTest : public ::testing::Test {
 protected:
  void write(std::string_view text, bool new_line = false) {
    writer.write_text(text.data(), text.size(), 1, new_line);
  }
  void write(std::u32string_view text, int unit, bool new_line = false) {
    std::vector<uint8_t> bytes = encode(text, unit);
    writer.write_text(bytes.data(), bytes.size(), unit, new_line);
  }

  ScreenBuffer screen{80, 25, 0x07};
  RecordingSink sink{screen};
  ConsoleWriter writer{screen, sink};
};

TEST_F(AnsiTest, CursorSequences) {
  struct Case {
    const char* text;
    Coord from;
    Coord to;
  } cases[] = {
      {"\x1b[5;10H", {0, 0}, {5, 10}},  // column first, both from 0
      {"\x1b[5;10f", {0, 0}, {5, 10}},
      {"\x1b[H", {7, 3}, {0, 0}},
      {"\x1b[f", {7, 3}, {0, 0}},
      {"\x1b[3A", {4, 1}, {4, 0}},      // not above row 0
      {"\x1b[2A", {4, 5}, {4, 3}},
      {"\x1b[999C", {4, 5}, {79, 5}},   // not past the last column
      {"\x1b[999B", {4, 5}, {4, 24}},   // not below the last row
      {"\x1b[3D", {2, 5}, {0, 5}},
      {"\x1b[2C", {1, 1}, {3, 1}},
      {"\x1b[65536C", {1, 1}, {2, 1}},  // numbers run modulo 65,535
      {"\x1b[65535C", {1, 1}, {1, 1}},
      {"\x1b[0A", {4, 5}, {4, 5}},
      // Sequences that apply nothing.
      {"\x1b[12H", {7, 3}, {7, 3}},     // one number
      {"\x1b[A", {4, 5}, {4, 5}},       // no count
      {"\x1b[;B", {4, 5}, {4, 5}},
      {"\x1b[90;2H", {7, 3}, {7, 3}},   // outside the buffer: refused
      {"\x1b[Z", {7, 3}, {7, 3}},
      // Saving and restoring.
      {"\x1b[u", {7, 3}, {0, 0}},       // nothing saved yet
      {"\x1b[s\x1b[10;10H\x1b[u", {3, 4}, {3, 4}},
  };
  for (const auto& c : cases) {
    ScreenBuffer s(80, 25);
    RecordingSink out(s);
    ConsoleWriter w(s, out);
    s.set_cursor(c.from);
    w.write_text(c.text, std::string_view(c.text).size(), 1, false);
    EXPECT_EQ(s.cursor(), c.to) << c.text + 1;
    EXPECT_TRUE(out.text.empty()) << c.text + 1;
  }
}

TEST_F(AnsiTest, SgrSequences) {
  struct Case {
    uint16_t attribute;
    const char* text;
    uint16_t result;
  } cases[] = {
      {0x07, "\x1b[1;31m", 0x8C},      // 1 gives 0x8F, 31 keeps 0x88 and adds red
      {0x07, "\x1b[5m", 0x05},         // an unknown code becomes the attribute
      {0x1E, "\x1b[0m", 0x07},         // the default attribute
      {0x07, "\x1b[4m", 0x8007},
      {0x8017, "\x1b[7m", 0x71},       // swapped; the underscore is dropped
      {0x801F, "\x1b[32m", 0x1A},      // keeps intensity and background
      {0x8087, "\x1b[44m", 0x97},      // keeps foreground and background intensity
      {0x10, "\x1b[39m", 0x18},
      {0x01, "\x1b[49m", 0x81},
      {0x07, "\x1b[1;31;44m", 0x9C},   // any number of codes in one list
      {0x07, "\x1b[30;40;0;35m", 0x05},
      {0x1E, "\x1b[65535m", 0x07},     // 65,535 wraps to 0
      {0x07, "\x1b[65536m", 0x8F},
      // Sequences that apply nothing.
      {0x07, "\x1b[m", 0x07},
      {0x07, "\x1b[1;m", 0x07},
      {0x07, "\x1b[1;31;m", 0x07},
      {0x07, "\x1b[1;31;H", 0x07},
  };
  for (const auto& c : cases) {
    ScreenBuffer s(80, 25, 0x07);
    RecordingSink out(s);
    ConsoleWriter w(s, out);
    s.set_attribute(c.attribute);
    w.write_text(c.text, std::string_view(c.text).size(), 1, false);
    EXPECT_EQ(s.attribute(), c.result) << c.text + 1;
  }
}

TEST(Sgr, ColoursFollowAnsiOrder) {
  // ANSI black, red, green, yellow, blue, magenta, cyan, white.
  const uint16_t console[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (uint32_t n = 0; n < 8; ++n) {
    EXPECT_EQ(sgr_to_attribute(0, 30 + n, 0), console[n]) << n;
    EXPECT_EQ(sgr_to_attribute(0, 40 + n, 0), console[n] << 4) << n;
  }
}

TEST(Erase, EachModeFillsItsCells) {
  // A 10 x 4 buffer full of "x" in 0x1F, cursor at column 5, row 2.
  // Expected rows: "x" kept, " " erased to the default attribute 0x07.
  const char* all_x[4] = {"xxxxxxxxxx", "xxxxxxxxxx", "xxxxxxxxxx", "xxxxxxxxxx"};
  struct Case {
    const char* text;
    const char* rows[4];
    Coord cursor;
  } cases[] = {
      {"\x1b[J", {"xxxxxxxxxx", "xxxxxxxxxx", "          ", "          "}, {5, 2}},
      {"\x1b[1J", {"          ", "          ", "xxxxxxxxxx", "xxxxxxxxxx"}, {5, 2}},
      {"\x1b[2J", {"          ", "          ", "          ", "          "}, {0, 0}},
      {"\x1b[2K", {"xxxxxxxxxx", "xxxxxxxxxx", "          ", "xxxxxxxxxx"}, {0, 2}},
      {"\x1b[K", {"xxxxxxxxxx", "xxxxxxxxxx", "xxxxx     ", "xxxxxxxxxx"}, {5, 2}},
      {"\x1b[1K", {"xxxxxxxxxx", "xxxxxxxxxx", "     xxxxx", "xxxxxxxxxx"}, {0, 2}},
      // An explicit 0, and numbers without an erase meaning, erase nothing.
      {"\x1b[0J", {all_x[0], all_x[1], all_x[2], all_x[3]}, {5, 2}},
      {"\x1b[0K", {all_x[0], all_x[1], all_x[2], all_x[3]}, {5, 2}},
      {"\x1b[3J", {all_x[0], all_x[1], all_x[2], all_x[3]}, {5, 2}},
  };
  for (const auto& c : cases) {
    ScreenBuffer s(10, 4, 0x07);
    s.fill_units(u'x', 40, {0, 0});
    s.fill_attributes(0x1F, 40, {0, 0});
    s.set_cursor({5, 2});
    ConsoleWriter w(s, s);
    w.write_text(c.text, std::string_view(c.text).size(), 1, false);
    for (int32_t row = 0; row < 4; ++row) {
      for (int32_t column = 0; column < 10; ++column) {
        const bool kept = c.rows[row][column] == 'x';
        const ScreenCell& cell = s.at({column, row});
        EXPECT_EQ(cell, (ScreenCell{kept ? u'x' : u' ', static_cast<uint16_t>(kept ? 0x1F : 0x07)}))
            << c.text + 1 << " at " << column << "," << row;
      }
    }
    EXPECT_EQ(s.cursor(), c.cursor) << c.text + 1;
  }
}

TEST(EraseDeathTest, ModeOutsideRangeEndsWith101) {
  ScreenBuffer s(10, 4);
  EXPECT_EXIT(erase(s, 6), ::testing::ExitedWithCode(101), "");
}

TEST(WriterDeathTest, BadUnitEndsWith101) {
  ScreenBuffer s(10, 4);
  ConsoleWriter w(s, s);
  EXPECT_EXIT(w.write_text("abc", 3, 3, false), ::testing::ExitedWithCode(101), "");
}

TEST_F(AnsiTest, ReportEndsAtQuestionMark) {
  std::vector<std::string> lines;
  ConsoleWriter reporting(screen, sink, [](void* ctx, const char* line) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(line);
  }, &lines);
  screen.set_cursor({3, 4});
  screen.set_attribute(0x1E);
  screen.set_window(0, 5, 79, 20);
  screen.set_max_window(100, 50);
  std::string_view text = "\x1b[?25l";
  reporting.write_text(text.data(), text.size(), 1, false);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Screen buffer info:",
                       "   size______ 80x25",
                       "   cursor____ 3x4",
                       "   attribute_ 0000001E 00000007",
                       "   left______ 0 top: 5",
                       "   right_____ 79 bottom: 20",
                       "   max_______ 100x50",
                   }));
  EXPECT_EQ(sink.text, u"25l");
}

TEST_F(AnsiTest, ReportWithoutCallbackGoesToTheScreen) {
  write("\x1b[?");
  EXPECT_EQ(screen.row_text(0), u"Screen buffer info:");
  EXPECT_EQ(screen.row_text(1), u"   size______ 80x25");
  EXPECT_EQ(screen.row_text(6), u"   max_______ 80x25");
  EXPECT_EQ(screen.cursor(), (Coord{0, 7}));
}

TEST_F(AnsiTest, FlushSizes) {
  struct Case {
    std::u32string text;
    int unit;
    bool new_line;
    std::vector<size_t> flushes;
  } cases[] = {
      {std::u32string(1000, U'a'), 2, false, {510, 490}},
      {std::u32string(1000, U'a'), 1, true, {510, 492}},  // CR LF join the last run
      {std::u32string(509, U'a'), 2, true, {511}},
      {std::u32string(510, U'a'), 2, true, {510, 2}},
      {U"abc\x1b[5mdef", 2, false, {3, 3}},              // flushed before the sequence
      {U"\x1b[5mdef", 1, false, {3}},
      {U"a\x1bxb", 2, false, {1, 3}},  // any ESC flushes, even one not followed by "["
      {U"", 1, false, {}},
      {U"", 1, true, {2}},
  };
  for (const auto& c : cases) {
    ScreenBuffer s(80, 25);
    RecordingSink out(s);
    ConsoleWriter w(s, out);
    std::vector<uint8_t> bytes = encode(c.text, c.unit);
    w.write_text(bytes.data(), bytes.size(), c.unit, c.new_line);
    EXPECT_EQ(out.flushes, c.flushes) << c.text.size() << " units of " << c.unit;
  }
}

TEST_F(AnsiTest, OrdinaryEscIsPrintedAndScanningGoesOn) {
  write("a\x1bx\x1b[31mb");
  EXPECT_EQ(sink.text, u"a\x1bxb");
  EXPECT_EQ(screen.at({3, 0}), (ScreenCell{u'b', 0x04}));
}

TEST_F(AnsiTest, NewLineIsCrLf) {
  write("ab", true);
  EXPECT_EQ(sink.text, u"ab\r\n");
  EXPECT_EQ(screen.cursor(), (Coord{0, 1}));
}

TEST(Parser, TruncatedSequencesConsumeTheRest) {
  struct Case {
    const char* text;
    size_t consumed;
  } cases[] = {
      {"\x1b", 0},        // no "[" to be had: not a sequence
      {"\x1b[", 2},
      {"\x1b[12", 4},
      {"\x1b[1;3", 5},
      {"\x1b[1;31", 6},
      {"\x1b[1;31;", 7},
      {"\x1b[1;31;4", 8},
  };
  for (int unit : {1, 2, 4}) {
    for (const auto& c : cases) {
      ScreenBuffer s(80, 25, 0x07);
      s.set_cursor({4, 5});
      ConsoleWriter w(s, s);
      // The text is exactly as long as the sequence: nothing follows it.
      std::vector<uint8_t> bytes = encode(widen(c.text), unit);
      EXPECT_EQ(w.parse_escape(bytes.data(), bytes.size(), unit), c.consumed * unit) << c.text + 1 << " unit " << unit;
      EXPECT_EQ(s.attribute(), 0x07) << c.text + 1;
      EXPECT_EQ(s.cursor(), (Coord{4, 5})) << c.text + 1;
    }
  }
}

TEST_F(AnsiTest, TruncatedSequenceAtEndOfText) {
  write("ab\x1b[1;31");
  EXPECT_EQ(sink.text, u"ab");
  EXPECT_EQ(screen.attribute(), 0x07);
  write("cd\x1b");
  EXPECT_EQ(sink.text, u"abcd\x1b");
}

TEST(Parser, ConsumedCountsIncludeTheFinalCharacter) {
  struct Case {
    const char* text;
    size_t consumed;
  } cases[] = {
      {"\x1b[5;10Hxyz", 7},
      {"\x1b[1;31;44mxyz", 10},
      {"\x1b[?25l", 3},
      {"\x1b[Zxyz", 3},
      {"\x1bxyz", 0},
  };
  for (int unit : {1, 2, 4}) {
    for (const auto& c : cases) {
      ScreenBuffer s(80, 25);
      ConsoleWriter w(s, s, [](void*, const char*) {});
      std::vector<uint8_t> bytes = encode(widen(c.text), unit);
      EXPECT_EQ(w.parse_escape(bytes.data(), bytes.size(), unit), c.consumed * unit) << c.text + 1 << " unit " << unit;
    }
  }
}

TEST_F(AnsiTest, AllUnitsActAlike) {
  for (int unit : {1, 2, 4}) {
    ScreenBuffer s(80, 25, 0x07);
    RecordingSink out(s);
    ConsoleWriter w(s, out);
    std::vector<uint8_t> bytes = encode(U"hi\x1b[1;31m!\x1b[2;3H", unit);
    w.write_text(bytes.data(), bytes.size(), unit, false);
    EXPECT_EQ(out.text, u"hi!") << unit;
    EXPECT_EQ(s.at({2, 0}), (ScreenCell{u'!', 0x8C})) << unit;
    EXPECT_EQ(s.cursor(), (Coord{2, 3})) << unit;
  }
}

TEST_F(AnsiTest, WideUnitsCompareLowByteOnlyInsideSequences) {
  // The ESC itself must be the whole unit 0x1B; after it only the low
  // eight bits of each unit count, so U+015B reads as "[" and U+0131 as "1".
  write(U"\x011B[5m", 2);
  EXPECT_EQ(screen.attribute(), 0x07);
  write(U"\x1b\x015B\x0131m", 2);
  EXPECT_EQ(screen.attribute(), 0x8F);
}

TEST_F(AnsiTest, UcsFourBeyondFirstPlaneIsASurrogatePair) {
  write(U"\U0001F600", 4);
  EXPECT_EQ(sink.text, u"\U0001F600");
}

TEST(ScreenModel, WrapsAtLineEndAndScrollsAtBottom) {
  ScreenBuffer s(3, 2, 0x07);
  std::u16string text = u"abcd";
  s.write_units(text.data(), text.size());
  EXPECT_EQ(s.row_text(0), u"abc");
  EXPECT_EQ(s.row_text(1), u"d");
  EXPECT_EQ(s.cursor(), (Coord{1, 1}));
  text = u"\r\nxy";
  s.write_units(text.data(), text.size());
  EXPECT_EQ(s.row_text(0), u"d");
  EXPECT_EQ(s.row_text(1), u"xy");
  EXPECT_EQ(s.cursor(), (Coord{2, 1}));
}

}  // namespace
