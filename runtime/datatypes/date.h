// date!: a calendar date in the proleptic Gregorian calendar, with an
// optional time of day and an optional time zone in quarter hours.
//
// A date! cell: the header; word 1 the packed date; words 2-3 the seconds
// as a double. The packed date, field by field:
//   bits 17-31  year, signed (an arithmetic shift right by 17 reads it)
//   bit  16     a time of day goes with the date
//   bits 12-15  month 1-12
//   bits 7-11   day 1-31
//   bit  6      zone sign (1 = west of UTC)
//   bits 2-5    zone hours 0-15
//   bits 0-1    zone quarter hours 0-3
// The seconds are UTC seconds of the stored day: local time = seconds +
// zone offset. After every change the value is normalised so that the
// local time lies in [0, 86400) and the fields hold the local date; the
// UTC seconds may therefore be negative or pass 86400 by up to the zone
// offset. Without a time the seconds are 0. Years outside the 15-bit field
// (-16384 .. 16383) raise script/type-limit instead of wrapping.
//
// Day numbers count days from 1 March of year 0 (day 0), with floor
// division, so that they run on without a gap before that day as well.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::date {

inline constexpr uint32_t kTimeBit = 1u << 16;
inline constexpr uint32_t kZoneMask = 0x7F;
inline constexpr uint32_t kZoneSign = 0x40;
inline constexpr int32_t kMinYear = -16384;
inline constexpr int32_t kMaxYear = 16383;
inline constexpr double kSecondsPerDay = 86400.0;

inline int32_t year_of(uint32_t packed) { return static_cast<int32_t>(packed) >> 17; }
inline int month_of(uint32_t packed) { return static_cast<int>((packed >> 12) & 0xF); }
inline int day_of(uint32_t packed) { return static_cast<int>((packed >> 7) & 0x1F); }
inline bool has_time(uint32_t packed) { return (packed & kTimeBit) != 0; }
inline uint32_t zone_of(uint32_t packed) { return packed & kZoneMask; }
inline uint32_t packed_of(const Cell& c) { return c.data1; }
inline double seconds_of(const Cell& c) { return cell_float(c); }

// The zone offset in seconds, negative west of UTC.
int32_t zone_offset(uint32_t zone);
// The zone bits of an offset of [negative] [hours] and [minutes]; answers
// false for more than 15 hours or minutes that are not 0, 15, 30 or 45.
bool zone_bits(bool negative, int32_t hours, int32_t minutes, uint32_t* out);

bool leap_year(int32_t year);
int days_in_month(int32_t year, int month);
// The day number of (year, month, day); the month must be 1-12, the day
// may run past the month's end or below 1.
int64_t to_days(int64_t year, int64_t month, int64_t day);
int64_t days_of(uint32_t packed);
// The calendar date of a day number.
void civil_from_days(int64_t days, int32_t* year, int32_t* month, int32_t* day);
// The packed date of a day number with [zone] and the time bit; a year
// outside the field raises script/type-limit.
uint32_t from_days(int64_t days, uint32_t zone, bool time);
// Moves whole days between [days] and [*seconds] until the local time
// (seconds + the zone offset) lies in [0, 86400); answers the new day
// number. Seconds that are not finite or out of all reach raise
// script/type-limit.
int64_t normalize(int64_t days, double* seconds, uint32_t zone);
// The day number of the Monday of ISO week 1 of [year]; [*jan1_weekday]
// gets the weekday of 1 January (1 = Monday ... 7 = Sunday).
int64_t iso_week_start(int32_t year, int* jan1_weekday);
// 1 = Monday ... 7 = Sunday.
int weekday_of_days(int64_t days);

// A date from its day number, its local seconds (ignored without a time)
// and its zone bits: the seconds are kept in UTC, normalised.
Cell make(int64_t days, bool time, double local_seconds, uint32_t zone);

// Constructors from raw parts (the Kivbin reader): the packed word and
// the stored seconds as they are.
Cell* push(uint32_t packed, double seconds);
Cell* add_to_block(const Cell* block, uint32_t packed, double seconds);
// A date from its fields: with [time] the given local seconds are
// converted to UTC by the zone; the zone of [zone_hours] and
// [zone_minutes] (negative hours, or zero hours with negative minutes,
// give a zone west of UTC).
Cell* init_cell(Cell* cell, int32_t year, int month, int day, double seconds, int32_t zone_hours,
                int32_t zone_minutes, bool time);
// A date with a time and no zone (file times).
Cell* init_cell_hms(Cell* cell, int32_t year, int month, int day, int32_t hours, int32_t minutes, int32_t seconds,
                    int32_t nanoseconds);

// Seconds since 1 January 1970 UTC, rounded to the nearest second;
// false when the count does not fit 32 bits.
bool to_epoch(const Cell& date, int32_t* out);

// The month names forms read (system/locale/months): a block of twelve
// strings, made on first use; the library can hand it out and replace its
// entries.
Cell* month_names();

// add and subtract on the current frame's two arguments, the first a
// date!: an integer! counts days, a time! moves the time of day, a date!
// subtracted gives the days between. The result replaces the first
// argument.
Cell* do_math(int op);

}  // namespace kiv::date
