// file!: a file or directory path in the language's own convention ("/"
// separates segments; an absolute path starts with "/"), held as decoded
// text in a string! buffer. A child of url!: make, to, form and the path
// step come from there. This unit converts paths for the OS, molds files
// as %path (quoted or escaped when the text would not load back bare), and
// forwards delete, query, read, rename and write to the file layer.
//
// On this host the OS takes the language's paths as they are: a local path
// is the file's text, "/" staying the separator.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/cell.h"
#include "runtime/core/unicode.h"

namespace kiv::file {

// A copy of [value] pushed on the data stack.
Cell* push(const Cell& value);
// A file! decoded from [length] bytes (string::load encodings), pushed.
Cell* load(unicode::Bytes bytes, uint32_t length, int encoding);
// Replaces every "\" from the head to the tail by "/", in place.
void normalize_slashes(Cell* file);

// Appends the OS form of the path (from the file's head) to [target]; with
// [full], a relative path is prefixed with the current directory.
void to_local_path(Cell* file, Cell* target, bool full);
// The OS form of the path as NUL-terminated UTF-8, as the platform layer
// takes paths; the code points U+DC80-U+DCFF become the single bytes
// 80h-FFh they stand for in names that are not valid UTF-8.
std::string to_os_path(const Cell& file);
// A new string! pushed on the data stack: the current directory, ending
// with "/".
Cell* get_current_dir();

// The file layer, null until installed; a missing routine raises
// internal/not-done.
struct Hooks {
  // Answers the file's content (binary!, string! or block of lines).
  Cell* (*read)(Cell* source, Cell* part, Cell* seek, bool binary, bool lines) = nullptr;
  void (*write)(Cell* destination, Cell* data, Cell* part, Cell* seek, bool binary, bool append,
                bool lines) = nullptr;
  // True when the OS call succeeded.
  bool (*delete_)(Cell* file) = nullptr;
  bool (*rename)(Cell* from, Cell* to) = nullptr;
  // The file's last-write time as a date!, or none.
  Cell* (*query)(Cell* file) = nullptr;
};
extern Hooks hooks;

}  // namespace kiv::file
