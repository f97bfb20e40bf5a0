// file!: mold (bare, quoted, or escaped when quotes cannot hold the text),
// form, local and OS paths, the path step inherited from url!, and the
// forwarding of the file actions to the file layer.
#include "runtime/datatypes/file.h"

#include <algorithm>
#include <string>

#include "runtime/core/datatype.h"
#include "runtime/core/word.h"
#include "runtime/lexer/lexer.h"
#include "runtime/platform/platform.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;
using kiv::cells::make_integer;

namespace {

// Tests file! as a datatype built on url!. The tests cover which actions it overrides, inherits or
// drops, and how mold picks bare, quoted or %XX-escaped output so the text loads back unchanged.
// They also cover mold's part limit, local and OS paths, slash normalization, loading from bytes
// and path steps. Another test checks how read, write, delete and rename are forwarded to the
// function pointers in file::hooks. TearDown resets file::hooks to an empty Hooks so hooks
// installed by one test never reach the next. Helpers build file! cells from UTF-8 text and read
// to_local_path results back as UTF-8.
class FileTest : public kiv::testing::RuntimeTest {
 protected:
  void TearDown() override {
    file::hooks = file::Hooks{};
    RuntimeTest::TearDown();
  }
};

// A file! (or a value of [type]) holding [utf8], pushed.
Cell text(const char* utf8, TypeId type = T_file) { return kiv::testing::make_text(utf8, type); }

// Converts into a freshly pushed string. Passing full asks for an absolute path, so relative input
// gets the current directory in front.
std::string local_path(const char* path, bool full) {
  Cell f = text(path);
  Cell* target = string::push_new(16);
  file::to_local_path(&f, target, full);
  return string::to_utf8(*target);
}

// The platform directory may or may not end in '/'. The expected full paths are built with exactly
// one slash.
std::string current_dir_with_slash() {
  std::string dir = platform::get_current_dir();
  return dir.back() == '/' ? dir : dir + "/";
}

}  // namespace

TEST_F(FileTest, Registration) {
  std::initializer_list<int> own = {A_mold, A_delete_, A_query, A_read, A_rename, A_write};
  std::initializer_list<int> unsupported = {A_random, A_reflect, A_set_path, A_put,  A_sort,  A_trim,   A_create,
                                            A_close,  A_open,    A_open_q,   A_update, A_add, A_negate, A_and_t};
  // Every action number is sorted three ways. file!'s own handlers must differ from url!'s, the
  // unsupported ones must be empty, and every other action must share url!'s slot.
  for (int a = 1; a <= kActionCount; ++a) {
    void* slot = datatype::action_slot(T_file, a);
    if (std::find(own.begin(), own.end(), a) != own.end()) {
      EXPECT_NE(slot, datatype::action_slot(T_url, a)) << a;
    } else if (std::find(unsupported.begin(), unsupported.end(), a) != unsupported.end()) {
      EXPECT_EQ(slot, nullptr) << a;
    } else {
      EXPECT_EQ(slot, datatype::action_slot(T_url, a)) << a;
    }
  }
  // A_eval_path is in neither list, so the loop already required it to match url!'s slot. This
  // line adds that the inherited slot is actually filled.
  EXPECT_NE(datatype::action_slot(T_file, A_eval_path), nullptr);
}

TEST_F(FileTest, MoldLoadsBackAsTheSameFile) {
  struct Case {
    const char* text;
    const char* mold;
  } cases[] = {
      {"dir/file.txt", "%dir/file.txt"},
      {"/c/data/notes.txt", "%/c/data/notes.txt"},
      {"a-b_c.d~e!f", "%a-b_c.d~e!f"},
      {"\xC3\xA9t\xC3\xA9", "%\xC3\xA9t\xC3\xA9"},
      {"", "%\"\""},
      {"my file", "%\"my file\""},
      {"a;b", "%\"a;b\""},
      {"100%", "%\"100%\""},
      {"a[1]", "%\"a[1]\""},
      // ( ) : @ end a bare file token: quoted too.
      {"a(1)@x:y", "%\"a(1)@x:y\""},
      // Text that quotes cannot hold is written bare with %XX escapes.
      {"a\"b", "%a%22b"},
      {"say \"hi\"", "%say%20%22hi%22"},
      {"line\nbreak", "%line%0Abreak"},
      {"tab\t%", "%tab%09%25"},
      {"a^b c", "%a%5Eb%20c"},  // a caret would start an escape between quotes
  };
  // Each case is a round trip. mold must give the expected token and form must give the raw text.
  // Loading the molded token through the lexer must give a file! with the original text.
  for (const auto& c : cases) {
    EXPECT_EQ(mold(text(c.text)), c.mold) << c.text;
    EXPECT_EQ(form(text(c.text)), c.text) << c.text;
    Cell* source = stack::push(text(c.mold, T_string));
    Cell loaded = cells::none_value;
    EXPECT_TRUE(lexer::load_one(source, &loaded)) << c.mold;
    EXPECT_EQ(type_of(loaded), T_file) << c.mold;
    EXPECT_EQ(string::to_utf8(loaded), c.text) << c.mold;
  }
}

TEST_F(FileTest, MoldPartAndHead) {
  EXPECT_EQ(mold(text("dir/file.txt"), false, 4), "%dir");
  Cell* buffer = string::push_new(16);
  auto file_mold = datatype::action<A_mold>(T_file);
  struct Case {
    const char* text;
    int32_t limit;
    bool part;
    const char* out;
    int32_t answer;
  } cases[] = {
      {"dir/file", 100, false, "%dir/file", 91},
      {"my file", 100, false, "%\"my file\"", 92},  // the quotes are not counted
      {"my file", 3, true, "%\"my \"", -1},
      {"my file", 2, true, "%my", -1},  // only the range decides the quotes
      {"abc", -1, true, "%\"\"", -2},
      {"a\"b", 100, false, "%a%22b", 94},
  };
  for (const auto& c : cases) {
    string::reset(buffer);
    Cell f = text(c.text);
    Cell part = make_integer(c.limit);
    // The answer is the limit minus the characters written, not counting quotes. "%dir/file" is 9
    // characters, so 100 - 9 = 91; "%my file" is 8, so 92. With a part limit, writing stops once
    // the limit is passed: limit 3 gives "%my " and 3 - 4 = -1. The quotes depend only on the
    // range written, so limit 2 gives a bare "%my".
    EXPECT_EQ(file_mold(&f, buffer, false, false, false, c.part ? &part : nullptr, c.limit, 0), c.answer) << c.text;
    EXPECT_EQ(string::to_utf8(*buffer), c.out) << c.text;
  }
  // A head past the tail is moved back to it.
  Cell f = text("abc");
  // shorter is a copy that refers to the same text. Truncating it to one character leaves f's head
  // at 3, past the new tail. mold moves the head back and prints an empty quoted file.
  Cell shorter = f;
  f.data1 = 3;
  string::truncate(shorter, 1);
  EXPECT_EQ(mold(f), "%\"\"");
}

TEST_F(FileTest, LocalPathsArePosixPaths) {
  struct Case {
    const char* file;
    bool full;
    std::string local;
  } cases[] = {
      {"/c/dir/file.txt", false, "/c/dir/file.txt"},
      {"/", false, "/"},
      {"dir/f", false, "dir/f"},
      {"dir/f", true, current_dir_with_slash() + "dir/f"},
      {"", true, current_dir_with_slash()},
      {"/srv/share", true, "/srv/share"},
      {"a\\b", false, "a\\b"},
  };
  // Local paths stay in POSIX form. A backslash is kept as an ordinary character, and an absolute
  // path is left as is even when a full path is asked for.
  for (const auto& c : cases) EXPECT_EQ(local_path(c.file, c.full), c.local) << c.file;
  EXPECT_EQ(file::to_os_path(text("/tmp/\xC3\xA9")), "/tmp/\xC3\xA9");
  Cell* dir = file::get_current_dir();
  EXPECT_EQ(type_of(*dir), T_string);
  EXPECT_EQ(string::to_utf8(*dir), current_dir_with_slash());
}

TEST_F(FileTest, NormalizeSlashesAndLoad) {
  Cell f = text("a\\b\\c");
  f.data1 = 2;
  // With the head at index 2 of "a\b\c", only the backslash at index 3 becomes '/'. The head is
  // reset to 0 so the whole text, including the untouched first backslash, is read back.
  file::normalize_slashes(&f);
  f.data1 = 0;
  EXPECT_EQ(string::to_utf8(f), "a\\b/c") << "only from the head";
  const char bytes[] = "dir/\xC3\xA9";
  // The byte count leaves out the array's terminating zero, so only the path bytes are decoded.
  Cell* loaded = file::load(unicode::bytes_at(bytes), sizeof bytes - 1, string::kEncodingUtf8);
  EXPECT_EQ(type_of(*loaded), T_file);
  EXPECT_EQ(string::to_utf8(*loaded), "dir/\xC3\xA9");
}

TEST_F(FileTest, PathStepGivesAFile) {
  Cell parent = text("dir");
  Cell* element = stack::push(word::load("sub"));
  // A word step appends '/' and the word's text to the parent and yields a file!, so "dir" with
  // sub gives %dir/sub. The same call with a value to set is refused with script_bad_path_set.
  Cell* r = datatype::action<A_eval_path>(T_file)(&parent, element, nullptr, nullptr, nullptr, nullptr, 0, false,
                                                  false, true, false);
  EXPECT_EQ(type_of(*r), T_file);
  EXPECT_EQ(mold(*r), "%dir/sub");
  Cell value = text("x", T_string);
  EXPECT_EQ(error_of([&] {
              datatype::action<A_eval_path>(T_file)(&parent, element, &value, nullptr, nullptr, nullptr, 0, false,
                                                    false, true, false);
            }),
            Err::script_bad_path_set);
}

namespace {
// Records what the fake hooks received. result is the answer the delete and rename hooks give
// back.
struct Calls {
  int read = 0, write = 0;
  bool binary = false, append = false;
  bool result = true;
} calls;
// Has static storage because the read hook is a captureless lambda and must return a pointer that
// stays valid after it returns.
Cell read_answer;
}  // namespace

TEST_F(FileTest, FileActionsGoToTheFileLayer) {
  Cell f = text("notes.txt");
  Cell data = text("hello", T_string);
  Cell as = word::load("utf-8");
  Cell allow = word::load("read");
  auto read = datatype::action<A_read>(T_file);
  auto write = datatype::action<A_write>(T_file);
  // Without the file layer, and for /as and /allow, nothing is done.
  const file::Hooks installed = file::hooks;
  file::hooks = file::Hooks{};
  // With no hooks installed, both read and delete raise internal_not_done instead of touching the
  // file system.
  EXPECT_EQ(error_of([&] { read(&f, nullptr, nullptr, false, false, false, nullptr); }), Err::internal_not_done);
  EXPECT_EQ(error_of([&] { datatype::action<A_delete_>(T_file)(&f); }), Err::internal_not_done);

  calls = {};
  read_answer = data;
  // Captureless lambdas convert to the plain function pointers that Hooks holds. That is why all
  // recorded state goes through the globals above.
  file::hooks.read = [](Cell*, Cell*, Cell*, bool binary, bool) {
    ++calls.read;
    calls.binary = binary;
    return &read_answer;
  };
  file::hooks.write = [](Cell*, Cell*, Cell*, Cell*, bool, bool append, bool) {
    ++calls.write;
    calls.append = append;
  };
  file::hooks.delete_ = [](Cell*) { return calls.result; };
  file::hooks.rename = [](Cell*, Cell*) { return calls.result; };

  // The /as and /allow refinements are refused with internal_not_done before any hook runs. The
  // zero call count below confirms this.
  EXPECT_EQ(error_of([&] { read(&f, nullptr, nullptr, false, false, false, &as); }), Err::internal_not_done);
  EXPECT_EQ(error_of([&] { write(&f, &data, false, false, false, false, nullptr, nullptr, nullptr, &as); }),
            Err::internal_not_done);
  EXPECT_EQ(error_of([&] { write(&f, &data, false, false, false, false, nullptr, nullptr, &allow, nullptr); }),
            Err::internal_not_done);
  EXPECT_EQ(calls.read + calls.write, 0);

  // The binary flag reaches the hook, and the hook's returned cell is the action's result.
  Cell* r = read(&f, nullptr, nullptr, true, false, true, nullptr);
  EXPECT_EQ(string::to_utf8(*r), "hello");
  EXPECT_TRUE(calls.binary);
  // write returns an unset! value, and the append refinement reaches the hook as its append flag.
  Cell* w = write(&f, &data, false, false, false, true, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(type_of(*w), T_unset);
  EXPECT_TRUE(calls.append);

  // delete and rename turn the hook's bool into a logic! cell. Both outcomes are checked so a
  // constant answer would fail.
  for (bool ok : {true, false}) {
    calls.result = ok;
    Cell target = f;
    Cell* deleted = datatype::action<A_delete_>(T_file)(&target);
    EXPECT_EQ(type_of(*deleted), T_logic);
    EXPECT_EQ(deleted->data1 != 0, ok);
    Cell from = f, to = text("other.txt");
    Cell* renamed = datatype::action<A_rename>(T_file)(&from, &to);
    EXPECT_EQ(type_of(*renamed), T_logic);
    EXPECT_EQ(renamed->data1 != 0, ok);
  }
  file::hooks = installed;
}
