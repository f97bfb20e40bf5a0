/*
 * Implements the event! datatype. An event cell keeps its type code in data1 and its flag and key
 * bits in data3; an event built by make may also keep, in data2, a four-cell block of face,
 * window, offset and picked. Every field read goes through push_field, reached from path
 * evaluation and from pick. It answers the type, the flags and the button and modifier states from
 * the bits, and the block values for made events; for native events it asks the native_field hook
 * for what the bits do not tell. Names of types, fields, flags and keys become canonical symbols
 * once, on first use, and are matched by symbol.
 */
#include "runtime/datatypes/event.h"

#include <cstring>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/char.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/pair.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::event {

namespace {

// Type names in code order: code n is named by kTypeNames[n-1], so code 0 means no type; for
// example, code 9 is click.
constexpr const char* kTypeNames[kTypeCount] = {
    "down",     "up",        "mid-down", "mid-up",  "alt-down", "alt-up",  "aux-down", "aux-up",  "click",
    "dbl-click", "wheel",    "over",     "key",     "key-down", "key-up",  "ime",      "focus",   "unfocus",
    "enter",    "zoom",      "pan",      "rotate",  "two-tap",  "press-tap", "select", "change",  "menu",
    "close",    "move",      "resize",   "moving",  "resizing", "time",    "drawing",  "scroll",  "minimize",
    "maximize", "restore"};

// Indexed by the key code kept in data3 when its key-word bit is set; slot 0 is null, so code 0
// reads as none.
constexpr const char* kKeyNames[] = {
    nullptr,      "page-up",     "page-down",     "end",          "home",       "left",      "up",
    "right",      "down",        "insert",        "delete",       "F1",         "F2",        "F3",
    "F4",         "F5",          "F6",            "F7",           "F8",         "F9",        "F10",
    "F11",        "F12",         "left-shift",    "right-shift",  "left-control", "right-control", "caps-lock",
    "num-lock",   "left-alt",    "right-alt",     "left-command", "right-command", "scroll-lock", "pause"};
constexpr uint32_t kKeyNameCount = sizeof kKeyNames / sizeof kKeyNames[0];

// The order fixes the field numbers: the name at position i is field i+1, as field_of_word answers
// and as pick's integer index selects.
constexpr const char* kFieldNames[kFieldCount] = {"type",      "face",     "window",    "offset", "key",
                                                  "picked",    "flags",    "away?",     "down?",  "mid-down?",
                                                  "alt-down?", "aux-down?", "ctrl?",    "shift?", "orientation"};

// The flag words in the order of the flags field, with their bits; the
// command flag is a word of make's flag blocks only.
struct FlagWord {
  const char* name;
  uint32_t bit;
};
// The first kListedFlags entries are what the flags field lists, in this order; make matches
// against all of them.
constexpr FlagWord kFlagWords[] = {{"away", kAway},         {"down", kButtonDown},     {"mid-down", kMidButtonDown},
                                   {"alt-down", kAltButtonDown}, {"aux-down", kAuxButtonDown}, {"control", kControl},
                                   {"shift", kShift},       {"alt", kAlt},             {"command", kCommand}};
// The flags field stops before command, so a command bit set by make never appears in the flags
// block.
constexpr int kListedFlags = 8;

// The canonical symbols of the names above, made on first use.
struct Symbols {
  uint32_t types[kTypeCount];
  uint32_t fields[kFieldCount];
  uint32_t flags[sizeof kFlagWords / sizeof kFlagWords[0]];
  uint32_t face, window, offset, picked, key, type, flags_word;
};
Symbols* g_symbols = nullptr;

// Builds the table once; g_symbols is set only after every entry is resolved, and later calls
// return it at once.
const Symbols& symbols() {
  if (g_symbols) return *g_symbols;
  static Symbols s;
  for (uint32_t i = 0; i < kTypeCount; ++i) s.types[i] = symbol::resolve(symbol::make(kTypeNames[i]));
  for (int i = 0; i < kFieldCount; ++i) s.fields[i] = symbol::resolve(symbol::make(kFieldNames[i]));
  for (size_t i = 0; i < sizeof kFlagWords / sizeof kFlagWords[0]; ++i)
    s.flags[i] = symbol::resolve(symbol::make(kFlagWords[i].name));
  // The named symbols are copied out of fields at field number minus one, so they follow
  // kFieldNames' order.
  s.face = s.fields[kFieldFace - 1];
  s.window = s.fields[kFieldWindow - 1];
  s.offset = s.fields[kFieldOffset - 1];
  s.picked = s.fields[kFieldPicked - 1];
  s.key = s.fields[kFieldKey - 1];
  s.type = s.fields[kFieldType - 1];
  s.flags_word = s.fields[kFieldFlags - 1];
  g_symbols = &s;
  return s;
}

uint32_t canonical(const Cell& w) { return symbol::resolve(word::symbol_of(w)); }

// The field index of a field word, or 0.
int field_of_word(const Cell& w) {
  if (!word::any_word_type(type_of(w))) return 0;
  uint32_t s = canonical(w);
  const Symbols& syms = symbols();
  for (int i = 0; i < kFieldCount; ++i)
    if (syms.fields[i] == s) return i + 1;
  return 0;
}

// The one block that the flags field answers, refilled by each read.
Cell g_flags_block{};

// The block is created lazily and registered as a collector root only once, so it survives
// collections between reads; every caller gets this same block.
Cell flags_block() {
  if (!has_type(g_flags_block, T_block)) {
    Cell fresh;
    block::init_cell(&fresh, 8);
    g_flags_block = fresh;
    collector::add_root_cell(&g_flags_block);
  }
  return g_flags_block;
}

// The synthetic event's block cell [i] (0 face, 1 window, 2 offset,
// 3 picked), or null when the event has no block.
const Cell* synthetic_slot(const Cell& ev, int i) {
  // data2 is zero for an event that has no block, and the slot then reads as null.
  if (!ev.data2) return nullptr;
  Cell b{T_block, 0, ev.data2, 0};
  return block::cell_at(b, i);
}

// With the key-word bit set, the low 16 bits index kKeyNames: code 5 gives the word left, and 0 or
// a code past the table gives none. Otherwise the masked code point becomes a char!, and a zero
// code point gives none.
Cell key_value(const Cell& ev) {
  uint32_t w3 = ev.data3;
  if (w3 & kKeyWordBit) {
    uint32_t code = w3 & 0xFFFFu;
    if (code && code < kKeyNameCount) return word::load(kKeyNames[code]);
    return cells::none_value;
  }
  uint32_t cp = w3 & kCodePointMask;
  // make stores only the low 16 bits of a key char, so a synthetic event reads back only those
  // bits.
  if (synthetic(ev)) cp &= 0xFFFFu;
  if (!cp) return cells::none_value;
  return char_::make(cp);
}

bool key_type(uint32_t t) { return t == kKey || t == kKeyDown || t == kKeyUp; }

// Pushes the value of field [f] of [ev]. May collect (the flags block,
// key words).
Cell* push_field(Cell ev, int f) {
  uint32_t t = ev.data1;
  uint32_t w3 = ev.data3;
  switch (f) {
    case kFieldType:
      if (t >= 1 && t <= kTypeCount) return stack::push(word::load(kTypeNames[t - 1]));
      return stack::push(cells::none_value);
    case kFieldFlags: {
      Cell b = flags_block();
      // The block is emptied before it is refilled, so a flags block answered by an earlier read
      // now shows this event's flags.
      block::truncate_at_head(b);
      for (int i = 0; i < kListedFlags; ++i)
        if (w3 & kFlagWords[i].bit) block::append_copy(&b, word::load(kFlagWords[i].name));
      return stack::push(b);
    }
    case kFieldAway: return stack::push(cells::make_logic(w3 & kAway));
    case kFieldDown: return stack::push(cells::make_logic(w3 & kButtonDown));
    case kFieldMidDown: return stack::push(cells::make_logic(w3 & kMidButtonDown));
    case kFieldAltDown: return stack::push(cells::make_logic(w3 & kAltButtonDown));
    case kFieldAuxDown: return stack::push(cells::make_logic(w3 & kAuxButtonDown));
    case kFieldCtrl: return stack::push(cells::make_logic(w3 & kControl));
    case kFieldShift: return stack::push(cells::make_logic(w3 & kShift));
    default: break;
  }
  // A made event without a block answers none for face and window, 0x0 for offset and 0 for
  // picked.
  if (synthetic(ev)) {
    switch (f) {
      case kFieldFace:
      case kFieldWindow: {
        const Cell* c = synthetic_slot(ev, f == kFieldFace ? 0 : 1);
        return stack::push(c ? *c : cells::none_value);
      }
      case kFieldOffset: {
        const Cell* c = synthetic_slot(ev, 2);
        return stack::push(c ? *c : pair::make(0, 0));
      }
      case kFieldPicked: {
        const Cell* c = synthetic_slot(ev, 3);
        return stack::push(c ? *c : cells::make_integer(0));
      }
      case kFieldKey: return stack::push(key_value(ev));
      default: return stack::push(cells::none_value);
    }
  }
  // A native event: what its bits tell, the rest from its snapshot.
  if (f == kFieldKey && key_type(t)) return stack::push(key_value(ev));
  if (f == kFieldKey && t == kWheel) return stack::push(word::load("wheel"));
  Cell out = cells::none_value;
  // picked comes from the snapshot only for wheel, gesture, scroll and menu events; the remaining
  // fields, other than key, always come from the snapshot.
  bool from_snapshot = f != kFieldPicked || t == kWheel || t == kZoom || t == kPan || t == kRotate ||
                       t == kTwoTap || t == kPressTap || t == kScroll || t == kMenu;
  if (!from_snapshot) {
    // Mouse presses would name the list item under the point: no face
    // of the backend lists items yet.
    if (t == kDown || t == kMidDown || t == kAltDown || t == kAuxDown || t == kDblClick)
      return stack::push(cells::none_value);
    // The low 16 bits are read as a signed value, so 0xFFFE answers -2.
    return stack::push(cells::make_integer(static_cast<int16_t>(w3 & 0xFFFFu)));
  }
  // When the native_field hook is absent or answers false, the field reads as none.
  if (native_field && native_field(ev, f, &out)) return stack::push(out);
  return stack::push(cells::none_value);
}

// ---- Actions ------------------------------------------------------------------------

// A word's value when it is a bound word that has one, else the cell.
Cell resolved(const Cell& c) {
  // Only a bound word with a set value is replaced, so an unbound click in a spec stays the word
  // click and still names the type.
  if (!has_type(c, T_word) || !word::context_of(c) || word::index_of(c) < 0) return c;
  Cell* v = word::get(&c);
  return (v && !has_type(*v, T_unset)) ? *v : c;
}

// Reads the spec as set-word/value pairs. A set-word in the last cell has no value and ends the
// scan, and other cells are skipped. A value of the wrong type is ignored rather than refused; the
// exception is a type word that names no event type, which raises not-event-type.
Cell* make(Cell*, Cell* spec, int) {
  const Symbols& syms = symbols();
  Cell result{T_event | kEventHoldsBlock, 0, 0, 0};
  Cell given[4] = {cells::none_value, cells::none_value, pair::make(0, 0), cells::make_integer(0)};
  bool any_given = false;
  if (has_type(*spec, T_block)) {
    memory::Node node = series_node(*spec);
    int32_t i = series_head(*spec);
    for (;; ++i) {
      uint32_t length = memory::buffer_of(node)->length();
      if (i < 0 || static_cast<uint32_t>(i) + 1 >= length) break;
      Cell b{T_block, 0, node, 0};
      Cell name = *block::cell_at(b, i);
      if (!has_type(name, T_set_word)) continue;
      Cell value = resolved(*block::cell_at(b, i + 1));
      uint32_t s = canonical(name);
      if (s == syms.type) {
        if (!has_type(value, T_word) && !has_type(value, T_lit_word)) continue;
        uint32_t code = type_code(value);
        if (!code) fire(Err::script_not_event_type, value);
        result.data1 = code;
      } else if (s == syms.key) {
        // Only the low 16 bits of the char are kept, ORed into data3 alongside the flag bits.
        if (has_type(value, T_char_)) result.data3 |= char_::get(value) & 0xFFFFu;
      } else if (s == syms.flags_word) {
        if (!has_type(value, T_block)) continue;
        memory::Node fnode = series_node(value);
        uint32_t flength = memory::buffer_of(fnode)->length();
        for (uint32_t j = static_cast<uint32_t>(series_head(value)); j < flength; ++j) {
          Cell fb{T_block, 0, fnode, 0};
          Cell fw = *block::cell_at(fb, static_cast<int32_t>(j));
          if (!word::any_word_type(type_of(fw))) continue;
          uint32_t fs = canonical(fw);
          // Checks all nine flag words, so command can be set here even though the flags field
          // never lists it.
          for (size_t k = 0; k < sizeof kFlagWords / sizeof kFlagWords[0]; ++k)
            if (syms.flags[k] == fs) result.data3 |= kFlagWords[k].bit;
        }
      } else if (s == syms.face || s == syms.window) {
        if (!has_type(value, T_object)) continue;
        given[s == syms.face ? 0 : 1] = value;
        any_given = true;
      } else if (s == syms.offset) {
        if (!has_type(value, T_pair) && !has_type(value, T_point2d)) continue;
        given[2] = value;
        any_given = true;
      } else if (s == syms.picked) {
        if (!has_type(value, T_integer)) continue;
        given[3] = value;
        any_given = true;
      }
    }
  }
  // If any of face, window, offset or picked was given, a four-cell block is made with defaults
  // for the rest; holder keeps it rooted while the cells are appended.
  if (any_given) {
    collector::Root holder;
    block::init_cell(holder.get(), 4);
    for (const Cell& c : given) block::append_copy(holder.get(), c);
    result.data2 = series_node(*holder);
    return stack::push(result);
  }
  return stack::push(result);
}

int32_t form(Cell*, Cell* buffer, Cell*, int32_t limit) {
  string::append_c_string(buffer, "event");
  // 5 is the length of "event", so the limit drops by exactly what was written.
  return limit - 5;
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return form(value, buffer, part, limit);
}

// Two events are equal whatever they hold; events have no order.
int32_t compare(Cell*, Cell* value2, int op) {
  if (!has_type(*value2, T_event)) return kNotComparable;
  // Equality and sort ops all answer 0, so every pair of events ties in a sort; ordering ops such
  // as less-than answer kNotComparable.
  switch (op) {
    case kEqual:
    case kNotEqual:
    case kStrictEqual:
    case kSame:
    case kFindEqual:
    case kSort:
    case kCaseSort:
      return 0;
    default:
      return kNotComparable;
  }
}

// A path can set only type, and only to a word naming an event type; the new code is written
// straight into the parent cell. On a read, a word that names no field raises invalid-path.
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int, bool, bool, bool, bool) {
  Cell where = path ? *path : cells::none_value;
  int f = field_of_word(*element);
  if (value) {
    if (f != kFieldType) fire(Err::script_bad_path_set, where, *element);
    if (!has_type(*value, T_word) && !has_type(*value, T_lit_word)) fire(Err::script_bad_path_set, where, *value);
    uint32_t code = type_code(*value);
    if (!code) fire(Err::script_not_event_type, *value);
    parent->data1 = code;
    return value;
  }
  if (!f) fire(Err::script_invalid_path, where, *element);
  return push_field(*parent, f);
}

// A word index picks the field of that name; any other index must be an integer from 1 to
// kFieldCount, so pick ev 4 reads offset.
Cell* pick(Cell* value, int32_t index, Cell* index_cell) {
  int f = 0;
  if (index_cell && word::any_word_type(type_of(*index_cell))) {
    f = field_of_word(*index_cell);
    if (!f) fire(Err::script_cannot_use, *index_cell, *value);
  } else {
    if (index < 1 || index > kFieldCount)
      fire(Err::script_out_of_range, index_cell ? *index_cell : cells::make_integer(index));
    f = index;
  }
  Cell ev = *value;
  return push_field(ev, f);
}

void init_type() {
  datatype::register_type(datatype::Registration(T_event, "event!")
                              .own<A_make>(make)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_eval_path>(eval_path)
                              .own<A_compare>(compare)
                              .own<A_pick>(pick));
}

}  // namespace

// For example, type_name 9 answers "click", while 0 or a code past kTypeCount answers null.
const char* type_name(uint32_t code) { return code >= 1 && code <= kTypeCount ? kTypeNames[code - 1] : nullptr; }

// The inverse of type_name, matched by canonical symbol. It answers 0 for a non-word or an unknown
// name, which make and eval_path turn into not-event-type.
uint32_t type_code(const Cell& w) {
  if (!word::any_word_type(type_of(w))) return 0;
  uint32_t s = canonical(w);
  const Symbols& syms = symbols();
  for (uint32_t i = 0; i < kTypeCount; ++i)
    if (syms.types[i] == s) return i + 1;
  return 0;
}

// Uses the same table as key_value's key words; 0 and codes past the table answer null.
const char* key_name(uint32_t code) { return code && code < kKeyNameCount ? kKeyNames[code] : nullptr; }

}  // namespace kiv::event

namespace kiv {
// Public entry point that registers event! and its actions through the namespace's init_type.
void init_type_event() { event::init_type(); }
}  // namespace kiv
