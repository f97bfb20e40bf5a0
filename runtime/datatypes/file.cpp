#include "runtime/datatypes/file.h"

#include <algorithm>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "runtime/platform/platform.h"

namespace kiv::file {

Hooks hooks;

Cell* push(const Cell& value) { return stack::push(value); }

Cell* load(unicode::Bytes bytes, uint32_t length, int encoding) {
  Cell* cell = string::load(bytes, length, encoding);
  cells::set_type(*cell, T_file);
  return cell;
}

void normalize_slashes(Cell* file) {
  memory::Node node = series_node(*file);
  uint32_t head = static_cast<uint32_t>(string::clamp_head(file));
  for (uint32_t i = head, n = string::total_length(*file); i < n; ++i)
    if (string::char_at_index(*file, i) == '\\') string::write_char(node, i, '/');
}

Cell* get_current_dir() {
  std::string dir = platform::get_current_dir();
  if (dir.empty() || dir.back() != '/') dir += '/';
  Cell* out = string::push_new(static_cast<uint32_t>(dir.size()));
  string::append_text(out, dir);
  return out;
}

void to_local_path(Cell* file, Cell* target, bool full) {
  bool relative = string::length(*file) == 0 || string::char_at(*file, 0) != '/';
  if (full && relative) {
    get_current_dir();
    string::concatenate(target, stack::last());
    stack::pop(1);
  }
  string::concatenate(target, file);
}

std::string to_os_path(const Cell& file) {
  std::string path = string::to_utf8(file);
  // U+DC80-U+DCFF stand for the bytes of a name that was not valid UTF-8
  // (see runtime/io/simple_io.h): their UTF-8 forms ED B2 80 - ED B3 BF
  // become those bytes again.
  if (path.find('\xED') == std::string::npos) return path;
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(path[k]); };
    if (b(i) == 0xED && i + 2 < path.size() && (b(i + 1) == 0xB2 || b(i + 1) == 0xB3) && (b(i + 2) & 0xC0) == 0x80) {
      out += static_cast<char>(0x80 | ((b(i + 1) & 1) << 6) | (b(i + 2) & 0x3F));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

namespace {

// ASCII characters that may not stand in a bare file: controls, space,
// " % ; < > [ \ ] ^ ` { | }, and ( ) : @, which end a file token.
bool breaks_bare_file(uint32_t c) {
  if (c <= 0x20) return true;
  switch (c) {
    case '"': case '%': case ';': case '<': case '>': case '[': case '\\': case ']': case '^': case '`':
    case '{': case '|': case '}': case '(': case ')': case ':': case '@': return true;
    default: return false;
  }
}
// Characters that may not stand between the quotes of a quoted file: the
// closing quote, the caret (which starts an escape there) and the
// controls.
bool breaks_quoted_file(uint32_t c) { return c == '"' || c == '^' || c < 0x20; }

// %path, or %"path" when the text holds a character that a bare file may
// not, or, when the text could not stand between quotes either, %path with
// those characters written as %XX escapes (which the lexer decodes in a
// bare file), so that every file loads back as itself.
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  uint32_t n = string::length(*value);
  uint32_t head = static_cast<uint32_t>(string::clamp_head(value));
  if (part) n = limit < 0 ? 0 : std::min(n, static_cast<uint32_t>(limit));
  string::append_char(buffer, '%');
  if (n == 0) {
    string::append_c_string(buffer, "\"\"");
    return limit - 1;
  }
  bool quote = false;
  bool escape = false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t c = string::char_at_index(*value, head + i);
    quote |= breaks_bare_file(c);
    escape |= breaks_quoted_file(c);
  }
  if (escape) {
    int32_t written = 1;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t c = string::char_at_index(*value, head + i);
      if (breaks_bare_file(c)) {
        string::append_char(buffer, '%');
        string::append_c_string(buffer, string::byte_to_hex(static_cast<uint8_t>(c)));
        written += 3;
      } else {
        string::append_char(buffer, c);
        written += 1;
      }
    }
    return limit - written;
  }
  if (quote) string::append_char(buffer, '"');
  for (uint32_t i = 0; i < n; ++i) string::append_char(buffer, string::char_at_index(*value, head + i));
  if (quote) string::append_char(buffer, '"');
  return limit - static_cast<int32_t>(n) - 1;
}

[[noreturn]] void not_done() { fire(Err::internal_not_done); }

Cell* delete_(Cell* file) {
  if (!hooks.delete_) not_done();
  *file = cells::make_logic(hooks.delete_(file));
  return file;
}

Cell* query(Cell* file) {
  if (!hooks.query) not_done();
  return hooks.query(file);
}

Cell* read(Cell* source, Cell* part, Cell* seek, bool binary, bool lines, bool, Cell* as) {
  if (as || !hooks.read) not_done();
  return hooks.read(source, part, seek, binary, lines);
}

Cell* rename(Cell* from, Cell* to) {
  if (!hooks.rename) not_done();
  *from = cells::make_logic(hooks.rename(from, to));
  return from;
}

Cell* write(Cell* destination, Cell* data, bool binary, bool lines, bool, bool append, Cell* part, Cell* seek,
            Cell* allow, Cell* as) {
  if (allow || as || !hooks.write) not_done();
  hooks.write(destination, data, part, seek, binary, append, lines);
  return const_cast<Cell*>(&cells::unset_value);
}

void init_type() {
  datatype::register_type(datatype::Registration(T_file, "file!")
                              .own<A_mold>(mold)
                              .own<A_delete_>(delete_)
                              .own<A_query>(query)
                              .own<A_read>(read)
                              .own<A_rename>(rename)
                              .own<A_write>(write)
                              .inherit({A_make, A_to, A_form, A_eval_path, A_compare})
                              .inherit_range(A_append, A_poke)
                              .inherit_range(A_remove, A_select)
                              .inherit_range(A_skip, A_take)
                              .inherit({A_modify}));
}

}  // namespace

}  // namespace kiv::file

namespace kiv {
void init_type_file() { file::init_type(); }
}  // namespace kiv
