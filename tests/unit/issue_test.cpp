// issue!: conversion from words, strings and chars, comparison with
// issues only, the bare form, and molds that load back (escaped names).
#include "runtime/datatypes/issue.h"

#include "runtime/core/datatype.h"
#include "runtime/core/symbol.h"
#include "tests/unit/block_fixture.h"

using namespace kiv;

namespace {

// Helpers that build issue! values, either by the generic conversion or directly from a name.
class IssueTest : public kiv::testing::BlockTest {
 protected:
  // The datatype cell acts as the prototype. The spec is pushed on the data stack, and actions::to
  // writes the converted value back into proto, which is returned.
  static Cell to_issue(Cell spec) {
    Cell proto = cells::make_datatype(T_issue);
    Cell* s = stack::push(spec);
    actions::to(&proto, s);
    return proto;
  }
  // Builds an issue straight from a C string, bypassing any conversion rules.
  static Cell named(const char* name) {
    Cell c;
    issue::init_cell(&c, name);
    return c;
  }
};

// Mold escapes and form does not: "a b" molds as #a%20b but forms as "a b". A string is read from
// its head, so "xabc" at index 1 gives abc. Char 0xE9 becomes its two UTF-8 bytes. A set-word
// converts like a plain word. A datatype keeps its trailing "!".
TEST_F(IssueTest, ToIssue) {
  Cell set_word = word("foo");
  set_word.header = T_set_word;
  struct Case {
    Cell spec;
    const char* molded;
    const char* formed;
  } cases[] = {
      {text("abc"), "#abc", "abc"},
      {at(text("xabc"), 1), "#abc", "abc"},
      {text("a b"), "#a%20b", "a b"},
      {chr('x'), "#x", "x"},
      {chr(0xE9), "#\xC3\xA9", "\xC3\xA9"},
      {word("foo"), "#foo", "foo"},
      {set_word, "#foo", "foo"},
      {named("abc"), "#abc", "abc"},
      {cells::make_datatype(T_integer), "#integer!", "integer!"},
      {cells::true_value, "#true", "true"},
  };
  for (const auto& c : cases) {
    Cell i = to_issue(c.spec);
    EXPECT_EQ(type_of(i), T_issue);
    EXPECT_EQ(mold(i), c.molded);
    EXPECT_EQ(form(i), c.formed);
  }
  // A word keeps its binding and spelling.
  Cell w = word("Keep-Me");
  // The converted issue's data1 and data2 must equal the word's own, so conversion carries the
  // binding and symbol unchanged.
  Cell i = to_issue(w);
  EXPECT_EQ(i.data1, w.data1);
  EXPECT_EQ(i.data2, w.data2);
  // An integer is not an accepted spec and raises bad_to_arg.
  EXPECT_EQ(error_of([&] { to_issue(int_(5)); }), Err::script_bad_to_arg);
}

// Equality ignores case (abc vs ABC gives 0), while strict equality tells them apart (1). A word
// is never comparable, even with the same spelling. A kLesser result of -1 puts abc before b, and
// kSort places b after ABC.
TEST_F(IssueTest, ComparesWithIssuesOnly) {
  Cell abc = named("abc"), ABC = named("ABC"), b = named("b");
  Cell w = word("abc");
  struct Case {
    Cell* a;
    Cell* b;
    int op;
    int32_t expected;
  } cases[] = {
      {&abc, &ABC, kEqual, 0},  {&abc, &ABC, kStrictEqual, 1}, {&abc, &w, kEqual, kNotComparable},
      {&abc, &b, kLesser, -1},  {&b, &ABC, kSort, 1},          {&abc, &abc, kSame, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(actions::compare_values(c.a, c.b, c.op), c.expected);
  // The boolean compare answers false where compare_values reports kNotComparable.
  EXPECT_FALSE(actions::compare(&abc, &w, kEqual));
}

// A character that would break loading is written as % plus two uppercase hex digits. A '<' or ','
// is escaped only at the start: ",x," becomes #%2Cx,. A '%' is escaped only when two hex digits
// follow, so "a%41" becomes #a%2541 but "50%" and "%4" stay. A leading '#' and non-ASCII text are
// kept.
TEST_F(IssueTest, NamesThatWouldNotLoadAreEscaped) {
  struct Case {
    const char* name;
    const char* molded;
  } cases[] = {
      {"abc-12", "#abc-12"},      {"a b", "#a%20b"},         {"tab\t", "#tab%09"},      {"x:y/z", "#x%3Ay%2Fz"},
      {"[x]", "#%5Bx%5D"},        {"(x){y}", "#%28x%29%7By%7D"}, {"q\"", "#q%22"},      {"a;b@c", "#a%3Bb%40c"},
      {"<x>", "#%3Cx>"},          {",x,", "#%2Cx,"},         {"50%", "#50%"},           {"a%41", "#a%2541"},
      {"%4", "#%4"},              {"#x", "##x"},             {"\xC3\xA9t\xC3\xA9", "#\xC3\xA9t\xC3\xA9"},
      {"line\nfeed", "#line%0Afeed"},
  };
  for (const auto& c : cases) EXPECT_EQ(mold(named(c.name)), c.molded) << c.name;
  // The limit of 3 counts the leading '#', leaving only two name characters.
  EXPECT_EQ(mold(named("abcdef"), false, 3), "#ab");
}

// The block holds two slots, and both issues are appended in order. push_word keeps the word's
// symbol in data2. A named issue stores -1 in data3.
TEST_F(IssueTest, ConstructorsAndSlots) {
  Cell* b = block::push_new(2);
  issue::add_to_block(b, "one");
  issue::add_to_block(b, "two");
  EXPECT_EQ(mold(*b), "[#one #two]");
  Cell w = word("foo");
  Cell* pushed = issue::push_word(&w);
  EXPECT_EQ(type_of(*pushed), T_issue);
  EXPECT_EQ(pushed->data2, w.data2);
  EXPECT_EQ(static_cast<int32_t>(named("x").data3), -1);

  // issue! has no index? action. It shares word's form but has its own mold, which is where the
  // escaping above happens.
  EXPECT_EQ(datatype::action_slot(T_issue, A_index_q), nullptr);
  EXPECT_EQ(datatype::action_slot(T_issue, A_form), datatype::action_slot(T_word, A_form));
  EXPECT_NE(datatype::action_slot(T_issue, A_mold), datatype::action_slot(T_word, A_mold));
}

}  // namespace
