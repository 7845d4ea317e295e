/*
 * Reads dates and date-times by byte position, without a general parser or locale. Both readers
 * share one step that checks the ten date bytes; the longer one then goes on through time,
 * optional fraction and offset with a moving position. A failure at any step ends the reading with
 * that reader's single message, so callers cannot tell which rule was broken. The leap second is
 * judged last, because it needs the offset.
 */
#include "base/date.h"

#include <optional>

namespace base {

namespace {

const std::string bad_date = "日期必须为 YYYY-MM-DD 或 RFC3339";
const std::string bad_timestamp = "无效时间戳";

// Exactly `width` ASCII digits at `pos`, as a number.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t width) {
  // The range is checked here, so callers may ask past the end; a success also proves that the
  // bytes before the field exist.
  if (pos + width > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// The date at the start of `s` (10 bytes), whatever follows.
std::optional<CalendarDate> date_prefix(std::string_view s) {
  auto year = digits(s, 0, 4);
  auto month = digits(s, 5, 2);
  auto day = digits(s, 8, 2);
  if (!year || !month || !day || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  return CalendarDate{*year, *month, *day};
}

}  // namespace

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

std::expected<CalendarDate, std::string> parse_date(std::string_view text) {
  if (text.size() != 10) return std::unexpected(bad_date);
  auto date = date_prefix(text);
  if (!date) return std::unexpected(bad_date);
  return *date;
}

std::expected<DateTime, std::string> parse_rfc3339(std::string_view s) {
  // full-date T hh:mm:ss [.frac] offset: at least 20 bytes ("...:ssZ").
  if (s.size() < 20) return std::unexpected(bad_timestamp);
  DateTime t;
  auto date = date_prefix(s);
  if (!date) return std::unexpected(bad_timestamp);
  t.date = *date;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::unexpected(bad_timestamp);
  auto hour = digits(s, 11, 2);
  auto minute = digits(s, 14, 2);
  auto second = digits(s, 17, 2);
  if (!hour || !minute || !second || s[13] != ':' || s[16] != ':') return std::unexpected(bad_timestamp);
  // Second 60 passes here in any minute and is tested again once the offset is read.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::unexpected(bad_timestamp);
  t.hour = *hour;
  t.minute = *minute;
  t.second = *second;

  std::size_t pos = 19;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Weight of the first digit: ".25" gives 200000000 + 50000000. After the ninth digit the
    // weight divides down to 0, so further digits are still checked but add nothing.
    std::uint32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      t.nanosecond += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::unexpected(bad_timestamp);
  }

  if (pos >= s.size()) return std::unexpected(bad_timestamp);
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return std::unexpected(bad_timestamp);
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(s, pos + 1, 2);
    auto om = digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || pos + 6 != s.size()) return std::unexpected(bad_timestamp);
    if (*oh > 23 || *om > 59) return std::unexpected(bad_timestamp);
    // The sign covers hours and minutes together: "-05:30" gives -330.
    t.offset_minutes = (s[pos] == '-' ? -1 : 1) * (*oh * 60 + *om);
  } else {
    return std::unexpected(bad_timestamp);
  }

  if (t.second == 60) {
    // Leap seconds are inserted only after 23:59:59 UTC.
    const int utc_minute = ((t.hour * 60 + t.minute - t.offset_minutes) % 1440 + 1440) % 1440;
    // "08:59:60+09:00" gives 539 - 540 = -1; adding a day before the second remainder turns it
    // into 1439, which is 23:59.
    if (utc_minute != 23 * 60 + 59) return std::unexpected(bad_timestamp);
  }
  return t;
}

}  // namespace base
