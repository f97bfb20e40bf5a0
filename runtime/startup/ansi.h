// Escape-sequence emulation for a character-cell console.
//
// A ScreenBuffer models a console screen buffer: columns x rows of cells
// (one UTF-16 unit and a 16-bit attribute each), a cursor, the current and
// the default attribute, a saved cursor, the visible window and the largest
// window the display allows. A ConsoleWriter writes text into it the way a
// console that knows nothing of escape sequences would be driven: plain
// text goes out in runs of UTF-16 units to a UnitSink, and every control
// sequence (ESC [ ... final character) is interpreted and applied to the
// screen buffer instead of being written.
//
// Attributes use the console's bit layout: bits 0-3 the foreground (1 blue,
// 2 green, 4 red, 8 intensity), bits 4-7 the background (the same bits
// shifted by 4), 0x8000 underscore.
//
// The emulation departs from ECMA-48 on purpose, as the consoles it serves
// have always behaved: ESC [ x ; y H takes the column first and counts both
// numbers from 0; ESC [ J erases from the start of the cursor's line, not
// from the cursor; an SGR number without a meaning becomes the attribute
// itself; ESC [ m, ESC [ A/B/C/D without a count, ESC [ n H with one number
// and an explicit 0 in ESC [ 0 J and ESC [ 0 K apply nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::ansi {

// A cell position: column and row, both from 0 within the screen buffer.
struct Coord {
  int32_t column;
  int32_t row;
  bool operator==(const Coord&) const = default;
};

// The console's packed coordinate: column in the low 16 bits, row in the
// high 16 bits.
constexpr uint32_t pack_coord(Coord c) {
  return (static_cast<uint32_t>(c.row) << 16) | (static_cast<uint32_t>(c.column) & 0xFFFF);
}
constexpr Coord unpack_coord(uint32_t packed) {
  return Coord{static_cast<int32_t>(packed & 0xFFFF), static_cast<int32_t>(packed >> 16)};
}

// What the console reports about its screen buffer. The window edges are
// inclusive cell positions.
struct ScreenInfo {
  int32_t columns, rows;
  Coord cursor;
  uint16_t attribute;
  int32_t window_left, window_top, window_right, window_bottom;
  int32_t max_window_columns, max_window_rows;
};

// One character cell of the screen buffer.
struct ScreenCell {
  char16_t unit;
  uint16_t attribute;
  bool operator==(const ScreenCell&) const = default;
};

// Receives each run of UTF-16 units the console writer flushes.
class UnitSink {
 public:
  virtual ~UnitSink() = default;
  virtual void write_units(const char16_t* units, size_t count) = 0;
};

// The screen buffer model. Writing units behaves as a console with
// processed output and wrapping at the line end: CR returns to column 0,
// LF starts the next line at column 0, BS steps back within the line, TAB
// advances to the next multiple of 8, BEL is ignored, and writing past the
// last row scrolls the buffer up by one line.
class ScreenBuffer : public UnitSink {
 public:
  // A buffer of [columns] x [rows] spaces in [attribute], which is also the
  // default attribute; the window covers the whole buffer.
  ScreenBuffer(int32_t columns, int32_t rows, uint16_t attribute = 0x07);

  ScreenInfo info() const;
  int32_t columns() const { return columns_; }
  int32_t rows() const { return rows_; }
  Coord cursor() const { return cursor_; }
  uint16_t attribute() const { return attribute_; }
  uint16_t default_attribute() const { return default_attribute_; }
  uint32_t saved_cursor() const { return saved_cursor_; }

  // Moves the cursor; a position outside the buffer is refused (false) and
  // leaves the cursor where it was, as the console does.
  bool set_cursor(Coord c);
  void set_attribute(uint16_t attribute) { attribute_ = attribute; }
  void set_default_attribute(uint16_t attribute) { default_attribute_ = attribute; }
  void set_saved_cursor(uint32_t packed) { saved_cursor_ = packed; }
  void set_window(int32_t left, int32_t top, int32_t right, int32_t bottom);
  void set_max_window(int32_t columns, int32_t rows);

  // Fill [count] cells from [start] in reading order, continuing on the
  // following lines and stopping at the end of the buffer; answer the
  // number of cells filled.
  size_t fill_units(char16_t unit, size_t count, Coord start);
  size_t fill_attributes(uint16_t attribute, size_t count, Coord start);

  const ScreenCell& at(Coord c) const { return cells_[index(c)]; }
  // The units of one row, trailing spaces dropped, as UTF-16.
  std::u16string row_text(int32_t row) const;

  void write_units(const char16_t* units, size_t count) override;

 private:
  size_t index(Coord c) const {
    return static_cast<size_t>(c.row) * static_cast<size_t>(columns_) + static_cast<size_t>(c.column);
  }
  void new_line();

  int32_t columns_, rows_;
  std::vector<ScreenCell> cells_;
  Coord cursor_{0, 0};
  uint16_t attribute_, default_attribute_;
  uint32_t saved_cursor_ = 0;
  int32_t window_left_, window_top_, window_right_, window_bottom_;
  int32_t max_window_columns_, max_window_rows_;
};

// The attribute that the SGR code [code] makes of [attribute]; code 0
// restores [default_attribute].
uint16_t sgr_to_attribute(uint16_t attribute, uint32_t code, uint16_t default_attribute);

// Erase modes, as the control sequences select them.
enum EraseMode : int {
  kEraseToScreenEnd = 0,    // ESC [ J: from the start of the cursor's line
  kEraseAboveCursor = 1,    // ESC [ 1 J: every line above the cursor's
  kEraseScreen = 2,         // ESC [ 2 J: everything; cursor to 0,0
  kEraseLine = 3,           // ESC [ 2 K: the cursor's line; cursor to its start
  kEraseToLineEnd = 4,      // ESC [ K: from the cursor to the line's end
  kEraseToCursor = 5,       // ESC [ 1 K: line start up to the cursor; cursor there
};

// Fills the cells that [mode] selects with spaces in the default
// attribute. A mode outside 0-5 is a fault of the caller and ends the
// process with runtime error 101.
void erase(ScreenBuffer& screen, int mode);

// Receives each line of the screen buffer report (ESC [ ?), without its
// line end.
using ReportLine = void (*)(void* context, const char* line);

// Writes text to a console with escape emulation. Runs of plain text are
// staged as UTF-16 units and flushed to the sink in runs of at most
// kFlushMark units (a line end may add two more); the pending run is
// flushed before a control sequence is applied, so output and sequences
// keep their order.
class ConsoleWriter {
 public:
  static constexpr size_t kFlushMark = 510;
  static constexpr size_t kBufferUnits = 512;

  // [sink] receives the text (usually [screen] itself, or a recorder that
  // forwards to it). The screen buffer report goes to [report]; when none
  // is given, each report line and an LF are written straight to [sink].
  ConsoleWriter(ScreenBuffer& screen, UnitSink& sink, ReportLine report = nullptr,
                void* report_context = nullptr);

  // Writes [bytes] bytes of text in units of [unit] bytes (1, 2 or 4;
  // any other ends the process with runtime error 101), then CR LF when
  // [new_line] is set. An ESC not followed by "[" is written as an
  // ordinary character.
  void write_text(const void* text, size_t bytes, int unit, bool new_line);

  // Interprets the control sequence at [text] (an ESC), of which
  // [bytes] bytes remain, and answers the bytes it consumed: 0 when the
  // ESC does not start a control sequence. A sequence cut off by the end
  // of the text consumes what is there and applies nothing.
  size_t parse_escape(const void* text, size_t bytes, int unit);

 private:
  void flush();
  void print_report();
  void report_line(const char* line);

  ScreenBuffer& screen_;
  UnitSink& sink_;
  ReportLine report_;
  void* report_context_;
  char16_t buffer_[kBufferUnits];
  size_t pending_ = 0;
};

}  // namespace kiv::ansi
