// The lexer's inner interface, shared by its units: the record of one
// running scan, the value stack, the token table and the routines that
// scanners and loaders call. Not for use outside runtime/lexer/.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/type_classes.h"
#include "runtime/lexer/lexer.h"
#include "runtime/lexer/lexer_tables.h"

namespace kiv::lexer {

// Error kinds that are not datatypes.
inline constexpr int kBadChar = -1;
inline constexpr int kMalconstruct = -2;
inline constexpr int kMissing = -3;
inline constexpr int kMissingAtEnd = -4;

// Level types that are not datatypes (the others are block, paren, map and
// the path kinds).
inline constexpr int kPointLevel = T_point2d;

// The record of one running scan. Positions are byte addresses in the
// input, which does not move while the scan runs; value-stack places are
// indices, so the stack may grow.
struct State {
  State* next = nullptr;      // the next (inner) active scan
  State* previous = nullptr;  // the enclosing active scan
  uint32_t base = 0;          // first value-stack cell of this scan
  uint32_t level_start = 0;   // first cell of the innermost open level
  uint32_t tail = 0;          // next free value-stack cell
  const uint8_t* input_start = nullptr;
  const uint8_t* input_end = nullptr;
  const uint8_t* pos = nullptr;        // where the next token starts
  const uint8_t* token_end = nullptr;  // the byte that ended the token
  int32_t line = 1;
  int32_t lines_spanned = 0;  // line breaks since the end of the previous token
  int32_t lines_before = 0;   // of those, the ones before this token's first byte
  int32_t error_hint = -1;    // the type a body reader reports errors as
  int32_t token_datatype = 0;
  int32_t mode = kModeDefault;
  int32_t last_state = 0;
  int32_t expected = 0;  // the level type a failed close expected
  int32_t previous_datatype = 0;
  const uint8_t* brace_start = nullptr;
  int32_t brace_depth = 0;
  uint32_t brace_flags = 0;
  int32_t saved_lines = 0;  // lines spanned, kept while a point body is read
  int32_t saved_lines_before = 0;
  Cell callback{};  // none when there is no callback
  uint32_t event_mask = 0;
  Cell input{};  // the series scanned (none for bare text)
  bool load = true;
  bool one = false;
  bool prescan = false;
  bool has_callback = false;
  bool string_input = false;
  bool collection_setting = false;  // whether collections ran before the scan paused them
  int token = 0;  // the current token type
  // The character-count cache: the last position converted to a character
  // index, and that index.
  const uint8_t* count_pos = nullptr;
  uint32_t count_index = 0;
};

// The quiet end of a token in a checking mode, or when a callback declined
// an error: caught around every scanner and loader.
struct QuietStop {};

// A scanner or loader: (state, token start, token end, flags, load?).
using TokenFn = void (*)(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
struct TokenRecord {
  TokenFn scanner;
  TokenFn loader;
};
extern const TokenRecord kTokenTable[kTokenCount + 1];

// ---- The value stack -------------------------------------------------

extern Cell* g_values;
extern uint32_t g_value_capacity;
inline Cell* value_at(uint32_t i) { return g_values + i; }
// A new cell at the scan's tail: unset!, with the new-line marker when a
// line break came before the token. Valid until the next push.
Cell* push_value(State& s);
// The same, without the marker.
Cell* push_raw(State& s);
void grow_values(uint32_t need);

// ---- Levels -----------------------------------------------------------

inline bool has_level(const State& s) { return s.level_start > s.base; }
inline Cell* level_marker(const State& s) { return value_at(s.level_start - 1); }
inline int marker_type(const Cell& m) { return static_cast<int>(m.data2 & 0xFFFF); }
inline int marker_commas(const Cell& m) { return static_cast<int>(m.data2 >> 16); }
inline bool is_path_level(int type) { return type_class::any_path(type); }
// The type of the innermost open level, 0 when none.
inline int level_type(const State& s) { return has_level(s) ? marker_type(*level_marker(s)) : 0; }
inline const uint8_t* level_opener(const State& s) {
  return s.input_start + level_marker(s)->data3;
}

// Opens a level at [opener]; answers false when the callback declined it.
bool open_series(State& s, int type, const uint8_t* opener);
// Closes the innermost level with closing type [closing] (5 "]", 6 ")",
// 27 a set-path, -1 its own type); answers the stored type, or 0 when a
// callback stopped the closing.
int close_series(State& s, const uint8_t* at, int closing, bool quiet);
// Makes a series of [type] holding copies of [count] value-stack cells
// from [first], written into [cell] (flags kept); or appends them to the
// [into] block when it is given.
void store_series(Cell* cell, uint32_t first, uint32_t count, int type, const Cell* into);
void close_all_levels(State& s);
// Checks the bytes after [at] (the opener) for a numeric point literal.
bool point_ahead(const State& s, const uint8_t* at);
void path_continue(State& s, bool proceed);

// ---- Errors and events -----------------------------------------------

// Reports a bad token: raises the syntax error (after the error event) in
// loading mode, or marks the token as error! and stops quietly. [start]
// null means the innermost opener (or the input start).
[[noreturn]] void throw_error(State& s, const uint8_t* start, const uint8_t* end, int type);
// The error type for a body read on behalf of another type.
inline int error_type(const State& s, int fallback) { return s.error_hint > 0 ? s.error_hint : fallback; }

// Reports an event to the callback; answers true when there is none, when
// the event is masked out, or when the callback answered a true value.
bool fire_callback(State& s, uint32_t event, int type, const Cell* value, const uint8_t* start,
                   const uint8_t* end);
inline bool wants(const State& s, uint32_t event) { return s.has_callback && (s.event_mask & event); }

// ---- Shared helpers of the loaders ---------------------------------

bool is_unicode_space(uint32_t cp);
// Decodes one escape after "^" ([p] is the byte after it); answers the
// position after the escape and sets [cp], -1 when the escape is invalid.
const uint8_t* decode_escape(const uint8_t* p, const uint8_t* end, int32_t& cp);
// Decodes one UTF-8 sequence at [p], reading nothing at or past [end];
// [cp] is -1 for a sequence that is not well-formed (overlong forms,
// surrogates and values above U+10FFFF included).
const uint8_t* decode_utf8(const uint8_t* p, const uint8_t* end, int32_t& cp);
// Builds a string-family value from the body [start, end): decoding "^"
// escapes when [escapes] is set and the flags show them, percent-decoding
// %XX sequences when [percent] is set. The value's type is [type]; errors
// are of [error] type, reported at [at]. When [out] is null only the text
// is checked.
void load_text(State& s, const uint8_t* at, const uint8_t* start, const uint8_t* end, uint32_t flags, int type,
               int error, bool escapes, bool percent, Cell* out);
// Interns a name and pushes a word of [kind] bound to the global context.
void push_word(State& s, const uint8_t* start, const uint8_t* end, int kind);
// Reads a 32-bit integer by the integer token rules (leading zeros are
// not significant); answers false with [status] 1 for more than 32 bits,
// 2 for bad text, 3 for a sign without digits.
bool read_integer(const uint8_t* start, const uint8_t* end, int32_t* out, int* status);
bool float_syntax(const uint8_t* start, const uint8_t* end);

// The scanners and loaders of text, words and binaries (loaders.cpp).
void token_string(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_string(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void token_word(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void token_issue(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_word(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_refinement(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_char(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_file(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_binary(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_tag(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_url(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_email(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_raw_string(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_ref(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);

// The loaders of numbers, times, dates and money (numbers.cpp, dates.cpp).
void load_integer(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_hex_integer(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_float(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_percent(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_special_float(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_tuple(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_pair(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_point(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_time(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_date(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_money(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);

// The tokenizing loop (scanner.cpp).
void tokenize(State& s);

}  // namespace kiv::lexer
