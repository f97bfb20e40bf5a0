// The lexer's outer layer: setting up and ending scans, the conversion of
// string input to UTF-8, transcode and the other entry points, the
// callback protocol of transcode/trace and the syntax errors.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/unicode.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer_state.h"

namespace kiv::lexer {

// The callbacks the host supplies; scan enables a callback only when call_callback is set, and
// event_mask_of answers every event when callback_body is unset or fails.
Hooks hooks;

namespace {

// The value capacity that init asks grow_values for on the first call.
constexpr uint32_t kInitialValues = 1000;
// Size in bytes of the shared input buffer; an input that does not fit in the remaining space,
// with its one extra byte, gets a buffer of its own.
constexpr uint32_t kSharedBufferSize = 100000;

// Set by the first init; later calls return at once.
bool g_ready = false;
// The active scans form a list from the outermost scan to the innermost; a nested scan is always
// linked at the tail.
State* g_first_scan = nullptr;
State* g_last_scan = nullptr;

// The shared buffer that holds the UTF-8 form of the input being scanned;
// nested scans take the space after the enclosing one.
uint8_t* g_shared = nullptr;
// Bytes of the shared buffer taken by enclosing scans; each InputBuffer puts back the value it
// found, so the buffer is handed out like a stack.
uint32_t g_shared_used = 0;

// Built lazily by exit_states and cached; it starts as none so the first call builds it, and both
// marking functions keep it alive.
Cell g_exit_states{T_none, 0, 0, 0};

// Event words, in mask-bit order.
constexpr const char* kEventNames[] = {"prescan", "scan", "load", "open", "close", "error"};
// Filled by make_event_words; entry e belongs to the event whose mask bit is 1 << e.
uint32_t g_event_symbols[6] = {};
uint32_t g_callback_frame_symbol = 0;

// Runs its body once: the frame symbol is made last and doubles as the done flag.
void make_event_words() {
  if (g_callback_frame_symbol) return;
  for (int i = 0; i < 6; ++i) g_event_symbols[i] = symbol::make(kEventNames[i]);
  g_callback_frame_symbol = symbol::make("<lexer-callback>");
}

// Registered with the collector by init; for each active scan it marks the scan's values in
// g_values from base up to tail, its input and its callback.
void mark_active_scans() {
  for (State* s = g_first_scan; s; s = s->next) {
    collector::mark_cells(g_values + s->base, g_values + s->tail);
    collector::mark_cell(&s->input);
    collector::mark_cell(&s->callback);
  }
  collector::mark_cell(&g_exit_states);
}

// A stretch of the shared buffer, or a buffer of its own when the shared
// one has no room; released when the scan ends.
class InputBuffer {
 public:
  // Takes the shared space when size + 1 bytes fit in what is left. With 99990 bytes used, a
  // 9-byte input needs 10 bytes and fits exactly, while a 10-byte input needs 11 and gets a buffer
  // of its own.
  explicit InputBuffer(uint64_t size) : saved_(g_shared_used) {
    if (size + 1 <= kSharedBufferSize - g_shared_used) {
      data_ = g_shared + g_shared_used;
      g_shared_used += static_cast<uint32_t>(size + 1);
    } else {
      // Sizes above this bound raise no-memory without trying to allocate.
      if (size > 0x7FFFFFF0ull) fire(Err::internal_no_memory);
      own_.reset(new (std::nothrow) uint8_t[size + 1]);
      if (!own_) fire(Err::internal_no_memory);
      data_ = own_.get();
    }
  }
  // Restores the used count to its value at construction, so buffers must be released in the
  // reverse order they were made; for an own buffer the count did not change.
  ~InputBuffer() { g_shared_used = saved_; }
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  uint8_t* data() { return data_; }
  bool own() const { return own_ != nullptr; }

 private:
  uint32_t saved_;
  uint8_t* data_ = nullptr;
  std::unique_ptr<uint8_t[]> own_;
};

// Links a scan into the list of active scans for its lifetime.
class ActiveScan {
 public:
  // A nested scan's values start where the enclosing scan's values end (base is the previous
  // tail), so all scans share g_values like a stack; level_start and tail begin empty at base.
  explicit ActiveScan(State& s) : s_(s) {
    s.previous = g_last_scan;
    if (g_last_scan) {
      g_last_scan->next = &s;
      s.base = g_last_scan->tail;
    } else {
      g_first_scan = &s;
      s.base = 0;
    }
    g_last_scan = &s;
    s.level_start = s.tail = s.base;
  }
  // Unlinks this scan, which must be the last in the list, so scans have to end in the reverse
  // order they began.
  ~ActiveScan() {
    if (s_.previous) {
      s_.previous->next = nullptr;
    } else {
      g_first_scan = nullptr;
    }
    g_last_scan = s_.previous;
  }
  ActiveScan(const ActiveScan&) = delete;
  ActiveScan& operator=(const ActiveScan&) = delete;

 private:
  State& s_;
};

// The character index of a byte position of string input, through the
// state's cache.
uint32_t char_index(State& s, const uint8_t* pos) {
  // Binary or raw input counts bytes. String input counts characters, meaning bytes that are not
  // UTF-8 continuation bytes, moving from the cached position forward or backward. For example, in
  // "héllo" with the cache at byte 0, byte 3 counts h and the lead byte of é, which gives index 2.
  if (!s.string_input) return static_cast<uint32_t>(pos - s.input_start);
  auto count = [](const uint8_t* a, const uint8_t* b) {
    uint32_t n = 0;
    for (; a < b; ++a) n += (*a & 0xC0) != 0x80;
    return n;
  };
  if (pos >= s.count_pos) {
    s.count_index += count(s.count_pos, pos);
  } else {
    s.count_index -= count(pos, s.count_pos);
  }
  s.count_pos = pos;
  return s.count_index;
}

// The byte position of a character index of the input.
const uint8_t* byte_position(State& s, int64_t index) {
  // The inverse of char_index. Indexes of 0 or below give the start. Byte input is clamped to its
  // length. String input steps over whole characters, and an index past the last character stops
  // at input_end.
  if (index <= 0) return s.input_start;
  if (!s.string_input) return s.input_start + std::min<int64_t>(index, s.input_end - s.input_start);
  const uint8_t* p = s.input_start;
  for (int64_t n = 0; p < s.input_end && n < index; ++n) {
    ++p;
    while (p < s.input_end && (*p & 0xC0) == 0x80) ++p;
  }
  return p;
}

// A string cell from UTF-8 text, used for the arguments of syntax errors.
Cell make_text(const std::string& text) {
  Cell c = string::make(static_cast<uint32_t>(text.size()));
  string::append_bytes(&c, text.data(), text.size());
  return c;
}

// The near text of an error: the whole characters from [start] that begin
// before the input end (a byte 00 included), before a line feed and
// within 30 bytes.
std::string near_text(const State& s, const uint8_t* start) {
  std::string out;
  const uint8_t* p = start;
  // The length check happens before a character is appended, so a multi-byte character that starts
  // at byte 29 is still taken whole, giving at most 33 bytes.
  while (p < s.input_end && p - start < 30 && *p != '\n' && *p != 0) {
    // Length from the lead byte: 0xE2, for example, gives 3. A stray continuation byte counts as
    // 1, and a sequence cut off by the input end falls back to one byte.
    int n = *p < 0x80 ? 1 : *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC0 ? 2 : 1;
    if (s.input_end - p < n) n = 1;
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
  }
  return out;
}

// The character a missing error names for the expected level type.
const char* missing_char(const State& s, int expected, bool at_end) {
  // Looks at the byte after the current token unless the error is at the end. If that byte is the
  // closer of the expected kind, the opener is what is missing: an expected paren with ')' next
  // reports "(", and otherwise ")" is reported.
  uint8_t current = (!at_end && s.token_end && s.token_end < s.input_end) ? *s.token_end : 0;
  if (expected == T_paren || expected == kPointLevel) return current == ')' ? "(" : ")";
  return current == ']' ? "[" : "]";
}

// Reads the callback's body through the hook; its first item must be a block (the spec). Each word
// in the spec that resolves to the same symbol as an event name sets that event's bit. Any failure
// answers kAllEvents, while a spec without event words gives 0, so no event fires.
int32_t event_mask_of(const Cell& callback) {
  make_event_words();
  Cell body{T_none, 0, 0, 0};
  if (!hooks.callback_body || !hooks.callback_body(&callback, &body) || type_of(body) != T_block) return kAllEvents;
  memory::SeriesBuffer* b = memory::buffer_of(series_node(body));
  auto* cells = reinterpret_cast<Cell*>(b->head_ptr());
  uint32_t n = b->used() / sizeof(Cell);
  uint32_t head = static_cast<uint32_t>(std::max(0, series_head(body)));
  if (head >= n || type_of(cells[head]) != T_block) return kAllEvents;
  memory::SeriesBuffer* spec = memory::buffer_of(series_node(cells[head]));
  auto* words = reinterpret_cast<Cell*>(spec->head_ptr());
  uint32_t count = spec->used() / sizeof(Cell);
  int32_t mask = 0;
  for (uint32_t i = static_cast<uint32_t>(std::max(0, series_head(cells[head]))); i < count; ++i) {
    if (type_of(words[i]) != T_word) continue;
    uint32_t sym = symbol::resolve(words[i].data2);
    for (int e = 0; e < 6; ++e)
      if (symbol::resolve(g_event_symbols[e]) == sym) mask |= 1 << e;
  }
  return mask;
}

// Item k counted from 1 at the buffer's start, ignoring the block's head index; a non-block or an
// index out of range gives none. fire_callback passes -type here for negative token types.
Cell item_of_block(const Cell& block, int k) {
  if (type_of(block) != T_block) return cells::none_value;
  memory::SeriesBuffer* b = memory::buffer_of(series_node(block));
  uint32_t n = b->used() / sizeof(Cell);
  if (k < 1 || static_cast<uint32_t>(k) > n) return cells::none_value;
  return reinterpret_cast<Cell*>(b->head_ptr())[k - 1];
}

// Closes the frame of a callback call, also when the call raised.
struct CallbackFrame {
  // Pushes a native frame named by [name]; the destructor drops it both on return and while an
  // exception unwinds.
  explicit CallbackFrame(uint32_t name) { stack::push_native_frame(name); }
  ~CallbackFrame() { stack::unwind_drop(); }
};

// Everything a scan allocates stays reachable until the scan ends (its
// values, then its result). Collections may run during a scan: the
// collector's growth rule spaces them by the size of the live heap, so a
// long scan marks its values a bounded number of times over. A callback
// runs with the setting in force when the scan began.

// Lets collections run again for the length of a callback call.
class CollectionResume {
 public:
  // Saves collector::active and sets the scan's setting; the destructor restores the saved value,
  // also while an exception unwinds.
  explicit CollectionResume(bool setting) : paused_(collector::active) { collector::active = setting; }
  ~CollectionResume() { collector::active = paused_; }
  CollectionResume(const CollectionResume&) = delete;
  CollectionResume& operator=(const CollectionResume&) = delete;

 private:
  bool paused_;
};

}  // namespace

// ---- Errors and events -----------------------------------------------

void throw_error(State& s, const uint8_t* start, const uint8_t* end, int type) {
  // A scan that does not load (prescan or check) only marks the token as an error and stops
  // quietly; scan catches QuietStop and returns token_datatype.
  if (!s.load) {
    s.token_datatype = T_error;
    throw QuietStop{};
  }
  // The default start is the opener of the innermost open level, or else the input start; end is
  // never allowed before start.
  if (!start) start = has_level(s) ? level_opener(s) : s.input_start;
  if (!end || end < start) end = start;
  if (s.has_callback) {
    // The first positive value among the explicit type, the expected level type, the token's
    // datatype and the hint; if none is positive, T_error is used.
    int reported = type > 0                ? type
                   : s.expected > 0        ? s.expected
                   : s.token_datatype > 0  ? s.token_datatype
                   : s.error_hint > 0      ? s.error_hint
                                           : T_error;
    // An open path level is closed before the callback runs; an error raised while closing is
    // dropped, so the error being reported stays the one raised.
    if (is_path_level(level_type(s))) {
      try {
        close_series(s, s.pos, -1, true);
      } catch (const KivError&) {
      }
    }
    // A callback answering false ends the scan quietly with no syntax error; an answer of true
    // goes on to raise it.
    if (!fire_callback(s, E_error, reported, nullptr, start, end)) throw QuietStop{};
  }
  bool at_end = type == kMissingAtEnd;
  int expected = s.expected;
  // A missing closer of a path level is reported as a bad character.
  if (is_path_level(expected)) type = kBadChar;
  std::string near = near_text(s, start);
  std::string line = "(line " + std::to_string(s.line) + ")";
  close_all_levels(s);
  Cell line_text = make_text(line);
  Cell near_cell = make_text(near);
  // Each case fires its error kind with the line text and the near text; the missing case also
  // names the character, and the default case names the datatype.
  switch (type) {
    case kBadChar:
      fire(Err::syntax_bad_char, line_text, near_cell);
    case kMalconstruct:
      fire(Err::syntax_malconstruct, line_text, near_cell);
    case kMissing:
    case kMissingAtEnd:
      fire(Err::syntax_missing, line_text, make_text(missing_char(s, expected, at_end)), near_cell);
    default:
      fire(Err::syntax_invalid, line_text, cells::make_datatype(type), near_cell);
  }
}

bool fire_callback(State& s, uint32_t event, int type, const Cell* value, const uint8_t* start,
                   const uint8_t* end) {
  // Answers true (go on) without any call when there is no callback or its mask does not include
  // the event. A scan event carrying the error keyword is turned into an error event.
  if (!s.has_callback || !(s.event_mask & event)) return true;
  if (event == E_scan && type == -K_error) {
    event = E_error;
    type = T_error;
  }
  // Point tokens have their start moved one byte back, unless they are already at the input start.
  if ((type == T_point2d || type == T_point3d) && start > s.input_start) --start;
  if (event == E_prescan) {
    // The prescan of a paren opener that begins a point is skipped: no call is made and the scan
    // goes on.
    if (s.token == K_paren_open && start < s.input_end && *start == '(' && point_ahead(s, start)) return true;
    if (type == T_string && s.brace_start && (s.token == K_brace_open || s.token == K_brace_close))
      start = s.brace_start;
    // A 2D point's prescan end is extended by one byte when input remains.
    if (type == T_point2d && end < s.input_end) ++end;
  }
  make_event_words();
  // The loop ends only if event is a single mask bit; the bit's position picks the event word, so
  // the load bit 1 << 2 gives the word load.
  int bit = 0;
  while ((1u << bit) != event) ++bit;

  // The arguments: event, input, type, line, token.
  Cell event_word = word::make_global(g_event_symbols[bit]);
  // A copy of the scan's input with its index at the character position: the token start for the
  // prescan of a fresh token and for open events, and the end otherwise. With an input head of 4
  // and the position at character 3, the index is 7.
  Cell input = s.input;
  int32_t head = type_of(input) == T_none ? 0 : series_head(input);
  bool at_start = (event == E_prescan && s.token_datatype == 0) || event == E_open;
  int32_t index = head + static_cast<int32_t>(char_index(s, at_start ? start : end));
  if (type_of(input) != T_none) input.data1 = static_cast<uint32_t>(index);
  // A positive type gives a datatype and 0 gives none; a negative type gives item -type of
  // exit_states.
  Cell type_value = type > 0 ? cells::make_datatype(type) : type == 0 ? cells::none_value : item_of_block(exit_states(), -type);
  Cell line = cells::make_integer(s.line);
  Cell token;
  // A load event with a value passes that value. Otherwise the token is a pair of 1-based
  // character positions offset by head: characters 2 up to 5 with head 0 give 3x6.
  if (event == E_load && value) {
    token = *value;
  } else {
    int32_t a = head + static_cast<int32_t>(char_index(s, start)) + 1;
    int32_t b = head + static_cast<int32_t>(char_index(s, end)) + 1;
    token = Cell{T_pair, 0, static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
  }
  Cell result;
  int32_t after;
  {
    // For the length of the call, collections follow the scan's setting and a native frame is
    // pushed; both are undone on leaving, also when the call raises.
    CollectionResume resume(s.collection_setting);
    CallbackFrame frame(g_callback_frame_symbol);
    Cell* args = stack::push(event_word);
    stack::push(input);
    stack::push(type_value);
    stack::push(line);
    stack::push(token);
    result = hooks.call_callback(&s.callback, args);
    // The input argument's index is read back only when the callback left a series of the input's
    // type there; otherwise the position stays unchanged.
    after = type_of(args[1]) == type_of(input) && type_of(input) != T_none ? series_head(args[1]) : index;
  }
  // A moved index sets the scan position to the new byte position and resets the character cache
  // to the start.
  if (after != index) {
    s.pos = byte_position(s, static_cast<int64_t>(after) - head);
    s.count_pos = s.input_start;
    s.count_index = 0;
  }
  TypeId t = type_of(result);
  // none or false stops the scan; any other result lets it go on.
  return !(t == T_none || (t == T_logic && result.data1 == 0));
}

// ---- Scans ----------------------------------------------------------

namespace {

// The one-value loader as word.h asks for it: text that does not load
// (a syntax error) is not one value either.
bool scan_one_hook(const Cell* text, Cell* out) {
  // Syntax errors become none and false; errors of any other category propagate.
  try {
    return load_one(text, out);
  } catch (const KivError& e) {
    if (error_info(e.id).category != ErrorCategory::cat_syntax) throw;
    *out = cells::none_value;
    return false;
  }
}

}  // namespace

// Runs once: it sizes the values area, allocates the shared buffer and registers the one-value
// loader and the collector's marking.
void init() {
  if (g_ready) return;
  g_ready = true;
  grow_values(kInitialValues);
  g_shared = new uint8_t[kSharedBufferSize];
  word::set_scan_one_hook(scan_one_hook);
  collector::add_mark_callback(mark_active_scans);
}

int scan(Cell* result, const uint8_t* text, uint32_t length, const ScanOptions& o, uint32_t* consumed) {
  init();
  State s;
  ActiveScan active(s);
  s.collection_setting = collector::active;
  s.input_start = s.pos = text;
  s.input_end = text + length;
  // Values are loaded only when the scan is neither a prescan nor a check.
  s.load = !o.prescan && !o.check;
  s.one = o.one;
  s.prescan = o.prescan;
  s.callback = cells::none_value;
  s.input = o.input ? *o.input : cells::none_value;
  // Only string input counts characters; binary input and raw text count bytes.
  s.string_input = o.input && type_class::any_string(type_of(*o.input));
  s.count_pos = text;
  // A callback is kept only when the host can call it; its event mask is worked out once here.
  if (o.callback && hooks.call_callback) {
    s.callback = *o.callback;
    s.has_callback = true;
    s.event_mask = static_cast<uint32_t>(event_mask_of(s.callback));
  }
  auto report_consumed = [&] {
    // Reports the consumed count in the input's units, with the position clamped to input_end.
    if (consumed) *consumed = char_index(s, std::min(s.pos, s.input_end));
  };
  // QuietStop ends tokenizing as a normal result. Any other exception drops the scan's values and
  // reports the consumed count before it is rethrown.
  try {
    tokenize(s);
  } catch (const QuietStop&) {
  } catch (...) {
    s.tail = s.base;
    report_consumed();
    throw;
  }
  // Levels still open at the end: a prescan in path mode takes the level's type as the token type;
  // every other case raises a missing-closer error, or, when that error stops quietly, answers
  // none and the token type.
  if (has_level(s)) {
    if (s.prescan && s.mode == kModePath && s.token_datatype != T_error) {
      s.token_datatype = level_type(s);
    } else {
      s.expected = level_type(s);
      try {
        throw_error(s, nullptr, s.input_end, kMissingAtEnd);
      } catch (const QuietStop&) {
        *result = cells::none_value;
        report_consumed();
        s.tail = s.base;
        return s.token_datatype;
      } catch (...) {
        s.tail = s.base;
        report_consumed();
        throw;
      }
    }
  }
  if (!o.check) {
    uint32_t count = s.tail - s.base;
    // With one and without keep_block, only the first value is kept (or stored as a one-value
    // block into o.into); otherwise every value becomes a block.
    if (o.one && !o.keep_block && count > 0) {
      if (o.into) {
        store_series(nullptr, s.base, 1, T_block, o.into);
      } else {
        *result = *value_at(s.base);
      }
    } else if (o.into) {
      store_series(nullptr, s.base, count, T_block, o.into);
    } else {
      // The block is built in a data-stack slot, then copied out before the slot is popped.
      Cell* slot = stack::push(cells::none_value);
      store_series(slot, s.base, count, T_block, nullptr);
      *result = *slot;
      stack::pop(1);
    }
  }
  report_consumed();
  // Resets tail to base, which gives the values area back before ActiveScan unlinks the scan.
  s.tail = s.base;
  return s.token_datatype;
}

namespace {

// Writes the UTF-8 form of [count] characters of a text buffer from
// [head] into [dest]; answers the bytes written.
uint32_t encode_units(const uint8_t* src, uint32_t unit, uint32_t count, uint8_t* dest) {
  uint8_t* d = dest;
  // dest must hold the worst case that scan_series sizes: 2 bytes per 1-byte unit, 3 per 2-byte
  // unit and 4 per 4-byte unit.
  for (uint32_t i = 0; i < count; ++i) d += unicode::encode_utf8(unicode::load_unit(src + size_t{i} * unit, unit), d);
  return static_cast<uint32_t>(d - dest);
}

// Items from the (clamped) head of a series to its tail.
uint32_t items_from_head(const Cell& series) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(series));
  uint32_t n = b->length();
  int32_t head = series_head(series);
  // A negative head counts from 0, and a head at or past the length gives 0 items.
  if (head < 0) head = 0;
  return static_cast<uint32_t>(head) >= n ? 0 : n - static_cast<uint32_t>(head);
}

}  // namespace

int scan_series(Cell* result, const Cell& source, int32_t length, const ScanOptions& options, uint32_t* consumed) {
  init();
  uint32_t available = items_from_head(source);
  // A negative length takes every item from the head; otherwise the count is capped at what is
  // available.
  uint32_t count = length < 0 ? available : std::min(available, static_cast<uint32_t>(length));
  memory::SeriesBuffer* b = memory::buffer_of(series_node(source));
  uint32_t unit = b->unit();
  bool text = type_class::any_string(type_of(source));
  // Worst-case UTF-8 size: for example, 10 characters stored in 2-byte units reserve 30 bytes.
  // Binary input is copied byte for byte.
  uint64_t size = text ? static_cast<uint64_t>(count) * (unit == 1 ? 2 : unit == 2 ? 3 : 4) : count;
  InputBuffer buffer(size);
  b = memory::buffer_of(series_node(source));
  int32_t head = std::max(0, series_head(source));
  const uint8_t* src = b->head_ptr() + static_cast<uint32_t>(head) * unit;
  uint32_t bytes;
  if (text) {
    bytes = encode_units(src, unit, count, buffer.data());
  } else {
    if (count) std::memcpy(buffer.data(), src, count);
    bytes = count;
  }
  ScanOptions o = options;
  // The scan reports indexes and consumed counts against the source series itself.
  o.input = &source;
  return scan(result, buffer.data(), bytes, o, consumed);
}

void transcode(Cell* result, const Cell& source_value, const TranscodeArgs& a) {
  init();
  // next, one and scan each scan a single value. next also returns the rest of the input, unless
  // one is given without scan.
  bool one = a.next || a.one || a.scan;
  bool load = !a.prescan && !a.scan;
  bool next_block = a.next && !(a.one && !a.scan);
  Cell source = source_value;
  uint32_t available = items_from_head(source);
  // The working copy's head is clamped into the range from 0 to the buffer length.
  if (series_head(source) < 0) source.data1 = 0;
  if (static_cast<uint32_t>(series_head(source)) > memory::buffer_of(series_node(source))->length())
    source.data1 = memory::buffer_of(series_node(source))->length();
  uint32_t length = available;
  // An integer part below 0 gives 0 items, and is capped at the available items. A series part
  // must have the source's type, and the distance between the two heads is the length.
  if (a.part) {
    if (type_of(*a.part) == T_integer) {
      int32_t n = static_cast<int32_t>(a.part->data2);
      length = n < 0 ? 0 : std::min(available, static_cast<uint32_t>(n));
    } else {
      if (type_of(*a.part) != type_of(source)) fire(Err::script_not_same_type);
      int32_t d = series_head(*a.part) - series_head(source);
      length = d < 0 ? 0 : std::min(available, static_cast<uint32_t>(d));
    }
  }
  // A leading UTF-8 byte order mark (EF BB BF) in binary input is skipped: the head moves 3 bytes
  // forward and the length shrinks by 3.
  if (type_of(source) == T_binary && length >= 3) {
    memory::SeriesBuffer* b = memory::buffer_of(series_node(source));
    const uint8_t* p = b->head_ptr() + series_head(source);
    if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
      source.data1 += 3;
      length -= 3;
    }
  }
  ScanOptions o;
  o.one = one;
  o.prescan = a.prescan;
  o.check = a.scan;
  o.callback = a.trace;
  o.into = a.into;
  // The result slot and the source copy stay on the data stack until the final pop.
  Cell* slot = stack::push(cells::unset_value);
  stack::push(source);
  uint32_t consumed = 0;
  int type = scan_series(slot, source, static_cast<int32_t>(length), o, &consumed);
  // Without loading, the result is the scanned datatype, with negative types reported as error!;
  // empty input or type 0 gives none.
  if (!load) {
    if (length == 0 || type == 0) {
      *slot = cells::none_value;
    } else {
      *slot = cells::make_datatype(type < 0 ? T_error : type);
    }
  }
  // Builds a block of the value and the rest of the input. The rest is the source advanced by the
  // consumed count: head 0 with 5 consumed gives head 5. The value loses its new-line flag.
  if (next_block) {
    Cell rest = source;
    rest.data1 = static_cast<uint32_t>(series_head(source) + static_cast<int32_t>(consumed));
    Cell* rest_slot = stack::push(rest);
    memory::Node n = memory::alloc_cells(2);
    memory::SeriesBuffer* b = memory::buffer_of(n);
    auto* cells = reinterpret_cast<Cell*>(b->head_ptr());
    cells[0] = *slot;
    cells[0].header &= ~kNewLineFlag;
    cells[1] = *rest_slot;
    b->tail = b->head + 2 * sizeof(Cell);
    set_series(*slot, T_block, n, 0, 0);
  }
  *result = a.into ? *a.into : *slot;
  // Pops the result slot and the source, plus the rest when next_block is set.
  stack::pop(2 + (next_block ? 1 : 0));
}

void load_block(Cell* result, const Cell& text) {
  ScanOptions o;
  scan_series(result, text, -1, o, nullptr);
}

void load_utf8(Cell* result, std::string_view text) {
  ScanOptions o;
  scan(result, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), o, nullptr);
}

// With keep_block the scan answers a block. Input left over makes the answer none and false, an
// empty block gives unset and false, and otherwise the first value is taken without its new-line
// flag.
bool load_one(const Cell* text, Cell* out) {
  ScanOptions o;
  o.one = true;
  o.keep_block = true;
  Cell* slot = stack::push(cells::none_value);
  uint32_t consumed = 0;
  uint32_t length = items_from_head(*text);
  scan_series(slot, *text, -1, o, &consumed);
  bool ok = false;
  if (consumed < length) {
    *out = cells::none_value;
  } else {
    memory::SeriesBuffer* b = memory::buffer_of(series_node(*slot));
    if (b->used() == 0) {
      *out = cells::unset_value;
    } else {
      *out = *reinterpret_cast<Cell*>(b->head_ptr());
      out->header &= ~kNewLineFlag;
      ok = true;
    }
  }
  stack::pop(1);
  return ok;
}

// A check scan of one value; the answer is the token type, and no value is loaded.
int scan_type(std::string_view text) {
  ScanOptions o;
  o.one = true;
  o.check = true;
  Cell result{T_none, 0, 0, 0};
  return scan(&result, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), o,
              nullptr);
}

Cell exit_states() {
  // The block is built once and then cached.
  if (type_of(g_exit_states) == T_block) return g_exit_states;
  // Item k names token type k (for tokens without a datatype); item 13 is
  // the comma.
  static const char* const kItems[] = {
      "eof",      "error!",  "block!",  "block!",  "paren!",  "paren!",     "string!", "string!", "map!",
      "path!",    "datatype!", "comment", "comma",  "string!", "word!",     "issue!",  "integer!", "refinement!",
      "char!",    "file!",   "binary!", "percent!", "float!",  "float!",    "tuple!",  "date!",   "pair!",
      "point2D!", "time!",   "money!",  "tag!",    "url!",    "email!",     "hex",     "rawstring", "ref!"};
  constexpr uint32_t n = sizeof kItems / sizeof kItems[0];
  memory::Node node = memory::alloc_cells(n);
  Cell block;
  set_series(block, T_block, node, 0, 0);
  // The global is set before any item is made, so the block is already reachable through the
  // marking functions while it fills.
  g_exit_states = block;
  for (uint32_t i = 0; i < n; ++i) {
    const char* name = kItems[i];
    size_t len = std::strlen(name);
    Cell item;
    // Names ending in '!' become the datatype of that name when one exists, and a word otherwise;
    // all other names become words.
    if (name[len - 1] == '!') {
      int type = 0;
      for (int t = 1; t < kTypeCapacity; ++t) {
        const char* tn = datatype::type_name(t);
        if (tn && std::strcmp(tn, name) == 0) type = t;
      }
      item = type ? cells::make_datatype(type) : word::load(name);
    } else {
      item = word::load(name);
    }
    memory::SeriesBuffer* b = memory::buffer_of(node);
    reinterpret_cast<Cell*>(b->data())[i] = item;
    // The tail grows with each item, so only the items filled so far belong to the block.
    b->tail = (i + 1) * static_cast<uint32_t>(sizeof(Cell));
  }
  return g_exit_states;
}

// Marks the same cells as mark_active_scans, through the given range marker.
void mark_scans(void (*mark)(Cell* first, Cell* end)) {
  for (State* s = g_first_scan; s; s = s->next) {
    mark(g_values + s->base, g_values + s->tail);
    mark(&s->input, &s->input + 1);
    mark(&s->callback, &s->callback + 1);
  }
  mark(&g_exit_states, &g_exit_states + 1);
}

}  // namespace kiv::lexer
