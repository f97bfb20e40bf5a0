// typeset!: make/to, the text forms, the set operations, find, compare,
// and the sets built for function argument descriptors.
#include "runtime/datatypes/typeset.h"

#include "runtime/core/datatype.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

// Checks typeset! by building sets either from loaded spec blocks through make or directly with
// make_empty and add. It then compares molded text, set-operation results, find answers,
// comparisons and the sets made for argument specs. Molded text lists types in one fixed order,
// whatever order they were added in. set_op imitates a native call: it pushes two operands inside
// a NativeFrame, runs bitwise, closes the frame and copies the last stack cell out before popping
// it. Words used in specs are bound first with set_global.
class TypesetTest : public kiv::testing::RuntimeTest {
 protected:
  // make typeset! from a block loaded from [text].
  static Cell make_set(std::string_view text) {
    // make writes the new typeset over proto, so proto is the answer.
    Cell proto = cells::make_datatype(T_typeset);
    Cell* spec = value_of(text);
    actions::make(&proto, spec);
    return proto;
  }
  // The order in which types are added does not change the set; Compare checks this directly.
  static Cell set_of(std::initializer_list<int> types) {
    Cell ts = typeset::make_empty();
    for (int t : types) typeset::add(ts, t);
    return ts;
  }
  // Runs typeset::bitwise on a frame holding the two operands.
  static Cell set_op(int code, Cell a, Cell b) {
    stack::NativeFrame frame;
    stack::push(a);
    stack::push(b);
    typeset::bitwise(code);
    frame.close();
    Cell r = *stack::last();
    stack::pop(1);
    return r;
  }
  // Calls the find action with every refinement off. The answer is a logic cell whose data1 is 1
  // or 0.
  static Cell find(Cell ts, Cell value) {
    auto f = datatype::action<A_find>(T_typeset);
    return *f(&ts, &value, nullptr, false, false, false, false, nullptr, nullptr, false, false, false, false);
  }
};

TEST_F(TypesetTest, MakeFromBlocks) {
  set_global("my-numbers", set_of({T_integer, T_float_}));
  struct Case {
    const char* spec;
    const char* mold;
  } cases[] = {
      {"[]", "make typeset! []"},
      {"[integer! integer!]", "make typeset! [integer!]"},
      {"[float! integer!]", "make typeset! [integer! float!]"},
      {"[my-numbers string!]", "make typeset! [string! integer! float!]"},
      {"[none! unset!]", "make typeset! [unset! none!]"},
  };
  // Traces: duplicates collapse, [float! integer!] molds as integer! float!, and a word holding a
  // typeset, my-numbers, adds all its members.
  for (const auto& c : cases) EXPECT_EQ(mold(make_set(c.spec)), c.mold) << c.spec;

  // A typeset spec is answered unchanged by make and to alike.
  Cell proto = cells::make_datatype(T_typeset);
  Cell spec = set_of({T_block});
  actions::to(&proto, &spec);
  EXPECT_EQ(mold(proto), "make typeset! [block!]");
}

TEST_F(TypesetTest, MakeErrors) {
  struct Case {
    const char* spec;
    Err error;
  } cases[] = {
      {"[1]", Err::script_invalid_arg},
      {"[integer! \"x\"]", Err::script_invalid_arg},
      {"[[integer!]]", Err::script_invalid_arg},
      {"[no-such-word-anywhere]", Err::script_no_value},
  };
  // A non-word element, a nested block or an unbound word each raises.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { make_set(c.spec); }), c.error) << c.spec;
  // The word itself is named when its value is not a type.
  set_global("not-a-type", cells::make_integer(3));
  EXPECT_EQ(error_word([&] { make_set("[not-a-type]"); }), "not-a-type");

  for (Cell spec : {cells::make_integer(1), *value_of("\"x\"")}) {
    Cell proto = cells::make_datatype(T_typeset);
    // A spec that is neither a block nor a typeset, such as an integer or a string, is refused.
    EXPECT_EQ(error_of([&] { actions::make(&proto, &spec); }), Err::script_bad_to_arg);
  }
}

TEST_F(TypesetTest, TextForms) {
  Cell two = set_of({T_float_, T_integer});
  Cell empty = typeset::make_empty();
  EXPECT_EQ(mold(two), "make typeset! [integer! float!]");
  EXPECT_EQ(form(two), "make typeset! [integer! float!]");
  EXPECT_EQ(mold_only(two), "integer! float!");
  EXPECT_EQ(mold(empty), "make typeset! []");
  EXPECT_EQ(mold_only(empty), "");
  // A limit of 19 cuts the text mid-word: "make typeset! [" is 15 characters, then "inte".
  EXPECT_EQ(mold(two, false, 19), "make typeset! [inte");

  // The answered limit counts the characters written; /only of the empty
  // set leaves the text before it alone.
  struct Case {
    Cell ts;
    bool only;
    const char* text;
  } cases[] = {
      {two, false, ">make typeset! [integer! float!]"},
      {two, true, ">integer! float!"},
      {empty, false, ">make typeset! []"},
      {empty, true, ">"},
  };
  for (const auto& c : cases) {
    Cell* buffer = string::push_new(8);
    string::append_c_string(buffer, ">");
    int32_t left = typeset::mold_into(&c.ts, buffer, c.only, false, false, nullptr, 100);
    EXPECT_EQ(string::to_utf8(*buffer), c.text);
    // The answer is the limit less what was written after the > prefix. "integer! float!" is 15
    // characters, leaving 85.
    EXPECT_EQ(left, 100 - static_cast<int32_t>(std::string(c.text).size() - 1)) << c.text;
  }

  // With /part the text stops unfinished once the limit has run out.
  Cell* buffer = string::push_new(8);
  Cell part = cells::make_integer(17);
  // Part 17 stops the text after integer! at 24 characters, beyond 17, and the answer is zero or
  // below.
  int32_t left = typeset::mold_into(&two, buffer, false, false, false, &part, 17);
  EXPECT_EQ(string::to_utf8(*buffer), "make typeset! [integer! ");
  EXPECT_LE(left, 0);
}

TEST_F(TypesetTest, SetOperations) {
  Cell nums = set_of({T_integer, T_float_});
  Cell text = set_of({T_string, T_file});
  Cell integer = cells::make_datatype(T_integer);
  struct Case {
    int code;
    Cell a;
    Cell b;
    const char* mold;
  } cases[] = {
      {typeset::kUnion, nums, cells::make_datatype(T_char_), "make typeset! [char! integer! float!]"},
      {typeset::kUnion, nums, text, "make typeset! [string! file! integer! float!]"},
      {typeset::kExclude, nums, integer, "make typeset! [float!]"},
      {typeset::kIntersect, nums, text, "make typeset! []"},
      {typeset::kIntersect, nums, integer, "make typeset! [integer!]"},
      {typeset::kDifference, nums, set_of({T_integer, T_string}), "make typeset! [string! float!]"},
      {typeset::kUnique, nums, cells::make_integer(5), "make typeset! [integer! float!]"},
      {typeset::kOr, nums, text, "make typeset! [string! file! integer! float!]"},
      {typeset::kAnd, nums, integer, "make typeset! [integer!]"},
      {typeset::kXor, nums, integer, "make typeset! [float!]"},
  };
  // Difference keeps types found in exactly one set, so {integer float} and {integer string} give
  // string! float!. kUnique answers the first set unchanged and accepts the integer operand 5.
  for (const auto& c : cases) EXPECT_EQ(mold(set_op(c.code, c.a, c.b)), c.mold) << c.code;

  // The logic actions reach the same routine; a non-type operand is refused.
  EXPECT_EQ(mold(run(A_or_t, nums, text)), "make typeset! [string! file! integer! float!]");
  EXPECT_EQ(mold(run(A_and_t, nums, integer)), "make typeset! [integer!]");
  // Union refuses a plain integer and xor~ refuses none, both with invalid_arg.
  EXPECT_EQ(error_of([&] { set_op(typeset::kUnion, nums, cells::make_integer(1)); }), Err::script_invalid_arg);
  EXPECT_EQ(error_of([&] { run(A_xor_t, nums, cells::none_value); }), Err::script_invalid_arg);
}

TEST_F(TypesetTest, ComplementSetsEveryType) {
  Cell all = typeset::make_empty();
  auto complement = datatype::action<A_complement>(T_typeset);
  complement(&all);
  // Complementing the empty set gives as many types as highest_type, unset! included.
  EXPECT_EQ(typeset::count(all), datatype::highest_type);
  EXPECT_TRUE(typeset::has(all, T_unset));
  EXPECT_EQ(all.data3, 0xFFFFFFFFu);  // the ids past the registered types too
  // Taking it back gives the empty set.
  complement(&all);
  EXPECT_EQ(mold(all), "make typeset! []");
}

TEST_F(TypesetTest, Find) {
  Cell nums = set_of({T_integer});
  EXPECT_TRUE(has_type(find(nums, cells::make_datatype(T_integer)), T_logic));
  // data1 is 1 when the type is found and 0 when it is not; a non-datatype argument raises.
  EXPECT_EQ(find(nums, cells::make_datatype(T_integer)).data1, 1u);
  EXPECT_EQ(find(nums, cells::make_datatype(T_float_)).data1, 0u);
  EXPECT_EQ(error_of([&] { find(nums, cells::make_integer(1)); }), Err::script_invalid_arg);
}

TEST_F(TypesetTest, Compare) {
  Cell a = set_of({T_integer, T_float_});
  Cell same = set_of({T_float_, T_integer});
  Cell other = set_of({T_string, T_block});
  Cell small = set_of({T_none});
  // Equality looks at members only, so add order does not matter; < between two sets raises.
  EXPECT_TRUE(actions::compare(&a, &same, kEqual));
  EXPECT_FALSE(actions::compare(&a, &other, kEqual));
  EXPECT_TRUE(actions::compare(&a, &other, kNotEqual));
  EXPECT_EQ(error_of([&] { actions::compare(&a, &other, kLesser); }), Err::script_invalid_compare);
  // Sorting orders by size: sets of one size sort as equal.
  EXPECT_EQ(actions::compare_values(&small, &a, kSort), -1);
  EXPECT_EQ(actions::compare_values(&a, &small, kSort), 1);
  // a and other both hold two types, so sorting calls them equal even though equality does not.
  EXPECT_EQ(actions::compare_values(&a, &other, kSort), 0);
  Cell n = cells::make_integer(1);
  // An integer is not comparable to a typeset at all.
  EXPECT_EQ(actions::compare_values(&a, &n, kEqual), kNotComparable);
}

TEST_F(TypesetTest, ToBlockGivesNameWordsInIdOrder) {
  Cell ts = make_set("[float! integer!]");
  Cell proto = cells::make_datatype(T_block);
  actions::to(&proto, &ts);
  ASSERT_TRUE(has_type(proto, T_block));
  EXPECT_EQ(mold(proto), "[integer! float!]");
  // The first element is checked directly: it is a word, not a datatype value.
  Cell first = *reinterpret_cast<Cell*>(memory::buffer_of(series_node(proto))->head_ptr());
  EXPECT_TRUE(has_type(first, T_word));
}

TEST_F(TypesetTest, ArgumentSetsFromSpecs) {
  set_global("a-word-value", word::load("anything"));
  Cell* out = load("[]");
  struct Case {
    const char* types;
    const char* mold;
  } cases[] = {
      {"[integer! [ignored] string!]", "make typeset! [string! integer!]"},
      {"[a-word-value]", "make typeset! [object!]"},
  };
  for (const auto& c : cases) {
    Cell* types = value_of(c.types);
    // A nested block in the types spec is skipped; a word whose value is a word gives object!.
    Cell made = *typeset::add_from_spec(out, types);
    EXPECT_EQ(mold(made), c.mold) << c.types;
  }
  // A non-word entry is a bad type spec; an unbound word has no value.
  EXPECT_EQ(error_of([&] { typeset::add_from_spec(out, value_of("[1]")); }), Err::script_invalid_type_spec);
  EXPECT_EQ(error_of([&] { typeset::add_from_spec(out, value_of("[unknown-type-word]")); }), Err::script_no_value);

  // The default set accepts every value but unset!.
  Cell def = *typeset::add_default_to_block(out);
  EXPECT_FALSE(typeset::has(def, T_unset));
  for (int t = 1; t <= datatype::highest_type; ++t)
    if (t != T_unset) {
      EXPECT_TRUE(typeset::has(def, t)) << t;
    }
  // clear empties the set in place.
  typeset::clear(&def);
  EXPECT_EQ(typeset::count(def), 0);
}

}  // namespace
