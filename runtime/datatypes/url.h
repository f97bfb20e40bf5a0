// url!: a Uniform Resource Locator held as decoded text in a string!
// buffer (the lexer turns the %XX escapes of a url literal into characters;
// mold writes them back). This unit has the percent-encoding routines that
// dehex, enhex and the lexer share, the building of a url from a block, the
// path step that appends a segment (file! uses it too), and read, write and
// open: served by HTTP for http and https urls and by a port of the url's
// scheme otherwise.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::url {

// Escape table selectors of append_escape and percent_encode: the strict
// table lets only letters, digits and - . _ ~ stand; the url table also
// keeps ! # $ & ' ( ) * + , / : = ? @. Every byte from 0x80 up is escaped.
inline constexpr uint8_t kStrictTable = 0xFE;
inline constexpr uint8_t kUrlTable = 0xFF;

// True (and the byte in [out]) when the bytes at [p], before [end], are
// "%" and two ASCII hexadecimal digits, in either case.
bool decode_escape(const uint8_t* p, const uint8_t* end, uint8_t* out);

// The text that stands for [byte] under the table [selector]: the byte
// itself ([*count] 1) or "%" and its two upper-case hexadecimal digits
// ([*count] 3) in a shared buffer that the next call overwrites.
const char* append_escape(uint8_t selector, const uint8_t* byte, int* count);

// Appends the text of [source] (from its head) to [target] with every %XX
// escape decoded; the escaped bytes of one UTF-8 sequence give its
// character (a malformed sequence raises access/invalid-utf8), a lone
// escaped byte gives the character of that code, and a "%" not followed by
// two hexadecimal digits stays as it is.
void percent_decode(const Cell* source, Cell* target);
// Appends each UTF-8 byte of [source]'s text (from its head) to [target],
// escaped by the table [selector].
void percent_encode(const Cell* source, Cell* target, uint8_t selector);

// A string! made of [length] UTF-8 bytes, escapes decoded, into the current
// frame's result slot.
Cell* decode_to_result(const uint8_t* bytes, uint32_t length);
// A copy of [value] pushed on the data stack.
Cell* push(const Cell& value);

// True when the url's scheme (the text before the first ":") is http or
// https, in any letter case.
bool is_http(const Cell& url);

// The port for [url]: the url parsed by the library's url parser, made
// into a port of its scheme (port! make) and, with [open], opened with the
// given refinements. A url that does not parse into an object raises
// script/invalid-arg. Answers a data-stack cell.
Cell* open_port(Cell* url, bool new_, bool read, bool write, bool seek, Cell* allow, bool open);

// The path step on a url or file value (also file!'s): a new value of the
// parent's type, the parent's text joined to the formed element by one
// "/"; setting raises script/bad-path-set.
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int index,
                bool case_sensitive, bool get, bool last, bool owner_check);

// Services of the network and library modules, null until installed; a
// missing one raises internal/not-done.
struct Hooks {
  // An HTTP request: [method] is the canonical symbol id of the method
  // word; [headers] and [body] are null when absent. Answers the result
  // (binary!, string!, block of lines, or the info block), or null or none
  // when the request failed.
  Cell* (*request_http)(uint32_t method, Cell* url, Cell* headers, Cell* body, bool binary, bool lines,
                        bool info) = nullptr;
  // The library's parse-url: answers the parsed url (an object! when it
  // could be parsed).
  Cell* (*parse_url)(Cell* url) = nullptr;
};
extern Hooks hooks;

}  // namespace kiv::url
