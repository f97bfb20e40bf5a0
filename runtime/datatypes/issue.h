// issue!: a symbolic value written #name (#include, #abc-12) that shares
// the word cell layout (data1 the global context node, data2 the symbol id
// of the name without "#", data3 the index -1) but is never looked up or
// bound: it evaluates to itself, forms as its bare name and equals only
// other issues (by canonical symbol, so #abc = #ABC).
//
// Text form: "#" then the name. A name holding characters that the lexer
// would not keep inside an issue (blanks, control characters, [ ] ( ) { }
// " ; @ : /, and < > , right after the "#") is molded with those characters
// written as %XX escapes of their UTF-8 bytes, and a "%" that is followed
// by two hexadecimal digits as %25, so that decoding every %XX of an issue
// token gives the name back. Every other name molds unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/core/cell.h"

namespace kiv::issue {

// Writes an issue! of the interned [name] (UTF-8) into [cell].
Cell* init_cell(Cell* cell, std::string_view name);
// The same in a new cell at the block's tail.
Cell* add_to_block(const Cell* block, std::string_view name);
// While the boot flag is set, add_to_block into the root block; otherwise
// into a new data-stack cell.
Cell* load(std::string_view name);
// Pushes a copy of the word with its type changed to issue! (binding,
// symbol and index kept).
Cell* push_word(const Cell* word);

// The text an issue of [name] molds to after its "#".
std::string escape_name(std::string_view name);

}  // namespace kiv::issue
