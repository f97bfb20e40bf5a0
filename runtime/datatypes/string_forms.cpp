// string!'s text forms (form, mold and the caret escapes), the comparison
// core shared by the string family and symbol!, the parse engine's match
// tests, make and to, and the registration of string!.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "runtime/core/case_folding.h"
#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/string_internal.h"
#include "runtime/datatypes/string_modify.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"

namespace kiv::string {

using detail::read_unit;
using detail::view_of;

namespace {

// The caret names of the code points below U+005F: "^" followed by the
// entry; 0 where there is none. U+001E has one but is always written in
// the hexadecimal form.
constexpr std::array<char, 0x5F> make_caret_names() {
  std::array<char, 0x5F> names{};
  for (int c = 0; c < 0x20; ++c) names[c] = static_cast<char>(c + 0x40);
  names[0x09] = '-';
  names[0x0A] = '/';
  names['"'] = '"';
  names['^'] = '^';
  return names;
}
constexpr std::array<char, 0x5F> kCaretNames = make_caret_names();

inline bool needs_hex_escape(uint32_t cp, bool all) {
  return cp == 0x1E || (cp >= 0x80 && cp <= 0x9F) || (all && cp > 0x7F);
}

// The code point at absolute index [i] of the node's buffer, read with the
// buffer's current unit (it may have widened meanwhile).
inline uint32_t char_in(Node node, uint32_t i) {
  SeriesBuffer* b = memory::buffer_of(node);
  uint32_t unit = b->unit();
  return read_unit(b->data() + i * unit, unit);
}

// Adds the double quotes and line feeds of [start, end) to the counters.
void count_quotes_lines(const uint8_t* start, const uint8_t* end, uint32_t unit, uint32_t* quotes, uint32_t* lines) {
  for (const uint8_t* p = start; p < end; p += unit) {
    uint32_t c = read_unit(p, unit);
    if (c == '"') ++*quotes;
    else if (c == '\n') ++*lines;
  }
}

// For each character of a range, whether it is a "{" closed by a "}"
// later in the range: counting +1 for "{" and -1 for "}" from it, the
// count returns to 0 at a "}". This is bracket matching, done in one pass.
std::vector<bool> closed_braces(Node node, uint32_t start, uint32_t n) {
  std::vector<bool> closed(n, false);
  std::vector<uint32_t> open;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t c = char_in(node, start + i);
    if (c == '{') {
      open.push_back(i);
    } else if (c == '}' && !open.empty()) {
      closed[open.back()] = true;
      open.pop_back();
    }
  }
  return closed;
}

inline void append_caret(Node buffer, uint32_t cp) {
  append_char(buffer, '^');
  append_char(buffer, cp);
}

// Appends the formed elements of a block from its head, each formed in
// full (as `append` adds a block to a string).
void form_elements(const Cell* result, const Cell* block) {
  Node node = series_node(*block);
  uint32_t index = static_cast<uint32_t>(std::max(series_head(*block), 0));
  for (;; ++index) {
    SeriesBuffer* b = memory::buffer_of(node);
    if (index >= b->used() / sizeof(Cell)) break;
    // A copy on the data stack: forming may move the block's buffer.
    Cell* element = stack::push(reinterpret_cast<const Cell*>(b->head_ptr())[index]);
    actions::form(element, const_cast<Cell*>(result), nullptr, actions::kNoLimit);
    stack::pop(1);
  }
}

// A new buffer holding a copy of the characters of [source] from its head.
void copy_text(Cell* result, const Cell* source) {
  detail::TextView s = view_of(*source);
  Node node = memory::alloc_codepoints(s.length, s.unit);
  s = view_of(*source);  // the allocation may have moved it
  SeriesBuffer* b = memory::buffer_of(node);
  std::memcpy(b->data(), s.data(), size_t{s.length} * s.unit);
  b->tail = s.length * s.unit;
  set_series(*result, T_string, node, 0, 0);
}

}  // namespace

// ---- Caret escapes ------------------------------------------------------

void append_escaped_char(const Cell* buffer, uint32_t cp, bool escape_controls, bool all) {
  Node node = series_node(*buffer);
  if (needs_hex_escape(cp, all)) {
    append_char(node, '^');
    append_char(node, '(');
    for (const char* h = int_to_hex(static_cast<int32_t>(cp), true); *h; ++h) append_char(node, static_cast<uint8_t>(*h));
    append_char(node, ')');
    return;
  }
  if (escape_controls) {
    if (cp < kCaretNames.size() && kCaretNames[cp]) {
      append_caret(node, static_cast<uint8_t>(kCaretNames[cp]));
      return;
    }
    if (cp == 0x7F) {
      append_caret(node, '~');
      return;
    }
  }
  append_char(node, cp);
}

// ---- form and mold ------------------------------------------------------

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit) {
  uint32_t whole = length(*value);
  int32_t count = -1;
  if (part) {
    count = has_type(*part, T_integer) || has_type(*part, T_float_) ? cells::get_int_arg(part) : limit;
    if (count < 0) count = 0;
  }
  concatenate(buffer, value, count, 0, true, ConcatMode::kAppend);
  return limit - static_cast<int32_t>(whole);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell* part, int32_t limit, int32_t) {
  detail::TextView t = view_of(*value);
  uint32_t n = t.length;
  if (part) n = limit < 0 ? 0 : std::min(n, static_cast<uint32_t>(limit));
  uint32_t quotes = 0;
  uint32_t lines = 0;
  if (n) count_quotes_lines(t.data(), t.data() + size_t{n} * t.unit, t.unit, &quotes, &lines);
  bool braces = lines >= kMoldBraceLines || quotes > 0 || t.length >= kMoldBraceLength;

  Node out = series_node(*buffer);
  append_char(out, braces ? '{' : '"');
  if (!braces) {
    for (uint32_t i = 0; i < n; ++i) append_escaped_char(buffer, char_in(t.node, t.head + i), true, all);
  } else {
    // A "{" is kept while every "{" so far is closed later in the range;
    // from the first one that is not, every "{" gets a caret. A "}" is kept
    // while it closes a kept "{".
    std::vector<bool> closed = closed_braces(t.node, t.head, n);
    bool escape_open = false;
    uint32_t depth = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t c = char_in(t.node, t.head + i);
      switch (c) {
        case '{':
          if (!escape_open && closed[i]) {
            append_char(out, '{');
            ++depth;
          } else {
            escape_open = true;
            append_caret(out, '{');
          }
          break;
        case '}':
          if (depth > 0) {
            append_char(out, '}');
            --depth;
          } else {
            append_caret(out, '}');
          }
          break;
        case '"': append_char(out, '"'); break;
        case '^': append_caret(out, '^'); break;
        default: append_escaped_char(buffer, c, true, all); break;
      }
    }
  }
  append_char(out, braces ? '}' : '"');
  return limit - static_cast<int32_t>(n) - 2;
}

// ---- Comparison ---------------------------------------------------------

int32_t compare_core(const Cell* value1, const Cell* value2, int op, bool prefix) {
  detail::TextView a = view_of(*value1);
  detail::TextView b = view_of(*value2);
  int32_t head1 = has_type(*value1, T_symbol) ? 0 : series_head(*value1);
  int32_t head2 = has_type(*value2, T_symbol) ? 0 : series_head(*value2);
  bool same = a.node == b.node && head1 == head2;
  if (op == kSame) return same ? 0 : -1;
  if (same && equality_op(op)) return 0;

  uint32_t len1 = a.length;
  uint32_t len2 = b.length;
  uint32_t n;
  if (prefix) {
    if (len2 == 0) return op == kFindEqual ? 1 : 0;
    if (len2 > len1) return 1;
    n = len2;
  } else {
    if (len1 != len2) {
      if (equality_op(op) || len2 == 0) return 1;
      n = std::min(len1, len2);
    } else {
      if (len1 == 0) return 0;
      n = len1;
    }
    if (len1 == 0) return -1;
  }

  bool fold = op != kStrictEqual && op != kCaseSort;
  const uint8_t* p1 = a.data();
  const uint8_t* p2 = b.data();
  if (!fold && a.unit == 1 && b.unit == 1) {
    int r = std::memcmp(p1, p2, n);
    if (r != 0) return r < 0 ? -1 : 1;
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t c1 = read_unit(p1 + i * a.unit, a.unit);
      uint32_t c2 = read_unit(p2 + i * b.unit, b.unit);
      if (c1 == c2) continue;
      if (fold) {
        c1 = unicode::to_upper(c1);
        c2 = unicode::to_upper(c2);
        if (c1 == c2) continue;
      }
      return c1 < c2 ? -1 : 1;
    }
  }
  if (prefix) return 0;
  return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

int32_t compare(Cell* value1, Cell* value2, int op) {
  if (type_of(*value1) != type_of(*value2) &&
      !(any_string(type_of(*value2)) && (op == kEqual || op == kNotEqual)))
    return kNotComparable;
  return compare_core(value1, value2, op, false);
}

// ---- Parse match tests ----------------------------------------------------

bool match_tag(const Cell* input, const Cell* tag, int) {
  detail::TextView in = view_of(*input);
  uint32_t len = length(*tag);
  if (in.length < uint64_t{len} + 2) return false;
  return in.at(0) == '<' && in.at(len + 1) == '>';
}

bool match_value(const Cell* input, const Cell* value, int op) {
  switch (type_of(*value)) {
    case T_char_: {
      detail::TextView in = view_of(*input);
      if (in.length == 0) return false;
      uint32_t c = in.at(0);
      uint32_t v = value->data2;
      if (op == kStrictEqual) return c == v;
      return unicode::to_upper(c) == unicode::to_upper(v);
    }
    case T_tag: {
      if (!match_tag(input, value, op)) return false;
      Cell after = *input;
      after.data1 = view_of(*input).head + 1;
      return compare_core(&after, value, op, true) == 0;
    }
    case T_string:
    case T_file:
    case T_url:
    case T_email:
    case T_ref: return compare_core(input, value, op, true) == 0;
    default: return false;
  }
}

bool char_in_bitset(const Cell* input, const Cell* bitset) {
  detail::TextView in = view_of(*input);
  if (in.length == 0) return false;
  uint32_t cp = in.at(0);
  SeriesBuffer* b = memory::buffer_of(series_node(*bitset));
  uint64_t bits = uint64_t{b->used()} * 8;
  if (cp >= bits) return (b->flags & memory::kFlagComplement) != 0;
  return (b->head_ptr()[cp >> 3] & (0x80u >> (cp & 7))) != 0;
}

// ---- make and to ----------------------------------------------------------

Cell* make_action(Cell* proto, Cell* spec, int type) {
  TypeId t = static_cast<TypeId>(type);
  if (has_type(*spec, T_integer) || has_type(*spec, T_float_)) {
    int32_t size = cells::get_int_arg(spec);
    if (size < 0) fire(Err::script_out_of_range, *spec);
    *proto = Cell{T_unset, 0, 0, 0};
    Node node = memory::alloc_bytes(static_cast<uint32_t>(size));
    set_series(*proto, t, node, 0, 0);
    return proto;
  }
  if (t == T_binary) {
    if (has_type(*spec, T_money)) fire(Err::script_bad_make_arg, cells::make_datatype(T_binary), *spec);
    auto binary_to = reinterpret_cast<action_fn::Make>(actions::get_action(T_binary, A_to));
    return binary_to(proto, spec, type);
  }
  return to_action(proto, spec, type);
}

Cell* to_action(Cell* proto, Cell* spec, int type) {
  TypeId st = type_of(*spec);
  if (any_string(st)) {
    copy_text(proto, spec);
  } else if (st == T_binary) {
    SeriesBuffer* b = memory::buffer_of(series_node(*spec));
    uint32_t head = static_cast<uint32_t>(std::clamp<int32_t>(series_head(*spec), 0, static_cast<int32_t>(b->used())));
    Cell* loaded = load_utf8_checked(unicode::bytes_in(series_node(*spec), b->head + head), b->used() - head);
    *proto = *loaded;
    stack::pop(1);
  } else if (st == T_block || st == T_paren || st == T_hash) {
    init_cell(proto, 16);
    form_elements(proto, spec);
  } else if (st == T_none) {
    fire(Err::script_bad_to_arg, cells::make_datatype(T_string), *spec);
  } else {
    init_cell(proto, 16);
    // A refinement keeps its slash in every type but string!.
    if (st == T_refinement && type != T_string) {
      actions::mold(spec, proto, true, true, true, nullptr, actions::kNoLimit, 0);
    } else {
      actions::form(spec, proto, nullptr, actions::kNoLimit);
    }
  }
  cells::set_type(*proto, static_cast<TypeId>(type));
  return proto;
}

// ---- Registration -----------------------------------------------------------

namespace {

// string!'s row. The searching and modifying actions (eval-path, append,
// change, find, insert, select, sort, swap, take, trim) live in
// string_find.cpp and string_modify.cpp; the series navigation comes from
// series!; the math, logic, put and port actions stay unsupported.
void init_type() {
  detail::swap_scratch.assign(kSwapScratchSize, 0);
  datatype::register_type(datatype::Registration(T_string, "string!")
                              .own<A_make>(make_action)
                              .own<A_to>(to_action)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare)
                              .own<A_eval_path>(eval_path)
                              .own<A_append>(append)
                              .own<A_change>(change)
                              .own<A_find>(find)
                              .own<A_insert>(insert)
                              .own<A_select>(select)
                              .own<A_sort>(sort)
                              .own<A_swap>(swap)
                              .own<A_take>(take)
                              .own<A_trim>(trim)
                              .inherit({A_random, A_reflect, A_at, A_back, A_clear, A_copy, A_head, A_head_q,
                                        A_index_q, A_length_q, A_move, A_next, A_pick, A_poke, A_remove, A_reverse,
                                        A_skip, A_tail, A_tail_q, A_modify}));
}

}  // namespace

}  // namespace kiv::string

namespace kiv {
void init_type_string() { string::init_type(); }
}  // namespace kiv
