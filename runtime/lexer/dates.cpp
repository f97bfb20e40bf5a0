// The loaders of dates and money: the date forms (day-first, year-first,
// ISO basic, ISO week and ordinal, with times and zones) packed into the
// date! cell, and money amounts packed into the money! cell.
#include <cstring>

#include "runtime/datatypes/date.h"
#include "runtime/datatypes/money.h"
#include "runtime/lexer/lexer_state.h"
#include "runtime/base/float_text.h"

namespace kiv::lexer {

namespace {

inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool is_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// The fresh stack slot's new-line flag is kept, because copying the value would otherwise replace
// it with the value's own flag.
void emit(State& s, const Cell& v) {
  Cell* c = push_value(s);
  uint32_t line_flag = c->header & kNewLineFlag;
  *c = v;
  c->header = (c->header & ~kNewLineFlag) | line_flag;
}

// ---- Calendar ---------------------------------------------------------
//
// Day numbers, leap years and ISO weeks are date!'s; the loader only reads
// the text.

constexpr const char* kMonthNames[12] = {"january", "february", "march",     "april",   "may",      "june",
                                         "july",    "august",   "september", "october", "november", "december"};

// Reads the date text; every failure answers false.
class DateReader {
 public:
  // read consumes the text left to right through p_; the time and zone parts fill the member
  // fields, which finish checks and packs together.
  DateReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  bool read(Cell* out) {
    int32_t first;
    int first_digits;
    // At most four digits with an optional minus; the character after them picks the form.
    if (!number(&first, &first_digits, 4)) return false;
    int32_t year = 0, month = 0, day = 0;
    int64_t days = 0;
    bool have_days = false;
    // A digit after four digits is the ISO basic form YYYYMMDDThhmm: the T, hours and minutes are
    // required.
    if (p_ < end_ && is_digit(*p_)) {
      if (first_digits != 4 || first < 0) return false;
      if (!fixed(&month, 2) || !fixed(&day, 2) || !take('T')) return false;
      int32_t hour, minute;
      if (!fixed(&hour, 2) || !fixed(&minute, 2)) return false;
      year = first;
      has_time_ = true;
      seconds_ = hour * 3600.0 + minute * 60.0;
      hour_ = hour;
      minute_ = minute;
      // After the minutes: Z, or seconds digits followed by Z or by a sign with exactly four zone
      // digits.
      if (!take('Z') && p_ < end_) {
        if (is_digit(*p_)) {
          if (!seconds_field()) return false;
        }
        if (!take('Z') && p_ < end_) {
          if (*p_ != '+' && *p_ != '-') return false;
          zone_negative_ = *p_++ == '-';
          if (!fixed(&zone_hours_, 2) || !fixed(&zone_minutes_, 2)) return false;
        }
      }
    } else if (p_ < end_ && *p_ == '-' && first_digits == 4 && first >= 0 && p_ + 1 < end_ && p_[1] == 'W') {
      p_ += 2;
      int32_t week, weekday = 1;
      if (!fixed(&week, 2)) return false;
      if (take('-')) {
        if (!fixed(&weekday, 1) || weekday < 1 || weekday > 7) return false;
      }
      year = first;
      // The week number has no range check; it counts whole weeks on from the first week's start,
      // as the ordinal form counts days.
      days = date::iso_week_start(year, nullptr) + (week - 1) * 7 + (weekday - 1);
      have_days = true;
      if (take('T') && !time()) return false;
    } else {
      // Otherwise the form is first, month, third, with "-" or "/" as the separator used again
      // after the month.
      if (p_ >= end_ || (*p_ != '-' && *p_ != '/')) return false;
      uint8_t separator = *p_++;
      if (p_ < end_ && is_digit(*p_)) {
        int32_t m;
        int digits;
        // After "-" a third digit is allowed, so YYYY-DDD (the ordinal form) is told apart from a
        // two-digit month.
        if (!number(&m, &digits, separator == '-' ? 3 : 2)) return false;
        if (digits == 3) {
          // The ordinal form: the day of the year, counted on past its end.
          if (m < 1) return false;
          year = first;
          days = date::to_days(year, 1, 1) + m - 1;
          have_days = true;
          if (take('T') && !time()) return false;
          // Returns with have_days set, so finish skips the month and day checks.
          return finish(year, 1, 1, have_days, days, out);
        }
        month = m;
      } else {
        // A month name runs up to the next separator.
        const uint8_t* name = p_;
        while (p_ < end_ && *p_ != separator) ++p_;
        if (!month_name(name, p_, &month)) return false;
      }
      if (!take(separator)) return false;
      int32_t third;
      int third_digits;
      // The sign is noted before number consumes it, because a negative third field must stay a
      // year untouched by adjust_year.
      bool third_negative = p_ < end_ && *p_ == '-';
      if (!number(&third, &third_digits, 4)) return false;
      // A first field of at least 100 with a third in 0–31 is year-first; otherwise day-first, the
      // third field being the year: first 12, third 5 gives day 12, year 5, widened by
      // adjust_year.
      if (third >= 0 && third <= 31 && first >= 100) {
        year = first;
        day = third;
        if (first_digits <= 2) year = adjust_year(year);
      } else {
        day = first;
        year = third;
        if (!third_negative && third_digits <= 2) year = adjust_year(year);
      }
      // A time follows "/" or "T".
      if (p_ < end_ && (*p_ == '/' || *p_ == 'T')) {
        ++p_;
        if (!time()) return false;
      }
    }
    return finish(year, month, day, have_days, days, out);
  }

 private:
  // An optional "-" and up to [most] digits; answers false without digits.
  bool number(int32_t* value, int* digits, int most) {
    bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    int32_t v = 0;
    int n = 0;
    while (n < most && p_ < end_ && is_digit(*p_)) v = v * 10 + (*p_++ - '0'), ++n;
    if (n == 0) return false;
    *value = negative ? -v : v;
    *digits = n;
    return true;
  }

  // Exactly [n] digits.
  bool fixed(int32_t* value, int n) {
    int32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (p_ >= end_ || !is_digit(*p_)) return false;
      v = v * 10 + (*p_++ - '0');
    }
    *value = v;
    return true;
  }

  // One or two digits.
  bool short_number(int32_t* value) {
    int32_t v = 0;
    int n = 0;
    while (n < 2 && p_ < end_ && is_digit(*p_)) v = v * 10 + (*p_++ - '0'), ++n;
    *value = v;
    return n > 0;
  }

  bool take(uint8_t c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // Seconds: digits and dots.
  bool seconds_field() {
    // Digits and dots must all be consumed by the float reader: "05.5" gives 5.5, "5..5" fails.
    // second_ keeps the seconds alone for finish's range check; seconds_ adds them to the running
    // total.
    const uint8_t* start = p_;
    while (p_ < end_ && (is_digit(*p_) || *p_ == '.')) ++p_;
    float_text::ReadResult r = float_text::text_to_float(
        std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)));
    if (p_ == start || r.unread != 0) return false;
    second_ = r.value;
    seconds_ += r.value;
    return true;
  }

  // hours ":" minutes [":" seconds] ["Z" | sign zone-hours [":"] [zone-minutes]]
  bool time() {
    int32_t hour, minute;
    if (!short_number(&hour) || !take(':') || !short_number(&minute)) return false;
    has_time_ = true;
    hour_ = hour;
    minute_ = minute;
    seconds_ = hour * 3600.0 + minute * 60.0;
    // Seconds are optional, but a ":" promises them.
    if (take(':') && !seconds_field()) return false;
    if (take('Z')) return true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      zone_negative_ = *p_++ == '-';
      // Zone hours take one or two digits, the ":" is optional and zone minutes may be absent (0):
      // "+5", "+05:30" and "+0530" all read.
      if (!short_number(&zone_hours_)) return false;
      take(':');
      int32_t m = 0;
      int n = 0;
      while (n < 2 && p_ < end_ && is_digit(*p_)) m = m * 10 + (*p_++ - '0'), ++n;
      zone_minutes_ = m;
    }
    return true;
  }

  // Only 0–99 are widened: 0–49 gain 2000, 50–99 gain 1900; negative and larger values pass
  // through.
  static int32_t adjust_year(int32_t y) { return y < 0 || y > 99 ? y : y < 50 ? y + 2000 : y + 1900; }

  static bool month_name(const uint8_t* p, const uint8_t* end, int32_t* month) {
    size_t n = static_cast<size_t>(end - p);
    // A name is a case-insensitive prefix of 3 to 9 letters, and the first month in list order
    // wins: "jun" is June, "ju" is refused for length.
    if (n < 3 || n > 9) return false;
    for (size_t i = 0; i < n; ++i)
      if (!is_letter(p[i])) return false;
    for (int m = 0; m < 12; ++m) {
      const char* name = kMonthNames[m];
      // Skipping names shorter than the text keeps the comparison inside the name.
      if (std::strlen(name) < n) continue;
      size_t i = 0;
      while (i < n && lower(p[i]) == static_cast<uint8_t>(name[i])) ++i;
      if (i == n) {
        *month = m + 1;
        return true;
      }
    }
    return false;
  }

  bool finish(int32_t year, int32_t month, int32_t day, bool have_days, int64_t days, Cell* out) {
    // The whole token must be consumed; any trailing character fails the date.
    if (p_ != end_) return false;
    if (!have_days) {
      // Only day-month-year forms are checked here; the week and ordinal forms arrive with their
      // day number already counted.
      if (day < 1 || month < 1 || month > 12 || year < -9999 || year > 9999) return false;
      if (day > date::days_in_month(year, month)) return false;
      days = date::to_days(year, month, day);
    }
    // Zone minutes must be whole quarter hours: others have no place in
    // the packed zone.
    uint32_t zone = 0;
    if (!date::zone_bits(zone_negative_, zone_hours_, zone_minutes_, &zone)) return false;
    // The negated comparison also rejects a NaN seconds value.
    if (hour_ > 23 || minute_ > 59 || !(second_ < 60.0)) return false;
    *out = date::make(days, has_time_, seconds_, zone);
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  bool has_time_ = false;
  double seconds_ = 0;
  int32_t hour_ = 0, minute_ = 0;
  double second_ = 0;
  bool zone_negative_ = false;
  int32_t zone_hours_ = 0, zone_minutes_ = 0;
};

}  // namespace

void load_date(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  Cell date;
  // On failure the date syntax error is raised; otherwise the position moves past the token even
  // when [load] is false.
  if (!DateReader(start, end).read(&date)) throw_error(s, start, end, T_date);
  s.pos = end;
  if (load) emit(s, date);
}

// Money amounts: the currency code is looked up in money!'s currency list
// and the digits packed by money!.
void load_money(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
  const uint8_t* p = start;
  bool negative = false;
  // The sign is read only when the token's flags carry F_sign.
  if ((flags & F_sign) && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // The first "$" splits code from digits: three characters before it must name a known currency,
  // none means currency 0, anything else is an error.
  const uint8_t* dollar = static_cast<const uint8_t*>(std::memchr(p, '$', static_cast<size_t>(end - p)));
  if (!dollar) throw_error(s, start, end, T_money);
  int currency = 0;
  if (dollar - p == 3) {
    currency = money::currency_index_of_text(std::string_view(reinterpret_cast<const char*>(p), 3));
    if (currency < 0) throw_error(s, start, end, T_money);
  } else if (dollar != p) {
    throw_error(s, start, end, T_money);
  }
  p = dollar + 1;
  if (p >= end || !is_digit(*p)) throw_error(s, start, end, T_money);
  while (p < end && (*p == '0' || *p == '\'')) ++p;
  char integer[32], fraction[8];
  int integer_digits = 0, fraction_digits = 0;
  bool apostrophe = false;
  // Either "." or "," ends the integer part.
  for (; p < end && *p != '.' && *p != ','; ++p) {
    if (*p == '\'') {
      if (apostrophe) throw_error(s, start, end, T_money);
      apostrophe = true;
      continue;
    }
    apostrophe = false;
    // The 18th significant digit, or any non-digit, is an error.
    if (!is_digit(*p) || integer_digits == 17) throw_error(s, start, end, T_money);
    integer[integer_digits++] = static_cast<char>(*p);
  }
  // A separator cannot end the integer part.
  if (apostrophe) throw_error(s, start, end, T_money);
  if (p < end) {
    ++p;
    // The mark needs a fraction after it that does not start with a separator: "$1." fails.
    if (p >= end || *p == '\'') throw_error(s, start, end, T_money);
    for (; p < end; ++p) {
      if (*p == '\'') {
        if (p[-1] == '\'') throw_error(s, start, end, T_money);
        continue;
      }
      // At most five fraction digits fit the fraction buffer.
      if (!is_digit(*p) || fraction_digits == 5) throw_error(s, start, end, T_money);
      fraction[fraction_digits++] = static_cast<char>(*p);
    }
  }
  s.pos = end;
  if (load) {
    Cell money;
    money::make_from_parts(&money, negative, currency, std::string_view(integer, static_cast<size_t>(integer_digits)),
                           std::string_view(fraction, static_cast<size_t>(fraction_digits)));
    emit(s, money);
  }
}

}  // namespace kiv::lexer
