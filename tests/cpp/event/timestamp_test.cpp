/*
 * Checks parse_timestamp against two tables. The first table pairs each accepted text with the
 * Timestamp fields it must give: date, time, nanoseconds and the offset in seconds. The second
 * pairs each rejected text with the exact reason text of its error.
 */
#include <gtest/gtest.h>

#include "event/timestamp.h"

namespace lum {
namespace {

TEST(Timestamp, ParsesTheWrittenDateTimeAndOffset) {
  // Accepted variants include lowercase t and z, a space as the separator, and fractions longer
  // than nine digits, which are cut to nine (".1234567891234" gives 123456789). Second 60 is
  // accepted where the time is 23:59:60 UTC, so 01:59:60+02:00 passes. The offset "+23:59" is
  // 86340 seconds.
  const std::pair<const char*, Timestamp> cases[] = {
      {"2025-01-02T03:04:05Z", {2025, 1, 2, 3, 4, 5, 0, 0}},
      {"2025-01-02T03:04:05.123456789+02:00", {2025, 1, 2, 3, 4, 5, 123456789, 7200}},
      {"2025-01-02t03:04:05.5z", {2025, 1, 2, 3, 4, 5, 500000000, 0}},
      {"2025-01-02 03:04:05.0001-05:30", {2025, 1, 2, 3, 4, 5, 100000, -19800}},
      {"2025-01-02T03:04:05.1234567891234-00:00", {2025, 1, 2, 3, 4, 5, 123456789, 0}},
      {"2024-02-29T23:59:60Z", {2024, 2, 29, 23, 59, 60, 0, 0}},
      {"2024-12-31T23:59:60.5Z", {2024, 12, 31, 23, 59, 60, 500000000, 0}},
      {"2025-01-01T01:59:60+02:00", {2025, 1, 1, 1, 59, 60, 0, 7200}},
      {"0000-01-01T00:00:00+23:59", {0, 1, 1, 0, 0, 0, 0, 86340}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_timestamp(text);
    // The assert stops the case before *r is read from a failed result.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, want);
  }
}

TEST(Timestamp, ReportsWhyATextIsNotADateTime) {
  // "out of range" is for a field beyond its own bounds. "no possible date" is for fields that are
  // each in range but make no real moment, such as 2100-02-29 (2100 is no leap year) or
  // 23:59:60+01:00, which is 22:59:60 UTC.
  const std::pair<const char*, std::string_view> cases[] = {
      {"2025-01-02", "premature end of input"},
      {"", "premature end of input"},
      {"2025-01-02T03:04:05", "premature end of input"},
      {"2025-01-02T03:04:05.", "premature end of input"},
      {"2025-01-02T03:04:05+02", "premature end of input"},
      {"2025-01-02T03:04:05Zx", "trailing input"},
      {"2025-01-02T03:04:05+02:00 ", "trailing input"},
      {"2025/01/02T03:04:05Z", "input contains invalid characters"},
      {"2025-01-02X03:04:05Z", "input contains invalid characters"},
      {"2025-1-02T03:04:05Z", "input contains invalid characters"},
      {"2025-01-02T03:04:05.Z", "input contains invalid characters"},
      {"2025-01-02T03:04:05+0200", "input contains invalid characters"},
      {"2025-01-02T03:04:05 Z", "input contains invalid characters"},
      {"+2025-01-02T03:04:05Z", "input contains invalid characters"},
      {"2025-13-02T03:04:05Z", "input is out of range"},
      {"2025-00-02T03:04:05Z", "input is out of range"},
      {"2025-01-32T03:04:05Z", "input is out of range"},
      {"2025-01-02T24:00:00Z", "input is out of range"},
      {"2025-01-02T03:60:05Z", "input is out of range"},
      {"2025-01-02T03:04:61Z", "input is out of range"},
      {"2025-01-02T03:04:05+24:00", "input is out of range"},
      {"2025-01-02T03:04:05+02:60", "input is out of range"},
      {"2025-02-29T03:04:05Z", "no possible date and time matching input"},
      {"2100-02-29T03:04:05Z", "no possible date and time matching input"},
      {"2025-04-31T03:04:05Z", "no possible date and time matching input"},
      {"2025-01-02T03:04:60Z", "no possible date and time matching input"},
      {"2025-01-02T23:59:60+01:00", "no possible date and time matching input"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_timestamp(text);
    // The assert ensures error() is only read from a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, reason);
  }
}

}  // namespace
}  // namespace lum
