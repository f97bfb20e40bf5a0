/*
 * Builds issue! cells on the word layout, writes their text with the "#" and %XX escaping the
 * lexer needs, and gives issue! its make, to and compare actions. make and compare lean on word!'s
 * own actions from the action table for the cases they do not handle, while form is inherited.
 * Cells go to a given cell, a block's tail, the data stack or, during boot, the root block.
 */
#include "runtime/datatypes/issue.h"

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"
#include "runtime/startup/startup.h"

namespace kiv::issue {

namespace {

Cell* write(Cell* cell, uint32_t symbol) {
  *cell = Cell{T_issue, context::global(), symbol, word::kUnresolved};
  return cell;
}

}  // namespace

Cell* init_cell(Cell* cell, std::string_view name) { return write(cell, symbol::make(name)); }

Cell* add_to_block(const Cell* block, std::string_view name) {
  uint32_t symbol = symbol::make(name);
  return write(cells::alloc_tail(block), symbol);
}

Cell* load(std::string_view name) {
  if (startup::boot_flag) return add_to_block(&block::root, name);
  uint32_t symbol = symbol::make(name);
  return write(stack::push_cell(), symbol);
}

Cell* push_word(const Cell* word) {
  Cell* c = stack::push(*word);
  // Only the type bits change; flags, binding, symbol and index stay.
  c->header = (c->header & ~kTypeMask) | T_issue;
  return c;
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Whether the ASCII character [c] stands for itself in an issue's text,
// [first] when it comes right after the "#".
bool plain(char c, bool first) {
  if (static_cast<unsigned char>(c) <= 0x20) return false;  // blanks, line feeds, control characters
  switch (c) {
    case '[': case ']': case '(': case ')': case '{': case '}':
    case '"': case ';': case '@': case ':': case '/':
      return false;
    // These are kept inside a name but not as its first character.
    case '<': case '>': case ',':
      return !first;
    default:
      return true;
  }
}

}  // namespace

std::string escape_name(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Bytes of 0x80 and above, the UTF-8 of non-ASCII characters, are never escaped.
    bool escape = static_cast<unsigned char>(c) < 0x80 && !plain(c, i == 0);
    // A "%" is escaped only before two hex digits, so "%41" molds as "%2541" while a lone "%"
    // stays; "a b" molds as "a%20b".
    if (c == '%') escape = i + 2 < name.size() && hex_digit(name[i + 1]) && hex_digit(name[i + 2]);
    if (!escape) {
      out += c;
      continue;
    }
    auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

namespace {

Cell* make(Cell* proto, Cell* spec, int type) {
  switch (type_of(*spec)) {
    case T_word:
    case T_set_word:
    case T_lit_word:
    case T_get_word:
    case T_refinement:
    // Word-like values are copied whole, keeping binding and index; only the header changes below.
    case T_issue:
      *proto = *spec;
      break;
    case T_string:
      write(proto, symbol::intern_string(*spec, -1));
      break;
    case T_char_: {
      // A char is spelt out in a temporary stack string, interned, and the string popped before
      // the cell is written.
      Cell* text = string::push_new(4);
      string::append_char(text, spec->data2);
      uint32_t symbol = symbol::intern_string(*text, -1);
      stack::pop(1);
      write(proto, symbol);
      break;
    }
    default: {
      // Other specs go through word!'s make, and its answer is copied in when it lands in another
      // cell.
      auto word_make = reinterpret_cast<action_fn::Make>(actions::get_action(T_word, A_make));
      Cell* made = word_make(proto, spec, type);
      if (made != proto) *proto = *made;
      break;
    }
  }
  // The whole header is replaced with the requested type, dropping any flags from the spec.
  proto->header = static_cast<uint32_t>(type);
  return proto;
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell*, int32_t limit, int32_t) {
  std::string text(1, '#');
  text += escape_name(symbol::name_view(value->data2));
  uint32_t before = string::length(*buffer);
  string::append_bytes(buffer, text.data(), text.size());
  // The space left is measured by the buffer's length growth.
  return limit - static_cast<int32_t>(string::length(*buffer) - before);
}

int32_t compare(Cell* value1, Cell* value2, int op) {
  // Only another issue is comparable; issues then compare as words do.
  if (!has_type(*value2, T_issue)) return kNotComparable;
  auto word_compare = reinterpret_cast<action_fn::Compare>(actions::get_action(T_word, A_compare));
  return word_compare(value1, value2, op);
}

}  // namespace

}  // namespace kiv::issue

namespace kiv {
void init_type_issue() {
  datatype::register_type(datatype::Registration(T_issue, "issue!")
                              .own<A_make>(issue::make)
                              .own<A_to>(issue::make)
                              .own<A_mold>(issue::mold)
                              .own<A_compare>(issue::compare)
                              .inherit({A_form}));
}
}  // namespace kiv
