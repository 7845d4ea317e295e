// Strict readers of calendar dates and RFC 3339 date-times.
//
// `parse_date` reads exactly YYYY-MM-DD: four-digit year, two-digit month
// and day, hyphens between, and only days that exist (the 29th of February
// only in leap years of the Gregorian calendar). `parse_rfc3339` reads
// exactly the RFC 3339 date-time: that date, a separator ("T", or as the RFC
// allows "t" or a space), hh:mm:ss with an optional fraction of any number of
// digits (kept to nanoseconds, further digits cut), and an offset that is
// "Z" (or "z") or ±hh:mm. A leap second (ss = 60) is accepted only where one
// can fall, at 23:59:60 UTC. Nothing else is accepted: no one-digit fields,
// no signs or extra digits in the year, no missing offset, no white space.
//
// Everything here is pure and may be called from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {

struct CalendarDate {
  int year = 0;  // 0 to 9999
  int month = 0;  // 1 to 12
  int day = 0;  // 1 to the length of the month
};

struct DateTime {
  CalendarDate date;
  int hour = 0;
  int minute = 0;
  int second = 0;  // 60 only for a leap second
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // local time minus UTC; "Z" and "-00:00" give 0
};

bool leap_year(int year);
// The number of days of `month` (1 to 12) in `year`.
int days_in_month(int year, int month);

// Reads YYYY-MM-DD; fails with "日期必须为 YYYY-MM-DD 或 RFC3339".
std::expected<CalendarDate, std::string> parse_date(std::string_view text);

// Reads an RFC 3339 date-time; fails with "无效时间戳".
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace base
