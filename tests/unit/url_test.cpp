// url!: the escape tables, percent decoding and encoding, mold, building a
// url from a block, the path step, and the dispatch of read and write to
// HTTP (scheme http or https only) or to a port.
#include "runtime/datatypes/url.h"

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/core/datatype.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/issue.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;
using namespace kiv::testing;
using kiv::cells::make_integer;

namespace {

class UrlTest : public kiv::testing::RuntimeTest {
 protected:
  // Start-up installs the real HTTP service: these tests put their own.
  void SetUp() override {
    RuntimeTest::SetUp();
    // The base set-up runs first, so the hooks it leaves are then replaced by empty ones and each
    // test starts with no HTTP service and no URL parser.
    url::hooks = url::Hooks{};
  }
  void TearDown() override {
    // Cleared again before the base tear-down so that a fake hook set by one test, such as
    // fake_http or a parse_url lambda, cannot reach the next test.
    url::hooks = url::Hooks{};
    RuntimeTest::TearDown();
  }
};

Cell w(const char* name) { return word::load(name); }

// Builds an issue! cell in place; the block specs below use it as the "#fragment" part of a url.
Cell issue_of(const char* name) {
  Cell c;
  issue::init_cell(&c, name);
  return c;
}

// Decodes into a new string pushed on the stack and gives the result back as UTF-8, so cases can
// be written as plain C strings.
std::string decoded(const char* utf8) {
  Cell source = make_text(utf8);
  Cell* target = string::push_new(16);
  url::percent_decode(&source, target);
  return string::to_utf8(*target);
}

// The source type lets the same text be encoded as a string! or a url!, and the table picks which
// characters are escaped.
std::string encoded(const char* utf8, TypeId type, uint8_t table) {
  Cell source = make_text(utf8, type);
  Cell* target = string::push_new(16);
  url::percent_encode(&source, target, table);
  return string::to_utf8(*target);
}

// Calls url!'s eval-path action directly, with the element pushed on the stack first; a non-null
// value makes the step a set, which url! refuses.
Cell* step(Cell* parent, Cell element, Cell* value = nullptr) {
  Cell* e = stack::push(element);
  return datatype::action<A_eval_path>(T_url)(parent, e, value, nullptr, nullptr, nullptr, 0, false, false, true,
                                              false);
}

// What the HTTP service was asked.
struct Request {
  // Counts calls into the fake so a test can show that a read on a scheme other than http or https
  // never reached the HTTP service.
  int calls = 0;
  uint32_t method = 0;
  bool headers = false;
  TypeId body = kTypeNone;
  // Handed back by the fake; left as none, the read and write actions report access_no_connect.
  Cell answer = cells::none_value;
} request;

// Records the method symbol, whether the headers were a block, and the body's type (kTypeNone when
// no body was passed), then returns the shared answer cell.
Cell* fake_http(uint32_t method, Cell*, Cell* headers, Cell* body, bool, bool, bool) {
  ++request.calls;
  request.method = method;
  request.headers = headers && has_type(*headers, T_block);
  request.body = body ? type_of(*body) : kTypeNone;
  return &request.answer;
}

}  // namespace

// Sorts every action from 1 to kActionCount into one of three groups: url! defines its own, url!
// leaves the slot empty, or url! shares the slot string! has.
TEST_F(UrlTest, Registration) {
  std::initializer_list<int> own = {A_make, A_to, A_mold, A_eval_path, A_open, A_read, A_write};
  std::initializer_list<int> unsupported = {A_random, A_reflect, A_set_path, A_put,    A_sort,   A_trim,
                                            A_create, A_close,   A_delete_,  A_open_q, A_query,  A_rename,
                                            A_update, A_absolute, A_add,     A_xor_t,  A_even_q, A_round};
  for (int a = 1; a <= kActionCount; ++a) {
    void* slot = datatype::action_slot(T_url, a);
    if (std::find(own.begin(), own.end(), a) != own.end()) {
      EXPECT_NE(slot, nullptr) << a;
    } else if (std::find(unsupported.begin(), unsupported.end(), a) != unsupported.end()) {
      EXPECT_EQ(slot, nullptr) << a;
    } else {
      EXPECT_EQ(slot, datatype::action_slot(T_string, a)) << a;
    }
  }
}

// An escape is '%' and exactly two hex digits in either case; a short input, a missing '%' or any
// non-hex byte fails and leaves the output unchecked.
TEST_F(UrlTest, DecodeEscape) {
  struct Case {
    const char* bytes;
    bool ok;
    uint8_t byte;
  } cases[] = {
      {"%20", true, 0x20}, {"%c3", true, 0xC3}, {"%Ff", true, 0xFF}, {"%2", false, 0},
      {"%zz", false, 0},   {"x20", false, 0},   {"%", false, 0},     {"%\xB2\xB3", false, 0},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes);
    uint8_t out = 0;
    // The end pointer comes from the C string's length, so "%2" and "%" show that decode_escape
    // never reads past the end it is given.
    EXPECT_EQ(url::decode_escape(p, p + std::char_traits<char>::length(c.bytes), &out), c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_EQ(out, c.byte) << c.bytes;
    }
  }
}

// Escaped bytes that form a whole UTF-8 sequence become that character, a lone byte is taken as
// its own code, and a malformed escape, or a lead byte whose continuation never comes, is copied
// through as text.
TEST_F(UrlTest, PercentDecode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%E2%82%AC!", "\xE2\x82\xAC!"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%A9", "\xC2\xA9"},  // a lone byte gives the character of that code
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%C3", "%C3"},  // an escape missing from the sequence: kept as text
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.in), c.out) << c.in;
  // A lead byte followed by an escape that is not a continuation byte is an error, not kept text.
  EXPECT_EQ(error_of([] { decoded("%C3%41"); }), Err::access_invalid_utf8);
  // This sequence encodes a surrogate, which the decoder rejects as invalid UTF-8.
  EXPECT_EQ(error_of([] { decoded("%ED%A0%80"); }), Err::access_invalid_utf8);
}

// The strict table escapes the URL delimiters space, '&', '?' and '='; the url table keeps ':',
// '/', '?', '=', '&' and parentheses but escapes '%', the listed punctuation, 0x7F and every byte
// of a non-ASCII character, each as '%' and two upper-case hex digits.
TEST_F(UrlTest, PercentEncodeByTable) {
  struct Case {
    const char* in;
    TypeId type;
    uint8_t table;
    const char* out;
  } cases[] = {
      {"a b&c", T_string, url::kStrictTable, "a%20b%26c"},
      {"http://h/a b", T_url, url::kUrlTable, "http://h/a%20b"},
      {"q?x=1&y=(2)", T_url, url::kUrlTable, "q?x=1&y=(2)"},
      {"q?x=1", T_string, url::kStrictTable, "q%3Fx%3D1"},
      {"-._~", T_string, url::kStrictTable, "-._~"},
      {"%;<>[\\]^`{|}\"", T_url, url::kUrlTable, "%25%3B%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%22"},
      {"\xC3\xA9", T_url, url::kUrlTable, "%C3%A9"},
      {"\x7F", T_url, url::kUrlTable, "%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.in, c.type, c.table), c.out) << c.in;
}

// Mold writes the url with the url table's escapes, while form gives the stored text unchanged; an
// empty url molds to empty text.
TEST_F(UrlTest, MoldEscapesAndFormDoesNot) {
  struct Case {
    const char* text;
    const char* mold;
  } cases[] = {
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/\xC3\xA9", "http://h/%C3%A9"},
      {"http://h/a%b", "http://h/a%25b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mold(make_text(c.text, T_url)), c.mold);
    EXPECT_EQ(form(make_text(c.text, T_url)), c.text);
  }
  EXPECT_EQ(mold(make_text("http://h/a b", T_url), false, 10), "http://h/a");
  Cell* buffer = string::push_new(16);
  Cell u = make_text("a b", T_url);
  // The action returns the limit left over: "a b" molds to the five characters "a%20b", so 100
  // becomes 95.
  EXPECT_EQ(datatype::action<A_mold>(T_url)(&u, buffer, false, false, false, nullptr, 100, 0), 95);
  Cell part = make_integer(2);
  EXPECT_EQ(datatype::action<A_mold>(T_url)(&u, buffer, false, false, false, &part, 2, 0), -2)
      << "molding stops once the limit is reached";
}

// From a block, the first word is the scheme, the next the host, an integer the ":port", later
// words and text the path segments joined by "/" and an issue the "#fragment"; text segments are
// not escaped, and "to" and "make" give the same url.
TEST_F(UrlTest, BuiltFromABlock) {
  struct Case {
    Cell spec;
    const char* url;
  } cases[] = {
      {make_block({w("http"), w("h"), make_integer(8080), w("a"), w("b")}), "http://h:8080/a/b"},
      {make_block({w("http"), w("h"), w("page"), issue_of("top")}), "http://h/page#top"},
      {make_block({w("ftp"), w("h")}), "ftp://h"},
      {make_block({w("http")}), "http://"},
      {make_block({w("http"), w("h"), make_integer(80)}), "http://h:80"},
      {make_block({w("http"), w("h"), make_text("a b")}), "http://h/a b"},
  };
  for (const auto& c : cases) {
    for (bool make : {false, true}) {
      Cell r = converted(T_url, c.spec, make);
      EXPECT_EQ(type_of(r), T_url);
      EXPECT_EQ(string::to_utf8(r), c.url);
    }
  }
  // An empty block has no scheme, so both conversions fail.
  EXPECT_EQ(error_of([] { converted(T_url, make_block({}), false); }), Err::script_bad_to_arg);
  EXPECT_EQ(error_of([] { converted(T_url, make_block({}), true); }), Err::script_bad_to_arg);
  // Other specs, and file!, take string!'s conversions.
  Cell from_text = converted(T_url, make_text("http://x"), false);
  EXPECT_EQ(type_of(from_text), T_url);
  EXPECT_EQ(string::to_utf8(from_text), "http://x");
  // file! keeps string!'s block conversion, which joins the parts with no slash: [a b] gives "ab".
  Cell file = converted(T_file, make_block({w("a"), w("b")}), false);
  EXPECT_EQ(type_of(file), T_file);
  EXPECT_EQ(string::to_utf8(file), "ab");
}

// A step joins parent and element with exactly one slash whether the parent ends with one, the
// element starts with one, or neither does; an empty file! parent still gains the slash.
TEST_F(UrlTest, PathStepJoinsWithOneSlash) {
  struct Case {
    const char* parent;
    TypeId type;
    Cell element;
    const char* result;
  } cases[] = {
      {"http://h/", T_url, w("a"), "http://h/a"},
      {"http://h", T_url, w("a"), "http://h/a"},
      {"http://h/", T_url, make_text("/a", T_file), "http://h/a"},
      {"http://h", T_url, make_text("/a", T_file), "http://h/a"},
      {"http://h/x", T_url, make_integer(2), "http://h/x/2"},
      {"dir", T_file, w("sub"), "dir/sub"},
      {"", T_file, w("sub"), "/sub"},
  };
  for (const auto& c : cases) {
    Cell parent = make_text(c.parent, c.type);
    Cell* r = step(&parent, c.element);
    EXPECT_EQ(type_of(*r), c.type) << c.parent;
    EXPECT_EQ(string::to_utf8(*r), c.result) << c.parent;
    // The step builds a new value of the parent's type; the parent text stays as it was.
    EXPECT_EQ(string::to_utf8(parent), c.parent) << "the parent is not changed";
  }
  Cell parent = make_text("http://h", T_url);
  Cell value = make_text("x");
  EXPECT_EQ(error_of([&] { step(&parent, w("a"), &value); }), Err::script_bad_path_set);
}

// The scheme must be exactly http or https, in any mix of case, and text with no scheme part
// counts as not HTTP.
TEST_F(UrlTest, OnlyTheHttpSchemesGoToHttp) {
  struct Case {
    const char* url;
    bool http;
  } cases[] = {
      {"http://h", true},     {"https://h/a", true}, {"HTTP://h", true},   {"Https://h", true},
      {"httpx://h", false},   {"http-alt://h", false}, {"httpss://h", false}, {"ftp://h", false},
      {"http", false},        {"", false},           {"mailto:http", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url::is_http(make_text(c.url, T_url)), c.http) << c.url;
}

TEST_F(UrlTest, ReadDispatch) {
  auto read = datatype::action<A_read>(T_url);
  Cell u = make_text("http://h/", T_url);
  Cell part = make_integer(1);
  // Giving either of the second and third arguments is not supported on this path.
  EXPECT_EQ(error_of([&] { read(&u, nullptr, &part, false, false, false, nullptr); }), Err::internal_not_done);
  EXPECT_EQ(error_of([&] { read(&u, &part, nullptr, false, false, false, nullptr); }), Err::internal_not_done);
  EXPECT_EQ(error_of([&] { read(&u, nullptr, nullptr, false, false, false, nullptr); }), Err::internal_not_done)
      << "no HTTP service installed";

  url::hooks.request_http = fake_http;
  request = {};
  // With the fake installed but still answering none, the read reports no connection; that is the
  // first of two calls into the fake.
  EXPECT_EQ(error_of([&] { read(&u, nullptr, nullptr, false, false, false, nullptr); }), Err::access_no_connect);
  request.answer = make_text("page");
  Cell* r = read(&u, nullptr, nullptr, false, false, false, nullptr);
  EXPECT_EQ(string::to_utf8(*r), "page");
  // A plain read asks the service for the get method.
  EXPECT_EQ(request.method, symbol::resolve(symbol::make("get")));
  EXPECT_EQ(request.calls, 2);

  // Another scheme, even one whose name starts with http, goes to a port.
  Cell other = make_text("httpx://h/", T_url);
  // A non-HTTP scheme goes to the port path, which fails as not done without a parse_url hook and
  // never touches the HTTP fake, as the unchanged count shows.
  EXPECT_EQ(error_of([&] { read(&other, nullptr, nullptr, false, false, false, nullptr); }), Err::internal_not_done);
  EXPECT_EQ(request.calls, 2);
  // A parser that answers none makes both read and open reject the url as an invalid argument.
  url::hooks.parse_url = [](Cell*) { return const_cast<Cell*>(&cells::none_value); };
  EXPECT_EQ(error_of([&] { read(&other, nullptr, nullptr, false, false, false, nullptr); }), Err::script_invalid_arg);
  EXPECT_EQ(error_of([&] { datatype::action<A_open>(T_url)(&other, false, true, false, false, nullptr); }),
            Err::script_invalid_arg);
}

// Text data is sent as a post body; a block is read as a method word, then an optional headers
// block, then an optional text body, and an empty block becomes a get whose body is the block
// itself.
TEST_F(UrlTest, WriteBuildsTheRequest) {
  auto write = datatype::action<A_write>(T_url);
  url::hooks.request_http = fake_http;
  Cell u = make_text("https://h/api", T_url);
  Cell headers = make_block({w("Accept"), make_text("x")});
  struct Case {
    const char* what;
    Cell data;
    const char* method;
    bool headers;
    TypeId body;
  } cases[] = {
      {"string body", make_text("hello"), "post", false, T_string},
      {"block request", make_block({w("put"), headers, make_text("hello")}), "put", true, T_string},
      {"method alone", make_block({w("delete")}), "delete", false, kTypeNone},
      {"method and headers", make_block({w("get"), headers}), "get", true, kTypeNone},
      {"empty block", make_block({}), "get", false, T_block},
  };
  for (const auto& c : cases) {
    request = {};
    request.answer = make_text("ok");
    Cell data = c.data;
    write(&u, &data, false, false, false, false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(request.calls, 1) << c.what;
    EXPECT_EQ(request.method, symbol::resolve(symbol::make(c.method))) << c.what;
    EXPECT_EQ(request.headers, c.headers) << c.what;
    EXPECT_EQ(request.body, c.body) << c.what;
  }
  struct Bad {
    const char* what;
    Cell data;
    Err err;
  } bad[] = {
      {"method not a word", make_block({make_text("put")}), Err::script_invalid_arg},
      {"headers not a block", make_block({w("put"), make_text("x")}), Err::script_invalid_arg},
      {"body of another type", make_block({w("put"), headers, make_integer(1)}), Err::script_invalid_arg},
      {"data of another type", make_integer(1), Err::script_invalid_arg},
  };
  for (const auto& c : bad) {
    Cell data = c.data;
    EXPECT_EQ(error_of([&] { write(&u, &data, false, false, false, false, nullptr, nullptr, nullptr, nullptr); }),
              c.err)
        << c.what;
  }
  Cell data = make_text("x");
  // Any value in this argument, here a block naming read, makes the write unsupported.
  Cell allow = make_block({w("read")});
  EXPECT_EQ(error_of([&] { write(&u, &data, false, false, false, false, nullptr, nullptr, &allow, nullptr); }),
            Err::internal_not_done);
  // Resetting the record leaves the answer none, so the write that still reaches the fake reports
  // no connection.
  request = {};
  EXPECT_EQ(error_of([&] { write(&u, &data, false, false, false, false, nullptr, nullptr, nullptr, nullptr); }),
            Err::access_no_connect);
}

// decode_to_result writes into the frame's result, so the test opens a native frame and pushes a
// slot first; the length drops the array's terminating zero.
TEST_F(UrlTest, DecodeToResult) {
  stack::NativeFrame frame;
  stack::push(cells::none_value);
  const char bytes[] = "a%20%C3%A9";
  url::decode_to_result(reinterpret_cast<const uint8_t*>(bytes), sizeof bytes - 1);
  EXPECT_EQ(string::to_utf8(*stack::result()), "a \xC3\xA9");
}
