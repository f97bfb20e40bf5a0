// The lexer: turns UTF-8 source text into values.
//
// Every entry point sets up one scan (a State, linked into the list of
// active scans), runs the table-driven tokenizer over the bytes and leaves
// the values it built on the lexer's own value stack until the scan ends,
// when they become a block (or the first value, or are appended to a given
// block). String input is converted to UTF-8 first, in a shared buffer.
//
// Syntax errors are raised as syntax/invalid, syntax/missing,
// syntax/bad-char and syntax/malconstruct with a line text "(line N)" and
// the text near the error; in the checking modes (prescan, scan) they never
// escape: the scan answers error! instead.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/core/cell.h"

namespace kiv::lexer {

// Callback events and their mask bits.
enum Event : uint32_t {
  E_prescan = 1,
  E_scan = 2,
  E_load = 4,
  E_open = 8,
  E_close = 16,
  E_error = 32,
  kAllEvents = 63,
};

// Services of other modules that the lexer calls when they are there.
struct Hooks {
  // Calls a transcode/trace callback (function! or routine!) with its five
  // argument cells (event, input, type, line, token), which lie on the data
  // stack inside a frame named <lexer-callback>; the callee may change the
  // input cell. Answers the callback's result.
  Cell (*call_callback)(const Cell* callback, Cell* args) = nullptr;
  // Writes the body block of a function! callback into [body]; answers
  // false when it has none (a routine!).
  bool (*callback_body)(const Cell* callback, Cell* body) = nullptr;
  // Turns the block! in [cell] (an even number of values whose keys are of
  // map key types) into a map! in place. Without it map literals are
  // refused with the map! syntax error.
  void (*make_map)(Cell* cell) = nullptr;
};
extern Hooks hooks;

// Sets up the value stack and the shared conversion buffer, registers the
// active scans with the collector and installs the one-value loader of
// word.h (where text with a syntax error answers false). Called at
// start-up once the words exist; safe to call again.
void init();

// How a scan runs. [one] stops after the first complete value; [prescan]
// only cuts tokens (structural ones are still followed); [check] checks
// every token but builds no value (transcode/scan); [keep_block] keeps the
// values in a block even with [one].
struct ScanOptions {
  bool one = false;
  bool prescan = false;
  bool check = false;
  bool keep_block = false;
  const Cell* callback = nullptr;  // function! or routine!, or null
  const Cell* input = nullptr;     // the string! or binary! scanned, reported to the callback
  const Cell* into = nullptr;      // a block! that receives the values
};

// Scans [length] bytes of UTF-8 at [text], which must not move while the
// scan runs (never pass a series buffer: copy it, or use scan_series).
// The result (a block!, the first value, or none in the checking modes)
// goes into [result], a rooted cell. Answers the datatype of the last
// token (error! after an error in a checking mode, 0 for none), and sets
// [*consumed] to the bytes read (characters when [options.input] is a
// string!).
int scan(Cell* result, const uint8_t* text, uint32_t length, const ScanOptions& options, uint32_t* consumed);

// Scans a string! (from its head, [length] characters or -1 for all) or a
// binary! (bytes) value, converting or copying it first. [consumed]
// counts characters for a string and bytes for a binary.
int scan_series(Cell* result, const Cell& source, int32_t length, const ScanOptions& options, uint32_t* consumed);

// The transcode native: its refinements as they were given.
struct TranscodeArgs {
  bool next = false;
  bool one = false;
  bool prescan = false;
  bool scan = false;
  const Cell* part = nullptr;   // integer!, or a position in the same series
  const Cell* into = nullptr;   // block!
  const Cell* trace = nullptr;  // function! or routine!
};
// Runs transcode on [source] (string! or binary!): the result goes into
// [result], a rooted cell (usually the native's result slot).
void transcode(Cell* result, const Cell& source, const TranscodeArgs& args);

// Loads all of a string's text as a block of values (do of a string, block!
// made from a string).
void load_block(Cell* result, const Cell& text);
// Loads valid UTF-8 text held outside the series heap (the spec texts the
// program carries) as load_block loads a string holding the same text,
// without making that string.
void load_utf8(Cell* result, std::string_view text);

// The one-value loader of conversions: none in [out] (answer false) when
// not all of the text was consumed, unset! when nothing was loaded, else
// the first value (answer true).
bool load_one(const Cell* text, Cell* out);

// The datatype of the token that the text of a name reads as (checking
// mode): 0 when there is none, T_error when it is not valid.
int scan_type(std::string_view text);

// The block of exit states (words and datatypes), item k naming token
// type k for callback events of tokens without a datatype.
Cell exit_states();

// Collector support: calls [mark] for the cells of every active scan (the
// values it built so far, its input and its callback).
void mark_scans(void (*mark)(Cell* first, Cell* end));

}  // namespace kiv::lexer
