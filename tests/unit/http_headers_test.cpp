// The parser of response header lines into a map.
#include <gtest/gtest.h>

#include "runtime/io/http.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv {
namespace {

using HttpHeadersTest = testing::RuntimeTest;

TEST_F(HttpHeadersTest, LinesBecomeMapEntries) {
  struct Case {
    const char* text;
    const char* map;
  };
  const Case cases[] = {
      {"", "#[]"},
      {"A: 1\r\nB: two words\r\n\r\n", R"(#[A: "1" B: "two words"])"},
      // No blank after the colon: the value keeps its first character.
      {"A:value\r\n", R"(#[A: "value"])"},
      // An empty value stays empty and leaves the next line alone.
      {"A:\r\nB: 2\r\n", R"(#[A: "" B: "2"])"},
      {"A: \r\nB: 2\r\n", R"(#[A: "" B: "2"])"},
      // Colons inside the value are kept; blanks and tabs after the first
      // colon are skipped.
      {"Date: \tMon, 14 Dec 2026 10:11:12 GMT\r\n", R"(#[Date: "Mon, 14 Dec 2026 10:11:12 GMT"])"},
      // Bare LF line ends, and a last line without any.
      {"A: 1\nB: 2", R"(#[A: "1" B: "2"])"},
      // Repeated names gather their values in order, in any letter case.
      {"C: 1\r\nC: 2\r\nc: 3\r\n", R"(#[C: ["1" "2" "3"]])"},
      // Lines without a colon, or without a name, add nothing.
      {"junk\r\n: x\r\nA: 1\r\n", R"(#[A: "1"])"},
      // Bytes that are not UTF-8 do not stop the parse.
      {"A: \xff\r\n", "#[A: \"\xEF\xBF\xBD\"]"},
  };
  for (const Case& c : cases) {
    Cell* map = http::parse_response_headers(c.text);
    EXPECT_EQ(mold_flat(*map), c.map) << c.text;
  }
}

}  // namespace
}  // namespace kiv
