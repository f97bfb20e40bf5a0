// The process's command line as the entry received it, kept for the
// library's start-up code (system/options/boot, system/options/args and
// system/script/args).
//
// The operating system hands the program its arguments already split into
// items; the raw command line that scripts see as one string is rebuilt
// from them, quoting each item that would otherwise not read back as one.
#pragma once

#include <string>
#include <string_view>

namespace kiv::startup {

// Records the entry's arguments; [argv] must outlive the process's run
// (the entry's own argv does). Before any call, there are no items.
void set_arguments(int argc, char** argv);

int argument_count();
// Item [i] (0 is the program as invoked); an empty text out of range.
std::string_view argument(int i);

// One item as it appears on a rebuilt command line: unchanged when it is
// non-empty and holds no blank and no double quote; otherwise inside
// double quotes, each double quote written as \" and each run of
// backslashes before a quote (or before the closing quote) doubled, so
// that splitting the text again gives the item back.
std::string quote_argument(std::string_view item);

// Items [first] and on, quoted, separated by single spaces.
std::string command_line(int first = 0);

}  // namespace kiv::startup
