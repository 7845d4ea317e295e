/*
 * Checks a due date by length first and by calendar second: the precision word picks the exact
 * length, and a month or year is padded to its first day before it is parsed.
 */
#include "capture/records/event_date.h"

#include "base/date.h"
#include "domain/checks.h"

namespace capture {

namespace {

std::expected<void, std::string> calendar_or_timestamp(const std::string& text) {
  if (base::parse_date(text) || base::parse_rfc3339(text)) return {};
  return std::unexpected(std::string("日期必须为 YYYY-MM-DD 或 RFC3339"));
}

std::unexpected<std::string> wrong_precision() { return std::unexpected(std::string(msg_wrong_precision)); }

}  // namespace

std::expected<void, std::string> event_date(std::string_view due_at, std::string_view precision) {
  if (precision == "day") {
    // The check below also takes RFC 3339 timestamps, so this length test is what keeps them out
    // of day precision.
    if (due_at.size() != 10) return wrong_precision();
    return calendar_or_timestamp(std::string(due_at));
  }
  if (precision == "month") {
    if (due_at.size() != 7) return wrong_precision();
    // "2024-13" is parsed as "2024-13-01" and fails, since there is no month 13.
    return calendar_or_timestamp(std::string(due_at) + "-01");
  }
  if (precision == "year") {
    if (due_at.size() != 4) return wrong_precision();
    for (char c : due_at)
      if (c < '0' || c > '9') return wrong_precision();
    return domain::date(std::string(due_at) + "-01-01");
  }
  if (precision == "unknown") {
    if (!due_at.empty()) return wrong_precision();
    return {};
  }
  return wrong_precision();
}

}  // namespace capture
