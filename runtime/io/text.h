// Bytes from outside (child processes, HTTP) made into text the runtime's
// strict decoder accepts.
#pragma once

#include <string>
#include <string_view>

namespace kiv::io_text {

// Valid UTF-8: each invalid sequence, surrogate or U+FFFE becomes U+FFFD.
// With [output_rules], a leading byte-order mark is skipped and a CR
// directly before an LF dropped.
std::string valid_utf8(std::string_view bytes, bool output_rules);

}  // namespace kiv::io_text
