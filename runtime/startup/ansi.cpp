// Screen buffer model, SGR mapping, erasing and the control-sequence parser.
#include "runtime/startup/ansi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/core/unicode.h"
#include "runtime/base/kivsys.h"

namespace kiv::ansi {

namespace {

constexpr char16_t kEsc = 0x1B;
// Each digit step reduces a sequence number modulo this, so a long run of digits cannot overflow:
// 70000 becomes 70000 - 65535 = 4465.
constexpr uint32_t kNumberModulus = 65535;

// The console colour value of each ANSI colour 0-7 (black first, white
// last): the ANSI order puts red at bit 0, the console puts it at bit 2.
constexpr uint16_t kColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

// ---------------------------------------------------------------------------
// Screen buffer

ScreenBuffer::ScreenBuffer(int32_t columns, int32_t rows, uint16_t attribute)
    : columns_(std::max(columns, 1)),
      rows_(std::max(rows, 1)),
      cells_(static_cast<size_t>(columns_) * static_cast<size_t>(rows_), ScreenCell{u' ', attribute}),
      attribute_(attribute),
      default_attribute_(attribute),
      window_left_(0),
      window_top_(0),
      window_right_(columns_ - 1),
      window_bottom_(rows_ - 1),
      max_window_columns_(columns_),
      max_window_rows_(rows_) {}

// A snapshot by value: later changes to the buffer do not show in the returned record.
ScreenInfo ScreenBuffer::info() const {
  return ScreenInfo{columns_,      rows_,          cursor_,         attribute_,          window_left_,
                    window_top_,   window_right_,  window_bottom_,  max_window_columns_, max_window_rows_};
}

bool ScreenBuffer::set_cursor(Coord c) {
  if (c.column < 0 || c.row < 0 || c.column >= columns_ || c.row >= rows_) return false;
  cursor_ = c;
  return true;
}

// Stored as given, with no check against the buffer size; info() and the report only pass them on.
void ScreenBuffer::set_window(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  window_left_ = left;
  window_top_ = top;
  window_right_ = right;
  window_bottom_ = bottom;
}

void ScreenBuffer::set_max_window(int32_t columns, int32_t rows) {
  max_window_columns_ = columns;
  max_window_rows_ = rows;
}

// Cells lie row after row, so one run from index(start) crosses line ends on its own; in an 80x25
// buffer, start (70,24) with a count of 80 fills only 10 cells.
size_t ScreenBuffer::fill_units(char16_t unit, size_t count, Coord start) {
  if (start.column < 0 || start.row < 0 || start.column >= columns_ || start.row >= rows_) return 0;
  size_t from = index(start);
  size_t n = std::min(count, cells_.size() - from);
  for (size_t i = 0; i < n; ++i) cells_[from + i].unit = unit;
  return n;
}

// Clamped exactly as fill_units, so erase, which calls both with the same count and start, changes
// units and attributes of the same cells.
size_t ScreenBuffer::fill_attributes(uint16_t attribute, size_t count, Coord start) {
  if (start.column < 0 || start.row < 0 || start.column >= columns_ || start.row >= rows_) return 0;
  size_t from = index(start);
  size_t n = std::min(count, cells_.size() - from);
  for (size_t i = 0; i < n; ++i) cells_[from + i].attribute = attribute;
  return n;
}

std::u16string ScreenBuffer::row_text(int32_t row) const {
  std::u16string text;
  for (int32_t column = 0; column < columns_; ++column) text += at(Coord{column, row}).unit;
  // For a row of nothing but spaces find_last_not_of gives npos, npos + 1 wraps to 0, and the
  // whole text is erased, leaving an empty string.
  text.erase(text.find_last_not_of(u' ') + 1);
  return text;
}

// Used for LF and for wrapping at the line end; the column always returns to 0, and on the last
// row the cursor stays there while the contents scroll.
void ScreenBuffer::new_line() {
  cursor_.column = 0;
  if (cursor_.row + 1 < rows_) {
    ++cursor_.row;
    return;
  }
  // Past the last row: everything moves up one line and the last line
  // starts blank in the current attribute.
  std::copy(cells_.begin() + columns_, cells_.end(), cells_.begin());
  // With a single row the copy above moves nothing and this blanks the only row.
  std::fill(cells_.end() - columns_, cells_.end(), ScreenCell{u' ', attribute_});
}

// Each unit is placed on its own, so a surrogate pair takes two cells, one unit each.
void ScreenBuffer::write_units(const char16_t* units, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char16_t u = units[i];
    switch (u) {
      case u'\r':
        cursor_.column = 0;
        break;
      case u'\n':
        new_line();
        break;
      case u'\b':
        if (cursor_.column > 0) --cursor_.column;
        break;
      case 0x07:
        break;
      case u'\t': {
        // The next multiple of 8 strictly beyond the column: from column 13 the stop is 16 and
        // three spaces are written; from 16 it is 24.
        int32_t stop = (cursor_.column / 8 + 1) * 8;
        while (cursor_.column < stop && cursor_.column < columns_) {
          cells_[index(cursor_)] = ScreenCell{u' ', attribute_};
          ++cursor_.column;
        }
        // When the width is not a multiple of 8 the tab stops at the right edge and wraps like a
        // full line.
        if (cursor_.column >= columns_) new_line();
        break;
      }
      default:
        cells_[index(cursor_)] = ScreenCell{u, attribute_};
        // Wrapping at once keeps the cursor column below columns_, so index(cursor_) stays inside
        // the row for the next unit.
        if (++cursor_.column == columns_) new_line();
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Attributes and erasing

uint16_t sgr_to_attribute(uint16_t attribute, uint32_t code, uint16_t default_attribute) {
  if (code == 0) return default_attribute;
  // Sets both intensity bits: 0x08 for the foreground and 0x80 for the background.
  if (code == 1) return attribute | 0x88;
  if (code == 4) return attribute | 0x8000;
  // Swaps the foreground and background nibbles and drops every bit above 0xFF, underscore
  // included: 0x1E becomes 0xE1.
  if (code == 7) return static_cast<uint16_t>(((attribute & 0x0F) << 4) | ((attribute & 0xF0) >> 4));
  // Replaces the three foreground colour bits and keeps intensity and background, clearing the
  // high bits: code 31 on 0x07 gives kColour[1] = 4, red, so 0x04.
  if (code >= 30 && code <= 37) return static_cast<uint16_t>((attribute & 0xF8) | kColour[code - 30]);
  // Only the foreground intensity bit is set; the colour bits stay, as with 49 for the background
  // below.
  if (code == 39) return attribute | 0x08;
  // Keeps both intensity bits and the foreground colour and puts the colour into bits 4-6: code 44
  // on 0x07 gives 0x07 | 1 << 4 = 0x17.
  if (code >= 40 && code <= 47) return static_cast<uint16_t>((attribute & 0x8F) | kColour[code - 40] << 4);
  if (code == 49) return attribute | 0x80;
  return static_cast<uint16_t>(code);
}

// Every mode is one contiguous run from [start], relying on the fills continuing across line ends.
void erase(ScreenBuffer& screen, int mode) {
  ScreenInfo info = screen.info();
  const size_t columns = static_cast<size_t>(info.columns);
  const Coord line_start{0, info.cursor.row};
  Coord start{0, 0};
  size_t count = 0;
  bool move_cursor = false;
  switch (mode) {
    case kEraseToScreenEnd:
      start = line_start;
      // From column 0 of the cursor's line to the end of the buffer: 80 columns, 25 rows and the
      // cursor on row 3 give 80 x 22 = 1760 cells.
      count = columns * static_cast<size_t>(info.rows - info.cursor.row);
      break;
    case kEraseAboveCursor:
      // Start stays at 0,0 and the count covers the whole rows above, leaving the cursor's own row
      // untouched.
      count = columns * static_cast<size_t>(info.cursor.row);
      break;
    case kEraseScreen:
      count = columns * static_cast<size_t>(info.rows);
      move_cursor = true;
      break;
    case kEraseLine:
      start = line_start;
      count = columns;
      move_cursor = true;
      break;
    case kEraseToLineEnd:
      start = info.cursor;
      count = columns - static_cast<size_t>(info.cursor.column);
      break;
    case kEraseToCursor:
      start = line_start;
      count = static_cast<size_t>(info.cursor.column);
      // The cells before the cursor's column, none when it is at column 0; the cursor then goes to
      // the start of its line.
      move_cursor = true;
      break;
    default:
      kivsys::no_switch_match();
  }
  screen.fill_units(u' ', count, start);
  screen.fill_attributes(screen.default_attribute(), count, start);
  if (move_cursor) screen.set_cursor(start);
}

// ---------------------------------------------------------------------------
// Console writer

ConsoleWriter::ConsoleWriter(ScreenBuffer& screen, UnitSink& sink, ReportLine report, void* report_context)
    : screen_(screen), sink_(sink), report_(report), report_context_(report_context) {}

// Called before each control sequence and at the end of write_text, so no text stays staged
// between calls or behind a sequence.
void ConsoleWriter::flush() {
  if (pending_ > 0) sink_.write_units(buffer_, pending_);
  pending_ = 0;
}

void ConsoleWriter::write_text(const void* text, size_t bytes, int unit, bool new_line) {
  kivsys::check_text_unit(unit);
  const auto* p = static_cast<const uint8_t*>(text);
  size_t remaining = bytes;
  // A trailing piece shorter than one unit is dropped.
  while (remaining >= static_cast<size_t>(unit)) {
    uint32_t c = unicode::load_unit(p, static_cast<uint32_t>(unit));
    // When parse_escape answers 0 the ESC falls through below and is staged as an ordinary
    // character.
    if (c == kEsc) {
      flush();
      size_t consumed = parse_escape(p, remaining, unit);
      if (consumed > 0) {
        p += consumed;
        remaining -= consumed;
        continue;
      }
    }
    // Values up to 0xFFFF, lone surrogates from UTF-16 text among them, are staged unchanged.
    if (c <= 0xFFFF) {
      buffer_[pending_++] = static_cast<char16_t>(c);
    } else if (c <= 0x10FFFF) {
      // A UCS-4 character beyond the first plane goes out as a surrogate
      // pair; the buffer keeps two units of room above the flush mark.
      buffer_[pending_++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      // U+1F600: 0x1F600 - 0x10000 = 0xF600, giving 0xD800 + 0x3D = 0xD83D and then 0xDC00 + 0x200
      // = 0xDE00.
      buffer_[pending_++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      // Values beyond the Unicode range are staged as the replacement character.
      buffer_[pending_++] = 0xFFFD;
    }
    // Checked after every character, pending_ is at most 509 before the next one, so a pair or the
    // closing CR LF still fits in the 512 units.
    if (pending_ >= kFlushMark) flush();
    p += unit;
    remaining -= static_cast<size_t>(unit);
  }
  if (new_line) {
    buffer_[pending_++] = u'\r';
    buffer_[pending_++] = u'\n';
  }
  flush();
}

size_t ConsoleWriter::parse_escape(const void* text, size_t bytes, int unit) {
  kivsys::check_text_unit(unit);
  const auto* p = static_cast<const uint8_t*>(text);
  const size_t units = bytes / static_cast<size_t>(unit);
  // Only the low 8 bits of each character take part: the first byte of a
  // little-endian unit.
  auto char_at = [&](size_t i) -> uint8_t { return p[i * static_cast<size_t>(unit)]; };
  if (units < 2 || char_at(1) != '[') return 0;

  size_t i = 2;
  // Bytes read so far, ESC and '[' included: for ESC [ 2 J, i ends at 4, which is 8 bytes in
  // UTF-16.
  auto consumed = [&] { return i * static_cast<size_t>(unit); };
  // State 1: after ESC [ with no number yet; 2: inside the first number; 3: after its ';'; 4:
  // inside the second number; a ';' in state 4 applies both numbers as SGR codes and returns to
  // state 1 for the rest of a list.
  int state = 1;
  uint32_t p1 = 0, p2 = 0;
  // The working attribute of an SGR list; -1 until the first code reads
  // the console's current attribute.
  int32_t working = -1;
  auto apply_sgr = [&](uint32_t code) {
    uint16_t base = working < 0 ? screen_.attribute() : static_cast<uint16_t>(working);
    working = sgr_to_attribute(base, code, screen_.default_attribute());
  };
  // Relative moves count from the cursor as it was when the sequence began and clamp to the
  // buffer's edges: ESC [ 5 A on row 2 goes to row 0.
  const Coord cursor = screen_.cursor();
  const int32_t last_column = screen_.columns() - 1, last_row = screen_.rows() - 1;

  while (i < units) {
    const uint8_t c = char_at(i++);
    const bool digit = c >= '0' && c <= '9';
    const uint32_t d = digit ? static_cast<uint32_t>(c - '0') : 0;
    switch (state) {
      case 1:
        if (digit) {
          p1 = d;
          state = 2;
          continue;
        }
        // Leading ';' are skipped, so ESC [ ; ; K acts as ESC [ K.
        if (c == ';') continue;
        switch (c) {
          case 's':
            screen_.set_saved_cursor(pack_coord(cursor));
            break;
          case 'u':
            // A saved position outside the buffer is refused by set_cursor, and the cursor stays
            // where it is.
            screen_.set_cursor(unpack_coord(screen_.saved_cursor()));
            break;
          case 'K':
            erase(screen_, kEraseToLineEnd);
            break;
          case 'J':
            erase(screen_, kEraseToScreenEnd);
            break;
          case 'H':
          case 'f':
            screen_.set_cursor(Coord{0, 0});
            break;
          case '?':
            print_report();
            break;
          default:
            break;
        }
        return consumed();
      case 2:
        if (digit) {
          p1 = (p1 * 10 + d) % kNumberModulus;
          continue;
        }
        if (c == ';') {
          state = 3;
          continue;
        }
        switch (c) {
          case 'm':
            apply_sgr(p1);
            // A single number sets the attribute at once: ESC [ 3 1 m on 0x07 gives 0x04.
            screen_.set_attribute(static_cast<uint16_t>(working));
            break;
          case 'A':
            screen_.set_cursor(Coord{cursor.column, std::max<int32_t>(cursor.row - static_cast<int32_t>(p1), 0)});
            break;
          case 'B':
            screen_.set_cursor(Coord{cursor.column, std::min<int32_t>(cursor.row + static_cast<int32_t>(p1), last_row)});
            break;
          case 'C':
            screen_.set_cursor(
                Coord{std::min<int32_t>(cursor.column + static_cast<int32_t>(p1), last_column), cursor.row});
            break;
          case 'D':
            screen_.set_cursor(Coord{std::max<int32_t>(cursor.column - static_cast<int32_t>(p1), 0), cursor.row});
            break;
          case 'J':
            // Any other count, 0 included, erases nothing, but the sequence is still consumed.
            if (p1 == 1) erase(screen_, kEraseAboveCursor);
            if (p1 == 2) erase(screen_, kEraseScreen);
            break;
          case 'K':
            if (p1 == 1) erase(screen_, kEraseToCursor);
            if (p1 == 2) erase(screen_, kEraseLine);
            break;
          default:
            break;
        }
        return consumed();
      case 3:
        if (digit) {
          p2 = d;
          state = 4;
          continue;
        }
        if (c == ';') continue;
        // A final character right after ';' ends the sequence with nothing applied, so ESC [ 1 ; m
        // leaves the attribute alone.
        return consumed();
      default:  // state 4
        if (digit) {
          p2 = (p2 * 10 + d) % kNumberModulus;
          continue;
        }
        if (c == ';') {
          apply_sgr(p1);
          apply_sgr(p2);
          // The working attribute carries on into the next code: ESC [ 1 ; 3 1 ; 4 4 m takes 0x07
          // to 0x8F, then 0x8C, then 0x9C.
          p1 = p2 = 0;
          state = 1;
          continue;
        }
        if (c == 'm') {
          apply_sgr(p1);
          apply_sgr(p2);
          screen_.set_attribute(static_cast<uint16_t>(working));
        } else if (c == 'H' || c == 'f') {
          // Column from the first number, row from the second; a position outside the buffer
          // leaves the cursor unmoved.
          screen_.set_cursor(Coord{static_cast<int32_t>(p1), static_cast<int32_t>(p2)});
        }
        return consumed();
    }
  }
  // The text ended inside the sequence: what is there is consumed and
  // nothing is applied.
  return consumed();
}

void ConsoleWriter::report_line(const char* line) {
  if (report_) {
    report_(report_context_, line);
    return;
  }
  // Written unit by unit, as short diagnostics are, so the staging buffer
  // stays untouched.
  for (const char* s = line; *s; ++s) {
    // Each byte is widened as it is, so bytes above 0x7F become units 0x80-0xFF.
    char16_t u = static_cast<uint8_t>(*s);
    sink_.write_units(&u, 1);
  }
  const char16_t lf = u'\n';
  sink_.write_units(&lf, 1);
}

// Seven lines: a heading and six fields; the attribute line shows the current and then the default
// attribute as eight hex digits.
void ConsoleWriter::print_report() {
  ScreenInfo info = screen_.info();
  char line[96];
  report_line("Screen buffer info:");
  std::snprintf(line, sizeof line, "   size______ %dx%d", info.columns, info.rows);
  report_line(line);
  // The cursor is printed column first, in the same NxM form as the size.
  std::snprintf(line, sizeof line, "   cursor____ %dx%d", info.cursor.column, info.cursor.row);
  report_line(line);
  std::snprintf(line, sizeof line, "   attribute_ %08X %08X", static_cast<unsigned>(info.attribute),
                static_cast<unsigned>(screen_.default_attribute()));
  report_line(line);
  std::snprintf(line, sizeof line, "   left______ %d top: %d", info.window_left, info.window_top);
  report_line(line);
  std::snprintf(line, sizeof line, "   right_____ %d bottom: %d", info.window_right, info.window_bottom);
  report_line(line);
  std::snprintf(line, sizeof line, "   max_______ %dx%d", info.max_window_columns, info.max_window_rows);
  report_line(line);
}

}  // namespace kiv::ansi
