// The tokenizing loop, the value stack, the levels (blocks, parens, maps,
// paths, points) and the scanners of the structural tokens.
#include <algorithm>
#include <cstring>
#include <memory>

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/datatypes/map.h"
#include "runtime/lexer/lexer_state.h"

namespace kiv::lexer {

// ---- The value stack -------------------------------------------------

Cell* g_values = nullptr;
// Counts cells, not bytes; the array is shared through these globals and each State keeps only
// indices into it.
uint32_t g_value_capacity = 0;

// Capacity starts at 1000 cells and doubles until it reaches [need]: a first request for 1001
// gives 2000. Growth moves the array, so any Cell pointer taken before it is stale afterwards.
void grow_values(uint32_t need) {
  uint32_t capacity = g_value_capacity ? g_value_capacity : 1000;
  while (capacity < need) {
    // Doubling stops while the byte size is still below 2^31; past that the no-memory error fires.
    if (capacity > 0x7FFFFFFFu / sizeof(Cell) / 2) fire(Err::internal_no_memory);
    capacity *= 2;
  }
  // No reallocation when the current capacity already covers [need].
  if (capacity == g_value_capacity) return;
  auto* fresh = new (std::nothrow) Cell[capacity];
  if (!fresh) fire(Err::internal_no_memory);
  if (g_values) {
    std::memcpy(fresh, g_values, sizeof(Cell) * g_value_capacity);
    delete[] g_values;
  }
  g_values = fresh;
  g_value_capacity = capacity;
}

// The cell is reset to unset so no header bits from an earlier use leak in; the pointer lasts only
// until the next growth.
Cell* push_raw(State& s) {
  if (s.tail >= g_value_capacity) grow_values(s.tail + 1);
  Cell* c = g_values + s.tail++;
  *c = Cell{T_unset, 0, 0, 0};
  return c;
}

Cell* push_value(State& s) {
  Cell* c = push_raw(s);
  // Marks the value when a line break came before its token, so the loaded block keeps its layout.
  if (s.lines_before > 0) c->header |= kNewLineFlag;
  return c;
}

// ---- Levels -----------------------------------------------------------

bool open_series(State& s, int type, const uint8_t* opener) {
  // A block or paren cannot open inside a point body.
  if (level_type(s) == kPointLevel) throw_error(s, opener, opener + 1, T_point2d);
  // A declining open callback leaves nothing pushed, so no level exists to close.
  if (wants(s, E_open) && !fire_callback(s, E_open, type, nullptr, opener, opener + 1)) return false;
  uint32_t enclosing = s.level_start;
  Cell* m = push_value(s);
  // The marker keeps only the new-line bit and is typed as a triple so close and end-of-input code
  // can find it.
  m->header = (m->header & kNewLineFlag) | T_triple;
  // The marker records the distance back to the enclosing level's start, its level type and the
  // opener's offset; with level_start 5 and tail 8, the marker lands at 8, data1 is 3, and
  // close_series later finds 8 - 3 = 5 again.
  m->data1 = s.tail - 1 - enclosing;
  m->data2 = static_cast<uint32_t>(type);
  m->data3 = static_cast<uint32_t>(opener - s.input_start);
  // The level's own values begin right after the marker.
  s.level_start = s.tail;
  s.mode = kModeDefault;
  return true;
}

namespace {

// Appends [count] cells to the tail of a block, growing its buffer.
void append_cells(const Cell* block, const Cell* from, uint32_t count) {
  // Buffer tails and sizes are in bytes; growth takes the larger of the need and double the old
  // size.
  memory::Node n = series_node(*block);
  memory::SeriesBuffer* b = memory::buffer_of(n);
  uint64_t need = static_cast<uint64_t>(b->tail) + static_cast<uint64_t>(count) * sizeof(Cell);
  if (need > b->size) {
    uint64_t size = std::max<uint64_t>(need, static_cast<uint64_t>(b->size) * 2);
    // Larger series refuse with the no-memory error instead of growing.
    if (size > 0x7FFFFFF0ull) fire(Err::internal_no_memory);
    b = memory::expand_series_copy(n, static_cast<int64_t>(size));
  }
  if (count) std::memcpy(b->data() + b->tail, from, count * sizeof(Cell));
  b->tail += count * sizeof(Cell);
  // The memory layer is told the cells changed after the copy.
  memory::cells_changed(b);
}

// Path levels are not block levels; close_all_levels drops them rather than storing them.
bool is_block_level(int type) { return type == T_block || type == T_paren || type == T_map || type == kPointLevel; }

}  // namespace

// With [into] the cells are appended to that block; otherwise a new series of at least one cell is
// made and written over [cell], keeping its new-line bit.
void store_series(Cell* cell, uint32_t first, uint32_t count, int type, const Cell* into) {
  if (into) {
    append_cells(into, g_values + first, count);
    return;
  }
  memory::Node n = memory::alloc_cells(count ? count : 1);
  memory::SeriesBuffer* b = memory::buffer_of(n);
  if (count) std::memcpy(b->head_ptr(), g_values + first, count * sizeof(Cell));
  // The tail is a byte offset from the head, so an empty series has tail equal to head.
  b->tail = b->head + count * static_cast<uint32_t>(sizeof(Cell));
  uint32_t line_flag = cell->header & kNewLineFlag;
  set_series(*cell, static_cast<TypeId>(type), n, 0, 0);
  cell->header |= line_flag;
}

// Answers the stored type, or 0 when the close callback declined; [closing] -1 closes whatever
// level is open, as at the end of a path.
int close_series(State& s, const uint8_t* at, int closing, bool quiet) {
  if (!has_level(s)) {
    // A closer with no open level is a missing-opener error; with no closer type given, block is
    // expected.
    s.expected = closing > 0 ? closing : T_block;
    throw_error(s, at, at ? at + 1 : nullptr, kMissing);
  }
  Cell* m = level_marker(s);
  int own = marker_type(*m);
  const uint8_t* opener = s.input_start + m->data3;
  if (!quiet && wants(s, E_close)) {
    // A map closed by "]" is reported as a map, and a close with no own type reports the level's
    // type.
    int type = (closing < 1 || (own == T_map && closing != T_map)) ? own : closing;
    if (!fire_callback(s, E_close, type, nullptr, opener, at ? at : s.pos)) {
      s.mode = kModeDefault;
      return 0;
    }
    // The callback may push values and move the value array, so the marker is fetched again.
    m = level_marker(s);
  }
  bool mismatch;
  if (closing == -1) {
    mismatch = false;
  } else if (closing == T_set_path) {
    // A ":" can end only a plain path level; literal and get paths refuse it.
    mismatch = own == T_lit_path || own == T_get_path || !is_path_level(own);
  } else {
    // A "]" closes a map level as well as a block.
    mismatch = own != closing && !(own == T_map && closing == T_block);
  }
  if (mismatch) {
    s.expected = own;
    throw_error(s, nullptr, at ? at + 1 : nullptr, kMissing);
  }
  int type = closing == -1 ? own : closing;
  uint32_t marker = s.level_start - 1;
  uint32_t enclosing = marker - m->data1;
  if (own == kPointLevel) type = T_paren;
  // The level's values replace the marker cell, so the finished series sits where the marker was
  // and the tail drops to just after it.
  store_series(value_at(marker), s.level_start, s.tail - s.level_start, type, nullptr);
  s.tail = marker + 1;
  s.level_start = enclosing;
  s.token_datatype = type;
  // After closing a level inside a path, the scan returns to path mode.
  s.mode = is_path_level(level_type(s)) ? kModePath : kModeDefault;
  return type;
}

// Unwinds every open level: block-like levels become blocks, parens or points as parens, while a
// path level is discarded with its marker.
void close_all_levels(State& s) {
  while (has_level(s)) {
    Cell* m = level_marker(s);
    int own = marker_type(*m);
    uint32_t marker = s.level_start - 1;
    uint32_t enclosing = marker - m->data1;
    if (is_block_level(own)) {
      store_series(m, s.level_start, s.tail - s.level_start, own == T_paren || own == kPointLevel ? T_paren : T_block,
                   nullptr);
      s.tail = marker + 1;
    } else {
      s.tail = marker;
    }
    s.level_start = enclosing;
  }
  s.mode = kModeDefault;
}

// Looks after "(" over blanks and bytes that can appear in numbers or special floats; a comma as
// the first other byte, or the end of input, means a point. "(1, 2)" answers true, "(1 + 2)" meets
// ")" and answers false. Fewer than four bytes left answers false.
bool point_ahead(const State& s, const uint8_t* at) {
  const uint8_t* p = at + 1;
  if (s.input_end - p < 4) return false;
  for (; p < s.input_end; ++p) {
    switch (*p) {
      case '\t': case ' ': case '#': case '+': case '-': case '.':
      case 'A': case 'E': case 'F': case 'I': case 'N': case 'a': case 'e': case 'f': case 'i': case 'n':
        continue;
      default:
        if (*p >= '0' && *p <= '9') continue;
        return *p == ',';
    }
  }
  return true;
}

void path_continue(State& s, bool proceed) {
  const uint8_t* p = s.pos;
  if (p >= s.input_end) {
    close_series(s, p, -1, false);
    return;
  }
  // After a path segment: ":" makes a set-path unless it starts ":/", a separator steps on to the
  // next segment, and anything else closes the path.
  switch (class_of(*p)) {
    case C_colon:
      if (p + 1 < s.input_end && p[1] == '/') throw_error(s, p, p + 2, T_path);
      s.pos = p + 1;
      close_series(s, p, T_set_path, false);
      return;
    case C_slash:
    case C_rbrace:
    case C_backslash:
    case C_ctrl:
      s.pos = p + 1;
      // A separator at the end of input, or followed only by a final ":", leaves the path
      // unfinished and refuses.
      if (s.pos >= s.input_end || (*s.pos == ':' && s.pos + 1 >= s.input_end)) throw_error(s, p, s.pos, T_path);
      return;
    default:
      close_series(s, p, -1, false);
      return;
  }
}

// ---- Structural scanners ---------------------------------------------

namespace {

// Ends the loop by moving the position to the end of input.
void token_end(State& s, const uint8_t*, const uint8_t*, uint32_t, bool) { s.pos = s.input_end; }

// The state where the automaton stopped names the datatype of the error, with kBadChar when it
// names none.
void token_error(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
  int type = kStateDatatype[s.last_state];
  if (type == 0) type = kBadChar;
  const uint8_t* at = start;
  // In path mode no start is given, and inside braces the error points at the opening brace.
  if (s.last_state == kModePath) {
    at = nullptr;
  } else if (s.last_state == kModeBraced || s.last_state == kModeBraced + 1) {
    at = s.brace_start;
  }
  throw_error(s, at, end, type);
}

void token_open(State& s, const uint8_t*, const uint8_t* end, uint32_t, bool) {
  // A "(" with a point body ahead enters point mode instead of opening a paren; line counts are
  // saved for load_point.
  if (*end == '(' && point_ahead(s, end)) {
    s.saved_lines = s.lines_spanned;
    s.saved_lines_before = s.lines_before;
    s.mode = kModePoint;
    s.token_datatype = 0;
    s.pos = end + 1;
    return;
  }
  s.pos = end + 1;
  open_series(s, *end == '[' ? T_block : T_paren, end);
}

void token_block_close(State& s, const uint8_t*, const uint8_t* end, uint32_t, bool load) {
  // A map must hold key-value pairs with valid key types and needs the map hook; this is checked
  // before the level closes, and only when loading.
  bool map = level_type(s) == T_map;
  if (map && load) {
    uint32_t count = s.tail - s.level_start;
    bool ok = count % 2 == 0 && hooks.make_map;
    for (uint32_t i = s.level_start; ok && i < s.tail; i += 2) ok = map::valid_key_type(type_of(*value_at(i)));
    if (!ok) throw_error(s, level_opener(s), end + 1, T_map);
  }
  s.pos = end + 1;
  // A declined close leaves the level open, so no map is made.
  if (close_series(s, end, T_block, false) == 0) return;
  if (map) {
    s.token_datatype = T_map;
    // After the close the stored series sits at the last cell, and the hook turns it into a map.
    if (load) hooks.make_map(value_at(s.tail - 1));
  }
}

void token_paren_close(State& s, const uint8_t*, const uint8_t* end, uint32_t, bool) {
  s.pos = end + 1;
  close_series(s, end, T_paren, false);
}

void token_brace_open(State& s, const uint8_t*, const uint8_t* end, uint32_t flags, bool) {
  // Braces nest; only the outermost one fires the open event and records where the string starts.
  if (s.brace_depth == 0) {
    if (wants(s, E_open)) fire_callback(s, E_open, T_string, nullptr, end, end + 1);
    s.brace_start = end;
    s.brace_flags = s.lines_before > 0 ? F_braced_line : 0;
  }
  s.brace_depth++;
  // Byte-class flags gather over the whole braced text for load_text.
  s.brace_flags |= flags;
  s.mode = kModeBraced;
  s.pos = end + 1;
}

void token_brace_close(State& s, const uint8_t*, const uint8_t* end, uint32_t flags, bool load) {
  s.brace_depth--;
  if (s.brace_depth > 0) {
    s.brace_flags |= flags;
    // An inner close at the last byte leaves the outer brace unclosed.
    if (end + 1 >= s.input_end) throw_error(s, s.brace_start, end + 1, T_string);
    s.pos = end + 1;
    return;
  }
  const uint8_t* open = s.brace_start;
  uint32_t all = s.brace_flags | flags;
  s.brace_start = nullptr;
  s.brace_flags = 0;
  s.mode = kModeDefault;
  s.pos = end + 1;
  // The new-line marker of the string says whether a line break came
  // before its opening brace, not whether its text holds one.
  s.lines_before = (all & F_braced_line) ? 1 : 0;
  if (wants(s, E_close)) fire_callback(s, E_close, T_string, nullptr, open, end + 1);
  if (load) {
    // An E_scan callback may skip loading; an E_load callback may reject the value, and the tail
    // is rewound.
    if (!wants(s, E_scan) || fire_callback(s, E_scan, T_string, nullptr, open, end + 1)) {
      uint32_t before = s.tail;
      load_text(s, open, open + 1, end, all, T_string, T_string, true, false, push_value(s));
      if (wants(s, E_load) && s.tail > before &&
          !fire_callback(s, E_load, T_string, value_at(s.tail - 1), open, end + 1))
        s.tail = before;
    }
  } else {
    // A checking scan still runs load_text without a target, so bad braced text is found.
    load_text(s, open, open + 1, end, all, T_string, T_string, true, false, nullptr);
    if (wants(s, E_scan)) fire_callback(s, E_scan, T_string, nullptr, open, end + 1);
  }
}

void token_map_open(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
  // A map opener must start with "#".
  if (*start != '#') throw_error(s, start, end + 1, T_map);
  s.pos = end + 1;
  open_series(s, T_map, start);
}

void token_path_slash(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  // The first byte chooses the path type: "'" literal, ":" get, otherwise plain.
  int type = *start == '\'' ? T_lit_path : *start == ':' ? T_get_path : T_path;
  // A slash at the end of input has no next segment.
  if (end + 1 >= s.input_end) throw_error(s, start, end + 1, T_path);
  if (!open_series(s, type, start)) {
    s.pos = end + 1;
    return;
  }
  s.error_hint = T_word;
  if (load) {
    // The leading "'" or ":" is not part of the head word.
    const uint8_t* name = (type == T_path) ? start : start + 1;
    if (!wants(s, E_scan) || fire_callback(s, E_scan, T_word, nullptr, name, end)) {
      uint32_t before = s.tail;
      push_word(s, name, end, T_word);
      if (wants(s, E_load) && !fire_callback(s, E_load, T_word, value_at(s.tail - 1), name, end)) s.tail = before;
    }
  }
  // The following tokens are read as path segments until path_continue closes the level.
  s.mode = kModePath;
  s.pos = end + 1;
}

// The names of the datatypes by type id, from the one datatype table.
struct TypeNameEntry {
  int id;
  const char* name;
};
// Built from types.def, so names and ids follow that single table.
constexpr TypeNameEntry kTypeNames[] = {
#define KIV_TYPE(ident, name, id, parent, marks) {id, name},
#include "runtime/core/types.def"
#undef KIV_TYPE
};

// Case is folded for ASCII letters only.
bool same_text_nocase(const uint8_t* a, size_t n, const char* b, size_t m) {
  if (n != m) return false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = a[i], y = static_cast<uint8_t>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// The datatype a construct names: its name with or without the final "!",
// in any letter case; 0 when none.
int construct_type(const uint8_t* text, size_t n) {
  int best = 0;
  for (const TypeNameEntry& t : kTypeNames) {
    size_t m = std::strlen(t.name);
    // Each name is tried whole and without its last character, so "integer" and "INTEGER!" both
    // match.
    if (same_text_nocase(text, n, t.name, m) || same_text_nocase(text, n, t.name, m - 1)) {
      // When several names match, the lowest type id wins.
      if (best == 0 || t.id < best) best = t.id;
    }
  }
  return best;
}

void token_construct(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  // The body sits between "#(" and the ")" at [end].
  if (end - start < 2 || start[0] != '#' || start[1] != '(') throw_error(s, start, end + 1, kMalconstruct);
  const uint8_t* text = start + 2;
  size_t n = static_cast<size_t>(end - text);
  Cell value;
  // The four value words are tried before any datatype name.
  if (same_text_nocase(text, n, "true", 4)) {
    value = cells::true_value;
  } else if (same_text_nocase(text, n, "false", 5)) {
    value = cells::false_value;
  } else if (same_text_nocase(text, n, "none", 4)) {
    value = cells::none_value;
  } else if (same_text_nocase(text, n, "unset", 5)) {
    value = cells::unset_value;
  } else {
    int type = construct_type(text, n);
    if (type == 0) throw_error(s, start, end + 1, kMalconstruct);
    value = cells::make_datatype(type);
  }
  s.pos = end + 1;
  s.token_datatype = type_of(value);
  if (load) {
    Cell* c = push_value(s);
    // As in emit, the new-line bit is kept through the whole-cell copy.
    uint32_t line_flag = c->header & kNewLineFlag;
    *c = value;
    c->header = (c->header & ~kNewLineFlag) | line_flag;
  }
}

void token_comment(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
  s.pos = end;
  // A comment is reported with the negated token kind, as it has no datatype.
  if (wants(s, E_scan)) fire_callback(s, E_scan, -K_comment, nullptr, start, end);
}

// A comma turns the open paren into a point level with a comma count of one in the bits from 16
// up; each further comma adds one, and anywhere else it refuses.
void token_comma(State& s, const uint8_t*, const uint8_t* end, uint32_t, bool) {
  int type = level_type(s);
  if (type == T_paren) {
    level_marker(s)->data2 = kPointLevel | (1u << 16);
  } else if (type == kPointLevel) {
    level_marker(s)->data2 += 1u << 16;
  } else {
    throw_error(s, end, end + 1, T_point2d);
  }
  s.pos = end + 1;
}

}  // namespace

// Indexed by token kind; kinds up to the comma have a structural scanner, value kinds a loader,
// and strings, words and issues both.
const TokenRecord kTokenTable[kTokenCount + 1] = {
    {nullptr, nullptr},                 // 0: no token
    {token_end, nullptr},               // 1 end of input
    {token_error, nullptr},             // 2 error
    {token_open, nullptr},              // 3 [
    {token_block_close, nullptr},       // 4 ]
    {token_open, nullptr},              // 5 (
    {token_paren_close, nullptr},       // 6 )
    {token_brace_open, nullptr},        // 7 {
    {token_brace_close, nullptr},       // 8 }
    {token_map_open, nullptr},          // 9 #[
    {token_path_slash, nullptr},        // 10 word and /
    {token_construct, nullptr},         // 11 #( )
    {token_comment, nullptr},           // 12 ; comment
    {token_comma, nullptr},             // 13 ,
    {token_string, load_string},        // 14 "string"
    {token_word, load_word},            // 15 word
    {token_issue, load_word},           // 16 issue
    {nullptr, load_integer},            // 17 integer
    {nullptr, load_refinement},         // 18 refinement
    {nullptr, load_char},               // 19 char
    {nullptr, load_file},               // 20 file
    {nullptr, load_binary},             // 21 binary
    {nullptr, load_percent},            // 22 percent
    {nullptr, load_float},              // 23 float
    {nullptr, load_special_float},      // 24 special float
    {nullptr, load_tuple},              // 25 tuple
    {nullptr, load_date},               // 26 date
    {nullptr, load_pair},               // 27 pair
    {nullptr, load_point},              // 28 point
    {nullptr, load_time},               // 29 time
    {nullptr, load_money},              // 30 money
    {nullptr, load_tag},                // 31 tag
    {nullptr, load_url},                // 32 url
    {nullptr, load_email},              // 33 email
    {nullptr, load_hex_integer},        // 34 hexadecimal integer
    {nullptr, load_raw_string},         // 35 raw string
    {nullptr, load_ref},                // 36 ref
};

// ---- The tokenizing loop ---------------------------------------------

namespace {

// Runs one scanner or loader; answers false when it stopped quietly.
bool run(TokenFn fn, State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
  // A QuietStop ends the token without an error and answers false; other exceptions pass through.
  try {
    fn(s, start, end, flags, load);
    return true;
  } catch (const QuietStop&) {
    return false;
  }
}

// The type a prescan or scan event reports for the current token.
int event_type(const State& s) { return s.token_datatype != 0 ? s.token_datatype : -s.token; }

// Moves past the code points of the Unicode-space set at the start of a
// word token; raises the word! error for bytes that are not UTF-8.
const uint8_t* skip_unicode_spaces(State& s, const uint8_t* p, const uint8_t* end) {
  // Only bytes from 0x80 up are decoded; the first code point outside the space set ends the skip.
  while (p < end && *p >= 0x80) {
    int32_t cp;
    const uint8_t* q = decode_utf8(p, end, cp);
    if (cp < 0) throw_error(s, p, end, T_word);
    if (!is_unicode_space(static_cast<uint32_t>(cp))) break;
    p = q;
  }
  return p;
}

}  // namespace

void tokenize(State& s) {
  const uint8_t* const input_end = s.input_end;
  while (true) {
    const int start_mode = s.mode;
    // Each token starts from the mode left by the previous one, so path, brace and point modes
    // change how bytes are read.
    int state = start_mode;
    uint32_t flags = 0;
    const uint8_t* p = s.pos;
    const uint8_t* start = p;
    int32_t line_at = s.line;
    int32_t leading_lines = 0;
    int next;
    int32_t line = s.line;
    for (;;) {
      // The end of input is fed as the C_end class so an open token can still reach a final state.
      if (p >= input_end) {
        next = kTransition[state][C_end];
        break;
      }
      // The low bits of each class word are the byte class; the others are flags gathered over the
      // token.
      uint32_t cw = kByteClass[*p];
      uint32_t cls = cw & kClassMask;
      flags |= cw;
      next = kTransition[state][cls];
      if (next > kFinalBase) break;
      // Staying in state 0 means a leading blank: the token start moves past it, and its line
      // breaks count as lines before the token.
      if (next == 0) {
        ++start;
        leading_lines += kLineIncrement[cls];
      }
      line += kLineIncrement[cls];
      ++p;
      state = next;
    }
    s.line = line;
    s.token_end = p;
    s.pos = p;
    s.lines_spanned = line - line_at;
    s.lines_before = leading_lines;
    s.last_state = state;
    s.error_hint = -1;
    s.token_datatype = kStateDatatype[next];
    // Final states lie above kFinalBase, so the difference is the token kind.
    int k = next - kFinalBase;

    // A word that opens with multibyte spaces has them skipped; if nothing else is left, the loop
    // reads on, or ends the input.
    if (k == K_word && (flags & (F_utf8_wide | F_utf8_4)) && *start >= 0x80) {
      start = skip_unicode_spaces(s, start, p);
      if (start == p) {
        if (p < input_end) continue;
        k = K_end;
        s.token_datatype = 0;
      }
    }
    s.token = k;
    const TokenRecord& record = kTokenTable[k];
    bool stopped = false;

    // In prescan mode the structural tokens and strings are followed at
    // once; a structural token is never run a second time below. Tokens
    // whose text goes past the byte that ended them are stepped over whole:
    // a point body (which also takes the scan out of the point mode) and a
    // raw string are read, the closing byte of the others is passed.
    if (s.prescan) {
      if (k <= K_string || k == K_point || k == K_raw_string) {
        if (!run(k <= K_string ? record.scanner : record.loader, s, start, p, flags, false)) break;
      } else if ((k == K_char || k == K_binary || k == K_percent || k == K_tag ||
                  (k == K_file && p - start >= 2 && start[1] == '"')) &&
                 p < input_end) {
        s.pos = p + 1;
      }
    }

    bool go_on;
    // With no callback, tokens run only outside prescan.
    if (!s.has_callback) {
      go_on = !s.prescan;
    } else if (s.prescan && k <= K_comma) {
      go_on = false;
      if (wants(s, E_prescan)) fire_callback(s, E_prescan, event_type(s), nullptr, start, p);
    } else {
      // Text in braces always goes on; otherwise the prescan callback decides whether the token is
      // read.
      go_on = start_mode == kModeBraced || fire_callback(s, E_prescan, event_type(s), nullptr, start, p);
    }

    bool proceed = !s.one || s.load;
    if (go_on) {
      if (k <= K_comma) {
        // Structural scanners run once, loading when the scan loads.
        stopped = !run(record.scanner, s, start, p, flags, s.load);
        if (stopped && !proceed) break;
      } else {
        // A checking run first goes through the scanner, or the loader with [load] false, when not
        // loading, when a scanner exists, or when scan events are wanted.
        if (!s.load || record.scanner || wants(s, E_scan)) {
          stopped = !run(record.scanner ? record.scanner : record.loader, s, start, p, flags, false);
          if (s.has_callback) {
            proceed = stopped ? false : fire_callback(s, E_scan, event_type(s), nullptr, start, s.pos);
          }
        }
        // The loader then runs with [load] true, unless the check stopped or the scan callback
        // declined.
        if (!stopped && proceed && record.loader) {
          uint32_t before = s.tail;
          if (!run(record.loader, s, start, p, flags, true)) {
            stopped = true;
          } else if (wants(s, E_load) && s.tail > before) {
            // A declining load callback drops the value just pushed.
            if (!fire_callback(s, E_load, event_type(s), value_at(s.tail - 1), start, s.pos)) s.tail = before;
          }
        }
      }
    }
    // An error ends a checking scan. A token that nothing consumed (its
    // scanner did not run because the callback declined it, or it stopped
    // on a declined error) is passed over, so the scan always moves on.
    if (stopped && !s.load && s.token_datatype == T_error) break;
    if (s.pos <= start && start < input_end && s.mode == start_mode) s.pos = std::max(p, start + 1);

    // In path mode every token other than a slash or an error goes through path_continue, which
    // continues or closes the path.
    if (s.mode == kModePath && k != K_path_slash && k != K_error && !stopped) {
      if (!run([](State& st, const uint8_t*, const uint8_t*, uint32_t, bool go) { path_continue(st, go); }, s,
               start, p, flags, proceed)) {
        // A quiet stop there ends a checking scan, while a loading scan goes on.
        if (!s.load) break;
      }
    }

    // In one-value or prescan mode the loop stops once a complete top-level value stands alone:
    // nothing pushed, or one cell that is not an open level marker.
    if ((s.one || s.prescan) && s.token_datatype > 0 && s.mode != kModePath && s.mode != kModeBraced &&
        k != K_path_slash) {
      uint32_t n = s.tail - s.base;
      if (n == 0 || (n == 1 && type_of(*value_at(s.base)) != T_triple)) break;
    }
    s.previous_datatype = s.token_datatype;
    if (s.pos >= input_end) break;
  }
  // Input that ends inside braces refuses, reported from the opening brace.
  if (s.mode == kModeBraced && s.brace_depth > 0 && s.token_datatype == 0 && s.pos >= s.input_end) {
    throw_error(s, s.brace_start, s.input_end, T_string);
  }
}

}  // namespace kiv::lexer
