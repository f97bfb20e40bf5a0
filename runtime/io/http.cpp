#include "runtime/io/http.h"

#include <memory>
#include <string>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/unicode.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/libraries.h"
#include "runtime/datatypes/map.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/url.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"
#include "runtime/io/http_backend.h"
#include "runtime/io/text.h"

namespace kiv::http {

namespace {

std::unique_ptr<Backend> transport;

// The transport, made at the first request: libcurl is bound then, not
// at start-up.
Backend& current_transport() {
  if (!transport) {
    libraries::need(libraries::LibraryGroup::transfer);
    transport = make_curl_backend();
  }
  return *transport;
}

// The method's text: GET, HEAD and POST, or the word's name upper-cased.
std::string method_text(uint32_t method) {
  if (method == symbol::resolve(sym::get)) return "GET";
  if (method == symbol::resolve(sym::head)) return "HEAD";
  if (method == symbol::resolve(sym::post)) return "POST";
  std::string text(symbol::name_view(method));
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return text;
}

// The formed text of [value] alone.
std::string formed(const Cell& value) {
  Cell* text = actions::form_new(stack::push(value));
  std::string out = string::to_utf8(*text);
  stack::pop(2);
  return out;
}

// CR or LF would start another header line; NUL would cut the line short.
bool breaks_line(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// The header pairs of the block from its head: a word's spelling or any
// other value's formed text for the name, a string as it is or the
// formed text of anything else for the value.
void read_headers(const Cell& block, Request& r) {
  int32_t n = block::length(block);
  int32_t at = series_head(block);
  for (int32_t i = 0; i + 1 < n; i += 2) {
    Cell name = *block::cell_at(block, at + i);
    Cell value = *block::cell_at(block, at + i + 1);
    std::string name_text =
        type_class::any_word(type_of(name)) ? std::string(symbol::name_view(name.data2)) : formed(name);
    if (breaks_line(name_text)) fire(Err::script_invalid_arg, name);
    std::string value_text = has_type(value, T_string) ? string::to_utf8(value) : formed(value);
    if (breaks_line(value_text)) fire(Err::script_invalid_arg, value);
    r.headers.emplace_back(std::move(name_text), std::move(value_text));
  }
}

// The body as lines: cut at every LF, a CR just before it dropped, no
// empty line after a final LF.
Cell* lines_of(const std::string& bytes) {
  Cell* block = block::push_new(16);
  size_t start = 0;
  while (start < bytes.size()) {
    size_t lf = bytes.find('\n', start);
    size_t stop = lf == std::string::npos ? bytes.size() : lf;
    size_t end = stop > start && lf != std::string::npos && bytes[stop - 1] == '\r' ? stop - 1 : stop;
    string::load_in_block(unicode::bytes_at(bytes.data() + start), static_cast<uint32_t>(end - start), block,
                          string::kEncodingUtf8);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return block;
}

// The body as a string: UTF-8 with CR LF and lone CR made LF.
Cell* text_of(const std::string& bytes) {
  Cell* s = string::push_new(static_cast<uint32_t>(bytes.size()));
  uint32_t remaining = 0;
  unicode::load_utf8(unicode::bytes_at(bytes.data()), static_cast<uint32_t>(bytes.size()), series_node(*s),
                     &remaining, true);
  return s;
}

}  // namespace

void install() { url::hooks.request_http = request; }

Cell* request(uint32_t method, Cell* url, Cell* headers, Cell* body, bool binary, bool lines, bool info) {
  Request r;
  r.method = method_text(symbol::resolve(method));
  // The wire form: the url's text with the bytes that may not stand in a
  // url escaped, as mold writes it.
  Cell* wire = actions::mold_new(stack::push(*url));
  r.url = string::to_utf8(*wire);
  stack::pop(2);

  if (headers) {
    read_headers(*headers, r);
  } else {
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept-Charset", "UTF-8"},
                 {"User-Agent", "Mozilla/5.0 (Windows NT 6.1; Win64; x64)"}};
  }
  if (body && r.method != "GET" && r.method != "HEAD" && !has_type(*body, T_none)) {
    r.has_body = true;
    if (has_type(*body, T_binary)) {
      std::vector<uint8_t> bytes = binary::bytes_of(*body);
      r.body.assign(bytes.begin(), bytes.end());
    } else if (has_type(*body, T_string)) {
      r.body = string::to_utf8(*body);
    } else {
      r.body = formed(*body);
    }
  }

  Response response;
  if (!current_transport().perform(r, response)) return stack::push(cells::none_value);
  if (response.body.size() > UINT32_MAX / 4) fire(Err::internal_no_memory);

  Cell* result = nullptr;
  if (info) {
    result = block::push_new(3);
    *cells::alloc_tail(result) = cells::make_integer(static_cast<int32_t>(response.status));
    Cell* map = parse_response_headers(response.headers);
    block::append_copy(result, *map);
    stack::pop(1);
  }
  Cell* content = binary ? binary::load(reinterpret_cast<const uint8_t*>(response.body.data()),
                                        static_cast<uint32_t>(response.body.size()))
                  : lines ? lines_of(response.body)
                          : text_of(response.body);
  if (!info) return content;
  block::append_copy(result, *content);
  stack::pop(1);
  return result;
}

Cell* parse_response_headers(std::string_view text) {
  Cell* map = stack::push(cells::none_value);
  map::init_cell(map, nullptr, 20);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    size_t start = colon + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    std::string name_scratch, value_scratch;
    std::string_view name = io_text::valid_utf8(line.substr(0, colon), false, name_scratch);
    std::string_view value = io_text::valid_utf8(line.substr(start), false, value_scratch);

    Cell* key = stack::push(word::make_global(symbol::make(name)));
    Cell* string_value = string::load(unicode::bytes_at(value.data()), static_cast<uint32_t>(value.size()),
                                      string::kEncodingUtf8);
    Cell* found = map::lookup(*map, key, kEqual);
    if (!found) {
      map::set(map, key, string_value, false, nullptr);
    } else if (has_type(*found, T_block)) {
      Cell* values = stack::push(*found);
      block::append_copy(values, *string_value);
      stack::pop(1);
    } else {
      Cell first = *found;
      Cell* values = block::push_new(2);
      block::append_copy(values, first);
      block::append_copy(values, *string_value);
      map::set(map, key, values, false, nullptr);
      stack::pop(1);
    }
    stack::pop(2);
  }
  return map;
}

}  // namespace kiv::http
