/*
 * Implements url!: percent escaping and decoding of text, building urls from blocks, joining path
 * elements, and the open, read and write actions. Read and write send http and https urls straight
 * to the request_http hook. Other schemes are turned into a port through the parse_url hook, and
 * the port's own actions are then run on that port. While a hook is unset, the action that needs
 * it raises internal/not-done. Form, compare and the series actions are inherited rather than
 * defined here.
 */
#include "runtime/datatypes/url.h"

#include <array>
#include <string>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/unicode.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"

namespace kiv::url {

// Both hooks are checked before each use; the port and HTTP paths fail with internal/not-done
// until they are set.
Hooks hooks;

namespace {

// Which ASCII bytes stand as themselves, per table.
inline constexpr uint8_t kUrlSafe = 1;
inline constexpr uint8_t kStrictSafe = 2;

// The strict table lets only letters, digits and - . _ ~ stand as themselves. The url table also
// passes the reserved punctuation listed on the next lines.
constexpr std::array<uint8_t, 128> make_escape_table() {
  std::array<uint8_t, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kUrlSafe | kStrictSafe;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUrlSafe | kStrictSafe;
  for (int c = '0'; c <= '9'; ++c) t[c] = kUrlSafe | kStrictSafe;
  for (char c : {'-', '.', '_', '~'}) t[static_cast<uint8_t>(c)] = kUrlSafe | kStrictSafe;
  for (char c : {'!', '#', '$', '&', '\'', '(', ')', '*', '+', ',', '/', ':', '=', '?', '@'})
    t[static_cast<uint8_t>(c)] = kUrlSafe;
  return t;
}
constexpr std::array<uint8_t, 128> kEscapeTable = make_escape_table();

// Answers -1 for any byte that is not a hexadecimal digit, in either case.
inline int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Needs three bytes before [end]: "%41" gives 0x41. "%4G", or "%4" at the end, answers false and
// leaves [out] unwritten.
bool decode_escape(const uint8_t* p, const uint8_t* end, uint8_t* out) {
  if (end - p < 3 || p[0] != '%') return false;
  int high = hex_digit(p[1]);
  int low = hex_digit(p[2]);
  if (high < 0 || low < 0) return false;
  *out = static_cast<uint8_t>(high << 4 | low);
  return true;
}

// Bytes 0x80 and above are always escaped. A byte that stands as itself is answered through the
// caller's own pointer. Otherwise the answer is a static buffer that the next call overwrites, so
// it must be used first. For example, "/" stays "/" with the url table, but becomes "%" and the
// two hex digits of 0x2F with the strict table.
const char* append_escape(uint8_t selector, const uint8_t* byte, int* count) {
  static char escape[4];
  uint8_t b = *byte;
  uint8_t safe = selector == kStrictTable ? kStrictSafe : kUrlSafe;
  if (b < 0x80 && (kEscapeTable[b] & safe)) {
    *count = 1;
    return reinterpret_cast<const char*>(byte);
  }
  const char* hex = string::byte_to_hex(b);
  escape[0] = '%';
  escape[1] = hex[0];
  escape[2] = hex[1];
  escape[3] = 0;
  *count = 3;
  return escape;
}

// An escaped lead byte for an n-byte UTF-8 sequence needs n escapes in a row: "%C3%A9" decodes to
// U+00E9. If a following escape is missing, the "%" is taken as raw text. A complete sequence that
// is not valid UTF-8 raises access/invalid-utf8.
void percent_decode(const Cell* source, Cell* target) {
  // A copy of the text: appending to the target may move the source.
  std::string text = string::to_utf8(*source);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  while (p < end) {
    uint8_t lead;
    if (decode_escape(p, end, &lead)) {
      int n = unicode::utf8_lead_length(lead);
      // A lead length of 0 means the decoded byte is appended as the character with that number.
      if (n == 0) {
        string::append_char(target, lead);
        p += 3;
        continue;
      }
      uint8_t bytes[4] = {lead, 0, 0, 0};
      bool whole = true;
      for (int i = 1; i < n && whole; ++i) whole = decode_escape(p + 3 * i, end, &bytes[i]);
      if (whole) {
        uint32_t length = static_cast<uint32_t>(n);
        int32_t cp = unicode::decode_utf8_strict(bytes, length);
        if (cp < 0) fire(Err::access_invalid_utf8, cells::none_value);
        string::append_char(target, static_cast<uint32_t>(cp));
        p += 3 * n;
        continue;
      }
    }
    // No escape here (or one that starts a sequence with an escape
    // missing): one character of the raw text.
    int32_t cp;
    const uint8_t* next = unicode::decode_utf8_char(p, end, cp);
    // Invalid raw UTF-8 is not an error here: that single byte becomes the character of its value,
    // and decoding goes on at the next byte.
    if (cp < 0) {
      cp = *p;
      next = p + 1;
    }
    string::append_char(target, static_cast<uint32_t>(cp));
    p = next;
  }
}

// Escaping works per byte of the UTF-8 form, so a character outside ASCII becomes one escape per
// encoded byte.
void percent_encode(const Cell* source, Cell* target, uint8_t selector) {
  std::string text = string::to_utf8(*source);
  for (char c : text) {
    uint8_t byte = static_cast<uint8_t>(c);
    int count;
    const char* out = append_escape(selector, &byte, &count);
    string::append_c_chars(target, out, static_cast<size_t>(count));
  }
}

// The loaded text and the decoded target are two pushes. The result is stored before both are
// popped, so the decoded text survives.
Cell* decode_to_result(const uint8_t* bytes, uint32_t length) {
  Cell* loaded = string::load(unicode::bytes_at(bytes), length, string::kEncodingUtf8);
  Cell* decoded = string::push_new(length);
  percent_decode(loaded, decoded);
  stack::set_result(*decoded);
  stack::pop(2);
  return stack::result();
}

Cell* push(const Cell& value) { return stack::push(value); }

bool is_http(const Cell& url) {
  uint32_t n = string::length(url);
  std::string scheme;
  for (uint32_t i = 0; i < n && i <= 5; ++i) {
    uint32_t c = string::char_at(url, i);
    if (c == ':') return scheme == "http" || scheme == "https";
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return false;
}

// The parsed spec must be an object!. The port is made on a second stack slot and then copied over
// the spec slot, and one pop drops the port slot. The caller is left with exactly one push: the
// port.
Cell* open_port(Cell* url, bool new_, bool read, bool write, bool seek, Cell* allow, bool open) {
  if (!hooks.parse_url) fire(Err::internal_not_done);
  Cell* spec = stack::push(*hooks.parse_url(url));
  if (!has_type(*spec, T_object)) fire(Err::script_invalid_arg, *url);
  Cell* port = stack::push(cells::make_datatype(T_port));
  actions::make(port, spec);
  if (open) {
    auto open_action = reinterpret_cast<action_fn::Open>(actions::get_action(T_port, A_open));
    Cell* opened = open_action(port, new_, read, write, seek, allow);
    // The open action may answer a different cell; its value is copied into the port slot.
    if (opened != port) *port = *opened;
  }
  *spec = *port;
  stack::pop(1);
  return spec;
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int, bool, bool, bool, bool) {
  if (value) fire(Err::script_bad_path_set, path ? *path : cells::none_value, *element);
  uint32_t length = string::length(*parent);
  uint32_t unit = memory::buffer_of(series_node(*parent))->unit();
  Cell* joined = string::push_new(length + 16, unit);
  Cell* item = stack::push(*element);
  if (has_type(*item, T_get_word)) *item = *word::get(item);
  Cell* formed = string::push_new(16);
  actions::form(item, formed, nullptr, actions::kNoLimit);

  string::concatenate(joined, parent);
  bool parent_slash = length > 0 && string::char_at(*parent, length - 1) == '/';
  bool element_slash = string::length(*formed) > 0 && string::char_at(*formed, 0) == '/';
  if (!parent_slash && !element_slash) string::append_char(joined, '/');
  // Both sides bring a slash: one is enough.
  if (parent_slash && element_slash) formed->data1 += 1;
  string::concatenate(joined, formed);
  // The joined text takes the parent's type rather than always url!.
  cells::set_type(*joined, type_of(*parent));
  // Drops the element copy and its formed text; the joined text stays pushed and is answered.
  stack::pop(2);
  return joined;
}

namespace {

// Cells of a block from its head (none when the head lies past the tail).
int32_t item_count(const Cell& block) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(block));
  int64_t head = series_head(block) < 0 ? 0 : series_head(block);
  int64_t n = static_cast<int64_t>(b->used() / sizeof(Cell)) - head;
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

// Item [i] from the block's head; valid until the next allocation.
const Cell& item_at(const Cell& block, int32_t i) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(block));
  int32_t head = series_head(block) < 0 ? 0 : series_head(block);
  return reinterpret_cast<const Cell*>(b->head_ptr())[head + i];
}

// A copy of item [i], pushed: forming may move the block's buffer.
Cell* push_item(const Cell& block, int32_t i) { return stack::push(item_at(block, i)); }

void form_item(Cell* out, const Cell& block, int32_t i) {
  Cell* item = push_item(block, i);
  actions::form(item, out, nullptr, actions::kNoLimit);
  stack::pop(1);
}

// scheme://host[:port][/segment...], a segment given as an issue! joined
// with "#" instead of "/".
Cell* from_block(Cell* proto, Cell* spec) {
  int32_t n = item_count(*spec);
  if (n == 0) fire(Err::script_bad_to_arg, cells::make_datatype(T_url), *spec);
  Cell* out = string::push_new(16);
  form_item(out, *spec, 0);
  string::append_c_string(out, "://");
  if (n > 1) {
    form_item(out, *spec, 1);
    int32_t i = 2;
    if (n > 2 && has_type(item_at(*spec, 2), T_integer)) {
      string::append_char(out, ':');
      form_item(out, *spec, 2);
      i = 3;
    }
    if (i < n) string::append_char(out, '/');
    for (; i < n; ++i) {
      form_item(out, *spec, i);
      if (i + 1 < n) string::append_char(out, has_type(item_at(*spec, i + 1), T_issue) ? '#' : '/');
    }
  }
  cells::set_type(*out, T_url);
  *proto = *out;
  stack::pop(1);
  return proto;
}

Cell* make(Cell* proto, Cell* spec, int type) {
  // A block-like spec is built from its parts only when the target is url!; anything else goes to
  // string!'s make.
  if (type == T_url && type_class::any_list(type_of(*spec))) return from_block(proto, spec);
  return string::make_action(proto, spec, type);
}

Cell* to(Cell* proto, Cell* spec, int type) {
  if (type == T_url && type_class::any_list(type_of(*spec))) return from_block(proto, spec);
  return string::to_action(proto, spec, type);
}

// The text with every byte that may not stand in a url escaped; with a
// part limit, molding stops once that many characters were written.
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  std::string text = string::to_utf8(*value);
  int32_t count = 0;
  for (char c : text) {
    // The count is checked before each byte, so the last escape can overrun the limit by up to two
    // characters.
    if (part && count >= limit) break;
    uint8_t byte = static_cast<uint8_t>(c);
    int n;
    const char* out = append_escape(kUrlTable, &byte, &n);
    string::append_c_chars(buffer, out, static_cast<size_t>(n));
    count += n;
  }
  return limit - count;
}

// A null answer and a none! answer both raise access/no-connect with the url.
Cell* http_request(uint32_t method, Cell* url, Cell* headers, Cell* body, bool binary, bool lines, bool info) {
  if (!hooks.request_http) fire(Err::internal_not_done);
  Cell* answer = hooks.request_http(method, url, headers, body, binary, lines, info);
  if (!answer || has_type(*answer, T_none)) fire(Err::access_no_connect, *url);
  return answer;
}

// HTTP reads accept none of part, seek or as. Other schemes make a port without opening it and
// pass every refinement to the port's read.
Cell* read(Cell* source, Cell* part, Cell* seek, bool binary, bool lines, bool info, Cell* as) {
  if (is_http(*source)) {
    if (part || seek || as) fire(Err::internal_not_done);
    return http_request(symbol::resolve(sym::get), source, nullptr, nullptr, binary, lines, info);
  }
  Cell* port = open_port(source, false, false, false, seek != nullptr, nullptr, false);
  auto port_read = reinterpret_cast<action_fn::Read>(actions::get_action(T_port, A_read));
  return port_read(port, part, seek, binary, lines, info, as);
}

inline bool body_type(const Cell& c) { return has_type(c, T_block) || has_type(c, T_string) || has_type(c, T_binary); }

Cell* write(Cell* destination, Cell* data, bool binary, bool lines, bool info, bool append, Cell* part, Cell* seek,
            Cell* allow, Cell* as) {
  if (is_http(*destination)) {
    if (seek || allow || as) fire(Err::internal_not_done);
    // A block is the request [method headers body]; any other value is
    // the body of a POST.
    uint32_t method = symbol::resolve(sym::post);
    Cell* headers = nullptr;
    Cell* body = data;
    // A block is read as [method headers body]: [get] sends GET with neither headers nor body, and
    // an empty block sends GET with the block itself as body. The method word must be a word! and
    // the headers a block!.
    if (has_type(*data, T_block)) {
      int32_t n = item_count(*data);
      if (n == 0) {
        method = symbol::resolve(sym::get);
      } else {
        Cell* verb = push_item(*data, 0);
        if (!has_type(*verb, T_word)) fire(Err::script_invalid_arg, *verb);
        method = symbol::resolve(word::symbol_of(*verb));
        if (n > 1) {
          headers = push_item(*data, 1);
          if (!has_type(*headers, T_block)) fire(Err::script_invalid_arg, *headers);
        }
        body = n > 2 ? push_item(*data, 2) : nullptr;
      }
    }
    // The body, when there is one, must be a block!, string! or binary!.
    if (body && !body_type(*body)) fire(Err::script_invalid_arg, *body);
    return http_request(method, destination, headers, body, binary, lines, info);
  }
  stack::push(*data);
  Cell* port = open_port(destination, false, false, false, seek != nullptr, nullptr, false);
  auto port_write = reinterpret_cast<action_fn::Write>(actions::get_action(T_port, A_write));
  return port_write(port, data, binary, lines, info, append, part, seek, allow, as);
}

// Unlike read and write, open also runs the port's open action.
Cell* open(Cell* url, bool new_, bool read, bool write, bool seek, Cell* allow) {
  return open_port(url, new_, read, write, seek, allow, true);
}

// Actions not owned here are taken over by inheritance: form, compare, modify and the listed
// ranges of series actions.
void init_type() {
  datatype::register_type(datatype::Registration(T_url, "url!")
                              .own<A_make>(make)
                              .own<A_to>(to)
                              .own<A_mold>(mold)
                              .own<A_eval_path>(eval_path)
                              .own<A_open>(open)
                              .own<A_read>(read)
                              .own<A_write>(write)
                              .inherit({A_form, A_compare})
                              .inherit_range(A_append, A_poke)
                              .inherit_range(A_remove, A_select)
                              .inherit_range(A_skip, A_take)
                              .inherit({A_modify}));
}

}  // namespace

}  // namespace kiv::url

namespace kiv {
void init_type_url() { url::init_type(); }
}  // namespace kiv
