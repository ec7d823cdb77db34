// Decimal integer texts: the signed reader's values and reasons, and the unsigned reader's range.
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace lum {
namespace {

// One row of the signed table. The expected column holds either the value as std::to_string prints
// it or the exact error text, so one string comparison covers both outcomes. For example, "-0"
// expects "0" because the zero that is read prints with no sign.
struct DecimalCase {
  const char* name;
  const char* text;
  const char* expected;  // the value, or the reason
};

// gtest finds this through argument-dependent lookup, so a failing case prints its name instead of
// the struct's bytes.
void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.name; }

class DecimalInteger : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalInteger, ReadsTheValueOrGivesTheReason) {
  // A successful read is turned back into text, so "+42" and "007" compare equal to "42" and "7";
  // a failed read compares its error text instead.
  auto r = read_decimal_i64(GetParam().text);
  EXPECT_EQ(r ? std::to_string(*r) : r.error().text, GetParam().expected);
}

// The int64 bounds sit on both sides of the limits. "9223372036854775807" reads and one more gives
// the too-large reason. "-9223372036854775808" reads and one less gives the too-small reason, so
// the sign picks which overflow reason is reported.
const DecimalCase kDecimalCases[] = {
    {"Plain", "42", "42"},
    {"PlusSign", "+42", "42"},
    {"MinusZero", "-0", "0"},
    {"Maximum", "9223372036854775807", "9223372036854775807"},
    {"Minimum", "-9223372036854775808", "-9223372036854775808"},
    {"LeadingZeros", "007", "7"},
    {"Empty", "", "cannot parse integer from empty string"},
    {"LonePlus", "+", "invalid digit found in string"},
    {"LoneMinus", "-", "invalid digit found in string"},
    {"NotTrimmed", " 4", "invalid digit found in string"},
    {"DoubleSign", "--4", "invalid digit found in string"},
    // Any character that is no digit is reported, even after more digits than the range holds.
    {"LetterAfterTooManyDigits", "99999999999999999999x", "invalid digit found in string"},
    {"AboveMaximum", "9223372036854775808", "number too large to fit in target type"},
    {"BelowMinimum", "-9223372036854775809", "number too small to fit in target type"},
};

// Each instance is named after its case, for example
// Table/DecimalInteger.ReadsTheValueOrGivesTheReason/Maximum.
INSTANTIATE_TEST_SUITE_P(Table, DecimalInteger, ::testing::ValuesIn(kDecimalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The unsigned reader's result is compared with an optional, so a refusal carries no reason here;
// nullopt stands for every kind of refusal.
struct UnsignedCase {
  const char* name;
  const char* text;
  std::optional<std::uint64_t> expected;
};

void PrintTo(const UnsignedCase& c, std::ostream* os) { *os << c.name; }

class UnsignedDecimal : public ::testing::TestWithParam<UnsignedCase> {};

TEST_P(UnsignedDecimal, ReadsTheValueOrNone) { EXPECT_EQ(parse_unsigned_decimal(GetParam().text), GetParam().expected); }

// Unlike the signed table, a minus sign is refused even before zero: "-0" gives nullopt here but 0
// above. UINT64_MAX reads and one more is refused.
const UnsignedCase kUnsignedCases[] = {
    {"Zero", "0", 0u},
    {"PlusSign", "+12", 12u},
    {"LeadingZeros", "0007", 7u},
    {"Maximum", "18446744073709551615", UINT64_MAX},
    {"AboveMaximum", "18446744073709551616", std::nullopt},
    {"Empty", "", std::nullopt},
    {"LonePlus", "+", std::nullopt},
    {"Minus", "-1", std::nullopt},
    {"MinusZero", "-0", std::nullopt},
    {"DoublePlus", "++1", std::nullopt},
    {"Space", " 1", std::nullopt},
    {"LetterAfterTooManyDigits", "99999999999999999999x", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, UnsignedDecimal, ::testing::ValuesIn(kUnsignedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lum
