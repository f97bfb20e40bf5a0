// Console output as standard output sees it (UTF-8 pieces, line ends,
// numbers, the typed items of print-line) and the print-hook lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/console_out.h"

using namespace kiv;
using namespace kiv::console_out;

namespace {

// Points standard output at one end of a packet socket, so that every
// write() arrives at the other end as its own message: the pieces keep
// the boundaries the writer chose.
class StdoutCapture {
 public:
  // Flushes stdio first so text already buffered goes to the real standard output, not into the
  // capture. It then keeps a copy of descriptor 1 for restore() and makes the writing end fds_[0]
  // the new standard output. A failed socketpair ends the process, since no capture is possible
  // without it.
  StdoutCapture() {
    std::fflush(stdout);
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) std::abort();
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[0], STDOUT_FILENO);
  }
  // When finish() has already run, restore() does nothing here, so only the reading end is left to
  // close.
  ~StdoutCapture() {
    restore();
    close(fds_[1]);
  }
  // Puts standard output back and answers the pieces written meanwhile.
  std::vector<std::string> finish() {
    // Restoring first replaces descriptor 1 and closes fds_[0], so no writer is left and the
    // queued messages are all that remain to read.
    restore();
    std::vector<std::string> pieces;
    char buffer[8192];
    for (;;) {
      // With SOCK_SEQPACKET each recv answers exactly one message, that is one write() of the code
      // under test. MSG_DONTWAIT makes an empty queue answer -1 instead of blocking, which ends
      // the loop. A message longer than the 8192-byte buffer would come back cut to the buffer's
      // size.
      ssize_t n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      pieces.emplace_back(buffer, static_cast<size_t>(n));
    }
    return pieces;
  }
  // Joins the pieces for tests that check only the bytes, not where the writes split them.
  std::string text() {
    std::string all;
    for (const auto& piece : finish()) all += piece;
    return all;
  }

 private:
  void restore() {
    // saved_ is -1 once restored, which makes restore() safe to call from both finish() and the
    // destructor.
    if (saved_ < 0) return;
    // dup2 runs before saved_ is closed, since saved_ is the only remaining handle on the original
    // standard output.
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fds_[0]);
    saved_ = -1;
  }
  // fds_[0] is the end installed as standard output; fds_[1] is the end finish() reads from.
  int fds_[2];
  int saved_ = -1;
};

// Every call of the recording hooks, in order.
struct HookCall {
  // The template number N of the recording hook that ran, so a test can check which hooks ran and
  // in what order.
  int hook;
  // The text handed to a text hook; value hooks leave it empty.
  std::string text;
  int new_line;
  // The defaulted comparison lets EXPECT_EQ compare whole lists of calls.
  bool operator==(const HookCall&) const = default;
};
// Shared by every recording hook, because the hooks are plain function pointers with nowhere else
// to put their record; the fixture's SetUp empties it.
std::vector<HookCall> g_calls;

// Each N instantiates a separate function with its own address, so the hook lists can tell
// text_hook<1> from text_hook<2>, while adding text_hook<1> twice adds the same pointer twice.
template <int N>
void text_hook(const char* text, int32_t length, int new_line) {
  g_calls.push_back({N, std::string(text, static_cast<size_t>(length)), new_line});
}
template <int N>
void value_hook(const Cell*, int new_line) {
  g_calls.push_back({N, "", new_line});
}

std::vector<int> hooks_called() {
  std::vector<int> order;
  for (const auto& c : g_calls) order.push_back(c.hook);
  return order;
}

std::vector<int> run_text_hooks() {
  g_calls.clear();
  call_text_hooks("x", 1, 0);
  return hooks_called();
}

std::vector<int> run_value_hooks() {
  g_calls.clear();
  // A zero-filled Cell is enough, since value_hook never reads it; new-line is passed as 1 so a
  // test can check that the flag arrives unchanged.
  Cell text{};
  call_value_hooks(&text, 1);
  return hooks_called();
}

class ConsoleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from fresh hook lists, which the tests below show as empty with capacity
    // 5, and from a fresh console state, then empties the record.
    init_print_hooks();
    init();
    g_calls.clear();
  }
};

// [text] as little-endian units of [unit] bytes.
std::string encode(const std::u32string& text, int unit) {
  // Each code point contributes its low [unit] bytes, lowest first, and higher bytes are dropped.
  // For example U+20AC with unit 2 gives 0xAC then 0x20.
  std::string bytes;
  for (char32_t c : text)
    for (int i = 0; i < unit; ++i) bytes += static_cast<char>(static_cast<uint32_t>(c) >> (8 * i));
  return bytes;
}

// Builds the expected UTF-8 for one code point. For example U+00E9 is below 0x800 and so takes two
// bytes: 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 63) = 0xA9.
std::string utf8(char32_t c) {
  auto byte = [](uint32_t b) { return static_cast<char>(b); };
  uint32_t u = static_cast<uint32_t>(c);
  if (u < 0x80) return {byte(u)};
  if (u < 0x800) return {byte(0xC0 | u >> 6), byte(0x80 | (u & 63))};
  if (u < 0x10000) return {byte(0xE0 | u >> 12), byte(0x80 | (u >> 6 & 63)), byte(0x80 | (u & 63))};
  return {byte(0xF0 | u >> 18), byte(0x80 | (u >> 12 & 63)), byte(0x80 | (u >> 6 & 63)), byte(0x80 | (u & 63))};
}

// The writer flushes in pieces of at most 1024 bytes. Every piece but the last is over 1020 bytes,
// so at most three bytes are held back to keep a character whole.
TEST_F(ConsoleOut, RedirectedTextGoesOutInPiecesEndingOnCharacters) {
  // 3,000 bytes of UTF-8 made of characters of every length the unit can
  // hold, so the flush points fall inside multi-byte characters.
  struct Case {
    std::u32string pattern;
    int unit;
  } cases[] = {
      {U"a\u00E9", 1},         // 1 + 2 bytes
      {U"a\u00E9\u20AC", 2},   // 1 + 2 + 3 bytes
      {U"\U0001F600\u20AC", 4},  // 4 + 3 bytes
  };
  for (const auto& c : cases) {
    std::u32string text;
    std::string expected;
    // Repeats the pattern until the expected UTF-8 reaches 3,000 bytes, which with pieces of about
    // 1,024 bytes gives the three or more pieces checked below.
    while (expected.size() < 3000) {
      text += c.pattern;
      for (char32_t ch : c.pattern) expected += utf8(ch);
    }
    std::string bytes = encode(text, c.unit);
    StdoutCapture capture;
    write_redirected_text(bytes.data(), bytes.size(), c.unit, false);
    std::vector<std::string> pieces = capture.finish();

    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string& piece = pieces[i];
      EXPECT_LE(piece.size(), 1024u) << "unit " << c.unit;
      // The last piece holds whatever remains and may be short, so it is exempt from the lower
      // bound.
      if (i + 1 < pieces.size()) {
        EXPECT_GT(piece.size(), 1020u) << "unit " << c.unit;
      }
      // A piece that starts on a character boundary follows one that
      // ended on one.
      EXPECT_NE(static_cast<uint8_t>(piece[0]) & 0xC0, 0x80) << "unit " << c.unit << " piece " << i;
      joined += piece;
    }
    EXPECT_GE(pieces.size(), 3u);
    EXPECT_EQ(joined, expected) << "unit " << c.unit;
  }
}

// Each writer turns its units into UTF-8. Latin-1 byte 0xE9 becomes 0xC3 0xA9, and a 4-byte unit
// above U+FFFF becomes four bytes. The _line forms append a single LF. Bytes below 0x80, including
// 0x1B, pass through unchanged, and empty input writes nothing at all.
TEST_F(ConsoleOut, WritersEncodeUtf8AndEndLinesWithLf) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string output;
  } cases[] = {
      {"latin1", [] { print_latin1("caf\xE9", 4); }, "caf\xC3\xA9"},
      {"latin1 line", [] { print_latin1_line("ab", 2); }, "ab\n"},
      {"ucs2", [] { std::string t = encode(U"\u20AC1", 2); print_ucs2(t.data(), t.size()); }, "\xE2\x82\xAC" "1"},
      {"ucs2 line", [] { std::string t = encode(U"ab", 2); print_ucs2_line(t.data(), t.size()); }, "ab\n"},
      {"ucs4", [] { std::string t = encode(U"\U0001F600", 4); write_ucs4(t.data(), t.size()); }, "\xF0\x9F\x98\x80"},
      {"ucs4 line", [] { std::string t = encode(U"z", 4); print_ucs4_line(t.data(), t.size()); }, "z\n"},
      {"write_text line", [] { write_text("q", 1, 1, true); }, "q\n"},
      {"escapes pass through", [] { const char* t = "\x1b[1;31mred\x1b[0m"; print_latin1(t, std::strlen(t)); }, "\x1b[1;31mred\x1b[0m"},
      {"empty", [] { print_latin1("", 0); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so the output of one case cannot mix into the next.
    StdoutCapture capture;
    c.write();
    EXPECT_EQ(capture.text(), c.output) << c.name;
  }
  EXPECT_TRUE(g_calls.empty()) << "text writers call no hooks";
}

TEST_F(ConsoleOut, CodePointBeyondUnicodeRaisesAfterWritingTheTextBefore) {
  // "ab", then 0x110000, one past the highest Unicode code point 0x10FFFF, then "cd", all as
  // 4-byte units.
  std::string bad = encode(U"ab", 4) + encode(std::u32string(1, static_cast<char32_t>(0x110000)), 4) + encode(U"cd", 4);
  StdoutCapture capture;
  try {
    write_redirected_text(bad.data(), bad.size(), 4, true);
    ADD_FAILURE() << "no error raised";
  } catch (const KivError& e) {
    // The error carries the offending code point as its only argument.
    EXPECT_EQ(e.id, Err::script_invalid_char);
    ASSERT_EQ(e.argc, 1);
    EXPECT_EQ(e.args[0].data1, 0x110000u);
  }
  // The next writer starts with an empty buffer.
  print_latin1("ok", 2);
  EXPECT_EQ(capture.text(), "abok");
}

TEST_F(ConsoleOut, NumbersAreWrittenAndHandedToTextHooks) {
  add_print_hooks(nullptr, text_hook<1>);
  struct Case {
    std::function<void()> print;
    std::string text;
  } cases[] = {
      {[] { EXPECT_EQ(print_integer(-42), -42); }, "-42"},
      {[] { print_integer(INT32_MIN); }, "-2147483648"},
      {[] { EXPECT_EQ(print_byte_hex(0x0A), 0x0A); }, "0A"},
      {[] { EXPECT_EQ(print_hex(0xBEEFu), 0xBEEFu); }, "0000BEEF"},
      {[] { print_float(0.1); }, "0.1"},
      {[] { print_float(1.0 / 3); }, "0.3333333333333333"},
      {[] { print_float(1e300); }, "1e+300"},
      {[] { EXPECT_EQ(print_float32(0.1f), 0.1f); }, "0.1"},
      {[] { print_float32(1.0f / 3); }, "0.3333333"},
  };
  for (const auto& c : cases) {
    g_calls.clear();
    StdoutCapture capture;
    c.print();
    EXPECT_EQ(capture.text(), c.text);
    EXPECT_EQ(g_calls, (std::vector<HookCall>{{1, c.text, 0}}));
  }
}

// The C string's bytes are written without re-encoding: C3 A9 stays two bytes, whereas
// print_latin1 would turn each of them into two. The same pointer is answered.
TEST_F(ConsoleOut, CStringsAreWrittenUnchangedAndHandedToTextHooks) {
  add_print_hooks(nullptr, text_hook<1>);
  const char* s = "caf\xC3\xA9 \x1b[1m";
  StdoutCapture capture;
  EXPECT_EQ(print_c_string(s), s);
  EXPECT_EQ(capture.text(), s);
  EXPECT_EQ(g_calls, (std::vector<HookCall>{{1, s, 0}}));
}

TEST_F(ConsoleOut, PrintLineWritesItemsThenLf) {
  add_print_hooks(nullptr, text_hook<1>);
  StdoutCapture capture;
  // Items are written one after another with no separators: logic values as the words true and
  // false, the float 2.5f as 2.5, and hex_item(0xAB) as eight digits 000000AB. Only the one LF at
  // the end is added, and prin adds none.
  print_line({"n=", int32_t{5}, true, ' ', false, 'c', 1.5, 2.5f, PrintItem::hex_item(0xAB)});
  prin({"x"});
  std::string out = capture.text();
  EXPECT_EQ(out, "n=5true falsec1.52.5000000AB\nx");
  std::string hooked;
  for (const auto& c : g_calls) {
    EXPECT_EQ(c.new_line, 0);
    hooked += c.text;
  }
  EXPECT_EQ(hooked, out) << "every item reaches the text hooks";
}

TEST_F(ConsoleOut, IsConsoleFollowsStandardOutput) {
  // A pseudo-terminal serves as a standard output that is a terminal. The test is skipped where
  // none can be opened.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  // is_console reports on standard output as it was when init() last ran, so init() is called
  // after each redirection.
  dup2(slave, STDOUT_FILENO);
  init();
  bool on_terminal = is_console();
  // Standard output is put back before the expectation, so a failure message goes to the real
  // output.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(slave);
  close(master);
  EXPECT_TRUE(on_terminal);

  StdoutCapture capture;
  // A capture makes standard output a socket, which is not a terminal.
  init();
  bool on_socket = is_console();
  capture.finish();
  EXPECT_FALSE(on_socket);
}

TEST(ConsoleOutDeathTest, BadUnitEndsWith101) {
  // Unit 3 is not one of the widths the writers take, and the process ends with exit code 101. The
  // death test runs the call in a child process, so the exit does not end the suite.
  EXPECT_EXIT(write_text("abc", 3, 3, false), ::testing::ExitedWithCode(101), "");
}

// ---------------------------------------------------------------------------
// The hook lists

TEST_F(ConsoleOut, EmptyListsCallNothing) {
  EXPECT_TRUE(run_text_hooks().empty());
  EXPECT_TRUE(run_value_hooks().empty());
}

// Adding only value hooks leaves the text list alone, since a null text hook is not stored. The
// sixth entry doubles the capacity from 5 to 10 and keeps the order of addition.
TEST_F(ConsoleOut, SixthHookGrowsListKeepingOrder) {
  add_print_hooks(value_hook<1>, nullptr);
  add_print_hooks(value_hook<2>, nullptr);
  add_print_hooks(value_hook<3>, nullptr);
  add_print_hooks(value_hook<4>, nullptr);
  add_print_hooks(value_hook<5>, nullptr);
  EXPECT_EQ(value_hooks.capacity, 5);
  add_print_hooks(value_hook<6>, nullptr);
  EXPECT_EQ(value_hooks.count, 6);
  EXPECT_EQ(value_hooks.capacity, 10);
  EXPECT_EQ(text_hooks.count, 0);
  EXPECT_EQ(text_hooks.capacity, 5);
  EXPECT_EQ(run_value_hooks(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // The new-line flag given to call_value_hooks reaches the hook unchanged.
  EXPECT_EQ(g_calls[0].new_line, 1);
}

TEST_F(ConsoleOut, NullHooksAreSkipped) {
  add_print_hooks(nullptr, text_hook<1>);
  add_print_hooks(value_hook<2>, nullptr);
  // A null pointer in either argument is never stored, so this call changes neither list, and
  // removing nulls removes nothing.
  add_print_hooks(nullptr, nullptr);
  EXPECT_EQ(value_hooks.count, 1);
  EXPECT_EQ(text_hooks.count, 1);
  remove_print_hooks(nullptr, nullptr);
  EXPECT_EQ(run_text_hooks(), (std::vector<int>{1}));
  EXPECT_EQ(run_value_hooks(), (std::vector<int>{2}));
}

TEST_F(ConsoleOut, DuplicatesRunTwiceAndRemovalTakesTheFirst) {
  // The same pointer added twice is stored and called twice.
  add_print_hooks(nullptr, text_hook<1>);
  add_print_hooks(nullptr, text_hook<2>);
  add_print_hooks(nullptr, text_hook<1>);
  add_print_hooks(nullptr, text_hook<3>);
  EXPECT_EQ(run_text_hooks(), (std::vector<int>{1, 2, 1, 3}));
  // Removal takes out only the first match; the later text_hook<1> stays in its place.
  remove_print_hooks(nullptr, text_hook<1>);
  EXPECT_EQ(run_text_hooks(), (std::vector<int>{2, 1, 3}));
  // Removing a hook that is not in the list leaves the list as it was, and so does the single-list
  // form given null.
  remove_print_hooks(nullptr, text_hook<9>);  // never added
  remove_print_hook(nullptr, text_hooks);
  EXPECT_EQ(run_text_hooks(), (std::vector<int>{2, 1, 3}));
  // No growth happened with four entries, and removal does not change the capacity.
  EXPECT_EQ(text_hooks.capacity, 5);
}

TEST_F(ConsoleOut, RemovingFromBothListsAtOnce) {
  add_print_hooks(value_hook<1>, text_hook<2>);
  add_print_hooks(value_hook<3>, text_hook<4>);
  // Each argument is looked for only in its own list, so one call can take a value hook and an
  // unrelated text hook.
  remove_print_hooks(value_hook<1>, text_hook<4>);
  EXPECT_EQ(run_value_hooks(), (std::vector<int>{3}));
  EXPECT_EQ(run_text_hooks(), (std::vector<int>{2}));
}

// Hooks that change the lists while they are being called. A change takes
// effect from the next call; the running call sees the list as it was.
void adding_hook(const char* text, int32_t length, int new_line) {
  text_hook<10>(text, length, new_line);
  // Five more entries force the array to be replaced mid-dispatch.
  for (int i = 0; i < 5; ++i) add_print_hooks(nullptr, text_hook<11>);
}
void self_removing_hook(const char* text, int32_t length, int new_line) {
  text_hook<20>(text, length, new_line);
  // Takes itself out of the list during its own call.
  remove_print_hooks(nullptr, self_removing_hook);
}

TEST_F(ConsoleOut, HookAddingHooksDuringDispatch) {
  add_print_hooks(nullptr, adding_hook);
  add_print_hooks(nullptr, text_hook<1>);
  // The first dispatch runs only the two hooks present when it began, and text_hook<1> still runs
  // after the array was replaced under it. The five additions show up in the count and the doubled
  // capacity.
  EXPECT_EQ(run_text_hooks(), (std::vector<int>{10, 1}));
  EXPECT_EQ(text_hooks.count, 7);
  EXPECT_EQ(text_hooks.capacity, 10);
  remove_print_hooks(nullptr, adding_hook);
  // With adding_hook gone, the five additions run after text_hook<1> in the order they were added.
  EXPECT_EQ(run_text_hooks(), (std::vector<int>{1, 11, 11, 11, 11, 11}));
}

TEST_F(ConsoleOut, HookRemovingItselfDuringDispatch) {
  add_print_hooks(nullptr, self_removing_hook);
  add_print_hooks(nullptr, text_hook<1>);
  add_print_hooks(nullptr, text_hook<2>);
  // Removing the running hook does not make the dispatch skip the hooks after it.
  EXPECT_EQ(run_text_hooks(), (std::vector<int>{20, 1, 2}));
  // From the next dispatch on, the removed hook is gone.
  EXPECT_EQ(run_text_hooks(), (std::vector<int>{1, 2}));
}

}  // namespace
