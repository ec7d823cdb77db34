/*
 * Reads decimal integers strictly: the sign is handled by hand, and only all-digit text reaches
 * std::from_chars, whose range failure becomes nullopt or an Invalid reason.
 */
#include "base/decimal.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace lum {

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s) {
  // Only one "+" is removed: "++5" keeps "+5", which the digit check refuses.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_ascii_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc{}) return std::nullopt;  // above 2^64 - 1
  return v;
}

Result<std::int64_t> read_decimal_i64(std::string_view s) {
  if (s.empty()) return invalid("cannot parse integer from empty string");
  const bool negative = s[0] == '-';
  // A lone sign leaves no digits, so "-" and "+" get the invalid-digit reason.
  std::string_view digits = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  if (!all_ascii_digits(digits)) return invalid("invalid digit found in string");
  // The reader takes a leading "-" but no "+"; the digits alone are the whole text then.
  std::string_view number = negative ? s : digits;
  std::int64_t v = 0;
  // "-9223372036854775809" has only digits after its sign, yet from_chars reports it out of range,
  // which gives the "too small" reason.
  if (std::from_chars(number.data(), number.data() + number.size(), v).ec != std::errc{}) {
    return invalid(negative ? "number too small to fit in target type"
                            : "number too large to fit in target type");
  }
  return v;
}

}  // namespace lum
