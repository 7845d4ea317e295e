// An event's due date held to its precision.
#include <gtest/gtest.h>

#include <string>

#include "capture/records/event_date.h"

namespace {

const std::string ok = "";
const std::string precision = "事件日期必须保留正确精度";
const std::string bad_date = "日期必须为 YYYY-MM-DD 或 RFC3339";

TEST(EventDate, ByPrecision) {
  struct Case {
    const char* name;
    std::string due;
    std::string precision;
    std::string expected;
  };
  const Case cases[] = {
      {"day", "2027-08-31", "day", ok},
      {"day, 29 February of a leap year", "2024-02-29", "day", ok},
      {"day, 29 February of another year", "2023-02-29", "day", bad_date},
      {"day, 30 February", "2024-02-30", "day", bad_date},
      {"day with slashes", "2027/08/31", "day", bad_date},
      {"day of ten bytes with a one-digit month", "2027-8-031", "day", bad_date},
      {"day as a date-time", "2027-08-31T00:00:00Z", "day", precision},
      {"day holding a month", "2027-08", "day", precision},
      {"day holding nothing", "", "day", precision},
      {"day of ten bytes with a full-width digit", "２-8-2027", "day", bad_date},
      {"month", "2027-08", "month", ok},
      {"month 13", "2027-13", "month", bad_date},
      {"month 00", "2027-00", "month", bad_date},
      {"month with a slash", "2027/08", "month", bad_date},
      {"month of six bytes", "2027-8", "month", precision},
      {"month holding a day", "2027-08-01", "month", precision},
      {"month holding a year", "2027", "month", precision},
      {"year", "2027", "year", ok},
      {"year 0000", "0000", "year", ok},
      {"year 9999", "9999", "year", ok},
      {"year with a letter", "202x", "year", precision},
      {"year with a sign", "-202", "year", precision},
      {"year of five digits", "20271", "year", precision},
      {"year of three digits", "202", "year", precision},
      {"year of full-width digits", "２０２７", "year", precision},
      {"year holding a month", "2027-08", "year", precision},
      {"unknown and empty", "", "unknown", ok},
      {"unknown with a date", "2027-08-31", "unknown", precision},
      {"unknown with a space", " ", "unknown", precision},
      {"precision Day", "2027-08-31", "Day", precision},
      {"precision UNKNOWN", "", "UNKNOWN", precision},
      {"empty precision", "", "", precision},
      {"precision week", "2027-W35", "week", precision},
  };
  for (const Case& c : cases) {
    auto r = capture::event_date(c.due, c.precision);
    EXPECT_EQ(r ? "" : r.error(), c.expected) << c.name;
  }
}

}  // namespace
