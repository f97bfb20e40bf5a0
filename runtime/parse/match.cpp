// What one rule element does to the input: literal, datatype and charset
// matching, the to/thru search, the repetition fast paths, collecting and
// the changes of the input.
//
// The matching loops read the input's buffer directly; none of them
// allocates, so the pointers they take stay valid while they run.

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "runtime/core/case_folding.h"
#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"
#include "runtime/parse/engine.h"

namespace kiv::parse {

namespace {

using type_class::any_block;
using type_class::any_string;

// Unsigned wrap-around makes the test true only for a to z: 'q' gives 'Q', while '@' wraps to a
// huge value and stays unchanged.
inline uint32_t fold_ascii(uint32_t c) { return c - 'a' < 26u ? c - 32 : c; }

// Upper-case folding with an ASCII shortcut.
inline uint32_t fold(uint32_t c) {
  if (c < 0x80) return fold_ascii(c);
  return unicode::to_upper(c);
}

// The folding of every 1-byte unit, for the case-insensitive loops over
// 1-byte text (a few Latin-1 letters fold outside the range).
struct ByteFolds {
  uint32_t f[256];
  ByteFolds() {
    // Precomputes the fold of every 1-byte value with fold, so the Latin-1 letters that fold above
    // 0xFF are kept as they are.
    for (uint32_t c = 0; c < 256; ++c) f[c] = fold(c);
  }
};
const ByteFolds& byte_folds() {
  static const ByteFolds folds;
  return folds;
}

inline uint32_t unit_at(const uint8_t* p, uint32_t unit, int64_t i) {
  switch (unit) {
    // Units of size 1 and 2 are read as such; any other size is read as 4 bytes.
    case 1: return p[i];
    case 2: return reinterpret_cast<const uint16_t*>(p)[i];
    default: return reinterpret_cast<const uint32_t*>(p)[i];
  }
}

// The units of a series from its buffer's start.
struct Units {
  const uint8_t* p;
  uint32_t unit;
  int32_t length;  // items of the whole buffer
};
inline Units units_of(const Cell& s) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(s));
  // A unit size of 0 is read as 1 byte.
  uint32_t u = b->unit() ? b->unit() : 1;
  return Units{b->head_ptr(), u, static_cast<int32_t>(b->used() / u)};
}

// The text of a string-family rule from its head: start and length.
struct Text {
  Units u;
  int32_t head;
  int32_t length;
  uint32_t at(int32_t i) const { return unit_at(u.p, u.unit, head + i); }
};
inline Text text_of(const Cell& s) {
  Units u = units_of(s);
  // The head is clamped into the buffer, so a head of 7 in 5 items gives head 5 and length 0.
  int32_t h = std::clamp(series_head(s), 0, u.length);
  return Text{u, h, u.length - h};
}

// The string-like rules whose text is matched as it is; tag rules are handled apart because of
// their angle brackets.
bool string_rule(TypeId t) { return t == T_string || t == T_file || t == T_url || t == T_email || t == T_ref; }

// The bytes a string, tag or binary rule stands for on binary input.
std::string rule_bytes(const Cell& rule) {
  // A binary rule gives its raw bytes from its head; other rules give their UTF-8 text, and tags
  // are wrapped in '<' and '>'.
  if (has_type(rule, T_binary)) {
    Text t = text_of(rule);
    return std::string(reinterpret_cast<const char*>(t.u.p) + t.head, static_cast<size_t>(t.length));
  }
  std::string s = string::to_utf8(rule);
  if (has_type(rule, T_tag)) s = "<" + s + ">";
  return s;
}

// Bytes of binary input against a rule's bytes; [fold] compares ASCII
// letters without regard to case.
bool bytes_at(const uint8_t* in, const std::string& rule, bool fold) {
  // Folding applies only to ASCII letters, and bytes of 0x80 or above must be equal; the caller
  // makes sure that rule.size() bytes are readable.
  if (!fold) return std::memcmp(in, rule.data(), rule.size()) == 0;
  for (size_t k = 0; k < rule.size(); ++k) {
    uint32_t a = in[k], b = static_cast<uint8_t>(rule[k]);
    if (a != b && (a >= 0x80 || b >= 0x80 || fold_ascii(a) != fold_ascii(b))) return false;
  }
  return true;
}

struct Bits {
  const uint8_t* bits;
  uint32_t count;
  bool complement;
  // Bits are read highest-first within each byte: code 0 is bit 0x80 of byte 0, and code 9 is bit
  // 0x40 of byte 1. Codes past the stored bits answer the complement flag.
  bool has(uint32_t c) const { return c < count ? (bits[c >> 3] & (0x80u >> (c & 7))) != 0 : complement; }
};
inline Bits bits_of(const Cell& bitset) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(bitset));
  return Bits{b->head_ptr(), b->used() * 8, (b->flags & memory::kFlagComplement) != 0};
}

// Text [t] occurs at input unit [i] (the caller checked the room).
bool text_at(const Units& in, int32_t i, const Text& t, bool strict) {
  // Strict matching compares units exactly, using memcmp when both sides are 1-byte units.
  if (strict) {
    if (in.unit == 1 && t.u.unit == 1) return std::memcmp(in.p + i, t.u.p + t.head, t.length) == 0;
    for (int32_t k = 0; k < t.length; ++k)
      if (unit_at(in.p, in.unit, i + k) != t.at(k)) return false;
    return true;
  }
  // Case-insensitive matching accepts units that are equal or fold to the same value; 1-byte pairs
  // use the precomputed table.
  if (in.unit == 1 && t.u.unit == 1) {
    const uint32_t* folds = byte_folds().f;
    const uint8_t* a = in.p + i;
    const uint8_t* b = t.u.p + t.head;
    for (int32_t k = 0; k < t.length; ++k)
      if (a[k] != b[k] && folds[a[k]] != folds[b[k]]) return false;
    return true;
  }
  for (int32_t k = 0; k < t.length; ++k) {
    uint32_t a = unit_at(in.p, in.unit, i + k), b = t.at(k);
    if (a != b && fold(a) != fold(b)) return false;
  }
  return true;
}

// Block input: the value at the position against the rule.
bool match_value(const Cell& item, const Cell& rule, int case_mode) {
  Cell a = item, b = rule;
  int op;
  // Lit-word and lit-path rules compare symbols, strictly under case mode 2; all others use
  // equality, strict under case mode 2. A compare result of 0 means equal.
  if (has_type(b, T_lit_word) || has_type(b, T_lit_path))
    op = case_mode == 2 ? kStrictWordEqual : kSymbolEqual;
  else
    op = case_mode == 2 ? kStrictEqual : kEqual;
  return actions::compare_values(&a, &b, op) == 0;
}

// The cells from the buffer's start, so callers index them with absolute positions.
Cell* block_cells(const Cell& b) { return reinterpret_cast<Cell*>(memory::buffer_of(series_node(b))->head_ptr()); }

// Counts the units from [i] that [test] accepts, up to [end] and [lim].
template <class U, class F>
int32_t run_units(const uint8_t* p, int32_t i, int32_t end, int32_t lim, F test) {
  const U* u = reinterpret_cast<const U*>(p);
  // The sum is taken in 64 bits, so a lim of INT_MAX cannot overflow: with i = 10, stop is simply
  // end.
  int32_t stop = static_cast<int32_t>(std::min<int64_t>(end, int64_t{i} + lim));
  int32_t k = i;
  while (k < stop && test(static_cast<uint32_t>(u[k]))) ++k;
  return k - i;
}
template <class F>
int32_t count_units(const Units& in, int32_t i, int32_t end, int32_t lim, F test) {
  switch (in.unit) {
    case 1: return run_units<uint8_t>(in.p, i, end, lim, test);
    case 2: return run_units<uint16_t>(in.p, i, end, lim, test);
    default: return run_units<uint32_t>(in.p, i, end, lim, test);
  }
}

// The first unit in [i, end) that [test] accepts, or -1.
template <class U, class F>
int32_t find_units(const uint8_t* p, int32_t i, int32_t end, F test) {
  const U* u = reinterpret_cast<const U*>(p);
  for (int32_t k = i; k < end; ++k)
    if (test(static_cast<uint32_t>(u[k]))) return k;
  return -1;
}
template <class F>
int32_t find_unit(const Units& in, int32_t i, int32_t end, F test) {
  switch (in.unit) {
    case 1: return find_units<uint8_t>(in.p, i, end, test);
    case 2: return find_units<uint16_t>(in.p, i, end, test);
    default: return find_units<uint32_t>(in.p, i, end, test);
  }
}

// The first occurrence of text [t] in the input units [i, end), or -1.
int32_t find_text(const Units& in, int32_t i, int32_t end, const Text& t, bool strict) {
  // An empty text is found at i; last is the final position where the whole text still fits.
  if (t.length == 0) return i;
  int32_t last = end - t.length;
  if (last < i) return -1;
  if (strict && in.unit == 1 && t.u.unit == 1) {
    // Strict 1-byte text is searched with memmem over the remaining range.
    const void* hit = memmem(in.p + i, static_cast<size_t>(end - i), t.u.p + t.head, static_cast<size_t>(t.length));
    return hit ? static_cast<int32_t>(static_cast<const uint8_t*>(hit) - in.p) : -1;
  }
  // Other cases look for a candidate first unit (equal, or with the same fold when not strict),
  // then confirm the whole text with text_at, and retry one unit past a failed candidate.
  uint32_t first = t.at(0);
  uint32_t folded = fold(first);
  const uint32_t* folds = byte_folds().f;
  for (int32_t k = i; k <= last;) {
    int32_t at;
    if (strict) {
      at = find_unit(in, k, last + 1, [first](uint32_t c) { return c == first; });
    } else if (in.unit == 1) {
      at = find_units<uint8_t>(in.p, k, last + 1, [=](uint32_t c) { return folds[c] == folded; });
    } else {
      at = find_unit(in, k, last + 1, [=](uint32_t c) { return c == first || fold(c) == folded; });
    }
    if (at < 0) return -1;
    if (text_at(in, at, t, strict)) return at;
    k = at + 1;
  }
  return -1;
}

int32_t find_bytes(const Units& in, int32_t i, int32_t end, const std::string& pattern) {
  // Raw bytes with no folding; an empty pattern is found at i.
  if (pattern.empty()) return i;
  if (end - i < static_cast<int32_t>(pattern.size())) return -1;
  const void* hit = memmem(in.p + i, static_cast<size_t>(end - i), pattern.data(), pattern.size());
  return hit ? static_cast<int32_t>(static_cast<const uint8_t*>(hit) - in.p) : -1;
}

}  // namespace

bool same_series(const Run& r, const Cell& v) {
  // Matches when v has the input's type and shares its buffer node, whatever v's index.
  return type_of(v) == type_of(*r.input) && series_node(v) == series_node(*r.input);
}

Cell item_at(const Cell& series, int32_t index) {
  TypeId t = type_of(series);
  if (any_block(t)) return block_cells(series)[index];
  Units u = units_of(series);
  uint32_t v = unit_at(u.p, u.unit, index);
  // Binary items are integers, string items are chars and block items are the cells themselves,
  // all at an absolute index.
  if (t == T_binary) return cells::make_integer(static_cast<int32_t>(v));
  return Cell{T_char_, 0, v, 0};
}

bool match_literal(Run& r, const Cell& rule) {
  int32_t idx = input_index(r);
  int32_t end = input_end(r);
  TypeId it = type_of(*r.input);
  TypeId rt = type_of(rule);
  // At the end of the input, only an empty string, file or url rule on string input matches, and
  // the input does not move.
  if (idx >= end) {
    if (!any_string(it) || !(rt == T_string || rt == T_file || rt == T_url)) return false;
    return text_of(rule).length == 0;
  }
  int32_t n = 0;  // units matched
  if (any_block(it)) {
    if (!match_value(block_cells(*r.input)[idx], rule, r.case_mode)) return false;
    n = 1;
  } else if (it == T_binary) {
    Units in = units_of(*r.input);
    // For binary input, a bitset tests the byte and a char compares its code with the byte. Text
    // rules match their bytes, folding ASCII unless the rule is binary or case mode is 2.
    if (rt == T_bitset) {
      if (!bits_of(rule).has(in.p[idx])) return false;
      n = 1;
    } else if (rt == T_char_) {
      if (in.p[idx] != rule.data2) return false;
      n = 1;
    } else if (rt == T_binary || string_rule(rt) || rt == T_tag) {
      std::string bytes = rule_bytes(rule);
      if (end - idx < static_cast<int32_t>(bytes.size())) return false;
      if (!bytes_at(in.p + idx, bytes, rt != T_binary && r.case_mode != 2)) return false;
      n = static_cast<int32_t>(bytes.size());
    } else {
      return false;
    }
  } else {
    Units in = units_of(*r.input);
    bool strict = r.case_mode == 2;
    if (rt == T_bitset) {
      if (!bits_of(rule).has(unit_at(in.p, in.unit, idx))) return false;
      n = 1;
    } else if (rt == T_char_) {
      uint32_t c = unit_at(in.p, in.unit, idx);
      if (c != rule.data2 && (strict || fold(c) != fold(rule.data2))) return false;
      n = 1;
    } else if (rt == T_tag) {
      Text t = text_of(rule);
      // A tag needs its length plus 2 units, in the form '<' text '>': tag b matches the 3 units
      // <b>.
      if (end - idx < t.length + 2) return false;
      if (unit_at(in.p, in.unit, idx) != '<' || unit_at(in.p, in.unit, idx + t.length + 1) != '>') return false;
      if (!text_at(in, idx + 1, t, strict)) return false;
      n = t.length + 2;
    } else if (string_rule(rt)) {
      Text t = text_of(rule);
      if (end - idx < t.length || !text_at(in, idx, t, strict)) return false;
      n = t.length;
    } else {
      return false;
    }
  }
  // Advances past the n matched units: one value for blocks, otherwise the units of the rule's
  // text.
  r.input->data1 = static_cast<uint32_t>(idx + n);
  return true;
}

bool match_type(Run& r, const Cell& rule) {
  TypeId it = type_of(*r.input);
  // String input raises parse-unsupported; only block and binary input can match a type.
  if (any_string(it)) fire(Err::script_parse_unsupported);
  int32_t idx = input_index(r);
  int32_t end = input_end(r);
  if (idx >= end) return false;
  auto fits = [&](int t) { return has_type(rule, T_datatype) ? static_cast<int>(rule.data1) == t : typeset::has(rule, t); };
  if (it == T_binary) {
    // For binary input, one value is scanned in check mode from the input position, over end - idx
    // bytes. It matches when the scan gives a positive type other than error!, consumed at least
    // one byte and the type fits the rule; the stack is popped back before the test.
    Cell* at = stack::push(*r.input);
    Cell* out = stack::push(cells::none_value);
    lexer::ScanOptions o;
    o.one = true;
    o.check = true;
    uint32_t consumed = 0;
    int t = lexer::scan_series(out, *at, end - idx, o, &consumed);
    stack::top = at;
    if (t <= 0 || t == T_error || consumed == 0 || !fits(t)) return false;
    r.input->data1 = static_cast<uint32_t>(idx + static_cast<int32_t>(consumed));
    return true;
  }
  // For block input, the value's own type has to fit the rule.
  if (!fits(type_of(block_cells(*r.input)[idx]))) return false;
  r.input->data1 = static_cast<uint32_t>(idx + 1);
  return true;
}

bool search(Run& r, const Cell& rule, bool thru, int32_t* start) {
  int32_t idx = input_index(r);
  int32_t end = input_end(r);
  TypeId it = type_of(*r.input);
  TypeId rt = type_of(rule);
  // length is the span that thru skips past: 1 for a block value, a char or a bitset member, and
  // the text's length otherwise.
  int32_t at = -1, length = 1;
  if (any_block(it)) {
    for (int32_t k = idx; k < end; ++k) {
      if (match_value(block_cells(*r.input)[k], rule, r.case_mode)) {
        at = k;
        break;
      }
    }
  } else if (it == T_binary) {
    Units in = units_of(*r.input);
    if (rt == T_binary || string_rule(rt) || rt == T_tag) {
      std::string bytes = rule_bytes(rule);
      length = static_cast<int32_t>(bytes.size());
      at = find_bytes(in, idx, end, bytes);
    } else if (rt == T_char_) {
      uint32_t c = rule.data2;
      at = find_unit(in, idx, end, [c](uint32_t b) { return b == c; });
    } else if (rt == T_bitset) {
      Bits b = bits_of(rule);
      at = find_unit(in, idx, end, [&b](uint32_t c) { return b.has(c); });
    } else {
      fail_rule(rule);
    }
  } else {
    Units in = units_of(*r.input);
    bool strict = r.case_mode == 2;
    if (string_rule(rt)) {
      Text t = text_of(rule);
      length = t.length;
      at = find_text(in, idx, end, t, strict);
    } else if (rt == T_tag) {
      // The tag's text with its angle brackets.
      Text t = text_of(rule);
      length = t.length + 2;
      // Finds each '<' that leaves room for the whole tag, then checks the closing '>' and the
      // text between; after a failed candidate the search goes on from the next unit.
      for (int32_t k = idx; k + length <= end;) {
        int32_t lt = find_unit(in, k, end - length + 1, [](uint32_t c) { return c == '<'; });
        if (lt < 0) break;
        if (unit_at(in.p, in.unit, lt + length - 1) == '>' && text_at(in, lt + 1, t, strict)) {
          at = lt;
          break;
        }
        k = lt + 1;
      }
    } else if (rt == T_char_) {
      uint32_t c = rule.data2;
      if (strict) {
        at = find_unit(in, idx, end, [c](uint32_t u) { return u == c; });
      } else {
        uint32_t f = fold(c);
        at = find_unit(in, idx, end, [c, f](uint32_t u) { return u == c || fold(u) == f; });
      }
    } else if (rt == T_bitset) {
      Bits b = bits_of(rule);
      at = find_unit(in, idx, end, [&b](uint32_t c) { return b.has(c); });
    } else {
      fail_rule(rule);
    }
  }
  if (at < 0) return false;
  *start = at;
  // thru leaves the input after the found item and to leaves it at the item's start; on failure
  // the input stays where it was.
  r.input->data1 = static_cast<uint32_t>(thru ? at + length : at);
  return true;
}

bool repeat_fast(Run& r, const Cell& rule, int32_t min, int32_t max, bool* ok) {
  int32_t idx = input_index(r);
  int32_t end = input_end(r);
  // A max of -1 means no limit. For example, rule #"a" with min 2 on "aaab" counts 3, and the
  // input moves 3 units.
  int32_t lim = max < 0 ? INT_MAX : max;
  TypeId it = type_of(*r.input);
  TypeId rt = type_of(rule);
  int32_t count = 0;
  int32_t moved = 0;
  if (any_block(it)) {
    while (count < lim && idx + count < end && match_value(block_cells(*r.input)[idx + count], rule, r.case_mode))
      ++count;
    moved = count;
  } else {
    Units in = units_of(*r.input);
    // Binary input always compares chars strictly, byte for byte.
    bool strict = r.case_mode == 2 || it == T_binary;
    if (rt == T_bitset) {
      Bits b = bits_of(rule);
      count = moved = count_units(in, idx, end, lim, [&b](uint32_t c) { return b.has(c); });
    } else if (rt == T_char_) {
      uint32_t c = rule.data2;
      if (strict) {
        count = moved = count_units(in, idx, end, lim, [c](uint32_t u) { return u == c; });
      } else {
        uint32_t f = fold(c);
        count = moved = count_units(in, idx, end, lim, [c, f](uint32_t u) { return u == c || fold(u) == f; });
      }
    } else if (it == T_binary && (rt == T_binary || string_rule(rt) || rt == T_tag)) {
      std::string bytes = rule_bytes(rule);
      int32_t n = static_cast<int32_t>(bytes.size());
      // An empty rule text counts as a success without moving and skips the min check.
      if (n == 0) {
        *ok = true;
        return true;
      }
      bool fold = rt != T_binary && r.case_mode != 2;
      while (count < lim && idx + moved + n <= end && bytes_at(in.p + idx + moved, bytes, fold)) {
        ++count;
        moved += n;
      }
    } else if (it != T_binary && (string_rule(rt) || rt == T_tag)) {
      Text t = text_of(rule);
      // Tags on string input have no fast path, so the caller matches them the slow way.
      if (rt == T_tag) return false;
      if (t.length == 0) {
        *ok = true;
        return true;
      }
      bool s = r.case_mode == 2;
      while (count < lim && idx + moved + t.length <= end && text_at(in, idx + moved, t, s)) {
        ++count;
        moved += t.length;
      }
    } else {
      return false;
    }
  }
  *ok = count >= min;
  // The input moves only when at least min matches were found; otherwise it stays where it was.
  if (*ok) r.input->data1 = static_cast<uint32_t>(idx + moved);
  return true;
}

// ---- Input changes ------------------------------------------------------------

void remove_range(Run& r, int32_t from, int32_t to) {
  // An empty or reversed range does nothing. The remove action runs on a stack copy of the input
  // positioned at from, while the input stack is hidden, and the stack top is put back afterwards.
  if (to <= from) return;
  HideInputs hide;
  Cell* s = stack::push(*r.input);
  s->data1 = static_cast<uint32_t>(from);
  Cell* part = stack::push(cells::make_integer(to - from));
  auto remove = reinterpret_cast<action_fn::Remove>(actions::get_action(type_of(*s), A_remove));
  remove(s, part, nullptr);
  stack::top = s;
}

int32_t insert_at(Run& r, int32_t at, const Cell& value, bool only) {
  HideInputs hide;
  int32_t before = buffer_items(*r.input);
  Cell* s = stack::push(*r.input);
  s->data1 = static_cast<uint32_t>(at);
  Cell* v = stack::push(value);
  auto insert = reinterpret_cast<action_fn::Insert>(actions::get_action(type_of(*s), A_insert));
  insert(s, v, -1, only, 1, false);
  stack::top = s;
  // The answer is how much the buffer grew, which is the number of items inserted.
  return buffer_items(*r.input) - before;
}

int32_t change_range(Run& r, int32_t from, int32_t to, const Cell& value, bool only) {
  HideInputs hide;
  int32_t before = buffer_items(*r.input);
  Cell* s = stack::push(*r.input);
  s->data1 = static_cast<uint32_t>(from);
  Cell* v = stack::push(value);
  auto change = reinterpret_cast<action_fn::Change>(actions::get_action(type_of(*s), A_change));
  change(s, v, to - from, only, 1);
  stack::top = s;
  // Items written are the growth plus the items replaced: replacing 2 items by 5 grows the buffer
  // by 3, so the answer is 5.
  return buffer_items(*r.input) - before + (to - from);
}

Cell* copy_range(const Cell& input, int32_t from, int32_t to) {
  Cell* s = stack::push(input);
  s->data1 = static_cast<uint32_t>(from);
  // A reversed range copies 0 items.
  Cell* part = stack::push(cells::make_integer(std::max(to - from, 0)));
  Cell* result = stack::push(cells::unset_value);
  auto copy = reinterpret_cast<action_fn::Copy>(actions::get_action(type_of(*s), A_copy));
  Cell answer = *copy(s, result, part, false, nullptr);
  set_new_line(answer, false);
  *s = answer;
  // The copy replaces the input cell pushed first and stays on the stack, one cell, for the caller
  // to pop.
  stack::top = s + 1;
  return s;
}

// ---- Collecting ---------------------------------------------------------------

void check_into_target(const Run& r, const Cell& target) {
  TypeId t = type_of(target);
  TypeId it = type_of(*r.input);
  // The target must be a series, of the input's type, or a block, or a string when the input is a
  // string too, and it must not share the input's buffer.
  if (!(any_block(t) || any_string(t) || t == T_binary)) fire(Err::script_parse_into_type);
  if (!(t == it || any_block(t) || (any_string(t) && any_string(it)))) fire(Err::script_parse_into_type);
  if (series_node(target) == series_node(*r.input)) fire(Err::script_parse_into_bad);
}

void add_to(Run& r, Cell* target, const Cell* value) {
  // A block target gets a copy of the value appended as one value, with its new-line flag cleared.
  if (has_type(*target, T_block)) {
    set_new_line(*block::append_copy(target, *value), false);
    return;
  }
  // Otherwise the target is a word marker: a get-word means into and any other word type means
  // after. The series is looked up through the marker turned into a plain word; block targets take
  // the value as one item.
  bool into = has_type(*target, T_get_word);
  Cell w = *target;
  cells::set_type(w, T_word);
  Cell* series = stack::push(*interp::word_value(w));
  check_into_target(r, *series);
  int32_t before = buffer_items(*series);
  int32_t at = std::clamp(series_head(*series), 0, before);
  Cell* v = stack::push(*value);
  auto insert = reinterpret_cast<action_fn::Insert>(actions::get_action(type_of(*series), into ? A_insert : A_append));
  Cell* s = stack::push(*series);
  insert(s, v, -1, any_block(type_of(*series)), 1, !into);
  if (into) {
    // For into, the target's head moves past what was inserted (head 2 plus 3 items gives head 5)
    // and the word is set to the moved series; after leaves the head unchanged.
    series->data1 = static_cast<uint32_t>(at + buffer_items(*series) - before);
    word::set(&w, *series);
  }
  stack::top = series;
}

namespace {

// The collect target is the cell right below the stack top, so callers must leave nothing pushed
// above it.
Cell* current_target() { return stack::top - 1; }

void add_value(Run& r, const Cell& value) {
  Cell* target = current_target();
  // The value is pushed first so it stays rooted while add_to runs; popping it restores the top.
  Cell* v = stack::push(value);
  add_to(r, target, v);
  stack::top = v;
}

}  // namespace

// Whatever a keep allocates ends up reachable from the collect target;
// the collector's growth rule keeps the marking of millions of kept values
// proportional to their count.
void keep_range(Run& r, int32_t from, int32_t to, bool pick) {
  if (to <= from) return;
  // pick, or a single item, keeps each item as its own value; a longer range is kept as one copied
  // series of the input's type.
  if (pick || to - from == 1) {
    for (int32_t i = from; i < to; ++i) add_value(r, item_at(*r.input, i));
    return;
  }
  Cell* target = current_target();
  Cell* c = copy_range(*r.input, from, to);
  add_to(r, target, c);
  stack::top = c;
}

void keep_value(Run& r, const Cell& value, bool pick) {
  // pick with a block keeps each of its items from its head; any other value is kept as one value.
  if (pick && has_type(value, T_block)) {
    Cell* target = current_target();
    Cell* b = stack::push(value);
    Cell* v = stack::push(cells::none_value);
    for (int32_t i = std::max(series_head(*b), 0); i < buffer_items(*b); ++i) {
      *v = block_cells(*b)[i];
      add_to(r, target, v);
    }
    stack::top = b;
    return;
  }
  add_value(r, value);
}

}  // namespace kiv::parse
