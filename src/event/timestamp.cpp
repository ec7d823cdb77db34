/*
 * Parses an RFC 3339 date-time into a Timestamp. A Cursor walks the text, reading fixed-width
 * digit groups and single separator bytes, and each field is range-checked as soon as it is read.
 * The checks that need several fields (day within its month, leap-second placement) run only after
 * the offset and the end of input, so syntax errors are reported first. Every failure is one of
 * the five Error messages below.
 */
#include "event/timestamp.h"

namespace lum {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The reasons a text is not a date-time: the parser's whole vocabulary.
Unexpected<Error> out_of_range() { return invalid("input is out of range"); }
Unexpected<Error> impossible() { return invalid("no possible date and time matching input"); }
Unexpected<Error> invalid_character() { return invalid("input contains invalid characters"); }
Unexpected<Error> too_short() { return invalid("premature end of input"); }
Unexpected<Error> too_long() { return invalid("trailing input"); }

// `i` is the next byte of `s`; on failure it is left at the offending byte.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  // Reads exactly n digits into out.
  Result<Ok> digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= s.size()) return too_short();
      if (!is_digit(s[i])) return invalid_character();
      out = out * 10 + (s[i] - '0');
    }
    return Ok{};
  }
  // Reads one separator byte among `allowed`.
  Result<Ok> sep(std::string_view allowed) {
    if (i >= s.size()) return too_short();
    if (allowed.find(s[i]) == std::string_view::npos) return invalid_character();
    ++i;
    return Ok{};
  }
};

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12; parse_timestamp checks this before calling.
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

}  // namespace

Result<Timestamp> parse_timestamp(std::string_view text) {
  Cursor c{text};
  int year, month, day, hour, minute, second;
  LUM_TRY(c.digits(4, year));
  LUM_TRY(c.sep("-"));
  LUM_TRY(c.digits(2, month));
  if (month < 1 || month > 12) return out_of_range();
  LUM_TRY(c.sep("-"));
  LUM_TRY(c.digits(2, day));
  if (day < 1 || day > 31) return out_of_range();
  // The date and the time may be joined by 'T', 't' or a space.
  LUM_TRY(c.sep("Tt "));
  LUM_TRY(c.digits(2, hour));
  if (hour > 23) return out_of_range();
  LUM_TRY(c.sep(":"));
  LUM_TRY(c.digits(2, minute));
  if (minute > 59) return out_of_range();
  LUM_TRY(c.sep(":"));
  LUM_TRY(c.digits(2, second));
  if (second > 60) return out_of_range();

  std::uint32_t nanos = 0;
  if (c.i < text.size() && text[c.i] == '.') {
    const std::size_t first = ++c.i;
    while (c.i < text.size() && is_digit(text[c.i])) {
      // Only the first nine fraction digits count; the rest are read and dropped. For ".5", nanos
      // is 5, then scaled by 10^8 to 500000000.
      if (c.i - first < 9) nanos = nanos * 10 + std::uint32_t(text[c.i] - '0');
      ++c.i;
    }
    // Counted as a byte span: a fraction may be longer than any int.
    const std::size_t n = c.i - first;
    // A '.' with no digit after it is too_short at the end of the text, and invalid_character
    // before any other byte.
    if (n == 0) return c.i < text.size() ? invalid_character() : too_short();
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }

  int offset = 0;
  if (c.i >= text.size()) return too_short();
  char z = text[c.i];
  if (z == 'Z' || z == 'z') {
    ++c.i;
  } else if (z == '+' || z == '-') {
    ++c.i;
    int oh, om;
    LUM_TRY(c.digits(2, oh));
    if (oh > 23) return out_of_range();
    LUM_TRY(c.sep(":"));
    LUM_TRY(c.digits(2, om));
    if (om > 59) return out_of_range();
    offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
  } else {
    return invalid_character();
  }
  if (c.i != text.size()) return too_long();

  // For example, 2023-02-29 passes the 1 to 31 check but fails here as impossible.
  if (day > days_in_month(year, month)) return impossible();
  if (second == 60) {
    // A leap second is the last second of a UTC day.
    int utc_minutes = ((hour * 60 + minute - offset / 60) % 1440 + 1440) % 1440;
    if (utc_minutes != 23 * 60 + 59) return impossible();
  }

  Timestamp ts;
  ts.year = year;
  ts.month = std::uint8_t(month);
  ts.day = std::uint8_t(day);
  ts.hour = std::uint8_t(hour);
  ts.minute = std::uint8_t(minute);
  ts.second = std::uint8_t(second);
  ts.nanosecond = nanos;
  ts.offset_seconds = offset;
  return ts;
}

}  // namespace lum
