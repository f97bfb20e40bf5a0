// POSIX implementation of the host description, the environment and the
// desktop opener.
#include "runtime/platform/host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// The process environment, read directly by environment() and handed whole to the spawned opener.
extern "C" char** environ;

namespace kiv::platform {

namespace {

// The value of a shell-style assignment's right side: quotes removed and
// backslash escapes resolved inside double quotes, as os-release allows.
std::string unquote(std::string_view v) {
  std::string out;
  // Zero outside quotes, else the quote character that opened the run; a run never closed keeps
  // everything to the end. Example: "A \"B\"" gives A "B", while 'a\b' keeps its backslash, since
  // escapes resolve only inside double quotes.
  char quote = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < v.size()) {
        out += v[++i];
      } else {
        out += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += c;
    }
  }
  return out;
}

// Answers empty for a missing file and for an empty one alike, which os_info treats the same way.
std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string os_name_from_release(std::string_view text) {
  size_t start = 0;
  // The first PRETTY_NAME line with a non-empty value wins; a line such as PRETTY_NAME="" is
  // passed over, and text without any ends at "Linux".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Steps past the newline, or past the end on the last line, which ends the loop.
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string name = unquote(line.substr(kKey.size()));
    if (!name.empty()) return name;
  }
  return "Linux";
}

const char* arch_word(std::string_view m) {
  if (m == "x86_64" || m == "amd64") return "x86-64";
  // Matches exactly i386 to i686: four characters with a digit from 3 to 6 in second place.
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86" && m[1] >= '3' && m[1] <= '6') return "x86-32";
  // Tested before the "arm" prefix so that arm64 is not taken for 32-bit ARM.
  if (m == "aarch64" || m == "arm64") return "ARM64";
  if (m.substr(0, 3) == "arm") return "ARM";
  if (m == "ia64") return "IA-64";
  return "Unknown";
}

void kernel_version(std::string_view release, uint8_t version[3], int32_t* build) {
  int64_t numbers[4] = {0, 0, 0, 0};
  int found = 0;
  size_t i = 0;
  // Each run of digits is one number and anything else separates them; at most four are read.
  // Example: "5.15.0-91-generic" gives 5, 15, 0 and build 91, and "6.1" gives 6, 1, 0 and build 0.
  while (i < release.size() && found < 4) {
    if (release[i] < '0' || release[i] > '9') {
      ++i;
      continue;
    }
    int64_t n = 0;
    for (; i < release.size() && release[i] >= '0' && release[i] <= '9'; ++i)
      if (n <= 0x7FFFFFFF) n = n * 10 + (release[i] - '0');
    numbers[found++] = n;
  }
  // Values clamp rather than wrap: 300 becomes 255.
  for (int k = 0; k < 3; ++k) version[k] = static_cast<uint8_t>(numbers[k] > 255 ? 255 : numbers[k]);
  *build = static_cast<int32_t>(numbers[3] > 0x7FFFFFFF ? 0x7FFFFFFF : numbers[3]);
}

OsInfo os_info() {
  OsInfo info;
  std::string release = read_text("/etc/os-release");
  // /etc/os-release is tried first, /usr/lib/os-release only when that gives nothing.
  if (release.empty()) release = read_text("/usr/lib/os-release");
  info.name = os_name_from_release(release);
  utsname u;
  if (uname(&u) == 0) {
    info.arch = arch_word(u.machine);
    kernel_version(u.release, info.version, &info.build);
  } else {
    info.arch = "Unknown";
    // The empty release still sets version and build to zeros.
    kernel_version("", info.version, &info.build);
  }
  return info;
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The search starts at the second character, so "=x=1" splits into name "=x" and value "1".
    size_t eq = entry.find('=', entry.empty() ? 0 : 1);
    if (eq == std::string_view::npos) out.emplace_back(std::string(entry), std::string());
    else out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

bool remove_env(const char* name) { return unsetenv(name) == 0; }

bool open_with_desktop(const char* target) {
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(target), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener must not read the interpreter's input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int r = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return false;
  // Some desktops keep the opener running as long as the program it
  // started: it is reaped on a thread of its own, so nothing waits for it.
  try {
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread to spare the opener is waited for here, so only then does the caller block.
    int status;
    waitpid(pid, &status, 0);
  }
  return true;
}

}  // namespace kiv::platform
