/*
 * Feeds tables of texts to the date parser and the RFC 3339 timestamp parser, and compares both
 * the verdict and the parts that were read. Each parser answers the refusals tested here with one
 * fixed text of its own, whatever was wrong with the input. An accepted time keeps its date, hour
 * and minute as written, with the offset beside them; the result is not converted to UTC.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/date.h"

namespace {

TEST(Date, ReadsOnlyRealDatesInTheStrictForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Width and position count as well as the numbers: a part that is a digit short or long is
  // refused, and so is a space before or after the date.
  const Case cases[] = {
      {"2024-01-05", true},
      {"2024-02-29", true},   // leap year
      {"2000-02-29", true},   // divisible by 400
      {"1900-02-29", false},  // divisible by 100 only
      {"2023-02-29", false},
      {"2024-02-30", false},
      {"2024-04-31", false},
      {"2024-12-31", true},
      {"0000-02-29", true},  // year 0 is a leap year in the proleptic calendar
      {"9999-12-31", true},
      {"2024-13-01", false},
      {"2024-00-10", false},
      {"2024-01-00", false},
      {"2024-01-32", false},
      {"2024-1-05", false},
      {"2024-01-5", false},
      {"24-01-05", false},
      {"+2024-01-05", false},
      {"02024-01-05", false},
      {"2024/01/05", false},
      {"20240105", false},
      {"2024-01-05 ", false},
      {" 2024-01-05", false},
      {"2024-01-05T00:00:00Z", false},
      {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94-01-05", false},  // full-width digits
      {"", false},
  };
  for (const Case& c : cases) {
    auto d = base::parse_date(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (!d) {
      EXPECT_EQ(d.error(), "日期必须为 YYYY-MM-DD 或 RFC3339") << c.text;
    }
  }
  // The table checks only the verdict; this shows that the parts land in the right fields.
  auto d = base::parse_date("2024-02-29");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->year, 2024);
  EXPECT_EQ(d->month, 2);
  EXPECT_EQ(d->day, 29);
}

TEST(Rfc3339, AcceptsTheRfcForms) {
  struct Case {
    const char* text;
    // Runs to 60, not 59, because a leap second is kept as written.
    int second;
    // The fraction scaled to nine digits: .5 is 500000000 and .000001 is 1000.
    std::uint32_t nanosecond;
    // Minutes east of UTC, with the sign covering both parts: -05:30 is -(5 * 60 + 30) = -330.
    int offset_minutes;
  };
  // Whether a second of 60 is allowed is decided in UTC, not by the local clock: 18:29 at -05:30
  // is 18:29 + 5:30 = 23:59 UTC, where a leap second can fall.
  const Case cases[] = {
      {"2024-01-05T10:20:30Z", 30, 0, 0},
      {"2024-01-05T10:20:30+08:00", 30, 0, 480},
      {"2024-01-05T10:20:30-05:30", 30, 0, -330},
      {"2024-01-05T10:20:30-00:00", 30, 0, 0},
      {"2024-01-05T10:20:30+00:00", 30, 0, 0},
      {"2024-01-05t10:20:30z", 30, 0, 0},
      {"2024-01-05 10:20:30Z", 30, 0, 0},
      {"2024-01-05T10:20:30.5Z", 30, 500000000, 0},
      {"2024-01-05T10:20:30.000001+01:00", 30, 1000, 60},
      {"2024-01-05T10:20:30.123456789Z", 30, 123456789, 0},
      {"2024-01-05T10:20:30.1234567899999Z", 30, 123456789, 0},  // digits past nanoseconds are cut
      {"2024-02-29T23:59:59.999Z", 59, 999000000, 0},
      {"2016-12-31T23:59:60Z", 60, 0, 0},
      {"2017-01-01T07:59:60+08:00", 60, 0, 480},  // 23:59:60 UTC
      {"2016-12-31T18:29:60-05:30", 60, 0, -330},
      {"0000-01-01T00:00:00Z", 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto t = base::parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->second, c.second) << c.text;
    EXPECT_EQ(t->nanosecond, c.nanosecond) << c.text;
    EXPECT_EQ(t->offset_minutes, c.offset_minutes) << c.text;
  }
  // The parts all differ, so two fields read in the wrong order cannot pass unnoticed.
  auto t = base::parse_rfc3339("2024-03-07T08:09:10+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->date.year, 2024);
  EXPECT_EQ(t->date.month, 3);
  EXPECT_EQ(t->date.day, 7);
  EXPECT_EQ(t->hour, 8);
  EXPECT_EQ(t->minute, 9);
}

TEST(Rfc3339, RefusesEverythingElse) {
  // Ranges are checked as well as the shape: hour 24, minute 60, second 61, offsets of 24 hours or
  // 60 minutes and the 30th of February fail in otherwise well-formed texts.
  const char* cases[] = {
      "2024-01-05T10:20:30",         // no offset
      "2024-01-05T10:20Z",           // no seconds
      "2024-01-05",                  // a date alone
      "2024-01-05T24:00:00Z",
      "2024-01-05T10:60:00Z",
      "2024-01-05T10:20:61Z",
      "2024-01-05T10:20:60Z",        // no leap second can fall here
      "2016-12-31T23:59:60+01:00",   // 22:59:60 UTC
      "2024-01-05T10:20:30.Z",
      "2024-01-05T10:20:30,5Z",
      "2024-01-05T10:20:30+0800",
      "2024-01-05T10:20:30+08",
      "2024-01-05T10:20:30+8:00",
      "2024-01-05T10:20:30+24:00",
      "2024-01-05T10:20:30+08:60",
      "2024-01-05T10:20:30UTC",
      "2024-01-05T10:20:30Z ",
      " 2024-01-05T10:20:30Z",
      "2024-01-05T10:20:30ZZ",
      "2024-01-05T10:20:30+08:00Z",
      "2024-01-05_10:20:30Z",
      "2024-01-05TT10:20:30Z",
      "2024-01-05T1:20:30Z",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-1-05T10:20:30Z",
      "+2024-01-05T10:20:30Z",
      "",
  };
  for (const char* text : cases) {
    auto t = base::parse_rfc3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error(), "无效时间戳") << text;
  }
}

}  // namespace
