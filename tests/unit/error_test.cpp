/*
 * These tests cover error objects: the catalog of categories with their codes, titles and
 * messages; making errors from integers, blocks, set-word blocks and strings; and how they are
 * formed into lines, molded, read through paths, compared and copied. They also build errors from
 * raised KivError values and through the global evaluator hooks. The fixture's make_error leaves
 * each new error as one pushed stack slot. Tests install hooks in error::hooks, a global, and
 * TearDown resets it before the next test.
 */
#include <string>
#include <vector>

#include "runtime/core/runtime_words.h"
#include "tests/unit/object_test_support.h"

namespace kiv::testing {
namespace {

class ErrorTest : public ObjectTest {
 protected:
  void TearDown() override {
    // Resetting to a default-constructed Hooks keeps the hooks installed by one test from reaching
    // the next.
    error::hooks = error::Hooks{};
    ObjectTest::TearDown();
  }

  // make error! spec, pushed.
  static Cell* make_error(const Cell& spec) {
    // The datatype error! is pushed as the prototype argument, then the spec. The result is copied
    // into the prototype's slot and the stack is cut back to just above it, so each call leaves
    // exactly one pushed slot.
    Cell* proto = stack::push(cells::make_datatype(T_error));
    Cell* s = stack::push(spec);
    Cell* r = error::make(proto, s, T_error);
    *proto = *r;
    stack::top = proto + 1;
    return proto;
  }

  static std::string first_line(const Cell& err) {
    std::string text = form(err);
    // When there is no newline, find gives npos and the whole text is returned.
    return text.substr(0, text.find('\n'));
  }
  static std::vector<std::string> lines(const Cell& err) {
    std::vector<std::string> out;
    std::string text = form(err);
    size_t at = 0;
    // Each newline ends a line. The text after the last newline is pushed too, so text ending in a
    // newline gives a final empty line.
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    out.push_back(text.substr(at));
    return out;
  }
  // The field is molded flat, so words show bare and strings show in quotes.
  static std::string field_text(const Cell& err, error::Field f) { return mold_flat(*error::field(err, f)); }
};

// ---- The catalog ---------------------------------------------------------------------

TEST_F(ErrorTest, CatalogShapeAndNumbering) {
  const Cell* errors = error::catalog();
  EXPECT_EQ(object::class_id(*errors), error::kErrorsClassId);
  // The catalog has one word per category.
  ASSERT_EQ(object::word_count(*errors), static_cast<uint32_t>(ErrorCategory::count));
  for (int32_t c = 0; c < static_cast<int32_t>(ErrorCategory::count); ++c) {
    Cell cat = error::category(c);
    const CategoryInfo& info = category_info(static_cast<ErrorCategory>(c));
    // Category class ids step by 2, so category 3 has kFirstCategoryClassId + 6.
    EXPECT_EQ(object::class_id(cat), error::kFirstCategoryClassId + 2 * static_cast<uint32_t>(c));
    EXPECT_EQ(field_of(cat, "code").data2, static_cast<uint32_t>(info.code));
    EXPECT_EQ(string::to_utf8(field_of(cat, "type")), info.title);
  }
  EXPECT_EQ(object::class_id(*error::prototype()), error::kPrototypeClassId);
  EXPECT_EQ(mold_flat(*object::reflect(const_cast<Cell*>(error::prototype()), sym::words)),
            "[code type id arg1 arg2 arg3 near where stack files]");

  // Every catalogued error is made by its number and forms without fault.
  for (size_t i = 0; i < static_cast<size_t>(Err::count); ++i) {
    const ErrorInfo& info = error_info(static_cast<Err>(i));
    // Every catalogued error is made from its integer code. Its id and type names must match the
    // table, and its first line must start with the category title.
    Cell* err = make_error(cells::make_integer(info.code));
    EXPECT_EQ(symbol::name_view(error::id_symbol(*err)), info.name) << info.code;
    EXPECT_EQ(symbol::name_view(error::type_symbol(*err)), category_info(info.category).name) << info.code;
    std::string title = category_info(info.category).title;
    EXPECT_EQ(first_line(*err).rfind("*** " + title + ": ", 0), 0u) << info.code;
    // Each make_error pushes one slot, so popping one keeps the stack flat across the loop.
    stack::pop(1);
  }
}

TEST_F(ErrorTest, MessagesAreStringsBlocksOrTheArgumentWord) {
  Cell script = error::category(static_cast<int32_t>(ErrorCategory::cat_script));
  // There are four message forms: a block mixing get-words and strings, a plain string, a block of
  // plain words, and the bare word arg1.
  EXPECT_EQ(mold_flat(field_of(script, "expect-arg")), "[:arg1 \"does not allow\" :arg2 \"for its\" :arg3 \"argument\"]");
  EXPECT_EQ(mold_flat(field_of(script, "past-end")), "\"out of range or past end\"");
  Cell internal = error::category(static_cast<int32_t>(ErrorCategory::cat_internal));
  EXPECT_EQ(mold_flat(field_of(internal, "deprecated")), "[arg1 \"is DEPRECATED, please use\" arg2 \"instead\"]");
  Cell user = error::category(static_cast<int32_t>(ErrorCategory::cat_user));
  EXPECT_EQ(mold_flat(field_of(user, "message")), "arg1");
}

TEST_F(ErrorTest, FirstLineOfEveryCategory) {
  struct Case {
    int32_t code;
    const char* expected;
  };
  // Arguments that are not filled in show as none. Code 800 has an empty message, so its line ends
  // after the title.
  const Case cases[] = {
      {0, "*** Throw Error: no loop to break"},
      {2, "*** Throw Error: no catch for throw: none"},
      {100, "*** note: cannot load:  none"},
      {200, "*** Syntax Error: none invalid none at none"},
      {300, "*** Script Error: none has no value"},
      {400, "*** Math Error: attempt to divide by zero"},
      {500, "*** Access Error: cannot open: none"},
      {800, "*** User Error: "},
      {900, "*** Internal Error: bad path: none"},
      {913, "*** Internal Error: none is DEPRECATED, please use none instead"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_line(*make_error(cells::make_integer(c.code))), c.expected) << c.code;
}

// ---- make error! --------------------------------------------------------------------

TEST_F(ErrorTest, MakeFromIntegers) {
  Cell* e = make_error(cells::make_integer(300));
  EXPECT_EQ(field_text(*e, error::kCode), "300");
  EXPECT_EQ(field_text(*e, error::kType), "script");
  EXPECT_EQ(field_text(*e, error::kId), "no-value");
  // The type word is bound to the catalog's context.
  EXPECT_EQ(word::context_of(*error::field(*e, error::kType)), error::catalog()->data1);
  EXPECT_EQ(object::class_id(*e), object::kErrorClassId);
  EXPECT_EQ(e->data3, 0u);

  // 399 and 403 are past the last id of script and math, 600 and 700 are in no category, and -1
  // and 1000 are outside every range. Each gives script_out_of_range.
  for (int32_t bad : {399, -1, 1000, 600, 700, 403})
    EXPECT_EQ(error_of([&] { make_error(cells::make_integer(bad)); }), Err::script_out_of_range) << bad;
}

TEST_F(ErrorTest, MakeFromBlocks) {
  Cell* e = make_error(*blk({W("math"), W("zero-divide")}));
  EXPECT_EQ(field_text(*e, error::kCode), "400");
  std::vector<std::string> text = lines(*e);
  ASSERT_EQ(text.size(), 3u);
  EXPECT_EQ(text[0], "*** Math Error: attempt to divide by zero");
  EXPECT_EQ(text[1], "*** Where: ???");
  EXPECT_EQ(text[2], "*** Near : none");

  struct Case {
    const char* what;
    Item spec;
    Err expected;
  };
  // A bad category, a missing id or an unknown id gives invalid_spec_field. A non-word id gives
  // invalid_arg. A block that starts with neither a word nor a set-word, or an empty one, gives
  // internal_invalid_error.
  const Case cases[] = {
      {"no such category", {W("maths"), W("zero-divide")}, Err::script_invalid_spec_field},
      {"no id", {W("math")}, Err::script_invalid_spec_field},
      {"id not a word", {W("math"), 5}, Err::script_invalid_arg},
      {"no such id", {W("math"), W("no-value")}, Err::script_invalid_spec_field},
      {"neither word nor set-word", {S("math")}, Err::internal_invalid_error},
      {"empty", {}, Err::internal_invalid_error},
      {"set-words without id", {SW("type"), LW("math")}, Err::script_invalid_spec_field},
      {"set-words naming no category", {SW("type"), LW("nope"), SW("id"), LW("overflow")},
       Err::script_invalid_spec_field},
  };
  for (const Case& c : cases) {
    Cell* spec = push_items({c.spec});
    // Each case's items are built as the one element of an outer block and taken back out, so even
    // an empty list becomes a block cell.
    Cell inner = *object::detail::block_at(*spec, 0);
    EXPECT_EQ(error_of([&] { make_error(inner); }), c.expected) << c.what;
  }
}

TEST_F(ErrorTest, MakeFromSetWordsEvaluatesTheBlock) {
  // The block is evaluated: lit-words give words and integer! gives the datatype. The result fills
  // the :arg1, :arg2 and :arg3 slots of the expect-arg message.
  Cell* e = make_error(*blk({SW("type"), LW("script"), SW("id"), LW("expect-arg"), SW("arg1"), LW("f"), SW("arg2"),
                              W("integer!"), SW("arg3"), LW("x")}));
  EXPECT_EQ(field_text(*e, error::kCode), "305");
  EXPECT_EQ(first_line(*e), "*** Script Error: f does not allow integer! for its x argument");
}

TEST_F(ErrorTest, MakeFromStringsAndOtherValues) {
  // A string becomes a user error whose message is that string.
  Cell* text = push_text("boom");
  Cell* e = make_error(*text);
  EXPECT_EQ(field_text(*e, error::kType), "user");
  EXPECT_EQ(field_text(*e, error::kId), "message");
  EXPECT_EQ(field_text(*e, error::kCode), "800");
  EXPECT_EQ(first_line(*e), "*** User Error: boom");
  EXPECT_EQ(error_of([&] { make_error(cells::true_value); }), Err::script_bad_make_arg);
}

// ---- form and mold -----------------------------------------------------------------------

TEST_F(ErrorTest, ArgumentsAreMoldedExceptForSyntaxErrors) {
  Cell* a = push_text("abc");
  Cell* b = push_text("def");
  Cell args[3] = {*a, *b, word::load("w")};
  // A syntax error forms its arguments without quotes, while the script error below molds "abc"
  // with them.
  EXPECT_EQ(first_line(*error::create(Err::syntax_invalid, args, 3)), "*** Syntax Error: abc invalid def at w");
  EXPECT_EQ(first_line(*error::create(Err::script_invalid_arg, args, 1)), "*** Script Error: invalid argument: \"abc\"");

  // Each argument is cut to 80 characters.
  Cell* long_text = push_text(std::string(100, 'x'));
  // The molded argument here is brace-delimited. Cutting it to 80 characters keeps the opening
  // brace and 79 x's and drops the closing brace.
  std::string line = first_line(*error::create(Err::script_invalid_arg, long_text, 1));
  EXPECT_EQ(line, "*** Script Error: invalid argument: {" + std::string(79, 'x'));
}

TEST_F(ErrorTest, WhereNearStackAndFilesLines) {
  Cell* e = make_error(cells::make_integer(400));
  std::vector<std::string> text = lines(*e);
  EXPECT_EQ(text[1], "*** Where: ???");

  // The first call fills a where that is still none.
  error::set_where(e, word::load("f"));
  error::set_where(e, word::load("g"));  // only a none where is replaced
  EXPECT_EQ(lines(*e)[1], "*** Where: f");
  *error::field(*e, error::kWhere) = *push_text("here");
  EXPECT_EQ(lines(*e)[1], "*** Where: here");

  *error::field(*e, error::kNear) = *blk({W("print"), 1, {2, 3}});
  EXPECT_EQ(lines(*e)[2], "*** Near : print 1 [2 3]");
  std::vector<Item> many;
  for (int i = 0; i < 30; ++i) many.push_back(1000 + i);
  *error::field(*e, error::kNear) = *push_items(many);
  EXPECT_EQ(lines(*e)[2].size(), std::string("*** Near : ").size() + error::kNearLimit);

  // Stack lines appear only while a trace depth is set.
  *error::field(*e, error::kStack) = *blk({W("f"), W("g")});
  // With no stack_trace_depth hook, the stack field is not shown.
  EXPECT_EQ(lines(*e).size(), 3u);
  error::hooks.stack_trace_depth = [] { return 1; };
  ASSERT_EQ(lines(*e).size(), 4u);
  EXPECT_EQ(lines(*e)[3], "*** Stack: f g");
  *error::field(*e, error::kStack) = cells::make_integer(7);
  // When the stack field holds an integer, the line comes from form_trace. The hook appends its
  // text to buffer and returns the limit left after it, 4 less for "main".
  error::hooks.form_trace = [](int32_t depth, const Cell* position, Cell* buffer, int32_t limit) {
    string::append_c_string(buffer, "main");
    return limit - 4;
  };
  EXPECT_EQ(lines(*e)[3], "*** Stack: main");
  error::hooks.stack_trace_depth = [] { return 0; };
  EXPECT_EQ(lines(*e).size(), 3u);

  *error::field(*e, error::kFiles) = *blk({S("a.kiv")});
  ASSERT_EQ(lines(*e).size(), 4u);
  EXPECT_EQ(lines(*e)[3], "*** Files: \"a.kiv\"");
}

TEST_F(ErrorTest, FormingAnInvalidErrorLeavesItsFieldsAlone) {
  Cell* e = make_error(cells::make_integer(400));
  *error::field(*e, error::kType) = word::load("nonsense");
  // An unknown type word is reported in the first line, and forming leaves the field as it was.
  EXPECT_EQ(first_line(*e), "*** Internal Error: invalid error object field value: nonsense");
  EXPECT_EQ(field_text(*e, error::kType), "nonsense");
  EXPECT_EQ(field_text(*e, error::kArg1), "none");

  Cell* f = make_error(cells::make_integer(400));
  *error::field(*f, error::kId) = word::load("no-value");  // a script id, not a math one
  EXPECT_EQ(first_line(*f), "*** Internal Error: invalid error object field value: no-value");
  EXPECT_EQ(field_text(*f, error::kId), "no-value");
  EXPECT_EQ(field_text(*f, error::kType), "math");
  // Forming again gives the same line, so the first forming changed no field.
  EXPECT_EQ(first_line(*f), "*** Internal Error: invalid error object field value: no-value") << "forms the same twice";
}

TEST_F(ErrorTest, MoldListsTheFields) {
  Cell* e = make_error(cells::make_integer(400));
  // Mold writes one field per line, indented four spaces.
  EXPECT_EQ(mold(*e).rfind("make error! [\n    code: 400\n    type: 'math\n    id: 'zero-divide\n    arg1: none", 0), 0u);
  Cell* slot = stack::push(*e);
  // With the flags passed to mold_new here, the same fields come out on one line.
  EXPECT_EQ(string::to_utf8(*actions::mold_new(slot, false, false, true)),
            "make error! [code: 400 type: 'math id: 'zero-divide arg1: none arg2: none arg3: none near: none "
            "where: none stack: none files: none]");
}

// ---- Paths, comparison, copies --------------------------------------------------------

TEST_F(ErrorTest, PathsReadFieldsButNotTheStack) {
  Cell* e = make_error(cells::make_integer(400));
  Cell* path = blk({W("err"), W("stack")});
  Cell* code = stack::push(word::load("code"));
  // A null value argument reads the field, so code gives 400.
  EXPECT_EQ(error::eval_path(e, code, nullptr, path, nullptr, nullptr, 1, false, false, true, false)->data2, 400u);
  Cell* stack_word = stack::push(word::load("stack"));
  // Reading stack through a path is refused with script_invalid_path_set.
  EXPECT_EQ(error_of([&] { error::eval_path(e, stack_word, nullptr, path, nullptr, nullptr, 1, false, false, true, false); }),
            Err::script_invalid_path_set);
  Cell* v = stack::push(cells::make_integer(1));
  Cell* arg1 = stack::push(word::load("arg1"));
  // A non-null value sets the field, here arg1 to 1.
  error::eval_path(e, arg1, v, path, nullptr, nullptr, 1, false, false, true, false);
  EXPECT_EQ(field_text(*e, error::kArg1), "1");
}

TEST_F(ErrorTest, CompareAndCopy) {
  Cell* a = make_error(cells::make_integer(400));
  Cell* b = make_error(cells::make_integer(400));
  Cell* c = make_error(cells::make_integer(401));
  Cell* o = make_object({SW("code"), 400});
  // Errors with the same fields compare equal, and a different code makes them differ. An error
  // and a plain object cannot be compared.
  EXPECT_EQ(error::compare(a, b, kEqual), 0);
  EXPECT_NE(error::compare(a, c, kEqual), 0);
  EXPECT_EQ(error::compare(a, o, kEqual), kNotComparable);

  Cell* copy = stack::push(cells::none_value);
  auto copy_fn = datatype::action<A_copy>(T_error);
  ASSERT_NE(copy_fn, nullptr);
  copy_fn(a, copy, nullptr, false, nullptr);
  EXPECT_TRUE(has_type(*copy, T_error));
  // The copy has the error type and compares equal to the original.
  EXPECT_EQ(error::compare(a, copy, kEqual), 0);
  EXPECT_EQ(datatype::action_slot(T_error, A_find), nullptr) << "object! has no find to inherit";
}

// ---- Raising and catching ----------------------------------------------------------------

TEST_F(ErrorTest, BuiltFromARaisedError) {
  Cell* near = blk({W("a"), W("/"), 0});
  try {
    Cell arg = cells::make_integer(5);
    // Filling the raised error by hand covers every part that from_kiv_error reads: the arguments,
    // the where symbol, near, and the depth.
    KivError raised(Err::script_invalid_arg);
    raised.args[0] = arg;
    raised.argc = 1;
    raised.where_symbol = symbol::make("divide-it");
    raised.near = *near;
    raised.depth = 3;
    throw raised;
  } catch (const KivError& caught) {
    Cell* e = error::from_kiv_error(caught);
    std::vector<std::string> text = lines(*e);
    EXPECT_EQ(text[0], "*** Script Error: invalid argument: 5");
    EXPECT_EQ(text[1], "*** Where: divide-it");
    EXPECT_EQ(text[2], "*** Near : a / 0");
    // The raised depth is stored in the stack field as an integer.
    EXPECT_EQ(field_text(*e, error::kStack), "3");
  }
  try {
    fire(Err::math_zero_divide);
  } catch (const KivError& caught) {
    EXPECT_EQ(field_text(*error::from_kiv_error(caught), error::kCode), "400");
  }
}

TEST_F(ErrorTest, EvaluatorServices) {
  // An unset code position leaves near as none.
  error::hooks.code_position = [] {
    Cell c{T_unset, 0, 0, 0};
    return c;
  };
  Cell* e = make_error(cells::make_integer(300));
  EXPECT_EQ(field_text(*e, error::kNear), "none");

  // Stack capture: frame names replace the position; source files are copied.
  static Cell* files;
  files = blk({S("main.kiv")});
  error::hooks.trace_frames = [](int32_t depth, const Cell* block, int32_t position) {
    object::detail::append(block, word::load("outer"));
    object::detail::append(block, word::load("inner"));
  };
  error::hooks.source_files = [] { return *files; };
  *error::field(*e, error::kStack) = cells::make_integer(2);
  // capture_stack replaces the depth with the names that trace_frames appends, and fills files
  // from source_files.
  error::capture_stack(e);
  EXPECT_EQ(field_text(*e, error::kStack), "[outer inner]");
  EXPECT_EQ(field_text(*e, error::kFiles), "[\"main.kiv\"]");
  // The files block is a copy of its own, not the series that the hook returned.
  EXPECT_NE(series_node(*error::field(*e, error::kFiles)), series_node(*files));

  // Asking for argument word 0 gives a word named <anon>.
  EXPECT_EQ(symbol::name_view(error::argument_word(0).data2), "<anon>");
}

}  // namespace
}  // namespace kiv::testing
