/*
 * Implements date!: calendar arithmetic on day numbers counted from 1 March of year 0, a packed
 * word holding year, month, day, a time flag and zone bits, and the time of day stored as UTC
 * seconds in a float beside it. The actions make, to, form, mold, compare, random, add, subtract,
 * pick and path access all take a value apart into Parts, change it, and repack it through
 * rebuild. rebuild's normalisation keeps the stored day the local calendar day, with the local
 * time of day in [0, 86400). form reads month names from a block that month_names builds on first
 * use and keeps as a collector root. init_type registers the actions and installs hooks through
 * which integer! code and the natives reach date arithmetic, epoch conversion and difference.
 */
#include "runtime/datatypes/date.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/float.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/time.h"
#include "runtime/evaluator/natives_support.h"
#include "runtime/evaluator/random.h"
#include "runtime/core/stack.h"

namespace kiv::date {

namespace {

// Rounds toward negative infinity, unlike C++ division: floor_div(-7, 4) has q = -1, the remainder
// -3 is nonzero and the signs differ, so it answers -2. Years before 0 and months below 1 rely on
// this.
inline int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
// For positive b the result lies in [0, b): floor_mod(-7, 4) = -7 - (-2 * 4) = 1.
inline int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

Cell date_type() { return cells::make_datatype(T_date); }
// Raised whenever a computed day number or seconds value falls outside what a packed date holds.
[[noreturn]] void out_of_reach() { fire(Err::script_type_limit, date_type()); }

// Seconds beyond this cannot name a representable year; casting them to
// whole days would not be defined either.
constexpr double kSecondsReach = 1e15;

// The day number of 1 March of year y: whole years of 365 days and their
// leap days, counted with floor division for years before 0.
inline int64_t leap_days(int64_t y) { return 365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }

constexpr const char* kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};

// None until month_names first builds the block, which is how it tells that the block is not built
// yet.
Cell g_months{T_none, 0, 0, 0};

}  // namespace

// ---- Calendar arithmetic ----------------------------------------------------------

int32_t zone_offset(uint32_t zone) {
  // Bits 2-5 hold whole hours and bits 0-1 quarter hours, with kZoneSign negating: 5 << 2 | 2 = 22
  // gives 5 * 3600 + 2 * 900 = 19800 seconds, that is +5:30.
  int32_t s = static_cast<int32_t>((zone >> 2) & 0xF) * 3600 + static_cast<int32_t>(zone & 3) * 900;
  return (zone & kZoneSign) ? -s : s;
}

bool zone_bits(bool negative, int32_t hours, int32_t minutes, uint32_t* out) {
  // Only hours 0-15 and minutes in 15-minute steps fit the field; anything else answers false and
  // leaves *out untouched.
  if (hours < 0 || hours > 15 || minutes < 0 || minutes >= 60 || minutes % 15 != 0) return false;
  uint32_t z = static_cast<uint32_t>(hours) << 2 | static_cast<uint32_t>(minutes / 15);
  // A zero zone never carries the sign, so -0:00 packs the same as +0:00.
  if (negative && z != 0) z |= kZoneSign;
  *out = z;
  return true;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool leap_year(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int32_t year, int month) {
  // The February entry is the leap-year length; month must be 1-12 because it indexes this table.
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && !leap_year(year) ? 28 : kDays[month - 1];
}

// Example: to_days(2024, 1, 1) has mm 10 and yy 2023, so leap_days(2023) = 738885 plus 306 days
// from March to January, giving 739191.
int64_t to_days(int64_t y, int64_t m, int64_t d) {
  int64_t mm = (m + 9) % 12;  // March = 0
  int64_t yy = y - mm / 10;   // January and February count in the year before
  // (306 * mm + 5) / 10 counts the days from 1 March to the month's first day: April, mm 1, gives
  // 31. The day is not checked against the month, so 29 February 2023 gives the same number as 1
  // March 2023.
  return leap_days(yy) + (306 * mm + 5) / 10 + (d - 1);
}

// The day number of the packed local calendar date; time and zone bits play no part.
int64_t days_of(uint32_t packed) { return to_days(year_of(packed), month_of(packed), day_of(packed)); }

void civil_from_days(int64_t n, int32_t* year, int32_t* month, int32_t* day) {
  // An estimate from the mean Gregorian year of 365.2425 days; when it overshoots, r comes out
  // negative and the year steps back once.
  int64_t y = static_cast<int64_t>(std::floor((10000.0 * static_cast<double>(n) + 14780.0) / 3652425.0));
  int64_t r = n - leap_days(y);
  if (r < 0) {
    --y;
    r = n - leap_days(y);
  }
  // mi counts months from March, 0-11; 10 and 11 are January and February of the next year.
  // Example n = 739191: y 2023, r 306, mi = 30652 / 3060 = 10, so month 1, year 2024, day 306 -
  // 306 + 1 = 1.
  int64_t mi = (100 * r + 52) / 3060;
  *month = static_cast<int32_t>((mi + 2) % 12 + 1);
  *year = static_cast<int32_t>(y + (mi + 2) / 12);
  *day = static_cast<int32_t>(r - (306 * mi + 5) / 10 + 1);
}

uint32_t from_days(int64_t n, uint32_t zone, bool time) {
  // Day numbers this far out are years no packed date holds, and would
  // overflow the estimate below.
  if (n > 10000000 || n < -10000000) out_of_reach();
  int32_t y, m, d;
  civil_from_days(n, &y, &m, &d);
  if (y < kMinYear || y > kMaxYear) out_of_reach();
  // Year from bit 17, month from bit 12, day from bit 7, then the time bit and the zone bits.
  return static_cast<uint32_t>(y) << 17 | (time ? kTimeBit : 0u) | static_cast<uint32_t>(m) << 12 |
         static_cast<uint32_t>(d) << 7 | (zone & kZoneMask);
}

// Moves whole days out of the UTC seconds so that the local time of day, offset plus seconds,
// lands in [0, 86400) and the day answered is the local calendar day. The seconds stay UTC and may
// be negative or above a day by up to the offset.
int64_t normalize(int64_t days, double* seconds, uint32_t zone) {
  double s = *seconds;
  if (!std::isfinite(s) || std::fabs(s) > kSecondsReach) out_of_reach();
  double z = zone_offset(zone) / 3600.0;
  // Integer division truncates toward zero, so a negative local time is left to the step below:
  // local -1 h gives k = 0, then one day back and 23 h.
  int64_t k = static_cast<int64_t>(std::trunc(s / 3600.0 + z)) / 24;
  days += k;
  s -= static_cast<double>(k) * kSecondsPerDay;
  // Example: zone +2:00 and local 01:00 store -3600 seconds; -1 + 2 gives k = 0 and a local time
  // of 3600, so nothing moves.
  if (z * 3600.0 + s < 0) {
    days -= 1;
    s += kSecondsPerDay;
  }
  *seconds = s;
  return days;
}

// Day 0, 1 March of year 0, is a Wednesday and answers 3: 1 is Monday through 7 Sunday. Day
// 739191, 1 January 2024, answers 1.
int weekday_of_days(int64_t days) { return static_cast<int>(floor_mod(days + 2, 7)) + 1; }

// ISO week 1 is the Monday-based week that holds the year's first Thursday.
int64_t iso_week_start(int32_t year, int* jan1_weekday) {
  int64_t jan1 = to_days(year, 1, 1);
  int w = weekday_of_days(jan1);
  if (jan1_weekday) *jan1_weekday = w;
  // A 1 January on Monday to Thursday lies in week 1, which starts on or before it; Friday to
  // Sunday push week 1 to the next Monday, a Friday (5) giving jan1 + 3.
  return w <= 4 ? jan1 + 1 - w : jan1 + 8 - w;
}

// ---- Constructors ------------------------------------------------------------------

Cell make(int64_t days, bool time, double local_seconds, uint32_t zone) {
  // Without a time the seconds stay zero and the zone bits are still kept.
  double s = 0;
  if (time) {
    // The caller's seconds are local time; what is stored is UTC.
    s = local_seconds - zone_offset(zone);
    days = normalize(days, &s, zone);
  }
  Cell c{T_date, from_days(days, zone, time), 0, 0};
  set_cell_float(c, s);
  return c;
}

// Stores the packed bits and seconds exactly as given, without normalising.
Cell* push(uint32_t packed, double seconds) {
  Cell* c = stack::push_cell();
  *c = Cell{T_date, packed, 0, 0};
  set_cell_float(*c, seconds);
  return c;
}

Cell* add_to_block(const Cell* block, uint32_t packed, double seconds) {
  Cell* c = cells::alloc_tail(block);
  *c = Cell{T_date, packed, 0, 0};
  set_cell_float(*c, seconds);
  return c;
}

Cell* init_cell(Cell* cell, int32_t year, int month, int day, double seconds, int32_t zone_hours, int32_t zone_minutes,
                bool time) {
  // The sign comes from the hours, or from the minutes when the hours are zero, so 0 hours and -30
  // minutes is -0:30. An invalid zone reports only the hours.
  bool negative = zone_hours < 0 || (zone_hours == 0 && zone_minutes < 0);
  uint32_t zone;
  if (!zone_bits(negative, std::abs(zone_hours), std::abs(zone_minutes), &zone))
    fire(Err::script_out_of_range, cells::make_integer(zone_hours));
  *cell = make(to_days(year, month, day), time, seconds, zone);
  return cell;
}

Cell* init_cell_hms(Cell* cell, int32_t year, int month, int day, int32_t hours, int32_t minutes, int32_t seconds,
                    int32_t nanoseconds) {
  // The parts are summed as local seconds and the zone is always zero.
  double s = hours * 3600.0 + minutes * 60.0 + seconds + nanoseconds * 1e-9;
  *cell = make(to_days(year, month, day), true, s, 0);
  return cell;
}

bool to_epoch(const Cell& date, int32_t* out) {
  static const int64_t kEpochDay = to_days(1970, 1, 1);
  // The local date's day number plus the stored UTC seconds gives the UTC instant, because the
  // stored seconds already have the offset taken out.
  double total = static_cast<double>(days_of(packed_of(date)) - kEpochDay) * kSecondsPerDay + seconds_of(date);
  // Halves round upward; outside the 32-bit range the answer is false and *out is left alone.
  double rounded = std::floor(total + 0.5);
  if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) return false;
  *out = static_cast<int32_t>(rounded);
  return true;
}

Cell* month_names() {
  if (has_type(g_months, T_block)) return &g_months;
  // Registered as a root before the allocation, so the block it will hold stays reachable.
  collector::add_root_cell(&g_months);
  // Room for 13 cells, though only the 12 names are added.
  set_series(g_months, T_block, memory::alloc_cells(13), 0);
  for (const char* name : kMonthNames) {
    Cell* s = string::add_to_block(&g_months, 10);
    Cell text = *s;  // the string's node stays valid; its buffer may move
    string::append_c_string(&text, name);
  }
  return &g_months;
}

// ---- The value's parts -----------------------------------------------------------------

namespace {

// A date taken apart: day number, stored seconds, zone bits, time bit.
struct Parts {
  // The day number of the local calendar date.
  int64_t days;
  // UTC seconds; zero for a date without a time.
  double seconds;
  uint32_t zone;
  bool time;
};

Parts parts_of(const Cell& c) {
  uint32_t p = packed_of(c);
  return Parts{days_of(p), seconds_of(c), zone_of(p), has_time(p)};
}

// Repacks, normalising a value with a time; may raise type-limit, so the
// caller's cell is only written afterwards.
Cell rebuild(Parts p) {
  // Every path that changes a date ends here: normalising lets seconds and days roll over, and a
  // date without a time always keeps zero seconds.
  if (p.time) p.days = normalize(p.days, &p.seconds, p.zone);
  else p.seconds = 0;
  Cell c{T_date, from_days(p.days, p.zone, p.time), 0, 0};
  set_cell_float(c, p.seconds);
  return c;
}

// Zero without a time, so the hour, minute and second fields read 0 rather than none.
inline double local_seconds(const Parts& p) { return p.time ? p.seconds + zone_offset(p.zone) : 0.0; }

int64_t jan1_of(int64_t days) {
  int32_t y, m, d;
  civil_from_days(days, &y, &m, &d);
  return to_days(y, 1, 1);
}

// The Sunday-based offset of 1 January: 0 when it is a Sunday.
int64_t week_shift(int64_t jan1) { return floor_mod(jan1 + 3, 7); }

// The month rule: months beyond 1-12 roll into other years; the day is
// kept and rolls into the next month when the month is shorter.
int64_t with_month(int64_t year, int64_t month, int64_t day) {
  // Example: year 2024, month 14, day 31 gives 2025 and month 2, so 1 February plus 30 days, 3
  // March 2025. Month 0 gives December of the year before.
  int64_t y = year + floor_div(month - 1, 12);
  int64_t m = floor_mod(month - 1, 12) + 1;
  return to_days(y, m, 1) + day - 1;
}

int isoweek_of(int64_t days) {
  int32_t year, m, d;
  civil_from_days(days, &year, &m, &d);
  int w;
  int64_t start = iso_week_start(year, &w);
  // Days before this year's week 1 are in the last week of the year before: week 53 when this 1
  // January is a Friday, or a Saturday after a leap year, else 52.
  if (days < start) {
    if (w == 5) return 53;
    if (w == 6 && leap_year(year - 1)) return 53;
    return 52;
  }
  // From next year's week 1 start on, the date is already in week 1.
  if (days < iso_week_start(year + 1, nullptr)) return static_cast<int>((days - start) / 7 + 1);
  return 1;
}

// ---- Fields -------------------------------------------------------------------------------

enum Field : int {
  // The numbers 1-14 are also the integer indexes that pick and paths accept.
  kNoField = 0,
  kFieldDate = 1,
  kFieldYear,
  kFieldMonth,
  kFieldDay,
  kFieldZone,
  kFieldTime,
  kFieldHour,
  kFieldMinute,
  kFieldSecond,
  kFieldWeekday,
  kFieldYearday,
  kFieldTimezone,
  kFieldWeek,
  kFieldIsoweek,
};

struct FieldName {
  uint32_t* symbol;
  Field field;
};

// The accessor words; yearday and julian name the same field.
const FieldName kFieldNames[] = {
    {&sym::date, kFieldDate},       {&sym::year, kFieldYear},         {&sym::month, kFieldMonth},
    {&sym::day, kFieldDay},         {&sym::zone, kFieldZone},         {&sym::time, kFieldTime},
    {&sym::hour, kFieldHour},       {&sym::minute, kFieldMinute},     {&sym::second, kFieldSecond},
    {&sym::weekday, kFieldWeekday}, {&sym::yearday, kFieldYearday},   {&sym::julian, kFieldYearday},
    {&sym::timezone, kFieldTimezone}, {&sym::week, kFieldWeek},       {&sym::isoweek, kFieldIsoweek},
};

Field field_of(const Cell& element) {
  if (has_type(element, T_integer)) {
    int32_t i = integer::get(element);
    // Integers outside 1-14 give kNoField; callers raise the error.
    return i >= kFieldDate && i <= kFieldIsoweek ? static_cast<Field>(i) : kNoField;
  }
  if (!word::any_word_type(type_of(element))) return kNoField;
  // Words match by resolved symbol, each lookup a linear scan of kFieldNames.
  uint32_t s = symbol::resolve(word::symbol_of(element));
  for (const FieldName& f : kFieldNames)
    if (symbol::resolve(*f.symbol) == s) return f.field;
  return kNoField;
}

Cell* push_field(const Cell& value, Field f) {
  uint32_t packed = packed_of(value);
  Parts p = parts_of(value);
  double t = local_seconds(p);
  switch (f) {
    // Strips the time and the zone, leaving a date-only value.
    case kFieldDate: return push(packed & ~(kTimeBit | kZoneMask), 0.0);
    case kFieldYear: return integer::push(year_of(packed));
    case kFieldMonth: return integer::push(month_of(packed));
    case kFieldDay: return integer::push(day_of(packed));
    case kFieldZone:
    // The offset as a time!, or none for a date without a time.
    case kFieldTimezone: return p.time ? time::push(zone_offset(p.zone)) : stack::push(cells::none_value);
    case kFieldTime: return p.time ? time::push(t) : stack::push(cells::none_value);
    case kFieldHour: return integer::push(time::hours(t));
    case kFieldMinute: return integer::push(time::minutes(t));
    // fmod keeps the fraction of a second.
    case kFieldSecond: return stack::push(cells::make_float(std::fmod(t, 60.0)));
    case kFieldWeekday: return integer::push(weekday_of_days(p.days));
    case kFieldYearday: return integer::push(static_cast<int32_t>(p.days - jan1_of(p.days) + 1));
    case kFieldWeek: {
      int64_t jan1 = jan1_of(p.days);
      int64_t e = week_shift(jan1);
      int64_t yd = p.days - jan1 + 1;
      // Weeks start on Sunday and week 1 runs up to the first Saturday: a 1 January on Wednesday
      // gives e = 3, so days 1-4 are week 1 and Sunday 5 January gives (5 + 3 - 1) / 7 + 1 = 2.
      return integer::push(static_cast<int32_t>(yd <= 7 - e ? 1 : (yd + e - 1) / 7 + 1));
    }
    case kFieldIsoweek: return integer::push(isoweek_of(p.days));
    default: return stack::push(cells::none_value);
  }
}

// The zone a path sets: an integer! of hours, or the hours and minutes of
// a time! (its seconds taken mod one day). Zones the field cannot hold
// raise script/out-of-range.
uint32_t zone_from_value(const Cell& value) {
  uint32_t zone = 0;
  if (has_type(value, T_integer)) {
    int32_t h = integer::get(value);
    if (h < -15 || h > 15) fire(Err::script_out_of_range, value);
    zone_bits(h < 0, h < 0 ? -h : h, 0, &zone);
    return zone;
  }
  if (has_type(value, T_time)) {
    // Whole days are dropped and minutes floored; minutes off the 15-minute steps are refused, so
    // 5:30 packs and 5:20 raises.
    double s = std::fmod(time::get(value), kSecondsPerDay);
    double a = std::fabs(s);
    double hours = std::trunc(a / 3600.0);
    double minutes = std::floor(std::fmod(a, 3600.0) / 60.0);
    if (!(hours <= 15) || !zone_bits(s < 0, static_cast<int32_t>(hours), static_cast<int32_t>(minutes), &zone))
      fire(Err::script_out_of_range, value);
    return zone;
  }
  fire(Err::script_invalid_arg, value);
}

int64_t integer_arg(const Cell& value) {
  if (!has_type(value, T_integer)) fire(Err::script_invalid_arg, value);
  return integer::get(value);
}

// The date with field [f] set to [value]; the argument is checked before
// anything changes.
Cell with_field(const Cell& date, Field f, const Cell& value) {
  // Each case only changes p and rebuild repacks it, so a value can roll into other months or
  // years.
  Parts p = parts_of(date);
  int32_t year, month, day;
  civil_from_days(p.days, &year, &month, &day);
  switch (f) {
    // Month and day kept: 29 February set into a non-leap year comes out as 1 March.
    case kFieldYear: p.days = to_days(integer_arg(value), month, day); break;
    case kFieldMonth: p.days = with_month(year, integer_arg(value), day); break;
    // Day 0 gives the last day of the month before; 32 in January gives 1 February.
    case kFieldDay: p.days = to_days(year, month, 1) - 1 + integer_arg(value); break;
    case kFieldWeekday: {
      int64_t n = integer_arg(value);
      // Moves within the same Monday-to-Sunday week; numbers outside 1-7 reach into neighbouring
      // weeks.
      p.days += n - weekday_of_days(p.days);
      break;
    }
    case kFieldYearday: p.days = to_days(year, 1, 1) + integer_arg(value) - 1; break;
    case kFieldWeek: {
      int64_t n = integer_arg(value);
      int64_t jan1 = to_days(year, 1, 1);
      // jan1 - week_shift is the Sunday on or before 1 January and week n starts 7 * (n - 1) days
      // later, except that week 1 starts on 1 January itself. With 1 January a Wednesday, week 2
      // starts at jan1 + 14 - 3 - 7, 5 January.
      p.days = n <= 1 ? jan1 : jan1 + 7 * n - week_shift(jan1) - 7;
      break;
    }
    case kFieldIsoweek: {
      int64_t n = integer_arg(value);
      // The Monday of ISO week n in the date's calendar year.
      p.days = iso_week_start(year, nullptr) + (n - 1) * 7;
      break;
    }
    case kFieldDate: {
      if (!has_type(value, T_date)) fire(Err::script_invalid_arg, value);
      // Day and time flag come from the value; the old seconds and zone are kept.
      uint32_t v = packed_of(value);
      p.days = days_of(v);
      p.time = has_time(v);
      break;
    }
    case kFieldZone: {
      uint32_t zone = zone_from_value(value);
      // Keeps the local clock and changes the instant: 10:00 at +0:00 set to zone 2 reads
      // 10:00+02:00.
      double local = p.seconds + zone_offset(p.zone);
      p.zone = zone;
      p.seconds = local - zone_offset(zone);
      p.time = true;
      break;
    }
    case kFieldTimezone:
      // Keeps the instant, so the local clock moves: the same 10:00 at +0:00 set to timezone 2
      // reads 12:00+02:00.
      p.zone = zone_from_value(value);
      p.time = true;
      break;
    case kFieldTime:
      if (has_type(value, T_none)) {
        p.time = false;
      } else if (has_type(value, T_time)) {
        // The time! is read as local time of day.
        p.seconds = time::get(value) - zone_offset(p.zone);
        p.time = true;
      } else {
        fire(Err::script_invalid_arg, value);
      }
      break;
    case kFieldHour:
    case kFieldMinute:
    case kFieldSecond: {
      // The time! rules applied to the local time of day, so that the
      // other fields read back as they were whatever the zone.
      Cell local{T_time, 0, 0, 0};
      set_cell_float(local, local_seconds(p));
      // hour, minute and second become time!'s indexes 1, 2 and 3.
      Cell element = cells::make_integer(f - kFieldHour + 1);
      Cell v = value;
      time::eval_path(&local, &element, &v, nullptr, nullptr, nullptr, 0, false, false, true, false);
      p.seconds = time::get(local) - zone_offset(p.zone);
      p.time = true;
      break;
    }
    default: break;
  }
  return rebuild(p);
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int, bool,
                bool, bool, bool owner_check) {
  Field f = field_of(*element);
  if (f == kNoField) fire(Err::script_invalid_path, path ? *path : cells::none_value, *element);
  // No value means a read; the field goes to a new data-stack cell.
  if (!value) return push_field(*parent, f);
  // with_field may raise, so the new value is built first and the parent is written only after it
  // succeeded.
  Cell changed = with_field(*parent, f, *value);
  Cell old = *parent;
  *parent = changed;
  // Reports only with owner_check and a grand parent: an object gets its change handler with the
  // word and the old and new values, any other container goes through the report_set_path hook
  // when one is set.
  if (owner_check && grand_parent) {
    if (has_type(*grand_parent, T_object)) {
      if (previous) object::fire_on_change(grand_parent, previous, &old, parent);
    } else if (time::hooks.report_set_path) {
      time::hooks.report_set_path(grand_parent, parent, f, 1);
    }
  }
  return value;
}

Cell* pick(Cell* value, int32_t index, Cell* index_cell) {
  Field f = index_cell ? field_of(*index_cell)
                       : (index >= kFieldDate && index <= kFieldIsoweek ? static_cast<Field>(index) : kNoField);
  if (f == kNoField) fire(Err::script_out_of_range, index_cell ? *index_cell : cells::make_integer(index));
  return push_field(*value, f);
}

// ---- make and to -----------------------------------------------------------------------------

[[noreturn]] void refuse(const Cell& spec) { fire(Err::script_bad_to_arg, date_type(), spec); }

// What a block spec holds once read.
struct BlockSpec {
  // The first and third numbers are day and year in an order from_block settles.
  int64_t first = 0, month = 0, third = 0;
  int count = 0;            // the elements read
  bool time_value = false;  // the time came as a time!
  double time = 0;
  int64_t hour = 0, minute = 0;
  bool zone_value = false;  // the zone came as a time!
  double zone_time = 0;
  int64_t zone_hours = 0, zone_minutes = 0;
};

// The block reader's states and what each element type leads to; -1
// refuses, kEnd stops reading.
constexpr int kEnd = 100;
enum Kind : int { kInteger = 0, kTimeKind = 1, kFloatKind = 2 };
// Rows are states, columns integer, time! and float!. Three integers give the date; then a time!
// or integer hour, minute and integer or float second, each optionally followed by a zone as a
// time! or as integer hours and minutes. Example: [15 3 2024 10 30 0 2 30] walks states 1, 2, 3,
// 8, 9, 10, 12, 13.
constexpr int kNextState[14][3] = {
    {1, -1, -1},             // 0: first number
    {2, -1, -1},             // 1: month
    {3, -1, -1},             // 2: third number
    {8, 4, -1},              // 3: hour or time
    {6, 5, -1},              // 4: zone hours or zone
    {kEnd, kEnd, kEnd},      // 5
    {7, -1, -1},             // 6: zone minutes
    {kEnd, kEnd, kEnd},      // 7
    {9, -1, -1},             // 8: minute
    {10, -1, 10},            // 9: second
    {12, 11, -1},            // 10: zone hours or zone
    {kEnd, kEnd, kEnd},      // 11
    {13, -1, -1},            // 12: zone minutes
    {kEnd, kEnd, kEnd},      // 13
};

BlockSpec read_block(const Cell& spec) {
  BlockSpec b;
  memory::SeriesBuffer* buf = memory::buffer_of(series_node(spec));
  int32_t head = series_head(spec) < 0 ? 0 : series_head(spec);
  int32_t n = static_cast<int32_t>(buf->length()) - head;
  const Cell* items = reinterpret_cast<const Cell*>(buf->head_ptr()) + head;
  int state = 0;
  double seconds = 0;
  for (int32_t i = 0; i < n; ++i) {
    const Cell& item = items[i];
    int kind;
    switch (type_of(item)) {
      case T_integer: kind = kInteger; break;
      case T_time: kind = kTimeKind; break;
      case T_float_: kind = kFloatKind; break;
      // A non-number is refused even where the table would stop reading; elements past the first
      // one that stops are never looked at.
      default: refuse(spec);
    }
    int next = kNextState[state][kind];
    if (next < 0) refuse(spec);
    if (next == kEnd) break;
    // time! and float! values are read as float seconds.
    double number = kind == kFloatKind || kind == kTimeKind ? cell_float(item) : integer::get(item);
    switch (next) {
      case 1: b.first = integer::get(item); break;
      case 2: b.month = integer::get(item); break;
      case 3: b.third = integer::get(item); break;
      case 4: b.time_value = true, b.time = number; break;
      case 8: b.hour = integer::get(item); break;
      case 9: b.minute = integer::get(item); break;
      case 10: seconds = number; break;
      case 5:
      case 11: b.zone_value = true, b.zone_time = number; break;
      case 6:
      case 12: b.zone_hours = integer::get(item); break;
      case 7:
      case 13: b.zone_minutes = integer::get(item); break;
      default: break;
    }
    state = next;
    // count covers only accepted elements; from_block takes more than three as having a time.
    ++b.count;
  }
  if (state < 3) refuse(spec);
  // Without a time! the hour, minute and seconds are summed.
  if (!b.time_value) b.time = static_cast<double>(b.hour) * 3600.0 + static_cast<double>(b.minute) * 60.0 + seconds;
  return b;
}

// make validates the date and time that to lets roll over.
Cell from_block(const Cell& spec, bool validate) {
  BlockSpec b = read_block(spec);
  int64_t year = b.third, day = b.first;
  // The year comes first only when the first number is at least 100 and greater than the third:
  // [2024 3 15] and [15 3 2024] both give 15 March 2024, while [5 3 99] is 5 March of year 99.
  if (b.first >= 100 && b.first > b.third) year = b.first, day = b.third;
  uint32_t zone = 0;
  bool ok;
  if (b.zone_value) {
    // Read as zone_from_value reads a time!, but failing with bad-to-arg on the whole spec.
    double s = std::fmod(b.zone_time, kSecondsPerDay);
    double a = std::fabs(s);
    double hours = std::trunc(a / 3600.0), minutes = std::floor(std::fmod(a, 3600.0) / 60.0);
    ok = hours <= 15 && zone_bits(s < 0, static_cast<int32_t>(hours), static_cast<int32_t>(minutes), &zone);
  } else {
    int64_t h = b.zone_hours;
    ok = h >= -15 && h <= 15 && zone_bits(h < 0, static_cast<int32_t>(h < 0 ? -h : h),
                                           static_cast<int32_t>(b.zone_minutes), &zone);
  }
  if (!ok || !std::isfinite(b.time)) refuse(spec);
  // Months beyond 1-12 roll into other years and days beyond the month into later months.
  int64_t days = with_month(year, b.month, 1) + day - 1;
  bool has_time = b.count > 3;
  if (validate) {
    double s = b.time;
    // Normalising in zone 0 and comparing back catches any roll: make date! [31 2 2024] reaches 2
    // March and is refused, while to date! gives 2-Mar-2024. A time of 24:00 or more moves the day
    // and is refused too.
    int64_t moved = normalize(days, &s, 0);
    int32_t y, m, d;
    civil_from_days(moved, &y, &m, &d);
    if (y != year || m != b.month || d != day) refuse(spec);
    if (b.time != 0) {
      double hour = std::floor(s / 3600.0);
      if (hour < 0 || hour > 23) refuse(spec);
      // Without a time! the minute that time::minutes reads back from the summed seconds must
      // equal the one given.
      if (!b.time_value && time::minutes(s) != b.minute) refuse(spec);
    }
  }
  // The spec's time is local in its zone.
  return make(days, has_time, b.time, zone);
}

// A Unix time: whole days from 1 January 1970 and the seconds left, both
// with the sign of n.
Cell from_epoch(int32_t n) {
  static const int64_t kEpochDay = to_days(1970, 1, 1);
  // Division and remainder truncate toward zero, both taking n's sign: n = -1 gives the epoch day
  // and -1 second, which make normalises to 31 December 1969 at 23:59:59.
  return make(kEpochDay + n / 86400, true, static_cast<double>(n % 86400), 0);
}

Cell* convert(Cell* proto, Cell* spec, bool validate) {
  Cell result;
  switch (type_of(*spec)) {
    case T_date: result = *spec; break;
    case T_block:
    case T_paren:
    case T_hash: result = from_block(*spec, validate); break;
    case T_integer:
      // An integer is read as a Unix time only by to.
      if (validate) refuse(*spec);
      result = from_epoch(integer::get(*spec));
      break;
    default: refuse(*spec);
  }
  *proto = result;
  return proto;
}

Cell* make_action(Cell* proto, Cell* spec, int) { return convert(proto, spec, true); }
Cell* to_action(Cell* proto, Cell* spec, int) { return convert(proto, spec, false); }

// ---- Text form ----------------------------------------------------------------------------

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  Cell v = *value;
  uint32_t packed = packed_of(v);
  int32_t year = year_of(packed);
  int month = month_of(packed);
  Cell* names = month_names();
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*names));
  int32_t head = series_head(*names) < 0 ? 0 : series_head(*names);
  int32_t index = head + month - 1;
  // A month past the names block, or a name that is not a string!, raises script/invalid-months.
  if (month < 1 || index >= static_cast<int32_t>(b->length())) fire(Err::script_invalid_months);
  Cell name = reinterpret_cast<const Cell*>(b->head_ptr())[index];
  if (!has_type(name, T_string)) fire(Err::script_invalid_months);

  uint32_t before = string::length(*buffer);
  // Negative years switch to '/' and print their own minus: 5/Mar/-44.
  const char separator = year < 0 ? '/' : '-';
  std::string text = std::to_string(day_of(packed));
  text += separator;
  string::append_text(buffer, text);
  // Only the first three characters of the name are used.
  for (uint32_t i = 0; i < 3 && i < string::length(name); ++i) string::append_char(buffer, string::char_at(name, i));
  text.assign(1, separator);
  if (year < 0) {
    text += '-';
    text += std::to_string(-static_cast<int64_t>(year));
  } else if (year <= 99) {
    std::string digits = std::to_string(year);
    // Years 0-99 are padded to four digits: 5-Mar-0099.
    text += std::string(4 - digits.size(), '0') + digits;
  } else {
    text += std::to_string(year);
  }
  string::append_text(buffer, text);
  if (has_time(packed)) {
    uint32_t zone = zone_of(packed);
    string::append_char(buffer, '/');
    // The time printed is local, stored seconds plus the offset.
    time::form_into(seconds_of(v) + zone_offset(zone), buffer, limit);
    if (zone != 0) {
      int32_t offset = zone_offset(zone);
      int32_t a = offset < 0 ? -offset : offset;
      char z[8];
      // A zone of +5:30 prints as +05:30; a zero zone prints nothing.
      std::snprintf(z, sizeof z, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
      string::append_c_string(buffer, z);
    }
  }
  // The limit less the characters appended.
  return limit - static_cast<int32_t>(string::length(*buffer) - before);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return form(value, buffer, part, limit);
}

// ---- compare -------------------------------------------------------------------------------

// Dates order by their local calendar date first and by the stored UTC
// seconds after that; the zone plays no other part.
int32_t compare(Cell* value1, Cell* value2, int op) {
  if (!has_type(*value2, T_date)) return kNotComparable;
  constexpr uint32_t kDateOnly = ~(kTimeBit | kZoneMask);
  // With the time and zone masked out, the year in the top bits decides the signed comparison
  // first, then month, then day.
  int32_t d1 = static_cast<int32_t>(packed_of(*value1) & kDateOnly);
  int32_t d2 = static_cast<int32_t>(packed_of(*value2) & kDateOnly);
  double s1 = seconds_of(*value1), s2 = seconds_of(*value2);
  // near_equal lets tiny float differences in the seconds count as equal.
  bool equal = d1 == d2 && float_::near_equal(s1, s2);
  switch (op) {
    // same needs the stored seconds words to be identical, not just near.
    case kSame: return d1 == d2 && value1->data2 == value2->data2 && value1->data3 == value2->data3 ? 0 : 1;
    case kEqual:
    case kNotEqual:
    case kStrictEqual:
    case kStrictWordEqual:
    case kSymbolEqual:
    case kFindEqual: return equal ? 0 : 1;
    default:
      if (equal) return 0;
      if (d1 != d2) return d1 < d2 ? -1 : 1;
      return s1 < s2 ? -1 : 1;
  }
}

// ---- random ---------------------------------------------------------------------------------

Cell* random_action(Cell* value, bool seed, bool secure, bool) {
  if (seed) {
    double s = std::trunc(seconds_of(*value));
    bool fits = std::isfinite(s) && std::fabs(s) < 2147483648.0;
    uint32_t whole = fits ? static_cast<uint32_t>(static_cast<int32_t>(s)) : 0;
    // The seed mixes the packed bits with the whole seconds, zero when they are not finite or not
    // within 32 bits; the value becomes unset.
    random::seed(packed_of(*value) + whole);
    *value = cells::unset_value;
    return value;
  }
  Parts p = parts_of(*value);
  int64_t limit = p.days;
  // The day number is clamped into 32 bits for random::below.
  int32_t bound = limit > INT32_MAX ? INT32_MAX : limit < INT32_MIN ? INT32_MIN : static_cast<int32_t>(limit);
  p.days = static_cast<int64_t>(random::below(secure, bound)) - 1;
  if (p.time) {
    uint32_t zone = static_cast<uint32_t>(secure ? random::secure_next() : random::next()) & kZoneMask;
    if (((zone >> 2) & 0xF) == 0 && (zone & 3) == 0) zone = 0;  // no negative zero zone
    double local = std::floor(float_::random_value(3600.0, secure)) * 24.0;
    p.zone = zone;
    p.seconds = local - zone_offset(zone);
  }
  *value = rebuild(p);
  return value;
}

// ---- Arithmetic ------------------------------------------------------------------------------

Cell* add() { return date::do_math(integer::kAdd); }
Cell* subtract() { return date::do_math(integer::kSubtract); }

// difference of two dates: the time! between them.
Cell* difference() {
  Cell* a = stack::arg(0);
  Cell* b = stack::arg(1);
  if (!has_type(*b, T_date)) natives::refuse_argument(*b, "set2");
  // Local day numbers plus UTC seconds are instants, so this is the time between the two instants
  // in seconds.
  double t = static_cast<double>(days_of(packed_of(*a)) - days_of(packed_of(*b))) * 24 * 3600.0 + seconds_of(*a) -
             seconds_of(*b);
  time::init_cell(t, a);
  a->data1 = 0;
  return a;
}

void init_type() {
  datatype::register_type(datatype::Registration(T_date, "date!")
                              .own<A_make>(make_action)
                              .own<A_random>(random_action)
                              .own<A_to>(to_action)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_eval_path>(eval_path)
                              .own<A_compare>(compare)
                              .own<A_add>(add)
                              .own<A_subtract>(subtract)
                              .own<A_pick>(pick));
  // integer! arithmetic and conversion and the difference native reach date code through these
  // hooks.
  integer::hooks.date_do_math = do_math;
  integer::hooks.date_to_epoch = to_epoch;
  natives::type_hooks.date_difference = difference;
}

}  // namespace

Cell* do_math(int op) {
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  Parts p = parts_of(*left);
  bool add = op == integer::kAdd;
  switch (type_of(*right)) {
    case T_integer: {
      int64_t n = integer::get(*right);
      // Adds whole days, keeping the time and zone.
      p.days += add ? n : -n;
      break;
    }
    case T_time: {
      double t = time::get(*right);
      if (!p.time) p.seconds = -static_cast<double>(zone_offset(p.zone));  // local midnight
      p.seconds += add ? t : -t;
      p.time = true;
      break;
    }
    case T_date: {
      // A date can only be subtracted from a date.
      if (add) fire(Err::script_not_related, words::add, date_type());
      Parts q = parts_of(*right);
      double seconds = p.seconds - q.seconds;
      // Whole days between the instants, normalised in the left value's zone: 2-Jan-2024/1:00
      // minus 1-Jan-2024/23:00 at zone 0 has one day and -79200 seconds, which normalise turns
      // into 0 days and 7200 seconds, so 0.
      int64_t days = normalize(p.days - q.days, &seconds, p.zone);
      if (days > INT32_MAX || days < INT32_MIN) out_of_reach();
      *left = cells::make_integer(static_cast<int32_t>(days));
      return left;
    }
    default: fire(Err::script_invalid_type, cells::make_datatype(type_of(*right)));
  }
  *left = rebuild(p);
  return left;
}

}  // namespace kiv::date

namespace kiv {
void init_type_date() { date::init_type(); }
}  // namespace kiv
