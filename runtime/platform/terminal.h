// The text terminal: reading lines from standard input with the terminal's
// own line discipline, echo control, the window size and the title.
#pragma once

#include <string>

namespace kiv::platform {

// Reads one line from standard input into [line], without its line end
// (LF, or CR LF). Answers false at the end of the input when nothing was
// read. With [hide], echo is switched off while reading when standard
// input is a terminal.
bool read_stdin_line(std::string* line, bool hide);

// The terminal's size in characters: from the terminal of standard output
// (or input), else the COLUMNS and LINES variables, else 80x24.
void terminal_size(int* columns, int* rows);

// Sets the terminal's title when standard output is a terminal; answers
// whether a title sequence was written.
bool set_terminal_title(const std::string& title);

}  // namespace kiv::platform
