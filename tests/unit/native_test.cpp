// native!, action! and op!: make (and its refusal of numbers without an
// entry), op! making and its spec check, reflect, the text forms and
// comparison.
#include "runtime/datatypes/native.h"

#include "runtime/core/datatype.h"
#include "runtime/core/runtime_words.h"
#include "runtime/datatypes/function.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/natives.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

class NativeTest : public kiv::testing::RuntimeTest {
 protected:
  // Both overloads go through the fixture's converted helper; the text overload first parses its
  // text with value_of, so a spec such as "[[a] 1]" reaches make as a block cell.
  static Cell make_as(TypeId type, Cell spec) { return kiv::testing::converted(type, spec, true); }
  static Cell make_as(TypeId type, std::string_view text) { return make_as(type, *value_of(text)); }
  // Looks up the A_reflect action registered for the value's own datatype and calls it with the
  // field symbol passed as an int, so native!, action! and op! each answer through their own
  // reflect.
  static Cell reflect(Cell v, uint32_t field) {
    auto r = datatype::action<A_reflect>(type_of(v));
    return *r(&v, static_cast<int>(field));
  }
};

// Numbers with no entry behind them are refused, not only those beyond the
// tables' capacity: a value made for one would call into nothing.
TEST_F(NativeTest, MakeRefusesNumbersWithoutEntry) {
  // Ties the interpreter's table to the constant, so the kCount and kCount + 1 cases below fall on
  // the real last entry and on the first number past it.
  ASSERT_EQ(interp::native_count(), natives::kCount);
  // Besides numbers with no entry, the refused specs cover the block's shape: a second integer, a
  // missing number, a first element that is not a block, and a float where the integer belongs.
  struct Case {
    TypeId type;
    std::string spec;
  } refused[] = {
      {T_native, "[[a] 0]"},
      {T_native, "[[a] 121]"},
      {T_native, "[[a] " + std::to_string(natives::kCount + 1) + "]"},
      {T_native, "[[a] 1 2]"},
      {T_native, "[[a]]"},
      {T_native, "[a 1]"},
      {T_native, "[[a] 1.0]"},
      {T_action, "[[a] 63]"},
      {T_action, "[[a] 0]"},
      {T_action, "[[a] 7]"},
      {T_action, "[[a] 8]"},
      {T_action, "[[a] 9]"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(error_of([&] { make_as(c.type, c.spec); }), Err::script_bad_make_arg) << c.spec;
  // A bare integer with no spec block is refused with the same error as a badly shaped block.
  EXPECT_EQ(error_of([&] { make_as(T_native, cells::make_integer(1)); }), Err::script_bad_make_arg);

  // Each accepted value keeps its number in data1, and its info block holds a context in slot 0
  // and none in slot 1.
  struct Accepted {
    TypeId type;
    std::string spec;
    uint32_t number;
  } accepted[] = {
      {T_native, "[[cond then-blk] 1]", 1},
      {T_native, "[[a] " + std::to_string(natives::kCount) + "]", static_cast<uint32_t>(natives::kCount)},
      {T_action, "[[value1 value2] 11]", 11},
      {T_action, "[[value] 62]", 62},
  };
  for (const auto& c : accepted) {
    Cell v = make_as(c.type, c.spec);
    ASSERT_TRUE(has_type(v, c.type)) << c.spec;
    EXPECT_EQ(v.data1, c.number);
    Cell* holder = function::info_of(v);
    EXPECT_TRUE(has_type(holder[0], T_context));
    EXPECT_TRUE(has_type(holder[1], T_none));
  }
}

// A made action! is called like the one of the standard environment.
TEST_F(NativeTest, MadeActionRuns) {
  // Action number 11 is the entry that Compare finds equal to the global add, so the arguments 4
  // and 9 come back as 13.
  Cell sum = make_as(T_action, "[[value1 value2] 11]");
  Cell args[2] = {cells::make_integer(4), cells::make_integer(9)};
  Cell out;
  ASSERT_TRUE(interp::call_with(sum, args, 2, &out));
  EXPECT_EQ(mold(out), "13");
}

TEST_F(NativeTest, MakeOp) {
  // Err::count serves as the no-error value, since error_of is compared against it for the specs
  // that must succeed.
  constexpr Err ok = Err::count;
  // The first parameter must be a plain word, while the second may be a lit-word or a get-word;
  // exactly two parameters are allowed, with /local, /extern, type blocks, doc strings and return:
  // left out of the count, and any other refinement is refused.
  struct Case {
    const char* spec;
    const char* body;
    Err error;
  } cases[] = {
      {"['a b]", "[]", Err::script_bad_op_spec},
      {"[:a b]", "[]", Err::script_bad_op_spec},
      {"[a 'b]", "[]", ok},
      {"[a :b]", "[]", ok},
      {"[a b /local c]", "[]", ok},
      {"[a [integer!] \"doc\" b [integer!]]", "[]", ok},
      {"[a b return: [integer!]]", "[]", ok},
      {"[a b /extern c]", "[]", ok},
      {"[a b c]", "[]", Err::script_bad_op_spec},
      {"[a]", "[]", Err::script_bad_op_spec},
      {"[a b /ref]", "[]", Err::script_bad_op_spec},
  };
  for (const auto& c : cases) {
    Cell f = *func(c.spec, c.body);
    EXPECT_EQ(error_of([&] { make_as(T_op, f); }), c.error) << c.spec;
  }
  EXPECT_EQ(error_of([&] { make_as(T_op, global("add")); }), ok);
  EXPECT_EQ(error_of([&] { make_as(T_op, global("append")); }), Err::script_bad_op_spec);
  // A value that is not a function, and an op! that already exists, are refused as the wrong type
  // rather than as a bad spec.
  EXPECT_EQ(error_of([&] { make_as(T_op, cells::make_integer(5)); }), Err::script_invalid_type);
  Cell op = make_as(T_op, global("add"));
  EXPECT_EQ(error_of([&] { make_as(T_op, op); }), Err::script_invalid_type);
}

// An op! made from a function keeps the function in the function's info
// block, so its body stays reachable from the op!.
TEST_F(NativeTest, OpFromFunction) {
  Cell f = *func("[a b]", "[add a b]");
  Cell op = make_as(T_op, f);
  EXPECT_EQ(type_of(op), T_op);
  EXPECT_EQ(op::wrapped_type(op), T_function);
  // Masking out the type bits and the wrapped-type byte must leave zero, so the header carries
  // nothing else.
  EXPECT_EQ(op.header & ~(0xFFu << op::kWrappedShift) & ~kTypeMask, 0u);
  // The op! finds the function through f's own info block at kOpSource, and the matching data3
  // shows that it is the same function.
  Cell source = function::info_of(f)[function::kOpSource];
  EXPECT_TRUE(has_type(source, T_function));
  EXPECT_EQ(source.data3, f.data3);
  EXPECT_EQ(mold(reflect(op, sym::body)), "[add a b]");
  EXPECT_EQ(mold(op), "make op! func [a b][add a b]");
  EXPECT_EQ(form(op), "?op?");

  // Calling the op! runs the wrapped body, add a b, so 20 and 22 give 42.
  Cell args[2] = {cells::make_integer(20), cells::make_integer(22)};
  Cell out;
  ASSERT_TRUE(interp::call_with(op, args, 2, &out));
  EXPECT_EQ(mold(out), "42");
}

TEST_F(NativeTest, ReflectAndTextForms) {
  Cell add = global("add");
  Cell native = make_as(T_native, "[[cond then-blk] 1]");
  // Reflecting body on a native! gives a cell whose data2 is the entry number, and on an action!
  // the action id.
  EXPECT_EQ(reflect(native, sym::body).data2, 1u);
  EXPECT_EQ(reflect(add, sym::body).data2, static_cast<uint32_t>(A_add));
  EXPECT_EQ(mold(reflect(add, sym::spec)), "[value1 value2]");
  // Reflecting words is refused with internal_not_done instead of returning a value.
  EXPECT_EQ(error_of([&] { reflect(add, sym::words); }), Err::internal_not_done);

  Cell op = make_as(T_op, add);
  EXPECT_EQ(reflect(op, sym::body).data2, static_cast<uint32_t>(A_add));
  // Form gives only a type name in question marks, while mold rebuilds a make expression from the
  // spec; an op! made from an action! molds the action's spec, unlike the func form of an op! made
  // from a function.
  struct Case {
    Cell value;
    const char* form;
    const char* mold;
  } cases[] = {
      {native, "?native?", "make native! [[cond then-blk]]"},
      {add, "?action?", "make action! [[value1 value2]]"},
      {op, "?op?", "make op! [[value1 value2]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form(c.value), c.form);
    EXPECT_EQ(mold(c.value), c.mold);
  }
  // mold_only drops the spec's outer block, so the words follow the type directly.
  EXPECT_EQ(mold_only(native), "make native! [cond then-blk]");
}

TEST_F(NativeTest, Compare) {
  Cell add = global("add");
  Cell add2 = make_as(T_action, "[[value1 value2] 11]");
  Cell subtract = global("subtract");
  Cell native = make_as(T_native, "[[value1 value2] 11]");
  Cell op = make_as(T_op, add);
  Cell op2 = make_as(T_op, add2);
  EXPECT_TRUE(actions::compare(&add, &add2, kEqual));  // made for the same entry
  EXPECT_FALSE(actions::compare(&add, &subtract, kEqual));
  // A native! and an action! that both carry number 11 are unequal in either order, so the kind
  // takes part in equality; op!s that wrap equal actions are equal.
  EXPECT_FALSE(actions::compare(&native, &add, kEqual));
  EXPECT_FALSE(actions::compare(&add, &native, kEqual));
  EXPECT_FALSE(actions::compare(&op, &add, kEqual));
  EXPECT_TRUE(actions::compare(&op, &op2, kEqual));
  // Ordering is refused with invalid_compare, yet compare_values under kSort still returns -1 for
  // add against subtract, so sorting finds an order where lesser? does not.
  EXPECT_EQ(error_of([&] { actions::compare(&add, &subtract, kLesser); }), Err::script_invalid_compare);
  EXPECT_EQ(actions::compare_values(&add, &subtract, kSort), -1);
}

}  // namespace
