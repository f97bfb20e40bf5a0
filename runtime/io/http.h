// HTTP and HTTPS requests for the read and write actions of url!: the
// language values of a request become a plain request for the transport
// (http_backend.h), and its response becomes the body as binary!, lines
// or string!, or the info block [status headers body].
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/core/cell.h"

namespace kiv::http {

// Makes the transport and installs the request into url!'s hooks; once,
// at start-up.
void install();

// One request: [method] the canonical symbol id of the method word,
// [headers] and [body] null when absent. Answers a data-stack cell with
// the result, or none when no response arrived. A header name or value
// holding CR, LF or NUL raises script/invalid-arg.
Cell* request(uint32_t method, Cell* url, Cell* headers, Cell* body, bool binary, bool lines, bool info);

// The map of response header lines ("Name: value", each ended by CR LF
// or LF), pushed: a name becomes a word, its value a string!, and a name
// given more than once a block of its strings in order.
Cell* parse_response_headers(std::string_view text);

}  // namespace kiv::http
