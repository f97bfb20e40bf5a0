/*
 * Keeps the entry's argc and argv in file-scope variables and answers items by index. command_line
 * rebuilds a single text by passing each item through quote_argument. A null argv is recorded as
 * zero items, so argument never indexes a null array.
 */
#include "runtime/base/arguments.h"

namespace kiv::startup {

namespace {

int g_argc = 0;
char** g_argv = nullptr;

}  // namespace

void set_arguments(int argc, char** argv) {
  g_argc = argv ? argc : 0;
  g_argv = argv;
}

int argument_count() { return g_argc; }

std::string_view argument(int i) {
  if (i < 0 || i >= g_argc || !g_argv[i]) return {};
  return g_argv[i];
}

std::string quote_argument(std::string_view item) {
  // An empty item is not plain, so it comes out as "" and still splits back as one item.
  bool plain = !item.empty() && item.find_first_of(" \t\n\v\"") == std::string_view::npos;
  if (plain) return std::string(item);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : item) {
    if (c == '\\') {
      ++backslashes;
      // Backslashes are only counted here. The next character decides how many get written. For
      // example, a\"b is written as "a\\\"b".
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one
    // is doubled, and the quote itself is escaped.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // A trailing run is doubled, because the closing quote follows it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string command_line(int first) {
  std::string out;
  // A negative first is treated as 0.
  int start = first < 0 ? 0 : first;
  for (int i = start; i < g_argc; ++i) {
    if (i > start) out += ' ';
    out += quote_argument(argument(i));
  }
  return out;
}

}  // namespace kiv::startup
