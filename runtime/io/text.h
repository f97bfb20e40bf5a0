// Bytes from outside (child processes, HTTP) made into text the runtime's
// strict decoder accepts.
#pragma once

#include <string>
#include <string_view>

namespace kiv::io_text {

// Valid UTF-8: each invalid sequence, surrogate or U+FFFE becomes U+FFFD.
// With [output_rules], a leading byte-order mark is skipped and a CR
// directly before an LF dropped.
// The answer is [bytes] itself when nothing had to change, else the text
// made in [scratch].
std::string_view valid_utf8(std::string_view bytes, bool output_rules, std::string& scratch);

}  // namespace kiv::io_text
