// string!'s searching actions: find, select and eval-path, and the item
// helpers that the searching and modifying units share.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/core/case_folding.h"
#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/word.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/datatypes/char.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/string_internal.h"
#include "runtime/datatypes/string_items.h"
#include "runtime/datatypes/string_modify.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"

namespace kiv::string {

using detail::read_unit;
using detail::view_of;

// ---- Items --------------------------------------------------------------------

namespace items {

// Binary series hold bytes. A vector! is classed by its element type in data3: integer! gives
// signed numbers, float! and percent! give floats, and any other element type is read as text.
// Every other series type is text.
Kind kind_of(const Cell& series) {
  switch (type_of(series)) {
    case T_binary: return Kind::kByte;
    case T_vector:
      switch (series.data3) {
        case T_integer: return Kind::kSigned;
        case T_float_:
        case T_percent: return Kind::kFloat;
        default: return Kind::kText;
      }
    default: return Kind::kText;
  }
}

// Item i starts at byte i*unit. For floats, a unit of 4 is a float and any other unit is a double.
// Signed items of 1, 2 or 4 bytes are sign-extended, and any other unit is read as int64 and
// converted to double, so magnitudes above 2^53 can round. Text and byte items return their code
// point.
double number_at(const uint8_t* p, uint32_t unit, Kind kind, uint32_t i) {
  const uint8_t* at = p + size_t{i} * unit;
  switch (kind) {
    case Kind::kFloat:
      if (unit == 4) {
        float f;
        std::memcpy(&f, at, 4);
        return f;
      } else {
        double d;
        std::memcpy(&d, at, 8);
        return d;
      }
    case Kind::kSigned:
      switch (unit) {
        case 1: return static_cast<int8_t>(*at);
        case 2: {
          int16_t v;
          std::memcpy(&v, at, 2);
          return v;
        }
        case 4: {
          int32_t v;
          std::memcpy(&v, at, 4);
          return v;
        }
        default: {
          int64_t v;
          std::memcpy(&v, at, 8);
          return static_cast<double>(v);
        }
      }
    default: return code_at(p, unit, i);
  }
}

// Only the first item at a and at b is compared. Signed 8-byte items are compared as int64
// directly, so values that round to the same double still order correctly. Every other numeric
// kind is compared through number_at.
int32_t compare_items(const uint8_t* a, const uint8_t* b, uint32_t unit, Kind kind) {
  if (kind == Kind::kText || kind == Kind::kByte) {
    uint32_t x = code_at(a, unit, 0);
    uint32_t y = code_at(b, unit, 0);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (kind == Kind::kSigned && unit == 8) {
    int64_t x;
    int64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  double x = number_at(a, unit, kind, 0);
  double y = number_at(b, unit, kind, 0);
  // A total order: NaN after every number, equal to another NaN.
  bool nx = std::isnan(x);
  bool ny = std::isnan(y);
  // Example: x = NaN, y = 1.0 gives nx true and ny false, so the result is 1 and NaN sorts after
  // the number.
  if (nx || ny) return nx == ny ? 0 : nx ? 1 : -1;
  return x < y ? -1 : x > y ? 1 : 0;
}

// A number is returned as given, even zero or negative, and callers decide what that means. A
// series must share this series' type and node, otherwise an error fires. Its count is the head
// difference: series head 3 with part head 7 gives 4, and a part before the series gives a
// negative count.
int32_t part_count(const Cell& series, const Cell& part) {
  if (has_type(part, T_integer) || has_type(part, T_float_)) return cells::get_int_arg(&part);
  if (type_of(part) != type_of(series) || series_node(part) != series_node(series))
    fire(Err::script_invalid_refine_arg, word::load("part"), part);
  return series_head(part) - series_head(series);
}

// [at] is absolute and not checked here, so callers must keep it below the buffer's length. A
// signed number that fits int32 becomes an integer!, and anything wider becomes a float!: an int64
// of 3000000000 comes back as a float!.
Cell item_value(const Cell& series, uint32_t at) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(series));
  uint32_t unit = b->unit();
  Kind kind = kind_of(series);
  switch (kind) {
    case Kind::kByte: return cells::make_integer(b->data()[at]);
    case Kind::kText: return char_::make(code_at(b->data(), unit, at));
    case Kind::kSigned: {
      double v = number_at(b->data(), unit, kind, at);
      if (v >= INT32_MIN && v <= INT32_MAX) return cells::make_integer(static_cast<int32_t>(v));
      return cells::make_float(v);
    }
    case Kind::kFloat: {
      Cell c = cells::make_float(number_at(b->data(), unit, kind, at));
      // The vector's element type is copied onto the float, so a percent! vector answers percent!
      // values.
      if (series.data3 == T_percent) cells::set_type(c, T_percent);
      return c;
    }
  }
  // Reached only if kind holds a value outside the four enumerators.
  return cells::none_value;
}

}  // namespace items

namespace {

using items::Kind;

// What find looks for, read out of the value once, before the series is
// scanned (nothing allocates during the scan).
struct Pattern {
  // The single-item modes have length 1, so a candidate covers one item. kText covers text.size()
  // items.
  enum Mode : uint8_t { kSingle, kBitset, kNumber, kText } mode = kText;
  uint32_t code = 0;            // kSingle: the code point (folded when folding)
  double number = 0;            // kNumber
  std::vector<uint32_t> text;   // kText: the code points (folded when folding)
  std::vector<uint8_t> bits;    // kBitset: the bit bytes, most significant bit first
  bool complement = false;      // kBitset: the answer beyond the last bit
  uint32_t length() const { return mode == kText ? static_cast<uint32_t>(text.size()) : 1; }
};

// Folding compares upper-case forms. Pattern and series items both pass through to_upper, so "a"
// matches "A".
inline uint32_t fold_if(uint32_t cp, bool fold) { return fold ? unicode::to_upper(cp) : cp; }

// The code points are read from the value's head and copied, so the pattern keeps no pointer into
// the value's buffer.
void take_text(Pattern& p, const Cell& value, bool fold) {
  detail::TextView t = view_of(value);
  p.text.resize(t.length);
  for (uint32_t i = 0; i < t.length; ++i) p.text[i] = fold_if(t.at(i), fold);
}

// Reads the value into a pattern. A value formed to text is formed into a
// scratch string on the data stack, which is dropped again.
Pattern make_pattern(const Cell& series, Cell* value, bool fold) {
  // Each case fills one mode. A binary! value is accepted only when searching a binary! and is
  // never folded. Numbers take kNumber only in vector! or binary! series. Anything that breaks out
  // of the switch is formed: finding 12 in a string searches for "12".
  Pattern p;
  TypeId st = type_of(series);
  TypeId vt = type_of(*value);
  switch (vt) {
    case T_char_:
      p.mode = Pattern::kSingle;
      p.code = fold_if(char_::get(*value), fold);
      return p;
    case T_bitset: {
      p.mode = Pattern::kBitset;
      memory::SeriesBuffer* b = memory::buffer_of(series_node(*value));
      p.bits.assign(b->head_ptr(), b->tail_ptr());
      p.complement = (b->flags & memory::kFlagComplement) != 0;
      return p;
    }
    case T_word: {
      Cell name = symbol::string_of(value->data2);
      take_text(p, name, fold);
      return p;
    }
    case T_binary:
      if (st != T_binary) fire(Err::script_invalid_arg, *value);
      take_text(p, *value, false);
      return p;
    case T_string:
    case T_file:
    case T_url:
    case T_email:
    case T_ref: take_text(p, *value, fold); return p;
    case T_tag:
      // A tag is looked for with its angle brackets.
      take_text(p, *value, fold);
      // Example: the tag <b> becomes the three code points '<', 'b', '>'.
      p.text.insert(p.text.begin(), '<');
      p.text.push_back('>');
      return p;
    case T_integer:
    case T_float_:
      if (st == T_vector || st == T_binary) {
        p.mode = Pattern::kNumber;
        // An integer! value's number is read from data2 as int32.
        p.number = vt == T_integer ? static_cast<int32_t>(value->data2) : cell_float(*value);
        return p;
      }
      break;
    default: break;
  }
  Cell* formed = actions::form_new(value);
  take_text(p, *formed, fold);
  // The formed scratch string is dropped only after take_text has copied its text, so the pattern
  // does not depend on it.
  stack::pop(1);
  return p;
}

// Where a search looks: candidate starts from [from] on by [step] (down
// when [backward]), each whole pattern lying inside [low, high).
struct Match {
  bool found = false;
  uint32_t at = 0;      // the match's first item (absolute)
  uint32_t length = 0;  // items matched
};

// The data pointer and unit are taken once, at construction. They remain usable because
// make_pattern runs earlier and the scan allocates nothing. The pattern is held by reference, so
// it must outlive the scanner.
class Scanner {
 public:
  Scanner(const Cell& series, const Pattern& pattern, bool fold)
      : pattern_(pattern), fold_(fold), kind_(items::kind_of(series)) {
    memory::SeriesBuffer* b = memory::buffer_of(series_node(series));
    data_ = b->data();
    unit_ = b->unit();
  }

  // [s] is the candidate's absolute start. Callers guarantee that s plus the pattern length stays
  // inside the buffer.
  bool matches_at(uint32_t s) const {
    switch (pattern_.mode) {
      case Pattern::kSingle: return code(s) == pattern_.code;
      // Compared with ==, so a NaN pattern matches nothing.
      case Pattern::kNumber: return items::number_at(data_, unit_, kind_, s) == pattern_.number;
      case Pattern::kBitset: {
        uint32_t cp = items::code_at(data_, unit_, s);
        if (cp >= uint64_t{pattern_.bits.size()} * 8) return pattern_.complement;
        // The bits run most significant bit first. For cp 65 the test reads byte 8 with mask 0x80
        // >> 1 = 0x40.
        return (pattern_.bits[cp >> 3] & (0x80u >> (cp & 7))) != 0;
      }
      case Pattern::kText:
        for (size_t i = 0; i < pattern_.text.size(); ++i)
          if (code(s + static_cast<uint32_t>(i)) != pattern_.text[i]) return false;
        return true;
    }
    return false;
  }

 private:
  uint32_t code(uint32_t i) const {
    uint32_t cp = items::code_at(data_, unit_, i);
    return fold_ ? unicode::to_upper(cp) : cp;
  }

  const Pattern& pattern_;
  bool fold_;
  Kind kind_;
  const uint8_t* data_;
  uint32_t unit_;
};

Match search(Cell* series, Cell* value, Cell* part, bool case_sensitive, bool same, bool any, Cell* with, Cell* skip,
             bool last, bool reverse, bool match) {
  Match none;
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*series));
  uint32_t total = b->length();
  int32_t raw_head = series_head(*series);
  // A negative head counts as 0, and a head past the tail counts as the tail.
  uint32_t head = raw_head < 0 ? 0 : std::min(static_cast<uint32_t>(raw_head), total);
  // Searching backward from the tail is still possible, so only a forward search stops at the
  // tail.
  if (total == 0 || (!reverse && head >= total)) return none;
  if (any || with) fire(Err::internal_not_done);

  int64_t step = 1;
  if (skip) {
    step = cells::get_int_arg(skip);
    if (step < 1) fire(Err::script_out_of_range, *skip);
  }
  // Without /last, /reverse searches only the items before the head, so /part is clamped to head.
  // Otherwise /part is clamped to the items between head and tail: total 10, head 4, /part 20
  // gives 6.
  bool backward_only = reverse && !last;
  int64_t count = -1;
  if (part) {
    count = items::part_count(*series, *part);
    if (count <= 0) return none;
    count = std::min<int64_t>(count, backward_only ? head : total - head);
  }

  // Folding applies only to the string family. /case and /same both turn it off.
  bool fold = any_string(type_of(*series)) && !case_sensitive && !same;
  Pattern pattern = make_pattern(*series, value, fold);
  int64_t n = pattern.length();
  if (n == 0) return none;  // an empty pattern matches nowhere
  Scanner scan(*series, pattern, fold);

  if (!last && !reverse) {
    int64_t high = count < 0 ? total : head + count;
    // Candidates run from head by step while the whole pattern fits below high. /match tests only
    // the first candidate. Example: "abcabc" at head 0, searching "bc", matches at s = 1 with
    // length 2.
    for (int64_t s = head; s + n <= high; s += step) {
      if (scan.matches_at(static_cast<uint32_t>(s))) return Match{true, static_cast<uint32_t>(s), uint32_t(n)};
      if (match) break;
    }
    return none;
  }

  // Backward: each position is the last item of a candidate.
  int64_t low;
  int64_t from;
  if (last) {
    low = head;
    // /last scans down from the region's last item toward head. With total 6, head 0 and n 2, the
    // first candidate starts at 4.
    from = (count < 0 ? total : head + count) - 1;
  } else {
    if (match) return none;
    // Plain /reverse covers the /part items before head, or everything before head without /part.
    // At head 0, from is -1, which is below low, so nothing is found.
    low = count < 0 ? 0 : head - count;
    from = int64_t{head} - 1;
    if (from < low) return none;
  }
  // The step moves the candidate's last item. The loop ends once the candidate's start would fall
  // below low.
  for (int64_t p = from; p - n + 1 >= low; p -= step) {
    int64_t s = p - n + 1;
    if (scan.matches_at(static_cast<uint32_t>(s))) return Match{true, static_cast<uint32_t>(s), uint32_t(n)};
    if (match) break;
  }
  return none;
}

// The series cell itself is overwritten with none and returned.
inline Cell* answer_none(Cell* series) {
  *series = cells::none_value;
  return series;
}

}  // namespace

// ---- find and select -------------------------------------------------------------

Cell* find(Cell* series, Cell* value, Cell* part, bool, bool case_sensitive, bool same, bool any, Cell* with,
           Cell* skip, bool last, bool reverse, bool tail, bool match) {
  Match m = search(series, value, part, case_sensitive, same, any, with, skip, last, reverse, match);
  if (!m.found) return answer_none(series);
  // The head becomes the match start, or the item after the match with /tail. On "abcabc",
  // find/tail "bc" leaves the head at 3.
  series->data1 = m.at + (tail ? m.length : 0);
  return series;
}

Cell* select(Cell* series, Cell* value, Cell* part, bool, bool case_sensitive, bool same, bool any, Cell* with,
             Cell* skip, bool last, bool reverse) {
  Match m = search(series, value, part, case_sensitive, same, any, with, skip, last, reverse, false);
  if (!m.found) return answer_none(series);
  uint32_t after = m.at + m.length;
  // A match ending at the buffer's tail has no following item, so none is answered. The test uses
  // the buffer length, not the /part region.
  if (after >= memory::buffer_of(series_node(*series))->length()) return answer_none(series);
  *series = items::item_value(*series, after);
  return series;
}

// ---- eval-path ------------------------------------------------------------------

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int, bool, bool, bool, bool) {
  const Cell& where = path ? *path : cells::none_value;
  // An integer element is dispatched to the parent type's pick or poke action, using the index
  // from data2.
  if (has_type(*element, T_integer)) {
    int32_t index = static_cast<int32_t>(element->data2);
    if (!value) {
      auto pick = reinterpret_cast<action_fn::Pick>(actions::get_action(type_of(*parent), A_pick));
      return pick(parent, index, element);
    }
    auto poke = reinterpret_cast<action_fn::Poke>(actions::get_action(type_of(*parent), A_poke));
    poke(parent, index, value, element);
    return value;
  }
  if (has_type(*element, T_word)) fire(Err::script_invalid_path, where, *element);
  if (!value) {
    // The answer is a char! or none: it may live in a static cell.
    static Cell answer;
    // Selecting works on a pushed copy, so the parent's own head is never moved.
    Cell* work = stack::push(*parent);
    answer = *select(work, element, nullptr, false, false, false, false, nullptr, nullptr, false, false);
    stack::pop(1);
    return &answer;
  }

  // A set writes the character that follows the match.
  Cell* target = stack::push(*parent);
  Match m = search(target, element, nullptr, false, false, false, nullptr, nullptr, false, false, false);
  // A set whose element is not found raises bad-path-set, naming the path.
  if (!m.found) fire(Err::script_bad_path_set, where, *element);
  // The copy's head is moved to the match start before the poke, so index 2 is counted from there.
  target->data1 = m.at;
  Cell two = cells::make_integer(2);
  auto poke = reinterpret_cast<action_fn::Poke>(actions::get_action(type_of(*target), A_poke));
  poke(target, 2, value, &two);
  stack::pop(1);
  return value;
}

}  // namespace kiv::string
