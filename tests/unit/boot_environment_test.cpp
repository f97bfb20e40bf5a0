// The boot environment's command line and settings folder: the items
// kept from the entry, the raw command line rebuilt from them, and
// system/options and system/script filled from a crafted command line by
// the library's own start-up code.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "library/boot.h"
#include "library/system_routines.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/lexer/lexer.h"
#include "runtime/base/arguments.h"
#include "tests/unit/library_fixture.h"

using namespace kiv;

namespace {

TEST(CommandLineText, QuotesOnlyWhatWouldNotReadBackAsOneItem) {
  struct Case {
    const char* item;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\\b", "a\\b"},                // a backslash before no quote is literal
      {"", "\"\""},                    // an empty item still counts
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},    // backslashes before a quote are doubled
      {"dir\\ x\\", "\"dir\\ x\\\\\""},  // and so are those before the closing quote
  };
  for (const Case& c : cases) EXPECT_EQ(startup::quote_argument(c.item), c.quoted) << c.item;
}

TEST(CommandLineText, JoinsItemsFromTheFirstAsked) {
  static char a0[] = "/usr/bin/kiv", a1[] = "--catch", a2[] = "my script.kiv";
  static char* argv[] = {a0, a1, a2, nullptr};
  startup::set_arguments(3, argv);
  EXPECT_EQ(startup::argument_count(), 3);
  EXPECT_EQ(startup::argument(2), "my script.kiv");
  EXPECT_EQ(startup::argument(3), "");
  EXPECT_EQ(startup::command_line(), "/usr/bin/kiv --catch \"my script.kiv\"");
  EXPECT_EQ(startup::command_line(1), "--catch \"my script.kiv\"");
  EXPECT_EQ(startup::command_line(3), "");
  startup::set_arguments(0, nullptr);
  EXPECT_EQ(startup::command_line(), "");
}

// The environment seen by settings_folder in one case.
std::map<std::string, std::string>* g_env = nullptr;

const char* fake_getenv(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

TEST(SettingsFolder, FollowsXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* folder;
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg"},
      {{{"XDG_CONFIG_HOME", "/xdg/"}}, "/xdg/"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"XDG_CONFIG_HOME", "relative/dir"}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"HOME", "/home/u/"}}, "/home/u/.config"},
      {{{"HOME", "/"}}, "/.config"},
      {{{"HOME", ""}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = c.env;
    g_env = &env;
    EXPECT_EQ(routines::settings_folder(fake_getenv), c.folder);
  }
  g_env = nullptr;
}

// Boots the runtime and runs the library with a command line of awkward
// items, as the entry would.
class BootedLibrary : public kiv::testing::LibraryTest {
 protected:
  static void SetUpTestSuite() {
    static char a0[] = "/opt/my \"kiv\"/kiv", a1[] = "--catch", a2[] = "my script.kiv", a3[] = "", a4[] = "a\\b";
    static char* argv[] = {a0, a1, a2, a3, a4, nullptr};
    startup::set_arguments(5, argv);
    LibraryTest::SetUpTestSuite();
  }

  // Loads and evaluates [source]; answers the formed or molded result.
  static std::string eval(const char* source, bool form_it = false) {
    Cell* result = evaluate(source);
    std::string text = form_it ? form(*result) : mold(*result);
    stack::top = result;
    return text;
  }
};

TEST_F(BootedLibrary, SplitsTheCommandLineIntoOptions) {
  EXPECT_EQ(eval("file? system/options/boot"), "true");
  EXPECT_EQ(eval("system/options/boot", true), "/opt/my \"kiv\"/kiv");
  EXPECT_EQ(eval("system/options/args"), "[\"--catch\" \"my script.kiv\" \"\" \"a\\b\"]");
  // The raw text keeps the items after the first as they were quoted.
  EXPECT_EQ(eval("system/script/args", true), "--catch \"my script.kiv\" \"\" a\\b");
}

TEST_F(BootedLibrary, TheCacheFolderEndsInKiv) {
  std::string folder = routines::settings_folder([](const char* n) -> const char* { return std::getenv(n); });
  std::string expected = (folder.empty() ? std::string(".") : folder);
  if (expected.back() != '/') expected += '/';
  expected += "Kiv/";
  EXPECT_EQ(eval("system/options/cache", true), expected);
}

}  // namespace
