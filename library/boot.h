// Loading Kiv code at start-up and from script files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Appends to the block [out] (a rooted cell) one block per library source
// listed in [folder]/load-order.txt, lexed in that order without being
// evaluated. A missing file raises access/cannot-open; a syntax error
// raises it, with [failed] set to the file's name.
void lex_sources(const std::string& folder, Cell* out, std::string* failed);

// The compiled library: the boot payload made from the sources when the
// program was built. Defined by the generated payload unit; programs that
// do not link it (the payload tool itself) see null.
const uint8_t* boot_payload(size_t* size) __attribute__((weak));

// Whether load_all runs the library's last source, the console's launch,
// which reads and runs commands until the session ends (and then ends the
// process), or stops before it: for a host, such as a test, that goes on
// to evaluate code of its own in the booted library.
enum class Launch { kConsole, kNone };

// Evaluates every library source in order: the blocks of the boot
// payload, or the sources lexed from the folder named by KIV_BOOT_SRC.
// Errors propagate.
void load_all(Launch launch = Launch::kConsole);

}  // namespace kiv::library
