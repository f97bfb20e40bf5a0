// Shared set-up of the lexer tests: loading text and showing the values it
// gives in a compact text of their own (type and payload), independent of
// the mold of each datatype, and the full text of a syntax error.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/core/memory.h"
#include "runtime/core/symbol.h"
#include "runtime/core/unicode.h"
#include "runtime/datatypes/string.h"
#include "runtime/lexer/lexer.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

// Lexer tests get a text form of each value that stays fixed even when a datatype's mold changes.
class LexerTest : public RuntimeTest {
 public:
  // Runs once per suite: the runtime boots before lexer::init, and every test then shares that
  // state.
  static void SetUpTestSuite() {
    boot_runtime();
    lexer::init();
  }

  // A null or empty name is shown as "type" plus the number, e.g. type57.
  static std::string type_label(int t) {
    const char* n = datatype::type_name(t);
    return n && *n ? n : "type" + std::to_string(t);
  }

  // The UTF-8 text of a string-like value from its head, read straight
  // from its buffer (nothing is allocated).
  static std::string utf8_of_units(const Cell& v) {
    // Each unit is read at the buffer's unit width, from the head up to length, and encoded as
    // UTF-8.
    memory::SeriesBuffer* b = memory::buffer_of(series_node(v));
    std::string out;
    uint32_t unit = b->unit();
    uint8_t bytes[4];
    for (uint32_t i = static_cast<uint32_t>(series_head(v)); i < b->length(); ++i) {
      int n = unicode::encode_utf8(unicode::load_unit(b->head_ptr() + i * unit, unit), bytes);
      out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    }
    return out;
  }

  // %.17g round-trips any double. NaN and infinities get fixed words because printf's spelling of
  // them varies by platform.
  static std::string number(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
  }

  // The elements of a block-like value, shown and separated by blanks.
  static std::string show_elements(const Cell& v, const char* separator = " ") {
    // The element count is the buffer's used bytes divided by the cell size, and elements before
    // the head are skipped.
    memory::SeriesBuffer* b = memory::buffer_of(series_node(v));
    auto* cells = reinterpret_cast<Cell*>(b->head_ptr());
    std::string out;
    for (uint32_t i = static_cast<uint32_t>(series_head(v)); i < b->used() / sizeof(Cell); ++i) {
      if (!out.empty()) out += separator;
      out += show(cells[i]);
    }
    return out;
  }

  // A compact text of a value: enough of its type and payload to tell
  // every value the lexer makes apart.
  static std::string show(const Cell& v) {
    // A "\n" prefix shows the new-line-before flag, so tests can check line markers too.
    std::string nl = new_line_before(v) ? "\\n" : "";
    switch (type_of(v)) {
      case T_block: return nl + "[" + show_elements(v) + "]";
      case T_paren: return nl + "(" + show_elements(v) + ")";
      case T_path: return nl + show_elements(v, "/");
      case T_lit_path: return nl + "'" + show_elements(v, "/");
      case T_get_path: return nl + ":" + show_elements(v, "/");
      case T_set_path: return nl + show_elements(v, "/") + ":";
      case T_word: return nl + std::string(symbol::name_view(v.data2));
      case T_set_word: return nl + std::string(symbol::name_view(v.data2)) + ":";
      case T_get_word: return nl + ":" + std::string(symbol::name_view(v.data2));
      case T_lit_word: return nl + "'" + std::string(symbol::name_view(v.data2));
      case T_refinement: return nl + "/" + std::string(symbol::name_view(v.data2));
      case T_issue: return nl + "#" + std::string(symbol::name_view(v.data2));
      case T_integer: return nl + std::to_string(static_cast<int32_t>(v.data2));
      case T_float_: return nl + "float:" + number(cell_float(v));
      case T_percent: return nl + "percent:" + number(cell_float(v));
      case T_time: return nl + "time:" + number(cell_float(v));
      case T_char_: return nl + "char:" + std::to_string(v.data2);
      case T_pair: return nl + std::to_string(static_cast<int32_t>(v.data2)) + "x" +
                          std::to_string(static_cast<int32_t>(v.data3));
      // The tuple length sits in header bits 19-22, and its bytes start 4 bytes into the cell.
      // Length 3 with bytes 1, 2, 3 shows as tuple:1.2.3.
      case T_tuple: {
        std::string out;
        int n = static_cast<int>(v.header >> 19 & 15);
        auto* bytes = reinterpret_cast<const uint8_t*>(&v) + 4;
        for (int i = 0; i < n; ++i) out += (i ? "." : "") + std::to_string(bytes[i]);
        return nl + "tuple:" + out;
      }
      // Three floats are copied from data1 onward; a 2-D point shows only the first two.
      case T_point2d:
      case T_point3d: {
        float f[3];
        std::memcpy(f, &v.data1, sizeof f);
        std::string out = "point:" + number(f[0]) + "," + number(f[1]);
        if (type_of(v) == T_point3d) out += "," + number(f[2]);
        return nl + out;
      }
      // data1 holds the year (signed, from bit 17), the month (bits 12-15) and the day (bits
      // 7-11). Bit 16 marks a time stored as a float. The low 7 bits are the zone: bit 6 is the
      // sign, bits 2-5 the hours and bits 0-1 quarter hours. Zone bits 0x46 give "-1:30".
      case T_date: {
        int32_t packed = static_cast<int32_t>(v.data1);
        char buf[96];
        std::snprintf(buf, sizeof buf, "date:%d-%u-%u", packed >> 17, (v.data1 >> 12) & 15, (v.data1 >> 7) & 31);
        std::string out = buf;
        if (v.data1 & (1u << 16)) out += "/" + number(cell_float(v));
        if (v.data1 & 0x7F) {
          std::snprintf(buf, sizeof buf, "%s%u:%02u", (v.data1 & 0x40) ? "-" : "+", (v.data1 >> 2) & 15,
                        (v.data1 & 3) * 15);
          out += buf;
        }
        return nl + out;
      }
      // Bytes 5-15 hold 22 packed decimal digits, two per byte. The first 17 are the whole part,
      // with leading zeros cut and "0" if all are zero, and the last 5 are the fraction. Header
      // bit 14 gives the sign, and byte 4 is shown after "c".
      case T_money: {
        auto* bytes = reinterpret_cast<const uint8_t*>(&v);
        std::string digits;
        for (int i = 5; i < 16; ++i) {
          digits += static_cast<char>('0' + (bytes[i] >> 4));
          digits += static_cast<char>('0' + (bytes[i] & 15));
        }
        std::string whole = digits.substr(0, 17);
        size_t nz = whole.find_first_not_of('0');
        whole = nz == std::string::npos ? "0" : whole.substr(nz);
        return nl + "money:" + ((v.header & (1u << 14)) ? "-" : "") + "c" + std::to_string(bytes[4]) + "$" +
               whole + "." + digits.substr(17);
      }
      case T_string: return nl + "\"" + utf8_of_units(v) + "\"";
      case T_file: return nl + "file:" + utf8_of_units(v);
      case T_url: return nl + "url:" + utf8_of_units(v);
      case T_tag: return nl + "<" + utf8_of_units(v) + ">";
      case T_email: return nl + "email:" + utf8_of_units(v);
      case T_ref: return nl + "@" + utf8_of_units(v);
      // Bytes from the head to the used size are shown as uppercase hex pairs.
      case T_binary: {
        memory::SeriesBuffer* b = memory::buffer_of(series_node(v));
        std::string out = "#{";
        char hex[3];
        for (uint32_t i = static_cast<uint32_t>(series_head(v)); i < b->used(); ++i) {
          std::snprintf(hex, sizeof hex, "%02X", b->head_ptr()[i]);
          out += hex;
        }
        return nl + out + "}";
      }
      case T_logic: return nl + (v.data1 ? "#(true)" : "#(false)");
      case T_none: return nl + "#(none)";
      case T_unset: return nl + "#(unset)";
      // The datatype's type number is in data1, not in its header.
      case T_datatype: return nl + type_label(static_cast<int>(v.data1));
      // Any type without a case still shows its name after "?", so nothing is silently lost.
      default: return nl + "?" + type_label(type_of(v));
    }
  }

  // Loads the text (as bytes) and shows the values, blank-separated.
  static std::string load(std::string_view text) {
    // The none slot roots the result on the data stack during scanning and is popped once it has
    // been shown.
    Cell* slot = stack::push(cells::none_value);
    lexer::ScanOptions o;
    lexer::scan(slot, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), o,
                nullptr);
    std::string out = show_elements(*slot);
    stack::pop(1);
    return out;
  }

  // The string! of a text, pushed (rooted) on the data stack.
  static Cell* text_value(std::string_view text) { return push_text(text); }

  // The formed message of a syntax error, or "" when none was raised.
  template <class F>
  static std::string syntax_error(F&& f) {
    // Each syntax error is rebuilt as text from its arguments, with the last argument giving the
    // position. Any other error shows only its name, so a test sees that something other than a
    // syntax error was raised.
    std::optional<KivError> e = caught(std::forward<F>(f));
    if (!e) return "";
    auto text = [](const Cell& c) { return utf8_of_units(c); };
    switch (e->id) {
      case Err::syntax_invalid:
        return text(e->args[0]) + " invalid " + type_label(static_cast<int>(e->args[1].data1)) + " at " +
               text(e->args[2]);
      case Err::syntax_missing:
        return text(e->args[0]) + " missing " + text(e->args[1]) + " at " + text(e->args[2]);
      case Err::syntax_bad_char:
        return text(e->args[0]) + " invalid character at " + text(e->args[1]);
      case Err::syntax_malconstruct:
        return text(e->args[0]) + " invalid construction spec at " + text(e->args[1]);
      default:
        return std::string("other error ") + error_info(e->id).name;
    }
  }

  // Answers "" when the text loads without error.
  static std::string load_error(std::string_view text) {
    return syntax_error([&] { load(text); });
  }
};

}  // namespace kiv::testing
