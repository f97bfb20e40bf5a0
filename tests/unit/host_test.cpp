// The pieces of the OS description that a script on one machine cannot
// reach: the architecture words of other machines, kernel releases of
// other shapes, and os-release files with quotes, escapes or no name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/platform/host.h"

using namespace kiv;

// Each machine field maps to one word. i386 and i686 both give "x86-32", but i786 does not and
// falls to "Unknown". An empty machine gives "Unknown", the same as an unlisted one such as
// riscv64.
TEST(HostTest, ArchitectureWords) {
  struct Case {
    const char* machine;
    const char* word;
  } cases[] = {
      {"x86_64", "x86-64"}, {"i386", "x86-32"}, {"i686", "x86-32"},  {"i786", "Unknown"},
      {"aarch64", "ARM64"}, {"armv7l", "ARM"},  {"armv6l", "ARM"},   {"ia64", "IA-64"},
      {"riscv64", "Unknown"}, {"", "Unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(platform::arch_word(c.machine), c.word) << c.machine;
}

// The release number is split on dots into three bytes and a build number. Fields above 255 clamp
// to 255, so 300 and 1000 both become 255. A build too large for int32_t clamps to 2147483647. A
// missing third field, and a missing build, each give 0. In the WSL form the fourth dotted number,
// 1, is taken as the build.
TEST(HostTest, KernelVersions) {
  struct Case {
    const char* release;
    int a, b, c;
    int32_t build;
  } cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0, 18},
      {"5.15.133.1-microsoft-standard-WSL2", 5, 15, 133, 1},
      {"6.8.0", 6, 8, 0, 0},
      {"4.9", 4, 9, 0, 0},
      {"300.1000.7-99999999999", 255, 255, 7, 2147483647},
      {"", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint8_t v[3];
    // The build starts at -1 so that the zero expected for releases without one proves
    // kernel_version wrote it.
    int32_t build = -1;
    platform::kernel_version(c.release, v, &build);
    EXPECT_EQ(v[0], c.a) << c.release;
    EXPECT_EQ(v[1], c.b) << c.release;
    EXPECT_EQ(v[2], c.c) << c.release;
    EXPECT_EQ(build, c.build) << c.release;
  }
}

// PRETTY_NAME wins over NAME. Single or double quotes are stripped, and backslash escapes give the
// character after them. With no PRETTY_NAME, or an empty one, the name is "Linux".
TEST(HostTest, NamesFromOsRelease) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single Quoted'\n", "Single Quoted"},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"", "Say \"hi\" $HOME"},
      {"NAME=Alpine\nID=alpine\n", "Linux"},
      {"PRETTY_NAME=\"\"\n", "Linux"},
      {"", "Linux"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::os_name_from_release(c.text), c.name) << c.text;
}
