// Loading Kiv code at start-up and from script files.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/core/cell.h"

namespace kiv::library {

// Loads UTF-8 source text into a block value (bound to the global
// context), written into [out], a rooted cell.
void load_text(std::string_view text, Cell* out);

// Finds the script header: answers the index of the first value after
// `Kiv [...]`, or -1 when the text has no header. [header] receives the
// header block (none when absent).
int32_t find_header(const Cell& code, Cell* header);

// Evaluates every embedded library source in order. Errors propagate.
void load_all();

}  // namespace kiv::library
