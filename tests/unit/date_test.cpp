// date!: day numbers over the whole year range, normalisation across
// zones, every field read and set, make and to from blocks and integers,
// arithmetic, the epoch count beyond 2038, comparison by local date, the
// text form and random.
#include "runtime/datatypes/date.h"

#include <cmath>
#include <string>

#include "runtime/core/datatype.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/object.h"
#include "tests/unit/value_natives_fixture.h"

using namespace kiv;

namespace {

class DateTest : public kiv::testing::ValueNativesTest {
 protected:
  static bool truth(const std::string& source) {
    // The source must give a logic; a non-zero data1 counts as true.
    Cell r = *eval(source);
    EXPECT_EQ(type_of(r), T_logic) << source;
    return r.data1 != 0;
  }

  // Sets field [element] of the date [date] to [value] through the path
  // action, as `d/field: value` does; answers the changed date's mold.
  static std::string set_field(const std::string& date, const std::string& element, const std::string& value) {
    Cell d = *eval(date);
    Cell e = *eval(element);
    Cell v = *eval(value);
    // The action changes d in place, which is why the function answers mold(d) after the call.
    datatype::action<A_eval_path>(T_date)(&d, &e, &v, nullptr, nullptr, nullptr, 0, false, false, true, false);
    return mold(d);
  }
  static Err set_error(const std::string& date, const std::string& element, const std::string& value) {
    // Answers the id of the error raised while setting the field.
    return error_of([&] { set_field(date, element, value); });
  }
};

}  // namespace

TEST_F(DateTest, RegistrationFollowsTheRow) {
  for (int a : {A_make, A_random, A_to, A_form, A_mold, A_eval_path, A_compare, A_add, A_subtract, A_pick})
    EXPECT_NE(datatype::action_slot(T_date, a), nullptr) << datatype::action_name(a);
  for (int a : {A_reflect, A_set_path, A_absolute, A_multiply, A_divide, A_negate, A_round, A_even_q, A_poke})
    EXPECT_EQ(datatype::action_slot(T_date, a), nullptr) << datatype::action_name(a);
}

// Consecutive day numbers give consecutive calendar dates over the whole
// packed year range, through year 0 and the negative years, and back.
TEST_F(DateTest, DayNumbersRunWithoutGaps) {
  // The loop below walks every day number between these two. Each step must give the next day, the
  // first of the next month after a month's last day, or 1-Jan after 31-Dec, and to_days must give
  // the same number back.
  int64_t first = date::to_days(date::kMinYear, 1, 1);
  int64_t last = date::to_days(date::kMaxYear, 12, 31);
  int32_t py, pm, pd;
  date::civil_from_days(first, &py, &pm, &pd);
  ASSERT_EQ(py, date::kMinYear);
  for (int64_t n = first + 1; n <= last; ++n) {
    int32_t y, m, d;
    date::civil_from_days(n, &y, &m, &d);
    bool next_day = y == py && m == pm && d == pd + 1;
    bool next_month = y == py && m == pm + 1 && d == 1 && pd == date::days_in_month(py, pm);
    bool next_year = y == py + 1 && m == 1 && d == 1 && pm == 12 && pd == 31;
    ASSERT_TRUE(next_day || next_month || next_year) << n << ": " << y << "-" << m << "-" << d;
    ASSERT_EQ(date::to_days(y, m, d), n);
    py = y, pm = m, pd = d;
  }
  // Day 0 is 1-Mar of year 0, so 29-Feb-0000 is day -1.
  EXPECT_EQ(date::to_days(0, 3, 1), 0);
  EXPECT_EQ(date::to_days(0, 2, 29), -1);  // year 0 is a leap year
  EXPECT_EQ(date::weekday_of_days(date::to_days(2000, 1, 1)), 6);
  int64_t before_year_zero = date::to_days(-1, 12, 31);
  // Seven thousand days later the weekday is the same, so weekdays repeat every seven days below
  // day 0 too.
  EXPECT_EQ(date::weekday_of_days(before_year_zero + 7 * 1000), date::weekday_of_days(before_year_zero));
}

TEST_F(DateTest, Normalize) {
  struct Case {
    double seconds;
    uint32_t zone;
    int64_t days;
    double after;
  } cases[] = {
      {90000, 0, 11, 3600},
      {86400, 0, 11, 0},
      {-1, 0, 9, 86399},
      {-90000, 0, 8, 82800},
      {-1800, 4, 10, -1800},         // +01:00: local 0:30
      {84600, 4, 11, -1800},         // +01:00: local 24:30
      {84600, 0x40 | 4, 10, 84600},  // -01:00: local 22:30
      {-3600, 0x40 | 4, 9, 82800},   // -01:00: local -2:00
  };
  for (const auto& c : cases) {
    double s = c.seconds;
    // normalize moves whole days out of the seconds into the day count, and the zone picks the day
    // by local time. For example 90000 s on day 10 is day 11 with 3600 s left. Under the case
    // comments' +01:00 (zone 4), 84600 s is local 24:30, so it becomes day 11 with -1800 s, and
    // the seconds can go negative.
    EXPECT_EQ(date::normalize(10, &s, c.zone), c.days) << c.seconds << " zone " << c.zone;
    EXPECT_EQ(s, c.after) << c.seconds << " zone " << c.zone;
  }
  double inf = INFINITY;
  // Infinite seconds cannot be normalised and raise type-limit.
  EXPECT_EQ(error_of([&] { date::normalize(0, &inf, 0); }), Err::script_type_limit);
}

TEST_F(DateTest, Fields) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"d: 1-Jan-2000 d/weekday", "6"},
      {"d: 31-Dec-2000 d/yearday", "366"},
      {"d: 31-Dec-2000 d/julian", "366"},
      {"d: 1-Jan-2021 d/isoweek", "53"},
      {"d: 1-Jan-2022 d/isoweek", "52"},
      {"d: 1-Jan-2016 d/isoweek", "53"},  // a Friday after a leap year
      {"d: 31-Dec-2024 d/isoweek", "1"},
      {"d: 4-Jan-2021 d/isoweek", "1"},
      {"d: 28-Dec-2020 d/isoweek", "53"},
      {"d: 1-Jan-2022 d/week", "1"},
      {"d: 2-Jan-2022 d/week", "2"},
      {"d: 31-Dec-2022 d/week", "53"},
      {"d: 1-Jan-2000/10:30:15.5+05:45 d/date", "1-Jan-2000"},
      {"d: 1-Jan-2000/10:30:15.5+05:45 d/time", "10:30:15.5"},
      {"d: 1-Jan-2000/10:30:15.5+05:45 d/hour", "10"},
      {"d: 1-Jan-2000/10:30:15.5+05:45 d/minute", "30"},
      {"d: 1-Jan-2000/10:30:15.5+05:45 d/second", "15.5"},
      {"d: 1-Jan-2000/10:30:15.5+05:45 d/zone", "5:45:00"},
      {"d: 1-Jan-2000/10:30-05:00 d/timezone", "-5:00:00"},
      {"d: 1-Jan-2000/10:30:15.5+05:45 d/year", "2000"},
      {"d: 1-Jan-2000/10:30:15.5+05:45 d/month", "1"},
      {"d: 1-Jan-2000/10:30:15.5+05:45 d/day", "1"},
      {"d: 1-Jan-2000 d/time", "none"},
      {"d: 1-Jan-2000 d/zone", "none"},
      {"d: 1-Jan-2000 d/hour", "0"},
      {"d: 5-Jan-2000 d/3", "1"},
      {"d: 5-Jan-2000 d/14", "1"},
      {"pick 5-Jan-2000 2", "2000"},
      {"pick 5-Jan-2000 'weekday", "3"},
      {"pick 1-Mar--1 'weekday", "1"},  // weekdays stay 1-7 before year 0
  };
  // A date without a time reads none for time and zone but 0 for hour; a date may fall in ISO week
  // 53 of the year before or week 1 of the year after.
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
  EXPECT_EQ(eval_error("pick 1-Jan-2000 15"), Err::script_out_of_range);
  EXPECT_EQ(eval_error("pick 1-Jan-2000 'foo"), Err::script_out_of_range);
  EXPECT_EQ(eval_error("d: 1-Jan-2000 d/foo"), Err::script_invalid_path);
  // Index 15 and an unknown word are out of range for pick; an unknown field or index 0 in a path
  // is an invalid path.
  EXPECT_EQ(eval_error("d: 1-Jan-2000 d/0"), Err::script_invalid_path);
}

TEST_F(DateTest, SetFields) {
  struct Case {
    const char* date;
    const char* element;
    const char* value;
    const char* result;
  } cases[] = {
      {"15-Jan-2000", "'month", "13", "15-Jan-2001"},
      {"15-Jan-2000", "'month", "0", "15-Dec-1999"},
      {"15-Jan-2000", "'month", "-11", "15-Jan-1999"},
      {"31-Jan-2000", "'month", "2", "2-Mar-2000"},
      {"15-Mar-2000", "'day", "0", "29-Feb-2000"},
      {"15-Mar-2000", "'day", "32", "1-Apr-2000"},
      {"29-Feb-2000", "'year", "2001", "1-Mar-2001"},
      {"5-Jan-2000", "'weekday", "1", "3-Jan-2000"},
      {"5-Jan-2000", "'weekday", "7", "9-Jan-2000"},
      {"5-Jan-2000", "'yearday", "60", "29-Feb-2000"},
      {"5-Jan-2000", "'julian", "367", "1-Jan-2001"},
      {"5-Jan-2022", "'week", "2", "2-Jan-2022"},
      {"5-Jan-2022", "'week", "0", "1-Jan-2022"},
      {"5-Jun-2021", "'isoweek", "1", "4-Jan-2021"},
      {"5-Jun-2021", "3", "7", "5-Jul-2021"},
      {"5-Jun-2021/10:00+02:00", "'date", "1-Jan-1999", "1-Jan-1999"},
      {"5-Jun-2021/10:00+02:00", "'date", "1-Jan-1999/5:00", "1-Jan-1999/10:00:00+02:00"},
      {"5-Jun-2021/10:00+02:00", "'time", "none", "5-Jun-2021"},
      {"5-Jun-2021/10:00+02:00", "'time", "23:30", "5-Jun-2021/23:30:00+02:00"},
      {"5-Jun-2021/10:00+02:00", "'time", "25:00", "6-Jun-2021/1:00:00+02:00"},
      {"5-Jun-2021", "'time", "-1:00", "4-Jun-2021/23:00:00"},
      {"5-Jun-2021/10:00+02:00", "'zone", "-5", "5-Jun-2021/10:00:00-05:00"},
      {"5-Jun-2021/10:00+02:00", "'zone", "5:45", "5-Jun-2021/10:00:00+05:45"},
      {"5-Jun-2021/10:00+02:00", "'zone", "-0:30", "5-Jun-2021/10:00:00-00:30"},
      {"5-Jun-2021/10:00+02:00", "'timezone", "0", "5-Jun-2021/8:00:00"},
      {"5-Jun-2021/1:00+02:00", "'timezone", "-3", "4-Jun-2021/20:00:00-03:00"},
      {"5-Jun-2021", "'zone", "3", "5-Jun-2021/0:00:00+03:00"},
      {"5-Jun-2021/10:00+02:00", "'hour", "23", "5-Jun-2021/23:00:00+02:00"},
      {"5-Jun-2021/10:00+02:00", "'hour", "25", "6-Jun-2021/1:00:00+02:00"},
      // The time fields act on the local time, whatever the zone.
      {"5-Jun-2021/10:00+05:45", "'hour", "11", "5-Jun-2021/11:00:00+05:45"},
      {"5-Jun-2021/10:00+05:45", "'minute", "30", "5-Jun-2021/10:30:00+05:45"},
      {"5-Jun-2021/0:30+01:00", "'minute", "45", "5-Jun-2021/0:45:00+01:00"},
      {"5-Jun-2021/10:00+02:00", "'second", "30.5", "5-Jun-2021/10:00:30.5+02:00"},
      {"5-Jun-2021", "'minute", "90", "5-Jun-2021/1:30:00"},
  };
  // Values past a field's range roll over into the next field. Month 13 of 2000 is January 2001,
  // month 0 is December of the year before, and 31-Jan with month 2 runs on to 2-Mar. Setting the
  // weekday moves within the date's own week: 5-Jan-2000, a Wednesday (3), goes to 3-Jan for 1.
  // Setting 'zone keeps the local time, while 'timezone keeps the instant: 1:00+02:00 is 23:00 UTC
  // on 4-Jun, which at -03:00 is 20:00.
  for (const auto& c : cases)
    EXPECT_EQ(set_field(c.date, c.element, c.value), c.result) << c.date << " " << c.element << " " << c.value;

  struct Refusal {
    const char* date;
    const char* element;
    const char* value;
    Err error;
  } refusals[] = {
      {"5-Jun-2021", "'year", "2000.5", Err::script_invalid_arg},
      {"5-Jun-2021", "'month", "\"1\"", Err::script_invalid_arg},
      {"5-Jun-2021", "'date", "5", Err::script_invalid_arg},
      {"5-Jun-2021", "'time", "5", Err::script_invalid_arg},
      {"5-Jun-2021", "'zone", "1.5", Err::script_invalid_arg},
      {"5-Jun-2021", "'zone", "20", Err::script_out_of_range},
      {"5-Jun-2021", "'zone", "-16", Err::script_out_of_range},
      {"5-Jun-2021", "'timezone", "16:00", Err::script_out_of_range},
      {"5-Jun-2021", "'zone", "5:10", Err::script_out_of_range},
      {"5-Jun-2021", "'hour", "1.5", Err::script_invalid_arg},
      {"5-Jun-2021", "'foo", "1", Err::script_invalid_path},
      {"5-Jun-2021", "'year", "20000", Err::script_type_limit},
  };
  // A zone of 20, -16 or 16:00 is refused, as is 5:10, though 5:45 and -0:30 are accepted. A year
  // of 20000 is beyond what a date can hold.
  for (const auto& c : refusals)
    EXPECT_EQ(set_error(c.date, c.element, c.value), c.error) << c.date << " " << c.element << " " << c.value;
}

// A refused value leaves the date as it was.
TEST_F(DateTest, FailedSetKeepsTheDate) {
  Cell d = *eval("5-Jun-2021/10:00+02:00");
  Cell before = d;
  Cell e = word::load("zone");
  Cell v = cells::make_integer(99);
  // Same call as set_field, kept on the unchanged original so d can be compared afterwards.
  auto step = datatype::action<A_eval_path>(T_date);
  EXPECT_EQ(error_of([&] { step(&d, &e, &v, nullptr, nullptr, nullptr, 0, false, false, true, false); }),
            Err::script_out_of_range);
  EXPECT_EQ(mold(d), mold(before));
  // The packed fields are compared as well, not only the text.
  EXPECT_EQ(d.data2, before.data2);
}

TEST_F(DateTest, MakeAndTo) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"make date! [1 2 2000]", "1-Feb-2000"},
      {"make date! [2000 2 1]", "1-Feb-2000"},
      {"make date! [1 1 2000 10:00 1]", "1-Jan-2000/10:00:00+01:00"},
      {"make date! [1 1 2000 10:00 -5 30]", "1-Jan-2000/10:00:00-05:30"},
      {"make date! [1 1 2000 10:00 -5:30]", "1-Jan-2000/10:00:00-05:30"},
      {"make date! [1 1 2000 10]", "1-Jan-2000/10:00:00"},
      {"make date! [1 1 2000 10 20 30.5 2]", "1-Jan-2000/10:20:30.5+02:00"},
      {"make date! [1 1 2000 10 20 30 2:00]", "1-Jan-2000/10:20:30+02:00"},
      {"make date! [1 1 2000 0:00]", "1-Jan-2000/0:00:00"},
      {"make date! [1 1 2000 10:00 1 0 99]", "1-Jan-2000/10:00:00+01:00"},  // reading ends after the zone
      {"make date! [1 1 2000 10:00 1:00 1]", "1-Jan-2000/10:00:00+01:00"},
      {"make date! 1-Jan-2000", "1-Jan-2000"},
      {"to date! [31 2 2000]", "2-Mar-2000"},
      {"to date! [32 1 2000]", "1-Feb-2000"},
      {"to date! [1 13 2000]", "1-Jan-2001"},
      {"to date! [1 1 2000 25 0]", "2-Jan-2000/1:00:00"},
      {"to date! 0", "1-Jan-1970/0:00:00"},
      {"to date! -1", "31-Dec-1969/23:59:59"},
      {"to date! 2147483647", "19-Jan-2038/3:14:07"},
      {"to date! -2147483648", "13-Dec-1901/20:45:52"},
  };
  // make takes day, month and year in either order, then optional time, zone hours and zone
  // minutes; items after the zone are not read. to rolls an overflowing day, month or hour on, as
  // 31-Feb becoming 2-Mar shows. An integer is taken as seconds from 1-Jan-1970 UTC.
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
  EXPECT_EQ(eval_mold("d: make date! [1 1 2000 10:00 1] d/time"), "10:00:00");
  // The stored seconds are UTC: 10:00 at +01:00 is 9 hours.
  EXPECT_EQ(cell_float(*eval("make date! [1 1 2000 10:00 1]")), 9 * 3600.0);

  // make refuses a field out of range, such as 31-Feb, month 13, day 0, hour 24 or minute 60,
  // where to would roll it over. Zone minutes of 10 are refused, and make takes no bare integer.
  for (const char* bad : {"make date! [31 2 2000]", "make date! [1 13 2000]", "make date! [0 1 2000]",
                          "make date! [1 1 2000 24 0]", "make date! [1 1 2000 10 60]", "make date! [1 1 2000 25:00]",
                          "make date! [1 1 2000 -1:00]", "make date! [1 2]", "make date! []",
                          "make date! [1.5 1 2000]", "make date! [1 1 2000 \"x\"]",
                          "make date! [1 1 2000 10:00 16]", "make date! [1 1 2000 10:00 1 10]",
                          "to date! [1 1 2000 10:00 20]", "make date! 0", "to date! \"1-Jan-2000\"", "to date! 1.5"})
    EXPECT_EQ(eval_error(bad), Err::script_bad_to_arg) << bad;
}

TEST_F(DateTest, Arithmetic) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"29-Feb-2000 + 365", "28-Feb-2001"},
      {"1-Mar-2000 - 1", "29-Feb-2000"},
      {"1-Jan-1900 - 1", "31-Dec-1899"},
      {"1-Mar-0000 - 1", "29-Feb-0000"},
      {"1-Jan-2000/10:00 + 1", "2-Jan-2000/10:00:00"},
      {"1-Jan-2000 + 1:30", "1-Jan-2000/1:30:00"},
      {"1-Jan-2000/23:00+02:00 + 2:00", "2-Jan-2000/1:00:00+02:00"},
      {"1-Jan-2000/1:00 - 2:00", "31-Dec-1999/23:00:00"},
      {"10 + 1-Jan-2000", "11-Jan-2000"},
      {"1:00 + 1-Jan-2000", "1-Jan-2000/1:00:00"},
      {"2-Jan-2000/1:00 - 1-Jan-2000/23:00", "0"},
      {"1-Jan-2001 - 1-Jan-2000", "366"},
      {"1-Jan-2000 - 1-Jan-2001", "-366"},
      {"difference 2-Jan-2000 1-Jan-2000/12:00", "12:00:00"},
      {"difference 1-Jan-2000/1:00+01:00 1-Jan-2000/0:00", "0:00:00"},
  };
  // An integer adds days and a time adds time that can roll into the next day. Subtracting dates
  // counts whole days: 23:00 to 1:00 the next day is 0, a year from 2000 is 366. difference
  // answers a time, 0:00:00 for one instant in two zones.
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
  struct Refusal {
    const char* source;
    Err error;
  } refusals[] = {
      {"1-Jan-2000 + 1-Jan-2000", Err::script_not_related},
      {"1-Jan-2000 + 1.5", Err::script_invalid_type},
      {"1-Jan-2000 - 10%", Err::script_invalid_type},
      {"1 - 1-Jan-2000", Err::script_not_related},
      {"1:00 - 1-Jan-2000", Err::script_not_related},
      {"(to date! [31 12 16383]) + 1", Err::script_type_limit},
      {"1-Jan-2000 + 2147483647", Err::script_type_limit},
      {"1-Jan-2000 + 1.#INF", Err::script_invalid_type},
  };
  // Two dates cannot be added, and a number or time cannot have a date subtracted from it. A
  // result past the last year, or 2147483647 days added, raises type-limit.
  for (const auto& c : refusals) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

// The epoch count is 64-bit inside: dates after 2038 convert, and counts
// beyond the integer range raise type-limit instead of wrapping.
TEST_F(DateTest, Epoch) {
  struct Case {
    const char* date;
    bool fits;
    int32_t seconds;
  } cases[] = {
      {"1-Jan-1970/0:00", true, 0},
      {"1-Jan-1970", true, 0},
      {"19-Jan-2038/3:14:07", true, INT32_MAX},
      {"19-Jan-2038/3:14:08", false, 0},
      {"1-Jan-2100", false, 0},
      {"13-Dec-1901/20:45:52", true, INT32_MIN},
      {"13-Dec-1901/20:45:51", false, 0},
      {"1-Jan-1970/1:00+01:00", true, 0},
      {"1-Jan-1970/0:00:00.7+01:00", true, -3599},  // nearest second, not truncated
      {"31-Dec-1969/23:59:59.4", true, -1},
      {"31-Dec-1969/23:59:59.6", true, 0},
  };
  for (const auto& c : cases) {
    // to_epoch answers false when the count does not fit in int32_t; out is read only when it
    // fits.
    int32_t out = 0;
    EXPECT_EQ(date::to_epoch(*eval(c.date), &out), c.fits) << c.date;
    if (c.fits) {
      // Seconds round to the nearest. 0:00:00.7 at +01:00 is 23:00:00.7 UTC the day before,
      // -3599.3 s, giving -3599. 23:59:59.4 is -0.6 s, giving -1; .6 is -0.4 s, giving 0.
      EXPECT_EQ(out, c.seconds) << c.date;
    }
  }
  EXPECT_EQ(eval_mold("to integer! 1-Jan-2038"), "2145916800");
  EXPECT_EQ(eval_error("to integer! 1-Jan-2100"), Err::script_type_limit);
}

TEST_F(DateTest, Compare) {
  struct Case {
    const char* source;
    bool result;
  } cases[] = {
      {"equal? 1-Jan-2000 1-Jan-2000/0:00", true},
      {"equal? 1-Jan-2000/10:00+01:00 1-Jan-2000/9:00", true},
      {"strict-equal? 1-Jan-2000/10:00+01:00 1-Jan-2000/9:00", true},
      {"lesser? 1-Jan-2000 2-Jan-2000", true},
      {"lesser? 1-Jan-2000/10:00 1-Jan-2000/11:00", true},
      {"lesser? 31-Dec-1999 1-Jan-2000", true},
      {"lesser? 1-Jan--5 1-Jan-5", true},
      {"equal? 1-Jan-2000 1", false},
      // The same instant on different local dates compares unequal, and
      // the local date orders first.
      {"equal? 1-Jan-2000/1:00+02:00 31-Dec-1999/23:00", false},
      {"greater? 1-Jan-2000/1:00+02:00 31-Dec-1999/23:00", true},
      {"lesser? 1-Jan-2000/23:00-05:00 2-Jan-2000/1:00", true},
  };
  // A date without a time equals the same date at midnight, and equality compares the instant
  // across zones. Yet the same instant on different local dates is unequal and orders by local
  // date.
  for (const auto& c : cases) EXPECT_EQ(truth(c.source), c.result) << c.source;
  EXPECT_EQ(eval_error("lesser? 1-Jan-2000 1"), Err::script_invalid_compare);
  // The date without a time sorts before the same date at 10:00.
  EXPECT_EQ(eval_mold("sort [3-Jan-2000 1-Jan-2000/10:00 1-Jan-2000 2-Jan-1999]"),
            "[2-Jan-1999 1-Jan-2000 1-Jan-2000/10:00:00 3-Jan-2000]");
}

TEST_F(DateTest, Forms) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"1-Jan-2000/10:00+01:00", "1-Jan-2000/10:00:00+01:00"},
      {"15-Mar-2020", "15-Mar-2020"},
      {"5-Jun-0005", "5-Jun-0005"},
      {"5-Jun-99", "5-Jun-1999"},
      {"1-Dec--44", "1/Dec/-44"},
      {"1-Jan-2000/10:00-09:30", "1-Jan-2000/10:00:00-09:30"},
      {"1-Jan-2000/10:00:00.25+00:00", "1-Jan-2000/10:00:00.25"},
      {"2020-W01-3", "1-Jan-2020"},
      {"2020-W60", "15-Feb-2021"},
      {"2020-032", "1-Feb-2020"},
      {"2020-400", "3-Feb-2021"},
  };
  // A two-digit year 99 reads as 1999, negative years mold with slashes, and a +00:00 zone is left
  // out. Week and day-of-year forms roll past the end of their year: week 60 of 2020 is in
  // February 2021, day 400 is 3-Feb-2021.
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
  EXPECT_EQ(form(*eval("1-Jan-2000/10:00+01:00")), "1-Jan-2000/10:00:00+01:00");

  // Molded dates load back as the same value.
  for (const char* text : {"1/Dec/-44", "1-Jan-2000/10:00:00.25-09:30", "29-Feb-0000/23:59:59+14:45"}) {
    Cell v = *eval(text);
    Cell again = *eval(mold(v));
    EXPECT_EQ(mold(again), text);
    // The packed data1 must match too, so the text round trip loses nothing.
    EXPECT_EQ(again.data1, v.data1) << text;
  }

  // Month names come from the months block; a non-string entry is refused.
  Cell* months = date::month_names();
  Cell* first = reinterpret_cast<Cell*>(memory::buffer_of(series_node(*months))->head_ptr());
  Cell saved = *first;
  *first = cells::make_integer(1);
  EXPECT_EQ(error_of([&] { mold(*eval("1-Jan-2000")); }), Err::script_invalid_months);
  EXPECT_EQ(mold(*eval("1-Feb-2000")), "1-Feb-2000");
  // The first entry is put back so later tests see the usual month names.
  first = reinterpret_cast<Cell*>(memory::buffer_of(series_node(*months))->head_ptr());
  *first = saved;
}

TEST_F(DateTest, Random) {
  for (int i = 0; i < 100; ++i) {
    Cell r = *eval("random 1-Jan-2000/10:00");
    ASSERT_EQ(type_of(r), T_date);
    // A random date from a date without a time comes before that date.
    EXPECT_TRUE(truth("lesser? random 1-Jan-2000 1-Jan-2000"));
    // Adds the zone offset to the stored UTC seconds to get local time, which must fall within one
    // day.
    double local = date::seconds_of(r) + date::zone_offset(date::zone_of(date::packed_of(r)));
    EXPECT_GE(local, 0);
    EXPECT_LT(local, 86400);
    EXPECT_TRUE(date::has_time(date::packed_of(r)));
  }
  // The same seed gives the same random date.
  eval("random/seed 1-Jan-2000/1:00");
  std::string a = eval_mold("random 1-Jan-2000");
  eval("random/seed 1-Jan-2000/1:00");
  EXPECT_EQ(eval_mold("random 1-Jan-2000"), a);
}

// File times and the lexer's fields go through the field constructors.
TEST_F(DateTest, Constructors) {
  Cell c;
  // The arguments after the date are seconds, zone hours, zone minutes and whether there is a
  // time. 1 and 0 give +01:00; 0 and -30 give -00:30.
  date::init_cell(&c, 2000, 1, 1, 36000, 1, 0, true);
  EXPECT_EQ(mold(c), "1-Jan-2000/10:00:00+01:00");
  date::init_cell(&c, 2000, 1, 1, 36000, 0, -30, true);
  EXPECT_EQ(mold(c), "1-Jan-2000/10:00:00-00:30");
  // Without a time, the seconds and zone given are dropped: seconds_of answers 0 and the mold
  // shows no zone.
  date::init_cell(&c, 2000, 1, 1, 36000, 5, 0, false);
  EXPECT_EQ(mold(c), "1-Jan-2000");
  EXPECT_EQ(date::seconds_of(c), 0);
  // The last argument counts nanoseconds, so 500000000 is half a second.
  date::init_cell_hms(&c, 2021, 6, 5, 13, 14, 15, 500000000);
  EXPECT_EQ(mold(c), "5-Jun-2021/13:14:15.5");
  // Zone hours of 16 are refused with out-of-range.
  EXPECT_EQ(error_of([&] { date::init_cell(&c, 2000, 1, 1, 0, 16, 0, true); }), Err::script_out_of_range);
  // push rebuilds a date from its packed fields and seconds, giving the same value.
  Cell* pushed = date::push(date::packed_of(c), date::seconds_of(c));
  EXPECT_EQ(mold(*pushed), "5-Jun-2021/13:14:15.5");
}
