// Holding an event's due date to its stated precision.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace capture {

inline constexpr std::string_view msg_wrong_precision = "事件日期必须保留正确精度";

// "day": YYYY-MM-DD; "month": YYYY-MM naming a real month; "year": four ASCII
// digits; "unknown": the empty text. A date of the wrong length for its
// precision, or any other precision, fails with "事件日期必须保留正确精度"; a
// date of the right length that is no real date with
// "日期必须为 YYYY-MM-DD 或 RFC3339". The date itself is never rewritten.
std::expected<void, std::string> event_date(std::string_view due_at, std::string_view precision);

}  // namespace capture
